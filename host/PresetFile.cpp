// SPDX-License-Identifier: GPL-3.0-or-later
#include "PresetFile.h"

#include "ModuleInfo.h"
#include "ParameterSettings.h"
#include "StateBlock.h"

#include <StateCheck.h>

#include <cstring>
#include <limits>

namespace vorlix::host
{
namespace
{
// Reads VST3 preset files and moves them in and out of a hosted plug-in. Control in loadPreset
// runs through a chain of checks: the file's layout, then its class ID against the one in a preset
// the instance writes itself, then the component state, and last the hand-over to the instance.
// Each step relies on the one before it, because later code reads the file at offsets that
// parsePreset has already bounded. Failures come back as false or an empty optional with a line in
// error, which is left untouched on success.
juce::String classIdToCompactHex (const std::array<std::uint8_t, 16>& classId)
{
    return classIdToHex (classId).removeCharacters (" ");
}

// Runs f with the instance's VST3 extensions; an instance of another format has none.
template <typename Function>
void withVst3Client (juce::AudioPluginInstance& instance, Function&& f)
{
    // The visitor's other callbacks keep their empty defaults, so for a non-VST3 instance f is not
    // called and the caller's result variable keeps its initial value.
    struct Visitor final : juce::ExtensionsVisitor
    {
        explicit Visitor (Function& fn)
            : function (fn)
        {
        }

        void visitVST3Client (const VST3Client& client) override { function (client); }

        Function& function;
    };

    Visitor visitor (f);
    instance.getExtensions (visitor);
}
} // namespace

// The first match wins if an ID occurs twice. The pointer goes into chunks, so it is valid only
// while the layout lives and its vector is not changed.
const PresetChunk* PresetLayout::find (const juce::String& id) const
{
    for (const auto& chunk : chunks)
        if (chunk.id == id)
            return &chunk;
    return nullptr;
}

std::optional<PresetLayout> parsePreset (const juce::MemoryBlock& file, juce::String& error)
{
    const auto* bytes = static_cast<const std::uint8_t*> (file.getData());
    const auto fileSize = (juce::int64) file.getSize();

    auto fourCC = [&] (juce::int64 offset)
    {
        return juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes + offset), 4);
    };
    auto int32At = [&] (juce::int64 offset)
    {
        return (std::int32_t) juce::ByteOrder::littleEndianInt (bytes + offset);
    };
    auto int64At = [&] (juce::int64 offset)
    {
        return (juce::int64) juce::ByteOrder::littleEndianInt64 (bytes + offset);
    };
    // Whether the range [offset, offset + size) lies inside the file, without overflow.
    auto inside = [&] (juce::int64 offset, juce::int64 size)
    {
        // Comparing size with the room left avoids computing offset + size, which could overflow
        // for hostile 64-bit values. In a file of 100 bytes, offset 90 with size 10 passes and
        // size 11 fails.
        return offset >= 0 && size >= 0 && offset <= fileSize && size <= fileSize - offset;
    };

    // This comes before any read: the magic, version, class ID and list offset take 4 + 4 + 32 + 8
    // = 48 bytes, so the fixed offsets below are all in range.
    if (fileSize < presetHeaderSize)
    {
        error = "truncated: " + juce::String (fileSize) + " bytes, fewer than a preset header's " + juce::String (presetHeaderSize);
        return std::nullopt;
    }

    if (std::memcmp (bytes, "VST3", 4) != 0)
    {
        error = "not a VST3 preset: the file starts with " + juce::String::toHexString (bytes, 4) + ", not \"VST3\"";
        return std::nullopt;
    }

    PresetLayout layout;
    layout.version = int32At (4);

    for (size_t i = 0; i < layout.classId.size(); ++i)
    {
        // Two characters make one byte, from offset 8 up to 39: 'A' and '3' give 10 * 16 + 3 =
        // 163. A non-hex character yields -1. Storing bytes makes later comparisons ignore letter
        // case.
        const auto high = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) bytes[8 + 2 * i]);
        const auto low = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) bytes[9 + 2 * i]);
        if (high < 0 || low < 0)
        {
            error = "the class ID in the header is not 32 hexadecimal digits";
            return std::nullopt;
        }
        layout.classId[i] = (std::uint8_t) (high * 16 + low);
    }

    layout.listOffset = int64At (40);
    // The list header is a 4-byte ID and an int32 count; an entry is 4 + 8 + 8 bytes.
    constexpr juce::int64 listHeaderSize = 8, entrySize = 20;

    if (layout.listOffset < presetHeaderSize || ! inside (layout.listOffset, listHeaderSize))
    {
        error = "truncated or damaged: the chunk list offset " + juce::String (layout.listOffset) + " lies outside the file of " + juce::String (fileSize) + " bytes";
        return std::nullopt;
    }

    if (fourCC (layout.listOffset) != "List")
    {
        error = "damaged: no chunk list at offset " + juce::String (layout.listOffset);
        return std::nullopt;
    }

    const auto count = int32At (layout.listOffset + 4);
    // Widening count before multiplying keeps the product from overflowing 32 bits. Two entries
    // need 40 bytes after the list header. Once this passes, the loop can read every entry
    // unchecked.
    if (count < 0 || ! inside (layout.listOffset + listHeaderSize, (juce::int64) count * entrySize))
    {
        error = "truncated or damaged: a chunk list of " + juce::String (count) + " entries does not fit in the file of " + juce::String (fileSize) + " bytes";
        return std::nullopt;
    }

    for (std::int32_t i = 0; i < count; ++i)
    {
        const auto entry = layout.listOffset + listHeaderSize + i * entrySize;
        PresetChunk chunk { fourCC (entry), int64At (entry + 4), int64At (entry + 12) };

        // Chunks sit between the header and the end of the file.
        if (chunk.offset < presetHeaderSize || ! inside (chunk.offset, chunk.size))
        {
            error = "damaged: chunk \"" + chunk.id + "\" at offset " + juce::String (chunk.offset) + " of " + juce::String (chunk.size) + " bytes lies outside the file of " + juce::String (fileSize) + " bytes";
            return std::nullopt;
        }

        layout.chunks.push_back (chunk);
    }

    // Only the component state is required; a preset without a "Cont" chunk is accepted.
    if (layout.find ("Comp") == nullptr)
    {
        error = "the preset holds no component state (\"Comp\" chunk)";
        return std::nullopt;
    }

    return layout;
}

bool holdsAcceptedState (juce::AudioPluginInstance& instance, const juce::MemoryBlock& file, const PresetLayout& layout, juce::String& error)
{
    // The plug-in's own state check says whether it takes the state, on the bytes it would get.
    const auto ownState = getPluginXml (instance);
    const auto* component = layout.find ("Comp");
    // The order of the tests matters: the null checks guard the dereferences, and the size limit
    // guards the cast to int. The instance's current document supplies the root tag that the state
    // must carry. The layout must come from this same file, since the chunk's offset is used
    // without another check.
    if (ownState == nullptr || component == nullptr || component->size > std::numeric_limits<int>::max() || ! vorlix::readStateBlock (static_cast<const char*> (file.getData()) + component->offset, (int) component->size, ownState->getTagName(), parameterIds (instance)).has_value())
    {
        error = "the preset's component state is not a state this plug-in accepts";
        return false;
    }
    return true;
}

juce::MemoryBlock savePreset (juce::AudioPluginInstance& instance)
{
    // Stays empty if there is no VST3 client, which parsePreset then rejects as too short.
    juce::MemoryBlock preset;
    withVst3Client (instance, [&] (const juce::ExtensionsVisitor::VST3Client& client)
                    {
                        preset = client.getPreset();
                    });
    return preset;
}

bool loadPreset (juce::AudioPluginInstance& instance, const juce::MemoryBlock& file, juce::String& error)
{
    const auto layout = parsePreset (file, error);
    if (! layout.has_value())
        return false;

    // The instance's own preset names the class ID that the SDK's reader will insist on.
    juce::String ownError;
    // A separate error string keeps a fault in the instance's own preset distinguishable from one
    // in the user's file.
    const auto own = parsePreset (savePreset (instance), ownError);
    if (! own.has_value())
    {
        error = "the plug-in writes no preset of its own: " + ownError;
        return false;
    }

    if (layout->classId != own->classId)
    {
        error = "the preset belongs to another plug-in: class ID " + classIdToCompactHex (layout->classId) + ", this one is " + classIdToCompactHex (own->classId);
        return false;
    }

    // The plug-in silently ignores a state it cannot read, which would leave its defaults in place.
    if (! holdsAcceptedState (instance, file, *layout, error))
        return false;

    // Nothing above has changed the instance, so every earlier return leaves it as it was.
    auto loaded = false;
    withVst3Client (instance, [&] (const juce::ExtensionsVisitor::VST3Client& client)
                    {
                        loaded = client.setPreset (file);
                    });

    if (! loaded)
        error = "the plug-in refused the preset's state";
    return loaded;
}
} // namespace vorlix::host
