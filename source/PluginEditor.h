/*
 * Declares the plug-in's editor component, which keeps a reference to its processor, so the
 * processor has to outlive the editor.
 */
#pragma once

#include "PluginProcessor.h"

class VorlixAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit VorlixAudioProcessorEditor (VorlixAudioProcessor&);
    ~VorlixAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    VorlixAudioProcessor& audioProcessor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VorlixAudioProcessorEditor)
};
