// SPDX-License-Identifier: GPL-3.0-or-later
#include "HostedInstance.h"

#include <cstdlib>

namespace vorlix::host
{
// Loads a VST3 plug-in through JUCE, prepares it for offline rendering and runs audio through it
// in blocks. The longer loadPlugin builds on the shorter one and adds the bus layout, the offline
// mode and the prepareToPlay call that have to come before processInBlocks. The pump functions
// belong on the message thread, where JUCE dispatches its queued work.
void stayOffTheDisplay()
{
    ::setenv ("DISPLAY", "no-display", 1);
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle,
                                                       double sampleRate,
                                                       int blockSize,
                                                       juce::String& error)
{
    if (! bundle.isDirectory())
    {
        error = "no VST3 bundle at " + bundle.getFullPathName();
        return nullptr;
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle.getFullPathName());

    if (types.isEmpty())
    {
        error = "no VST3 plug-in found in " + bundle.getFullPathName();
        return nullptr;
    }

    // A bundle may describe several plug-ins; the first one found is taken. JUCE fills error when
    // creation fails.
    return format.createInstanceFromDescription (*types[0], sampleRate, blockSize, error);
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle,
                                                       double sampleRate,
                                                       int blockSize,
                                                       Layout layout,
                                                       juce::String& error)
{
    auto instance = loadPlugin (bundle, sampleRate, blockSize, error);
    if (instance == nullptr)
        return nullptr;

    const auto channels = layout == Layout::mono ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout buses;
    buses.inputBuses.add (channels);
    buses.outputBuses.add (channels);

    // The layout is settled before prepareToPlay, which sets the processing up for it.
    if (! instance->setBusesLayout (buses))
    {
        error = "the plug-in refuses the " + channels.getDescription() + " layout";
        return nullptr;
    }

    instance->setNonRealtime (true);
    instance->prepareToPlay (sampleRate, blockSize);
    return instance;
}

void pumpMessageLoop (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

bool pumpMessageLoopUntil (const std::function<bool()>& done, int limitMilliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) limitMilliseconds;

    // done is tested before the clock, so a condition that already holds succeeds even with a
    // limit of 0. The wait can overrun the limit by about one 20 ms slice.
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;

        pumpMessageLoop (20);
    }

    return true;
}

void processInBlocks (juce::AudioPluginInstance& instance, juce::AudioBuffer<float>& buffer, int blockSize)
{
    jassert (blockSize > 0);
    juce::MidiBuffer midi;

    for (int start = 0; start < buffer.getNumSamples(); start += blockSize)
    {
        const auto length = juce::jmin (blockSize, buffer.getNumSamples() - start);
        // A view into buffer, not a copy, so the result lands in place. 1000 frames at a blockSize
        // of 512 give views of 512 and 488 frames.
        juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, length);
        instance.processBlock (block, midi);
    }
}
} // namespace vorlix::host
