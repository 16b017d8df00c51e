// SPDX-License-Identifier: GPL-3.0-or-later
// The built bundle's process() as a host calls it: loaded from disk through JUCE's VST3 hosting,
// blocks of 512 stereo frames, in ns per frame and as a ratio to a memcpy of the same buffers
// timed in the same run. The bundle is the argument --bundle=PATH, else the environment variable
// VORLIX_VST3, else the build tree's.
#include "BatchTimer.h"

#include <PluginHost.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int frames = 512;
constexpr int channels = 2;

// Called through a volatile pointer, so that the compiler cannot inline the copy as rep movs.
void* (*volatile copyFunction) (void*, const void*, std::size_t) = std::memcpy;

void fill (juce::AudioBuffer<float>& buffer)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int k = 0; k < buffer.getNumSamples(); ++k)
            buffer.setSample (ch, k, 0.8f * std::sin ((float) k * 0.013f + (float) ch));
}

void copyReference (benchmark::State& state)
{
    juce::AudioBuffer<float> source (channels, frames), buffer (channels, frames);
    fill (source);

    vorlix::bench::BatchTimer timer (frames);
    timer.start();
    for (auto _ : state)
    {
        for (int ch = 0; ch < channels; ++ch)
            copyFunction (buffer.getWritePointer (ch), source.getReadPointer (ch), (size_t) frames * sizeof (float));
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        benchmark::ClobberMemory();
        timer.iterationDone();
    }
    timer.report (state);
}

// The block is processed in place again and again, as vorlix-bench does.
void hostedProcess (benchmark::State& state, juce::AudioPluginInstance* instance)
{
    juce::AudioBuffer<float> buffer (channels, frames);
    fill (buffer);
    juce::MidiBuffer midi;

    vorlix::bench::BatchTimer timer (frames);
    timer.start();
    for (auto _ : state)
    {
        instance->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        timer.iterationDone();
    }
    timer.report (state);
}

// Loads the bundle as a DAW plays it (stereo, real time) with the settings vorlix-bench uses.
std::unique_ptr<juce::AudioPluginInstance> load (const juce::File& bundle, bool signedMode)
{
    juce::String error;
    auto instance = vorlix::host::loadPlugin (bundle, sampleRate, frames, vorlix::host::Layout::stereo, error);
    if (instance == nullptr)
    {
        std::fprintf (stderr, "vorlix-host-bench: %s\n", error.toRawUTF8());
        return nullptr;
    }

    vorlix::host::Settings settings;
    settings.values = { { "PRE GAIN", 1.3 }, { "BIT 3", 2 }, { "BIT 6", 3 } };
    settings.signedMode = signedMode;
    if (! vorlix::host::applySettings (*instance, settings, error))
    {
        std::fprintf (stderr, "vorlix-host-bench: %s\n", error.toRawUTF8());
        return nullptr;
    }

    instance->releaseResources();
    instance->setNonRealtime (false);
    instance->prepareToPlay (sampleRate, frames);
    return instance;
}

// Prints, after the usual table, each hosted run as a ratio to the copy.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        // With repetitions, the median stands for the case.
        for (const auto& run : runs)
        {
            const auto it = run.counters.find ("ns/frame");
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (it != run.counters.end() && (run.run_type == Run::RT_Iteration || median))
                nsPerFrame[run.run_name.str()] = it->second.value;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto copy = nsPerFrame.find ("memcpy/stereo/frames:512");
        if (copy == nsPerFrame.end() || copy->second <= 0.0)
            return;

        std::printf ("\n%-40s %10s %10s %8s\n", "through the VST3 boundary", "ns/frame", "memcpy", "ratio");
        for (const auto& [name, value] : nsPerFrame)
            if (name != copy->first)
                std::printf ("%-40s %10.3f %10.3f %8.1f\n", name.c_str(), value, copy->second, value / copy->second);
    }

private:
    std::map<std::string, double> nsPerFrame;
};

juce::File findBundle (int& argc, char** argv)
{
    const std::string option = "--bundle=";
    juce::String path;

    for (int i = 1; i < argc; ++i)
    {
        if (std::strncmp (argv[i], option.c_str(), option.size()) == 0)
        {
            path = juce::String::fromUTF8 (argv[i] + option.size());
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            break;
        }
    }

    if (path.isEmpty())
        if (const auto* value = std::getenv ("VORLIX_VST3"))
            path = juce::String::fromUTF8 (value);

    return juce::File (path.isEmpty() ? juce::String (VORLIX_DEFAULT_BUNDLE) : path);
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto bundle = findBundle (argc, argv);

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    auto unsignedInstance = load (bundle, false);
    auto signedInstance = load (bundle, true);
    if (unsignedInstance == nullptr || signedInstance == nullptr)
        return 1;

    benchmark::RegisterBenchmark ("memcpy/stereo/frames:512", copyReference);
    benchmark::RegisterBenchmark ("process/stereo/frames:512/signed:0", hostedProcess, unsignedInstance.get());
    benchmark::RegisterBenchmark ("process/stereo/frames:512/signed:1", hostedProcess, signedInstance.get());

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
