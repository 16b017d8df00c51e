// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the embedded artwork and typeface: the bytes that BinaryData carries, decoded by JUCE
// exactly as the editor decodes them.

#include <BinaryData.h>
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace
{
struct Resource
{
    const char* data;
    int size;
    int width;
    int height;
    int bitDepth;
};

const Resource gui { BinaryData::vorlix_gui_png, BinaryData::vorlix_gui_pngSize, 1440, 1053, 16 };
const Resource on { BinaryData::vorlix_on_png, BinaryData::vorlix_on_pngSize, 294, 288, 16 };
const Resource floppy { BinaryData::floppy_btn_png, BinaryData::floppy_btn_pngSize, 130, 47, 16 };
const Resource badge { BinaryData::vorlix_badge_png, BinaryData::vorlix_badge_pngSize, 300, 300, 8 };

const juce::Rectangle<int> switchArea { 485, 278, 147, 144 };
const juce::Rectangle<int> lightArea { 122, 94, 23, 10 };

uint32_t readBigEndian (const char* p, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | static_cast<uint8_t> (p[i]);
    return v;
}

juce::Image decode (const Resource& r)
{
    juce::PNGImageFormat png;
    juce::MemoryInputStream in (r.data, static_cast<size_t> (r.size), false);
    return png.decodeImage (in);
}

float luminance (juce::Colour c)
{
    return 0.299f * c.getFloatRed() + 0.587f * c.getFloatGreen() + 0.114f * c.getFloatBlue();
}

// The editor picture as the editor shows it: stretched onto 720 x 526.
juce::Image editorPicture()
{
    juce::Image out (juce::Image::ARGB, 720, 526, true);
    juce::Graphics g (out);
    g.drawImage (decode (gui), out.getBounds().toFloat(), juce::RectanglePlacement::stretchToFit);
    return out;
}

// The switch as the bypass button draws it, at half size, over black, with a black margin of
// `switchMargin` pixels all round so that walks can leave the bezel.
constexpr int switchMargin = 4;
juce::Image switchPicture()
{
    juce::Image out (juce::Image::ARGB, switchArea.getWidth() + 2 * switchMargin, switchArea.getHeight() + 2 * switchMargin, true);
    juce::Graphics g (out);
    g.fillAll (juce::Colours::black);
    g.drawImage (decode (on), switchArea.withZeroOrigin().translated (switchMargin, switchMargin).toFloat(), juce::RectanglePlacement::stretchToFit);
    return out;
}

float meanLuminance (const juce::Image& img, juce::Rectangle<int> area)
{
    juce::Image::BitmapData bd (img, juce::Image::BitmapData::readOnly);
    double sum = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            sum += luminance (bd.getPixelColour (x, y));
    return static_cast<float> (sum / area.getWidth() / area.getHeight());
}

// Walks from (x, y) in steps of (dx, dy) for `steps` pixels across the bezel and returns the
// sub-pixel distance along the walk at which the bezel's light band ends: the band is the
// brightest stretch of the walk, and its edge is where the light falls to a little above the
// darkness beyond it (the bezel's shaded side is much darker than its lit face).
std::optional<float> outerEdgeOfBand (const juce::Image& img, int x, int y, int dx, int dy, int steps)
{
    juce::Image::BitmapData bd (img, juce::Image::BitmapData::readOnly);
    std::vector<float> l;
    for (int i = 0; i <= steps; ++i)
        l.push_back (luminance (bd.getPixelColour (x + i * dx, y + i * dy)));
    const auto peak = std::max_element (l.begin(), l.end());
    const float darkest = *std::min_element (peak, l.end());
    if (*peak - darkest < 0.3f)
        return std::nullopt;
    const float threshold = darkest + 0.15f * (*peak - darkest);
    for (auto it = peak + 1; it != l.end(); ++it)
        if (*it < threshold)
        {
            const float before = *(it - 1);
            return static_cast<float> (it - l.begin() - 1) + (before - threshold) / (before - *it);
        }
    return std::nullopt;
}
} // namespace

TEST (Artwork, PicturesDecodeToTheirSizesAndHeaderFormats)
{
    for (const auto* r : { &gui, &on, &floppy, &badge })
    {
        SCOPED_TRACE (r->width);
        ASSERT_GT (r->size, 33);
        EXPECT_EQ (std::memcmp (r->data, "\x89PNG\r\n\x1a\n", 8), 0);
        EXPECT_EQ (std::memcmp (r->data + 12, "IHDR", 4), 0);
        EXPECT_EQ (readBigEndian (r->data + 16, 4), static_cast<uint32_t> (r->width));
        EXPECT_EQ (readBigEndian (r->data + 20, 4), static_cast<uint32_t> (r->height));
        EXPECT_EQ (static_cast<int> (r->data[24]), r->bitDepth);
        EXPECT_EQ (static_cast<int> (r->data[25]), 6); // RGBA
        EXPECT_EQ (static_cast<int> (r->data[28]), 0); // not interlaced

        const auto img = decode (*r);
        ASSERT_TRUE (img.isValid());
        EXPECT_EQ (img.getWidth(), r->width);
        EXPECT_EQ (img.getHeight(), r->height);
    }
}

TEST (Artwork, TransparencyRules)
{
    const auto alphaAt = [] (const juce::Image& img, int x, int y)
    {
        return img.getPixelAt (x, y).getAlpha();
    };

    // The editor picture is opaque everywhere.
    {
        const auto img = decode (gui);
        juce::Image::BitmapData bd (img, juce::Image::BitmapData::readOnly);
        int translucent = 0;
        for (int y = 0; y < img.getHeight(); ++y)
            for (int x = 0; x < img.getWidth(); ++x)
                translucent += bd.getPixelColour (x, y).getAlpha() != 255 ? 1 : 0;
        EXPECT_EQ (translucent, 0);
    }

    // The switch: clear in the corners outside the rounded bezel, opaque over the bezel and all
    // that it holds (everything three editor pixels in from the picture's edges).
    {
        const auto img = decode (on);
        const int w = img.getWidth(), h = img.getHeight();
        for (auto [x, y] : std::array<std::pair<int, int>, 4> { { { 0, 0 }, { w - 1, 0 }, { 0, h - 1 }, { w - 1, h - 1 } } })
            EXPECT_EQ (alphaAt (img, x, y), 0) << x << "," << y;
        EXPECT_LT (alphaAt (img, 2, 2), 128);
        for (int y = 6; y < h - 6; ++y)
            for (int x = 6; x < w - 6; ++x)
                if (alphaAt (img, x, y) != 255)
                    FAIL() << "switch not opaque at " << x << "," << y;
        // The bezel's straight sides run along the picture's edges, so it fills the button.
        EXPECT_EQ (alphaAt (img, w / 2, 0), 255);
        EXPECT_EQ (alphaAt (img, 0, h / 2), 255);
        EXPECT_EQ (alphaAt (img, w - 1, h / 2), 255);
        EXPECT_EQ (alphaAt (img, w / 2, h - 1), 255);
    }

    // The pushed eject face: opaque but for its outermost ring of pixels.
    {
        const auto img = decode (floppy);
        const int w = img.getWidth(), h = img.getHeight();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
            {
                const bool rim = x == 0 || y == 0 || x == w - 1 || y == h - 1;
                if (rim ? alphaAt (img, x, y) == 255 : alphaAt (img, x, y) != 255)
                    FAIL() << "eject face alpha " << (int) alphaAt (img, x, y) << " at " << x << "," << y;
            }
    }

    // The badge: outlined letters on a transparent ground, a blue first line above a second
    // line of yellow, green and red letters.
    {
        const auto img = decode (badge);
        EXPECT_EQ (alphaAt (img, 0, 0), 0);
        EXPECT_EQ (alphaAt (img, 299, 299), 0);
        int clear = 0, black = 0;
        std::array<std::array<int, 4>, 2> hues {}; // [line][blue, yellow, green, red]
        for (int y = 0; y < img.getHeight(); ++y)
            for (int x = 0; x < img.getWidth(); ++x)
            {
                const auto c = img.getPixelAt (x, y);
                if (c.getAlpha() == 0)
                    ++clear;
                if (c.getAlpha() < 255 || c.getSaturation() < 0.6f)
                {
                    black += c.getAlpha() == 255 && c.getBrightness() < 0.15f ? 1 : 0;
                    continue;
                }
                const float hue = c.getHue() * 360.0f;
                const int kind = hue > 200 && hue < 250 ? 0 : hue > 40 && hue < 65 ? 1
                                                          : hue > 100 && hue < 150 ? 2
                                                          : hue < 15 || hue > 345  ? 3
                                                                                   : -1;
                if (kind >= 0)
                    ++hues[y < img.getHeight() / 2 ? 0 : 1][static_cast<size_t> (kind)];
            }
        EXPECT_GT (clear, 300 * 300 / 4);
        EXPECT_GT (black, 2000);
        EXPECT_GT (hues[0][0], 3000);
        EXPECT_EQ (hues[0][1] + hues[0][2] + hues[0][3], 0);
        for (size_t k = 1; k < 4; ++k)
            EXPECT_GT (hues[1][k], 1000) << k;
        EXPECT_EQ (hues[1][0], 0);
    }
}

TEST (Artwork, SwitchPictureCoversTheEditorPicturesSwitchBezelOnBezel)
{
    const auto editor = editorPicture();
    const auto sw = switchPicture();

    // From points on the rocker clear of its markings, walk out through the bezel in each
    // direction, to two pixels past the button's rectangle, and find where the bezel ends.
    struct Walk
    {
        int x, y, dx, dy;
    };
    const int w = switchArea.getWidth(), h = switchArea.getHeight(), cx = w / 2, cy = h / 2;
    const std::array<Walk, 8> walks { { { cx - 35, cy, 0, -1 }, { cx + 35, cy, 0, -1 }, { cx - 35, cy, 0, 1 }, { cx + 35, cy, 0, 1 }, { cx - 22, cy - 30, -1, 0 }, { cx - 22, cy + 30, -1, 0 }, { cx + 22, cy - 30, 1, 0 }, { cx + 22, cy + 30, 1, 0 } } };
    for (const auto& walk : walks)
    {
        SCOPED_TRACE (juce::String (walk.x) + "," + juce::String (walk.y) + " step " + juce::String (walk.dx) + "," + juce::String (walk.dy));
        const int toBorder = walk.dx < 0 ? walk.x : walk.dx > 0 ? w - 1 - walk.x
                                                : walk.dy < 0   ? walk.y
                                                                : h - 1 - walk.y;
        const auto inEditor = outerEdgeOfBand (editor, switchArea.getX() + walk.x, switchArea.getY() + walk.y, walk.dx, walk.dy, toBorder + 2);
        const auto inSwitch = outerEdgeOfBand (sw, switchMargin + walk.x, switchMargin + walk.y, walk.dx, walk.dy, toBorder + 2);
        ASSERT_TRUE (inEditor.has_value());
        ASSERT_TRUE (inSwitch.has_value());
        EXPECT_NEAR (*inEditor, *inSwitch, 1.0f);
        // The bezel fills the button's rectangle: it ends at the rectangle's border.
        EXPECT_NEAR (*inEditor, static_cast<float> (toBorder), 1.0f);
    }
}

TEST (Artwork, RockerShowsWhichWayItIsSet)
{
    // The rocker face inside the bezel, split at its pivot into the half with the stroke above
    // and the half with the circle below, leaving out a few pixels around the crease.
    const juce::Rectangle<int> upper { 20, 20, 107, 50 }, lower { 20, 74, 107, 50 };
    const auto editor = editorPicture();
    const auto sw = switchPicture();
    const auto offAt = switchArea.getPosition(), onAt = juce::Point<int> (switchMargin, switchMargin);

    // The raised half catches the light and the pressed half lies in shadow, so the brighter
    // half changes sides with the switch: the upper half off (the editor picture), the lower
    // half on (the switch picture), each by a clear margin.
    const float offUpper = meanLuminance (editor, upper + offAt), offLower = meanLuminance (editor, lower + offAt);
    const float onUpper = meanLuminance (sw, upper + onAt), onLower = meanLuminance (sw, lower + onAt);
    EXPECT_GT (offUpper, 1.25f * offLower) << offUpper << " " << offLower;
    EXPECT_GT (onLower, 1.25f * onUpper) << onLower << " " << onUpper;
}

TEST (Artwork, LightWindowAndDisplayWindowAreDark)
{
    const auto editor = editorPicture();

    // The activity light's glass fills its rectangle: dark to its edge rows and columns, with
    // the light drive face just outside it.
    const float glass = meanLuminance (editor, lightArea);
    EXPECT_LT (glass, 0.16f);
    for (const auto& edge : { lightArea.withHeight (1), lightArea.withTop (lightArea.getBottom() - 1), lightArea.withWidth (1), lightArea.withLeft (lightArea.getRight() - 1) })
        EXPECT_LT (meanLuminance (editor, edge), 0.4f);
    const float around = meanLuminance (editor, lightArea.expanded (4).withHeight (2)) * 0.5f + meanLuminance (editor, lightArea.expanded (4).withTop (lightArea.getBottom() + 2)) * 0.5f;
    EXPECT_GT (around, 0.45f);

    // The display window behind the number screen, left of the switch, is black with a dark band.
    const juce::Rectangle<int> screen { 88, 307, 412, 130 };
    const auto window = screen.withRight (switchArea.getX() - 2).withBottom (428);
    EXPECT_LT (meanLuminance (editor, window), 0.08f);
    juce::Image::BitmapData bd (editor, juce::Image::BitmapData::readOnly);
    for (int y = window.getY(); y < window.getBottom(); y += 3)
        for (int x = window.getX(); x < window.getRight(); x += 3)
            if (luminance (bd.getPixelColour (x, y)) > 0.2f)
                FAIL() << "bright pixel in the display window at " << x << "," << y;
    // The navy band across the middle is bluer than the black above it.
    const auto navy = editor.getPixelAt (300, 352), black = editor.getPixelAt (300, 290);
    EXPECT_GT (navy.getBlue() - navy.getRed(), black.getBlue() - black.getRed() + 8);
}

TEST (BinaryDataLookup, NamesAndEdgeCases)
{
    int size = -1;
    const char* font = BinaryData::getNamedResource ("seg_7_otf", size);
    ASSERT_NE (font, nullptr);
    EXPECT_EQ (std::memcmp (font, "OTTO", 4), 0);
    EXPECT_EQ (size, BinaryData::seg_7_otfSize);
    EXPECT_EQ (font, BinaryData::seg_7_otf);

    // The true size: where the font's last table ends (tables are padded to four bytes).
    uint32_t end = 0;
    const auto numTables = readBigEndian (font + 4, 2);
    for (uint32_t i = 0; i < numTables; ++i)
    {
        const char* rec = font + 12 + 16 * i;
        end = std::max (end, readBigEndian (rec + 8, 4) + readBigEndian (rec + 12, 4));
    }
    EXPECT_LE (end, static_cast<uint32_t> (size));
    EXPECT_LT (static_cast<uint32_t> (size) - end, 4u);

    for (const char* bad : { "seg_7.otf", "", static_cast<const char*> (nullptr), "SEG_7_OTF", "seg_7_otf " })
    {
        size = 123;
        EXPECT_EQ (BinaryData::getNamedResource (bad, size), nullptr) << (bad != nullptr ? bad : "nullptr");
        EXPECT_EQ (size, 0);
    }

    EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename ("vorlix_on_png"), "vorlix_on.png");
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("VORLIX_ON_PNG"), nullptr);
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("vorlix_on.png"), nullptr);

    const std::array<std::pair<const char*, const char*>, 5> expected { { { "vorlix_badge_png", "vorlix_badge.png" },
                                                                          { "vorlix_gui_png", "vorlix_gui.png" },
                                                                          { "vorlix_on_png", "vorlix_on.png" },
                                                                          { "floppy_btn_png", "floppy_btn.png" },
                                                                          { "seg_7_otf", "seg_7.otf" } } };
    ASSERT_EQ (BinaryData::namedResourceListSize, 5);
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_STREQ (BinaryData::namedResourceList[i], expected[i].first);
        EXPECT_STREQ (BinaryData::originalFilenames[i], expected[i].second);
        EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename (expected[i].first), expected[i].second);
        int n = 0;
        EXPECT_NE (BinaryData::getNamedResource (expected[i].first, n), nullptr);
        EXPECT_GT (n, 0);
    }
}

namespace
{
juce::Typeface::Ptr segmentTypeface()
{
    return juce::Typeface::createSystemTypefaceFor (BinaryData::seg_7_otf, static_cast<size_t> (BinaryData::seg_7_otfSize));
}

// Finds a table of the font by its tag.
const char* fontTable (const char* tag)
{
    const char* font = BinaryData::seg_7_otf;
    const auto numTables = readBigEndian (font + 4, 2);
    for (uint32_t i = 0; i < numTables; ++i)
        if (std::memcmp (font + 12 + 16 * i, tag, 4) == 0)
            return font + readBigEndian (font + 12 + 16 * i + 8, 4);
    return nullptr;
}

bool nameTableContains (const std::string& text)
{
    // Windows-platform names are UTF-16 big-endian.
    std::string utf16;
    for (char c : text)
    {
        utf16.push_back ('\0');
        utf16.push_back (c);
    }
    const std::string all (BinaryData::seg_7_otf, static_cast<size_t> (BinaryData::seg_7_otfSize));
    return all.find (utf16) != std::string::npos;
}

juce::String requiredCharacters()
{
    juce::String s;
    for (juce::juce_wchar c = 33; c < 127; ++c)
        if (c != '{' && c != '}')
            s << juce::String::charToString (c);
    for (juce::juce_wchar c : { 0xb0, 0xb5, 0xe0, 0xe1, 0xe9 })
        s << juce::String::charToString (c);
    return s;
}

// Bounds of the pixels drawn brighter than half way, or empty when nothing is.
juce::Rectangle<int> litBounds (const juce::Image& img)
{
    juce::Image::BitmapData bd (img, juce::Image::BitmapData::readOnly);
    int x0 = img.getWidth(), y0 = img.getHeight(), x1 = -1, y1 = -1;
    for (int y = 0; y < img.getHeight(); ++y)
        for (int x = 0; x < img.getWidth(); ++x)
            if (bd.getPixelColour (x, y).getGreen() > 127)
            {
                x0 = std::min (x0, x);
                y0 = std::min (y0, y);
                x1 = std::max (x1, x);
                y1 = std::max (y1, y);
            }
    return x1 < 0 ? juce::Rectangle<int>() : juce::Rectangle<int> (x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

juce::Image drawText (const juce::String& text, juce::Rectangle<int> area, juce::Rectangle<int> canvas)
{
    juce::Image img (juce::Image::RGB, canvas.getWidth(), canvas.getHeight(), true);
    juce::Graphics g (img);
    g.fillAll (juce::Colours::black);
    g.setColour (juce::Colour (0xff00bb00).withBrightness (1.0f));
    g.setFont (juce::Font (segmentTypeface()).withHeight (83.0f));
    g.drawText (text, area, juce::Justification::topLeft, false);
    return img;
}
} // namespace

TEST (SegmentFont, MetricsAndNames)
{
    const char* head = fontTable ("head");
    const char* hhea = fontTable ("hhea");
    const char* os2 = fontTable ("OS/2");
    ASSERT_NE (fontTable ("CFF "), nullptr);
    ASSERT_NE (head, nullptr);
    ASSERT_NE (hhea, nullptr);
    ASSERT_NE (os2, nullptr);
    EXPECT_EQ (readBigEndian (head + 18, 2), 1000u);
    EXPECT_EQ (static_cast<int16_t> (readBigEndian (hhea + 4, 2)), 800);
    EXPECT_EQ (static_cast<int16_t> (readBigEndian (hhea + 6, 2)), -200);
    EXPECT_EQ (static_cast<int16_t> (readBigEndian (hhea + 8, 2)), 90);
    EXPECT_EQ (readBigEndian (os2 + 4, 2), 600u);

    for (const char* name : { "Segment7", "Segment7Standard", "Standard", "Copyright 2026 the VorLIX developers", "SIL Open Font License, Version 1.1", "https://openfontlicense.org", "seven-segment" })
        EXPECT_TRUE (nameTableContains (name)) << name;

    const auto tf = segmentTypeface();
    ASSERT_NE (tf, nullptr);
    EXPECT_EQ (tf->getName(), "Segment7");
    EXPECT_EQ (tf->getStyle(), "Standard");
    EXPECT_NEAR (tf->getAscent(), 0.8f, 1e-4f);
    EXPECT_NEAR (tf->getDescent(), 0.2f, 1e-4f);
}

TEST (SegmentFont, GlyphsHaveOutlinesAndOneAdvance)
{
    const auto tf = segmentTypeface();
    ASSERT_NE (tf, nullptr);
    const auto chars = requiredCharacters();
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    tf->getGlyphPositions (chars, glyphs, offsets); // appends to the arrays
    ASSERT_EQ (glyphs.size(), chars.length());
    for (int i = 0; i < glyphs.size(); ++i)
    {
        juce::Path outline;
        tf->getOutlineForGlyph (glyphs[i], outline);
        EXPECT_FALSE (outline.isEmpty()) << juce::String::charToString (chars[i]);
        EXPECT_NEAR (offsets[i + 1] - offsets[i], 0.585f, 1e-4f) << juce::String::charToString (chars[i]);
    }

    // The space and the braces are blank, on the same advance.
    for (juce::juce_wchar c : { ' ', '{', '}' })
    {
        glyphs.clearQuick();
        offsets.clearQuick();
        tf->getGlyphPositions (juce::String::charToString (c), glyphs, offsets);
        ASSERT_EQ (glyphs.size(), 1);
        juce::Path outline;
        tf->getOutlineForGlyph (glyphs[0], outline);
        EXPECT_TRUE (outline.isEmpty()) << static_cast<int> (c);
        EXPECT_NEAR (offsets[1] - offsets[0], 0.585f, 1e-4f);
    }
}

TEST (SegmentFont, DigitsFillTheNumberScreensCells)
{
    // A 49 x 70 cell at (10, 12), drawn as the number screen draws it.
    const juce::Rectangle<int> cell { 10, 12, 49, 70 };
    for (auto c : juce::String ("0123456789ABCDEF"))
    {
        const auto ch = juce::String::charToString (c);
        const auto lit = litBounds (drawText (ch, cell, { 0, 0, 80, 100 }));
        SCOPED_TRACE (ch.toStdString());
        ASSERT_FALSE (lit.isEmpty());
        EXPECT_TRUE (cell.contains (lit)) << lit.toString();
    }
    // An 8 lights the whole digit: most of the cell's height and much of its width.
    const auto eight = litBounds (drawText ("8", cell, { 0, 0, 80, 100 }));
    EXPECT_GE (eight.getHeight(), 56);
    EXPECT_GE (eight.getWidth(), 32);
    EXPECT_LE (eight.getY(), cell.getY() + 4);

    // Eight digits fit the screen's 388-pixel digit row without being cut off.
    const juce::Rectangle<int> row { 10, 12, 388, 70 };
    const auto all = litBounds (drawText ("88888888", row, { 0, 0, 420, 100 }));
    EXPECT_GT (all.getRight(), row.getX() + 7 * 48);
    EXPECT_TRUE (row.contains (all)) << all.toString();
}
