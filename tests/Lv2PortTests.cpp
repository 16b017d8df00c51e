// SPDX-License-Identifier: GPL-3.0-or-later
// The two sides of the LV2 control ports in-process: what the audio thread takes from the host's
// ports, and what the plug-in's window writes back to them.
#include "Lv2ControlPorts.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <utility>
#include <vector>

namespace
{
using vorlix::lv2::ControlPorts;
using vorlix::lv2::UiPortWriter;

constexpr std::uint32_t firstPort = 9;
constexpr int preGainIndex = 8, postGainIndex = 9, blendIndex = 10, bit3Index = 5;

float plain (VorlixAudioProcessor& p, int index) { return vorlix::lv2::plainValue (*p.getParameters()[index]); }

using Writes = std::vector<std::pair<std::uint32_t, float>>;

// The same ports in the same order, each value within the parameters' step snapping.
void expectWrites (const Writes& actual, const Writes& expected, const char* when)
{
    ASSERT_EQ (actual.size(), expected.size()) << when;
    for (size_t i = 0; i < actual.size(); ++i)
    {
        EXPECT_EQ (actual[i].first, expected[i].first) << when;
        EXPECT_NEAR (actual[i].second, expected[i].second, 1.0e-6) << when << ", port " << actual[i].first;
    }
}

// The audio thread's side: a port is applied when it moved since the last block, clamped to its
// range, and a value that is no number moves nothing; a port left alone keeps a restored state.
TEST (Lv2ControlPorts, APortAppliesWhenItMoved)
{
    VorlixAudioProcessor processor;
    ControlPorts ports (processor);
    std::array<float, vorlix::lv2::numParameterPorts> values {};
    for (int i = 0; i < vorlix::lv2::numParameterPorts; ++i)
    {
        values[(size_t) i] = 1.0f;
        ASSERT_TRUE (ports.connect (i, &values[(size_t) i]));
    }
    EXPECT_FALSE (ports.connect (vorlix::lv2::numParameterPorts, nullptr));
    EXPECT_FALSE (ports.connect (-1, nullptr));

    const struct
    {
        float port;
        float applied;
    } cases[] {
        { 1.5f, 1.5f },
        { 5.0f, 2.0f },
        { -1.0f, 0.0f },
        { std::numeric_limits<float>::quiet_NaN(), 0.0f },
        { std::numeric_limits<float>::infinity(), 0.0f },
        { 0.25f, 0.25f },
    };
    for (const auto& c : cases)
    {
        values[preGainIndex] = c.port;
        ports.apply();
        EXPECT_FLOAT_EQ (plain (processor, preGainIndex), c.applied) << "port " << c.port;
    }

    // A state restored between blocks stays in force while the host's ports stay where they were.
    VorlixAudioProcessor other;
    other.setPostGain (0.3f);
    juce::MemoryBlock state;
    other.getStateInformation (state);
    processor.setStateInformation (state.getData(), (int) state.getSize());
    ports.apply();
    EXPECT_FLOAT_EQ (plain (processor, postGainIndex), 0.3f);
    EXPECT_FLOAT_EQ (plain (processor, preGainIndex), 1.0f) << "the state's Pre Gain";

    // A bit port moved to a mode.
    values[bit3Index] = 2.0f;
    ports.apply();
    EXPECT_EQ (plain (processor, bit3Index), 2.0f);
}

// The window's side: a change the plug-in made (its window's setters, a restored state) is
// written to the host's port once; a value the host sent, which the audio thread then took up, is
// not written back.
TEST (Lv2ControlPorts, TheWindowWritesThePlugInsChangesOnly)
{
    VorlixAudioProcessor processor;
    Writes writes;
    UiPortWriter writer (processor, firstPort, [&writes] (std::uint32_t port, float value)
                         {
                             writes.emplace_back (port, value);
                         });

    writer.writeChanges();
    EXPECT_TRUE (writes.empty()) << "nothing changed yet";

    processor.setPreGain (1.5f);
    processor.setBitSet (BitSelect::flip, 2);
    writer.writeChanges();
    expectWrites (writes, { { firstPort + bit3Index, 2.0f }, { firstPort + preGainIndex, 1.5f } }, "the window's setters");
    writes.clear();
    writer.writeChanges();
    EXPECT_TRUE (writes.empty()) << "each change is written once";

    // The host moves Post Gain: it tells the window, and the audio thread takes the port up.
    const float hostValue = 0.25f;
    writer.portEvent (firstPort + postGainIndex, sizeof (float), 0, &hostValue);
    ControlPorts ports (processor);
    float port = hostValue;
    ports.connect (postGainIndex, &port);
    ports.apply();
    ASSERT_FLOAT_EQ (plain (processor, postGainIndex), hostValue);
    writer.writeChanges();
    EXPECT_TRUE (writes.empty()) << "the host's own value is not sent back";

    // Events that are no float value of a parameter port change nothing.
    const float other = 0.75f;
    writer.portEvent (firstPort + blendIndex, sizeof (float), 1, &other);
    writer.portEvent (firstPort + 11, sizeof (float), 0, &other);
    writer.portEvent (firstPort + blendIndex, 2, 0, &other);

    // A restored state: every parameter it changed goes to the host.
    VorlixAudioProcessor saved;
    saved.setBlend (0.75f);
    juce::MemoryBlock state;
    saved.getStateInformation (state);
    processor.setStateInformation (state.getData(), (int) state.getSize());
    writer.writeChanges();
    expectWrites (writes, { { firstPort + bit3Index, 1.0f }, { firstPort + preGainIndex, 1.0f }, { firstPort + postGainIndex, 1.0f }, { firstPort + blendIndex, 0.75f } }, "a restored state");
}

// A window opened on an instance whose state set the parameters without the host's ports (a
// session of the 1.0.0 bundle) writes, at its first look, each parameter that differs from the
// value the host reported for its port, and none for a port the host never reported.
TEST (Lv2ControlPorts, TheWindowBringsTheHostsPortsInLineWhenItOpens)
{
    VorlixAudioProcessor saved;
    saved.setBlend (0.75f);
    saved.setPreGain (1.25f);
    juce::MemoryBlock state;
    saved.getStateInformation (state);
    VorlixAudioProcessor processor;
    processor.setStateInformation (state.getData(), (int) state.getSize());

    Writes writes;
    UiPortWriter writer (processor, firstPort, [&writes] (std::uint32_t port, float value)
                         {
                             writes.emplace_back (port, value);
                         });
    for (std::uint32_t port = firstPort; port < firstPort + vorlix::lv2::numParameterPorts; ++port)
    {
        const float one = 1.0f;
        if (port != firstPort + preGainIndex)
            writer.portEvent (port, sizeof (one), 0, &one);
    }
    writer.writeChanges();
    expectWrites (writes, { { firstPort + blendIndex, 0.75f } }, "the first look");
    writes.clear();
    writer.writeChanges();
    EXPECT_TRUE (writes.empty()) << "written once";
}
} // namespace
