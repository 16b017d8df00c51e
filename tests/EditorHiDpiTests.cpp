// SPDX-License-Identifier: GPL-3.0-or-later
// The editor of the built bundle on a dense screen: the host takes the desktop scale from Xft.dpi
// and hands it to the plug-in as the VST3 content scale factor. The plug-in's X window is
// measured, read back from the server and clicked where its controls now lie. Needs an X server of
// its own whose Xft.dpi is 192 (scripts/with-xvfb --dpi 192), since it sets the pointer and the dpi.

#include "HostedEditorTestUtils.h"
#include "PluginHost.h"

#include <BinaryData.h>
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace
{
using vorlix::test::bundlePath;
using vorlix::test::run;

struct DisplayCloser
{
    void operator() (Display* d) const { XCloseDisplay (d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr openDisplay()
{
    return DisplayPtr (XOpenDisplay (nullptr));
}

// Xft.dpi from the server's resource database, read on a fresh connection so that a change made
// with xrdb is seen; 0 when it is not set.
double xftDpi()
{
    auto display = openDisplay();
    const char* resources = display != nullptr ? XResourceManagerString (display.get()) : nullptr;
    if (resources == nullptr)
        return 0.0;

    XrmInitialize();
    auto database = XrmGetStringDatabase (resources);
    char* type = nullptr;
    XrmValue value {};
    double dpi = 0.0;

    if (XrmGetResource (database, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr)
        dpi = juce::String (value.addr).getDoubleValue();

    XrmDestroyDatabase (database);
    return dpi;
}

bool setXftDpi (int dpi)
{
    return run ({ "sh", "-c", "echo 'Xft.dpi: " + juce::String (dpi) + "' | xrdb -merge -" });
}

// The plug-in's own window: the XEmbed client inside the host's window (both carry _XEMBED_INFO).
::Window findPluginWindow (Display* display, ::Window hostWindow)
{
    const auto embedInfo = XInternAtom (display, "_XEMBED_INFO", True);
    std::vector<::Window> pending { hostWindow };

    while (! pending.empty())
    {
        const auto w = pending.back();
        pending.pop_back();

        if (w != hostWindow && embedInfo != None)
        {
            int count = 0;
            auto* atoms = XListProperties (display, w, &count);
            const bool embedded = atoms != nullptr && std::find (atoms, atoms + count, embedInfo) != atoms + count;
            XFree (atoms);

            if (embedded)
                return w;
        }

        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree (display, w, &root, &parent, &children, &n) != 0)
        {
            pending.insert (pending.end(), children, children + n);
            XFree (children);
        }
    }

    return 0;
}

juce::Rectangle<int> windowGeometry (Display* display, ::Window w)
{
    XWindowAttributes attributes {};
    if (XGetWindowAttributes (display, w, &attributes) == 0)
        return {};

    return { attributes.x, attributes.y, attributes.width, attributes.height };
}

// What the server shows of the window, pixel for pixel.
juce::Image grab (Display* display, ::Window w)
{
    const auto size = windowGeometry (display, w);
    auto* xImage = XGetImage (display, w, 0, 0, (unsigned) size.getWidth(), (unsigned) size.getHeight(), AllPlanes, ZPixmap);
    if (xImage == nullptr)
        return {};

    const auto channel = [] (unsigned long pixel, unsigned long mask)
    {
        int shift = 0;
        while (mask != 0 && (mask & 1) == 0)
        {
            mask >>= 1;
            ++shift;
        }
        return (juce::uint8) ((pixel >> shift) & mask);
    };

    juce::Image image (juce::Image::RGB, size.getWidth(), size.getHeight(), false);
    {
        juce::Image::BitmapData out (image, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < size.getHeight(); ++y)
        {
            for (int x = 0; x < size.getWidth(); ++x)
            {
                const auto pixel = XGetPixel (xImage, x, y);
                out.setPixelColour (x, y, juce::Colour (channel (pixel, xImage->red_mask), channel (pixel, xImage->green_mask), channel (pixel, xImage->blue_mask)));
            }
        }
    }

    XDestroyImage (xImage);
    return image;
}

// The editor picture as embedded in the module, through libpng.
juce::Image panelPicture()
{
    juce::PNGImageFormat png;
    juce::MemoryInputStream in (BinaryData::vorlix_gui_png, (size_t) BinaryData::vorlix_gui_pngSize, false);
    return png.decodeImage (in);
}

// The blur a scale-unaware editor would show: the picture brought down to the editor's logical
// size, then enlarged by the graphics context to the window's pixels.
juce::Image upscaledFromLogical (const juce::Image& picture, float scale)
{
    juce::Image logical (juce::Image::RGB, 720, 526, true);
    {
        juce::Graphics g (logical);
        g.drawImage (picture, logical.getBounds().toFloat(), juce::RectanglePlacement::stretchToFit);
    }

    juce::Image physical (juce::Image::RGB, juce::roundToInt (720 * scale), juce::roundToInt (526 * scale), true);
    juce::Graphics g (physical);
    g.drawImageTransformed (logical, juce::AffineTransform::scale (scale));
    return physical;
}

// Mean absolute difference per channel (0 to 255) over an area of two images.
double meanDifference (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    double sum = 0.0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
    {
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
            sum += std::abs (p.getRed() - q.getRed()) + std::abs (p.getGreen() - q.getGreen()) + std::abs (p.getBlue() - q.getBlue());
        }
    }
    return sum / (3.0 * area.getWidth() * area.getHeight());
}

float meanBrightness (const juce::Image& image, juce::Rectangle<int> area)
{
    float sum = 0.0f;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            sum += image.getPixelAt (x, y).getPerceivedBrightness();
    return sum / (float) (area.getWidth() * area.getHeight());
}

juce::Rectangle<int> physical (juce::Rectangle<int> logical, float scale)
{
    return logical.toFloat().transformedBy (juce::AffineTransform::scale (scale)).getSmallestIntegerContainer();
}

class HiDpiEditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (bundlePath().isDirectory()) << "VORLIX_VST3 must name the built bundle";
        display = openDisplay();
        ASSERT_NE (display, nullptr) << "no X server";

        juce::String error;
        plugin = vorlix::host::loadPlugin (bundlePath(), 44100.0, 512, error);
        ASSERT_NE (plugin, nullptr) << error;
        plugin->prepareToPlay (44100.0, 512);
    }

    void TearDown() override
    {
        editor.reset();
        vorlix::host::pumpMessageLoop (100);
        if (plugin != nullptr)
            plugin->releaseResources();
    }

    // Opens the editor in a host window at the scale of the given dpi and returns the plug-in's
    // window. JUCE's host sends its window's platform scale times the editor's scale factor as the
    // content scale, so the factor set here is the part that the window does not already give.
    ::Window openAt (double dpi)
    {
        editor.reset (plugin->createEditorIfNeeded());
        if (editor == nullptr)
            return 0;

        editor->setTopLeftPosition (10, 10);
        editor->addToDesktop (0);
        editor->setVisible (true);

        auto* peer = editor->getPeer();
        if (peer == nullptr)
            return 0;

        const auto hostHandle = (::Window) reinterpret_cast<std::uintptr_t> (peer->getNativeHandle());
        vorlix::host::pumpMessageLoopUntil ([&]
                                            {
                                                XWindowAttributes attributes {};
                                                return XGetWindowAttributes (display.get(), hostHandle, &attributes) != 0 && attributes.map_state == IsViewable;
                                            });

        scale = (float) (dpi / 96.0);
        editor->setScaleFactor (scale / (float) peer->getPlatformScaleFactor());
        hostWindow = hostHandle;

        // The plug-in resizes its window and asks the host to follow; wait for both to settle.
        const juce::Rectangle<int> wanted (juce::roundToInt (720 * scale), juce::roundToInt (526 * scale));
        ::Window found = 0;
        vorlix::host::pumpMessageLoopUntil ([&]
                                            {
                                                found = findPluginWindow (display.get(), hostWindow);
                                                return found != 0 && windowGeometry (display.get(), found).getWidth() == wanted.getWidth() && windowGeometry (display.get(), hostWindow).getWidth() == wanted.getWidth();
                                            });

        vorlix::host::pumpMessageLoop (500);
        return found;
    }

    // A click at a point of the editor's logical layout, sent where it lies on the dense screen.
    void clickAt (::Window window, juce::Point<int> logical)
    {
        const auto p = (logical.toFloat() * scale).roundToInt();
        EXPECT_TRUE (run ({ "xdotool", "mousemove", "--window", juce::String ((juce::uint64) window), juce::String (p.x), juce::String (p.y) }));
        vorlix::host::pumpMessageLoop (150);
        EXPECT_TRUE (run ({ "xdotool", "click", "1" }));
        vorlix::host::pumpMessageLoop (300);
        parkPointer();
    }

    // Away from every window, so that no cell is highlighted in a capture.
    void parkPointer()
    {
        XWarpPointer (display.get(), None, DefaultRootWindow (display.get()), 0, 0, 0, 0, 2, 2);
        XSync (display.get(), False);
        vorlix::host::pumpMessageLoop (400);
    }

    DisplayPtr display;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    ::Window hostWindow = 0;
    float scale = 1.0f;
};

TEST_F (HiDpiEditorTest, DoubleDensityWindowIsSharpAndClickableWhereItsControlsAre)
{
    const auto dpi = xftDpi();
    ASSERT_EQ (dpi, 192.0) << "run this under scripts/with-xvfb --dpi 192";

    const auto window = openAt (dpi);
    ASSERT_NE (window, 0u);
    EXPECT_EQ (windowGeometry (display.get(), window).getWidth(), 1440);
    EXPECT_EQ (windowGeometry (display.get(), window).getHeight(), 1052);
    EXPECT_EQ (windowGeometry (display.get(), hostWindow).getWidth(), 1440) << "the host window does not follow";
    EXPECT_EQ (windowGeometry (display.get(), hostWindow).getHeight(), 1052);

    parkPointer();

    // The panel comes from the picture's own pixels; the blurred version of it differs clearly.
    const auto picture = panelPicture();
    ASSERT_EQ (picture.getWidth(), 1440);
    const auto blurred = upscaledFromLogical (picture, scale);

    // Once the plug-in has painted at the new size, which a loaded machine may delay.
    juce::Image shown;
    vorlix::host::pumpMessageLoopUntil ([&]
                                        {
                                            shown = grab (display.get(), window);
                                            return shown.getWidth() == 1440 && meanDifference (shown, picture, physical ({ 60, 140, 400, 80 }, scale)) < 1.0;
                                        });
    ASSERT_EQ (shown.getWidth(), 1440);
    ASSERT_EQ (shown.getHeight(), 1052);

    struct Crop
    {
        const char* what;
        juce::Rectangle<int> logical;
    };

    for (const auto& crop : { Crop { "name plate", { 60, 140, 400, 80 } }, Crop { "drive slot", { 40, 20, 300, 55 } }, Crop { "bay below the display", { 100, 440, 500, 40 } } })
    {
        SCOPED_TRACE (crop.what);
        const auto area = physical (crop.logical, scale);
        const auto sharp = meanDifference (shown, picture, area);
        const auto soft = meanDifference (shown, blurred, area);
        const auto softFromPicture = meanDifference (picture, blurred, area);
        std::printf ("%s: window vs picture %.2f, window vs upscaled %.2f, picture vs upscaled %.2f\n", crop.what, sharp, soft, softFromPicture);
        EXPECT_LT (sharp, 1.0);
        EXPECT_GT (soft, 4.0 * sharp);
    }

    auto* bit4 = vorlix::host::findParameter (*plugin, "BIT 4");
    ASSERT_NE (bit4, nullptr);
    EXPECT_FLOAT_EQ (bit4->getValue(), 0.0f);

    // The cell of bit 3 ("BIT 4") and the eject button, at their places in the doubled window:
    // both lie where the unscaled window has no control (or no window at all).
    const auto stateSays = [this] (const char* attribute)
    {
        const auto state = vorlix::host::getPluginXml (*plugin);
        return state != nullptr && state->getBoolAttribute (attribute);
    };
    clickAt (window, { 88 + 206 + 24, 307 + 12 + 35 });
    clickAt (window, { 350 + 32, 87 + 11 });
    vorlix::host::pumpMessageLoopUntil ([&]
                                        {
                                            return std::abs (bit4->getValue() - 0.5f) < 1.0e-4f && stateSays ("mode");
                                        });

    EXPECT_NEAR (bit4->getValue(), 0.5f, 1.0e-4f); // flip, mode 2 of 1 to 3
    EXPECT_TRUE (stateSays ("mode"));

    // The flipped digit is orange and drawn at the cell's doubled size; the light window shows the
    // signed red over its doubled area. Both once the plug-in has repainted them.
    const auto cell = physical ({ 88 + 206, 307 + 12, 49, 70 }, scale);
    const auto orangeBox = [&] (const juce::Image& image)
    {
        juce::Rectangle<int> orange;
        for (int y = cell.getY(); y < cell.getBottom(); ++y)
            for (int x = cell.getX(); x < cell.getRight(); ++x)
                if (const auto c = image.getPixelAt (x, y); std::abs (c.getRed() - 0xd2) < 12 && std::abs (c.getGreen() - 0x62) < 12 && c.getBlue() < 20)
                    orange = orange.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : orange.getUnion ({ x, y, 1, 1 });
        return orange;
    };
    const auto light = physical ({ 122, 94, 23, 10 }, scale).reduced (4);
    const auto lightSpots = { light.getTopLeft(), light.getCentre(), light.getBottomRight() - juce::Point<int> (1, 1) };
    const auto isRed = [] (juce::Colour c)
    {
        return c.getRed() > c.getGreen() + 40;
    };

    juce::Image clicked;
    vorlix::host::pumpMessageLoopUntil ([&]
                                        {
                                            clicked = grab (display.get(), window);
                                            const auto box = orangeBox (clicked);
                                            return box.getWidth() > 60 && box.getHeight() > 100 && std::all_of (lightSpots.begin(), lightSpots.end(), [&] (juce::Point<int> spot)
                                                                                                                {
                                                                                                                    return isRed (clicked.getPixelAt (spot.x, spot.y));
                                                                                                                });
                                        });

    // Kept beside the test for the documentation.
    const auto shot = juce::File::getCurrentWorkingDirectory().getChildFile ("editor-2x.png");
    shot.deleteFile();
    {
        juce::FileOutputStream out (shot);
        EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (clicked, out));
    }

    const auto orange = orangeBox (clicked);
    EXPECT_GT (orange.getWidth(), 60) << "digit box " << orange.toString();
    EXPECT_GT (orange.getHeight(), 100) << "digit box " << orange.toString();

    for (auto spot : lightSpots)
    {
        const auto c = clicked.getPixelAt (spot.x, spot.y);
        EXPECT_TRUE (isRed (c)) << "at " << spot.toString() << ": " << c.toDisplayString (true);
    }

    // Bypassed, the veil covers the whole doubled window, also its far corner.
    const juce::Rectangle<int> corner (1380, 1000, 40, 30);
    const auto before = meanBrightness (clicked, corner);
    const auto veilRatio = 1.0f - 64.0f / 255.0f;
    clickAt (window, { 485 + 73, 278 + 72 });
    EXPECT_TRUE (vorlix::host::pumpMessageLoopUntil ([&]
                                                     {
                                                         return stateSays ("bypass");
                                                     }));
    float veiled = 0.0f;
    vorlix::host::pumpMessageLoopUntil ([&]
                                        {
                                            veiled = meanBrightness (grab (display.get(), window), corner);
                                            return std::abs (veiled / before - veilRatio) < 0.05f;
                                        });
    EXPECT_NEAR (veiled / before, veilRatio, 0.05f) << before << " to " << veiled;

    clickAt (window, { 485 + 73, 278 + 72 });
    EXPECT_TRUE (vorlix::host::pumpMessageLoopUntil ([&]
                                                     {
                                                         return ! stateSays ("bypass");
                                                     }));
}

TEST_F (HiDpiEditorTest, OneAndAHalfTimesDensity)
{
    // 144 dpi for this test only, on this test's own server.
    ASSERT_TRUE (setXftDpi (144));
    const auto dpi = xftDpi();
    ASSERT_TRUE (setXftDpi (192));
    ASSERT_EQ (dpi, 144.0);

    const auto window = openAt (dpi);
    ASSERT_NE (window, 0u);
    EXPECT_EQ (windowGeometry (display.get(), window).getWidth(), 1080);
    EXPECT_EQ (windowGeometry (display.get(), window).getHeight(), 789);

    auto* bit8 = vorlix::host::findParameter (*plugin, "BIT 8");
    ASSERT_NE (bit8, nullptr);
    clickAt (window, { 88 + 10 + 24, 307 + 12 + 35 });
    vorlix::host::pumpMessageLoopUntil ([&]
                                        {
                                            return std::abs (bit8->getValue() - 0.5f) < 1.0e-4f;
                                        });
    EXPECT_NEAR (bit8->getValue(), 0.5f, 1.0e-4f);
}
} // namespace
