// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The plug-in's parameters, declared once. Each row of the table holds every fact of one
// parameter; the rows are in the order the host lists them (a row's index is its slot). The
// processor's layout and its references, the editor, the VST3 path, the LV2 description and ports
// and vorlix-host all take the parameters from here. docs/adding-a-parameter.md says what else a
// new one needs.

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace vorlix::params
{
// The three values the sample loop reads besides the bits, in the order of its per-frame arrays.
enum class Gain
{
    pre,
    post,
    blend
};

struct Parameter
{
    const char* id;   // the saved state's name for it; its VST3 number and LV2 symbol come from it
    const char* name; // what hosts show
    int bit;          // the bit of the 8-bit value whose mode it is, 0 the least significant; or -1
    int gain;         // the Gain it is, as an int; or -1
    float minimum, maximum, step, defaultValue;

    constexpr bool isBit() const noexcept { return bit >= 0; }
};

// Integer parameters from 1 to 3 whose values are the bit's mode (BitSelect): 1 pass, 2 flip, 3
// clear; the float ones linear on a 0.001 grid.
inline constexpr Parameter table[] {
    { "BIT 8", "Bit 8", 7, -1, 1.0f, 3.0f, 1.0f, 1.0f },
    { "BIT 7", "Bit 7", 6, -1, 1.0f, 3.0f, 1.0f, 1.0f },
    { "BIT 6", "Bit 6", 5, -1, 1.0f, 3.0f, 1.0f, 1.0f },
    { "BIT 5", "Bit 5", 4, -1, 1.0f, 3.0f, 1.0f, 1.0f },
    { "BIT 4", "Bit 4", 3, -1, 1.0f, 3.0f, 1.0f, 1.0f },
    { "BIT 3", "Bit 3", 2, -1, 1.0f, 3.0f, 1.0f, 1.0f },
    { "BIT 2", "Bit 2", 1, -1, 1.0f, 3.0f, 1.0f, 1.0f },
    { "BIT 1", "Bit 1", 0, -1, 1.0f, 3.0f, 1.0f, 1.0f },
    { "PRE GAIN", "Pre Gain", -1, (int) Gain::pre, 0.0f, 2.0f, 0.001f, 1.0f },
    { "POST GAIN", "Post Gain", -1, (int) Gain::post, 0.0f, 2.0f, 0.001f, 1.0f },
    { "BLEND", "Blend", -1, (int) Gain::blend, 0.0f, 1.0f, 0.001f, 1.0f },
};

// The names of a bit parameter's values, from its minimum: the LV2 description's scale points.
inline constexpr std::array<const char*, 3> bitModeNames { "pass", "flip", "clear" };

inline constexpr int count = (int) std::size (table);
inline constexpr int numBits = 8;
inline constexpr int numGains = 3;

// The slot of the parameter of a bit or a gain (a constant where the argument is one).
constexpr int slotOfBit (int bit) noexcept
{
    for (int slot = 0; slot < count; ++slot)
        if (table[(size_t) slot].bit == bit)
            return slot;
    return -1;
}

constexpr int slotOf (Gain gain) noexcept
{
    for (int slot = 0; slot < count; ++slot)
        if (table[(size_t) slot].gain == (int) gain)
            return slot;
    return -1;
}

// The host's order has the bits first, from the most significant, and then the gains in the order
// of Gain; rows of other parameters may follow. The VST3 path tells what a point sets from its
// slot by these, without a look at the table for each point.
inline constexpr int firstGainSlot = numBits;
constexpr bool isBitSlot (int slot) noexcept { return slot >= 0 && slot < numBits; }
constexpr int bitOfSlot (int slot) noexcept { return numBits - 1 - slot; }
constexpr bool isGainSlot (int slot) noexcept { return slot >= firstGainSlot && slot < firstGainSlot + numGains; }

namespace detail
{
constexpr bool shareBitGainOrId (const Parameter& a, const Parameter& b) noexcept
{
    return (a.bit >= 0 && a.bit == b.bit) || (a.gain >= 0 && a.gain == b.gain) || std::string_view (a.id) == b.id;
}

constexpr bool eachBitAndGainOnce() noexcept
{
    for (int bit = 0; bit < numBits; ++bit)
        if (slotOfBit (bit) < 0)
            return false;
    for (int gain = 0; gain < numGains; ++gain)
        if (slotOf ((Gain) gain) < 0)
            return false;
    for (int a = 0; a < count; ++a)
        for (int b = a + 1; b < count; ++b)
            if (shareBitGainOrId (table[(size_t) a], table[(size_t) b]))
                return false;
    return true;
}

constexpr bool bitsThenGains() noexcept
{
    for (int slot = 0; slot < count; ++slot)
    {
        const auto& row = table[(size_t) slot];
        if (row.isBit() != isBitSlot (slot) || (row.isBit() && row.bit != bitOfSlot (slot)))
            return false;
        if ((row.gain >= 0) != isGainSlot (slot) || (row.gain >= 0 && row.gain != slot - firstGainSlot))
            return false;
    }
    return true;
}
} // namespace detail

static_assert (detail::eachBitAndGainOnce(), "every bit and gain needs exactly one row, and every ID is its own");
static_assert (detail::bitsThenGains(), "the rows begin with the bits from the most significant, then the gains in the order of Gain");

inline juce::String idOfBit (int bit) { return table[(size_t) slotOfBit (bit)].id; }
inline juce::String idOf (Gain gain) { return table[(size_t) slotOf (gain)].id; }

// The VST3 parameter number that the framework's wrapper gives a parameter: its ID's hash with
// the top bit cleared. Host automation and projects refer to the parameters by these numbers.
inline std::uint32_t vst3Id (const juce::String& id) noexcept
{
    return (std::uint32_t) id.hashCode() & 0x7fffffffu;
}

// AudioParameterInt reports itself to VST3 hosts as continuous; the bit parameters have three
// discrete steps, and the host should show them as such.
class BitParameter : public juce::AudioParameterInt
{
public:
    using juce::AudioParameterInt::AudioParameterInt;

    bool isDiscrete() const override { return true; }
};

// The table's parameters, in slot order, for a value-tree state.
juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

// Every parameter's objects in a value-tree state made from createLayout, looked up once, by
// slot, so that nothing after construction searches by ID. Each kind of object lies side by side
// with the others of its kind, as the audio thread reads one kind for several slots at a time.
class References
{
public:
    explicit References (juce::AudioProcessorValueTreeState& state);

    juce::RangedAudioParameter& parameter (int slot) const noexcept { return *parameters[(size_t) slot]; }
    // The plain value that the value-tree state keeps.
    std::atomic<float>& value (int slot) const noexcept { return *values[(size_t) slot]; }
    const juce::NormalisableRange<float>& range (int slot) const noexcept { return *ranges[(size_t) slot]; }

    // The slot of the parameter with this VST3 number, or -2 for none.
    int slotOfVst3Id (std::uint32_t id) const noexcept
    {
        int slot = -2;
        for (int s = 0; s < count; ++s)
            if (vst3Ids[(size_t) s] == id)
                slot = s;
        return slot;
    }

    // Every parameter's ID, which a stored state is checked against before it is restored.
    const juce::StringArray& ids() const noexcept { return allIds; }

private:
    std::array<juce::RangedAudioParameter*, count> parameters {};
    std::array<std::atomic<float>*, count> values {};
    std::array<const juce::NormalisableRange<float>*, count> ranges {};
    std::array<std::uint32_t, count> vst3Ids {};
    juce::StringArray allIds;
};
} // namespace vorlix::params
