// SPDX-License-Identifier: GPL-3.0-or-later
// The plug-in's own VST3 process(): the host's buffers in and out directly, and every point of the
// parameter queues in force from its own frame. The wrapper calls it first (see
// cmake/PatchedJuceVst3.cmake) and keeps everything else: state, buses, controller, editor.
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

// Where the next point of one parameter's queue lies, and the point itself.
struct QueueCursor
{
    Vst::IParamValueQueue* queue;
    int slot; // the parameter, or -1 for the host's Bypass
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

void copyFrames (const float* in, float* out, int frames) noexcept
{
    if (in != out)
        std::memmove (out, in, sizeof (float) * (size_t) frames);
}
} // namespace

bool VorlixAudioProcessor::processVst3 (Steinberg::Vst::ProcessData& data,
                                        juce::AudioProcessorParameter& hostBypass,
                                        std::uint32_t hostBypassId,
                                        std::int32_t symbolicSampleSize,
                                        bool busesActive) noexcept
{
    if (symbolicSampleSize != Vst::kSample32)
        return false;

    // Every single-precision call is taken here, whatever the host hands in: a missing input
    // channel, or any on an input bus the host switched off, is silence; a missing output channel
    // is not written; channels beyond the layout's are left alone; and any length is processed
    // (nothing here is sized by the promised maximum). A negative length is no block, only the
    // parameters.
    const int frames = juce::jmax (0, data.numSamples);
    const int channels = juce::jlimit (0, 2, getTotalNumOutputChannels());
    const auto* inBus = data.numInputs > 0 && data.inputs != nullptr ? data.inputs : nullptr;
    auto* outBus = data.numOutputs > 0 && data.outputs != nullptr ? data.outputs : nullptr;

    float* lanesOut[2] {};
    const float* lanesIn[2] {};
    int lanes = 0;

    if (frames > 0 && outBus != nullptr && outBus->channelBuffers32 != nullptr)
    {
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
            lanesIn[lanes] = in;
            lanesOut[lanes] = out;
            ++lanes;
        }
    }

    // Suspended processing: the outputs the host gave are silence.
    if (isSuspended())
    {
        for (int lane = 0; lane < lanes; ++lane)
            std::memset (lanesOut[lane], 0, sizeof (float) * (size_t) frames);
        lanes = 0;
    }

    const float* inL = lanesIn[0];
    const float* inR = lanesIn[1];
    float* outL = lanesOut[0];
    float* outR = lanesOut[1];
    const auto inputSilence = inBus != nullptr ? inBus->silenceFlags : 0;
    const auto setSilence = [&] (bool passedThrough)
    {
        // Nothing here claims silence; a wholly passed-through block keeps the host's flags.
        if (frames > 0 && outBus != nullptr)
            outBus->silenceFlags = passedThrough && lanes > 0 ? inputSilence : 0;
    };
    // Bypassed frames: the input as it came.
    const auto passFramesThrough = [&] (int start, int count)
    {
        copyFrames (inL + start, outL + start, count);
        if (outR != nullptr)
            copyFrames (inR + start, outR + start, count);
    };

    const vorlix::dsp::ScopedFloatEnvironment floatEnvironment;
    // Set only when it changes: the framework stores it with a sequentially consistent store, which
    // would wait for the previous block's output to drain in every call.
    if (const bool offline = data.processMode == Vst::kOffline; isNonRealtime() != offline)
        setNonRealtime (offline);

    // The settings in force before this block: whatever reached the parameters since the last.
    refreshIfParametersMoved();
    bool hostBypassed = hostBypass.getValue() >= 0.5f;
    const bool ownBypass = bypassed.load();

    auto* changes = data.inputParameterChanges;
    const auto numQueues = changes != nullptr ? changes->getParameterCount() : 0;

    // The common block: no automation, one run of the loop.
    if (numQueues <= 0)
    {
        if (lanes > 0)
        {
            if (ownBypass || hostBypassed)
                passFramesThrough (0, frames);
            else
                vorlix::dsp::processFrames (sampleLoop, inL, inR, outL, outR, frames);
        }
        setSilence (ownBypass || hostBypassed);
        return true;
    }

    // One cursor per queue of a parameter of ours; the plug-in has twelve, and a host sends at
    // most one queue for each.
    constexpr int maxQueues = numParameters + 1;
    QueueCursor cursors[maxQueues];
    int numCursors = 0;

    {
        for (int32 q = 0; q < numQueues && numCursors < maxQueues; ++q)
        {
            auto* queue = changes->getParameterData (q);
            if (queue == nullptr)
                continue;

            const auto id = queue->getParameterId();
            int slot = -2;
            if (id == hostBypassId)
                slot = -1;
            else
                for (int s = 0; s < numParameters; ++s)
                    if (vst3Ids[(size_t) s] == id)
                        slot = s;

            if (slot == -2)
                continue;

            QueueCursor cursor { queue, slot, queue->getPointCount(), 0, 0, 0.0f };
            if (readPoint (cursor))
                cursors[numCursors++] = cursor;
        }
    }

    // The last value each parameter took in this block, for the parameter objects at the end.
    float lastValues[maxQueues];
    bool touched[maxQueues] {};

    // The gains and the blend in force. A point on one of them before the run's first frame is in
    // force for the whole run; from the first point inside a run on, the loop takes them frame by
    // frame from arrays, filled as the points come, so that such points do not cut its run. Points
    // of a bit or the bypass cut it. The arrays hold a window of the block at a time.
    constexpr int numGains = 3;
    std::atomic<float>* gainMembers[numGains] { &preGain, &postGain, &blend };
    float current[numGains] { preGain.load (std::memory_order_relaxed), postGain.load (std::memory_order_relaxed), blend.load (std::memory_order_relaxed) };
    // A gain is active from its first point inside a run on; the loop reads the active ones from
    // the arrays and the others from the members.
    bool active[numGains] {};
    bool perFrame = false;
    // Where the runs between the points would be long, the points cut the run instead, as the
    // plain loop's runs then cost less (on paths other than AVX-512).
    std::int64_t gainPoints = 0;
    for (int c = 0; c < numCursors; ++c)
        if (cursors[c].slot >= preGainSlot)
            gainPoints += cursors[c].count - cursors[c].index;
    const auto runLength = vorlix::dsp::perFrameRunLength();
    const bool cutAtGainPoints = runLength > 0 && gainPoints * runLength <= frames;

    int window = 0, runStart = 0;
    int filled[numGains] {};
    const auto fillTo = [&] (int g, int to)
    {
        auto* values = frameSettings[(size_t) g].data();
        std::fill (values + filled[g], values + (to - window), current[g]);
        filled[g] = to - window;
    };

    bool allPassedThrough = true;
    // Frames from runStart up to `to` run with the settings in force.
    const auto runTo = [&] (int to)
    {
        while (runStart < to)
        {
            const int end = juce::jmin (to, window + automatedFrames);
            const int count = end - runStart;
            const bool passThrough = ownBypass || hostBypassed;
            allPassedThrough = allPassedThrough && passThrough;
            if (lanes > 0)
            {
                if (passThrough)
                    passFramesThrough (runStart, count);
                else if (perFrame)
                {
                    const auto offset = (size_t) (runStart - window);
                    const float* values[numGains] {};
                    for (int g = 0; g < numGains; ++g)
                    {
                        if (! active[g])
                            continue;
                        fillTo (g, end);
                        values[g] = frameSettings[(size_t) g].data() + offset;
                    }
                    const vorlix::dsp::FrameSettings settings { values[0], values[1], values[2] };
                    vorlix::dsp::processFramesPerFrame (sampleLoop, settings, inL + runStart, outR != nullptr ? inR + runStart : nullptr, outL + runStart, outR != nullptr ? outR + runStart : nullptr, count);
                }
                else
                {
                    vorlix::dsp::processFrames (sampleLoop, inL + runStart, outR != nullptr ? inR + runStart : nullptr, outL + runStart, outR != nullptr ? outR + runStart : nullptr, count);
                }
            }
            runStart = end;
            if (end == window + automatedFrames)
            {
                window = end;
                for (auto& f : filled)
                    f = 0;
            }
        }
    };

    // A point takes effect at `at`: a bit or the bypass after the frames before it have run, a
    // gain or the blend from that frame of its array on.
    const auto apply = [&] (const QueueCursor& cursor, int at)
    {
        touched[cursor.slot + 1] = true;
        lastValues[cursor.slot + 1] = cursor.value;

        if (cursor.slot < preGainSlot)
            runTo (at);

        if (cursor.slot < 0)
        {
            hostBypassed = cursor.value >= 0.5f;
            return;
        }

        // The plain value exactly as the parameter object computes it from the normalised one.
        const auto& range = *slotRanges[(size_t) cursor.slot];
        const auto plain = range.snapToLegalValue (range.convertFrom0to1 (cursor.value));

        if (cursor.slot < preGainSlot)
        {
            applyBitMode (bitOfSlot (cursor.slot), static_cast<std::int32_t> (plain));
            return;
        }

        const int g = cursor.slot - preGainSlot;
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
    };

    // Points in the order of their offsets; a point at an offset before the current frame (which
    // no host should send) takes effect at the current frame, and the values hold until the next
    // point.
    int position = 0;
    for (;;)
    {
        int next = frames;
        for (int c = 0; c < numCursors; ++c)
            next = juce::jmin (next, cursors[c].offset);
        position = juce::jmax (position, next);

        if (numCursors == 0 || next >= frames)
            break;

        for (int c = 0; c < numCursors;)
        {
            auto& cursor = cursors[c];
            while (cursor.offset <= position)
            {
                apply (cursor, position);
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
    runTo (frames);

    // Points at or past the block's end (a zero-frame call's included) count for the next block.
    for (int c = 0; c < numCursors; ++c)
    {
        auto& cursor = cursors[c];
        do
        {
            apply (cursor, frames);
            ++cursor.index;
        } while (readPoint (cursor));
    }

    // The gains and the blend the block ended with, for the blocks after it.
    for (int g = 0; g < numGains; ++g)
        if (touched[preGainSlot + g + 1])
            gainMembers[g]->store (current[g]);

    setSilence (allPassedThrough);

    // The parameter objects end with the last points, as the framework leaves them: set without
    // notifying (which would lock on this thread), with the value-tree state's raw value stored
    // as it would compute it, and that value noted as seen. A saved state writes them into the
    // tree; the refresh of the next block finds nothing moved.
    for (int s = -1; s < numParameters; ++s)
    {
        if (! touched[s + 1])
            continue;

        if (s < 0)
        {
            hostBypass.setValue (lastValues[0]);
            continue;
        }

        auto& parameter = *slotParameters[(size_t) s];
        parameter.setValue (lastValues[s + 1]);
        const auto raw = parameter.convertFrom0to1 (parameter.getValue());
        slotValues[(size_t) s]->store (raw);
        seenValues[(size_t) s] = raw;
    }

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
