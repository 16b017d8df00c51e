// SPDX-License-Identifier: GPL-3.0-or-later
// The sample loop with AVX2 and FMA, taken at run time where the CPU has both. This unit alone is
// compiled with -mavx2 -mfma; everything in it has internal linkage or lives in its own namespace.
#include "SampleLoop.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace vorlix::dsp::avx2
{
namespace
{
// The intrinsics; SampleVectorMasks.inl adds the mask steps.
struct Primitives
{
    using F = __m256;
    using I = __m256i;
    static constexpr int lanes = 8;

    static F set1 (float value) { return _mm256_set1_ps (value); }
    static I set1i (int value) { return _mm256_set1_epi32 (value); }
    static I broadcastLoad (const std::int32_t* p) { return _mm256_set1_epi32 (*p); }
    static I zeroi() { return _mm256_setzero_si256(); }
    static F iota (int first)
    {
        const auto f = (float) first;
        return _mm256_setr_ps (f, f + 1.0f, f + 2.0f, f + 3.0f, f + 4.0f, f + 5.0f, f + 6.0f, f + 7.0f);
    }
    static F noLanes() { return _mm256_setzero_ps(); }
    static F load (const float* p) { return _mm256_loadu_ps (p); }
    static F loadAligned (const float* p) { return _mm256_load_ps (p); }
    static I loadAligned (const std::int32_t* p) { return _mm256_load_si256 (reinterpret_cast<const __m256i*> (p)); }
    static void store (float* p, F v) { _mm256_storeu_ps (p, v); }

    // All ones in the low `count` lanes (0 to 8).
    static I laneMask (int count)
    {
        alignas (32) static constexpr std::int32_t window[16] = { -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0 };
        return _mm256_loadu_si256 (reinterpret_cast<const __m256i*> (window + 8 - count));
    }
    // The first `count` floats (1 to 8) into the low lanes, the others 0.0, and the low `count`
    // lanes back; the masked lanes touch no memory.
    static F loadPartial (const float* p, int count) { return _mm256_maskload_ps (p, laneMask (count)); }
    static void storePartial (float* p, F v, int count) { _mm256_maskstore_ps (p, laneMask (count), v); }

    static F add (F a, F b) { return _mm256_add_ps (a, b); }
    static F sub (F a, F b) { return _mm256_sub_ps (a, b); }
    static F mul (F a, F b) { return _mm256_mul_ps (a, b); }
    static F div (F a, F b) { return _mm256_div_ps (a, b); }
    static F max (F a, F b) { return _mm256_max_ps (a, b); }
    static F min (F a, F b) { return _mm256_min_ps (a, b); }
    static F cmple (F a, F b) { return _mm256_cmp_ps (a, b, _CMP_LE_OQ); }
    static F cmpge (F a, F b) { return _mm256_cmp_ps (a, b, _CMP_GE_OQ); }
    static F cmpgt (F a, F b) { return _mm256_cmp_ps (a, b, _CMP_GT_OQ); }
    static F cmplt (F a, F b) { return _mm256_cmp_ps (a, b, _CMP_LT_OQ); }
    // Not less or equal: true for a NaN.
    static F cmpnle (F a, F b) { return _mm256_cmp_ps (a, b, _CMP_NLE_UQ); }
    static int movemask (F a) { return _mm256_movemask_ps (a); }
    static F select (F mask, F a, F b) { return _mm256_blendv_ps (b, a, mask); }

    static F band (F a, F b) { return _mm256_and_ps (a, b); }
    static F bor (F a, F b) { return _mm256_or_ps (a, b); }

    // Magnitudes as bits (sign cleared) order as their values do, NaN above infinity, so the
    // 32-bit integer maximum and minimum are exact bounds.
    static I magnitudeMax (I a, I b) { return _mm256_max_epi32 (a, b); }
    static I magnitudeMin (I a, I b) { return _mm256_min_epi32 (a, b); }
    static F upperBound (I a) { return _mm256_castsi256_ps (a); }
    static I lowerBound (I a) { return a; }
    // Some lane negative (its sign bit set).
    static bool anyNegative (I a) { return ! _mm256_testz_ps (_mm256_castsi256_ps (a), _mm256_castsi256_ps (a)); }
    static I subi (I a, I b) { return _mm256_sub_epi32 (a, b); }
    static F castToFloat (I a) { return _mm256_castsi256_ps (a); }
    static I cvtt (F a) { return _mm256_cvttps_epi32 (a); }
    static F cvt (I a) { return _mm256_cvtepi32_ps (a); }

    // (p + 1) * 127.5 in double as one fused multiply-add, p * 127.5 + 127.5: the exhaustive
    // test shows that its truncation equals that of the two rounded steps for every float p.
    static I convertUnsignedMode (F p)
    {
        const __m256d scale = _mm256_set1_pd (127.5);
        const __m256d low = _mm256_fmadd_pd (_mm256_cvtps_pd (_mm256_castps256_ps128 (p)), scale, scale);
        const __m256d high = _mm256_fmadd_pd (_mm256_cvtps_pd (_mm256_extractf128_ps (p, 1)), scale, scale);
        return _mm256_set_m128i (_mm256_cvttpd_epi32 (high), _mm256_cvttpd_epi32 (low));
    }

    // (p + 1) * 127.5 in float as p * 127.5 + 127.5 with one rounding.
    static F unsignedEstimate (F p, F scale) { return _mm256_fmadd_ps (p, scale, scale); }
    static F cmpeq (F a, F b) { return _mm256_cmp_ps (a, b, _CMP_EQ_OQ); }
    static bool anyTrue (F mask) { return ! _mm256_testz_ps (mask, mask); }
    static I castToInt (F a) { return _mm256_castps_si256 (a); }

    static I bor (I a, I b) { return _mm256_or_si256 (a, b); }
    static I band (I a, I b) { return _mm256_and_si256 (a, b); }
    static I bxor (I a, I b) { return _mm256_xor_si256 (a, b); }
    static I bandnot (I a, I b) { return _mm256_andnot_si256 (a, b); }
    template <int n>
    static I slli (I a)
    {
        return _mm256_slli_epi32 (a, n);
    }
    template <int n>
    static I srai (I a)
    {
        return _mm256_srai_epi32 (a, n);
    }
    template <int n>
    static I srli (I a)
    {
        return _mm256_srli_epi32 (a, n);
    }
    // The low bytes of the lanes (each 0..255) to memory, one byte per lane.
    static void storeLowBytes (std::uint8_t* p, I a)
    {
        const __m128i words = _mm_packs_epi32 (_mm256_castsi256_si128 (a), _mm256_extracti128_si256 (a, 1));
        const __m128i bytes = _mm_packus_epi16 (words, words);
        std::memcpy (p, &bytes, 8);
    }
    static I cmpeqi (I a, I b) { return _mm256_cmpeq_epi32 (a, b); }
    static I selecti (I mask, I a, I b) { return _mm256_blendv_epi8 (b, a, mask); }

    // The top byte of the last lane, and of any lane.
    static unsigned lastTopByte (I a) { return static_cast<unsigned> (_mm_extract_epi8 (_mm256_extracti128_si256 (a, 1), 15)); }
    static unsigned topByteOf (I a, int lane)
    {
        alignas (32) std::uint32_t words[lanes];
        _mm256_store_si256 (reinterpret_cast<__m256i*> (words), a);
        return words[lane] >> 24;
    }

    // Unsigned mode beyond the 32-bit conversions, as in the SSE2 path (see there), with the two
    // rounded steps of the per-sample arithmetic, not a fused multiply-add, since every bit of s
    // counts, and with AVX's rounding instruction: trunc (s) exactly, less 4096 times the floor of
    // its 4096th part, leaves 0 <= w < 4096. Lanes with |s| >= 2^63 or NaN are cleared first.
    static __m128i wideUnsignedHalf (__m256d p, __m128i& exact)
    {
        const __m256d s = _mm256_mul_pd (_mm256_add_pd (p, _mm256_set1_pd (1.0)), _mm256_set1_pd (127.5));
        exact = _mm256_cvttpd_epi32 (s);
        const __m256d valid = _mm256_cmp_pd (_mm256_andnot_pd (_mm256_set1_pd (-0.0), s), _mm256_set1_pd (9223372036854775808.0), _CMP_LT_OQ);
        const __m256d v = _mm256_and_pd (_mm256_round_pd (s, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), valid);
        const __m256d m = _mm256_round_pd (_mm256_mul_pd (v, _mm256_set1_pd (1.0 / 4096.0)), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        return _mm256_cvttpd_epi32 (_mm256_sub_pd (v, _mm256_mul_pd (m, _mm256_set1_pd (4096.0))));
    }
    static I wideUnsigned (F p, I& exact)
    {
        __m128i exactLow, exactHigh;
        const __m128i low = wideUnsignedHalf (_mm256_cvtps_pd (_mm256_castps256_ps128 (p)), exactLow);
        const __m128i high = wideUnsignedHalf (_mm256_cvtps_pd (_mm256_extractf128_ps (p, 1)), exactHigh);
        exact = _mm256_set_m128i (exactHigh, exactLow);
        return _mm256_set_m128i (high, low);
    }
};

#include "SampleVectorMasks.inl"
} // namespace

#include "SampleKernel.inl"
} // namespace vorlix::dsp::avx2
