// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary samples (raw float bits, so NaN, infinities, denormals and huge values come up),
// parameter values, switches, block sizes (0 included) and mono or stereo through processBlock,
// once on each sample path (the per-sample loop, SSE2 and, where the CPU has them, AVX2 and
// AVX-512), each in
// its own processor. Every output sample, both display taps and the quiet count must equal those
// of the plain model below, which is written from the processing steps themselves, on every path;
// unbypassed output must lie within [-1, 1]; and processBlock must not allocate. Each unbypassed
// block also runs through the path's loop out of place, from the input into separate output
// buffers, in runs of 1 to 32 frames (bits 3 to 7 of the control byte, plus 1), with the
// processor's settings and the taps it had before the block, and must give the same samples and
// taps.
//
// The processors are made once per layout and path and reset before each input: switches and
// taps back to their initial values, the quiet count to 0, and every parameter set from the
// input, which leaves nothing of the previous input in the processing.
//
// Input: a layout byte (bit 0 stereo, bit 1 signed, bit 2 bypassed), eight bit-parameter bytes,
// three 16-bit gain values, then blocks of [control byte][16-bit frame count][frames]. A control
// byte toggles the signed switch (bit 0) or the bypass (bit 1), or is followed by a parameter
// index and value byte (bit 2); its bits 3 to 7 give the runs of the out-of-place pass.
#include "FloatEnvironment.h"
#include "PluginProcessor.h"
#include "SampleLoop.h"

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace
{
thread_local bool countingAllocations = false;
thread_local int allocations = 0;

void onMalloc (const volatile void*, size_t)
{
    if (countingAllocations)
        ++allocations;
}

void onFree (const volatile void*) {}

void require (bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf (stderr, "process fuzzer: %s\n", what);
    std::abort();
}

bool sameBits (float a, float b)
{
    return std::memcmp (&a, &b, sizeof (float)) == 0; // NOLINT(bugprone-suspicious-memory-comparison): bits, on purpose
}

class Reader
{
public:
    Reader (const std::uint8_t* d, size_t s)
        : data (d),
          size (s)
    {
    }

    bool empty() const { return position >= size; }
    size_t remaining() const { return size - position; }
    std::uint8_t byte() { return empty() ? 0 : data[position++]; }
    std::uint16_t word() { return (std::uint16_t) (byte() | (byte() << 8)); }

    float sample()
    {
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i)
            bits |= (std::uint32_t) byte() << (8 * i);
        float value;
        std::memcpy (&value, &bits, sizeof (value));
        return value;
    }

private:
    const std::uint8_t* data;
    size_t size;
    size_t position = 0;
};

//==================================================================================================
// The processing as its steps describe it, with its own quiet count and display taps.
struct Model
{
    bool signedMode = false;
    bool bypassed = false;
    float preGain = 1.0f, postGain = 1.0f, blend = 1.0f;
    std::uint8_t flipMask = 0, clearMask = 0;

    float silenceCount = 0.0f;
    float lastSample = 0.0f;
    std::uint8_t lastByte = 0;

    static std::int64_t toInteger (double s)
    {
        // Not a number, infinite or outside the 64-bit range: the conversion gives -2^63.
        if (std::isnan (s) || s >= 9223372036854775808.0 || s < -9223372036854775808.0)
            return std::numeric_limits<std::int64_t>::min();
        return (std::int64_t) s;
    }

    static std::int64_t floorDiv16 (std::int64_t v)
    {
        return v >= 0 ? v / 16 : -((-(v + 1)) / 16) - 1;
    }

    std::uint8_t quantise (float x) const
    {
        int q;
        if (signedMode)
        {
            const float s = (preGain * x) * 127.5f;
            const auto v = toInteger (s);
            if (v >= -128 && v <= 127)
                q = (int) (v + 256) % 256;
            else
                q = (int) (((floorDiv16 (v) % 256) + 256) % 256) ^ 0x7F;
        }
        else
        {
            const float p = preGain * x;
            const double s = ((double) p + 1.0) * 127.5;
            const auto v = toInteger (s);
            if (v >= 0 && v <= 255)
                q = (int) v;
            else
                q = 255 - (int) (((floorDiv16 (v) % 256) + 256) % 256);
        }
        return (std::uint8_t) ((q ^ flipMask) & ~clearMask & 0xFF);
    }

    float mix (std::uint8_t b, float x) const
    {
        const float c = signedMode ? (float) (b < 128 ? b : b - 256) * 0.0078125f
                                   : (float) b * 0.0078125f - 1.0f;
        float y = (blend * c - (blend - 1.0f) * x) * postGain;
        if (std::isnan (y) || std::fabs (y) >= 1.0f)
            y = y < 0.0f ? -1.0f : 1.0f;
        return y;
    }

    // Processes frames in place: left[k] and, for stereo, right[k].
    void process (float* left, float* right, int frames)
    {
        if (bypassed)
            return;

        for (int k = 0; k < frames; ++k)
        {
            const float l = left[k];
            const float r = right != nullptr ? right[k] : l;

            lastSample = l == 0.0f ? r : l;

            const bool quiet = (std::fabs (l) <= 0.01f && std::fabs (r) <= 0.01f) || clearMask == 255;
            silenceCount = quiet ? silenceCount + 1.0f : 0.0f;

            const auto bL = quantise (l);
            const auto bR = quantise (r);
            lastByte = l == 0.0f ? bR : bL;

            const float yL = mix (bL, l);
            const float yR = mix (bR, r);
            const float c = silenceCount;

            if (right != nullptr)
            {
                left[k] = c >= 128.0f ? yL * 128.0f / c : yL;
                right[k] = c >= 128.0f ? yR * 128.0f / c : yR;
            }
            else
            {
                left[k] = c >= 128.0f ? (yL + yR) * 64.0f / c : (yL + yR) * 0.5f;
            }
        }
    }
};

float plainValue (juce::AudioProcessorParameter* parameter)
{
    auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);
    require (ranged != nullptr, "parameter without a range");
    return ranged->convertFrom0to1 (ranged->getValue());
}

// The model takes the parameters' plain values and derives the masks from the bit modes.
void loadParameters (Model& model, VorlixAudioProcessor& processor)
{
    const auto& parameters = processor.getParameters();
    model.flipMask = model.clearMask = 0;

    // The first eight parameters are "BIT 8" down to "BIT 1".
    for (int index = 0; index < 8; ++index)
    {
        const int bit = 7 - index;
        const int mode = (int) plainValue (parameters[index]);
        if (mode == 2)
            model.flipMask |= (std::uint8_t) (1u << bit);
        else if (mode == 3)
            model.clearMask |= (std::uint8_t) (1u << bit);
    }

    model.preGain = plainValue (parameters[8]);
    model.postGain = plainValue (parameters[9]);
    model.blend = plainValue (parameters[10]);
}

void setParameter (VorlixAudioProcessor& processor, int index, float normalised)
{
    processor.getParameters()[index]->setValueNotifyingHost (normalised);
    processor.paramsChanged = true;
}
void require (bool condition, vorlix::dsp::SamplePath path, const char* what)
{
    if (condition)
        return;
    const char* name = path == vorlix::dsp::SamplePath::avx512 ? "AVX-512"
                       : path == vorlix::dsp::SamplePath::avx2 ? "AVX2"
                       : path == vorlix::dsp::SamplePath::sse2 ? "SSE2"
                                                               : "per-sample";
    std::fprintf (stderr, "process fuzzer: %s (%s path)\n", what, name);
    std::abort();
}

struct Instance
{
    vorlix::dsp::SamplePath path;
    std::unique_ptr<VorlixAudioProcessor> processor;
};

std::vector<Instance> instances[2]; // mono, stereo

void makeInstances()
{
    std::vector<vorlix::dsp::SamplePath> paths { vorlix::dsp::SamplePath::reference, vorlix::dsp::SamplePath::sse2 };
    if (vorlix::dsp::cpuHasAvx2())
        paths.push_back (vorlix::dsp::SamplePath::avx2);
    if (vorlix::dsp::cpuHasAvx512())
        paths.push_back (vorlix::dsp::SamplePath::avx512);

    for (const bool stereo : { false, true })
        for (const auto path : paths)
        {
            auto processor = std::make_unique<VorlixAudioProcessor>();
            const auto set = stereo ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::mono();
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (set);
            layout.outputBuses.add (set);
            require (processor->setBusesLayout (layout), "layout refused");
            processor->prepareToPlay (48000.0, 512);
            instances[stereo ? 1 : 0].push_back ({ path, std::move (processor) });
        }
}

void reset (VorlixAudioProcessor& processor)
{
    processor.lastSample = 0.0f;
    processor.lastByte = 0;
    processor.silenceCount = 0.0f;
}
using Team = std::vector<Instance>;

void setEverywhere (Team& team, int index, float normalised)
{
    for (auto& instance : team)
        setParameter (*instance.processor, index, normalised);
}

// The layout byte's switches and then every parameter from the input, in every processor.
void startInput (Reader& in, std::uint8_t layoutByte, Team& team)
{
    for (auto& instance : team)
    {
        reset (*instance.processor);
        instance.processor->signedMode = (layoutByte & 2) != 0;
        instance.processor->bypassed = (layoutByte & 4) != 0;
    }

    for (int index = 0; index < 8; ++index)
        setEverywhere (team, index, (float) in.byte() / 255.0f);
    for (int index = 8; index < 11; ++index)
        setEverywhere (team, index, (float) in.word() / 65535.0f);
}

// A control byte's switch toggles and parameter change, in every processor.
void applyControl (Reader& in, std::uint8_t control, Team& team)
{
    for (auto& instance : team)
    {
        if ((control & 1) != 0)
            instance.processor->signedMode = ! instance.processor->signedMode;
        if ((control & 2) != 0)
            instance.processor->bypassed = ! instance.processor->bypassed;
    }
    if ((control & 4) != 0)
    {
        const int index = in.byte() % 11;
        setEverywhere (team, index, (float) in.byte() / 255.0f);
    }
}

// A block's frame count and then its samples, as many as the input still holds.
juce::AudioBuffer<float> readBlock (Reader& in, int channels)
{
    const auto available = (int) (in.remaining() / (size_t) (4 * channels));
    const int frames = std::min ((int) in.word(), available);

    juce::AudioBuffer<float> input (channels, frames);
    for (int k = 0; k < frames; ++k)
        for (int channel = 0; channel < channels; ++channel)
            input.setSample (channel, k, in.sample());
    return input;
}

// The model's output for the block, with the switches and parameters the processors now hold.
juce::AudioBuffer<float> modelOutput (Model& model, VorlixAudioProcessor& first, const juce::AudioBuffer<float>& input)
{
    model.signedMode = first.signedMode;
    model.bypassed = first.bypassed;
    loadParameters (model, first);
    juce::AudioBuffer<float> expected (input);

    // The model runs in the plug-in's floating-point environment, as the processing does.
    const vorlix::dsp::ScopedFloatEnvironment environment;
    model.process (expected.getWritePointer (0), input.getNumChannels() == 2 ? expected.getWritePointer (1) : nullptr, input.getNumSamples());
    return expected;
}

// What the display taps and the quiet count held before a block.
struct Taps
{
    float silenceCount;
    float lastSample;
    std::uint8_t lastByte;
};

// The path's loop out of place, in runs of 1 to 32 frames (as a host's parameter changes cut a
// block), from the processor's settings and the taps before the block, against the model.
void checkOutOfPlace (const Instance& instance, const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& expected, const Model& model, const Taps& before, std::uint8_t control)
{
    const auto channels = input.getNumChannels();
    const auto frames = input.getNumSamples();
    const bool stereo = channels == 2;

    vorlix::dsp::SampleLoopState loose;
    const auto& settings = instance.processor->sampleLoop;
    loose.signedMode = settings.signedMode.load();
    loose.preGain = settings.preGain.load();
    loose.postGain = settings.postGain.load();
    loose.blend = settings.blend.load();
    loose.flipMask = settings.flipMask.load();
    loose.clearMask = settings.clearMask.load();
    loose.silenceCount = before.silenceCount;
    loose.lastSample = before.lastSample;
    loose.lastByte = before.lastByte;

    juce::AudioBuffer<float> output (channels, frames);
    output.clear();
    {
        const int run = 1 + (control >> 3);
        const vorlix::dsp::ScopedFloatEnvironment environment;
        for (int k = 0; k < frames; k += run)
            vorlix::dsp::processFrames (loose, input.getReadPointer (0) + k, stereo ? input.getReadPointer (1) + k : nullptr, output.getWritePointer (0) + k, stereo ? output.getWritePointer (1) + k : nullptr, std::min (run, frames - k));
    }
    for (int channel = 0; channel < channels; ++channel)
        for (int k = 0; k < frames; ++k)
            require (sameBits (output.getSample (channel, k), expected.getSample (channel, k)), instance.path, "out-of-place output differs from the model");
    require (sameBits (loose.lastSample, model.lastSample) && loose.lastByte == model.lastByte && sameBits (loose.silenceCount, model.silenceCount), instance.path, "out-of-place taps differ from the model");
}

// One processor's processBlock on the block, which must not allocate and must give the model's
// samples and taps; unbypassed, the out-of-place pass too.
void checkProcessor (Instance& instance, const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& expected, const Model& model, std::uint8_t control)
{
    auto& processor = *instance.processor;
    juce::AudioBuffer<float> buffer (input);
    juce::MidiBuffer midi;
    vorlix::dsp::setSamplePath (instance.path);
    const Taps before { processor.silenceCount, processor.lastSample, processor.lastByte };

    allocations = 0;
    countingAllocations = true;
    processor.processBlock (buffer, midi);
    countingAllocations = false;
    require (allocations == 0, "processBlock allocated");

    if (! model.bypassed && input.getNumSamples() > 0)
        checkOutOfPlace (instance, input, expected, model, before, control);

    for (int channel = 0; channel < input.getNumChannels(); ++channel)
        for (int k = 0; k < input.getNumSamples(); ++k)
        {
            const float y = buffer.getSample (channel, k);
            require (sameBits (y, expected.getSample (channel, k)), instance.path, "output differs from the model");
            require (model.bypassed || (y >= -1.0f && y <= 1.0f), "output outside [-1, 1]");
        }

    require (sameBits (processor.lastSample, model.lastSample), instance.path, "last sample differs from the model");
    require (processor.lastByte == model.lastByte, instance.path, "last byte differs from the model");
    require (sameBits (processor.silenceCount, model.silenceCount), instance.path, "quiet count differs from the model");
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    juce::MessageManager::getInstance();
    makeInstances();
    __sanitizer_install_malloc_and_free_hooks (onMalloc, onFree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    Reader in (data, size);
    const auto layoutByte = in.byte();
    const bool stereo = (layoutByte & 1) != 0;
    auto& team = instances[stereo ? 1 : 0];
    startInput (in, layoutByte, team);

    Model model;
    while (! in.empty())
    {
        const auto control = in.byte();
        applyControl (in, control, team);
        const auto input = readBlock (in, stereo ? 2 : 1);
        const auto expected = modelOutput (model, *team.front().processor, input);
        for (auto& instance : team)
            checkProcessor (instance, input, expected, model, control);
    }

    vorlix::dsp::setSamplePath (vorlix::dsp::defaultSamplePath());
    return 0;
}
