// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Parameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

// The LV2 bundle's parameters as control ports, the model every LV2 host reads: one input control
// port per parameter, after the framework's own ports, in layout order. The LV2 client calls these.
namespace vorlix::lv2
{
constexpr int numParameterPorts = params::count;

// A parameter's port symbol: its ID as the earlier bundle spelt it in its parameter URIs (the
// space escaped as %20 and the % made _, so "BIT 8" is BIT_208), which hosts' sessions name.
juce::String portSymbol (const juce::AudioProcessorParameter& parameter);

// The parameter's plain value, as its port and a host's patch:Set carry it.
float plainValue (const juce::AudioProcessorParameter& parameter) noexcept;

// A port's value is applied when it differs, as bits, from the value it had in the last block: a
// host that leaves a port alone leaves in force what a restored state, a patch:Set or the plug-in's
// window set since.
inline bool portMoved (float now, float before) noexcept
{
    std::uint32_t a, b;
    std::memcpy (&a, &now, sizeof (a));
    std::memcpy (&b, &before, sizeof (b));
    return a != b;
}

// Writes the description of each parameter's port, numbered from FIRSTINDEX, as further entries of
// the plug-in's lv2:port list (each begins with " , ").
void writeParameterPortsTtl (juce::OutputStream& out, juce::AudioProcessor& processor, int firstIndex);

// Writes the lv2:port values of a preset (each parameter's symbol and plain value) for the
// processor's current values, ending with " ;".
juce::String presetPortValuesTtl (juce::AudioProcessor& processor);

// The instance's side: the ports the host connected, and their values applied on the audio thread.
class ControlPorts
{
public:
    explicit ControlPorts (juce::AudioProcessor& processor);

    // Connects parameter port INDEX (0 for the first parameter); false when INDEX is none of them.
    bool connect (int index, void* data) noexcept;

    // Applies each connected port whose value moved since the last call (called once a block,
    // after the block's messages). Never allocates, locks or calls into the system.
    void apply() noexcept;

private:
    juce::AudioProcessor& processor;
    std::array<juce::AudioProcessorParameter*, numParameterPorts> parameters {};
    std::array<const float*, numParameterPorts> ports {};
    // What each port held in the last block; a new instance starts from the defaults, so a host's
    // ports at their defaults leave a state restored before the first block alone.
    std::array<float, numParameterPorts> lastValues {};
};

// The plug-in's window's side (message thread): a parameter that the plug-in changed (its window,
// a restored state) is written to the host's port, so that the host's controls follow; a value
// the host sent (port_event) is not sent back. At its first look the window also writes every
// parameter that differs from the value the host reported for its port, so that a session whose
// state set the parameters without their ports (one saved by the 1.0.0 bundle) shows them.
class UiPortWriter : private juce::Timer
{
public:
    using Write = std::function<void (std::uint32_t portIndex, float value)>;

    UiPortWriter (juce::AudioProcessor& processor, std::uint32_t firstPortIndex, Write write);
    ~UiPortWriter() override;

    // The host's port_event: a float value of one of the parameter ports (others are ignored).
    void portEvent (std::uint32_t portIndex, std::uint32_t size, std::uint32_t format, const void* buffer) noexcept;

    // Writes whatever moved since the last look; the timer calls it.
    void writeChanges();

private:
    void timerCallback() override { writeChanges(); }

    std::array<juce::AudioProcessorParameter*, numParameterPorts> parameters {};
    const std::uint32_t firstPort;
    Write write;
    std::array<float, numParameterPorts> lastSeen {}, hostValues {};
    std::array<bool, numParameterPorts> hostReported {};
    bool firstLook = true;
};
} // namespace vorlix::lv2
