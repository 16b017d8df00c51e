#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace vorlix::host
{
// Loads the VST3 module at bundle (a .vst3 folder) the way a DAW does, and creates an instance.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle,
                                                       double sampleRate,
                                                       int blockSize,
                                                       juce::String& error);
} // namespace vorlix::host
