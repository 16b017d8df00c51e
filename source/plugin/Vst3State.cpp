// SPDX-License-Identifier: GPL-3.0-or-later
#include "Vst3State.h"

#include "PluginProcessor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vorlix::vst3
{
namespace
{
constexpr char trailerMagic[] = "JUCEPrivateData";
constexpr std::size_t magicBytes = sizeof (trailerMagic) - 1;
constexpr char bypassName[] = "Bypass";

std::uint64_t readLittleEndian64 (const std::uint8_t* bytes) noexcept
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// The framework's binary ValueTree, read forwards over a bounded range without recursion. The
// framework's own reader recurses once per level, trusts every count and size, and reads past its
// input; here every count is checked against the limits and every length against what is left.
class TreeReader
{
public:
    TreeReader (const std::uint8_t* begin, const std::uint8_t* end) noexcept
        : position (begin),
          limit (end)
    {
    }

    // The root's bypass (false when it has none, as the framework reads it), or nothing when the
    // bytes are not exactly one well-formed tree within the limits.
    std::optional<bool> readBypass() noexcept
    {
        bool bypass = false;
        int pending[maxTrailerTreeDepth + 1] {}; // children still to read of the node opening each level
        int depth = 0, nodes = 0;

        for (;;)
        {
            if (nodes > 0)
                --pending[depth];
            if (++nodes > maxTrailerTreeNodes)
                return std::nullopt;

            std::size_t typeLength = 0;
            if (! readString (typeLength) || typeLength == 0)
                return std::nullopt;

            int properties = 0;
            if (! readCount (properties, maxTrailerTreeProperties))
                return std::nullopt;

            for (int i = 0; i < properties; ++i)
            {
                const auto* name = position;
                std::size_t nameLength = 0;
                if (! readString (nameLength) || nameLength == 0)
                    return std::nullopt;

                int valueBytes = 0;
                if (! readCount (valueBytes, (int) (limit - position)))
                    return std::nullopt;

                const auto isBypass = nodes == 1 && nameLength == sizeof (bypassName) - 1 && std::memcmp (name, bypassName, nameLength) == 0;
                if (isBypass && ! readTruth (valueBytes, bypass))
                    return std::nullopt;
                position += valueBytes;
            }

            int children = 0;
            if (! readCount (children, maxTrailerTreeNodes))
                return std::nullopt;

            if (children > 0)
            {
                if (depth == maxTrailerTreeDepth)
                    return std::nullopt;
                pending[++depth] = children;
            }

            // Close every level whose children are all read; closing the root ends the tree.
            while (depth > 0 && pending[depth] == 0)
                --depth;
            if (depth == 0)
                return position == limit ? std::optional<bool> (bypass) : std::nullopt;
        }
    }

private:
    // A text up to and including its zero byte, which must come before the end.
    bool readString (std::size_t& length) noexcept
    {
        const auto* zero = static_cast<const std::uint8_t*> (std::memchr (position, 0, (std::size_t) (limit - position)));
        if (zero == nullptr)
            return false;
        length = (std::size_t) (zero - position);
        position = zero + 1;
        return true;
    }

    // The framework's compressed int: a byte with the length (at most 4) and the sign bit, then
    // the value's bytes, little-endian; only counts from 0 to most are taken.
    bool readCount (int& count, int most) noexcept
    {
        if (position == limit)
            return false;
        const auto lead = *position++;
        const auto length = lead & 0x7F;
        if (length > 4 || (std::size_t) (limit - position) < (std::size_t) length)
            return false;

        std::uint64_t value = 0;
        for (int i = length; --i >= 0;)
            value = (value << 8) | position[i];
        position += length;

        if ((lead & 0x80) != 0 && value != 0)
            return false;
        if (value > (std::uint64_t) std::max (0, most))
            return false;
        count = (int) value;
        return true;
    }

    // A var as the framework writes it (a marker byte, then the value), read as it converts the
    // value to bool; the bypass is a bool, and numbers are taken as the framework would.
    bool readTruth (int valueBytes, bool& truth) const noexcept
    {
        if (valueBytes < 1)
            return false;
        const auto marker = position[0];
        if (valueBytes == 1 && (marker == 2 || marker == 3))
        {
            truth = marker == 2;
            return true;
        }
        if (valueBytes == 5 && marker == 1)
        {
            truth = position[1] != 0 || position[2] != 0 || position[3] != 0 || position[4] != 0;
            return true;
        }
        if (valueBytes == 9 && (marker == 4 || marker == 6))
        {
            const auto bits = readLittleEndian64 (position + 1);
            if (marker == 6)
                truth = bits != 0;
            else
            {
                double number = 0.0;
                std::memcpy (&number, &bits, sizeof (number));
                truth = number != 0.0;
            }
            return true;
        }
        return false;
    }

    const std::uint8_t* position;
    const std::uint8_t* limit;
};
} // namespace

std::optional<StateParts> splitState (const void* data, std::size_t size) noexcept
{
    const auto* bytes = static_cast<const std::uint8_t*> (data);
    if (bytes == nullptr || size < magicBytes + 8 || std::memcmp (bytes + size - magicBytes, trailerMagic, magicBytes) != 0)
        return StateParts { bytes == nullptr ? 0 : size, std::nullopt };

    // Everything before the tree's size field; the tree and the zero word before it must fit.
    const auto beforeSize = size - magicBytes - 8;
    const auto treeBytes = readLittleEndian64 (bytes + beforeSize);
    if (treeBytes > maxTrailerTreeBytes || treeBytes + 8 > beforeSize)
        return std::nullopt;

    const auto zeroWord = beforeSize - (std::size_t) treeBytes - 8;
    if (readLittleEndian64 (bytes + zeroWord) != 0)
        return std::nullopt;

    StateParts parts;
    parts.blockBytes = zeroWord;
    if (treeBytes > 0)
    {
        TreeReader reader (bytes + zeroWord + 8, bytes + beforeSize);
        parts.hostBypass = reader.readBypass();
        if (! parts.hostBypass.has_value())
            return std::nullopt;
    }
    return parts;
}

bool readWholeStream (Steinberg::IBStream& stream, juce::MemoryBlock& bytes)
{
    using namespace Steinberg;

    if (stream.seek (0, IBStream::kIBSeekSet, nullptr) != kResultOk)
        return false;

    // One byte more than a state may hold tells a stream that is too long from one that fits.
    bytes.setSize (maxComponentStateBytes + 1);
    auto* buffer = static_cast<char*> (bytes.getData());
    std::size_t length = 0;

    while (length < bytes.getSize())
    {
        const auto wanted = (int32) std::min<std::size_t> (bytes.getSize() - length, 65536);
        int32 got = 0;
        const auto result = stream.read (buffer + length, wanted, &got);
        if (got < 0 || got > wanted)
            return false;
        length += (std::size_t) got;
        // A stream may stop with a short piece, with nothing, or with an error after its last one.
        if (result != kResultOk || got == 0)
            break;
    }

    if (length == 0 || length > maxComponentStateBytes)
        return false;
    bytes.setSize (length);
    return true;
}

bool writeWholeStream (Steinberg::IBStream& stream, const void* data, std::size_t size) noexcept
{
    using namespace Steinberg;

    std::size_t done = 0;
    while (done < size)
    {
        const auto wanted = (int32) std::min<std::size_t> (size - done, 1 << 20);
        // A stream that leaves the count as it was reports nothing about the write; as before, its
        // success is taken to mean all of it. One that reports a count is held to it.
        int32 written = -1;
        const auto result = stream.write (const_cast<char*> (static_cast<const char*> (data) + done), wanted, &written);
        if (result != kResultOk)
            return false;
        if (written == -1)
            written = wanted;
        if (written <= 0 || written > wanted)
            return false;
        done += (std::size_t) written;
    }
    return true;
}
} // namespace vorlix::vst3

namespace vorlix
{
// The wrapper's setState, without the framework's readers. hostBypass is set to 0 or 1 when the
// state's trailer holds the host's bypass, for the wrapper to apply after a state that was taken.
Steinberg::tresult setVst3State (juce::AudioProcessor& processor, Steinberg::IBStream* stream, int& hostBypass) noexcept
{
    using namespace Steinberg;

    hostBypass = -1;
    if (stream == nullptr)
        return kInvalidArgument;

    try
    {
        juce::MemoryBlock bytes;
        if (! vst3::readWholeStream (*stream, bytes))
            return kResultFalse;

        const auto parts = vst3::splitState (bytes.getData(), bytes.getSize());
        // Every module of this plug-in saves a block of its own before any trailer.
        if (! parts.has_value() || parts->blockBytes == 0)
            return kResultFalse;

        // Every processor of this module comes from createPluginFilter, so the wrapper's one is ours.
        if (! static_cast<VorlixAudioProcessor&> (processor).restoreFromBlock (bytes.getData(), (int) parts->blockBytes))
            return kResultFalse;

        if (parts->hostBypass.has_value())
            hostBypass = *parts->hostBypass ? 1 : 0;
        return kResultTrue;
    }
    catch (...)
    {
        return kResultFalse;
    }
}

// The wrapper's getState, given the bytes the wrapper made (the plug-in's block and its trailer).
Steinberg::tresult writeVst3State (Steinberg::IBStream* stream, const juce::MemoryBlock& bytes) noexcept
{
    using namespace Steinberg;

    if (stream == nullptr)
        return kInvalidArgument;
    return vst3::writeWholeStream (*stream, bytes.getData(), bytes.getSize()) ? kResultOk : kResultFalse;
}

// Whether the controller's setComponentState has a state the component would take; the
// controller then refuses what the component refused, rather than reporting success.
bool acceptsVst3State (juce::AudioProcessor* processor, Steinberg::IBStream* stream) noexcept
{
    if (processor == nullptr || stream == nullptr)
        return false;

    try
    {
        juce::MemoryBlock bytes;
        if (! vst3::readWholeStream (*stream, bytes))
            return false;
        const auto parts = vst3::splitState (bytes.getData(), bytes.getSize());
        return parts.has_value() && parts->blockBytes > 0 && static_cast<const VorlixAudioProcessor&> (*processor).acceptsBlock (bytes.getData(), (int) parts->blockBytes);
    }
    catch (...)
    {
        return false;
    }
}
} // namespace vorlix

namespace vorlix
{
// The framework's buffers are used only on its own audio path, which the plug-in's path leaves to
// it for double precision alone (which the plug-in refuses); a host may promise any block length,
// up to 2^31 - 1 frames, and the plug-in's path takes any length with no buffer of its own.
int preparedVst3BlockSize (int maxSamplesPerBlock) noexcept
{
    return juce::jlimit (1, 8192, maxSamplesPerBlock);
}
} // namespace vorlix
