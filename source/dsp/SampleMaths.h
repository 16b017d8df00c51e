// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// Per-sample maths of the bit manipulator. Pure functions of their arguments, so the processor,
// the tests and the benchmark all run exactly the same code.
namespace vorlix::dsp
{

// Truncation toward zero to 64 bits, as the x86-64 conversion instruction does it: NaN, infinity
// and anything outside the 64-bit range give the "integer indefinite" value, -2^63.
inline std::int64_t truncateToInt64 (double s) noexcept
{
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (! (s >= -limit && s < limit))
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t> (s);
}

// In-range values pass; out-of-range values fold back as (v >> 4) ^ 0x7F instead of clamping.
inline std::uint8_t foldSigned (std::int64_t v) noexcept
{
    if (v >= -128 && v <= 127)
        return static_cast<std::uint8_t> (v);
    return static_cast<std::uint8_t> ((v >> 4) ^ 0x7F);
}

// In-range values pass; out-of-range values fold back as ~(v >> 4).
inline std::uint8_t foldUnsigned (std::int64_t v) noexcept
{
    if (v >= 0 && v <= 255)
        return static_cast<std::uint8_t> (v);
    return static_cast<std::uint8_t> (~(v >> 4));
}

// The 8-bit pattern of one sample before the masks.
inline std::uint8_t quantiseRaw (float x, bool signedMode, float preGain) noexcept
{
    if (signedMode)
    {
        const float s = (preGain * x) * 127.5f;
        return foldSigned (truncateToInt64 (static_cast<double> (s)));
    }

    const float p = preGain * x;
    const double s = (static_cast<double> (p) + 1.0) * 127.5;
    return foldUnsigned (truncateToInt64 (s));
}

inline std::uint8_t applyMasks (std::uint8_t q, std::uint8_t flipMask, std::uint8_t clearMask) noexcept
{
    return static_cast<std::uint8_t> ((q ^ flipMask) & ~clearMask);
}

inline std::uint8_t quantise (float x, bool signedMode, float preGain, std::uint8_t flipMask, std::uint8_t clearMask) noexcept
{
    return applyMasks (quantiseRaw (x, signedMode, preGain), flipMask, clearMask);
}

// The byte read back as a sample, -1.0 to 0.9921875.
inline float byteToSample (std::uint8_t b, bool signedMode) noexcept
{
    if (signedMode)
        return static_cast<float> (static_cast<std::int8_t> (b)) * 0.0078125f;
    return static_cast<float> (b) * 0.0078125f - 1.0f;
}

// NaN becomes +1.0; infinities and everything at or beyond full scale become +-1.0 by sign.
inline float hardLimit (float y) noexcept
{
    if (! (std::fabs (y) < 1.0f))
        return y < 0.0f ? -1.0f : 1.0f;
    return y;
}

// The byte blended with the dry input x, scaled by the post gain and limited.
inline float mix (std::uint8_t b, float x, bool signedMode, float blend, float postGain) noexcept
{
    const float c = byteToSample (b, signedMode);
    const float y = (blend * c - (blend - 1.0f) * x) * postGain;
    return hardLimit (y);
}

constexpr float quietThreshold = 0.01f;
constexpr float fadeStart = 128.0f;

inline bool isQuiet (float left, float right, std::uint8_t clearMask) noexcept
{
    return (std::fabs (left) <= quietThreshold && std::fabs (right) <= quietThreshold) || clearMask == 0xFF;
}

} // namespace vorlix::dsp
