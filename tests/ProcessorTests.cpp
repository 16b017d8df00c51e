// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginProcessor.h"
#include "StateEnvelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
// Runs frames through the processor in one block; with right empty the layout is mono.
struct Run
{
    // Index k in both vectors is frame k of the block. After a mono run right stays empty rather
    // than holding zeros.
    std::vector<float> left, right;
};

// The channel count follows from whether right is empty, so a mono run is asked for with {}. In
// stereo, right must be at least as long as left, because it is indexed by left's frame numbers.
// Output is copied out of the buffer, which processBlock overwrites in place, so the caller's
// input vectors stay intact for comparison.
Run process (VorlixAudioProcessor& p, const std::vector<float>& left, const std::vector<float>& right)
{
    const bool stereo = ! right.empty();
    const int channels = stereo ? 2 : 1;
    // The layout and block size are set afresh for each call and prepareToPlay is not called, so a
    // test can send blocks of different lengths to one processor and watch what it carries from
    // one to the next, such as silenceCount.
    p.setPlayConfigDetails (channels, channels, 48000.0, (int) left.size());

    juce::AudioBuffer<float> buffer (channels, (int) left.size());
    for (int k = 0; k < (int) left.size(); ++k)
    {
        buffer.setSample (0, k, left[(size_t) k]);
        if (stereo)
            buffer.setSample (1, k, right[(size_t) k]);
    }

    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);

    Run out;
    for (int k = 0; k < buffer.getNumSamples(); ++k)
    {
        out.left.push_back (buffer.getSample (0, k));
        if (stereo)
            out.right.push_back (buffer.getSample (1, k));
    }
    return out;
}

// One stereo frame with x on both channels. Several tests call it only to let a block run, since
// the masks and working copies take up a setter's change in processBlock.
float processOne (VorlixAudioProcessor& p, float x)
{
    return process (p, { x }, { x }).left[0];
}

// Tests count bits from 1 (lowest) to 8 (highest), while setBitSet takes the mode first and a
// zero-based index: bit 8 becomes index 7, whose mask is 0x80.
void setBit (VorlixAudioProcessor& p, int bitNumber, BitSelect mode)
{
    p.setBitSet (mode, bitNumber - 1);
}

// The id must be one of the layout's ids, spelled exactly with its space ("PRE GAIN").
// getParameter gives null for an unknown id, and the result is dereferenced unchecked.
juce::RangedAudioParameter& param (VorlixAudioProcessor& p, const char* id)
{
    return *p.valueTreeState.getParameter (id);
}

// getValue is normalised to 0..1, so it is mapped back through the parameter's own range. For BIT
// 3, whose range is 1 to 3, a normalised 0.5 reads as 2.
float plainValue (VorlixAudioProcessor& p, const char* id)
{
    auto& parameter = param (p, id);
    return parameter.convertFrom0to1 (parameter.getValue());
}

juce::MemoryBlock saveState (VorlixAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

// Goes through JUCE's parser and writer, so the text must be something parseXML accepts: it
// returns null otherwise, and the dereference would crash the test. Text that is cut short, badly
// encoded or able to hang the parser has to go through blockFromText instead.
juce::MemoryBlock blockFromXml (const juce::String& xmlText)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (xmlText), block);
    return block;
}

using vorlix::test::blockFromText;

void restore (VorlixAudioProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation (block.getData(), (int) block.getSize());
}

// Counts the begin and end notifications a host would see around a parameter change. The parameter
// keeps a plain pointer to its listener, so a test must call removeListener before the counter
// goes out of scope; the counters here are declared after their processor and so are destroyed
// first.
struct GestureCounter : juce::AudioProcessorParameter::Listener
{
    void parameterValueChanged (int, float) override {}
    void parameterGestureChanged (int, bool starting) override { (starting ? begins : ends)++; }

    int begins = 0, ends = 0;
};
} // namespace

//==================================================================================================
TEST (Processor, FreshInstance)
{
    VorlixAudioProcessor p;

    // 1 is BitSelect::pass, which leaves a bit as it is; 2 is flip and 3 is clear. The two masks
    // below are therefore zero.
    for (auto& mode : p.bitModes)
        EXPECT_EQ (mode.load(), 1);

    EXPECT_EQ (p.flipMask.load(), 0);
    EXPECT_EQ (p.clearMask.load(), 0);
    EXPECT_EQ (p.preGain.load(), 1.0f);
    EXPECT_EQ (p.postGain.load(), 1.0f);
    EXPECT_EQ (p.blend.load(), 1.0f);
    EXPECT_FALSE (p.signedMode.load());
    EXPECT_FALSE (p.bypassed.load());
    EXPECT_FALSE (p.paramsChanged.load());
    EXPECT_TRUE (p.bitView);
    EXPECT_EQ (p.valueTreeState.state.getType().toString(), "Parameters");
    // A switch that is off is absent from the tree, not stored as 0. A fresh state has neither
    // property, and restoring such a state turns both switches off.
    EXPECT_FALSE (p.valueTreeState.state.hasProperty ("mode"));
    EXPECT_FALSE (p.valueTreeState.state.hasProperty ("bypass"));

    EXPECT_EQ (p.getName(), "VorLIX");
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getNumPrograms(), 1);
    // There is a single program at index 0, so selecting 3 must leave the current index at 0, and
    // renaming must leave the name as it was.
    p.setCurrentProgram (3);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    p.changeProgramName (0, "Other");
    EXPECT_EQ (p.getProgramName (0), "Default");
    // One below the range, the first index past the end, and one well past it: each gives an empty
    // name.
    for (int index : { -1, 1, 5 })
        EXPECT_TRUE (p.getProgramName (index).isEmpty()) << index;
}

TEST (Processor, BusLayoutRule)
{
    VorlixAudioProcessor p;
    using Set = juce::AudioChannelSet;

    // Wraps the two lists into a BusesLayout. An empty list means no bus at all, which is a
    // different case from a bus that exists but is disabled; both are tried below.
    const auto layout = [] (std::initializer_list<Set> ins, std::initializer_list<Set> outs)
    {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.addArray (ins);
        l.outputBuses.addArray (outs);
        return l;
    };

    // Two channels, but not the left/right pair that stereo() names. It shows that the rule
    // compares channel sets and not just channel counts.
    const auto twoDiscrete = Set::discreteChannels (2);

    EXPECT_TRUE (p.isBusesLayoutSupported (layout ({ Set::stereo() }, { Set::stereo() })));
    EXPECT_TRUE (p.isBusesLayoutSupported (layout ({ Set::mono() }, { Set::mono() })));
    EXPECT_FALSE (p.isBusesLayoutSupported (layout ({ Set::mono() }, { Set::stereo() })));
    EXPECT_FALSE (p.isBusesLayoutSupported (layout ({ Set::stereo() }, { Set::mono() })));
    EXPECT_FALSE (p.isBusesLayoutSupported (layout ({ Set::disabled() }, { Set::stereo() })));
    EXPECT_FALSE (p.isBusesLayoutSupported (layout ({ Set::stereo() }, {})));
    EXPECT_FALSE (p.isBusesLayoutSupported (layout ({ Set::create5point1() }, { Set::create5point1() })));
    EXPECT_FALSE (p.isBusesLayoutSupported (layout ({ twoDiscrete }, { twoDiscrete })));
}

TEST (Processor, ParameterLayout)
{
    VorlixAudioProcessor p;
    const auto& params = p.getParameters();
    // An assertion that ends the test, because the loop below indexes params up to 10.
    ASSERT_EQ (params.size(), 11);

    // The order matters as well as the names: the bits run downwards from 8, so bit n sits at
    // index 8 - n, and the gains and blend follow at 8, 9 and 10. Code that reaches parameters by
    // position, as the LV2 port tests do, relies on it.
    const char* ids[] = { "BIT 8", "BIT 7", "BIT 6", "BIT 5", "BIT 4", "BIT 3", "BIT 2", "BIT 1", "PRE GAIN", "POST GAIN", "BLEND" };
    const char* names[] = { "Bit 8", "Bit 7", "Bit 6", "Bit 5", "Bit 4", "Bit 3", "Bit 2", "Bit 1", "Pre Gain", "Post Gain", "Blend" };
    const float ends[] = { 3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 1 };

    for (int i = 0; i < 11; ++i)
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (ranged, nullptr);
        EXPECT_EQ (ranged->getParameterID(), ids[i]);
        EXPECT_EQ (ranged->getName (100), names[i]);
        EXPECT_EQ (ranged->getNormalisableRange().end, ends[i]);
        EXPECT_EQ (ranged->getNormalisableRange().start, i < 8 ? 1.0f : 0.0f);
        // One default serves every parameter: 1 means pass for a bit, unity for a gain and fully
        // wet for the blend.
        EXPECT_EQ (ranged->convertFrom0to1 (ranged->getDefaultValue()), 1.0f);
        EXPECT_EQ (ranged->convertFrom0to1 (ranged->getValue()), 1.0f);
        EXPECT_TRUE (ranged->isAutomatable());
        EXPECT_TRUE (ranged->getLabel().isEmpty());

        if (i < 8)
        {
            EXPECT_NE (dynamic_cast<juce::AudioParameterInt*> (ranged), nullptr);
            EXPECT_TRUE (ranged->isDiscrete());
            EXPECT_EQ (ranged->getNumSteps(), 3);
        }
        else
        {
            EXPECT_NE (dynamic_cast<juce::AudioParameterFloat*> (ranged), nullptr);
            EXPECT_FLOAT_EQ (ranged->getNormalisableRange().interval, 0.001f);
        }
    }

    auto& bit3 = param (p, "BIT 3");
    // 2 lies halfway between 1 and 3, so it is normalised to 0.5 and must still print as a whole
    // number. The gains print three decimals, matching their 0.001 step.
    EXPECT_EQ (bit3.getText (bit3.convertTo0to1 (2.0f), 100), "2");
    auto& pre = param (p, "PRE GAIN");
    EXPECT_EQ (pre.getText (pre.getValue(), 100), "1.000");

    // Values snap to the step and stay within the range.
    const struct
    {
        const char* id;
        float given, expected;
    } snaps[] = { { "PRE GAIN", 1.0004f, 1.0f }, { "PRE GAIN", 2.5f, 2.0f }, { "PRE GAIN", -1.0f, 0.0f }, { "BIT 3", 2.6f, 3.0f }, { "BLEND", 0.4567f, 0.457f } };

    for (const auto& s : snaps)
    {
        auto& parameter = param (p, s.id);
        // convertTo0to1 already clamps and snaps to the range. 0.4567 becomes 0.457 and 2.6 on a
        // bit becomes 3, while 2.5 on a gain stops at 2.
        parameter.setValueNotifyingHost (parameter.convertTo0to1 (s.given));
        EXPECT_FLOAT_EQ (plainValue (p, s.id), s.expected) << s.id << " " << s.given;
    }
}

//==================================================================================================
// Each row: input, settings, mode, expected byte and output; the one table serves stereo and mono.
TEST (Processor, WorkedExamples)
{
    struct Row
    {
        // The byte is the one after the bit operations. It decodes to the wet signal as a two's
        // complement value over 128 in signed mode, and as (byte - 128) / 128 in unsigned mode:
        // 0x3F signed and 0xBF unsigned both give 63/128 = 0.4921875.
        float input;
        float preGain, postGain, blend;
        std::vector<std::pair<int, BitSelect>> bits;
        bool signedMode;
        int byte;
        float output;
    };

    using B = BitSelect;
    const std::vector<std::pair<int, BitSelect>> none;
    const std::vector<std::pair<int, BitSelect>> flip8 { { 8, B::flip } };
    const std::vector<std::pair<int, BitSelect>> clearLow { { 1, B::clear }, { 2, B::clear }, { 3, B::clear }, { 4, B::clear } };
    // Bits 8 and 1 flip while bits 2 and 3 clear. Signed, 0x3F becomes 0xBF, then 0xBE, then 0xB8,
    // which is -72/128 = -0.5625. Unsigned, 0xBF ends at 0x38, and 56 - 128 gives the same -72.
    const std::vector<std::pair<int, BitSelect>> mixed { { 8, B::flip }, { 1, B::flip }, { 2, B::clear }, { 3, B::clear } };

    // Blend mixes wet with dry: 0.25 * 0.4921875 + 0.75 * 0.5 = 0.498046875. Post gain comes after
    // decoding and is limited: 0x74 is 0.90625, doubled to 1.8125, held at 1.0. Zero input is 0x00
    // in signed mode but 0x7F in unsigned mode, hence the small offset of -1/128 in the last row.
    const std::vector<Row> rows {
        { 0.5f, 1, 1, 1, none, true, 0x3F, 0.4921875f },
        { 0.5f, 1, 1, 1, none, false, 0xBF, 0.4921875f },
        { 0.5f, 1, 1, 1, flip8, true, 0xBF, -0.5078125f },
        { 0.5f, 1, 1, 1, flip8, false, 0x3F, -0.5078125f },
        { 0.5f, 1, 1, 1, clearLow, true, 0x30, 0.375f },
        { 0.5f, 1, 1, 1, clearLow, false, 0xB0, 0.375f },
        { 0.5f, 1, 1, 1, mixed, true, 0xB8, -0.5625f },
        { 0.5f, 1, 1, 1, mixed, false, 0x38, -0.5625f },
        { 0.5f, 1, 1, 0.25f, none, true, 0x3F, 0.498046875f },
        { 0.5f, 1, 1, 0.25f, none, false, 0xBF, 0.498046875f },
        { 0.75f, 2, 1, 1, none, true, 0x74, 0.90625f },
        { 0.75f, 2, 1, 1, none, false, 0xEC, 0.84375f },
        { -0.75f, 2, 1, 1, none, true, 0x8B, -0.9140625f },
        { -0.75f, 2, 1, 1, none, false, 0x03, -0.9765625f },
        { 2.0f, 1, 1, 1, none, true, 0x70, 0.875f },
        { 2.0f, 1, 1, 1, none, false, 0xE8, 0.8125f },
        { 0.75f, 2, 2, 1, none, true, 0x74, 1.0f },
        { 0.0f, 1, 1, 1, none, true, 0x00, 0.0f },
        { 0.0f, 1, 1, 1, none, false, 0x7F, -0.0078125f },
    };

    for (const bool stereo : { true, false })
    {
        for (size_t r = 0; r < rows.size(); ++r)
        {
            const auto& row = rows[r];
            // A new processor for each row, so that no setting or silence count leaks from the row
            // before.
            VorlixAudioProcessor p;
            p.setPreGain (row.preGain);
            p.setPostGain (row.postGain);
            p.setBlend (row.blend);
            for (const auto& [bit, mode] : row.bits)
                setBit (p, bit, mode);
            p.signedMode = row.signedMode;

            const auto out = process (p, { row.input }, stereo ? std::vector<float> { row.input } : std::vector<float> {});
            // Compared exactly, not within a tolerance. The expected outputs are small fractions
            // over powers of two, which a float holds without rounding.
            EXPECT_EQ (out.left[0], row.output) << "row " << r << (stereo ? " stereo" : " mono");
            if (stereo)
            {
                EXPECT_EQ (out.right[0], row.output) << "row " << r;
            }
            EXPECT_EQ (p.lastByte.load(), row.byte) << "row " << r;
        }
    }
}

TEST (Processor, NonFiniteInputsLimitToFullScale)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    for (const bool signedMode : { true, false })
    {
        VorlixAudioProcessor p;
        p.signedMode = signedMode;
        // Frame 0 is the NaN. Its output is the full 1.0, not the 127/128 that the byte 0x7F or
        // 0xFF would decode to.
        const auto out = process (p, { nan, inf, -inf }, { nan, inf, -inf });
        EXPECT_EQ (out.left[0], 1.0f);
        EXPECT_EQ (p.lastByte.load(), signedMode ? 0x7F : 0xFF);
        // A NaN would fail this check too, since comparing it with 1.0f is false.
        for (float y : out.left)
            EXPECT_TRUE (std::fabs (y) <= 1.0f);

        // With the dry signal let through, an infinite input limits by its sign.
        p.setBlend (0.0f);
        // Here NaN comes last and has no usable sign; it goes to positive full scale like the
        // positive infinity.
        const auto dry = process (p, { inf, -inf, nan }, { inf, -inf, nan });
        EXPECT_EQ (dry.left[0], 1.0f);
        EXPECT_EQ (dry.left[1], -1.0f);
        EXPECT_EQ (dry.left[2], 1.0f);
    }
}

TEST (Processor, MonoMatchesStereoWithEqualChannels)
{
    // The 300 zero frames after the sine run well past the 128 at which the silence fade starts,
    // so the fade is compared between the layouts as well as the conversion.
    std::vector<float> input;
    for (int k = 0; k < 600; ++k)
        input.push_back (k < 300 ? 0.9f * std::sin ((float) k * 0.05f) : 0.0f);

    VorlixAudioProcessor stereo, mono;
    for (auto* p : { &stereo, &mono })
    {
        p->setPreGain (1.7f);
        // Flipping bit 5 turns the signed silence byte 0x00 into 0x10, which is 0.125. The fade in
        // the second half of the input therefore scales a signal that is not zero.
        setBit (*p, 5, BitSelect::flip);
        p->signedMode = true;
    }

    const auto s = process (stereo, input, input);
    const auto m = process (mono, input, {});
    for (size_t k = 0; k < input.size(); ++k)
        ASSERT_EQ (m.left[k], s.left[k]) << "frame " << k;
}

TEST (Processor, DisplayTapsPreferTheNonZeroLeft)
{
    VorlixAudioProcessor p;
    p.signedMode = true;

    // Left is exactly zero, so both taps report the right channel: sample 0.5 and its byte 0x3F.
    // The audio itself stays separate, and the left output is still 0.
    auto out = process (p, { 0.0f }, { 0.5f });
    EXPECT_EQ (out.left[0], 0.0f);
    EXPECT_EQ (out.right[0], 0.4921875f);
    EXPECT_EQ (p.lastSample.load(), 0.5f);
    EXPECT_EQ (p.lastByte.load(), 0x3F);

    out = process (p, { 0.5f }, { 0.0f });
    EXPECT_EQ (p.lastSample.load(), 0.5f);
    EXPECT_EQ (p.lastByte.load(), 0x3F);

    // Negative zero compares equal to zero, so it must count as silent on the left and let the
    // right sample through to the display.
    process (p, { -0.0f }, { -0.25f });
    EXPECT_EQ (p.lastSample.load(), -0.25f);
}

TEST (Processor, BypassPassesBitExactAndKeepsTaps)
{
    VorlixAudioProcessor p;
    // An ordinary block first, so that the taps hold values of their own and a bypassed block that
    // touched them would show.
    process (p, { 0.3f }, { 0.3f });
    const float sample = p.lastSample;
    const auto byte = p.lastByte.load();
    const float count = p.silenceCount;

    p.bypassed = true;
    // The values are ones that processing would alter: above full scale, zero in both channels,
    // and the smallest denormal, which flushing to zero would lose. memcmp compares the bits, so
    // even a changed sign of zero would be caught.
    std::vector<float> left { 0.123f, -0.9f, 0.0f, 1.5f, std::numeric_limits<float>::denorm_min() };
    std::vector<float> right { -0.5f, 0.25f, 0.0f, -2.0f, 0.001f };
    const auto out = process (p, left, right);
    EXPECT_EQ (std::memcmp (out.left.data(), left.data(), left.size() * sizeof (float)), 0);
    EXPECT_EQ (std::memcmp (out.right.data(), right.data(), right.size() * sizeof (float)), 0);
    EXPECT_EQ (p.lastSample.load(), sample);
    EXPECT_EQ (p.lastByte.load(), byte);
    // The bypassed block contains one silent frame, yet the count neither advances nor resets.
    EXPECT_EQ (p.silenceCount, count);
}

TEST (Processor, SilenceFadeAcrossBlocks)
{
    VorlixAudioProcessor p;
    std::vector<float> out;
    // Uneven block sizes so that the count must carry over block boundaries.
    for (int size : { 7, 121, 1, 100, 71 })
    {
        const std::vector<float> zeros ((size_t) size, 0.0f);
        const auto run = process (p, zeros, zeros);
        out.insert (out.end(), run.left.begin(), run.left.end());
    }

    ASSERT_EQ (out.size(), 300u);
    // In unsigned mode silence comes out as the byte 0x7F, or -1/128. It is held at full level for
    // 128 frames before the fade sets in.
    for (int frame = 1; frame <= 128; ++frame)
        ASSERT_EQ (out[(size_t) frame - 1], -0.0078125f) << frame;
    // From frame 129 on the output is scaled by 128 / count. Index 128 is frame 129, hence
    // 128/129; index 255 is frame 256, where the factor is one half.
    EXPECT_EQ (out[128], -0.0078125f * 128.0f / 129.0f);
    EXPECT_EQ (out[255], -0.00390625f);
    // The fade works on the output, not on the byte, so the display goes on showing 0x7F.
    EXPECT_EQ (p.lastByte.load(), 0x7F);

    // One frame that is not silent ends the fade at once: its output is at full level, and the
    // count is back to zero.
    const auto loud = process (p, { 0.5f }, { 0.5f });
    EXPECT_EQ (loud.left[0], 0.4921875f);
    EXPECT_EQ (p.silenceCount, 0.0f);
}

TEST (Processor, AllBitsClearedFadesEvenTheDrySignal)
{
    for (const bool signedMode : { true, false })
    {
        VorlixAudioProcessor p;
        p.signedMode = signedMode;
        for (int bit = 1; bit <= 8; ++bit)
            setBit (p, bit, BitSelect::clear);
        p.setBlend (0.0f);

        // The input is not silent, but with every bit cleared the frames count as silence all the
        // same. The dry 0.5 holds up to frame 128 and has halved by frame 256, since 128/256 =
        // 0.5.
        const std::vector<float> input (256, 0.5f);
        const auto dry = process (p, input, input);
        EXPECT_EQ (dry.left[127], 0.5f);
        EXPECT_EQ (dry.left[255], 0.25f);

        VorlixAudioProcessor wet;
        wet.signedMode = signedMode;
        for (int bit = 1; bit <= 8; ++bit)
            setBit (wet, bit, BitSelect::clear);
        // A first frame is not faded yet, so it shows the bare value of byte 0x00: 0 in signed
        // mode and (0 - 128) / 128 = -1 in unsigned mode.
        EXPECT_EQ (processOne (wet, 0.5f), signedMode ? 0.0f : -1.0f);
    }
}

TEST (Processor, MasksFollowAnySequenceOfModes)
{
    VorlixAudioProcessor p;
    // Starting from the default pass, these steps make each of the six changes between two
    // different modes, plus clear repeated. The last step is pass, which leaves the bit neutral
    // before the loop goes on to the next one.
    const BitSelect sequence[] = { BitSelect::clear, BitSelect::flip, BitSelect::pass, BitSelect::flip, BitSelect::clear, BitSelect::clear, BitSelect::pass };

    for (int bit = 1; bit <= 8; ++bit)
    {
        for (auto mode : sequence)
        {
            setBit (p, bit, mode);
            // The masks are brought up to date inside processBlock, so without a block the checks
            // below would see the previous step's bits.
            processOne (p, 0.1f);
            const auto mask = (std::uint8_t) (1 << (bit - 1));
            EXPECT_EQ ((p.flipMask & mask) != 0, mode == BitSelect::flip);
            EXPECT_EQ ((p.clearMask & mask) != 0, mode == BitSelect::clear);
            EXPECT_EQ (p.bitModes[(size_t) bit - 1].load(), (int) mode);
        }
    }
}

//==================================================================================================
TEST (State, RoundTripIntoNewInstance)
{
    VorlixAudioProcessor a;
    setBit (a, 2, BitSelect::clear);
    setBit (a, 7, BitSelect::flip);
    a.setPreGain (1.5f);
    a.setPostGain (0.25f);
    a.setBlend (0.5f);
    // The running flags and the tree's "mode" and "bypass" properties are set separately, and both
    // are needed here: the flags are what the processor runs with, the properties what its state
    // tree carries.
    a.signedMode = true;
    a.bypassed = true;
    a.setStateSwitch ("mode", true);
    a.setStateSwitch ("bypass", true);

    const auto block = saveState (a);

    VorlixAudioProcessor b;
    restore (b, block);

    for (auto* id : { "BIT 1", "BIT 2", "BIT 3", "BIT 4", "BIT 5", "BIT 6", "BIT 7", "BIT 8", "PRE GAIN", "POST GAIN", "BLEND" })
        EXPECT_EQ (plainValue (b, id), plainValue (a, id)) << id;

    EXPECT_TRUE (b.signedMode.load());
    EXPECT_TRUE (b.bypassed.load());
    // Bit 2 is 1 << 1 = 0x02 and bit 7 is 1 << 6 = 0x40. Unlike after a setter, the masks are
    // right as soon as the restore returns, with no block processed in between.
    EXPECT_EQ (b.clearMask.load(), 0x02);
    EXPECT_EQ (b.flipMask.load(), 0x40);
    // Values snap to multiples of the single-precision step, so 1.5 may come back one ulp away.
    EXPECT_FLOAT_EQ (b.preGain.load(), 1.5f);
    EXPECT_FLOAT_EQ (b.postGain.load(), 0.25f);
    EXPECT_FLOAT_EQ (b.blend.load(), 0.5f);
    // Saving again must give the same bytes, so that repeated saving and loading does not let the
    // values drift.
    EXPECT_EQ (saveState (b), block);
}

TEST (State, FreshBlockFormatAndSwitchesOff)
{
    VorlixAudioProcessor fresh;
    const auto block = saveState (fresh);

    // Eight header bytes and a closing zero make nine, so more than that guarantees some text and
    // keeps the fixed indices below in bounds.
    ASSERT_GT (block.getSize(), 9u);
    const auto* bytes = static_cast<const std::uint8_t*> (block.getData());
    EXPECT_EQ (bytes[0], 0x56);
    EXPECT_EQ (bytes[1], 0x43);
    EXPECT_EQ (bytes[2], 0x32);
    EXPECT_EQ (bytes[3], 0x21);
    // Put together byte by byte as little-endian, so the check does not depend on the machine's
    // own byte order. The length covers the text alone, without the eight header bytes and the
    // closing zero.
    const auto length = (size_t) bytes[4] | ((size_t) bytes[5] << 8) | ((size_t) bytes[6] << 16) | ((size_t) bytes[7] << 24);
    EXPECT_EQ (length, block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);

    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("Parameters"));
    EXPECT_FALSE (xml->hasAttribute ("mode"));
    EXPECT_FALSE (xml->hasAttribute ("bypass"));
    EXPECT_EQ (xml->getNumChildElements(), 11);
    for (auto* child : xml->getChildIterator())
        EXPECT_TRUE (child->hasTagName ("PARAM"));

    // The switches start on, so a restore that merely skipped missing attributes would leave them
    // on and fail here.
    VorlixAudioProcessor on;
    on.signedMode = true;
    on.bypassed = true;
    restore (on, block);
    EXPECT_FALSE (on.signedMode.load());
    EXPECT_FALSE (on.bypassed.load());
}

TEST (State, RejectedBlocksChangeNothing)
{
    VorlixAudioProcessor source;
    source.setPreGain (0.5f);
    const auto good = saveState (source);

    auto badMagic = good;
    // Changes one bit of the first byte, 0x56 to 0x57, and leaves the rest of a good block as it
    // was, so that the marker alone decides.
    static_cast<char*> (badMagic.getData())[0] ^= 1;

    auto zeroLength = good;
    // Bytes 4 to 7 hold the text length; the text itself is still there behind a length of zero.
    std::memset (static_cast<char*> (zeroLength.getData()) + 4, 0, 4);

    // Just the header, with no text and no closing zero.
    juce::MemoryBlock eightBytes (good.getData(), 8);
    auto truncated = blockFromText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Parameters><PARAM id=\"PRE GAIN\" val");

    auto otherRoot = blockFromXml ("<Settings><PARAM id=\"PRE GAIN\" value=\"0.5\"/></Settings>");

    for (juce::MemoryBlock* block : { &badMagic, &zeroLength, &eightBytes, &truncated, &otherRoot })
    {
        VorlixAudioProcessor p;
        // These settings differ both from the defaults and from the blocks, so a reset to defaults
        // would show as well as a partly applied block.
        p.setPostGain (1.25f);
        p.signedMode = true;
        p.valueTreeState.state.setProperty ("mode", true, nullptr);
        const auto before = saveState (p);

        restore (p, *block);
        EXPECT_EQ (saveState (p), before);
        EXPECT_TRUE (p.signedMode.load());
        EXPECT_EQ (plainValue (p, "PRE GAIN"), 1.0f);
    }

    VorlixAudioProcessor p;
    p.setStateInformation (nullptr, 0);
    EXPECT_EQ (plainValue (p, "PRE GAIN"), 1.0f);
}

TEST (State, CapitalisedRootAndMissingNodes)
{
    VorlixAudioProcessor p;
    // Moved away from its default first, so that the check on BLEND below can tell a reset from a
    // value left alone.
    p.setBlend (0.25f);
    restore (p, blockFromXml ("<PARAMETERS mode=\"1\"><PARAM id=\"PRE GAIN\" value=\"0.5\"/><PARAM id=\"BIT 4\" value=\"3\"/></PARAMETERS>"));

    EXPECT_EQ (plainValue (p, "PRE GAIN"), 0.5f);
    EXPECT_EQ (plainValue (p, "BIT 4"), 3.0f);
    EXPECT_EQ (plainValue (p, "BLEND"), 1.0f); // missing node: default
    EXPECT_EQ (p.blend.load(), 1.0f);
    // Value 3 is clear, and bit 4 is 1 << 3 = 0x08.
    EXPECT_EQ (p.clearMask.load(), 0x08);
    EXPECT_TRUE (p.signedMode.load());

    // The stored tag is kept and written back.
    const auto xml = juce::AudioProcessor::getXmlFromBinary (saveState (p).getData(), (int) saveState (p).getSize());
    EXPECT_TRUE (xml->hasTagName ("PARAMETERS"));
    // hasTagName ignores case, so the exact spelling needs this comparison of its own.
    EXPECT_EQ (xml->getTagName(), "PARAMETERS");
}

TEST (State, ValuesOutsideTheRangesAreHeldWithinThem)
{
    // "nan" gives the default, while infinities and "1e400", which overflows to infinity, go to
    // the nearer end of the range. "abc" reads as 0, which is a legal Pre Gain but is raised to 1
    // for a bit, whose range starts there.
    const struct
    {
        const char* text;
        float preGain, bit3;
    } cases[] = { { "nan", 1.0f, 1.0f }, { "inf", 2.0f, 3.0f }, { "-inf", 0.0f, 1.0f }, { "1e400", 2.0f, 3.0f }, { "7", 2.0f, 3.0f }, { "-5", 0.0f, 1.0f }, { "abc", 0.0f, 1.0f } };

    for (const auto& c : cases)
    {
        VorlixAudioProcessor p;
        restore (p, blockFromXml (juce::String ("<Parameters><PARAM id=\"PRE GAIN\" value=\"") + c.text + "\"/><PARAM id=\"BIT 3\" value=\"" + c.text + "\"/></Parameters>"));
        EXPECT_EQ (plainValue (p, "PRE GAIN"), c.preGain) << c.text;
        EXPECT_EQ (p.preGain.load(), c.preGain) << c.text;
        EXPECT_EQ (plainValue (p, "BIT 3"), c.bit3) << c.text;
        EXPECT_EQ (p.bitModes[2].load(), (int) c.bit3) << c.text;
    }
}

TEST (State, DuplicateAndRepeatedNodesRestoreTheFirstAndSaveStably)
{
    VorlixAudioProcessor p;
    // Were the second node to win, BIT 7 would be 2 and BIT 6 would be 3. The first ones give 2.6
    // rounded to 3, and -5 raised to 1. The last node carries "oid" instead of "id", so it matches
    // no parameter.
    restore (p, blockFromXml ("<Parameters><PARAM id=\"BIT 7\" value=\"2.6\"/><PARAM id=\"BIT 7\" value=\"2\"/>"
                              "<PARAM id=\"BIT 6\" value=\"-5\"/><PARAM id=\"BIT 6\" value=\"3\"/><PARAM oid=\"BIT 5\" value=\"1e39\"/></Parameters>"));
    EXPECT_EQ (plainValue (p, "BIT 7"), 3.0f);
    EXPECT_EQ (plainValue (p, "BIT 6"), 1.0f);

    // The saved text is what the parameters hold, and it comes back byte for byte.
    const auto saved = saveState (p);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    // The first node's text has been rewritten from 2.6 to the value in force; otherwise the saved
    // state and the parameter would disagree.
    EXPECT_EQ (xml->getChildByAttribute ("id", "BIT 7")->getDoubleAttribute ("value"), 3.0);
    EXPECT_NE (xml->getChildByAttribute ("oid", "BIT 5"), nullptr); // unknown nodes stay
    VorlixAudioProcessor q;
    restore (q, saved);
    EXPECT_EQ (saveState (q), saved);

    // An element with the same attribute twice is no XML; the block is ignored.
    VorlixAudioProcessor r;
    r.setPreGain (0.5f);
    const auto before = saveState (r);
    restore (r, blockFromXml ("<Parameters><PARAM id=\"PRE GAIN\" value=\"1.5\" value=\"0.25\"/></Parameters>"));
    EXPECT_EQ (saveState (r), before);
}

// Text that is not UTF-8 in its shortest form is no XML; JUCE's parser would take an overlong
// sequence and its writer would save a byte that no longer restores.
TEST (State, TextThatIsNotStrictUtf8IsIgnored)
{
    // In order: the digit 2 stretched to two bytes and then to three, a surrogate (U+D800), a code
    // point above U+10FFFF, a byte that UTF-8 never uses, and a lead byte with no continuation
    // after it.
    for (const char* bad : { "\xc0\xb2", "\xe0\x80\xb2", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\xc3" })
    {
        VorlixAudioProcessor p;
        p.setBlend (0.5f);
        const auto before = saveState (p);

        // The bad bytes come after a well-formed BLEND node with value 1.0, so a restore that
        // applied nodes before checking the whole text would move BLEND off 0.5.
        const auto block = blockFromText (std::string ("<?xml version=\"1.0\"?><Parameters><PARAM id=\"BLEND\" value=\"1.0\"/><PAR") + bad + " id=\"X\"/></Parameters>");

        restore (p, block);
        EXPECT_EQ (saveState (p), before) << bad;
    }

    // Characters beyond ASCII in their proper form are fine.
    VorlixAudioProcessor p;
    // Sequences of two, three and four bytes, one of each.
    restore (p, blockFromXml (juce::String::fromUTF8 ("<Parameters note=\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9\"><PARAM id=\"BLEND\" value=\"0.5\"/></Parameters>")));
    EXPECT_FLOAT_EQ (plainValue (p, "BLEND"), 0.5f);
}

// JUCE's parser never returns from a processing instruction followed by text inside an element;
// saved states have no processing instruction but the declaration, so such a block is ignored.
TEST (State, ProcessingInstructionsAfterTheDeclarationAreIgnored)
{
    VorlixAudioProcessor p;
    p.setBlend (0.5f);
    const auto before = saveState (p);

    for (const char* xml : { "<?xml version=\"1.0\"?><Parameters><?p?>t<PARAM id=\"BLEND\" value=\"1\"/></Parameters>",
                             "<Parameters><?p?><PARAM id=\"BLEND\" value=\"1\"/></Parameters>" })
    {
        // blockFromText is needed here: blockFromXml would hand the text to JUCE's parser in the
        // test itself, before the processor's own check had seen it.
        restore (p, blockFromText (xml));
        EXPECT_EQ (saveState (p), before) << xml;
    }

    // The declaration itself, with white space before it, is fine.
    restore (p, blockFromXml ("<Parameters><PARAM id=\"BLEND\" value=\"0.25\"/></Parameters>"));
    EXPECT_FLOAT_EQ (plainValue (p, "BLEND"), 0.25f);
}

TEST (State, SwitchTexts)
{
    // On is a number other than zero, or "yes" or "true" in any case, with surrounding spaces
    // ignored. Other texts, the empty one included, are off.
    const struct
    {
        const char* text;
        bool expected;
    } cases[] = { { "1", true }, { "0", false }, { "yes", true }, { "TRUE", true }, { " 2 ", true }, { "no", false }, { "false", false }, { "", false } };

    for (const auto& c : cases)
    {
        VorlixAudioProcessor p;
        // The restored text has no bypass attribute, so this must be switched off whatever "mode"
        // says.
        p.bypassed = true;
        restore (p, blockFromXml (juce::String ("<Parameters mode=\"") + c.text + "\"/>"));
        EXPECT_EQ (p.signedMode.load(), c.expected) << "'" << c.text << "'";
        EXPECT_FALSE (p.bypassed.load());
    }
}

//==================================================================================================
TEST (Setters, ClampAndWriteTheParameter)
{
    // Each row gives a value and what should remain of it: the ends of the range are kept, values
    // beyond them are clamped, and values inside pass through.
    const struct
    {
        void (VorlixAudioProcessor::*setter) (float);
        const char* id;
        float given, expected;
    } cases[] = {
        { &VorlixAudioProcessor::setPreGain, "PRE GAIN", 2.5f, 2.0f },
        { &VorlixAudioProcessor::setPreGain, "PRE GAIN", 2.0f, 2.0f },
        { &VorlixAudioProcessor::setPreGain, "PRE GAIN", -0.1f, 0.0f },
        { &VorlixAudioProcessor::setPreGain, "PRE GAIN", 0.0f, 0.0f },
        { &VorlixAudioProcessor::setPreGain, "PRE GAIN", 1.25f, 1.25f },
        { &VorlixAudioProcessor::setPostGain, "POST GAIN", 2.5f, 2.0f },
        { &VorlixAudioProcessor::setPostGain, "POST GAIN", -0.1f, 0.0f },
        { &VorlixAudioProcessor::setPostGain, "POST GAIN", 1.25f, 1.25f },
        { &VorlixAudioProcessor::setBlend, "BLEND", 1.2f, 1.0f },
        { &VorlixAudioProcessor::setBlend, "BLEND", -0.5f, 0.0f },
        { &VorlixAudioProcessor::setBlend, "BLEND", 0.4f, 0.4f },
        { &VorlixAudioProcessor::setBlend, "BLEND", 1.0f, 1.0f }, // unchanged value still one gesture
    };

    for (const auto& c : cases)
    {
        VorlixAudioProcessor p;
        GestureCounter gestures;
        param (p, c.id).addListener (&gestures);
        (p.*c.setter) (c.given);
        param (p, c.id).removeListener (&gestures);

        EXPECT_FLOAT_EQ (plainValue (p, c.id), c.expected) << c.id << " " << c.given;
        // Read back from a save made straight after the setter, with no block processed, so the
        // value must already be in the state and not just in the parameter object.
        const auto saved = juce::AudioProcessor::getXmlFromBinary (saveState (p).getData(), (int) saveState (p).getSize());
        EXPECT_FLOAT_EQ ((float) saved->getChildByAttribute ("id", c.id)->getDoubleAttribute ("value"), c.expected) << c.id;
        // Exactly one begin and one end, for clamped and unchanged values too; a gesture left open
        // would make a host think the control is still being held.
        EXPECT_EQ (gestures.begins, 1);
        EXPECT_EQ (gestures.ends, 1);
    }
}

TEST (Setters, WorkingCopyFollowsAfterTheNextBlock)
{
    VorlixAudioProcessor p;
    p.setPostGain (1.5f);
    // The setter writes the parameter and raises paramsChanged, but postGain, the copy the audio
    // code works with, keeps its old value until the next processBlock takes it up and lowers the
    // flag.
    EXPECT_EQ (p.postGain.load(), 1.0f);
    EXPECT_TRUE (p.paramsChanged.load());
    processOne (p, 0.0f);
    EXPECT_FLOAT_EQ (p.postGain.load(), 1.5f);
    EXPECT_FALSE (p.paramsChanged.load());
}

// A host's change (the LV2 wrapper and the Standalone set the parameter objects on the audio
// thread or just before the block) is in force from the first frame of the next block, with no
// message loop to carry it into the tree.
TEST (Processor, ParameterChangesTakeEffectAtTheNextBlocksFirstFrame)
{
    struct Case
    {
        const char* id;
        float normalised;
        float input;
        float expected;
    };
    // Normalised values through each range: 1.0 on Pre Gain is 2, 0.25 on Post Gain is 0.5, 0.5 on
    // a bit is flip and 1.0 is clear. For BIT 4 the byte 0xBF loses 0x08 and becomes 0xB7, and
    // (183 - 128) / 128 = 0.4296875.
    const Case cases[] {
        { "PRE GAIN", 1.0f, 0.75f, 0.84375f },
        { "POST GAIN", 0.25f, 0.5f, 0.24609375f },
        { "BLEND", 0.25f, 0.5f, 0.498046875f },
        { "BIT 8", 0.5f, 0.5f, -0.5078125f },
        { "BIT 4", 1.0f, 0.5f, 0.4296875f },
    };

    for (const auto& c : cases)
    {
        VorlixAudioProcessor p;
        // A block at the defaults first, so the change arrives at a processor that is already
        // running. The result also proves below that the expected value differs from the unchanged
        // output.
        const auto before = processOne (p, c.input);
        param (p, c.id).setValueNotifyingHost (c.normalised);
        // The parameter has moved but the flag is still down, so the coming block cannot rely on
        // paramsChanged to notice the change.
        EXPECT_FALSE (p.paramsChanged.load()) << c.id << ": the tree has not followed yet";

        const auto out = process (p, { c.input, c.input }, { c.input, c.input });
        EXPECT_NE (before, c.expected) << c.id;
        EXPECT_EQ (out.left[0], c.expected) << c.id;
        EXPECT_EQ (out.right[1], c.expected) << c.id;
    }
}

TEST (Setters, BitSetStoresTheModeAtOnce)
{
    VorlixAudioProcessor p;
    GestureCounter gestures;
    param (p, "BIT 1").addListener (&gestures);
    p.setBitSet (BitSelect::flip, 0);
    param (p, "BIT 1").removeListener (&gestures);

    // The mode is stored by the setter itself, whereas flipMask waits for the next block, as the
    // checks before and after processOne show.
    EXPECT_EQ (p.bitModes[0].load(), 2);
    EXPECT_EQ (plainValue (p, "BIT 1"), 2.0f);
    EXPECT_EQ (gestures.begins, 1);
    EXPECT_EQ (gestures.ends, 1);
    EXPECT_EQ (p.flipMask.load(), 0);
    processOne (p, 0.0f);
    EXPECT_EQ (p.flipMask.load(), 0x01);

    // Arguments no bit can take are ignored rather than indexing past the arrays.
    p.setBitSet (BitSelect::flip, 8);
    // With 8 above, these are the nearest indices on either side of the valid 0 to 7.
    p.setBitSet (BitSelect::flip, -1);
    // A valid index with a mode outside 1 to 3; bit 3 must keep pass both in bitModes and in its
    // parameter.
    p.setBitSet (static_cast<BitSelect> (7), 2);
    EXPECT_EQ (p.bitModes[2].load(), 1);
    EXPECT_EQ (plainValue (p, "BIT 3"), 1.0f);
}
