// SPDX-License-Identifier: GPL-3.0-or-later
#include "Background.h"

#include <BinaryData.h>

namespace
{
// The switches can be changed behind the editor's back (a preset, a restored state, possibly on
// another thread), so the panel looks at them this often to keep the switch, the veil and the
// light truthful.
constexpr int switchPollMs = 60;
} // namespace

Background::Background (VorlixAudioProcessor& p)
    : processor (p)
{
    addAndMakeVisible (backgroundImage);
    bypassButton.setClickingTogglesState (true);
    setRepaintsOnMouseActivity (false);

    const auto panel = juce::ImageCache::getFromMemory (BinaryData::vorlix_gui_png, BinaryData::vorlix_gui_pngSize);

    if (panel.isValid())
        backgroundImage.setImage (panel, juce::RectanglePlacement::stretchToFit);

    initImgButton (&viewButton, 1.0f, 1.0f, BinaryData::vorlix_badge_png, BinaryData::vorlix_badge_pngSize);
    initImgButton (&modeButton, 0.0f, 1.0f, BinaryData::floppy_btn_png, BinaryData::floppy_btn_pngSize);
    initImgButton (&bypassButton, 1.0f, 0.0f, BinaryData::vorlix_on_png, BinaryData::vorlix_on_pngSize);

    backgroundImage.setBufferedToImage (true);

    // An editor opened on a bypassed processor shows the switch off from the start.
    syncBypassSwitch();
    shownBypassed = processor.bypassed.load();
    shownSigned = processor.signedMode.load();
    startTimer (switchPollMs);
}

Background::~Background() = default;

void Background::initImgButton (juce::ImageButton* button,
                                float normalOpacity,
                                float downOpacity,
                                void const* imageData,
                                int imageSize)
{
    if (button == nullptr || imageData == nullptr)
        return;

    const auto image = juce::ImageCache::getFromMemory (imageData, imageSize);

    if (! image.isValid())
        return;

    addAndMakeVisible (button);
    button->addListener (this);
    button->setRepaintsOnMouseActivity (false);
    button->setMouseCursor (juce::MouseCursor::PointingHandCursor);

    // A hit-test alpha of 0 makes the whole rectangle clickable, even where the picture is
    // transparent or drawn at zero opacity (the eject button).
    button->setImages (true,
                       true,
                       true,
                       image,
                       normalOpacity,
                       juce::Colours::transparentWhite,
                       image,
                       normalOpacity,
                       juce::Colours::transparentWhite,
                       image,
                       downOpacity,
                       juce::Colours::transparentWhite,
                       0.0f);

    button->setBufferedToImage (true);
}

void Background::mouseMove (const juce::MouseEvent&) {}

void Background::resized()
{
    backgroundImage.setBounds (0, 0, 720, 526);
    bypassButton.setBounds (485, 278, 147, 144);
    modeButton.setBounds (350, 87, 65, 23);
    viewButton.setBounds (550, 70, 100, 100);
}

bool Background::syncBypassSwitch()
{
    const bool isBypassed = processor.bypassed.load();

    if (bypassButton.getToggleState() == isBypassed)
        return false;

    bypassButton.setToggleState (isBypassed, juce::dontSendNotification);
    return true;
}

// Runs before the buttons paint, so that the switch is drawn in the state of this very paint.
void Background::paint (juce::Graphics&)
{
    syncBypassSwitch();
}

void Background::paintOverChildren (juce::Graphics& g)
{
    if (processor.bypassed.load())
        return;

    g.setColour (juce::Colour (processor.signedMode.load() ? 0x80dd0000u : 0x5000dd00u));

    // While the eject button is held the light goes dark.
    if (! modeButton.isDown())
        g.fillRect (ledArea);
}

void Background::timerCallback()
{
    const bool isBypassed = processor.bypassed.load();
    const bool isSigned = processor.signedMode.load();

    // The veil, the switch and the light (which a bypass hides) belong to the whole window, so a
    // change of bypass repaints all of it; a change of mode alone only the light.
    if (isBypassed != shownBypassed)
    {
        syncBypassSwitch();
        repaint();
    }
    else if (isSigned != shownSigned)
    {
        repaint (ledArea);
    }

    shownBypassed = isBypassed;
    shownSigned = isSigned;
}

void Background::switchesChanged()
{
    // The switches are saved state but no parameters, so nothing else would tell the host.
    processor.updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged (true));
}

void Background::buttonClicked (juce::Button* button)
{
    if (button == &bypassButton)
    {
        // JUCE has already flipped the toggle state; bypass takes what the switch now shows, so a
        // click always does what the switch showed.
        const bool nowBypassed = bypassButton.getToggleState();
        processor.bypassed.store (nowBypassed);
        processor.setStateSwitch ("bypass", nowBypassed);
        shownBypassed = nowBypassed;
        repaint();
        switchesChanged();
    }

    if (processor.bypassed.load())
        return;

    if (button == &modeButton)
    {
        const bool nowSigned = ! processor.signedMode.load();
        processor.signedMode.store (nowSigned);
        processor.setStateSwitch ("mode", nowSigned);
        shownSigned = nowSigned;
        repaint (ledArea);
        switchesChanged();
    }
    else if (button == &viewButton)
    {
        processor.bitView = ! processor.bitView;
        repaint (100, 375, 400, 100);
    }
}
