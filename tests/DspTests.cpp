// SPDX-License-Identifier: GPL-3.0-or-later
#include "SampleMaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

using namespace vorlix::dsp;

namespace
{
// A plain model of the quantiser, written from the arithmetic rather than the bit tricks:
// floor division and modulo instead of shifts, std::trunc with explicit range tests.
std::int64_t referenceTruncate (double s)
{
    // The limits are plus and minus 2^63. The upper one is excluded because 2^63 does not fit,
    // while the lower one does and is converted. A cast from a double outside the range is
    // undefined, so such input must return here first.
    if (std::isnan (s) || std::isinf (s) || s >= 9.2233720368547758e18 || s < -9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t> (std::trunc (s));
}

// C++ division truncates towards zero, so a negative value with a remainder is stepped down once:
// -17 / 16 gives -1 and becomes -2, while -16 stays at -1.
std::int64_t floorDiv16 (std::int64_t v)
{
    std::int64_t q = v / 16;
    if (v % 16 != 0 && v < 0)
        --q;
    return q;
}

// The remainder takes the sign of v, so a negative one is moved up into 0 to 255: -9 becomes 247.
int mod256 (std::int64_t v)
{
    const auto m = static_cast<int> (v % 256);
    return m < 0 ? m + 256 : m;
}

int referenceByte (float x, bool signedMode, float preGain, int flip, int clear)
{
    int q = 0;

    if (signedMode)
    {
        // This product stays in float, while the unsigned branch widens to double after the gain.
        // The bytes are compared exactly, so a change of precision near a whole number could show
        // as a mismatch.
        const float s = (preGain * x) * 127.5f;
        const auto v = referenceTruncate (s);
        // In range, the byte is the two's complement form: -127 gives 0x81. Outside, 128 folds to
        // 8 ^ 0x7F = 119, and -129 to 247 ^ 0x7F = 0x88.
        if (v >= -128 && v <= 127)
            q = mod256 (v);
        else
            q = mod256 (floorDiv16 (v)) ^ 0x7F;
    }
    else
    {
        const float p = preGain * x;
        const double s = ((double) p + 1.0) * 127.5;
        const auto v = referenceTruncate (s);
        // Past either end the value folds back: 256 gives 255 - 16 = 239, and -17 gives floor -2,
        // modulo 254, byte 1.
        if (v >= 0 && v <= 255)
            q = static_cast<int> (v);
        else
            q = 255 - mod256 (floorDiv16 (v));
    }

    // Flip comes before clear, so a bit set in both masks ends as 0.
    return (q ^ flip) & (255 - clear);
}

float referenceMix (int b, float x, bool signedMode, float blend, float postGain)
{
    const float c = signedMode ? (float) (b >= 128 ? b - 256 : b) / 128.0f
                               : (float) b / 128.0f - 1.0f;
    // Blend 1 leaves only the decoded byte and blend 0 only x, both before the post gain.
    const float y = (blend * c - (blend - 1.0f) * x) * postGain;
    // NaN fails both comparisons below and would be returned unchanged, so it is caught first.
    if (std::isnan (y))
        return 1.0f;
    if (y >= 1.0f)
        return 1.0f;
    if (y <= -1.0f)
        return -1.0f;
    return y;
}
} // namespace

TEST (Dsp, FoldLandmarks)
{
    struct Case
    {
        std::int64_t v;
        bool signedMode;
        int expected;
    };

    const Case cases[] = {
        { 127, true, 0x7F },
        { -128, true, 0x80 },
        { 128, true, 119 },
        { 255, true, 112 },
        { 2047, true, 0 },
        { -129, true, 0x88 },
        { -255, true, 0x8F },
        { std::numeric_limits<std::int64_t>::min(), true, 0x7F },
        { 0, false, 0 },
        { 255, false, 255 },
        { 256, false, 239 },
        { 382, false, 232 },
        { -1, false, 0 },
        { -16, false, 0 },
        { -17, false, 1 },
        { -127, false, 7 },
        { std::numeric_limits<std::int64_t>::min(), false, 0xFF },
    };

    for (const auto& c : cases)
    {
        const int got = c.signedMode ? foldSigned (c.v) : foldUnsigned (c.v);
        EXPECT_EQ (got, c.expected) << "v " << c.v << (c.signedMode ? " signed" : " unsigned");
    }
}

TEST (Dsp, QuantiseLandmarksAndNonFiniteInput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    struct Case
    {
        float x;
        bool signedMode;
        int expected;
    };

    // Full scale is 127.5, so 1.0 truncates to 127 and -1.0 to -127, which is 0x81 rather than
    // 0x80. NaN, infinities and 1.0e30 are expected to land on the fold of the smallest 64-bit
    // integer.
    const Case cases[] = {
        { 1.0f, true, 0x7F },
        { 0.0f, true, 0x00 },
        { -1.0f, true, 0x81 },
        { -1.0f, false, 0x00 },
        { 0.0f, false, 0x7F },
        { 1.0f, false, 0xFF },
        { nan, true, 0x7F },
        { nan, false, 0xFF },
        { inf, true, 0x7F },
        { -inf, true, 0x7F },
        { inf, false, 0xFF },
        { 1.0e30f, true, 0x7F },
    };

    for (const auto& c : cases)
        EXPECT_EQ (quantiseRaw (c.x, c.signedMode, 1.0f), c.expected) << c.x << (c.signedMode ? " signed" : " unsigned");
}

TEST (Dsp, HardLimit)
{
    EXPECT_EQ (hardLimit (std::numeric_limits<float>::quiet_NaN()), 1.0f);
    EXPECT_EQ (hardLimit (std::numeric_limits<float>::infinity()), 1.0f);
    EXPECT_EQ (hardLimit (-std::numeric_limits<float>::infinity()), -1.0f);
    EXPECT_EQ (hardLimit (1.8125f), 1.0f);
    EXPECT_EQ (hardLimit (-1.0f), -1.0f);
    EXPECT_EQ (hardLimit (0.9999999f), 0.9999999f);
    EXPECT_EQ (hardLimit (-0.5f), -0.5f);
}

TEST (Dsp, QuietThresholdIsInclusive)
{
    // The next float above 0.01f, so the bound is tested to a single step.
    const float above = std::nextafter (0.01f, 1.0f);
    EXPECT_TRUE (isQuiet (0.01f, -0.01f, 0));
    EXPECT_FALSE (isQuiet (above, 0.0f, 0));
    EXPECT_FALSE (isQuiet (0.0f, -above, 0));
    EXPECT_FALSE (isQuiet (std::numeric_limits<float>::quiet_NaN(), 0.0f, 0));
    // With 0xFF as the third argument, neither a loud sample nor a NaN prevents a quiet result.
    EXPECT_TRUE (isQuiet (0.9f, std::numeric_limits<float>::quiet_NaN(), 0xFF));
}

// Random inputs across and far beyond the parameters' reach, with every gain, blend and mask
// combination the host can set, against the plain model.
TEST (Dsp, MatchesReferenceOnRandomInput)
{
    // The fixed seed makes a failure repeatable. Each draw advances the one generator, so adding
    // or reordering draws changes the cases that follow.
    std::mt19937 random (1234);
    std::uniform_real_distribution<float> wide (-3.0f, 3.0f);
    std::uniform_real_distribution<float> huge (-1.0e20f, 1.0e20f);
    std::uniform_int_distribution<int> gainSteps (0, 2000);
    std::uniform_int_distribution<int> blendSteps (0, 1000);
    std::uniform_int_distribution<int> mask (0, 255);

    for (int i = 0; i < 200000; ++i)
    {
        const float x = (i % 10 == 0) ? huge (random) : wide (random);
        const bool signedMode = (i & 1) != 0;
        const float preGain = (float) gainSteps (random) * 0.001f;
        const float postGain = (float) gainSteps (random) * 0.001f;
        const float blendValue = (float) blendSteps (random) * 0.001f;
        const int flip = mask (random);
        const int clear = mask (random);

        const auto b = quantise (x, signedMode, preGain, (std::uint8_t) flip, (std::uint8_t) clear);
        ASSERT_EQ ((int) b, referenceByte (x, signedMode, preGain, flip, clear))
            << "x " << x << " gain " << preGain << (signedMode ? " signed" : " unsigned");

        const float y = mix (b, x, signedMode, blendValue, postGain);
        ASSERT_EQ (y, referenceMix (b, x, signedMode, blendValue, postGain)) << "x " << x;
        // This bound does not rely on the model, and a NaN would fail it too.
        ASSERT_LE (std::fabs (y), 1.0f);
    }
}
