// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Helpers shared by the editor's in-process tests: message pumping, synthetic mouse events, pixel
// comparison and the pixel sets of seven-segment glyphs as the screen draws them.

#include "MessagePump.h"
#include "PluginEditor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace editortest
{
using vorlix::test::pumpUntil;

// Pumps until every message posted before the call has been delivered: the queue is first in,
// first out, so a message posted now arrives after them.
inline bool deliverPosted()
{
    auto delivered = std::make_shared<bool> (false);
    juce::MessageManager::callAsync ([delivered]
                                     {
                                         *delivered = true;
                                     });
    return pumpUntil ([delivered]
                      {
                          return *delivered;
                      });
}

// Keeps the real pointer away from every component at the origin, so that nothing is highlighted.
inline void parkPointer()
{
    juce::Desktop::getInstance().getMainMouseSource().setScreenPosition ({ 1270.0f, 1010.0f });
}

// The same for windows that a window manager has placed.
inline void parkPointerAwayFrom (std::initializer_list<juce::Component*> windows)
{
    for (auto spot : { juce::Point<float> (1270.0f, 1010.0f), juce::Point<float> (2.0f, 2.0f), juce::Point<float> (1270.0f, 2.0f) })
    {
        bool clear = true;
        for (auto* w : windows)
            clear = clear && ! w->getScreenBounds().expanded (20).contains (spot.toInt());

        if (clear)
        {
            juce::Desktop::getInstance().getMainMouseSource().setScreenPosition (spot);
            return;
        }
    }
}

inline juce::MouseEvent mouseEvent (juce::Component& component,
                                    juce::Point<float> position,
                                    int clicks = 1,
                                    juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier,
                                    std::optional<juce::Point<float>> downPosition = {})
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(),
                             position,
                             mods,
                             juce::MouseInputSource::defaultPressure,
                             juce::MouseInputSource::defaultOrientation,
                             juce::MouseInputSource::defaultRotation,
                             juce::MouseInputSource::defaultTiltX,
                             juce::MouseInputSource::defaultTiltY,
                             &component,
                             &component,
                             now,
                             downPosition.value_or (position),
                             now,
                             clicks,
                             false);
}

inline juce::Image snapshot (juce::Component& component)
{
    return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
}

inline bool near (juce::Colour a, juce::Colour b, int tolerance = 3)
{
    const auto close = [tolerance] (int x, int y)
    {
        return std::abs (x - y) <= tolerance;
    };
    return close (a.getAlpha(), b.getAlpha()) && close (a.getRed(), b.getRed()) && close (a.getGreen(), b.getGreen()) && close (a.getBlue(), b.getBlue());
}

inline ::testing::AssertionResult colourNear (juce::Colour actual, juce::Colour expected, int tolerance = 3)
{
    if (near (actual, expected, tolerance))
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure() << "colour " << actual.toDisplayString (true) << ", expected "
                                         << expected.toDisplayString (true);
}

// The outline of text drawn the way juce::Graphics::drawText lays it out.
inline juce::Path textPath (const juce::Font& font, const juce::String& text, juce::Rectangle<int> area)
{
    juce::GlyphArrangement arrangement;
    arrangement.addCurtailedLineOfText (font, text, 0.0f, 0.0f, (float) area.getWidth(), false);
    arrangement.justifyGlyphs (0,
                               arrangement.getNumGlyphs(),
                               (float) area.getX(),
                               (float) area.getY(),
                               (float) area.getWidth(),
                               (float) area.getHeight(),
                               juce::Justification::topLeft);
    juce::Path path;
    arrangement.createPath (path);
    return path;
}

// Pixels whose whole neighbourhood of the given radius lies inside (or, with inside false, outside)
// the path: sample points that anti-aliasing cannot touch.
inline std::vector<juce::Point<int>> solidPixels (const juce::Path& path,
                                                  juce::Rectangle<int> area,
                                                  float radius,
                                                  bool inside = true)
{
    std::vector<juce::Point<int>> points;

    for (int y = area.getY(); y < area.getBottom(); ++y)
    {
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            bool all = true;

            for (float dy = -radius; dy <= radius && all; dy += radius)
                for (float dx = -radius; dx <= radius && all; dx += radius)
                    all = path.contains ((float) x + 0.5f + dx, (float) y + 0.5f + dy) == inside;

            if (all)
                points.push_back ({ x, y });
        }
    }

    return points;
}

const juce::Colour unlitColour { 0xad00102bu };

// Checks that one cell of a snapshot of the screen alone shows text in colour: the glyph's strokes
// are in that colour, and the segments of the unlit 8 that the glyph leaves dark stay unlit. An
// overlay (the pointer's highlight) is expected over both.
inline void expectCell (const juce::Image& screenImage,
                        NumberScreen& screen,
                        int cell,
                        const juce::String& text,
                        juce::Colour colour,
                        juce::Colour overlay = juce::Colours::transparentBlack)
{
    colour = colour.overlaidWith (overlay);
    const auto darkColour = unlitColour.overlaidWith (overlay);

    SCOPED_TRACE ("cell " + std::to_string (cell) + " showing " + text.toStdString());

    const auto font = screen.segmentFont.withHeight (83.0f);
    const auto bounds = screen.bitCells[(size_t) cell].bounds;
    const auto lit = solidPixels (textPath (font, text, bounds), bounds, 1.5f);
    ASSERT_GT (lit.size(), 20u);

    int wrong = 0;
    for (auto p : lit)
        wrong += near (screenImage.getPixelAt (p.x, p.y), colour) ? 0 : 1;

    EXPECT_EQ (wrong, 0) << "of " << lit.size() << " stroke pixels, e.g. "
                         << screenImage.getPixelAt (lit[lit.size() / 2].x, lit[lit.size() / 2].y).toDisplayString (true);

    // Dark segments: inside the unlit 8s (drawn across the digit area) and well clear of the glyph.
    const auto unlit = solidPixels (textPath (font, "88888888", screen.digitArea), bounds, 1.5f);
    const auto clear = textPath (font, text, bounds);
    int dark = 0, notDark = 0;

    for (auto p : unlit)
    {
        bool nearGlyph = false;
        for (int dy = -3; dy <= 3 && ! nearGlyph; ++dy)
            for (int dx = -3; dx <= 3 && ! nearGlyph; ++dx)
                nearGlyph = clear.contains ((float) (p.x + dx) + 0.5f, (float) (p.y + dy) + 0.5f);

        if (nearGlyph)
            continue;

        ++dark;
        notDark += near (screenImage.getPixelAt (p.x, p.y), darkColour) ? 0 : 1;
    }

    EXPECT_EQ (notDark, 0) << "of " << dark << " dark segment pixels";
}
} // namespace editortest
