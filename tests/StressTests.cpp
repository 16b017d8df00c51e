// SPDX-License-Identifier: GPL-3.0-or-later
// A hostile host: 32 instances of the built bundle, each with an audio thread processing blocks of
// random sizes, while the message thread automates random parameters, saves and restores states
// (an instance's own and other instances'), flips bus layouts between mono and stereo while that
// instance is stopped, and opens and closes editors in windows on the X display. At the end every
// saved state must survive save, restore, save byte for byte, and no block may have produced a
// sample outside [-1, 1] or a NaN. VORLIX_STRESS_SECONDS sets the length (default 40).
// EditorX11Setup.cpp, linked in, makes X thread-safe and survivable for the hosted editors.
#include "PluginHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <thread>

namespace
{
constexpr int instanceCount = 32;
// Both the block size announced to the plug-in on load and prepare and the largest size the audio
// threads draw, so no block exceeds what was prepared for.
constexpr int maxBlock = 512;
constexpr double sampleRate = 48000.0;

using vorlix::host::Layout;

class EditorWindow : public juce::DocumentWindow
{
public:
    // The window owns the editor it is given, so deleting the window deletes the editor too; the
    // test closes an editor just by resetting the window pointer.
    explicit EditorWindow (juce::AudioProcessorEditor* editor)
        : juce::DocumentWindow ("VorLIX", juce::Colours::black, 0)
    {
        setUsingNativeTitleBar (true);
        // The second argument sizes the window to fit the editor.
        setContentOwned (editor, true);
        setTopLeftPosition (20 + juce::Random::getSystemRandom().nextInt (400), 20 + juce::Random::getSystemRandom().nextInt (300));
        setVisible (true);
    }
};

// One hosted instance and its audio thread. The thread runs only between start and stop; the
// message thread changes the layout only while it is stopped.
struct Instance
{
    // Declared before the window because members are destroyed in reverse order: the editor has to
    // be gone before the processor it belongs to.
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<EditorWindow> window;
    // Needs no atomic: it is written only while no audio thread exists, and creating the thread
    // makes the new value visible to it.
    Layout layout = Layout::stereo;
    std::thread audio;
    std::atomic<bool> running { false };
    std::atomic<long> blocks { 0 };
    std::atomic<long> badSamples { 0 };
    // The next random seed; each run of the audio thread takes one and advances it, so a restart
    // after a layout flip brings new signals instead of repeating the old ones.
    unsigned seed = 0;

    void start()
    {
        // Set before the thread is created, since a thread that found it false would leave its
        // loop at once.
        running = true;
        audio = std::thread ([this]
                             {
                                 run();
                             });
    }

    // Lets the block in progress finish and waits for the thread to end, so no processBlock call
    // is under way once this returns. Calling it on a stopped instance does nothing.
    void stop()
    {
        running = false;
        if (audio.joinable())
            audio.join();
    }

    // Reads the layout once, so a new channel count takes effect only through a stop and a start.
    // The pause after a block of 512 samples is at least 1524 microseconds, against about 10.7 ms
    // of audio at 48 kHz, so blocks can arrive much faster than in real time.
    void run()
    {
        std::mt19937 random (seed++);
        // Size 0 is included, so empty blocks are processed too. Of the four kinds, 0 is silence,
        // 1 is noise within 0.01 of zero, and 2 and 3 are both full-range noise, which makes up
        // about half of the blocks.
        std::uniform_int_distribution<int> size (0, maxBlock), kind (0, 3);
        std::uniform_real_distribution<float> sample (-1.0f, 1.0f);
        const int channels = layout == Layout::stereo ? 2 : 1;
        juce::AudioBuffer<float> buffer (channels, maxBlock);
        juce::MidiBuffer midi;

        while (running)
        {
            const int n = size (random);
            const int signal = kind (random);
            // Input within [-1, 1], so that even a bypassed block, which passes it through, stays in
            // range; with runs of silence and near-silence for the fade.
            for (int channel = 0; channel < channels; ++channel)
                for (int k = 0; k < n; ++k)
                    buffer.setSample (channel, k, signal == 0 ? 0.0f : signal == 1 ? sample (random) * 0.01f
                                                                                   : sample (random));

            // A view of the first n samples of the same memory, not a copy; the plug-in overwrites
            // the input in place and the check below reads its output from there.
            juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), channels, 0, n);
            plugin->processBlock (block, midi);

            for (int channel = 0; channel < channels; ++channel)
                for (int k = 0; k < n; ++k)
                {
                    const float y = block.getSample (channel, k);
                    // Written as a negated range test because every comparison with NaN is false;
                    // testing for y < -1 or y > 1 would let NaN through.
                    if (! (y >= -1.0f && y <= 1.0f))
                        ++badSamples;
                }

            ++blocks;
            // A real host's audio thread waits for its device between blocks.
            std::this_thread::sleep_for (std::chrono::microseconds (500 + n * 2));
        }
    }
};

juce::MemoryBlock saveState (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock block;
    plugin.getStateInformation (block);
    return block;
}

// Asks for one input and one output bus of the same width and returns whether the plug-in accepted
// them. The audio thread must be stopped first.
bool setLayout (juce::AudioPluginInstance& plugin, Layout layout)
{
    const auto set = layout == Layout::mono ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout buses;
    buses.inputBuses.add (set);
    buses.outputBuses.add (set);
    return plugin.setBusesLayout (buses);
}

TEST (Stress, HostileHostWithManyInstances)
{
    const auto bundle = juce::File (juce::SystemStats::getEnvironmentVariable ("VORLIX_VST3", {}));
    ASSERT_TRUE (bundle.isDirectory()) << "VORLIX_VST3 does not name the built bundle";
    // Text without a number reads as 0; the main loop then never runs, and the final checks for
    // opened editors and layout flips fail.
    const int seconds = juce::SystemStats::getEnvironmentVariable ("VORLIX_STRESS_SECONDS", "40").getIntValue();

    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < instanceCount; ++i)
    {
        juce::String error;
        auto instance = std::make_unique<Instance>();
        instance->seed = (unsigned) i * 7919u;
        // Even instances start in stereo and odd ones in mono, 16 of each.
        instance->layout = i % 2 == 0 ? Layout::stereo : Layout::mono;
        instance->plugin = vorlix::host::loadPlugin (bundle, sampleRate, maxBlock, instance->layout, error);
        ASSERT_NE (instance->plugin, nullptr) << error;
        instance->plugin->setNonRealtime (false);
        instances.push_back (std::move (instance));
    }

    // Started only once all instances have loaded, so a failed load ends the test before any audio
    // thread exists.
    for (auto& instance : instances)
        instance->start();

    // The fixed seed repeats the sequence of draws, but the clock ends the loop and the threads
    // interleave freely, so two runs are not identical.
    std::mt19937 random (4711);
    const auto pick = [&random] (int count)
    {
        return std::uniform_int_distribution<int> (0, count - 1) (random);
    };
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    std::map<std::string, long> counts;
    int openEditors = 0;

    const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        auto& instance = *instances[(size_t) pick (instanceCount)];
        auto& plugin = *instance.plugin;

        // Out of ten draws, three change a parameter, two toggle an editor, two run the message
        // loop, and one each goes to the own state, another state and the layout.
        switch (pick (10))
        {
            case 0:
            case 1:
            case 2:
            {
                auto& parameters = plugin.getParameters();
                auto* parameter = parameters[pick (parameters.size())];
                parameter->beginChangeGesture();
                parameter->setValueNotifyingHost (unit (random));
                parameter->endChangeGesture();
                ++counts["parameter changes"];
                break;
            }
            case 3:
            {
                const auto state = saveState (plugin);
                plugin.setStateInformation (state.getData(), (int) state.getSize());
                ++counts["own state save and restore"];
                break;
            }
            case 4:
            {
                // The draw may hit the same instance again, or one with the other channel layout.
                auto& other = *instances[(size_t) pick (instanceCount)]->plugin;
                const auto state = saveState (other);
                plugin.setStateInformation (state.getData(), (int) state.getSize());
                ++counts["restore of another instance's state"];
                break;
            }
            case 5:
            {
                instance.stop();
                plugin.releaseResources();
                const auto next = instance.layout == Layout::stereo ? Layout::mono : Layout::stereo;
                ASSERT_TRUE (setLayout (plugin, next));
                // Recorded before the restart, because the new audio thread sizes its buffer from
                // it.
                instance.layout = next;
                plugin.prepareToPlay (sampleRate, maxBlock);
                instance.start();
                ++counts["layout flips"];
                break;
            }
            case 6:
            case 7:
            {
                // Toggles the editor. With six open, an instance without a window is left alone
                // and nothing is counted.
                if (instance.window != nullptr)
                {
                    instance.window = nullptr;
                    --openEditors;
                    ++counts["editors closed"];
                }
                else if (openEditors < 6)
                {
                    auto* editor = plugin.createEditorIfNeeded();
                    ASSERT_NE (editor, nullptr);
                    instance.window = std::make_unique<EditorWindow> (editor);
                    ++openEditors;
                    ++counts["editors opened"];
                }
                break;
            }
            default:
                vorlix::host::pumpMessageLoop (5);
                ++counts["message loop turns"];
                break;
        }
    }

    // All audio threads end before the first editor closes and before states are compared, so
    // nothing is processing during the round trips.
    for (auto& instance : instances)
        instance->stop();
    for (auto& instance : instances)
        instance->window = nullptr;
    // Delivers messages still pending from the loop and the closed editors, so they cannot alter a
    // state between its two saves.
    vorlix::host::pumpMessageLoop (50);

    long blocks = 0, operations = 0;
    for (size_t i = 0; i < instances.size(); ++i)
    {
        auto& plugin = *instances[i]->plugin;
        const auto first = saveState (plugin);
        plugin.setStateInformation (first.getData(), (int) first.getSize());
        const auto second = saveState (plugin);
        EXPECT_EQ (first, second) << "instance " << i << "'s state does not round-trip";
        EXPECT_EQ (instances[i]->badSamples.load(), 0) << "instance " << i << " produced samples outside [-1, 1]";
        EXPECT_GT (instances[i]->blocks.load(), 0) << "instance " << i << " processed no block";
        blocks += instances[i]->blocks;
    }

    std::printf ("stress: %d instances, %ld blocks processed, in %d s:\n", instanceCount, blocks, seconds);
    for (const auto& [name, count] : counts)
    {
        std::printf ("  %s: %ld\n", name.c_str(), count);
        operations += count;
    }
    std::printf ("  operations in all: %ld\n", operations);

    // An operation that never happened has no entry and reads as 0, so a run that skipped editors
    // or layout flips fails rather than passing untested.
    EXPECT_GT (counts["editors opened"], 0);
    EXPECT_GT (counts["layout flips"], 0);

    for (auto& instance : instances)
        instance->plugin->releaseResources();
    instances.clear();
}
} // namespace
