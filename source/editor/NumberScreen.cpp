// SPDX-License-Identifier: GPL-3.0-or-later
#include "NumberScreen.h"

#include <BinaryData.h>

#include <cmath>

namespace
{
// Eight dim eights are drawn in this colour behind the lit digits, as the unlit segments of a real
// display would look.
const juce::Colour unlitColour { 0xad00102bu };
// Alpha 0x20 is about an eighth of full opacity, so a highlight filled over a digit tints the cell
// and leaves the digit readable.
const juce::Colour highlightColour { 0x20d3d3d3u };
const juce::Colour hexColour { 0xffbbbbbbu };
constexpr float digitHeight = 83.0f;

// Left edges of the cells, bit 7 first; the last step is 48 pixels, so cells 1 and 0 share x 352.
constexpr std::array<int, 8> cellX { 352, 304, 255, 206, 157, 108, 59, 10 };

// The id must name an existing parameter: the assertion only acts in debug builds, and the pointer
// is dereferenced either way. The reference points into the processor's value tree state, so the
// processor has to outlive the screen.
const std::atomic<float>& parameterValue (VorlixAudioProcessor& processor, const juce::String& id)
{
    auto* value = processor.valueTreeState.getRawParameterValue (id);
    jassert (value != nullptr);
    return *value;
}

// The typeface is built from font data inside the binary, so the digits do not depend on the fonts
// installed on the machine.
juce::Font makeSegmentFont()
{
    auto typeface = juce::Typeface::createSystemTypefaceFor (BinaryData::seg_7_otf, BinaryData::seg_7_otfSize);
    return juce::Font (typeface);
}
} // namespace

NumberScreen::NumberScreen (VorlixAudioProcessor& p)
    : labelFont (juce::Font::getDefaultSansSerifFontName(), 18.0f, juce::Font::plain),
      segmentFont (makeSegmentFont()),
      digitArea (10, cellTop, 388, cellHeight),
      processor (p),
      preGainValue (parameterValue (p, vorlix::params::idOf (vorlix::params::Gain::pre))),
      postGainValue (parameterValue (p, vorlix::params::idOf (vorlix::params::Gain::post))),
      blendValue (parameterValue (p, vorlix::params::idOf (vorlix::params::Gain::blend)))
{
    for (int i = 0; i < vorlix::params::numBits; ++i)
        modeValues[(size_t) i] = &parameterValue (p, vorlix::params::idOfBit (i));

    for (size_t i = 0; i < bitCells.size(); ++i)
        bitCells[i] = { { cellX[i], cellTop, cellWidth, cellHeight }, passColour };

    startTimer (60);
    bitInit();
}

NumberScreen::~NumberScreen() = default;

void NumberScreen::resized() {}

//==================================================================================================
std::int32_t NumberScreen::modeOf (int bit) const
{
    // The raw value is the parameter's real value, not its 0 to 1 form, and the cast drops any
    // fraction.
    return static_cast<std::int32_t> (modeValues[(size_t) bit]->load());
}

void NumberScreen::bitInit()
{
    for (int i = 7; i >= 0; --i)
    {
        auto& cell = bitCells[(size_t) i];

        switch (modeOf (i))
        {
            case 1:
                cell.colour = passColour;
                break;
            case 2:
                cell.colour = flipColour;
                break;
            case 3:
                cell.colour = clearColour;
                break;
            default:
                break;
        }
    }
}

void NumberScreen::paint (juce::Graphics& g)
{
    const auto mouse = getMouseXYRelative();

    if (processor.bypassed.load())
    {
        // The cursor is updated even though nothing is drawn, so that the hand goes away when
        // bypass is switched on under a resting mouse.
        updateCursor (mouse);
        return;
    }

    // One load serves all eight digits; loading per digit could mix the bits of two bytes if a new
    // one is stored during the paint.
    displayByte = processor.lastByte.load();
    g.setFont (segmentFont.withHeight (digitHeight));

    // The unlit segments must be drawn first, because the lit digits go on top of them.
    g.setColour (unlitColour);
    g.drawText ("88888888", digitArea, juce::Justification::topLeft, false);

    if (processor.bitView)
    {
        // The modes can change behind the screen's back (automation, a restored state, with or
        // without audio running), so the colours are taken from the parameters on every paint.
        bitInit();

        for (int i = 7; i >= 0; --i)
        {
            const auto& cell = bitCells[(size_t) i];
            g.setColour (cell.colour);
            // Shifting by i and keeping one bit gives the digit of cell i: byte 0xA5 reads
            // 10100101 from left to right.
            g.drawText (juce::String ((displayByte >> i) & 1), cell.bounds, juce::Justification::topLeft, false);

            if (cell.bounds.contains (mouse))
            {
                g.setColour (highlightColour);
                g.fillRect (cell.bounds);
            }
        }
    }
    else
    {
        // The scales bring a value to one byte: gain 1.0 gives 127.5, which rounds to 128 and
        // shows 80, while blend 1.0 gives 255 and shows FF. Cells 5 and 2 stay unlit as gaps
        // between the pairs.
        volEdit (g, 7, 6, preGainValue.load() * 127.5f, dragPreGain);
        volEdit (g, 4, 3, postGainValue.load() * 127.5f, dragPostGain);
        volEdit (g, 1, 0, blendValue.load() * 255.0f, dragBlend);

        g.setColour (labelColour);
        g.setFont (labelFont);
        g.drawText ("PRE GAIN", juce::Rectangle<int> (20, 100, 80, 20), juce::Justification::topLeft, false);
        g.drawText ("POST GAIN", juce::Rectangle<int> (162, 100, 100, 20), juce::Justification::topLeft, false);
        g.drawText ("BLEND", juce::Rectangle<int> (322, 100, 60, 20), juce::Justification::topLeft, false);
    }

    updateCursor (mouse);
}

void NumberScreen::volEdit (juce::Graphics& g, int highCell, int lowCell, float value, bool editing)
{
    // Keeping the low eight bits guarantees that each half is a single hex digit: 128 splits into
    // 8 and 0.
    const auto b = static_cast<int> (std::roundf (value)) & 0xff;
    const auto& high = bitCells[(size_t) highCell].bounds;
    const auto& low = bitCells[(size_t) lowCell].bounds;

    g.setColour (hexColour);
    g.drawText (juce::String::toHexString (b >> 4).toUpperCase(), high, juce::Justification::topLeft, false);
    g.drawText (juce::String::toHexString (b & 15).toUpperCase(), low, juce::Justification::topLeft, false);

    // The cursor for the pair is chosen by updateCursor at the end of the paint.
    if (editing || pairContains (highCell, lowCell, getMouseXYRelative()))
    {
        g.setColour (highlightColour);
        g.fillRect (high);
        g.fillRect (low);
    }
}

//==================================================================================================
NumberScreen::Shown NumberScreen::currentlyShown() const
{
    Shown now;
    now.sample = processor.lastSample.load();
    now.mousePos = getMouseXYRelative();
    now.bitView = processor.bitView;
    now.byte = processor.lastByte.load();
    now.preGain = preGainValue.load();
    now.postGain = postGainValue.load();
    now.blend = blendValue.load();

    for (size_t i = 0; i < now.modes.size(); ++i)
        now.modes[i] = modeOf ((int) i);

    return now;
}

void NumberScreen::timerCallback()
{
    // Returning here leaves lastShown as it was, so the first tick after bypass compares with the
    // values from before it.
    if (processor.bypassed.load())
        return;

    // A changed mouse position counts only while hoveredCell is set, so moving over the rest of
    // the screen causes no repaints.
    const auto now = currentlyShown();

    // Plain float comparisons: a NaN sample never equals itself and keeps the cells repainting.
    const bool unchanged = now.bitView == lastShown.bitView && now.sample == lastShown.sample && now.byte == lastShown.byte && now.preGain == lastShown.preGain && now.postGain == lastShown.postGain && now.blend == lastShown.blend && now.modes == lastShown.modes && (now.mousePos == lastShown.mousePos || hoveredCell < 0);

    if (unchanged)
        return;

    // The labels at y 100 lie below these areas. They change only with the view, and Background
    // repaints their strip when the view button is clicked.
    for (int i = 7; i >= 0; --i)
        repaint (bitCells[(size_t) i].bounds);

    lastShown = now;
}

//==================================================================================================
bool NumberScreen::pairContains (int highCell, int lowCell, juce::Point<int> p) const
{
    return bitCells[(size_t) highCell].bounds.contains (p) || bitCells[(size_t) lowCell].bounds.contains (p);
}

// Decides the cursor only; the presses themselves are tested in mouseDown, so a new clickable area
// has to be added in both places.
bool NumberScreen::isClickable (juce::Point<int> p) const
{
    if (processor.bypassed.load())
        return false;

    if (processor.bitView)
    {
        for (const auto& cell : bitCells)
            if (cell.bounds.contains (p))
                return true;

        return false;
    }

    // The drag flags come first so that the hand stays while a drag runs outside its pair.
    return dragPreGain || dragPostGain || dragBlend || pairContains (7, 6, p) || pairContains (4, 3, p) || pairContains (1, 0, p);
}

void NumberScreen::updateCursor (juce::Point<int> p)
{
    const auto wanted = isClickable (p) ? juce::MouseCursor::PointingHandCursor
                                        : juce::MouseCursor::NormalCursor;

    // paint calls this every time, so the cursor is set only when it differs.
    if (getMouseCursor() != wanted)
        setMouseCursor (wanted);
}

void NumberScreen::mouseMove (const juce::MouseEvent& event)
{
    const auto p = event.getPosition();
    hoveredCell = -1;

    // At x 352 the later match wins and hoveredCell becomes 0. timerCallback tests only whether it
    // is negative.
    for (int i = 7; i >= 0; --i)
        if (bitCells[(size_t) i].bounds.contains (p))
            hoveredCell = i;

    updateCursor (p);
}

void NumberScreen::mouseExit (const juce::MouseEvent&)
{
    // The highlight has to be erased here: once hoveredCell is -1, the timer no longer reacts to
    // the mouse position.
    for (int i = 7; i >= 0; --i)
        repaint (bitCells[(size_t) i].bounds);

    hoveredCell = -1;
}

void NumberScreen::mouseDown (const juce::MouseEvent& event)
{
    dragLastY = event.position.y;
    const auto p = event.getMouseDownPosition();

    if (processor.bitView)
    {
        // Every cell under the press is handled: x 352 belongs to cells 1 and 0.
        for (int i = 7; i >= 0; --i)
            if (bitCells[(size_t) i].bounds.contains (p) && ! processor.bypassed.load())
                handleBitClick (i);

        return;
    }

    const bool reset = event.getNumberOfClicks() > 1;

    if (pairContains (7, 6, p))
    {
        dragPreGain = true;
        if (reset)
            resetParameter (&VorlixAudioProcessor::setPreGain);
    }

    if (pairContains (4, 3, p))
    {
        dragPostGain = true;
        if (reset)
            resetParameter (&VorlixAudioProcessor::setPostGain);
    }

    if (pairContains (1, 0, p))
    {
        dragBlend = true;
        if (reset)
            resetParameter (&VorlixAudioProcessor::setBlend);
    }

    // After any reset, so that a drag from a double press starts at unity.
    dragStartY = event.position.y;
    dragStartPreGain = preGainValue.load();
    dragStartPostGain = postGainValue.load();
    dragStartBlend = blendValue.load();
}

void NumberScreen::mouseDrag (const juce::MouseEvent& event)
{
    if (processor.bitView)
        return;

    // 400 pixels of travel since the press are 1.0, moving up being positive.
    const float delta = (dragStartY - event.position.y) / 400.0f;

    if (dragPreGain)
        dragParameter (dragStartPreGain, &VorlixAudioProcessor::setPreGain, delta);

    if (dragPostGain)
        dragParameter (dragStartPostGain, &VorlixAudioProcessor::setPostGain, delta);

    if (dragBlend)
        dragParameter (dragStartBlend, &VorlixAudioProcessor::setBlend, delta);

    dragLastY = event.position.y;
}

void NumberScreen::mouseUp (const juce::MouseEvent& event)
{
    // The flags are cleared before updateCursor, because isClickable reports a hand for as long as
    // one of them is set.
    dragPreGain = false;
    dragPostGain = false;
    dragBlend = false;
    updateCursor (event.getPosition());
}

//==================================================================================================
// The setters make exactly the one gesture a reset needs, and they set the parameter object itself,
// which still works while the state tree lags behind it.
void NumberScreen::resetParameter (Setter setter)
{
    (processor.*setter) (1.0f);
}

void NumberScreen::dragParameter (float start, Setter setter, float delta)
{
    // The start is the parameter's value at the press, not the processor's working copy, which
    // only follows after a processed block. Adding each event's own distance to the value instead
    // would round every step to the parameter's interval and make the result depend on the speed.
    (processor.*setter) (start + delta);
}

void NumberScreen::handleBitClick (int bit)
{
    // A bit outside 0 to 7 would index past the arrays and give an empty mask.
    if (bit < 0 || bit > 7)
        return;

    const auto index = (size_t) bit;
    // For bit 2 the mask is 0x04 and its complement 0xFB, so the atomic operations below leave the
    // other seven bits untouched.
    const auto mask = static_cast<std::uint8_t> (1u << bit);
    const auto notMask = static_cast<std::uint8_t> (~mask);
    auto& cell = bitCells[index];

    // The cycle starts from the mode the cell shows, the parameter's. The masks change at once so
    // that the audio thread uses the new mode before the parameters are read again.
    switch (modeOf (bit))
    {
        case 1:
            processor.flipMask.fetch_or (mask);
            cell.colour = flipColour;
            processor.setBitSet (BitSelect::flip, bit);
            break;
        case 2:
            // The flip bit stays set from the previous step. It has no effect, since applyMasks
            // clears after flipping and the bit ends as 0.
            processor.clearMask.fetch_or (mask);
            cell.colour = clearColour;
            processor.setBitSet (BitSelect::clear, bit);
            break;
        case 3:
            // Both masks are reset, as both were set on the way here. With the flip bit dropped
            // first, the bit stays 0 until the clear bit goes; the other order would briefly let
            // it through inverted.
            processor.flipMask.fetch_and (notMask);
            processor.clearMask.fetch_and (notMask);
            cell.colour = passColour;
            processor.setBitSet (BitSelect::pass, bit);
            break;
        default:
            break;
    }

    repaint (cell.bounds);
}
