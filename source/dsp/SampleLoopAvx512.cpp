// SPDX-License-Identifier: GPL-3.0-or-later
// The sample loop with AVX-512 (F, BW, DQ, VL), taken at run time where the CPU has it and the
// operating system saves the mask and 512-bit registers. This unit alone is compiled with those
// instruction sets; everything in it has internal linkage or lives in its own namespace.
//
// A chunk of 64 frames is four vectors per channel. Comparisons give mask registers, runs shorter
// than a chunk load and store under a mask, the unsigned quantiser rounds one fused multiply-add
// toward zero instead of taking double arithmetic, and the bit masks take one ternary operation.
#include "SampleLoop.h"

// GCC 12's AVX-512 intrinsics start some results from _mm512_undefined_*, which its
// uninitialised-value warning reports in the header wherever they are inlined (GCC bug 105593).
#if defined(__GNUC__) && ! defined(__clang__)
 #pragma GCC diagnostic push
 #pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
 #pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && ! defined(__clang__)
 #pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace vorlix::dsp::avx512
{
namespace
{
struct Isa
{
    using F = __m512;
    using I = __m512i;
    using M = __mmask16;
    using MI = __mmask16;
    static constexpr int lanes = 16;

    // (p + 1) * 127.5 as p * 127.5 + 127.5 with one rounding toward zero: up to a bound on |p|,
    // the truncation of the exact value, which the per-sample steps' double arithmetic also gives
    // (the exhaustive test checks every float), so no lane needs the double form there.
    static constexpr bool unsignedFloatIsExact = true;

    static F set1 (float value) { return _mm512_set1_ps (value); }
    static I set1i (int value) { return _mm512_set1_epi32 (value); }
    static I broadcastLoad (const std::int32_t* p) { return _mm512_set1_epi32 (*p); }
    // Constants are broadcast from one element in memory, which the instructions take as an
    // operand.
    static F constant (const float* p) { return _mm512_set1_ps (*p); }
    static I constant (const std::int32_t* p) { return _mm512_set1_epi32 (*p); }
    static I zeroi() { return _mm512_setzero_si512(); }
    static F iota (int first)
    {
        return _mm512_add_ps (_mm512_set1_ps ((float) first), _mm512_setr_ps (0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f, 13.0f, 14.0f, 15.0f));
    }
    static F load (const float* p) { return _mm512_loadu_ps (p); }
    static void store (float* p, F v) { _mm512_storeu_ps (p, v); }

    static M lowLanes (int count) { return static_cast<M> ((1u << count) - 1u); }
    // The first `count` floats (1 to 16) into the low lanes, the others 0.0, and the low `count`
    // lanes back; the masked lanes touch no memory.
    static F loadPartial (const float* p, int count) { return _mm512_maskz_loadu_ps (lowLanes (count), p); }
    static void storePartial (float* p, F v, int count) { _mm512_mask_storeu_ps (p, lowLanes (count), v); }
    static I fillBeyond (I a, int count, I value) { return _mm512_mask_mov_epi32 (value, lowLanes (count), a); }

    static M noLanes() { return 0; }
    static M mand (M a, M b) { return static_cast<M> (a & b); }
    static M mor (M a, M b) { return static_cast<M> (a | b); }
    static MI mori (MI a, MI b) { return static_cast<MI> (a | b); }
    static MI intMask (M a) { return a; }
    static I maskedi (MI mask, I value) { return _mm512_maskz_mov_epi32 (mask, value); }
    static bool anyTrue (M mask) { return mask != 0; }
    static int movemask (M mask) { return mask; }

    static F add (F a, F b) { return _mm512_add_ps (a, b); }
    static F sub (F a, F b) { return _mm512_sub_ps (a, b); }
    static F mul (F a, F b) { return _mm512_mul_ps (a, b); }
    static F div (F a, F b) { return _mm512_div_ps (a, b); }
    static F max (F a, F b) { return _mm512_max_ps (a, b); }
    static F min (F a, F b) { return _mm512_min_ps (a, b); }
    static M cmple (F a, F b) { return _mm512_cmp_ps_mask (a, b, _CMP_LE_OQ); }
    static M cmpge (F a, F b) { return _mm512_cmp_ps_mask (a, b, _CMP_GE_OQ); }
    static M cmpgt (F a, F b) { return _mm512_cmp_ps_mask (a, b, _CMP_GT_OQ); }
    static M cmplt (F a, F b) { return _mm512_cmp_ps_mask (a, b, _CMP_LT_OQ); }
    static M cmpeq (F a, F b) { return _mm512_cmp_ps_mask (a, b, _CMP_EQ_OQ); }
    // Not less or equal: true for a NaN.
    static M cmpnle (F a, F b) { return _mm512_cmp_ps_mask (a, b, _CMP_NLE_UQ); }
    static F select (M mask, F a, F b) { return _mm512_mask_blend_ps (mask, b, a); }

    static F band (F a, F b) { return _mm512_and_ps (a, b); }
    static F bor (F a, F b) { return _mm512_or_ps (a, b); }

    // Magnitudes as bits (sign cleared) order as their values do, NaN above infinity, so the
    // 32-bit integer maximum and minimum are exact bounds.
    static I magnitudeMax (I a, I b) { return _mm512_max_epi32 (a, b); }
    static I magnitudeMin (I a, I b) { return _mm512_min_epi32 (a, b); }
    static F upperBound (I a) { return _mm512_castsi512_ps (a); }
    static I lowerBound (I a) { return a; }
    // Some lane negative (its sign bit set).
    static bool anyNegative (I a) { return _mm512_movepi32_mask (a) != 0; }
    static I subi (I a, I b) { return _mm512_sub_epi32 (a, b); }
    static F castToFloat (I a) { return _mm512_castsi512_ps (a); }
    static I castToInt (F a) { return _mm512_castps_si512 (a); }
    static I cvtt (F a) { return _mm512_cvttps_epi32 (a); }
    static F cvt (I a) { return _mm512_cvtepi32_ps (a); }

    static F unsignedEstimate (F p, F scale) { return _mm512_fmadd_round_ps (p, scale, scale, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    // (p + 1) * 127.5 in double as one fused multiply-add, as the AVX2 path computes it.
    static I convertUnsignedMode (F p)
    {
        const __m512d scale = _mm512_set1_pd (127.5);
        const __m512d low = _mm512_fmadd_pd (_mm512_cvtps_pd (_mm512_castps512_ps256 (p)), scale, scale);
        const __m512d high = _mm512_fmadd_pd (_mm512_cvtps_pd (_mm256_castpd_ps (_mm512_extractf64x4_pd (_mm512_castps_pd (p), 1))), scale, scale);
        return _mm512_inserti64x4 (_mm512_castsi256_si512 (_mm512_cvttpd_epi32 (low)), _mm512_cvttpd_epi32 (high), 1);
    }

    static I bor (I a, I b) { return _mm512_or_si512 (a, b); }
    static I band (I a, I b) { return _mm512_and_si512 (a, b); }
    static I bxor (I a, I b) { return _mm512_xor_si512 (a, b); }
    static I bandnot (I a, I b) { return _mm512_andnot_si512 (a, b); }
    // (a ^ flip) & keep in one ternary operation: 0xF0, 0xCC and 0xAA are the truth tables of the
    // three operands.
    static I flipAndKeep (I a, I flip, I keep) { return _mm512_ternarylogic_epi32 (a, flip, keep, (0xF0 ^ 0xCC) & 0xAA); }
    template <int n>
    static I slli (I a)
    {
        return _mm512_slli_epi32 (a, n);
    }
    template <int n>
    static I srai (I a)
    {
        return _mm512_srai_epi32 (a, n);
    }
    template <int n>
    static I srli (I a)
    {
        return _mm512_srli_epi32 (a, n);
    }
    // The low bytes of the lanes (each 0..255) to memory, one byte per lane.
    static void storeLowBytes (std::uint8_t* p, I a) { _mm_storeu_si128 (reinterpret_cast<__m128i*> (p), _mm512_cvtepi32_epi8 (a)); }
    static MI cmpeqi (I a, I b) { return _mm512_cmpeq_epi32_mask (a, b); }
    static I selecti (MI mask, I a, I b) { return _mm512_mask_blend_epi32 (mask, b, a); }

    // The top byte of the last lane, and of any lane.
    static unsigned lastTopByte (I a) { return static_cast<unsigned> (_mm_extract_epi8 (_mm512_extracti32x4_epi32 (a, 3), 15)); }
    static unsigned topByteOf (I a, int lane)
    {
        const __m128i word = _mm512_castsi512_si128 (_mm512_permutexvar_epi32 (_mm512_set1_epi32 (lane), a));
        return static_cast<unsigned> (_mm_cvtsi128_si32 (word)) >> 24;
    }

    // Unsigned mode beyond the 32-bit conversions: s = (p + 1) * 127.5 in double with the two
    // rounded steps of the per-sample arithmetic, its exact 32-bit conversion into `exact`, and the
    // low 32 bits of its 64-bit truncation, whose bits 4 to 11 are the low byte of v >> 4. NaN,
    // infinities and |s| >= 2^63 convert to the indefinite value -2^63, whose low bits are 0, as
    // the per-sample steps' v has them.
    static void wideUnsignedHalf (__m256 p, __m256i& exact, __m256i& low)
    {
        const __m512d s = _mm512_mul_pd (_mm512_add_pd (_mm512_cvtps_pd (p), _mm512_set1_pd (1.0)), _mm512_set1_pd (127.5));
        exact = _mm512_cvttpd_epi32 (s);
        low = _mm512_cvtepi64_epi32 (_mm512_cvttpd_epi64 (s));
    }
    static I wideUnsigned (F p, I& exact)
    {
        __m256i exactLow, exactHigh, low, high;
        wideUnsignedHalf (_mm512_castps512_ps256 (p), exactLow, low);
        wideUnsignedHalf (_mm256_castpd_ps (_mm512_extractf64x4_pd (_mm512_castps_pd (p), 1)), exactHigh, high);
        exact = _mm512_inserti64x4 (_mm512_castsi256_si512 (exactLow), exactHigh, 1);
        return _mm512_inserti64x4 (_mm512_castsi256_si512 (low), high, 1);
    }
};
} // namespace

#include "SampleKernel.inl"
} // namespace vorlix::dsp::avx512
