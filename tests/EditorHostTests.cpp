// SPDX-License-Identifier: GPL-3.0-or-later
// The editor of the built bundle in a real host window under X: real pointer clicks (xdotool), the
// effects read back through the host, a screenshot, and repeated opening with audio running.

#include "HostedEditorTestUtils.h"
#include "PluginHost.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

namespace
{
using vorlix::test::bundlePath;
using vorlix::test::run;

// Where a window's origin is on the screen, whatever frame the window manager put around it.
juce::Point<int> rootPosition (::Window window)
{
    // Each call uses its own connection and closes it before returning. Without a display the
    // result is (0, 0), which looks like a real position, so callers must judge by what they then
    // find there.
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return {};

    int x = 0, y = 0;
    ::Window child = 0;
    // The server maps the window's own (0, 0) to root coordinates, which holds even when the
    // window manager has put it inside a frame. The child output is required by the call but not
    // used.
    XTranslateCoordinates (display, window, DefaultRootWindow (display), 0, 0, &x, &y, &child);
    XCloseDisplay (display);
    return { x, y };
}

// One pixel of the screen as the X server holds it now (the test server's screen is TrueColor).
juce::Colour screenPixel (juce::Point<int> at)
{
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return {};

    // If the capture gives no image, this stays transparent black, so a wait for a bright or red
    // pixel simply goes on.
    juce::Colour colour;
    if (auto* image = XGetImage (display, DefaultRootWindow (display), at.x, at.y, 1, 1, AllPlanes, ZPixmap))
    {
        const auto pixel = XGetPixel (image, 0, 0);
        // Value and mask shift together until the mask's lowest set bit reaches bit 0. For pixel
        // 0x204060 and green mask 0xff00, 0x4000 shifts eight times to 0x40. A zero mask skips the
        // loop and gives 0.
        const auto channel = [pixel] (unsigned long mask)
        {
            auto value = pixel & mask;
            for (; mask != 0 && (mask & 1) == 0; mask >>= 1)
                value >>= 1;
            return (juce::uint8) value;
        };
        colour = juce::Colour (channel (image->red_mask), channel (image->green_mask), channel (image->blue_mask));
        XDestroyImage (image);
    }

    XCloseDisplay (display);
    return colour;
}

// A rectangle of the screen as the X server holds it now.
juce::Image screenArea (juce::Rectangle<int> area)
{
    // The image starts out black, so a failed capture gives a black picture of the right size,
    // whereas a missing display gives an invalid image.
    juce::Image result (juce::Image::RGB, area.getWidth(), area.getHeight(), true);
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return {};

    if (auto* image = XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(), (unsigned) area.getWidth(), (unsigned) area.getHeight(), AllPlanes, ZPixmap))
    {
        for (int y = 0; y < area.getHeight(); ++y)
            for (int x = 0; x < area.getWidth(); ++x)
            {
                const auto pixel = XGetPixel (image, x, y);
                // Unlike screenPixel, this takes a fixed layout of eight bits per channel, with
                // red highest and blue lowest.
                result.setPixelAt (x, y, juce::Colour ((juce::uint8) ((pixel >> 16) & 0xff), (juce::uint8) ((pixel >> 8) & 0xff), (juce::uint8) (pixel & 0xff)));
            }
        XDestroyImage (image);
    }

    XCloseDisplay (display);
    return result;
}

bool samePixels (const juce::Image& a, const juce::Image& b)
{
    // Two invalid images do not count as the same, so captures that both failed cannot pass for a
    // steady picture. An invalid b is caught by its empty bounds.
    if (! a.isValid() || a.getBounds() != b.getBounds())
        return false;

    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;

    return true;
}

class HostedEditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown still runs, which is why it
        // checks the plug-in for null.
        ASSERT_TRUE (bundlePath().isDirectory()) << "VORLIX_VST3 must name the built bundle";
        juce::String error;
        plugin = vorlix::host::loadPlugin (bundlePath(), 44100.0, 512, error);
        ASSERT_NE (plugin, nullptr) << error;
        // The 512 samples match the buffer of the audio thread in the last test; larger blocks
        // would need a larger value here.
        plugin->prepareToPlay (44100.0, 512);
    }

    void TearDown() override
    {
        if (plugin != nullptr)
            plugin->releaseResources();
    }

    // The caller owns the editor and must destroy it before the plug-in goes. Only one may be open
    // at a time, since createEditorIfNeeded returns the active editor when there is one, and two
    // owners would delete it twice.
    std::unique_ptr<juce::AudioProcessorEditor> openWindow()
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        if (editor == nullptr)
            return nullptr;

        editor->setTopLeftPosition (40, 40);
        // This creates the native window; until then getPeer returns null and there is no X window
        // to click.
        editor->addToDesktop (0);
        editor->setVisible (true);
        return editor;
    }

    std::unique_ptr<juce::AudioPluginInstance> plugin;
};

TEST_F (HostedEditorTest, RealClicksChangeModeBitAndBypass)
{
    auto editor = openWindow();
    ASSERT_NE (editor, nullptr);
    // The click points below are fixed pixels in a layout of this size, so a scaled editor would
    // put the controls elsewhere.
    EXPECT_EQ (editor->getWidth(), 720);
    EXPECT_EQ (editor->getHeight(), 526);

    ASSERT_NE (editor->getPeer(), nullptr);
    const auto window = (::Window) reinterpret_cast<std::uintptr_t> (editor->getPeer()->getNativeHandle());
    const auto windowId = juce::String ((juce::uint64) window);

    // The plug-in's picture is on the screen (the window manager has placed the window and the
    // plug-in has painted into it) before the pointer goes anywhere.
    const auto onScreen = [&] (int x, int y)
    {
        // The position is asked for on each call because the window manager may still move the
        // window after it is shown.
        return screenPixel (rootPosition (window) + juce::Point<int> (x, y));
    };
    ASSERT_TRUE (vorlix::host::pumpMessageLoopUntil ([&]
                                                     {
                                                         return onScreen (20, 20).getBrightness() > 0.4f;
                                                     }))
        << "the editor never showed; the screen has " << onScreen (20, 20).toDisplayString (true);

    // Clicks at points in the editor's own pixels, moved there first so that JUCE sees the pointer
    // arrive before the button goes down, and spaced so that no two make a double click.
    const auto clickAt = [&] (int x, int y)
    {
        EXPECT_TRUE (run ({ "xdotool", "mousemove", "--window", windowId, juce::String (x), juce::String (y) }));
        // This thread also runs the message loop, so the waits pump it; a plain sleep would leave
        // the pointer events undelivered.
        vorlix::host::pumpMessageLoop (150);
        EXPECT_TRUE (run ({ "xdotool", "click", "1" }));
        vorlix::host::pumpMessageLoop (500);
    };
    // A missing state reads as false, so a wait for a set attribute keeps polling until a state
    // arrives.
    const auto stateSays = [&] (const char* attribute)
    {
        auto state = vorlix::host::getPluginXml (*plugin);
        return state != nullptr && state->getBoolAttribute (attribute);
    };

    auto* bit4 = vorlix::host::findParameter (*plugin, "BIT 4");
    ASSERT_NE (bit4, nullptr);
    EXPECT_FLOAT_EQ (bit4->getValue(), 0.0f);

    auto before = vorlix::host::getPluginXml (*plugin);
    ASSERT_NE (before, nullptr);
    EXPECT_FALSE (before->getBoolAttribute ("mode"));

    clickAt (350 + 32, 87 + 11); // the eject button
    EXPECT_TRUE (vorlix::host::pumpMessageLoopUntil ([&]
                                                     {
                                                         return stateSays ("mode");
                                                     }))
        << "the eject click never reached the plug-in";

    // The sums are the screen's corner, the cell's offset in it and half of a cell 49 wide and 70
    // high, giving (318, 354).
    clickAt (88 + 206 + 24, 307 + 12 + 35); // the cell of bit 3, which is "BIT 4"
    EXPECT_TRUE (vorlix::host::pumpMessageLoopUntil ([&]
                                                     {
                                                         // One click moves the parameter from mode 1 to mode
                                                         // 2, and (2 - 1) / (3 - 1) is 0.5 in the host's
                                                         // normalised range.
                                                         return std::abs (bit4->getValue() - 0.5f) < 1.0e-4f;
                                                     }))
        << "the cell click never reached the plug-in";

    auto after = vorlix::host::getPluginXml (*plugin);
    ASSERT_NE (after, nullptr);
    EXPECT_TRUE (after->getBoolAttribute ("mode"));
    EXPECT_FALSE (after->getBoolAttribute ("bypass"));
    EXPECT_NEAR (bit4->getValue(), 0.5f, 1.0e-4f); // mode 2 of 1 to 3

    // The saved state keeps the plain value 2, not the normalised 0.5 that the host reads.
    auto* bitParam = after->getChildByAttribute ("id", "BIT 4");
    ASSERT_NE (bitParam, nullptr);
    EXPECT_DOUBLE_EQ (bitParam->getDoubleAttribute ("value"), 2.0);

    // A picture of the whole screen, kept in the build folder; its light window shows the signed red
    // once the plug-in has repainted it.
    const auto showsRed = [] (juce::Colour c)
    {
        // The margin of 40 keeps a slightly warm grey from passing as red.
        return c.getRed() > c.getGreen() + 40;
    };
    EXPECT_TRUE (vorlix::host::pumpMessageLoopUntil ([&]
                                                     {
                                                         return showsRed (onScreen (133, 99));
                                                     }))
        << "the light never turned red; the screen has " << onScreen (133, 99).toDisplayString (true);
    const auto shot = juce::File::getCurrentWorkingDirectory().getChildFile ("editor-e2e.png");
    // An old picture is removed first, so that one from an earlier run cannot be loaded in place
    // of this capture.
    shot.deleteFile();
    ASSERT_TRUE (run ({ "import", "-window", "root", shot.getFullPathName() }));
    const auto image = juce::ImageFileFormat::loadFrom (shot);
    ASSERT_TRUE (image.isValid());

    // The capture covers the root window, so points in the editor need the window's screen
    // position added.
    const auto origin = rootPosition (window);
    const auto light = image.getPixelAt (origin.x + 133, origin.y + 99);
    const auto panel = image.getPixelAt (origin.x + 20, origin.y + 20);
    EXPECT_TRUE (showsRed (light)) << light.toDisplayString (true);
    EXPECT_GT (panel.getBrightness(), 0.4f) << "the window is not where the pointer went";

    clickAt (485 + 73, 278 + 72); // the power switch
    EXPECT_TRUE (vorlix::host::pumpMessageLoopUntil ([&]
                                                     {
                                                         return stateSays ("bypass");
                                                     }));

    // The same point switches bypass off again. The wait above must see it on first, or the two
    // clicks could not be told apart.
    clickAt (485 + 73, 278 + 72);
    EXPECT_TRUE (vorlix::host::pumpMessageLoopUntil ([&]
                                                     {
                                                         return ! stateSays ("bypass");
                                                     }));
    // stateSays also gives false when there is no state, so the wait for bypass to end would
    // accept that; this line makes sure a state is still there.
    EXPECT_NE (vorlix::host::getPluginXml (*plugin), nullptr);
}

// With no block processed at all, the gain view draws what the host has set.
TEST_F (HostedEditorTest, GainViewFollowsTheHostWithNoAudio)
{
    auto editor = openWindow();
    ASSERT_NE (editor, nullptr);
    ASSERT_NE (editor->getPeer(), nullptr);
    const auto window = (::Window) reinterpret_cast<std::uintptr_t> (editor->getPeer()->getNativeHandle());
    const auto windowId = juce::String ((juce::uint64) window);
    ASSERT_TRUE (vorlix::host::pumpMessageLoopUntil ([&]
                                                     {
                                                         return screenPixel (rootPosition (window) + juce::Point<int> (20, 20)).getBrightness() > 0.4f;
                                                     }))
        << "the editor never showed";

    // The pre gain pair, cells 7 and 6 of the screen at (88, 307); the pointer stays on the badge.
    const auto pair = [&]
    {
        // Two cells of 49 by 70 side by side make the 98 by 70 area, starting at (98, 319) in the
        // window.
        return screenArea (juce::Rectangle<int> (88 + 10, 307 + 12, 98, 70) + rootPosition (window));
    };
    // Taken before the badge is clicked, as the picture that the gain view must differ from.
    const auto unity = pair();

    // What the pair shows once it has stopped changing (the panel and the screen's timer repaint
    // parts of it at different moments), when that meets the condition.
    juce::Image settled;
    // Two captures 150 ms apart must be equal before the condition is asked, so a half-repainted
    // pair cannot satisfy it. The last capture stays in settled for the caller, also after a
    // timeout.
    const auto settlesOn = [&] (const std::function<bool (const juce::Image&)>& wanted)
    {
        return vorlix::host::pumpMessageLoopUntil ([&]
                                                   {
                                                       const auto first = pair();
                                                       vorlix::host::pumpMessageLoop (150);
                                                       settled = pair();
                                                       return samePixels (first, settled) && wanted (settled);
                                                   });
    };

    EXPECT_TRUE (run ({ "xdotool", "mousemove", "--window", windowId, "600", "120" }));
    vorlix::host::pumpMessageLoop (150);
    EXPECT_TRUE (run ({ "xdotool", "click", "1" }));
    ASSERT_TRUE (settlesOn ([&] (const juce::Image& shown)
                            {
                                return ! samePixels (shown, unity);
                            }))
        << "the badge click never showed the gain view";
    // Later waits assign new images to settled and do not draw into this one, so the copy keeps
    // showing the first gain picture.
    const auto shown80 = settled;

    auto* preGain = vorlix::host::findParameter (*plugin, "PRE GAIN");
    ASSERT_NE (preGain, nullptr);
    // The value is set from the host's side and this test never calls processBlock, so the display
    // has to pick up the change without an audio block.
    preGain->setValueNotifyingHost (0.75f); // 1.5 of 0 to 2, shown BF
    EXPECT_TRUE (settlesOn ([&] (const juce::Image& shown)
                            {
                                return ! samePixels (shown, shown80);
                            }))
        << "the display stayed at 80";

    preGain->setValueNotifyingHost (0.5f);
    // Back at 0.5, a gain of 1.0, the pair must match the first gain picture pixel for pixel, not
    // merely change again.
    EXPECT_TRUE (settlesOn ([&] (const juce::Image& shown)
                            {
                                return samePixels (shown, shown80);
                            }))
        << "the display did not come back to 80";
}

// A drag sets the value from the travel since the press: 100 pixels up give the same value in one
// motion event as in a hundred.
TEST_F (HostedEditorTest, GainDragFollowsThePointerAtAnySpeed)
{
    auto editor = openWindow();
    ASSERT_NE (editor, nullptr);
    ASSERT_NE (editor->getPeer(), nullptr);
    const auto window = (::Window) reinterpret_cast<std::uintptr_t> (editor->getPeer()->getNativeHandle());
    const auto windowId = juce::String ((juce::uint64) window);
    ASSERT_TRUE (vorlix::host::pumpMessageLoopUntil ([&]
                                                     {
                                                         return screenPixel (rootPosition (window) + juce::Point<int> (20, 20)).getBrightness() > 0.4f;
                                                     }))
        << "the editor never showed";

    auto* preGain = vorlix::host::findParameter (*plugin, "PRE GAIN");
    ASSERT_NE (preGain, nullptr);
    EXPECT_TRUE (run ({ "xdotool", "mousemove", "--window", windowId, "600", "120", "click", "1" })); // the badge: gain view
    vorlix::host::pumpMessageLoop (500);

    struct Drag
    {
        const char* name;
        int steps; // of 100 / steps pixels each
    };
    for (const auto& drag : { Drag { "one step", 1 }, Drag { "ten steps", 10 }, Drag { "pixel by pixel", 100 } })
    {
        SCOPED_TRACE (drag.name);
        preGain->setValueNotifyingHost (0.5f); // 1.0
        vorlix::host::pumpMessageLoop (200);

        // The pre gain pair (cells 7 and 6 of the screen at 88, 307), from its middle upwards.
        juce::StringArray command { "xdotool", "mousemove", "--window", windowId, "137", "380", "sleep", "0.2", "mousedown", "1" };
        for (int i = 0; i < drag.steps; ++i)
            command.addArray ({ "sleep", "0.01", "mousemove_relative", "--", "0", juce::String (-100 / drag.steps) });
        command.addArray ({ "sleep", "0.2", "mouseup", "1" });
        EXPECT_TRUE (run (command));
        EXPECT_TRUE (vorlix::host::pumpMessageLoopUntil ([&]
                                                         {
                                                             return std::abs (preGain->getValue() * 2.0f - 1.25f) < 0.0015f;
                                                         }))
            << "the pre gain is " << preGain->getValue() * 2.0f << ", not 1.25";
        vorlix::host::pumpMessageLoop (600); // no two presses make a double click
    }
}

TEST_F (HostedEditorTest, OpenAndCloseFiftyTimesWithAudioRunning)
{
    // These three are shared by the audio thread and the test thread, so they are atomic.
    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 };
    std::atomic<bool> finite { true };

    // The thread uses this function's locals and the plug-in by reference, so it must be joined
    // before they go. The loop below therefore breaks on failure instead of asserting: an early
    // return would destroy a joinable thread and end the process.
    std::thread audio ([&]
                       {
                           juce::AudioBuffer<float> buffer (2, 512);
                           juce::MidiBuffer midi;
                           float phase = 0.0f;

                           while (running)
                           {
                               // processBlock overwrites the buffer, so the sine is written anew
                               // for each block, while phase carries on to keep it continuous
                               // across blocks.
                               for (int i = 0; i < buffer.getNumSamples(); ++i)
                               {
                                   const auto s = 0.5f * std::sin (phase);
                                   phase += 0.05f;
                                   buffer.setSample (0, i, s);
                                   buffer.setSample (1, i, s);
                               }

                               plugin->processBlock (buffer, midi);

                               // Once cleared, the flag stays false, so one bad sample in any
                               // block is enough to fail the test.
                               for (int i = 0; i < buffer.getNumSamples(); ++i)
                                   if (! std::isfinite (buffer.getSample (0, i)))
                                       finite = false;

                               ++blocks;
                               // A 512-sample block lasts about 11.6 ms at 44.1 kHz, so with this
                               // pause blocks can come faster than in real time and overlap more
                               // of the opening and closing.
                               std::this_thread::sleep_for (std::chrono::milliseconds (2));
                           }
                       });

    int opened = 0;
    for (int round = 0; round < 50; ++round)
    {
        auto editor = openWindow();
        if (editor == nullptr)
            break;

        // An editor of the wrong size is not counted, so the total of 50 checks both opening and
        // size.
        opened += editor->getWidth() == 720 && editor->getHeight() == 526 ? 1 : 0;
        // Pumping gives the editor time to paint while audio runs; the shorter pump after the
        // reset handles messages still queued once it is gone.
        vorlix::host::pumpMessageLoop (40);
        editor.reset();
        vorlix::host::pumpMessageLoop (10);
    }

    running = false;
    // After the join no block is in progress, so the results are final and TearDown can release
    // the plug-in's resources.
    audio.join();

    EXPECT_EQ (opened, 50);
    EXPECT_GT (blocks.load(), 50);
    EXPECT_TRUE (finite);
    // Destroying an editor must also clear the processor's record of it, or the next
    // createEditorIfNeeded would return a dead one.
    EXPECT_EQ (plugin->getActiveEditor(), nullptr);
    EXPECT_NE (vorlix::host::getPluginXml (*plugin), nullptr);
}
} // namespace
