// processBlock in ns per frame, with a plain copy of the same buffer as the reference.
#include "PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>

namespace
{
void fill (juce::AudioBuffer<float>& buffer)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int k = 0; k < buffer.getNumSamples(); ++k)
            buffer.setSample (ch, k, 0.8f * std::sin ((float) k * 0.013f + (float) ch));
}

void setFramesCounter (benchmark::State& state, int frames)
{
    // An inverted rate of frames per nanosecond reads as nanoseconds per frame.
    state.counters["ns/frame"] = benchmark::Counter ((double) frames * (double) state.iterations() * 1.0e-9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Arguments: channels, block size, signed mode, refresh due.
void processBlock (benchmark::State& state)
{
    const int channels = (int) state.range (0);
    const int frames = (int) state.range (1);

    VorlixAudioProcessor processor;
    processor.setPlayConfigDetails (channels, channels, 48000.0, frames);
    processor.setPreGain (1.3f);
    processor.setBitSet (BitSelect::flip, 2);
    processor.setBitSet (BitSelect::clear, 5);
    processor.signedMode = state.range (2) != 0;
    const bool refreshDue = state.range (3) != 0;

    juce::AudioBuffer<float> source (channels, frames), buffer (channels, frames);
    fill (source);
    juce::MidiBuffer midi;

    buffer.makeCopyOf (source, true);

    // The block is processed in place again and again; its samples stay within full scale, and
    // pausing the timer for a fresh copy would cost more than a small block itself.
    for (auto _ : state)
    {
        processor.paramsChanged = refreshDue;
        processor.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    setFramesCounter (state, frames);
}

// The same buffer copied with memcpy, channel by channel.
void copyReference (benchmark::State& state)
{
    const int channels = (int) state.range (0);
    const int frames = (int) state.range (1);
    juce::AudioBuffer<float> source (channels, frames), buffer (channels, frames);
    fill (source);

    for (auto _ : state)
    {
        for (int ch = 0; ch < channels; ++ch)
            std::memcpy (buffer.getWritePointer (ch), source.getReadPointer (ch), (size_t) frames * sizeof (float));
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    setFramesCounter (state, frames);
}
} // namespace

BENCHMARK (processBlock)
    ->ArgNames ({ "ch", "frames", "signed", "refresh" })
    ->ArgsProduct ({ { 1, 2 }, { 64, 512, 4096 }, { 0, 1 }, { 0, 1 } });

BENCHMARK (copyReference)
    ->ArgNames ({ "ch", "frames" })
    ->ArgsProduct ({ { 1, 2 }, { 64, 512, 4096 } });

namespace
{
// Prints, after the usual table, each processBlock run as a ratio to the copy of the same size.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
        {
            auto it = run.counters.find ("ns/frame");
            if (it != run.counters.end())
                nsPerFrame[run.benchmark_name()] = it->second.value;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf ("\n%-58s %10s %10s %8s\n", "processBlock", "ns/frame", "copy", "ratio");
        for (const auto& [name, value] : nsPerFrame)
        {
            if (name.rfind ("processBlock/", 0) != 0)
                continue;
            // "processBlock/ch:2/frames:512/signed:0/refresh:1" -> "copyReference/ch:2/frames:512"
            const auto rest = name.substr (std::strlen ("processBlock/"));
            const auto cut = rest.find ("/signed");
            const auto copy = nsPerFrame.find ("copyReference/" + rest.substr (0, cut));
            if (copy == nsPerFrame.end() || copy->second <= 0.0)
                continue;
            std::printf ("%-58s %10.3f %10.3f %8.1f\n", name.c_str(), value, copy->second, value / copy->second);
        }
    }

private:
    std::map<std::string, double> nsPerFrame;
};
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
