// SPDX-License-Identifier: GPL-3.0-or-later
// What a host pays: the built bundle loaded from disk and called through the raw VST3 interfaces
// as a DAW calls them (its own buffers, in place or not, parameter queues, a process context), in
// ns per frame beside a memcpy of the same frames and beside a do-nothing plug-in built with the
// same framework. Each iteration is one round of batches of about 100 µs, one per contender in
// turn, so that load on the machine falls on all of them alike; each figure is the median batch.
// The bundles are --bundle=PATH and --null=PATH, else the environment variables VORLIX_VST3 and
// VORLIX_NULL_VST3, else the build tree's. The host thread runs with FTZ and DAZ on, as audio
// threads of DAWs do; the cases marked host-fp:default run with the process's default control
// word instead (no FTZ or DAZ), where a plug-in must set its own.
#include <Vst3Processing.h>

#include <benchmark/benchmark.h>

#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace
{
using namespace Steinberg;
using vorlix::host::AudioBlock;
using vorlix::host::ParameterChanges;
using vorlix::host::Vst3Module;
using vorlix::host::Vst3Processor;

constexpr double sampleRate = 48000.0;
constexpr int maxFrames = 4096;

// Called through a volatile pointer, so that the compiler cannot inline the copy as rep movs.
void* (*volatile copyFunction) (void*, const void*, std::size_t) = std::memcpy;

Vst3Module* vorlixModule = nullptr;
Vst3Module* nullModule = nullptr;

// One plug-in instance with its buffers and queues, set up as a DAW plays it.
struct Player
{
    Player (Vst3Module& module, int channelCount, bool inPlace, float amplitude)
        : channels (channelCount),
          audio (channelCount, maxFrames, inPlace),
          changes (8, 64)
    {
        juce::String error;
        plugin = Vst3Processor::create (module, channels, sampleRate, maxFrames, Vst::kRealtime, error);
        if (plugin == nullptr)
        {
            std::fprintf (stderr, "vorlix-host-bench: %s\n", error.toRawUTF8());
            std::exit (1);
        }
        context.sampleRate = sampleRate;
        context.state = Vst::ProcessContext::kPlaying;
        for (int ch = 0; ch < channels; ++ch)
            for (int k = 0; k < maxFrames; ++k)
                audio.input (ch)[k] = amplitude * std::sin ((float) k * 0.013f + (float) ch);
    }

    // Sets parameters by title (normalised values) in a call without frames, as hosts flush them.
    void set (const std::vector<std::pair<const char*, double>>& values)
    {
        changes.clear();
        for (const auto& [title, value] : values)
            changes.add (plugin->findParameter (title), 0, value);
        plugin->process (audio.prepare (0, &changes, &context));
        changes.clear();
    }

    // Points per block of Pre Gain and Blend, each moving its parameter, sent with every block.
    void automate (int points, int frames)
    {
        changes.clear();
        const auto gain = plugin->findParameter ("Pre Gain");
        const auto blend = plugin->findParameter ("Blend");
        for (int i = 0; i < points; ++i)
            changes.add (i % 2 == 0 ? gain : blend, i * frames / points, i % 4 < 2 ? 0.55 + 0.01 * i : 0.9 - 0.005 * i);
        automated = points > 0;
    }

    // Points per block of Post Gain alone, between 0.5 and 1 (plain 1 to 2 is beyond the range
    // where a fully wet block skips the hard limit, so these stay below 0.5 normalised).
    void automatePostGain (int points, int frames)
    {
        changes.clear();
        const auto post = plugin->findParameter ("Post Gain");
        for (int i = 0; i < points; ++i)
            changes.add (post, i * frames / points, 0.25 + 0.25 * i / points);
        automated = points > 0;
    }

    // The inputs of the worst classes, in every 16th frame or throughout (as the in-process
    // benchmark's loop_inputs): 1 NaN, 2 an infinity, 3 a value beyond 2^24, 4 random bits.
    void fillClass (int inputClass)
    {
        std::uint32_t state = 12345u;
        for (int ch = 0; ch < channels; ++ch)
            for (int k = 0; k < maxFrames; ++k)
            {
                float& x = audio.input (ch)[k];
                state = state * 1664525u + 1013904223u;
                if (inputClass == 4)
                    std::memcpy (&x, &state, sizeof (x));
                else if (k % 16 == 5)
                    x = inputClass == 1 ? std::numeric_limits<float>::quiet_NaN() : inputClass == 2 ? std::numeric_limits<float>::infinity()
                                                                                                    : 3.0e7f;
            }
    }

    void block (int frames)
    {
        context.continousTimeSamples += frames;
        plugin->process (audio.prepare (frames, automated ? &changes : nullptr, &context));
    }

    int channels;
    AudioBlock audio;
    ParameterChanges changes;
    Vst::ProcessContext context {};
    std::unique_ptr<Vst3Processor> plugin;
    bool automated = false;
};

// The control word of the host's audio thread for one case, and the previous one back after it.
class HostControlWord
{
public:
    explicit HostControlWord (bool daw)
        : previous (_mm_getcsr())
    {
        // Round to nearest, every exception masked; for a DAW FTZ (bit 15) and DAZ (bit 6) on and
        // the inexact flag (bit 5) raised, as any rounding the host does raises it.
        _mm_setcsr (daw ? 0x9FE0u : 0x1F80u);
    }
    ~HostControlWord() { _mm_setcsr (previous); }

private:
    const unsigned int previous;
};

// A contender: something that runs one block, and the ns per frame of its batches.
struct Contender
{
    std::string name;
    std::function<void (int)> block;
    std::vector<double> batches;
};

double median (std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort (values.begin(), values.end());
    return values[values.size() / 2];
}

void runRounds (benchmark::State& state, int frames, std::vector<Contender>& contenders)
{
    const int blocksPerBatch = std::max (1, 131072 / frames / (int) contenders.size());
    for (auto& c : contenders)
        for (int i = 0; i < blocksPerBatch; ++i)
            c.block (frames); // warm up

    for (auto _ : state)
    {
        for (auto& c : contenders)
        {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < blocksPerBatch; ++i)
                c.block (frames);
            benchmark::ClobberMemory();
            const auto ns = std::chrono::duration<double, std::nano> (std::chrono::steady_clock::now() - start).count();
            c.batches.push_back (ns / ((double) blocksPerBatch * frames));
        }
    }

    const double copy = median (contenders.front().batches);
    for (const auto& c : contenders)
    {
        const double value = median (c.batches);
        state.counters[c.name] = value;
        if (&c != &contenders.front())
            state.counters["x_" + c.name] = copy > 0.0 ? value / copy : 0.0;
    }
}

Contender copyOf (Player& player)
{
    return { "memcpy", [&player] (int frames)
             {
                 for (int ch = 0; ch < player.channels; ++ch)
                     copyFunction (player.audio.output (ch), player.audio.input (ch), sizeof (float) * (size_t) frames);
             },
             {} };
}

Contender playerOf (const char* name, Player& player)
{
    return { name, [&player] (int frames)
             {
                 player.block (frames);
             },
             {} };
}

// The settings the in-process benchmark uses: some folding, a flipped and a cleared bit.
const std::vector<std::pair<const char*, double>> usualSettings { { "Pre Gain", 0.65 }, { "Bit 3", 0.5 }, { "Bit 6", 1.0 } };

// VorLIX with these settings beside the empty plug-in, both beside the copy.
void besideNull (benchmark::State& state, int channels, int frames, bool inPlace, bool daw, const std::vector<std::pair<const char*, double>>& settings)
{
    const HostControlWord word (daw);
    Player vorlix (*vorlixModule, channels, inPlace, 0.8f);
    vorlix.set (settings);
    Player null (*nullModule, channels, inPlace, 0.8f);
    // The copy reads the separate buffers of an out-of-place player of its own.
    Player copySource (*nullModule, channels, false, 0.8f);

    std::vector<Contender> contenders { copyOf (copySource), playerOf ("vorlix", vorlix), playerOf ("null", null) };
    runRounds (state, frames, contenders);
    state.counters["x_null_vorlix"] = state.counters["vorlix"] / state.counters["null"];
}

void againstTheFloor (benchmark::State& state, int channels, int frames, bool inPlace, bool daw)
{
    besideNull (state, channels, frames, inPlace, daw, usualSettings);
}

// Pre gain 2 on a -1 dBFS sine: most frames fold.
void folding (benchmark::State& state)
{
    const HostControlWord word (true);
    Player vorlix (*vorlixModule, 2, false, 0.891f);
    vorlix.set ({ { "Pre Gain", 1.0 } });
    Player copySource (*nullModule, 2, false, 0.8f);
    std::vector<Contender> contenders { copyOf (copySource), playerOf ("vorlix", vorlix) };
    runRounds (state, 512, contenders);
}

// The usual settings and one change to them (`vary`), beside the same settings without it: 512
// stereo frames a block on the sine.
void besidePlain (benchmark::State& state, const std::function<void (Player&)>& vary)
{
    const HostControlWord word (true);
    Player plain (*vorlixModule, 2, false, 0.8f);
    plain.set (usualSettings);
    Player varied (*vorlixModule, 2, false, 0.8f);
    varied.set (usualSettings);
    vary (varied);
    Player copySource (*nullModule, 2, false, 0.8f);

    std::vector<Contender> contenders { copyOf (copySource), playerOf ("plain", plain), playerOf ("vorlix", varied) };
    runRounds (state, 512, contenders);
    state.counters["x_plain_vorlix"] = state.counters["vorlix"] / state.counters["plain"];
}

// Points per 512-frame block.
void withAutomation (benchmark::State& state, int points)
{
    besidePlain (state, [=] (Player& player)
                 {
                     player.automate (points, 512);
                 });
}

// Blend 0.5 on the usual settings: the full mix, with the dry term and the hard limit.
void halfWet (benchmark::State& state)
{
    auto settings = usualSettings;
    settings.push_back ({ "Blend", 0.5 });
    besideNull (state, 2, 512, false, true, settings);
}

// An input class in place of the sine (unsigned mode, the default).
void inputClass (benchmark::State& state, int inputClass)
{
    besidePlain (state, [=] (Player& player)
                 {
                     player.fillClass (inputClass);
                 });
}

// Post Gain points per 512-frame block.
void withPostGainAutomation (benchmark::State& state, int points)
{
    besidePlain (state, [=] (Player& player)
                 {
                     player.automatePostGain (points, 512);
                 });
}

// After Google Benchmark's own table, one line per case with the ratios.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                lines.push_back ({ run.run_name.str(), run.counters });
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf ("\n%-44s %8s %16s %16s %14s\n", "case (median batches, ns/frame)", "memcpy", "VorLIX", "null plug-in", "VorLIX/other");
        for (const auto& [name, counters] : lines)
        {
            const auto get = [&counters = counters] (const char* key)
            {
                const auto it = counters.find (key);
                return it != counters.end() ? it->second.value : 0.0;
            };
            char other[32] = "";
            if (get ("null") > 0.0)
                std::snprintf (other, sizeof (other), "%.3f (%.1fx)", get ("null"), get ("x_null"));
            else if (get ("plain") > 0.0)
                std::snprintf (other, sizeof (other), "%.3f (%.1fx)", get ("plain"), get ("x_plain"));
            const double versus = get ("null") > 0.0 ? get ("x_null_vorlix") : get ("x_plain_vorlix");
            std::printf ("%-44s %8.3f %8.3f (%4.1fx) %16s %14.2f\n", name.c_str(), get ("memcpy"), get ("vorlix"), get ("x_vorlix"), other, versus);
        }
        if (std::any_of (lines.begin(), lines.end(), [] (const auto& l)
                         {
                             return l.second.count ("plain") != 0;
                         }))
            std::printf ("(automation and input cases: the other column is the same settings without automation, on the sine)\n");
    }

private:
    std::vector<std::pair<std::string, benchmark::UserCounters>> lines;
};

juce::File option (int& argc, char** argv, const std::string& name, const char* variable, const char* fallback)
{
    juce::String path;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strncmp (argv[i], name.c_str(), name.size()) == 0)
        {
            path = juce::String::fromUTF8 (argv[i] + name.size());
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            break;
        }
    }
    if (path.isEmpty())
        if (const auto* value = std::getenv (variable))
            path = juce::String::fromUTF8 (value);
    return juce::File (path.isEmpty() ? juce::String (fallback) : path);
}
} // namespace

int main (int argc, char** argv)
{
    const auto bundle = option (argc, argv, "--bundle=", "VORLIX_VST3", VORLIX_DEFAULT_BUNDLE);
    const auto nullBundle = option (argc, argv, "--null=", "VORLIX_NULL_VST3", VORLIX_NULL_BUNDLE);

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    juce::String error;
    auto module = Vst3Module::open (bundle, error);
    auto floor = module != nullptr ? Vst3Module::open (nullBundle, error) : nullptr;
    if (module == nullptr || floor == nullptr)
    {
        std::fprintf (stderr, "vorlix-host-bench: %s\n", error.toRawUTF8());
        return 1;
    }
    vorlixModule = module.get();
    nullModule = floor.get();

    for (const int channels : { 2, 1 })
        for (const int frames : { 32, 64, 128, 512, 4096 })
            for (const int inPlace : { 0, 1 })
                benchmark::RegisterBenchmark ((std::string (channels == 2 ? "stereo" : "mono") + "/frames:" + std::to_string (frames) + (inPlace != 0 ? "/in-place" : "/separate"))
                                                  .c_str(),
                                              againstTheFloor,
                                              channels,
                                              frames,
                                              inPlace != 0,
                                              true);
    for (const int frames : { 32, 512 })
        benchmark::RegisterBenchmark (("stereo/frames:" + std::to_string (frames) + "/separate/host-fp:default").c_str(), againstTheFloor, 2, frames, false, false);
    benchmark::RegisterBenchmark ("stereo/frames:512/separate/folding", folding);
    benchmark::RegisterBenchmark ("stereo/frames:512/separate/blend:0.5", halfWet);
    for (const int points : { 1, 8, 64 })
        benchmark::RegisterBenchmark (("stereo/frames:512/separate/points:" + std::to_string (points)).c_str(), withAutomation, points);
    for (const int points : { 1, 8, 64 })
        benchmark::RegisterBenchmark (("stereo/frames:512/separate/post-gain-points:" + std::to_string (points)).c_str(), withPostGainAutomation, points);
    for (const auto& [name, number] : std::vector<std::pair<const char*, int>> { { "nan", 1 }, { "infinity", 2 }, { "beyond-2^24", 3 }, { "random-bits", 4 } })
        benchmark::RegisterBenchmark ((std::string ("stereo/frames:512/separate/input:") + name).c_str(), inputClass, number);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
