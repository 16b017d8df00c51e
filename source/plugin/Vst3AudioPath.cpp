// SPDX-License-Identifier: GPL-3.0-or-later
// The plug-in's own VST3 process(): the host's buffers in and out directly, and every point of the
// parameter queues in force from its own frame. The wrapper calls it first (see
// cmake/PatchedJuceVst3.cmake) and keeps everything else: state, buses, controller, editor.
//
// A call goes through these steps: the buses (which host channels are processed, and how),
// the plain block without points (one run of the loop), and otherwise AutomatedBlock: a cursor
// on each queue, the block cut into segments at the points, and the parameters written back.
#include "PluginProcessor.h"

#include "FloatEnvironment.h"
#include "SampleLoop.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
using namespace Steinberg;

// The channels a call processes: up to two lanes, each an output of the host's and the input it
// reads (the output itself, silenced, where there is no input to read).
struct Lanes
{
    const float* in[2] {};
    float* out[2] {};
    int count = 0;
};

// Every single-precision call is taken, whatever the host hands in: a missing input channel, or
// any on an input bus the host switched off, is silence; a missing output channel is not written;
// channels beyond the layout's are left alone; and any length is processed (nothing here is sized
// by the promised maximum).
Lanes connectLanes (const Vst::AudioBusBuffers* inBus, Vst::AudioBusBuffers* outBus, int channels, int frames, bool busesActive) noexcept
{
    Lanes lanes;
    if (frames <= 0 || outBus == nullptr || outBus->channelBuffers32 == nullptr)
        return lanes;

    const int outChannels = juce::jmin (channels, (int) outBus->numChannels);
    const int inChannels = inBus != nullptr && inBus->channelBuffers32 != nullptr && busesActive ? juce::jmin (channels, (int) inBus->numChannels) : 0;

    for (int ch = 0; ch < outChannels; ++ch)
    {
        auto* out = outBus->channelBuffers32[ch];
        if (out == nullptr)
            continue;

        const float* in = ch < inChannels ? inBus->channelBuffers32[ch] : nullptr;
        if (in == nullptr)
        {
            // Silence in, processed in place.
            std::memset (out, 0, sizeof (float) * (size_t) frames);
            in = out;
        }
        lanes.in[lanes.count] = in;
        lanes.out[lanes.count] = out;
        ++lanes.count;
    }
    return lanes;
}

void copyFrames (const float* in, float* out, int frames) noexcept
{
    if (in != out)
        std::memmove (out, in, sizeof (float) * (size_t) frames);
}

// Bypassed frames: the input as it came.
void passFramesThrough (const Lanes& lanes, int start, int count) noexcept
{
    copyFrames (lanes.in[0] + start, lanes.out[0] + start, count);
    if (lanes.out[1] != nullptr)
        copyFrames (lanes.in[1] + start, lanes.out[1] + start, count);
}

// Nothing here claims silence; a wholly passed-through block keeps the host's flags.
void setSilenceFlags (Vst::AudioBusBuffers* outBus, uint64 inputSilence, int frames, int lanes, bool passedThrough) noexcept
{
    if (frames > 0 && outBus != nullptr)
        outBus->silenceFlags = passedThrough && lanes > 0 ? inputSilence : 0;
}

// Where the next point of one parameter's queue lies, and the point itself.
struct QueueCursor
{
    Vst::IParamValueQueue* queue;
    int slot;                                    // the parameter, or -1 for the host's Bypass
    const juce::NormalisableRange<float>* range; // the parameter's, or null for the Bypass
    int32 count;
    int32 index;
    int32 offset; // of the point at index
    float value;  // of the point at index, as the framework narrows it
};

bool readPoint (QueueCursor& cursor) noexcept
{
    while (cursor.index < cursor.count)
    {
        Vst::ParamValue value = 0.0;
        // A value that is no number would reach the loop's gains and a bit's mode as it came, so
        // such a point is skipped; a finite one is held to the normalised range before narrowing.
        if (cursor.queue->getPoint (cursor.index, cursor.offset, value) == kResultTrue && std::isfinite (value))
        {
            cursor.value = (float) juce::jlimit (0.0, 1.0, value);
            return true;
        }
        ++cursor.index; // a point the queue cannot give is skipped, as the framework does
    }
    return false;
}
} // namespace

// A block with points in its parameter queues. The points are applied in the order of their
// offsets; the frames between them run as segments with the settings then in force.
class VorlixAudioProcessor::AutomatedBlock
{
public:
    AutomatedBlock (VorlixAudioProcessor& processorToUse, const Lanes& lanesToUse, int numFrames, bool hostBypassedBefore, bool ownBypassToUse) noexcept
        : processor (processorToUse),
          lanes (lanesToUse),
          frames (numFrames),
          hostBypassed (hostBypassedBefore),
          ownBypass (ownBypassToUse)
    {
    }

    // Queue cursors: one for each queue of a parameter of ours that has a readable point; the
    // plug-in has twelve, and a host sends at most one queue for each.
    void openCursors (Vst::IParameterChanges& changes, int32 numQueues, std::uint32_t hostBypassId) noexcept
    {
        for (int32 q = 0; q < numQueues && numCursors < maxQueues; ++q)
        {
            auto* queue = changes.getParameterData (q);
            if (queue == nullptr)
                continue;

            const auto id = queue->getParameterId();
            const int slot = id == hostBypassId ? -1 : processor.parameters.slotOfVst3Id (id);
            if (slot == -2)
                continue;

            // Made in place: a copy of one made aside would read with wide loads what was just
            // written field by field, and wait for it.
            auto& cursor = cursors[numCursors];
            cursor = { queue, slot, slot >= 0 ? &processor.parameters.range (slot) : nullptr, queue->getPointCount(), 0, 0, 0.0f };
            if (readPoint (cursor))
                ++numCursors;
        }
        chooseHowGainPointsApply();
    }

    // Segments: the points in the order of their offsets; a point at an offset before the current
    // frame (which no host should send) takes effect at the current frame, and the values hold
    // until the next point. Points at or past the block's end (a zero-frame call's included)
    // count for the next block.
    void runSegments() noexcept
    {
        int position = 0;
        for (;;)
        {
            int next = frames;
            for (int c = 0; c < numCursors; ++c)
                next = juce::jmin (next, cursors[c].offset);
            position = juce::jmax (position, next);

            if (numCursors == 0 || next >= frames)
                break;

            applyPointsAt (position);
        }
        runTo (frames);

        for (int c = 0; c < numCursors; ++c)
        {
            auto& cursor = cursors[c];
            do
            {
                apply (cursor.slot, cursor.range, cursor.value, frames);
                ++cursor.index;
            } while (readPoint (cursor));
        }
    }

    // The gains and the blend the block ended with, for the blocks after it.
    void writeBackGains() noexcept
    {
        for (int g = 0; g < numGains; ++g)
            if (touched[vorlix::params::firstGainSlot + g + 1])
                gainMembers[g]->store (current[g]);
    }

    // The parameter objects end with the last points, as the framework leaves them: set without
    // notifying (which would lock on this thread), with the value-tree state's raw value stored
    // as it would compute it, and that value noted as seen. A saved state writes them into the
    // tree; the refresh of the next block finds nothing moved.
    void writeBackParameters (juce::AudioProcessorParameter& hostBypass) noexcept
    {
        for (int s = -1; s < vorlix::params::count; ++s)
        {
            if (! touched[s + 1])
                continue;

            if (s < 0)
            {
                hostBypass.setValue (lastValues[0]);
                continue;
            }

            auto& parameter = processor.parameters.parameter (s);
            parameter.setValue (lastValues[s + 1]);
            const auto raw = parameter.convertFrom0to1 (parameter.getValue());
            processor.parameters.value (s).store (raw);
            processor.seenValues[(size_t) s] = raw;
        }
    }

    bool allPassedThrough = true;

private:
    static constexpr int maxQueues = vorlix::params::count + 1;
    static constexpr int numGains = vorlix::params::numGains;

    // Where the runs between the points would be long, the points cut the run instead, as the
    // plain loop's runs then cost less (on paths other than AVX-512).
    void chooseHowGainPointsApply() noexcept
    {
        std::int64_t gainPoints = 0;
        for (int c = 0; c < numCursors; ++c)
            if (vorlix::params::isGainSlot (cursors[c].slot))
                gainPoints += cursors[c].count - cursors[c].index;
        const auto runLength = vorlix::dsp::perFrameRunLength();
        cutAtGainPoints = runLength > 0 && gainPoints * runLength <= frames;
    }

    // Every point at `position`, each queue's in turn; a queue with no point left is dropped.
    void applyPointsAt (int position) noexcept
    {
        for (int c = 0; c < numCursors;)
        {
            auto& cursor = cursors[c];
            while (cursor.offset <= position)
            {
                apply (cursor.slot, cursor.range, cursor.value, position);
                ++cursor.index;
                if (! readPoint (cursor))
                    break;
            }

            if (cursor.index >= cursor.count)
                cursors[c] = cursors[--numCursors];
            else
                ++c;
        }
    }

    void fillTo (int g, int to) noexcept
    {
        auto* values = processor.frameSettings[(size_t) g].data();
        std::fill (values + filled[g], values + (to - window), current[g]);
        filled[g] = to - window;
    }

    // Frames from runStart up to `to` run with the settings in force, a window of the arrays at a
    // time.
    void runTo (int to) noexcept
    {
        if (runStart >= to)
            return;

        const bool passThrough = ownBypass || hostBypassed;
        allPassedThrough = allPassedThrough && passThrough;
        while (runStart < to)
        {
            const int end = juce::jmin (to, window + automatedFrames);
            if (lanes.count > 0)
                runSegment (end, passThrough);
            runStart = end;
            if (end == window + automatedFrames)
            {
                window = end;
                for (auto& f : filled)
                    f = 0;
            }
        }
    }

    void runSegment (int end, bool passThrough) noexcept
    {
        const int count = end - runStart;
        const float* inR = lanes.out[1] != nullptr ? lanes.in[1] + runStart : nullptr;
        float* outR = lanes.out[1] != nullptr ? lanes.out[1] + runStart : nullptr;
        if (passThrough)
        {
            passFramesThrough (lanes, runStart, count);
        }
        else if (perFrame)
        {
            const auto offset = (size_t) (runStart - window);
            const float* values[numGains] {};
            for (int g = 0; g < numGains; ++g)
            {
                if (! active[g])
                    continue;
                fillTo (g, end);
                values[g] = processor.frameSettings[(size_t) g].data() + offset;
            }
            const vorlix::dsp::FrameSettings settings { values[0], values[1], values[2] };
            vorlix::dsp::processFramesPerFrame (processor.sampleLoop, settings, lanes.in[0] + runStart, inR, lanes.out[0] + runStart, outR, count);
        }
        else
        {
            vorlix::dsp::processFrames (processor.sampleLoop, lanes.in[0] + runStart, inR, lanes.out[0] + runStart, outR, count);
        }
    }

    // A point takes effect at `at`: a bit or the bypass after the frames before it have run, a
    // gain or the blend from that frame of its array on; a parameter the loop does not read only
    // ends with it. (The slot, its range and the value come as copies, so that the compiler need
    // not read them again from the cursor after each store; looking the range up here cost a
    // 64-point block about 1 % more instructions.)
    void apply (int slot, const juce::NormalisableRange<float>* range, float value, int at) noexcept
    {
        touched[slot + 1] = true;
        lastValues[slot + 1] = value;

        if (slot < vorlix::params::firstGainSlot)
            runTo (at);

        if (slot < 0)
        {
            hostBypassed = value >= 0.5f;
            return;
        }

        // The plain value exactly as the parameter object computes it from the normalised one.
        const auto plain = range->snapToLegalValue (range->convertFrom0to1 (value));

        if (slot < vorlix::params::firstGainSlot)
            processor.applyBitMode (vorlix::params::bitOfSlot (slot), static_cast<std::int32_t> (plain));
        else if (vorlix::params::isGainSlot (slot))
            applyGain (slot - vorlix::params::firstGainSlot, plain, at);
    }

    // A gain's point before the run's first frame is in force for the whole run; from the first
    // point inside a run on, the loop takes that gain frame by frame from its array, filled as the
    // points come, so that such points do not cut its run.
    void applyGain (int g, float plain, int at) noexcept
    {
        if (cutAtGainPoints && at < frames)
            runTo (at);
        if (at >= frames || (! active[g] && at == runStart))
        {
            current[g] = plain;
            if (at < frames)
                gainMembers[g]->store (plain, std::memory_order_relaxed);
            return;
        }
        if (! active[g])
        {
            // From here on frame by frame: its array starts at the run's first frame, with the
            // value in force there.
            active[g] = perFrame = true;
            filled[g] = runStart - window;
        }
        while (at >= window + automatedFrames)
            runTo (window + automatedFrames);
        fillTo (g, at);
        current[g] = plain;
    }

    VorlixAudioProcessor& processor;
    // By reference: with a copy, a block with one point cost some 20 ns more on AVX2 (wide loads
    // of what connectLanes had just stored in pieces).
    const Lanes& lanes;
    const int frames;
    bool hostBypassed;
    const bool ownBypass;

    QueueCursor cursors[maxQueues];
    int numCursors = 0;

    // The last value each parameter took in this block, for the parameter objects at the end.
    float lastValues[maxQueues];
    bool touched[maxQueues] {};

    // The gains and the blend in force, in the order of Gain; the active ones (from their first
    // point inside a run on) the loop reads from the arrays, the others from the members.
    std::atomic<float>* const gainMembers[numGains] { &processor.preGain, &processor.postGain, &processor.blend };
    float current[numGains] { processor.preGain.load (std::memory_order_relaxed), processor.postGain.load (std::memory_order_relaxed), processor.blend.load (std::memory_order_relaxed) };
    bool active[numGains] {};
    bool perFrame = false;
    bool cutAtGainPoints = false;

    // The window of the block the arrays hold, the first frame not yet run, and how far each
    // array is filled.
    int window = 0, runStart = 0;
    int filled[numGains] {};
};

bool VorlixAudioProcessor::processVst3 (Steinberg::Vst::ProcessData& data,
                                        juce::AudioProcessorParameter& hostBypass,
                                        std::uint32_t hostBypassId,
                                        std::int32_t symbolicSampleSize,
                                        bool busesActive) noexcept
{
    if (symbolicSampleSize != Vst::kSample32)
        return false;

    // A negative length is no block, only the parameters.
    const int frames = juce::jmax (0, data.numSamples);
    const int channels = juce::jlimit (0, 2, getTotalNumOutputChannels());
    const auto* inBus = data.numInputs > 0 && data.inputs != nullptr ? data.inputs : nullptr;
    auto* outBus = data.numOutputs > 0 && data.outputs != nullptr ? data.outputs : nullptr;
    auto lanes = connectLanes (inBus, outBus, channels, frames, busesActive);

    // Suspended processing: the outputs the host gave are silence.
    if (isSuspended())
    {
        for (int lane = 0; lane < lanes.count; ++lane)
            std::memset (lanes.out[lane], 0, sizeof (float) * (size_t) frames);
        lanes.count = 0;
    }
    const auto inputSilence = inBus != nullptr ? inBus->silenceFlags : 0;

    const vorlix::dsp::ScopedFloatEnvironment floatEnvironment;
    // Set only when it changes: the framework stores it with a sequentially consistent store, which
    // would wait for the previous block's output to drain in every call.
    if (const bool offline = data.processMode == Vst::kOffline; isNonRealtime() != offline)
        setNonRealtime (offline);

    // The settings in force before this block: whatever reached the parameters since the last.
    refreshIfParametersMoved();
    const bool hostBypassed = hostBypass.getValue() >= 0.5f;
    const bool ownBypass = bypassed.load();

    auto* changes = data.inputParameterChanges;
    const auto numQueues = changes != nullptr ? changes->getParameterCount() : 0;

    // The common block: no automation, one run of the loop.
    if (numQueues <= 0)
    {
        if (lanes.count > 0)
        {
            if (ownBypass || hostBypassed)
                passFramesThrough (lanes, 0, frames);
            else
                vorlix::dsp::processFrames (sampleLoop, lanes.in[0], lanes.in[1], lanes.out[0], lanes.out[1], frames);
        }
        setSilenceFlags (outBus, inputSilence, frames, lanes.count, ownBypass || hostBypassed);
        return true;
    }

    AutomatedBlock block (*this, lanes, frames, hostBypassed, ownBypass);
    block.openCursors (*changes, numQueues, hostBypassId);
    block.runSegments();
    block.writeBackGains();
    setSilenceFlags (outBus, inputSilence, frames, lanes.count, block.allPassedThrough);
    block.writeBackParameters (hostBypass);
    return true;
}

namespace vorlix
{
// Every processor of this module comes from createPluginFilter, so the wrapper's one is ours.
bool processVst3 (juce::AudioProcessor& processor,
                  juce::AudioProcessorParameter& hostBypass,
                  Steinberg::uint32 hostBypassId,
                  Steinberg::int32 symbolicSampleSize,
                  bool busesActive,
                  Steinberg::Vst::ProcessData& data) noexcept
{
    return static_cast<VorlixAudioProcessor&> (processor).processVst3 (data, hostBypass, hostBypassId, symbolicSampleSize, busesActive);
}
} // namespace vorlix
