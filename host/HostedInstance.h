// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

namespace vorlix::host
{
//==================================================================================================
// Instances through JUCE's VST3 hosting, as a DAW loads them.

// Keeps this process, and every plug-in it loads, off the X display. JUCE connects to DISPLAY (to
// ":0" when it is unset) on each loaded plug-in's message thread, even when no window is ever
// opened, and a server there that does not answer hangs the process for ever. Xlib refuses a
// display name without a colon at once, without connecting, and JUCE then runs without windows.
// Call at the start of main, before any thread starts and before anything is loaded.
void stayOffTheDisplay();

enum class Layout
{
    mono,
    stereo
};

// Loads the VST3 module at bundle (a .vst3 folder) the way a DAW does, and creates an instance.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle,
                                                       double sampleRate,
                                                       int blockSize,
                                                       juce::String& error);

// As loadPlugin, then sets equal input and output buses of the given layout and prepares the
// instance for playback. Returns nullptr with error set if the plug-in refuses the layout.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle,
                                                       double sampleRate,
                                                       int blockSize,
                                                       Layout layout,
                                                       juce::String& error);

// Runs the message loop for a while. Changes made through a hosted instance's parameter objects
// reach the plug-in's parameter tree only on its message-thread timer.
void pumpMessageLoop (int milliseconds);

// Runs the message loop until done() holds or the time limit runs out; true when it holds. For
// waiting on an effect whose timing the machine's load decides.
bool pumpMessageLoopUntil (const std::function<bool()>& done, int limitMilliseconds = 10000);

// Processes buffer in place in consecutive blocks of at most blockSize frames (the last one may be
// shorter). The buffer needs as many channels as the instance's larger side.
void processInBlocks (juce::AudioPluginInstance& instance, juce::AudioBuffer<float>& buffer, int blockSize);
} // namespace vorlix::host
