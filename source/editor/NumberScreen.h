// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>
#include <cstdint>

// The display window: the eight bits of the last processed byte in seven-segment digits coloured
// by their modes (bit view), or the two gains and the blend as hex pairs (gain view).
class NumberScreen : public juce::Component,
                     public juce::Timer
{
public:
    explicit NumberScreen (VorlixAudioProcessor& p);
    ~NumberScreen() override;

    void mouseMove (const juce::MouseEvent& event) override;
    void mouseExit (const juce::MouseEvent& event) override;
    void mouseDown (const juce::MouseEvent& event) override;
    void mouseDrag (const juce::MouseEvent& event) override;
    void mouseUp (const juce::MouseEvent& event) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    // Paints one of the gain view's values as a hex pair in two cells, highlighted while edited.
    void volEdit (juce::Graphics& g, int highCell, int lowCell, float value, bool editing);
    // Colours each bit cell by its bit's mode; run on every paint of the bit view.
    void bitInit();
    // Moves a bit to its next mode (pass, flip, clear), as a click on its cell does.
    void handleBitClick (int bit);

    struct BitCell
    {
        juce::Rectangle<int> bounds;
        juce::Colour colour;
    };

    juce::Font labelFont;
    juce::Font segmentFont;
    std::uint8_t displayByte = 0;
    bool dragPreGain = false;
    bool dragPostGain = false;
    bool dragBlend = false;
    int cellWidth = 49;
    int cellTop = 12;
    int cellHeight = 70;
    int hoveredCell = -1;
    juce::Colour clearColour { 0xffbb0000 };
    juce::Colour passColour { 0xff00bb00 };
    juce::Colour flipColour { 0xffd26200 };
    juce::Colour labelColour { 0xffbbbbbb };
    std::array<BitCell, 8> bitCells;
    juce::Rectangle<int> digitArea;
    float dragLastY = 0.0f;

private:
    // What the cells showed at the last timer-driven repaint; one set per screen, so that two
    // plug-in instances never compare against each other's values.
    struct Shown
    {
        float sample = 0.0f;
        juce::Point<int> mousePos;
        bool bitView = false;
        std::uint8_t byte = 0;
        float preGain = 0.0f, postGain = 0.0f, blend = 0.0f;
        std::array<std::int32_t, 8> modes {};
    };

    Shown currentlyShown() const;
    std::int32_t modeOf (int bit) const;
    bool pairContains (int highCell, int lowCell, juce::Point<int> p) const;
    bool isClickable (juce::Point<int> p) const;
    void updateCursor (juce::Point<int> p);
    using Setter = void (VorlixAudioProcessor::*) (float);
    void resetParameter (Setter setter);
    void dragParameter (float start, Setter setter, float delta);

    // The press that started the drag: where the pointer was and what the three values were. A
    // drag sets each value from these and the whole travel, so that the same travel gives the
    // same value however many events it came in.
    float dragStartY = 0.0f;
    float dragStartPreGain = 0.0f, dragStartPostGain = 0.0f, dragStartBlend = 0.0f;

    Shown lastShown;
    VorlixAudioProcessor& processor;

    // The parameters themselves, looked up once. The processor's working copies follow them only
    // when it processes a block, and with no audio running the screen would show stale values.
    const std::atomic<float>& preGainValue;
    const std::atomic<float>& postGainValue;
    const std::atomic<float>& blendValue;
    std::array<const std::atomic<float>*, vorlix::params::numBits> modeValues {}; // index i: bit i

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NumberScreen)
};
