// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginEditor.h"

VorlixAudioProcessorEditor::VorlixAudioProcessorEditor (VorlixAudioProcessor& p)
    : juce::AudioProcessorEditor (&p),
      background (p),
      numberScreen (p),
      audioProcessor (p)
{
    addAndMakeVisible (background);
    addAndMakeVisible (numberScreen);
    addMouseListener (&numberScreen, false);
    setSize (720, 526);
    setWantsKeyboardFocus (false);
}

VorlixAudioProcessorEditor::~VorlixAudioProcessorEditor()
{
    // The screen goes before the editor's base, which would otherwise keep a stale listener.
    removeMouseListener (&numberScreen);
}

void VorlixAudioProcessorEditor::mouseMove (const juce::MouseEvent&) {}

// The panel covers the whole window.
void VorlixAudioProcessorEditor::paint (juce::Graphics&) {}

void VorlixAudioProcessorEditor::paintOverChildren (juce::Graphics& g)
{
    if (audioProcessor.bypassed.load())
        g.fillAll (juce::Colour (0x40000000u));
}

void VorlixAudioProcessorEditor::resized()
{
    background.setBounds (0, 0, 720, 526);
    numberScreen.setBounds (88, 307, 412, 130);
}
