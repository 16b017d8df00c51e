/*
 * Sizes the editor to 720 by 526 pixels, declines keyboard focus and leaves painting and layout
 * with nothing to do.
 */
#include "PluginEditor.h"

VorlixAudioProcessorEditor::VorlixAudioProcessorEditor (VorlixAudioProcessor& p)
    : juce::AudioProcessorEditor (&p),
      audioProcessor (p)
{
    setSize (720, 526);
    setWantsKeyboardFocus (false);
}

VorlixAudioProcessorEditor::~VorlixAudioProcessorEditor() = default;

void VorlixAudioProcessorEditor::paint (juce::Graphics&) {}

void VorlixAudioProcessorEditor::resized() {}
