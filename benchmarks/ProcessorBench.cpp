// SPDX-License-Identifier: GPL-3.0-or-later
// processBlock in ns per frame on each sample path, next to glibc's memcpy of the same buffer
// (called through a pointer, so that the compiler cannot inline it as a string instruction).
#include "BatchTimer.h"
#include "FloatEnvironment.h"
#include "PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{
using vorlix::dsp::SamplePath;

void* (*volatile copyFunction) (void*, const void*, size_t) = std::memcpy;

void fill (juce::AudioBuffer<float>& buffer)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int k = 0; k < buffer.getNumSamples(); ++k)
            buffer.setSample (ch, k, 0.8f * std::sin ((float) k * 0.013f + (float) ch));
}

void copyChannels (juce::AudioBuffer<float>& to, const juce::AudioBuffer<float>& from)
{
    for (int ch = 0; ch < to.getNumChannels(); ++ch)
        copyFunction (to.getWritePointer (ch), from.getReadPointer (ch), (size_t) to.getNumSamples() * sizeof (float));
}

// memcpy's ns per frame for a layout and block size: the best of several batches, each long
// enough for the clock, measured again before every case and kept as the best of the whole run,
// so that a moment when other work shares the core does not inflate it.
double copyNsPerFrame (int channels, int frames)
{
    static std::map<std::pair<int, int>, double> best;
    const auto key = std::make_pair (channels, frames);
    auto it = best.try_emplace (key, 1.0e30).first;

    juce::AudioBuffer<float> source (channels, frames), buffer (channels, frames);
    fill (source);
    vorlix::bench::BatchTimer timer (frames);
    timer.start();
    for (int i = 0; i < 40 * timer.iterationsPerBatch(); ++i)
    {
        copyChannels (buffer, source);
        benchmark::ClobberMemory();
        timer.iterationDone();
    }
    it->second = std::min (it->second, timer.bestNsPerFrame());
    return it->second;
}

void setCounters (benchmark::State& state, int channels, int frames, const vorlix::bench::BatchTimer& timer)
{
    const double nsPerFrame = timer.report (state);
    const double copy = copyNsPerFrame (channels, frames);
    state.counters["memcpy"] = copy;
    state.counters["x_memcpy"] = nsPerFrame / copy;
}

// Times `block` (one block's work) on the path, and gives the default path back.
template <typename Block>
void timeBlocks (benchmark::State& state, SamplePath path, int channels, int frames, Block&& block)
{
    if (! vorlix::dsp::setSamplePath (path))
    {
        state.SkipWithError ("this CPU cannot run the path");
        return;
    }

    vorlix::bench::BatchTimer timer (frames);
    timer.start();
    for (auto _ : state)
    {
        block();
        timer.iterationDone();
    }

    vorlix::dsp::setSamplePath (vorlix::dsp::defaultSamplePath());
    setCounters (state, channels, frames, timer);
}

// Arguments: channels, block size, signed mode. The block is processed in place again and
// again; its samples stay within full scale (with this pre gain some fold), and pausing the timer
// for a fresh copy would cost more than a small block itself.
void runProcessBlock (benchmark::State& state, SamplePath path, bool refreshDue, float blend = 1.0f)
{
    const int channels = (int) state.range (0);
    const int frames = (int) state.range (1);
    copyNsPerFrame (channels, frames);

    VorlixAudioProcessor processor;
    processor.setPlayConfigDetails (channels, channels, 48000.0, frames);
    processor.setPreGain (1.3f);
    processor.setBitSet (BitSelect::flip, 2);
    processor.setBitSet (BitSelect::clear, 5);
    processor.setBlend (blend);
    processor.updateParams();
    processor.signedMode = state.range (2) != 0;

    juce::AudioBuffer<float> buffer (channels, frames);
    fill (buffer);
    juce::MidiBuffer midi;

    timeBlocks (state, path, channels, frames, [&]
                {
                    // Only the refresh case stores the flag: a sequentially consistent store per
                    // block would be timed as well.
                    if (refreshDue)
                        processor.paramsChanged = true;
                    processor.processBlock (buffer, midi);
                    benchmark::DoNotOptimize (buffer.getReadPointer (0));
                });
}

// The same buffer copied with memcpy, channel by channel.
void copyReference (benchmark::State& state)
{
    const int channels = (int) state.range (0);
    const int frames = (int) state.range (1);
    juce::AudioBuffer<float> source (channels, frames), buffer (channels, frames);
    fill (source);

    vorlix::bench::BatchTimer timer (frames);
    timer.start();
    for (auto _ : state)
    {
        copyChannels (buffer, source);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        benchmark::ClobberMemory();
        timer.iterationDone();
    }
    setCounters (state, channels, frames, timer);
}
// The inputs of the loop cases: the benchmark's sine, and the classes that used to take the
// per-sample steps, in place of every 16th frame (NaN, infinities, finite values beyond 2^24) or
// throughout (random bit patterns, denormals, all NaN).
enum InputClass
{
    sine,
    someNaN,
    someInfinite,
    someHuge,
    randomBits,
    denormals,
    allNaN
};

float inputSample (InputClass input, int channel, int k, std::mt19937& random)
{
    const float x = 0.8f * std::sin ((float) k * 0.013f + (float) channel);
    const bool sprinkled = k % 16 == 5 + channel;
    switch (input)
    {
        case someNaN:
            return sprinkled ? std::numeric_limits<float>::quiet_NaN() : x;
        case someInfinite:
            return sprinkled ? (k & 32 ? -1.0f : 1.0f) * std::numeric_limits<float>::infinity() : x;
        case someHuge:
            return sprinkled ? x * 4.0e9f : x;
        case randomBits:
        {
            const auto bits = (std::uint32_t) random();
            float y;
            std::memcpy (&y, &bits, sizeof (y));
            return y;
        }
        case denormals:
            return 1.0e-40f * (float) (k % 7 - 3);
        case allNaN:
            return std::numeric_limits<float>::quiet_NaN();
        case sine:
            break;
    }
    return x;
}

// The input of a loop case: the class on every channel, the same in every run.
juce::AudioBuffer<float> loopInput (InputClass input, int channels, int frames)
{
    std::mt19937 random (5);
    juce::AudioBuffer<float> in (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        for (int k = 0; k < frames; ++k)
            in.setSample (ch, k, inputSample (input, ch, k, random));
    return in;
}

// Arguments: channels, block size, run length, signed mode, input class. The loop itself, out of
// place from a fixed input into an output buffer (so that every block sees the same input), in the
// plug-in's floating-point environment, the block cut into runs as a host's parameter changes cut
// it (the settings stay, so that only the cost of the cuts shows).
void runLoop (benchmark::State& state, SamplePath path)
{
    const int channels = (int) state.range (0);
    const int frames = (int) state.range (1);
    const int run = (int) state.range (2);
    const auto input = (InputClass) state.range (4);
    copyNsPerFrame (channels, frames);

    VorlixAudioProcessor processor;
    processor.setPreGain (1.3f);
    processor.setBitSet (BitSelect::flip, 2);
    processor.setBitSet (BitSelect::clear, 5);
    processor.updateParams();
    processor.signedMode = state.range (3) != 0;

    const auto in = loopInput (input, channels, frames);
    juce::AudioBuffer<float> out (channels, frames);
    const float* leftIn = in.getReadPointer (0);
    const float* rightIn = channels > 1 ? in.getReadPointer (1) : nullptr;
    float* leftOut = out.getWritePointer (0);
    float* rightOut = channels > 1 ? out.getWritePointer (1) : nullptr;

    timeBlocks (state, path, channels, frames, [&]
                {
                    const vorlix::dsp::ScopedFloatEnvironment environment;
                    for (int k = 0; k < frames; k += run)
                    {
                        const int n = std::min (run, frames - k);
                        vorlix::dsp::processFrames (processor.sampleLoop, leftIn + k, rightIn != nullptr ? rightIn + k : nullptr, leftOut + k, rightOut != nullptr ? rightOut + k : nullptr, n);
                    }
                    benchmark::DoNotOptimize (leftOut);
                    benchmark::ClobberMemory();
                });
}

// Arguments: channels, block size, points, signed mode. The loop with per-frame gains and blend,
// as a block with host automation on them runs it: pre gain and blend changing `points` times in
// the block (0: the same values throughout), out of place from the sine, in the plug-in's
// floating-point environment.
void runLoopPerFrame (benchmark::State& state, SamplePath path)
{
    const int channels = (int) state.range (0);
    const int frames = (int) state.range (1);
    const int points = (int) state.range (2);
    copyNsPerFrame (channels, frames);

    VorlixAudioProcessor processor;
    processor.setBitSet (BitSelect::flip, 2);
    processor.setBitSet (BitSelect::clear, 5);
    processor.updateParams();
    processor.signedMode = state.range (3) != 0;

    std::vector<float> preGains ((size_t) frames), postGains ((size_t) frames, 1.0f), blends ((size_t) frames);
    for (int k = 0; k < frames; ++k)
    {
        const int point = points > 0 ? k * points / frames : 0;
        preGains[(size_t) k] = 1.1f + 0.02f * (float) point;
        blends[(size_t) k] = points > 0 ? 0.9f - 0.01f * (float) point : 1.0f;
    }
    const vorlix::dsp::FrameSettings settings { preGains.data(), postGains.data(), blends.data() };

    const auto in = loopInput (sine, channels, frames);
    juce::AudioBuffer<float> out (channels, frames);
    timeBlocks (state, path, channels, frames, [&]
                {
                    const vorlix::dsp::ScopedFloatEnvironment environment;
                    vorlix::dsp::processFramesPerFrame (processor.sampleLoop, settings, in.getReadPointer (0), channels > 1 ? in.getReadPointer (1) : nullptr, out.getWritePointer (0), channels > 1 ? out.getWritePointer (1) : nullptr, frames);
                    benchmark::ClobberMemory();
                });
}

// The fastest repetition: on a shared machine the others measure its other work as well.
double fastest (const std::vector<double>& values)
{
    return *std::min_element (values.begin(), values.end());
}

// Every case, each reported by its fastest repetition, registered in main once the sample loop
// has picked its default path (AVX-512 where the CPU has it, else AVX2 where it has that).
void registerCases()
{
    using Values = std::vector<std::vector<std::int64_t>>;
    // The case runs `run (state, settings...)`.
    const auto add = [] (const char* name, const std::vector<std::string>& argNames, const Values& values, auto run, auto... settings)
    {
        benchmark::RegisterBenchmark (name, run, settings...)->ArgNames (argNames)->ArgsProduct (values)->ComputeStatistics ("min", fastest);
    };
    const std::vector<std::string> block { "ch", "frames", "signed" }, runs { "ch", "frames", "run", "signed", "input" };
    const auto defaultPath = vorlix::dsp::defaultSamplePath();

    const Values threeSizes { { 2, 1 }, { 64, 512, 4096 }, { 1, 0 } };
    const Values at512 { { 2, 1 }, { 512 }, { 1, 0 } };
    add ("processBlock", block, { { 2, 1 }, { 64, 128, 256, 512, 1024, 2048, 4096 }, { 1, 0 } }, runProcessBlock, defaultPath, false, 1.0f);
    add ("processBlock_avx2", block, threeSizes, runProcessBlock, SamplePath::avx2, false, 1.0f);
    add ("processBlock_sse2", block, threeSizes, runProcessBlock, SamplePath::sse2, false, 1.0f);
    // The per-sample loop that the vector paths are tested against.
    add ("processBlock_reference", block, at512, runProcessBlock, SamplePath::reference, false, 1.0f);
    // Half wet: the dry term and the hard limit, which a fully wet block at a post gain of at most
    // 1 leaves out, are computed.
    add ("processBlock_halfWet", block, at512, runProcessBlock, defaultPath, false, 0.5f);
    add ("processBlock_halfWet_avx2", block, at512, runProcessBlock, SamplePath::avx2, false, 0.5f);
    add ("processBlock_halfWet_sse2", block, at512, runProcessBlock, SamplePath::sse2, false, 0.5f);
    // A block that begins with a parameter refresh (after a change from the host or the editor).
    add ("processBlock_refresh", block, { { 2, 1 }, { 512 }, { 1 } }, runProcessBlock, defaultPath, true, 1.0f);

    // The runs a block of 512 is cut into by 1, 8 and 64 parameter changes, on the sine.
    const Values runsOf512 { { 2, 1 }, { 512 }, { 512, 64, 8 }, { 1, 0 }, { sine } };
    add ("loop_runs", runs, runsOf512, runLoop, defaultPath);
    add ("loop_runs_avx2", runs, runsOf512, runLoop, SamplePath::avx2);
    add ("loop_runs_sse2", runs, runsOf512, runLoop, SamplePath::sse2);
    // Every input class beside the sine, in whole blocks.
    const Values someInputs { { 2 }, { 512 }, { 512 }, { 1, 0 }, { sine, someNaN, someHuge, randomBits } };
    add ("loop_inputs", runs, { { 2, 1 }, { 512 }, { 512 }, { 1, 0 }, { sine, someNaN, someInfinite, someHuge, randomBits, denormals, allNaN } }, runLoop, defaultPath);
    add ("loop_inputs_avx2", runs, someInputs, runLoop, SamplePath::avx2);
    add ("loop_inputs_sse2", runs, someInputs, runLoop, SamplePath::sse2);

    // Per-frame gains and blend, as automation on them gives them.
    add ("loop_perFrame", { "ch", "frames", "points", "signed" }, { { 2, 1 }, { 512 }, { 0, 8, 64 }, { 1, 0 } }, runLoopPerFrame, defaultPath);
    add ("loop_perFrame_avx2", { "ch", "frames", "points", "signed" }, { { 2 }, { 512 }, { 0, 8, 64 }, { 1, 0 } }, runLoopPerFrame, SamplePath::avx2);

    add ("copyReference", { "ch", "frames" }, { { 2, 1 }, { 64, 512, 4096 } }, copyReference);
}

// After the usual table, each processBlock case (its fastest repetition when repeated) as ns per
// frame and as a ratio to the best memcpy of the same buffer seen in the whole run.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
        {
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool fastestOfMany = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
            const auto best = run.counters.find ("ns/frame");
            const auto mean = run.counters.find ("mean");
            if ((single || fastestOfMany) && best != run.counters.end() && mean != run.counters.end())
                rows.push_back ({ run.run_name.str(), best->second.value, mean->second.value });
        }
    }

    // The best batch against the best copy of the whole run, and the mean against the mean of the
    // copy case of the same size (when it ran).
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf ("\n%-48s %10s %10s %8s %10s %10s %8s\n", "case", "ns/frame", "memcpy", "ratio", "mean", "memcpy", "ratio");
        for (const auto& row : rows)
        {
            int channels = 0, frames = 0;
            if (std::sscanf (row.name.c_str() + row.name.find ("/ch:"), "/ch:%d/frames:%d", &channels, &frames) != 2)
                continue;
            const double copy = copyNsPerFrame (channels, frames);
            std::printf ("%-48s %10.3f %10.3f %8.1f", row.name.c_str(), row.nsPerFrame, copy, row.nsPerFrame / copy);

            const auto copyCase = std::find_if (rows.begin(), rows.end(), [&] (const Row& r)
                                                {
                                                    return r.name == "copyReference/ch:" + std::to_string (channels) + "/frames:" + std::to_string (frames);
                                                });
            if (copyCase != rows.end())
                std::printf (" %10.3f %10.3f %8.1f", row.mean, copyCase->mean, row.mean / copyCase->mean);
            std::printf ("\n");
        }
    }

private:
    struct Row
    {
        std::string name;
        double nsPerFrame;
        double mean;
    };
    std::vector<Row> rows;
};
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    registerCases();
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
