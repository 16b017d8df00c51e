// SPDX-License-Identifier: GPL-3.0-or-later
// In-process tests of the editor: painting through createComponentSnapshot, mouse handling through
// synthetic events on the real components, and the screen's timer on a real window (needs an X
// server).

#include "EditorTestUtils.h"

#include <cmath>
#include <limits>

using namespace editortest;

namespace
{
const juce::Colour passColour { 0xff00bb00u };
const juce::Colour flipColour { 0xffd26200u };
const juce::Colour clearColour { 0xffbb0000u };
const juce::Colour hexColour { 0xffbbbbbbu };
const juce::Colour veilColour { 0x40000000u };
const juce::Colour highlightColour { 0x20d3d3d3u };

// Records the change gestures of every parameter of a processor, in order.
struct GestureLog : juce::AudioProcessorParameter::Listener
{
    explicit GestureLog (juce::AudioProcessor& p)
        : processor (p)
    {
        for (auto* parameter : processor.getParameters())
            parameter->addListener (this);
    }

    ~GestureLog() override
    {
        for (auto* parameter : processor.getParameters())
            parameter->removeListener (this);
    }

    void parameterValueChanged (int, float) override {}
    void parameterGestureChanged (int index, bool starting) override { events.push_back ({ index, starting }); }

    juce::AudioProcessor& processor;
    std::vector<std::pair<int, bool>> events;
};

class EditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        parkPointer();
        editor = std::make_unique<VorlixAudioProcessorEditor> (processor);
    }

    NumberScreen& screen() { return editor->numberScreen; }
    Background& panel() { return editor->background; }

    float plain (const juce::String& id) { return processor.valueTreeState.getRawParameterValue (id)->load(); }
    int indexOf (const juce::String& id) { return processor.valueTreeState.getParameter (id)->getParameterIndex(); }

    // Sets a parameter the way host automation does, then runs the refresh of the next block.
    void automate (const juce::String& id, float plainValue)
    {
        auto* parameter = processor.valueTreeState.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
        processor.updateParams();
    }

    // The editor picture alone, as the panel's image component draws it.
    juce::Image picture() { return snapshot (panel().backgroundImage); }

    juce::Point<float> cellCentre (int cell)
    {
        return screen().bitCells[(size_t) cell].bounds.getCentre().toFloat();
    }

    void press (juce::Point<float> at, int clicks = 1, juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier)
    {
        screen().mouseDown (mouseEvent (screen(), at, clicks, mods));
    }

    void drag (juce::Point<float> from, juce::Point<float> to, int steps, bool processBetweenSteps)
    {
        press (from);
        for (int i = 1; i <= steps; ++i)
        {
            const auto at = from + (to - from) * ((float) i / (float) steps);
            screen().mouseDrag (mouseEvent (screen(), at, 1, juce::ModifierKeys::leftButtonModifier, from));
            if (processBetweenSteps)
                processor.updateParams();
        }
        screen().mouseUp (mouseEvent (screen(), to, 1, {}, from));
    }

    VorlixAudioProcessor processor;
    std::unique_ptr<VorlixAudioProcessorEditor> editor;
};

//==================================================================================================
// Window and panel.

TEST_F (EditorTest, FixedLayoutAndNoKeyboardFocus)
{
    EXPECT_EQ (editor->getBounds(), juce::Rectangle<int> (0, 0, 720, 526));
    EXPECT_FALSE (editor->isResizable());
    EXPECT_FALSE (editor->getWantsKeyboardFocus());
    EXPECT_EQ (panel().getBounds(), juce::Rectangle<int> (0, 0, 720, 526));
    EXPECT_EQ (screen().getBounds(), juce::Rectangle<int> (88, 307, 412, 130));
    EXPECT_EQ (panel().backgroundImage.getBounds(), juce::Rectangle<int> (0, 0, 720, 526));
    EXPECT_EQ (panel().bypassButton.getBounds(), juce::Rectangle<int> (485, 278, 147, 144));
    EXPECT_EQ (panel().modeButton.getBounds(), juce::Rectangle<int> (350, 87, 65, 23));
    EXPECT_EQ (panel().viewButton.getBounds(), juce::Rectangle<int> (550, 70, 100, 100));

    // The screen lies above the panel; every button takes clicks over its whole rectangle, even
    // where its picture is transparent or not drawn at all.
    EXPECT_GT (editor->getIndexOfChildComponent (&screen()), editor->getIndexOfChildComponent (&panel()));
    for (auto* button : { &panel().bypassButton, &panel().modeButton, &panel().viewButton })
    {
        const auto r = button->getLocalBounds();
        for (auto corner : { r.getTopLeft(), r.getBottomRight() - juce::Point<int> (1, 1), r.getCentre() })
            EXPECT_TRUE (static_cast<juce::Component*> (button)->hitTest (corner.x, corner.y)) << button->getBounds().toString();
    }
}

TEST_F (EditorTest, ModeLightFollowsModeEjectAndBypass)
{
    const auto bare = picture();
    const auto led = panel().ledArea.reduced (2);

    struct Case
    {
        const char* name;
        bool signedMode, ejectHeld, bypassed;
        juce::Colour over; // laid over the picture; transparent for none
    };

    const Case cases[] = {
        { "signed", true, false, false, juce::Colour (0x80dd0000u) },
        { "unsigned", false, false, false, juce::Colour (0x5000dd00u) },
        { "eject held", true, true, false, juce::Colours::transparentBlack },
        { "bypassed", true, false, true, veilColour },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        processor.signedMode = c.signedMode;
        processor.bypassed = c.bypassed;
        panel().modeButton.setState (c.ejectHeld ? juce::Button::buttonDown : juce::Button::buttonNormal);

        const auto image = snapshot (*editor);
        for (auto p : { led.getTopLeft(), led.getCentre(), led.getBottomRight() })
            EXPECT_TRUE (colourNear (image.getPixelAt (p.x, p.y), bare.getPixelAt (p.x, p.y).overlaidWith (c.over)));
    }
}

TEST_F (EditorTest, BypassVeilsTheWholeWindowAndTheScreenDrawsNothing)
{
    const auto bare = picture();

    // Points on the panel, inside the display window (where digits are) and on the badge.
    const juce::Point<int> panelPoints[] = { { 20, 20 }, { 250, 180 }, { 700, 510 }, { 60, 300 } };
    const auto digit = screen().getPosition() + screen().bitCells[4].bounds.getCentre();

    const auto clear = snapshot (*editor);
    for (auto p : panelPoints)
        EXPECT_TRUE (colourNear (clear.getPixelAt (p.x, p.y), bare.getPixelAt (p.x, p.y)));

    processor.bypassed = true;
    const auto veiled = snapshot (*editor);
    for (auto p : panelPoints)
        EXPECT_TRUE (colourNear (veiled.getPixelAt (p.x, p.y), bare.getPixelAt (p.x, p.y).overlaidWith (veilColour)));

    const auto badge = panel().viewButton.getBounds().getCentre();
    EXPECT_TRUE (colourNear (veiled.getPixelAt (badge.x, badge.y), clear.getPixelAt (badge.x, badge.y).overlaidWith (veilColour)));

    // Under the veil the display window shows the bare picture: no unlit or lit digits.
    EXPECT_TRUE (colourNear (veiled.getPixelAt (digit.x, digit.y), bare.getPixelAt (digit.x, digit.y).overlaidWith (veilColour)));

    const auto screenAlone = snapshot (screen());
    for (int y = 0; y < screenAlone.getHeight(); y += 3)
        for (int x = 0; x < screenAlone.getWidth(); x += 3)
            ASSERT_EQ (screenAlone.getPixelAt (x, y).getAlpha(), 0) << x << ", " << y;

    processor.bypassed = false;
    const auto again = snapshot (*editor);
    for (auto p : panelPoints)
        EXPECT_TRUE (colourNear (again.getPixelAt (p.x, p.y), bare.getPixelAt (p.x, p.y)));
}

// Mean absolute channel difference between the editor and the bare picture over a rectangle.
static double differenceFromPicture (const juce::Image& image, const juce::Image& bare, juce::Rectangle<int> r, juce::Colour over = {})
{
    double sum = 0.0;
    for (int y = r.getY(); y < r.getBottom(); ++y)
    {
        for (int x = r.getX(); x < r.getRight(); ++x)
        {
            const auto a = image.getPixelAt (x, y);
            const auto b = bare.getPixelAt (x, y).overlaidWith (over);
            sum += std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen()) + std::abs (a.getBlue() - b.getBlue());
        }
    }
    return sum / (3.0 * r.getWidth() * r.getHeight());
}

TEST_F (EditorTest, ButtonPicturesShowAtTheirOpacities)
{
    const auto bare = picture();
    const auto modeArea = panel().modeButton.getBounds();
    const auto switchArea = panel().bypassButton.getBounds().withTrimmedLeft (16); // clear of the screen's digits
    const auto badgeArea = panel().viewButton.getBounds();

    // Normal: the badge and the switch in its on position show, the pushed eject face does not.
    auto image = snapshot (*editor);
    EXPECT_GT (differenceFromPicture (image, bare, badgeArea), 10.0);
    EXPECT_GT (differenceFromPicture (image, bare, switchArea), 2.0);
    EXPECT_LT (differenceFromPicture (image, bare, modeArea), 1.5); // the cached picture rounds by one step

    // Eject held: its pushed face covers the picture's eject button.
    panel().modeButton.setState (juce::Button::buttonDown);
    image = snapshot (*editor);
    EXPECT_GT (differenceFromPicture (image, bare, modeArea), 2.0);
    panel().modeButton.setState (juce::Button::buttonNormal);

    // Bypassed: the switch picture vanishes and the picture's own (off) switch shows under the veil.
    processor.bypassed = true;
    image = snapshot (*editor);
    EXPECT_TRUE (panel().bypassButton.getToggleState());
    EXPECT_LT (differenceFromPicture (image, bare, switchArea, veilColour), 1.5);
}

TEST (EditorOpening, OnABypassedProcessorIsVeiledWithTheSwitchOffFromTheStart)
{
    parkPointer();
    VorlixAudioProcessor processor;
    processor.bypassed = true;
    VorlixAudioProcessorEditor editor (processor);

    EXPECT_TRUE (editor.background.bypassButton.getToggleState());

    const auto bare = snapshot (editor.background.backgroundImage);
    const auto image = snapshot (editor);
    EXPECT_TRUE (colourNear (image.getPixelAt (30, 30), bare.getPixelAt (30, 30).overlaidWith (veilColour)));
}

//==================================================================================================
// Panel buttons. Clicks go through JUCE's button machinery (triggerClick is delivered as a message).

static void click (juce::Button& button)
{
    button.triggerClick();
    ASSERT_TRUE (deliverPosted());
}

TEST_F (EditorTest, EjectFlipsTheModeAndWritesItToTheState)
{
    const auto& state = processor.valueTreeState.state;

    click (panel().modeButton);
    EXPECT_TRUE (processor.signedMode);
    EXPECT_TRUE (state.hasProperty ("mode"));
    EXPECT_TRUE ((bool) state.getProperty ("mode"));
    EXPECT_TRUE (processor.paramsChanged);

    click (panel().modeButton);
    EXPECT_FALSE (processor.signedMode);
    EXPECT_FALSE ((bool) state.getProperty ("mode"));
    EXPECT_FALSE (state.hasProperty ("bypass"));
}

TEST_F (EditorTest, BadgeFlipsTheViewAndWritesNothing)
{
    const auto before = processor.valueTreeState.state.createCopy();

    click (panel().viewButton);
    EXPECT_FALSE (processor.bitView);
    click (panel().viewButton);
    EXPECT_TRUE (processor.bitView);

    EXPECT_TRUE (processor.valueTreeState.state.isEquivalentTo (before));
}

TEST_F (EditorTest, SwitchAlwaysTogglesAndTheOtherButtonsAreIgnoredWhileBypassed)
{
    const auto& state = processor.valueTreeState.state;

    click (panel().bypassButton);
    EXPECT_TRUE (processor.bypassed);
    EXPECT_TRUE ((bool) state.getProperty ("bypass"));
    EXPECT_TRUE (panel().bypassButton.getToggleState());

    click (panel().modeButton);
    click (panel().viewButton);
    EXPECT_FALSE (processor.signedMode);
    EXPECT_TRUE (processor.bitView);
    EXPECT_FALSE (state.hasProperty ("mode"));

    click (panel().bypassButton);
    EXPECT_FALSE (processor.bypassed);
    EXPECT_FALSE ((bool) state.getProperty ("bypass"));
    EXPECT_FALSE (panel().bypassButton.getToggleState());
}

// A state restored behind the editor's back: the switch follows at a poll both ways, and the
// next click does what the switch shows.
TEST_F (EditorTest, SwitchFollowsBypassRestoredFromOutside)
{
    juce::MemoryBlock unbypassedState, bypassedState;
    processor.getStateInformation (unbypassedState);
    processor.valueTreeState.state.setProperty ("bypass", true, nullptr);
    processor.getStateInformation (bypassedState);
    processor.valueTreeState.state.removeProperty ("bypass", nullptr);

    processor.setStateInformation (bypassedState.getData(), (int) bypassedState.getSize());
    EXPECT_TRUE (pumpUntil ([this]
                            {
                                return panel().bypassButton.getToggleState();
                            }));
    EXPECT_TRUE (processor.bypassed);

    processor.setStateInformation (unbypassedState.getData(), (int) unbypassedState.getSize());
    EXPECT_TRUE (pumpUntil ([this]
                            {
                                return ! panel().bypassButton.getToggleState();
                            }));
    EXPECT_FALSE (processor.bypassed);

    const auto bare = picture();
    const auto image = snapshot (*editor);
    EXPECT_TRUE (colourNear (image.getPixelAt (30, 30), bare.getPixelAt (30, 30)));

    // The switch shows "on", so a click turns the plug-in off.
    click (panel().bypassButton);
    EXPECT_TRUE (processor.bypassed);
    EXPECT_TRUE (panel().bypassButton.getToggleState());
}

//==================================================================================================
// Number screen painting.

TEST_F (EditorTest, NewProcessorShowsEightGreenZeros)
{
    const auto image = snapshot (screen());
    for (int cell = 7; cell >= 0; --cell)
        expectCell (image, screen(), cell, "0", passColour);
}

TEST_F (EditorTest, BitViewShowsTheLastByteInModeColours)
{
    processor.lastByte = 0xa5;
    automate ("BIT 7", 2.0f); // bit 6, flip
    automate ("BIT 2", 3.0f); // bit 1, clear
    automate ("BIT 1", 3.0f); // bit 0, clear

    // Built before the modes changed: the colours must come from the current modes.
    const auto image = snapshot (screen());
    const juce::Colour colours[8] = { clearColour, clearColour, passColour, passColour, passColour, passColour, flipColour, passColour };

    for (int cell = 7; cell >= 0; --cell)
        expectCell (image, screen(), cell, ((0xa5 >> cell) & 1) != 0 ? "1" : "0", colours[cell]);
}

TEST_F (EditorTest, GainViewShowsHexPairsAndCaptions)
{
    struct Case
    {
        float pre, post, blend;
        const char* digits; // cells 7, 6, 4, 3, 1, 0
    };

    const Case cases[] = {
        { 1.0f, 2.0f, 0.0f, "80FF00" },
        { 0.5f, 0.0f, 0.5f, "400080" },
        { 0.0f, 1.0f, 1.0f, "0080FF" },
    };

    processor.bitView = false;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.digits);
        processor.setPreGain (c.pre);
        processor.setPostGain (c.post);
        processor.setBlend (c.blend);
        processor.updateParams();

        const auto image = snapshot (screen());
        const int cells[] = { 7, 6, 4, 3, 1, 0 };
        for (int k = 0; k < 6; ++k)
            expectCell (image, screen(), cells[k], juce::String::charToString ((juce::juce_wchar) c.digits[k]), hexColour);

        // Gap cells show only their unlit digit.
        for (int gap : { 5, 2 })
        {
            const auto bounds = screen().bitCells[(size_t) gap].bounds;
            const auto unlit = solidPixels (textPath (screen().segmentFont.withHeight (83.0f), "88888888", screen().digitArea), bounds, 1.5f);
            ASSERT_FALSE (unlit.empty());
            for (auto p : unlit)
                ASSERT_TRUE (colourNear (image.getPixelAt (p.x, p.y), unlitColour)) << "gap cell " << gap;
        }
    }

    // Each caption has pixels in the light grey; the bit view draws none there.
    const auto countGrey = [] (const juce::Image& image, juce::Rectangle<int> r)
    {
        int n = 0;
        for (int y = r.getY(); y < r.getBottom(); ++y)
            for (int x = r.getX(); x < r.getRight(); ++x)
                n += near (image.getPixelAt (x, y), hexColour, 12) ? 1 : 0;
        return n;
    };

    const juce::Rectangle<int> captions[] = { { 20, 100, 80, 20 }, { 162, 100, 100, 20 }, { 322, 100, 60, 20 } };
    const auto gains = snapshot (screen());
    processor.bitView = true;
    const auto bits = snapshot (screen());

    for (auto r : captions)
    {
        EXPECT_GT (countGrey (gains, r), 10) << r.toString();
        EXPECT_EQ (countGrey (bits, r), 0) << r.toString();
    }
}

TEST_F (EditorTest, PointerHighlightsTheCellsItIsOver)
{
    // x 352 belongs to cells 1 and 0, so both light up in the bit view; the screen is at (0, 0) of
    // the screen coordinates when it has no parent.
    editor->removeChildComponent (&screen());
    screen().setTopLeftPosition (0, 0);
    juce::Desktop::getInstance().getMainMouseSource().setScreenPosition ({ 352.5f, 40.0f });

    const auto image = snapshot (screen());
    expectCell (image, screen(), 1, "0", passColour, highlightColour);
    expectCell (image, screen(), 0, "0", passColour, highlightColour);
    expectCell (image, screen(), 2, "0", passColour);

    // Gain view: the blend pair as a whole, and a dragged pair wherever the pointer is.
    processor.bitView = false;
    screen().dragPreGain = true;
    const auto gains = snapshot (screen());
    expectCell (gains, screen(), 1, "F", hexColour, highlightColour);
    expectCell (gains, screen(), 0, "F", hexColour, highlightColour);
    expectCell (gains, screen(), 7, "8", hexColour, highlightColour);
    expectCell (gains, screen(), 6, "0", hexColour, highlightColour);
    expectCell (gains, screen(), 4, "8", hexColour);
    EXPECT_TRUE (screen().getMouseCursor() == juce::MouseCursor::PointingHandCursor);

    parkPointer();
    editor->addAndMakeVisible (screen());
    editor->resized();
}

// With no audio running the processor's working copies never follow the parameters; the screen
// shows the parameters all the same: after drags, after host automation, in both views.
TEST_F (EditorTest, ScreenShowsTheParametersWithNoAudioRunning)
{
    processor.bitView = false;
    const int cells[] = { 7, 6, 4, 3, 1, 0 };
    const auto expectDigits = [&] (const char* digits)
    {
        SCOPED_TRACE (digits);
        const auto image = snapshot (screen());
        for (int k = 0; k < 6; ++k)
            expectCell (image, screen(), cells[k], juce::String::charToString ((juce::juce_wchar) digits[k]), hexColour);
    };

    // Two drags of 100 pixels up on the pre gain pair: 1.0, 1.25, 1.5 (191.25, shown BF).
    drag (cellCentre (7), cellCentre (7) - juce::Point<float> (0.0f, 100.0f), 2, false);
    drag (cellCentre (7), cellCentre (7) - juce::Point<float> (0.0f, 100.0f), 2, false);
    ASSERT_NEAR (plain ("PRE GAIN"), 1.5f, 0.0015f);
    EXPECT_FLOAT_EQ (processor.preGain.load(), 1.0f);
    expectDigits ("BF80FF");

    // The host moves the other two, with no block between.
    for (const auto& [id, value] : { std::pair<const char*, float> { "POST GAIN", 0.5f }, { "BLEND", 0.25f } })
    {
        auto* parameter = processor.valueTreeState.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }
    expectDigits ("BF4040");

    // A bit mode set by the host shows in its colour, and a click goes on from it: flip to clear.
    processor.bitView = true;
    auto* bit6 = processor.valueTreeState.getParameter ("BIT 7");
    bit6->setValueNotifyingHost (bit6->convertTo0to1 (2.0f));
    expectCell (snapshot (screen()), screen(), 6, "0", flipColour);
    press (cellCentre (6));
    EXPECT_FLOAT_EQ (plain ("BIT 7"), 3.0f);
    expectCell (snapshot (screen()), screen(), 6, "0", clearColour);
}

//==================================================================================================
// Number screen mouse handling.

TEST_F (EditorTest, BitClicksCycleTheModeWithMasksParameterAndOneGesture)
{
    GestureLog gestures (processor);
    const int bit = 3;
    const auto mask = (std::uint8_t) (1u << bit);

    struct Step
    {
        int mode;
        bool flip, clear;
        juce::Colour colour;
    };

    const Step steps[] = {
        { 2, true, false, flipColour },
        { 3, true, true, clearColour }, // the flip bit stays until the parameters are read again
        { 1, false, false, passColour },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.mode);
        gestures.events.clear();
        press (cellCentre (bit));

        EXPECT_EQ (processor.bitModes[bit].load(), step.mode);
        EXPECT_EQ ((processor.flipMask & mask) != 0, step.flip);
        EXPECT_EQ ((processor.clearMask & mask) != 0, step.clear);
        EXPECT_FLOAT_EQ (plain ("BIT 4"), (float) step.mode);
        const std::vector<std::pair<int, bool>> oneGesture { { indexOf ("BIT 4"), true }, { indexOf ("BIT 4"), false } };
        EXPECT_EQ (gestures.events, oneGesture);
        expectCell (snapshot (screen()), screen(), bit, "0", step.colour);
    }

    // The refresh of the next block drops the leftover flip bit of the clear step.
    press (cellCentre (bit));
    press (cellCentre (bit));
    processor.updateParams();
    EXPECT_EQ (processor.flipMask & mask, 0);
    EXPECT_EQ (processor.clearMask & mask, mask);
}

TEST_F (EditorTest, BitClickEdgeCases)
{
    GestureLog gestures (processor);

    // x 352 is shared by cells 1 and 0: both advance, bit 1 first.
    press ({ 352.0f, 40.0f });
    EXPECT_EQ (processor.bitModes[1].load(), 2);
    EXPECT_EQ (processor.bitModes[0].load(), 2);
    ASSERT_EQ (gestures.events.size(), 4u);
    EXPECT_EQ (gestures.events[0].first, indexOf ("BIT 2"));
    EXPECT_EQ (gestures.events[2].first, indexOf ("BIT 1"));

    // Any mouse button acts like the left one.
    press (cellCentre (7), 1, juce::ModifierKeys::rightButtonModifier);
    press (cellCentre (6), 1, juce::ModifierKeys::middleButtonModifier);
    EXPECT_EQ (processor.bitModes[7].load(), 2);
    EXPECT_EQ (processor.bitModes[6].load(), 2);

    // Outside every cell only the drag origin moves; a drag in the bit view changes nothing.
    gestures.events.clear();
    press ({ 200.0f, 110.0f });
    EXPECT_FLOAT_EQ (screen().dragLastY, 110.0f);
    screen().mouseDrag (mouseEvent (screen(), { 352.0f, 0.0f }));
    EXPECT_TRUE (gestures.events.empty());
    EXPECT_FALSE (screen().dragPreGain || screen().dragPostGain || screen().dragBlend);

    // Bypassed: clicks change nothing.
    processor.bypassed = true;
    press (cellCentre (5));
    EXPECT_EQ (processor.bitModes[5].load(), 1);
    EXPECT_EQ (processor.flipMask.load(), 0xc3);
    EXPECT_TRUE (gestures.events.empty());
}

TEST_F (EditorTest, GainDragAddsUpAndClampsAtTheRangeEnds)
{
    processor.bitView = false;
    const auto blendPair = cellCentre (0);
    const auto prePair = cellCentre (7);

    struct Case
    {
        const char* name;
        const char* id;
        juce::Point<float> at;
        float start, pixelsUp;
        int steps;
        bool processing;
        float expected;
    };

    const Case cases[] = {
        { "blend up 100 px with audio", "BLEND", blendPair, 0.5f, 100.0f, 5, true, 0.75f },
        // With a stopped host the working copy stays put; the steps must still add up.
        { "blend up 100 px, host stopped", "BLEND", blendPair, 0.5f, 100.0f, 10, false, 0.75f },
        { "blend beyond the top", "BLEND", blendPair, 0.5f, 400.0f, 8, false, 1.0f },
        { "pre gain beyond the bottom", "PRE GAIN", prePair, 0.5f, -400.0f, 8, false, 0.0f },
        { "pre gain beyond the top", "PRE GAIN", prePair, 1.5f, 400.0f, 8, true, 2.0f },
        { "post gain down 200 px", "POST GAIN", cellCentre (3), 1.0f, -200.0f, 4, false, 0.5f },
        // The same travel in one-pixel steps: each step's 0.0025 must not be rounded on its own.
        { "pre gain up 100 px pixel by pixel", "PRE GAIN", prePair, 1.0f, 100.0f, 100, false, 1.25f },
        { "pre gain up 200 px pixel by pixel, with audio", "PRE GAIN", prePair, 1.0f, 200.0f, 200, true, 1.5f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        automate (c.id, c.start);

        drag (c.at, c.at - juce::Point<float> (0.0f, c.pixelsUp), c.steps, c.processing);
        EXPECT_NEAR (plain (c.id), c.expected, 0.0015f);
        EXPECT_FALSE (screen().dragPreGain || screen().dragPostGain || screen().dragBlend);
    }
}

TEST_F (EditorTest, DragIsARunOfShortGestures)
{
    processor.bitView = false;
    GestureLog gestures (processor);
    drag (cellCentre (4), cellCentre (4) - juce::Point<float> (0.0f, 30.0f), 3, false);

    const auto id = indexOf ("POST GAIN");
    const std::vector<std::pair<int, bool>> three { { id, true }, { id, false }, { id, true }, { id, false }, { id, true }, { id, false } };
    EXPECT_EQ (gestures.events, three);
}

TEST_F (EditorTest, DoublePressResetsToUnityInOneGestureAndArmsTheDrag)
{
    processor.bitView = false;
    GestureLog gestures (processor);

    struct Case
    {
        const char* id;
        int cell, clicks;
        float expected;
    };

    // A single press only arms the drag; two or three presses in a series reset.
    const Case cases[] = {
        { "PRE GAIN", 6, 1, 0.25f },
        { "PRE GAIN", 6, 2, 1.0f },
        { "POST GAIN", 4, 3, 1.0f },
        { "BLEND", 1, 2, 1.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.id) + " x" + std::to_string (c.clicks));
        automate (c.id, 0.25f);
        gestures.events.clear();

        press (cellCentre (c.cell), c.clicks);
        EXPECT_FLOAT_EQ (plain (c.id), c.expected);

        if (c.clicks > 1)
        {
            const std::vector<std::pair<int, bool>> one { { indexOf (c.id), true }, { indexOf (c.id), false } };
            EXPECT_EQ (gestures.events, one);
        }
        else
        {
            EXPECT_TRUE (gestures.events.empty());
        }

        EXPECT_TRUE (screen().dragPreGain || screen().dragPostGain || screen().dragBlend);
        screen().mouseUp (mouseEvent (screen(), cellCentre (c.cell)));
    }
}

TEST_F (EditorTest, GainViewWorksWhileBypassed)
{
    processor.bitView = false;
    processor.bypassed = true;

    press (cellCentre (7), 2);
    EXPECT_FLOAT_EQ (plain ("PRE GAIN"), 1.0f);

    drag (cellCentre (1), cellCentre (1) - juce::Point<float> (0.0f, -200.0f), 4, false);
    EXPECT_NEAR (plain ("BLEND"), 0.5f, 0.0015f);
}

// The pointing hand only over what takes a click; the arrow everywhere else.
TEST_F (EditorTest, CursorShowsWhatTakesAClick)
{
    const auto hand = juce::MouseCursor::PointingHandCursor;
    const auto arrow = juce::MouseCursor::NormalCursor;

    struct Case
    {
        bool bitView, bypassed;
        juce::Point<float> at;
        bool expectHand;
    };

    const Case cases[] = {
        { true, false, cellCentre (5), true },
        { true, false, { 200.0f, 110.0f }, false }, // below the cells
        { true, true, cellCentre (5), false },
        { false, false, cellCentre (6), true },
        { false, false, cellCentre (5), false }, // gap cell
        { false, false, cellCentre (2), false },
        { false, false, { 60.0f, 110.0f }, false }, // below the pre gain pair
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.at.toString() + (c.bitView ? " bits" : " gains") + (c.bypassed ? " bypassed" : ""));
        processor.bitView = c.bitView;
        processor.bypassed = c.bypassed;

        // Arrive from the opposite look, so that each move has to change the cursor.
        screen().setMouseCursor (c.expectHand ? arrow : hand);
        screen().mouseMove (mouseEvent (screen(), c.at));
        EXPECT_TRUE (screen().getMouseCursor() == (c.expectHand ? hand : arrow));
    }

    // After a drag ends away from the pairs the arrow comes back.
    processor.bitView = false;
    processor.bypassed = false;
    press (cellCentre (7));
    EXPECT_TRUE (screen().dragPreGain);
    screen().mouseUp (mouseEvent (screen(), { 60.0f, 120.0f }));
    EXPECT_TRUE (screen().getMouseCursor() == arrow);
}

TEST_F (EditorTest, HoveredCellAndExit)
{
    screen().mouseMove (mouseEvent (screen(), { 352.0f, 40.0f }));
    EXPECT_EQ (screen().hoveredCell, 0); // where cells overlap the lower index wins
    screen().mouseMove (mouseEvent (screen(), cellCentre (7)));
    EXPECT_EQ (screen().hoveredCell, 7);
    screen().mouseMove (mouseEvent (screen(), { 200.0f, 110.0f }));
    EXPECT_EQ (screen().hoveredCell, -1);
    screen().mouseMove (mouseEvent (screen(), cellCentre (2)));
    screen().mouseExit (mouseEvent (screen(), { 500.0f, 500.0f }));
    EXPECT_EQ (screen().hoveredCell, -1);
}

//==================================================================================================
// The screen's timer, observed on a real window. The test screen counts the timer's ticks and
// records the areas each tick asks to repaint. The window system's exposes paint the window
// without asking, so they never pass for the timer's work, however late they come.

// JUCE hands every repaint request of a component to its cached image first, which makes this the
// one place that sees the areas asked for. A desktop window is painted by its peer, not through
// paint() here; the component draws itself as it would without it.
struct RepaintRequests : juce::CachedComponentImage
{
    explicit RepaintRequests (juce::Component& c)
        : owner (c)
    {
    }

    void paint (juce::Graphics& g) override { owner.paintEntireComponent (g, false); }
    bool invalidateAll() override { return invalidate (owner.getLocalBounds()); }
    void releaseResources() override {}

    bool invalidate (const juce::Rectangle<int>& area) override
    {
        if (onRequest != nullptr)
            onRequest (area);
        return true;
    }

    juce::Component& owner;
    std::function<void (juce::Rectangle<int>)> onRequest;
};

struct WatchedScreen : NumberScreen
{
    explicit WatchedScreen (VorlixAudioProcessor& p)
        : NumberScreen (p)
    {
        auto requests = std::make_unique<RepaintRequests> (*this);
        requests->onRequest = [this] (juce::Rectangle<int> area)
        {
            if (inTick)
                ticks.back().push_back (area);
        };
        setCachedComponentImage (requests.release());
    }

    void timerCallback() override
    {
        ticks.emplace_back();
        inTick = true;
        NumberScreen::timerCallback();
        inTick = false;
    }

    std::vector<juce::Rectangle<int>> requests() const
    {
        std::vector<juce::Rectangle<int>> all;
        for (const auto& tick : ticks)
            all.insert (all.end(), tick.begin(), tick.end());
        return all;
    }

    void reset() { ticks.clear(); }

    // The areas asked for, one list per tick since the last reset.
    std::vector<std::vector<juce::Rectangle<int>>> ticks;
    bool inTick = false;
};

void setPlain (VorlixAudioProcessor& p, const juce::String& id, float value)
{
    auto* parameter = p.valueTreeState.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

class ScreenTimerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        show (screen, 0);
    }

    static void show (WatchedScreen& s, int y)
    {
        s.setBounds (0, y, 412, 130);
        s.addToDesktop (0);
        s.setVisible (true);
    }

    // Pumps until the screen's timer has run n more times.
    static void runTicks (WatchedScreen& s, int n)
    {
        const auto target = s.ticks.size() + (size_t) n;
        ASSERT_TRUE (pumpUntil ([&]
                                {
                                    return s.ticks.size() >= target;
                                }))
            << "the timer ran " << s.ticks.size() << " of " << target << " times";
    }

    // Pumps until a tick of the screen's timer asks for nothing (the cells show what the processor
    // holds), then forgets its ticks; false when that never happens.
    static bool waitForQuiet (WatchedScreen& s)
    {
        s.reset();
        const bool quiet = pumpUntil ([&]
                                      {
                                          return ! s.ticks.empty() && s.ticks.back().empty() && ! s.inTick;
                                      });
        s.reset();
        return quiet;
    }

    // The window is up, the pointer is away from it and the timer has gone quiet.
    void settle()
    {
        parkPointerAwayFrom ({ &screen });
        ASSERT_TRUE (pumpUntil ([this]
                                {
                                    return screen.isShowing() && screen.getPeer() != nullptr;
                                }));
        ASSERT_TRUE (waitForQuiet (screen));
    }

    VorlixAudioProcessor processor;
    WatchedScreen screen { processor };
};

TEST_F (ScreenTimerTest, RepaintsOnlyTheCellsWithinTwoTicksOfAChange)
{
    const juce::Rectangle<int> cells (10, 12, 391, 70);

    struct Case
    {
        const char* name;
        std::function<void (VorlixAudioProcessor&)> change;
    };

    const Case cases[] = {
        { "last sample", [] (VorlixAudioProcessor& p)
          {
              p.lastSample = 0.25f;
          } },
        { "view", [] (VorlixAudioProcessor& p)
          {
              p.bitView = ! p.bitView;
          } },
        { "last byte", [] (VorlixAudioProcessor& p)
          {
              p.lastByte = 0x5a;
          } },
        // The parameters as the host sets them, with no block processed after.
        { "pre gain", [] (VorlixAudioProcessor& p)
          {
              setPlain (p, "PRE GAIN", 0.5f);
          } },
        { "post gain", [] (VorlixAudioProcessor& p)
          {
              setPlain (p, "POST GAIN", 1.5f);
          } },
        { "blend", [] (VorlixAudioProcessor& p)
          {
              setPlain (p, "BLEND", 0.25f);
          } },
        { "bit mode from the host", [] (VorlixAudioProcessor& p)
          {
              setPlain (p, "BIT 2", 3.0f);
          } },
        { "bit mode", [] (VorlixAudioProcessor& p)
          {
              p.setBitSet (BitSelect::clear, 4);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_NO_FATAL_FAILURE (settle());
        c.change (processor);
        runTicks (screen, 2);
        const auto asked = screen.requests();
        EXPECT_FALSE (asked.empty());
        for (auto area : asked)
            EXPECT_TRUE (cells.contains (area)) << area.toString();

        // And once drawn, nothing more while nothing changes.
        screen.reset();
        runTicks (screen, 4);
        EXPECT_TRUE (screen.requests().empty());
    }
}

TEST_F (ScreenTimerTest, StaysIdleWhileBypassedOrWhenOnlyThePointerMovesOffTheCells)
{
    settle();
    processor.bypassed = true;
    processor.lastSample = 0.5f;
    processor.lastByte = 0x11;
    runTicks (screen, 4);
    EXPECT_TRUE (screen.requests().empty());

    processor.bypassed = false;
    settle();

    // Real pointer motion over the window but below the cells (the window manager decides where
    // the window is), a tick at every stop.
    auto mouse = juce::Desktop::getInstance().getMainMouseSource();
    for (int x = 40; x <= 360; x += 40)
    {
        mouse.setScreenPosition (screen.localPointToGlobal (juce::Point<float> ((float) x, 110.0f)));
        runTicks (screen, 1);
    }
    EXPECT_EQ (screen.hoveredCell, -1);
    EXPECT_TRUE (screen.requests().empty());
}

TEST_F (ScreenTimerTest, NaNSampleRepaintsOnEveryTick)
{
    settle();
    processor.lastSample = std::numeric_limits<float>::quiet_NaN();
    runTicks (screen, 4);
    ASSERT_GE (screen.ticks.size(), 4u);
    for (const auto& tick : screen.ticks)
        EXPECT_EQ (tick.size(), 8u);
}

// Each screen remembers what it showed; two instances with different constant input must both go
// quiet rather than keep setting off each other's repaints.
TEST_F (ScreenTimerTest, TwoInstancesDoNotShareTheirMemory)
{
    VorlixAudioProcessor other;
    WatchedScreen otherScreen { other };
    show (otherScreen, 200);
    parkPointerAwayFrom ({ &screen, &otherScreen });

    processor.lastSample = 0.5f;
    other.lastSample = -0.25f;
    processor.lastByte = 0x40;
    other.lastByte = 0xe0;

    EXPECT_TRUE (waitForQuiet (screen));
    EXPECT_TRUE (waitForQuiet (otherScreen));
    runTicks (screen, 4);
    runTicks (otherScreen, 4);
    EXPECT_TRUE (screen.requests().empty());
    EXPECT_TRUE (otherScreen.requests().empty());
}
} // namespace
