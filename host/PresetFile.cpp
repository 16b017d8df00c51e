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
// Parses, checks, saves and loads VST3 preset files held in memory. parsePreset fills a
// PresetLayout in a fixed order, header first, then chunk list, then the search for the component
// chunk, because each step reads at offsets the one before has proved to be in bounds. loadPreset
// adds two checks against the live instance, the class ID and the plug-in's own state check,
// before it passes on the bytes unchanged. The layout holds offsets, not data, so it is only
// meaningful together with the block it was parsed from.
juce::String classIdToCompactHex (const std::array<std::uint8_t, 16>& classId)
{
    return classIdToHex (classId).removeCharacters (" ");
}

// Runs f with the instance's VST3 extensions; an instance of another format has none.
template <typename Function>
void withVst3Client (juce::AudioPluginInstance& instance, Function&& f)
{
    // JUCE does not return the VST3 client but passes it to a visitor during getExtensions. If no
    // client is visited, f never runs, so callers set their result to the failure value
    // beforehand.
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
// A preset file's bytes, read by offset; callers check with inside before they read.
struct PresetBytes
{
    // Borrowed from the caller's MemoryBlock, which must outlive this view.
    const std::uint8_t* bytes;
    // Signed like the offsets in the file, so a negative offset compares as negative instead of
    // turning into a huge unsigned one.
    juce::int64 size;

    juce::String fourCC (juce::int64 offset) const { return juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes + offset), 4); }
    std::int32_t int32At (juce::int64 offset) const { return (std::int32_t) juce::ByteOrder::littleEndianInt (bytes + offset); }
    juce::int64 int64At (juce::int64 offset) const { return (juce::int64) juce::ByteOrder::littleEndianInt64 (bytes + offset); }

    // Whether the range [offset, offset + length) lies inside the file, without overflow.
    bool inside (juce::int64 offset, juce::int64 length) const { return offset >= 0 && length >= 0 && offset <= size && length <= size - offset; }
};

// The header: the magic, the version, the class ID in hex digits and the chunk list's offset.
bool readPresetHeader (const PresetBytes& file, PresetLayout& layout, juce::String& error)
{
    // This one check covers the fixed offsets read below: the last field, the list offset, takes
    // bytes 40 to 47 of the 48.
    if (file.size < presetHeaderSize)
    {
        error = "truncated: " + juce::String (file.size) + " bytes, fewer than a preset header's " + juce::String (presetHeaderSize);
        return false;
    }

    if (std::memcmp (file.bytes, "VST3", 4) != 0)
    {
        error = "not a VST3 preset: the file starts with " + juce::String::toHexString (file.bytes, 4) + ", not \"VST3\"";
        return false;
    }

    // The version is recorded but not judged; no value of it makes a file fail.
    layout.version = file.int32At (4);

    for (size_t i = 0; i < layout.classId.size(); ++i)
    {
        // Byte i of the ID comes from the characters at 8 + 2i and 9 + 2i, so the last pair is at
        // 38 and 39, just before the list offset. "A5" gives 10 * 16 + 5 = 165. A character that
        // is no hex digit yields -1.
        const auto high = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) file.bytes[8 + 2 * i]);
        const auto low = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) file.bytes[9 + 2 * i]);
        if (high < 0 || low < 0)
        {
            error = "the class ID in the header is not 32 hexadecimal digits";
            return false;
        }
        layout.classId[i] = (std::uint8_t) (high * 16 + low);
    }

    layout.listOffset = file.int64At (40);
    return true;
}

// The chunk list at the header's offset, and every chunk it names, inside the file.
bool readChunkList (const PresetBytes& file, PresetLayout& layout, juce::String& error)
{
    constexpr juce::int64 listHeaderSize = 8, entrySize = 20;

    // An offset of exactly 48, a list directly after the header, is allowed. The eight bytes
    // tested are the list's ID and its count, which the next reads need.
    if (layout.listOffset < presetHeaderSize || ! file.inside (layout.listOffset, listHeaderSize))
    {
        error = "truncated or damaged: the chunk list offset " + juce::String (layout.listOffset) + " lies outside the file of " + juce::String (file.size) + " bytes";
        return false;
    }

    if (file.fourCC (layout.listOffset) != "List")
    {
        error = "damaged: no chunk list at offset " + juce::String (layout.listOffset);
        return false;
    }

    const auto count = file.int32At (layout.listOffset + 4);
    // The count is widened before it is multiplied, as 2147483647 entries of 20 bytes exceed 32
    // bits. Once this holds, the loop can read every entry without further tests. A count of 0
    // passes here, but parsePreset then finds no "Comp" chunk.
    if (count < 0 || ! file.inside (layout.listOffset + listHeaderSize, (juce::int64) count * entrySize))
    {
        error = "truncated or damaged: a chunk list of " + juce::String (count) + " entries does not fit in the file of " + juce::String (file.size) + " bytes";
        return false;
    }

    for (std::int32_t i = 0; i < count; ++i)
    {
        // For a list at 100, entry 1 starts at 100 + 8 + 20 = 128, with its chunk's offset at 132
        // and its size at 140.
        const auto entry = layout.listOffset + listHeaderSize + i * entrySize;
        PresetChunk chunk { file.fourCC (entry), file.int64At (entry + 4), file.int64At (entry + 12) };

        // Chunks sit between the header and the end of the file.
        if (chunk.offset < presetHeaderSize || ! file.inside (chunk.offset, chunk.size))
        {
            error = "damaged: chunk \"" + chunk.id + "\" at offset " + juce::String (chunk.offset) + " of " + juce::String (chunk.size) + " bytes lies outside the file of " + juce::String (file.size) + " bytes";
            return false;
        }

        layout.chunks.push_back (chunk);
    }
    return true;
}
} // namespace

const PresetChunk* PresetLayout::find (const juce::String& id) const
{
    // The first of several chunks with the same ID wins. The pointer refers into chunks, so it
    // lasts only until the layout is changed or destroyed.
    for (const auto& chunk : chunks)
        if (chunk.id == id)
            return &chunk;
    return nullptr;
}

std::optional<PresetLayout> parsePreset (const juce::MemoryBlock& file, juce::String& error)
{
    const PresetBytes bytes { static_cast<const std::uint8_t*> (file.getData()), (juce::int64) file.getSize() };
    PresetLayout layout;
    if (! readPresetHeader (bytes, layout, error) || ! readChunkList (bytes, layout, error))
        return std::nullopt;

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
    // The pointer arithmetic below relies on parsePreset having placed this chunk inside the same
    // file. The null tests come first because the later operands dereference both pointers, and
    // the limit on size comes before its cast to int. The root tag and the IDs to expect are taken
    // from the instance's current state.
    const auto* component = layout.find ("Comp");
    if (ownState == nullptr || component == nullptr || component->size > std::numeric_limits<int>::max() || ! vorlix::readStateBlock (static_cast<const char*> (file.getData()) + component->offset, (int) component->size, ownState->getTagName(), parameterIds (instance)).has_value())
    {
        error = "the preset's component state is not a state this plug-in accepts";
        return false;
    }
    return true;
}

juce::MemoryBlock savePreset (juce::AudioPluginInstance& instance)
{
    // Stays empty when the instance has no VST3 client; loadPreset then reports it as a plug-in
    // that writes no preset.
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
    const auto own = parsePreset (savePreset (instance), ownError);
    if (! own.has_value())
    {
        error = "the plug-in writes no preset of its own: " + ownError;
        return false;
    }

    // The IDs are compared as bytes, so upper and lower case hex digits in the two files make no
    // difference.
    if (layout->classId != own->classId)
    {
        error = "the preset belongs to another plug-in: class ID " + classIdToCompactHex (layout->classId) + ", this one is " + classIdToCompactHex (own->classId);
        return false;
    }

    // The plug-in silently ignores a state it cannot read, which would leave its defaults in place.
    if (! holdsAcceptedState (instance, file, *layout, error))
        return false;

    // Stays false if no VST3 client is visited, so that case also ends in the error below.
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
