// SPDX-License-Identifier: GPL-3.0-or-later
// The sample loop with SSE2, which every x86-64 CPU has.
#include "SampleLoop.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace vorlix::dsp::sse2
{
namespace
{
// The intrinsics; SampleVectorMasks.inl adds the mask steps.
struct Primitives
{
    using F = __m128;
    using I = __m128i;
    static constexpr int lanes = 4;

    static F set1 (float value) { return _mm_set1_ps (value); }
    static I set1i (int value) { return _mm_set1_epi32 (value); }
    static I broadcastLoad (const std::int32_t* p) { return _mm_set1_epi32 (*p); }
    static I zeroi() { return _mm_setzero_si128(); }
    static F iota (int first) { return _mm_setr_ps ((float) first, (float) (first + 1), (float) (first + 2), (float) (first + 3)); }
    static F noLanes() { return _mm_setzero_ps(); }
    static F load (const float* p) { return _mm_loadu_ps (p); }
    static F loadAligned (const float* p) { return _mm_load_ps (p); }
    static I loadAligned (const std::int32_t* p) { return _mm_load_si128 (reinterpret_cast<const __m128i*> (p)); }
    static void store (float* p, F v) { _mm_storeu_ps (p, v); }

    // The first `count` floats (1 to 4) into the low lanes, the others 0.0, touching no memory
    // beyond them; and the low `count` lanes back.
    static F loadPartial (const float* p, int count)
    {
        switch (count)
        {
            case 1:
                return _mm_load_ss (p);
            case 2:
                return _mm_loadl_pi (_mm_setzero_ps(), reinterpret_cast<const __m64*> (p));
            case 3:
                return _mm_movelh_ps (_mm_loadl_pi (_mm_setzero_ps(), reinterpret_cast<const __m64*> (p)), _mm_load_ss (p + 2));
            default:
                return _mm_loadu_ps (p);
        }
    }
    static void storePartial (float* p, F v, int count)
    {
        switch (count)
        {
            case 1:
                _mm_store_ss (p, v);
                break;
            case 2:
                _mm_storel_pi (reinterpret_cast<__m64*> (p), v);
                break;
            case 3:
                _mm_storel_pi (reinterpret_cast<__m64*> (p), v);
                _mm_store_ss (p + 2, _mm_movehl_ps (v, v));
                break;
            default:
                _mm_storeu_ps (p, v);
                break;
        }
    }
    // All ones in the low `count` lanes (0 to 4).
    static I laneMask (int count)
    {
        alignas (16) static constexpr std::int32_t window[8] = { -1, -1, -1, -1, 0, 0, 0, 0 };
        return _mm_loadu_si128 (reinterpret_cast<const __m128i*> (window + 4 - count));
    }

    static F add (F a, F b) { return _mm_add_ps (a, b); }
    static F sub (F a, F b) { return _mm_sub_ps (a, b); }
    static F mul (F a, F b) { return _mm_mul_ps (a, b); }
    static F div (F a, F b) { return _mm_div_ps (a, b); }
    static F max (F a, F b) { return _mm_max_ps (a, b); }
    static F min (F a, F b) { return _mm_min_ps (a, b); }
    static F cmple (F a, F b) { return _mm_cmple_ps (a, b); }
    static F cmpge (F a, F b) { return _mm_cmpge_ps (a, b); }
    static F cmpgt (F a, F b) { return _mm_cmpgt_ps (a, b); }
    static F cmplt (F a, F b) { return _mm_cmplt_ps (a, b); }
    // Not less or equal: true for a NaN.
    static F cmpnle (F a, F b) { return _mm_cmpnle_ps (a, b); }
    static int movemask (F a) { return _mm_movemask_ps (a); }
    static F select (F mask, F a, F b) { return _mm_or_ps (_mm_and_ps (mask, a), _mm_andnot_ps (mask, b)); }

    static F band (F a, F b) { return _mm_and_ps (a, b); }
    static F bor (F a, F b) { return _mm_or_ps (a, b); }

    // Magnitudes as bits (sign cleared) order as their values do, NaN above infinity. SSE2 has no
    // 32-bit maximum or minimum, so these work on the upper 16 bits of each lane (the lower half
    // of the result is of no use): the bounds are the upper half with the lower half all ones or
    // all zeros.
    static I magnitudeMax (I a, I b) { return _mm_max_epi16 (a, b); }
    static I magnitudeMin (I a, I b) { return _mm_min_epi16 (a, b); }
    static F upperBound (I a) { return _mm_castsi128_ps (_mm_or_si128 (a, _mm_set1_epi32 (0xFFFF))); }
    static I lowerBound (I a) { return _mm_and_si128 (a, _mm_set1_epi32 (static_cast<int> (0xFFFF0000u))); }
    // Some lane negative (its sign bit set).
    static bool anyNegative (I a) { return _mm_movemask_ps (_mm_castsi128_ps (a)) != 0; }
    static I subi (I a, I b) { return _mm_sub_epi32 (a, b); }
    static F castToFloat (I a) { return _mm_castsi128_ps (a); }
    static I cvtt (F a) { return _mm_cvttps_epi32 (a); }
    static F cvt (I a) { return _mm_cvtepi32_ps (a); }

    static I convertUnsignedMode (F p)
    {
        const __m128d one = _mm_set1_pd (1.0), scale = _mm_set1_pd (127.5);
        const __m128d low = _mm_mul_pd (_mm_add_pd (_mm_cvtps_pd (p), one), scale);
        const __m128d high = _mm_mul_pd (_mm_add_pd (_mm_cvtps_pd (_mm_movehl_ps (p, p)), one), scale);
        return _mm_unpacklo_epi64 (_mm_cvttpd_epi32 (low), _mm_cvttpd_epi32 (high));
    }

    // (p + 1) * 127.5 in float as p * 127.5 + 127.5, two roundings.
    static F unsignedEstimate (F p, F scale) { return _mm_add_ps (_mm_mul_ps (p, scale), scale); }
    static F cmpeq (F a, F b) { return _mm_cmpeq_ps (a, b); }
    static bool anyTrue (F mask) { return _mm_movemask_ps (mask) != 0; }
    static I castToInt (F a) { return _mm_castps_si128 (a); }

    static I bor (I a, I b) { return _mm_or_si128 (a, b); }
    static I band (I a, I b) { return _mm_and_si128 (a, b); }
    static I bxor (I a, I b) { return _mm_xor_si128 (a, b); }
    static I bandnot (I a, I b) { return _mm_andnot_si128 (a, b); }
    template <int n>
    static I slli (I a)
    {
        return _mm_slli_epi32 (a, n);
    }
    template <int n>
    static I srai (I a)
    {
        return _mm_srai_epi32 (a, n);
    }
    template <int n>
    static I srli (I a)
    {
        return _mm_srli_epi32 (a, n);
    }
    // The low bytes of the lanes (each 0..255) to memory, one byte per lane.
    static void storeLowBytes (std::uint8_t* p, I a)
    {
        const I bytes = _mm_packus_epi16 (_mm_packs_epi32 (a, a), _mm_setzero_si128());
        const int word = _mm_cvtsi128_si32 (bytes);
        std::memcpy (p, &word, sizeof (word));
    }
    static I cmpeqi (I a, I b) { return _mm_cmpeq_epi32 (a, b); }
    static I selecti (I mask, I a, I b) { return _mm_or_si128 (_mm_and_si128 (mask, a), _mm_andnot_si128 (mask, b)); }

    // The top byte of the last lane, and of any lane.
    static unsigned lastTopByte (I a) { return static_cast<unsigned> (_mm_extract_epi16 (a, 7)) >> 8; }
    static unsigned topByteOf (I a, int lane)
    {
        alignas (16) std::uint32_t words[lanes];
        _mm_store_si128 (reinterpret_cast<__m128i*> (words), a);
        return words[lane] >> 24;
    }

    // Unsigned mode beyond the 32-bit conversions: s = (p + 1) * 127.5 in double as the per-sample
    // steps compute it, its exact 32-bit conversion into `exact`, and a small integer w with the
    // low bits of trunc (s) modulo 4096, so that w >> 4 has the low byte of v >> 4. s is reduced by
    // the nearest multiple of 4096 (rounded to nearest by adding and taking away 1.5 * 2^52, valid
    // for |s| < 2^63; the subtraction is exact), leaving |r| <= 2048, and trunc (s) is 4096 m plus
    // floor (r) for s >= 0 and ceil (r) below. NaN, infinities and |s| >= 2^63 (where v is -2^63)
    // give 0.
    static __m128i wideUnsignedHalf (__m128d p, __m128i& exact)
    {
        const __m128d s = _mm_mul_pd (_mm_add_pd (p, _mm_set1_pd (1.0)), _mm_set1_pd (127.5));
        exact = _mm_cvttpd_epi32 (s);
        const __m128d valid = _mm_cmplt_pd (_mm_andnot_pd (_mm_set1_pd (-0.0), s), _mm_set1_pd (9223372036854775808.0));
        const __m128d sv = _mm_and_pd (s, valid);
        const __m128d magic = _mm_set1_pd (6755399441055744.0);
        const __m128d m = _mm_sub_pd (_mm_add_pd (_mm_mul_pd (sv, _mm_set1_pd (1.0 / 4096.0)), magic), magic);
        const __m128d r = _mm_sub_pd (sv, _mm_mul_pd (m, _mm_set1_pd (4096.0)));
        const __m128d t = _mm_cvtepi32_pd (_mm_cvttpd_epi32 (r));
        const __m128d positive = _mm_cmpge_pd (sv, _mm_setzero_pd());
        const __m128d down = _mm_and_pd (_mm_and_pd (positive, _mm_cmplt_pd (r, t)), _mm_set1_pd (-1.0));
        const __m128d up = _mm_andnot_pd (positive, _mm_and_pd (_mm_cmpgt_pd (r, t), _mm_set1_pd (1.0)));
        return _mm_cvttpd_epi32 (_mm_add_pd (t, _mm_add_pd (down, up)));
    }
    static I wideUnsigned (F p, I& exact)
    {
        __m128i exactLow, exactHigh;
        const __m128i low = wideUnsignedHalf (_mm_cvtps_pd (p), exactLow);
        const __m128i high = wideUnsignedHalf (_mm_cvtps_pd (_mm_movehl_ps (p, p)), exactHigh);
        exact = _mm_unpacklo_epi64 (exactLow, exactHigh);
        return _mm_unpacklo_epi64 (low, high);
    }
};

#include "SampleVectorMasks.inl"
} // namespace

#include "SampleKernel.inl"
} // namespace vorlix::dsp::sse2
