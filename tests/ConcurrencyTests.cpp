// SPDX-License-Identifier: GPL-3.0-or-later
// The processor under the threads a host and the editor bring: an audio thread processing blocks,
// another thread restoring saved states, and the message thread calling the setters and flipping
// the switches the way the editor's buttons and bit cells do.
#include "MessagePump.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace
{
juce::MemoryBlock stateWith (float preGain, int bit, BitSelect mode, bool signedMode)
{
    VorlixAudioProcessor p;
    p.setPreGain (preGain);
    p.setBitSet (mode, bit);
    p.setStateSwitch ("mode", signedMode);
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}
} // namespace

TEST (Concurrency, AudioRestoreAndEditorThreadsTogether)
{
    VorlixAudioProcessor processor;
    processor.setPlayConfigDetails (2, 2, 48000.0, 1024);

    const std::vector<juce::MemoryBlock> states {
        stateWith (0.5f, 0, BitSelect::flip, true),
        stateWith (1.9f, 7, BitSelect::clear, false),
        stateWith (1.0f, 3, BitSelect::pass, true),
    };

    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 }, restores { 0 };
    std::atomic<bool> outOfRange { false };

    std::thread audio ([&]
                       {
                           std::mt19937 random (1);
                           juce::AudioBuffer<float> buffer (2, 1024);
                           juce::MidiBuffer midi;
                           while (running)
                           {
                               const int n = std::uniform_int_distribution<int> (0, 1024) (random);
                               buffer.setSize (2, n, false, false, true);
                               // Within full scale, so that bypassed blocks stay in range too.
                               for (int ch = 0; ch < 2; ++ch)
                                   for (int k = 0; k < n; ++k)
                                       buffer.setSample (ch, k, std::uniform_real_distribution<float> (-1.0f, 1.0f) (random));
                               processor.processBlock (buffer, midi);
                               for (int ch = 0; ch < 2; ++ch)
                                   for (int k = 0; k < n; ++k)
                                       if (! (std::abs (buffer.getSample (ch, k)) <= 1.0f))
                                           outOfRange = true;
                               ++blocks;
                           }
                       });

    std::thread restorer ([&]
                          {
                              size_t i = 0;
                              while (running)
                              {
                                  const auto& block = states[i++ % states.size()];
                                  processor.setStateInformation (block.getData(), (int) block.getSize());
                                  juce::MemoryBlock saved;
                                  processor.getStateInformation (saved);
                                  ++restores;
                                  std::this_thread::yield();
                              }
                          });

    std::mt19937 random (2);
    const auto end = juce::Time::getMillisecondCounter() + 1500;
    int edits = 0;

    while (juce::Time::getMillisecondCounter() < end)
    {
        const int bit = std::uniform_int_distribution<int> (0, 7) (random);
        const auto mask = static_cast<std::uint8_t> (1u << bit);

        // A bit click: the mask bit first, then the mode through the setter.
        switch (processor.bitModes[(size_t) bit].load())
        {
            case 1:
                processor.flipMask.fetch_or (mask);
                processor.setBitSet (BitSelect::flip, bit);
                break;
            case 2:
                processor.clearMask.fetch_or (mask);
                processor.setBitSet (BitSelect::clear, bit);
                break;
            default:
                processor.flipMask.fetch_and ((std::uint8_t) ~mask);
                processor.clearMask.fetch_and ((std::uint8_t) ~mask);
                processor.setBitSet (BitSelect::pass, bit);
                break;
        }

        processor.setPreGain (std::uniform_real_distribution<float> (-0.5f, 2.5f) (random));
        processor.setPostGain (std::uniform_real_distribution<float> (0.0f, 2.0f) (random));
        processor.setBlend (std::uniform_real_distribution<float> (0.0f, 1.0f) (random));

        const bool nowSigned = ! processor.signedMode;
        processor.signedMode = nowSigned;
        processor.setStateSwitch ("mode", nowSigned);

        const bool nowBypassed = ! processor.bypassed;
        processor.bypassed = nowBypassed;
        processor.setStateSwitch ("bypass", nowBypassed);

        // Lets the value tree state's timer carry parameter values into its tree.
        vorlix::test::pumpMessages (1);
        ++edits;
    }

    running = false;
    audio.join();
    restorer.join();

    EXPECT_GT (blocks.load(), 0);
    EXPECT_GT (restores.load(), 0);
    EXPECT_GT (edits, 0);
    EXPECT_FALSE (outOfRange.load());

    // One more block, and the masks, the modes and the parameters all agree: whatever thread
    // wrote last left the refresh due, so this one needs no prompting.
    juce::AudioBuffer<float> buffer (2, 16);
    buffer.clear();
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    for (int bit = 0; bit < 8; ++bit)
    {
        const auto mask = static_cast<std::uint8_t> (1u << bit);
        const int mode = processor.bitModes[(size_t) bit].load();
        auto* parameter = processor.valueTreeState.getParameter ("BIT " + juce::String (bit + 1));
        EXPECT_EQ ((float) mode, parameter->convertFrom0to1 (parameter->getValue())) << "bit " << bit;
        EXPECT_EQ ((processor.flipMask & mask) != 0, mode == 2) << "bit " << bit;
        EXPECT_EQ ((processor.clearMask & mask) != 0, mode == 3) << "bit " << bit;
    }
}
