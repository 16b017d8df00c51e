// SPDX-License-Identifier: GPL-3.0-or-later
// Host automation through the built bundle, loaded from disk and called through the raw VST3
// interfaces as a DAW calls them: each point of a parameter queue is in force from its own frame,
// bit for bit as the per-sample loop computes those settings frame by frame.

#include <Vst3Processing.h>

#include "TestEnvironment.h"

#include "SampleLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorlix_test
{
namespace
{
using namespace Steinberg;
using vorlix::host::AudioBlock;
using vorlix::host::ParameterChanges;
using vorlix::host::Vst3Module;
using vorlix::host::Vst3Processor;
using vorlix::test::bundlePath;

constexpr double sampleRate = 48000.0;
constexpr int blockFrames = 512;

// The parameters by their titles, and how each turns a normalised value into what the loop uses.
enum class Kind
{
    bit,
    preGain,
    postGain,
    blend,
    bypass
};

struct ParameterInfo
{
    const char* title;
    Kind kind;
    int bit; // for the bit parameters: 0 is "Bit 1"
};

const std::vector<ParameterInfo> parameters {
    { "Bit 1", Kind::bit, 0 },
    { "Bit 3", Kind::bit, 2 },
    { "Bit 8", Kind::bit, 7 },
    { "Pre Gain", Kind::preGain, 0 },
    { "Post Gain", Kind::postGain, 0 },
    { "Blend", Kind::blend, 0 },
    { "Bypass", Kind::bypass, 0 },
};

const ParameterInfo& info (const std::string& title)
{
    for (const auto& p : parameters)
        if (title == p.title)
            return p;
    throw std::runtime_error ("no parameter " + title);
}

// What the plug-in's parameters hold, in plain values, and the host's bypass.
struct Settings
{
    int modes[8] = { 1, 1, 1, 1, 1, 1, 1, 1 };
    float preGain = 1.0f, postGain = 1.0f, blend = 1.0f;
    bool signedMode = false;
    bool hostBypass = false;

    // A point whose value is no number changes nothing.
    void set (const ParameterInfo& p, double normalised)
    {
        if (! std::isfinite (normalised))
            return;
        const auto v = (float) normalised;
        const auto plain = [v] (float end)
        {
            const juce::NormalisableRange<float> range (0.0f, end, 0.001f);
            return range.snapToLegalValue (range.convertFrom0to1 (juce::jlimit (0.0f, 1.0f, v)));
        };
        switch (p.kind)
        {
            case Kind::bit:
                modes[p.bit] = juce::roundToInt (1.0f + 2.0f * juce::jlimit (0.0f, 1.0f, v));
                break;
            case Kind::preGain:
                preGain = plain (2.0f);
                break;
            case Kind::postGain:
                postGain = plain (2.0f);
                break;
            case Kind::blend:
                blend = plain (1.0f);
                break;
            case Kind::bypass:
                hostBypass = v >= 0.5f;
                break;
        }
    }

    void applyTo (vorlix::dsp::SampleLoopState& s) const
    {
        std::uint8_t flip = 0, clear = 0;
        for (int i = 0; i < 8; ++i)
        {
            flip = (std::uint8_t) (flip | (modes[i] == 2 ? 1u << i : 0u));
            clear = (std::uint8_t) (clear | (modes[i] == 3 ? 1u << i : 0u));
        }
        s.flipMask = flip;
        s.clearMask = clear;
        s.preGain = preGain;
        s.postGain = postGain;
        s.blend = blend;
        s.signedMode = signedMode;
    }
};

struct Point
{
    std::string title;
    int offset;
    double value;
};

// The per-sample loop as the plug-in's model: its own quiet count and taps, which it carries from
// block to block as the plug-in does, and the settings in force.
struct Model
{
    vorlix::dsp::SampleLoopState state;
    Settings settings;

    // One block: the settings change at each point's offset and hold until the next; bypassed
    // frames pass the input unchanged and leave the loop's state alone. A point whose offset lies
    // before the one ahead of it in the same queue, which no host should send, takes effect right
    // after that one.
    void process (int channels, const float* const* in, float* const* out, int frames, std::vector<Point> points)
    {
        std::map<std::string, int> queueEnd;
        for (auto& p : points)
        {
            const auto end = queueEnd.find (p.title);
            if (end != queueEnd.end())
                p.offset = std::max (p.offset, end->second);
            queueEnd[p.title] = p.offset;
        }
        std::stable_sort (points.begin(), points.end(), [] (const Point& a, const Point& b)
                          {
                              return a.offset < b.offset;
                          });
        size_t next = 0;
        for (int k = 0; k < frames; ++k)
        {
            while (next < points.size() && points[next].offset <= k)
            {
                settings.set (info (points[next].title), points[next].value);
                ++next;
            }

            if (settings.hostBypass)
            {
                for (int ch = 0; ch < channels; ++ch)
                    out[ch][k] = in[ch][k];
                continue;
            }

            settings.applyTo (state);
            vorlix::dsp::processFramesReference (state, in[0] + k, channels == 2 ? in[1] + k : nullptr, out[0] + k, channels == 2 ? out[1] + k : nullptr, 1);
        }
        for (; next < points.size(); ++next)
            settings.set (info (points[next].title), points[next].value);
    }
};

// A signal that is loud, quiet, folded past full scale and silent in turns, so that every step of
// the loop and the quiet count take part.
float signal (int channel, std::int64_t frame)
{
    const auto t = (double) frame;
    const auto phase = (frame / 700) % 4;
    const double amplitude = phase == 0 ? 0.9 : phase == 1 ? 1.7
                                            : phase == 2   ? 0.004
                                                           : 0.0;
    return (float) (amplitude * std::sin (t * (0.021 + 0.004 * channel) + channel));
}

// One instance through the raw interfaces and its model, fed the same blocks.
class Rig
{
public:
    Rig (Vst3Module& module, int numChannels, bool inPlace, Steinberg::int32 mode = Vst::kRealtime, int maxFrames = blockFrames)
        : channels (numChannels),
          capacity (maxFrames),
          audio (numChannels, maxFrames, inPlace),
          changes (16, 256)
    {
        juce::String error;
        plugin = Vst3Processor::create (module, numChannels, sampleRate, maxFrames, mode, error);
        EXPECT_NE (plugin, nullptr) << error;
        if (plugin == nullptr)
            return;
        for (const auto& p : parameters)
        {
            ids[p.title] = plugin->findParameter (p.title);
            EXPECT_NE (ids[p.title], 0xFFFFFFFFu) << p.title;
        }
        expected.resize ((size_t) channels * (size_t) capacity);
        for (auto& in : expectedInput)
            in.resize ((size_t) capacity);
    }

    bool ready() const { return plugin != nullptr; }

    // Processes one block with these points through the plug-in and the model; true when the
    // outputs are the same bits (the first difference is reported).
    bool block (const std::vector<Point>& points, int frames = blockFrames, Steinberg::int32 processMode = Vst::kRealtime)
    {
        changes.clear();
        for (const auto& p : points)
            EXPECT_TRUE (changes.add (ids.at (p.title), p.offset, p.value));

        const float* in[2] {};
        float* out[2] {};
        for (int ch = 0; ch < channels; ++ch)
        {
            for (int k = 0; k < frames; ++k)
                audio.input (ch)[k] = signal (ch, position + k);
            in[ch] = expectedInput[ch].data();
            std::copy (audio.input (ch), audio.input (ch) + frames, expectedInput[ch].begin());
            out[ch] = expected.data() + (size_t) (ch * capacity);
        }

        auto& data = audio.prepare (frames, &changes, nullptr, processMode);
        EXPECT_EQ (plugin->process (data), kResultTrue);
        model.process (channels, in, out, frames, points);
        position += frames;

        for (int ch = 0; ch < channels; ++ch)
            for (int k = 0; k < frames; ++k)
                // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): bit for bit, on purpose
                if (std::memcmp (&audio.output (ch)[k], &out[ch][k], sizeof (float)) != 0)
                {
                    ADD_FAILURE() << "channel " << ch << " frame " << k << " of block at " << (position - frames)
                                  << ": plug-in " << audio.output (ch)[k] << ", per-sample loop " << out[ch][k];
                    return false;
                }
        return true;
    }

    // The plug-in's own saved document, from the component state as a host saves it.
    std::unique_ptr<juce::XmlElement> savedXml()
    {
        const auto state = plugin->getState();
        return juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    }

    // Restores a state whose document is xml (the wrapper's trailer kept), and gives the model the
    // settings it holds.
    void restore (const juce::XmlElement& xml, const Settings& settings)
    {
        auto state = plugin->getState();
        const auto* bytes = static_cast<const std::uint8_t*> (state.getData());
        const auto length = (size_t) bytes[4] | ((size_t) bytes[5] << 8) | ((size_t) bytes[6] << 16) | ((size_t) bytes[7] << 24);
        juce::MemoryBlock restored;
        juce::AudioProcessor::copyXmlToBinary (xml, restored);
        restored.append (bytes + 8 + length, state.getSize() - 8 - length);
        ASSERT_TRUE (plugin->setState (restored));
        const auto hostBypass = model.settings.hostBypass;
        model.settings = settings;
        model.settings.hostBypass = hostBypass;
    }

    int channels;
    int capacity;
    AudioBlock audio;
    ParameterChanges changes;
    std::unique_ptr<Vst3Processor> plugin;
    std::map<std::string, Vst::ParamID> ids;
    Model model;
    std::vector<float> expected;
    std::vector<float> expectedInput[2];
    std::int64_t position = 0;
};

std::unique_ptr<Vst3Module> openModule()
{
    juce::String error;
    auto module = Vst3Module::open (bundlePath(), error);
    EXPECT_NE (module, nullptr) << error;
    return module;
}

// The cases as a table: each a block of points, followed by a block without any, in which the
// last values must hold.
struct Case
{
    std::string name;
    std::vector<Point> points;
};

std::vector<Case> automationCases()
{
    std::vector<Case> cases;
    // A point for each kind of parameter, at the chunk edges and inside them, and at or past the
    // block's end, where it counts for the next block.
    const std::vector<std::pair<const char*, double>> singles {
        { "Pre Gain", 0.8 }, { "Blend", 0.25 }, { "Bit 3", 0.5 }, { "Bit 8", 1.0 }, { "Bypass", 1.0 }
    };
    for (const auto& [title, value] : singles)
        for (const int offset : { 0, 1, 7, 16, 17, 255, 511, 512, 600 })
            cases.push_back ({ std::string (title) + " at " + std::to_string (offset), { { title, offset, value } } });

    std::vector<Point> ramp;
    for (int i = 0; i < 16; ++i)
        ramp.push_back ({ "Pre Gain", 32 * i, 0.1 + 0.055 * i });
    cases.push_back ({ "a ramp of 16 points", ramp });

    cases.push_back ({ "three parameters at three offsets",
                       { { "Post Gain", 333, 0.3 }, { "Pre Gain", 5, 0.85 }, { "Bit 1", 200, 0.5 } } });
    cases.push_back ({ "bypass on and off around a gain change",
                       { { "Bypass", 100, 1.0 }, { "Pre Gain", 150, 0.95 }, { "Bypass", 300, 0.0 } } });
    cases.push_back ({ "two points at one offset: the later holds",
                       { { "Blend", 64, 0.1 }, { "Blend", 64, 0.7 } } });
    cases.push_back ({ "decreasing offsets: the late point follows the earlier one",
                       { { "Pre Gain", 300, 0.9 }, { "Pre Gain", 100, 0.2 } } });

    // Values out of the normalised range from a host: finite ones are held to it, the rest are
    // skipped, so that the value before them holds.
    const auto inf = std::numeric_limits<double>::infinity();
    for (const double bad : { std::numeric_limits<double>::quiet_NaN(), inf, -inf, -0.5, 1.5 })
    {
        const auto label = " then " + std::to_string (bad);
        cases.push_back ({ "Pre Gain" + label, { { "Pre Gain", 0, 0.8 }, { "Pre Gain", 200, bad } } });
        cases.push_back ({ "Blend" + label, { { "Blend", 0, 0.25 }, { "Blend", 200, bad } } });
        cases.push_back ({ "Bit 3" + label, { { "Bit 3", 0, 0.5 }, { "Bit 3", 300, bad } } });
        cases.push_back ({ "Bypass" + label, { { "Bypass", 0, 1.0 }, { "Bypass", 100, bad } } });
    }
    return cases;
}

struct Layout
{
    int channels;
    bool inPlace;
};

class Automation : public ::testing::TestWithParam<Layout>
{
};

TEST_P (Automation, EachPointIsInForceFromItsFrame)
{
    auto module = openModule();
    ASSERT_NE (module, nullptr);
    Rig rig (*module, GetParam().channels, GetParam().inPlace);
    ASSERT_TRUE (rig.ready());

    const auto initial = rig.savedXml();
    ASSERT_NE (initial, nullptr);

    for (const auto& c : automationCases())
    {
        SCOPED_TRACE (c.name);
        // Every case starts from the defaults, restored as a host restores a project.
        rig.restore (*initial, Settings {});
        // A call without frames, as hosts flush parameters, switches the host's bypass off.
        EXPECT_TRUE (rig.block ({ { "Bypass", 0, 0.0 } }, 0));
        EXPECT_TRUE (rig.block (c.points));
        EXPECT_TRUE (rig.block ({}));
    }
}

INSTANTIATE_TEST_SUITE_P (Layouts,
                          Automation,
                          ::testing::Values (Layout { 1, false }, Layout { 1, true }, Layout { 2, false }, Layout { 2, true }),
                          [] (const auto& param)
                          {
                              return std::string (param.param.channels == 1 ? "Mono" : "Stereo") + (param.param.inPlace ? "InPlace" : "OutOfPlace");
                          });

// A block longer than the window of per-frame values the VST3 path fills: points on the gains
// and the blend on both sides of the window's edges, a bit point that cuts the run, and a point
// right at an edge.
TEST (Automation, PointsAcrossALongBlock)
{
    auto module = openModule();
    ASSERT_NE (module, nullptr);
    constexpr int longBlock = 5000;
    Rig rig (*module, 2, false, Vst::kRealtime, longBlock);
    ASSERT_TRUE (rig.ready());

    std::vector<Point> points;
    for (int offset = 3; offset < longBlock; offset += 97)
        points.push_back ({ "Pre Gain", offset, 0.3 + 0.6 * offset / longBlock });
    for (const int offset : { 1500, 2047, 2048, 2049, 4096, 4999 })
        points.push_back ({ "Blend", offset, 0.2 + offset / 10000.0 });
    points.push_back ({ "Bit 3", 3000, 0.5 });
    points.push_back ({ "Post Gain", 4500, 0.4 });
    EXPECT_TRUE (rig.block (points, longBlock));
    EXPECT_TRUE (rig.block ({}, longBlock));
}

// The parameters end with the last points: a saved state holds them, and a new instance
// restored from it continues with them.
TEST (Automation, TheParametersEndWithTheLastPoints)
{
    auto module = openModule();
    ASSERT_NE (module, nullptr);
    Rig rig (*module, 2, false);
    ASSERT_TRUE (rig.ready());

    ASSERT_TRUE (rig.block ({ { "Pre Gain", 10, 0.2 }, { "Pre Gain", 400, 0.65 }, { "Bit 3", 30, 1.0 }, { "Blend", 500, 0.4 } }));
    const auto xml = rig.savedXml();
    ASSERT_NE (xml, nullptr);
    const auto value = [&] (const char* id)
    {
        return (float) xml->getChildByAttribute ("id", id)->getDoubleAttribute ("value");
    };
    EXPECT_EQ (value ("PRE GAIN"), rig.model.settings.preGain);
    EXPECT_NEAR (value ("PRE GAIN"), 1.3f, 1.0e-6f);
    EXPECT_EQ (value ("BIT 3"), 3.0f);
    EXPECT_EQ (value ("BLEND"), rig.model.settings.blend);

    Rig second (*module, 2, false);
    ASSERT_TRUE (second.ready());
    second.restore (*xml, rig.model.settings);
    EXPECT_TRUE (second.block ({}));
}

// A signed-mode state restored, then automation in the very next block.
TEST (Automation, RightAfterAStateRestore)
{
    auto module = openModule();
    ASSERT_NE (module, nullptr);
    Rig rig (*module, 2, true);
    ASSERT_TRUE (rig.ready());

    auto xml = rig.savedXml();
    ASSERT_NE (xml, nullptr);
    xml->setAttribute ("mode", 1);
    xml->getChildByAttribute ("id", "PRE GAIN")->setAttribute ("value", 1.5);
    xml->getChildByAttribute ("id", "BIT 8")->setAttribute ("value", 2.0);
    Settings restored;
    restored.signedMode = true;
    restored.preGain = 1.5f;
    restored.modes[7] = 2;

    rig.restore (*xml, restored);
    EXPECT_TRUE (rig.block ({ { "Pre Gain", 17, 0.25 }, { "Bit 8", 100, 0.0 } }));
    EXPECT_TRUE (rig.block ({}));
}

// The output's silence flags: the input's for a block that only passed through (the host's
// Bypass), none for a processed one, whatever the host left in them.
TEST (Automation, SilenceFlagsFollowWhatTheBlockDid)
{
    auto module = openModule();
    ASSERT_NE (module, nullptr);
    Rig rig (*module, 2, false);
    ASSERT_TRUE (rig.ready());

    const auto flagsAfter = [&] (const std::vector<Point>& points)
    {
        rig.changes.clear();
        for (const auto& p : points)
            rig.changes.add (rig.ids.at (p.title), p.offset, p.value);
        auto& data = rig.audio.prepare (blockFrames, &rig.changes, nullptr);
        data.inputs[0].silenceFlags = 3;
        data.outputs[0].silenceFlags = 3;
        EXPECT_EQ (rig.plugin->process (data), kResultTrue);
        return data.outputs[0].silenceFlags;
    };

    EXPECT_EQ (flagsAfter ({}), 0u);
    EXPECT_EQ (flagsAfter ({ { "Bypass", 0, 1.0 } }), 3u);
    EXPECT_EQ (flagsAfter ({}), 3u);
    EXPECT_EQ (flagsAfter ({ { "Bypass", 256, 0.0 } }), 0u);

    // The plug-in's own bypass switch passes blocks through as well, with automation or without.
    auto xml = rig.savedXml();
    ASSERT_NE (xml, nullptr);
    xml->setAttribute ("bypass", 1);
    rig.restore (*xml, Settings {});
    EXPECT_EQ (flagsAfter ({}), 3u);
    EXPECT_EQ (flagsAfter ({ { "Pre Gain", 100, 0.2 } }), 3u);
    xml->setAttribute ("bypass", 0);
    rig.restore (*xml, Settings {});
    EXPECT_EQ (flagsAfter ({ { "Pre Gain", 100, 0.2 } }), 0u);
}

//==================================================================================================
// With no run loop from the host, the module's JUCE takes the thread that created the instance as
// its message thread, and only a host that pumps it runs what is posted there (the value-tree
// state's timer among it). Here that thread waits in join() while another thread plays an export:
// back-to-back blocks, each with a different ramp, nothing pumped.
TEST (Automation, BackToBackOfflineBlocksWhileTheMessageThreadWaits)
{
    auto module = openModule();
    ASSERT_NE (module, nullptr);
    Rig rig (*module, 2, false, Vst::kOffline);
    ASSERT_TRUE (rig.ready());

    bool same = true;
    std::thread audio ([&]
                       {
                           for (int b = 0; b < 300 && same; ++b)
                           {
                               std::vector<Point> points;
                               for (int i = 0; i < 8; ++i)
                                   points.push_back ({ i % 2 == 0 ? "Pre Gain" : "Blend", 64 * i + (b % 7), std::fmod (0.13 * (b + i), 1.0) });
                               if (b % 5 == 0)
                                   points.push_back ({ "Bit 3", 3 * b % blockFrames, (b / 5) % 3 * 0.5 });
                               same = rig.block (points, blockFrames, Vst::kOffline);
                           }
                       });
    audio.join();
    EXPECT_TRUE (same);
}
} // namespace
} // namespace vorlix_test
