// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Background.h"
#include "NumberScreen.h"
#include "PluginProcessor.h"

// The plug-in window: the front panel with the number screen in its display window, veiled while
// the plug-in is bypassed.
class VorlixAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit VorlixAudioProcessorEditor (VorlixAudioProcessor& p);
    ~VorlixAudioProcessorEditor() override;

    void mouseMove (const juce::MouseEvent& event) override;
    void paint (juce::Graphics& g) override;
    void paintOverChildren (juce::Graphics& g) override;
    void resized() override;

    Background background;
    NumberScreen numberScreen;

private:
    VorlixAudioProcessor& audioProcessor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VorlixAudioProcessorEditor)
};
