// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

// The front-panel picture with its three image buttons (bypass switch, eject button for the
// signed/unsigned mode, badge for the view) and the mode light of the drive.
class Background : public juce::Component,
                   public juce::Button::Listener,
                   private juce::Timer
{
public:
    explicit Background (VorlixAudioProcessor& p);
    ~Background() override;

    void mouseMove (const juce::MouseEvent& event) override;
    void paint (juce::Graphics& g) override;
    void paintOverChildren (juce::Graphics& g) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;

    void initImgButton (juce::ImageButton* button,
                        float normalOpacity,
                        float downOpacity,
                        void const* imageData,
                        int imageSize);

    juce::ImageComponent backgroundImage { juce::String() };
    juce::ImageButton bypassButton { juce::String() };
    juce::ImageButton modeButton { juce::String() };
    juce::ImageButton viewButton { juce::String() };
    juce::Rectangle<int> ledArea { 122, 94, 23, 10 };

private:
    void timerCallback() override;

    // Brings the switch's toggle state in line with the processor; true if it had to change.
    bool syncBypassSwitch();

    // Tells the host that the saved switches changed, so that it marks the project modified.
    void switchesChanged();

    // The switches as the panel last asked to draw them. A paint may pick up a change made
    // behind the panel's back (a preset, a restored state) for a small region only, so the timer
    // compares with these rather than with what the last paint happened to see.
    bool shownBypassed = false;
    bool shownSigned = false;

    VorlixAudioProcessor& processor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Background)
};
