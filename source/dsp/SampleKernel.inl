// SPDX-License-Identifier: GPL-3.0-or-later
// The vector sample loop, written once against a small set of operations (`Isa`) that
// SampleLoopSse2.cpp, SampleLoopAvx2.cpp and SampleLoopAvx512.cpp each define with their
// intrinsics (SSE2 and AVX2 share the mask steps of SampleVectorMasks.inl) and then include this
// file inside their own ISA namespace. The kernel lives in an anonymous namespace, so that the
// compilations share no symbol; only the entry points at the end and their table are exported. Comparisons give a lane mask (Isa::M for float lanes, Isa::MI for integer ones): a
// vector of all-ones lanes with SSE2 and AVX2, a mask register with AVX-512.
// No #include here for that reason.
//
// A chunk of at most chunkFrames frames reads the settings once (and once more if it is handed to
// the per-sample steps). Its decisions come from the frames' magnitudes: the largest |x| times
// |preGain| bounds |p| of every lane, which tells whether any lane may need a fold and whether
// every lane stays within the 32-bit conversions (otherwise the chunk takes the wide form of the
// quantiser for the lanes beyond them); the smallest tells whether any frame may be quiet. The
// byte is kept in the top eight bits of each 32-bit lane, so that converting the lane to float
// gives the byte's sample value times 2^31 with no sign-extension step. A run shorter than a
// chunk (the end of a block, or a stretch between two parameter changes) loads and stores only
// its own frames and works on as many vectors as it fills.

namespace
{
using F = Isa::F;
using I = Isa::I;
using M = Isa::M;
using MI = Isa::MI;

// Four vectors per channel on every path, so that a chunk's fixed work (its settings, bound tests
// and branches) spreads over as many vectors on the wide paths as with SSE2.
constexpr int chunkFrames = Isa::lanes == 16 ? 64 : Isa::lanes == 8 ? 32
                                                                    : 16;
// One bit per frame of a chunk.
using FrameMask = std::conditional_t<(chunkFrames > 32), std::uint64_t, std::uint32_t>;
constexpr int frameMaskBits = static_cast<int> (sizeof (FrameMask) * 8);

inline int lowestSetBit (std::uint32_t m) noexcept { return __builtin_ctz (m); }
inline int lowestSetBit (std::uint64_t m) noexcept { return __builtin_ctzll (m); }
inline int highestSetBit (std::uint32_t m) noexcept { return 31 - __builtin_clz (m); }
inline int highestSetBit (std::uint64_t m) noexcept { return 63 - __builtin_clzll (m); }
constexpr int vectorsPerChunk = chunkFrames / Isa::lanes;
constexpr int integerIndefinite = static_cast<int> (0x80000000u);

// Bounds on |p| = |preGain * x|: up to the first no lane needs a fold in either mode (|s| <= 127.5,
// 0 <= h <= 255), up to the second every lane converts within the 32-bit range. A NaN compares as
// beyond both.
constexpr float noFoldBound = 1.0f;
constexpr float convertBound = 16777216.0f;
// Up to this bound on |p| the unsigned quantiser's float form rounded toward zero is exact where
// the path has it (|h| < 2^24, so the float below h holds the integer below h); beyond it such a
// chunk takes the double form.
constexpr float floatExactBound = 131072.0f;

// 0.01f, the quiet threshold, as the bits of a magnitude.
constexpr std::int32_t quietBits = 0x3C23D70A;

// Makes the compiler forget what it knows of a value (a vector in a register) or a pointer, so
// that it neither folds it into constants nor keeps copies derived from it.
template <typename V>
inline void hideValue (V& v) noexcept
{
    __asm__(""
            : "+x"(v));
}

template <typename P>
inline void hidePointer (P*& p) noexcept
{
    __asm__(""
            : "+r"(p));
}

template <typename T>
struct alignas (32) Splat
{
    T v[8];
};

template <typename T>
constexpr Splat<T> splat (T x) noexcept
{
    return { { x, x, x, x, x, x, x, x } };
}

// The constants, in read-only memory at the width of either path, reached through a pointer the
// compiler cannot see into: instructions then take them as memory operands instead of making
// them again in registers, and a block sets nothing up.
struct ConstantTable
{
    Splat<float> scale = splat (127.5f);
    Splat<float> plusOne = splat (1.0f);
    Splat<float> unscale = splat (0x1p-31f);
    Splat<float> minusOne = splat (-1.0f);
    Splat<float> threshold = splat (0.01f);
    Splat<float> noFold = splat (noFoldBound);
    Splat<float> convert = splat (convertBound);
    Splat<std::int32_t> magnitude = splat<std::int32_t> (0x7FFFFFFF);
    Splat<std::int32_t> aboveQuiet = splat (quietBits + 1);
    Splat<std::int32_t> foldSigned = splat<std::int32_t> (0x7F000000);
    Splat<std::int32_t> foldUnsigned = splat (static_cast<std::int32_t> (0xFF000000u));
    Splat<std::int32_t> indefinite = splat (integerIndefinite);
    Splat<float> sixteenth = splat (0.0625f);
    Splat<float> infinity = splat (std::numeric_limits<float>::infinity());
    Splat<float> floatExact = splat (floatExactBound);
    Splat<float> smallestBlend = splat (0x1p-95f);
};

alignas (64) constexpr ConstantTable constantTable {};

inline F get (const Splat<float>& c) noexcept
{
    return Isa::constant (c.v);
}

inline I get (const Splat<std::int32_t>& c) noexcept
{
    return Isa::constant (c.v);
}

ChunkSettings loadSettings (const SampleLoopState& state) noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    return { state.preGain.load (relaxed), state.postGain.load (relaxed), state.blend.load (relaxed), state.signedMode.load (relaxed), state.flipMask.load (relaxed), state.clearMask.load (relaxed) };
}

// v = s truncated to 32 bits: s = p * 127.5 in float (signed) or (p + 1) * 127.5 in double
// (unsigned), exactly the reference's arithmetic.
template <bool Signed>
inline I convertLanes (F p, const ConstantTable& k) noexcept
{
    if constexpr (Signed)
        return Isa::cvtt (Isa::mul (p, get (k.scale)));
    else
        return Isa::convertUnsignedMode (p);
}

// Unsigned mode in float: the truncation of h = p * 127.5 + 127.5 rounded to float. Rounding is
// monotone and keeps every integer near h, so h can only cross an integer by landing on it: where
// h is not an integer, its truncation is that of the exact value, which is the reference's. Lanes
// with an integral h are marked in `exact`, for the double form. (A chunk with a lane beyond the
// 32-bit range takes the wide form, whatever this gives.)
//
// Where the path can round the fused multiply-add toward zero (Isa::unsignedFloatIsExact), its
// truncation is that of the exact value while |p| is at most floatExactBound, and no lane is
// marked: the chunk tests its bound on |p| instead, and only when it folds.
template <bool Signed>
inline I convertLanesFast (F p, const ConstantTable& k, M& exact) noexcept
{
    if constexpr (Signed)
    {
        return convertLanes<true> (p, k);
    }
    else if constexpr (Isa::unsignedFloatIsExact)
    {
        return Isa::cvtt (Isa::unsignedEstimate (p, get (k.scale)));
    }
    else
    {
        const F h = Isa::unsignedEstimate (p, get (k.scale));
        const I t = Isa::cvtt (h);
        exact = Isa::mor (exact, Isa::cmpeq (h, Isa::cvt (t)));
        return t;
    }
}

// The byte before the masks in the top eight bits, folding out-of-range values: signed
// (v >> 4) ^ 0x7F, unsigned ~(v >> 4). The low 24 bits are left to the keep mask to clear.
template <bool Signed>
inline I foldToTop (I v, const ConstantTable& k) noexcept
{
    const I top = Isa::template slli<24> (v);
    const I back = Signed ? Isa::template srai<24> (top) : Isa::template srli<24> (top);
    const I folded = Isa::bxor (Isa::template slli<20> (v), Signed ? get (k.foldSigned) : get (k.foldUnsigned));
    return Isa::selecti (Isa::cmpeqi (back, v), top, folded);
}

// The byte before the masks in the top eight bits for every lane, those beyond the 32-bit
// conversions included; v is the lane's exact 32-bit conversion (the indefinite value beyond it).
// Signed: where v is indefinite, s = p * 127.5 is NaN, infinite or a float of at least 2^31, a
// multiple of 256, so v >> 4 is s / 16 exactly, which converts within 32 bits up to 2^35; beyond
// that (and for NaN) the conversion's indefinite value has the low byte 0, as v >> 4 has there.
// Unsigned: Isa::wideUnsigned gives a value with the low bits of v >> 4 of the double s, and sets v
// to the exact conversion of s (the v passed in is not used).
template <bool Signed>
inline I foldWideToTop (F p, I v, const ConstantTable& k) noexcept
{
    I wide;
    if constexpr (Signed)
        wide = Isa::bxor (Isa::template slli<24> (Isa::cvtt (Isa::mul (Isa::mul (p, get (k.scale)), get (k.sixteenth)))), get (k.foldSigned));
    else
        wide = Isa::bxor (Isa::template slli<20> (Isa::wideUnsigned (p, v)), get (k.foldUnsigned));
    return Isa::selecti (Isa::cmpeqi (v, get (k.indefinite)), wide, foldToTop<Signed> (v, k));
}

// From the 129th quiet frame on, y * 128 / count, in the lanes of `fading`. Every count is at
// least 1, so that no lane divides by zero.
template <int channels, int V>
inline void fade (F (&y)[channels][V], const F (&counts)[V], const M (&fading)[V]) noexcept
{
    const F fadeStart = Isa::set1 (128.0f);
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < V; ++j)
        {
            const F faded = Isa::div (Isa::mul (y[c][j], fadeStart), counts[j]);
            y[c][j] = Isa::select (fading[j], faded, y[c][j]);
        }
}

// A mask byte in the top eight bits of a lane, for one broadcast from memory per chunk: keep[m]
// holds the bits a clear mask m keeps, flip[m] the flip mask m itself, flipUnsigned[m] the flip
// mask with the top bit also flipped (unsigned mode's conversion to b - 128).
struct MaskTables
{
    std::int32_t keep[256];
    std::int32_t flip[256];
    std::int32_t flipUnsigned[256];
};

constexpr MaskTables makeMaskTables() noexcept
{
    MaskTables t {};
    for (int m = 0; m < 256; ++m)
    {
        t.keep[m] = static_cast<std::int32_t> (static_cast<std::uint32_t> (~m & 0xFF) << 24);
        t.flip[m] = static_cast<std::int32_t> (static_cast<std::uint32_t> (m) << 24);
        t.flipUnsigned[m] = static_cast<std::int32_t> ((static_cast<std::uint32_t> (m) << 24) ^ 0x80000000u);
    }
    return t;
}

alignas (64) constexpr MaskTables maskTables = makeMaskTables();

// The settings come as separate values rather than a ChunkSettings: the compiler then keeps each
// in a register of its own instead of packing them into two.
struct Scalars
{
    float preGain, postGain, blend;
    std::uint8_t flipMask, clearMask;
    // Blend exactly 1 and 2^-95 <= |postGain| <= 1.
    bool wet;
    // A chunk with per-frame gains and blend (host automation) reads them from here, from its
    // first frame on, instead of the three values above.
    const float* preGains = nullptr;
    const float* postGains = nullptr;
    const float* blends = nullptr;
};

inline std::uint32_t bitsOf (float f) noexcept
{
    std::uint32_t u;
    std::memcpy (&u, &f, sizeof (u));
    return u;
}

// Tested on the bits: one comparison each instead of three float comparisons.
inline bool isWet (float blend, float postGain) noexcept
{
    constexpr std::uint32_t one = 0x3F800000u, smallest = 0x10000000u; // 1.0f, 2^-95
    return bitsOf (blend) == one && (bitsOf (postGain) & 0x7FFFFFFFu) - smallest <= one - smallest;
}

// ClearsTop: unsigned mode with the top bit cleared, which the top-bit flip of unsigned mode must
// set again after the keep mask. V vectors per channel; Partial: a run of `frames` < chunkFrames,
// whose last vector holds frames - (V - 1) * lanes of them (the other lanes read as 0.0 and are
// neither stored nor counted). Taps: the chunk is the last of its run and leaves the display taps
// of its last frame. Wide: the form for lanes beyond the 32-bit conversions. PerFrame: the gains
// and the blend come per frame (Scalars::preGains and the others).
template <bool Stereo, bool Signed, bool ClearsTop, int V, bool Partial, bool Taps, bool Wide = false, bool PerFrame = false>
bool vectorChunk (const Scalars s, const ConstantTable& k, LoopTaps& taps, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept;

// The wide form of an unsigned chunk, a function of its own.
template <bool Stereo, bool Signed, bool ClearsTop, int V, bool Partial, bool Taps, bool PerFrame>
__attribute__ ((noinline, flatten)) bool wideChunk (const Scalars s, const ConstantTable& k, LoopTaps& taps, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept
{
    return vectorChunk<Stereo, Signed, ClearsTop, V, Partial, Taps, true, PerFrame> (s, k, taps, leftIn, rightIn, leftOut, rightOut, frames);
}

template <bool Stereo, bool Signed, bool ClearsTop, int V, bool Partial, bool Taps, bool Wide, bool PerFrame>
bool vectorChunk (const Scalars s, const ConstantTable& k, LoopTaps& taps, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept
{
    constexpr int channels = Stereo ? 2 : 1;
    const int count = Partial ? frames : chunkFrames;
    const int lastLanes = count - (V - 1) * Isa::lanes;

    // A lane holding the byte converts to its sample value times 2^31, and the blend takes that
    // scale along: exact while blend * 2^-31 stays a normal float (or is zero).
    if (! PerFrame && ! s.wet && ! (std::fabs (s.blend) >= 0x1p-95f) && s.blend != 0.0f)
        return false;

    const float* in[2] = { leftIn, rightIn };
    float* out[2] = { leftOut, rightOut };

    F x[channels][V];
    I v[channels][V];
    const F preGain = Isa::set1 (s.preGain);
    // Per frame, each vector's own gains and blend, read where they are used (kept in registers
    // for the whole chunk, they would crowd out the vector steps); a partial vector's lanes beyond
    // the run read as 0.0.
    const auto frameValues = [&] (const float* values, int j)
    {
        return Partial && j == V - 1 ? Isa::loadPartial (values + j * Isa::lanes, lastLanes) : Isa::load (values + j * Isa::lanes);
    };
    const auto gainOf = [&] (int j)
    {
        return PerFrame && s.preGains != nullptr ? frameValues (s.preGains, j) : preGain;
    };
    // A setting without per-frame values (a null pointer) holds its one value.
    const auto valueOf = [&] (const float* values, float constant, int j)
    {
        return PerFrame && values != nullptr ? frameValues (values, j) : Isa::set1 (constant);
    };
    M exact = Isa::noLanes();
    // The largest and the smallest frame magnitude (the larger of the two channels), as bits; per
    // frame, the largest |p| as well.
    I largest = Isa::zeroi(), smallest = Isa::zeroi(), largestP = Isa::zeroi();

    for (int j = 0; j < V; ++j)
    {
        const bool partialVector = Partial && j == V - 1;
        for (int c = 0; c < channels; ++c)
        {
            x[c][j] = partialVector ? Isa::loadPartial (in[c] + j * Isa::lanes, lastLanes) : Isa::load (in[c] + j * Isa::lanes);
            const F p = Isa::mul (x[c][j], gainOf (j));
            v[c][j] = convertLanesFast<Signed> (p, k, exact);
            if constexpr (PerFrame)
            {
                const I magnitude = Isa::band (Isa::castToInt (p), get (k.magnitude));
                largestP = j == 0 && c == 0 ? magnitude : Isa::magnitudeMax (largestP, magnitude);
            }
        }
        I frame = Isa::band (Isa::castToInt (x[0][j]), get (k.magnitude));
        if constexpr (Stereo)
            frame = Isa::magnitudeMax (frame, Isa::band (Isa::castToInt (x[1][j]), get (k.magnitude)));
        largest = j == 0 ? frame : Isa::magnitudeMax (largest, frame);
        // The lanes beyond the run take the largest magnitude, so that they never look quiet.
        const I unquiet = partialVector ? Isa::fillBeyond (frame, lastLanes, get (k.magnitude)) : frame;
        smallest = j == 0 ? unquiet : Isa::magnitudeMin (smallest, unquiet);
    }

    // Rounding is monotone, so |p| of every lane is at most the largest |x| times |preGain|.
    const F pBound = PerFrame ? Isa::upperBound (largestP) : Isa::mul (Isa::upperBound (largest), Isa::band (preGain, Isa::castToFloat (get (k.magnitude))));

    // Unsigned mode: the whole chunk in the double form where a lane needs it.
    if constexpr (! Signed && ! Isa::unsignedFloatIsExact)
    {
        if (Isa::anyTrue (exact))
        {
            // Hidden, so that the compiler makes p again here instead of keeping the products of
            // the common case alive for this rare one.
            F gain = preGain;
            hideValue (gain);
            for (int c = 0; c < channels; ++c)
                for (int j = 0; j < V; ++j)
                    v[c][j] = convertLanes<Signed> (Isa::mul (x[c][j], PerFrame ? gainOf (j) : gain), k);
        }
    }

    I top[channels][V];

    if constexpr (Wide)
    {
        // A lane may leave the 32-bit conversions: the wide form, which also takes each lane's
        // exact conversion (the double form in unsigned mode) where it holds. An unsigned chunk
        // whose lanes beyond the bound are all NaN or infinite needs none of it: the conversion's
        // indefinite value folds to the byte the per-sample steps give them, 0xFF.
        F gain = preGain;
        hideValue (gain);
        bool finiteBeyond = Signed;
        if constexpr (! Signed)
        {
            M any = Isa::noLanes();
            for (int c = 0; c < channels; ++c)
                for (int j = 0; j < V; ++j)
                {
                    const F magnitude = Isa::band (Isa::mul (x[c][j], PerFrame ? gainOf (j) : gain), Isa::castToFloat (get (k.magnitude)));
                    any = Isa::mor (any, Isa::mand (Isa::cmpgt (magnitude, get (k.convert)), Isa::cmplt (magnitude, get (k.infinity))));
                }
            finiteBeyond = Isa::anyTrue (any);
            // Without such lanes the chunk folds its lanes' own conversions, which must then be
            // exact: the double form where the float one is not (beyond floatExactBound).
            if constexpr (Isa::unsignedFloatIsExact)
            {
                if (! finiteBeyond && Isa::anyTrue (Isa::cmpnle (pBound, get (k.floatExact))))
                    for (int c = 0; c < channels; ++c)
                        for (int j = 0; j < V; ++j)
                            v[c][j] = convertLanes<Signed> (Isa::mul (x[c][j], PerFrame ? gainOf (j) : gain), k);
            }
        }
        for (int c = 0; c < channels; ++c)
            for (int j = 0; j < V; ++j)
                top[c][j] = finiteBeyond ? foldWideToTop<Signed> (Isa::mul (x[c][j], PerFrame ? gainOf (j) : gain), v[c][j], k) : foldToTop<Signed> (v[c][j], k);
    }
    else if (Isa::anyTrue (Isa::cmpnle (pBound, get (k.noFold))))
    {
        // Beyond the conversion bound, or with a NaN or an infinity: the chunk again in the wide
        // form. Signed mode's is small enough to stay inline; unsigned mode's, with its double
        // arithmetic, would crowd the registers of the common chunk (one instruction in ten more).
        if (Isa::anyTrue (Isa::cmpnle (pBound, get (k.convert))))
        {
            if constexpr (Signed)
                return vectorChunk<Stereo, Signed, ClearsTop, V, Partial, Taps, true, PerFrame> (s, k, taps, leftIn, rightIn, leftOut, rightOut, frames);
            else
                return wideChunk<Stereo, Signed, ClearsTop, V, Partial, Taps, PerFrame> (s, k, taps, leftIn, rightIn, leftOut, rightOut, frames);
        }

        if constexpr (! Signed && Isa::unsignedFloatIsExact)
        {
            if (Isa::anyTrue (Isa::cmpnle (pBound, get (k.floatExact))))
            {
                F gain = preGain;
                hideValue (gain);
                for (int c = 0; c < channels; ++c)
                    for (int j = 0; j < V; ++j)
                        v[c][j] = convertLanes<Signed> (Isa::mul (x[c][j], PerFrame ? gainOf (j) : gain), k);
            }
        }

        for (int c = 0; c < channels; ++c)
            for (int j = 0; j < V; ++j)
                top[c][j] = foldToTop<Signed> (v[c][j], k);
    }
    else
    {
        for (int c = 0; c < channels; ++c)
            for (int j = 0; j < V; ++j)
                top[c][j] = Isa::template slli<24> (v[c][j]);
    }

    // b = (q ^ flip) & ~clear, with both masks in the top byte taken from the tables; unsigned mode
    // also flips the top bit, so that the lane converts to (b - 128) * 2^24: along with the flip
    // mask while the keep mask keeps that bit, after it otherwise.
    const I keepTop = Isa::broadcastLoad (&maskTables.keep[s.clearMask]);
    const I flipTop = Isa::broadcastLoad (Signed ? &maskTables.flip[s.flipMask] : &maskTables.flipUnsigned[s.flipMask]);
    // Per frame, the check of the blend above lane by lane (a lane beyond the run passes it), and
    // fully wet (see below) when every lane is: blend exactly 1 and 2^-95 <= |postGain| <= 1; a
    // partial chunk takes the full mix.
    bool wet = s.wet;
    if constexpr (PerFrame)
    {
        M inexact = Isa::noLanes();
        for (int j = 0; j < V; ++j)
        {
            const F magnitude = Isa::band (valueOf (s.blends, s.blend, j), Isa::castToFloat (get (k.magnitude)));
            inexact = Isa::mor (inexact, Isa::mand (Isa::cmpnle (get (k.smallestBlend), magnitude), Isa::cmpnle (magnitude, Isa::set1 (0.0f))));
        }
        if (Isa::anyTrue (inexact))
            return false;

        wet = ! Partial;
        for (int j = 0; j < V && wet; ++j)
        {
            const F post = Isa::band (valueOf (s.postGains, s.postGain, j), Isa::castToFloat (get (k.magnitude)));
            const M wetLanes = Isa::mand (Isa::cmpeq (valueOf (s.blends, s.blend, j), get (k.plusOne)), Isa::mand (Isa::cmple (post, get (k.plusOne)), Isa::cmpge (post, get (k.smallestBlend))));
            wet = Isa::movemask (wetLanes) == (1 << Isa::lanes) - 1;
        }
    }
    F y[channels][V];
    I lastBytes[channels];

    // (A wide chunk may hold NaN or infinities, for which the dry term is not a zero.)
    if (wet && ! Wide)
    {
        // Fully wet with |postGain| <= 1: the dry term (blend - 1) * x is a zero (x is finite
        // here), the byte's sample value times the post gain stays within full scale, and the
        // post gain takes the 2^-31 scale along exactly.
        for (int c = 0; c < channels; ++c)
            for (int j = 0; j < V; ++j)
            {
                const F scaledPost = Isa::mul (valueOf (s.postGains, s.postGain, j), get (k.unscale));
                I b = Isa::flipAndKeep (top[c][j], flipTop, keepTop);
                if constexpr (! Signed && ClearsTop)
                    b = Isa::bor (b, get (k.indefinite));
                y[c][j] = Isa::mul (Isa::cvt (b), scaledPost);
                lastBytes[c] = b;
            }
    }
    else
    {
        for (int c = 0; c < channels; ++c)
            for (int j = 0; j < V; ++j)
            {
                const F blendVector = valueOf (s.blends, s.blend, j);
                const F scaledBlend = Isa::mul (blendVector, get (k.unscale));
                const F blendMinusOne = Isa::sub (blendVector, get (k.plusOne));
                const F postGain = valueOf (s.postGains, s.postGain, j);
                I b = Isa::flipAndKeep (top[c][j], flipTop, keepTop);
                if constexpr (! Signed && ClearsTop)
                    b = Isa::bor (b, get (k.indefinite));
                const F mixed = Isa::mul (Isa::sub (Isa::mul (Isa::cvt (b), scaledBlend), Isa::mul (blendMinusOne, x[c][j])), postGain);
                // With this operand order a NaN becomes +1.0 (the minimum returns its second
                // operand), as the hard limit wants, and the limits can stay in memory.
                y[c][j] = Isa::max (Isa::min (mixed, get (k.plusOne)), get (k.minusOne));
                lastBytes[c] = b;
            }
    }

    // Quiet frames: none while every frame's magnitude is above the threshold, which the smallest
    // one tells; otherwise each frame is tested as the per-sample steps test it.
    const FrameMask runFrames = count == frameMaskBits ? ~FrameMask { 0 } : (FrameMask { 1 } << count) - 1u;
    FrameMask quiet = 0;
    if (s.clearMask == 0xFF)
    {
        quiet = runFrames;
    }
    else if (Isa::anyNegative (Isa::subi (Isa::lowerBound (smallest), get (k.aboveQuiet))))
    {
        const F threshold = get (k.threshold);
        const F magnitude = Isa::castToFloat (get (k.magnitude));
        for (int j = 0; j < V; ++j)
        {
            M quietLanes = Isa::cmple (Isa::band (x[0][j], magnitude), threshold);
            if constexpr (Stereo)
                quietLanes = Isa::mand (quietLanes, Isa::cmple (Isa::band (x[1][j], magnitude), threshold));
            quiet |= static_cast<FrameMask> (static_cast<std::uint32_t> (Isa::movemask (quietLanes))) << (j * Isa::lanes);
        }
        if constexpr (Partial)
            quiet &= runFrames;
    }

    if (quiet != 0)
    {
        // Only the run of quiet frames at the start of the chunk continues the count from the
        // previous chunk; any frame after a loud one counts from 0 and stays below the chunk length
        // (at most 64), so it never
        // fades. The count adds 1.0 per frame and stops at 2^24, which a saturated sum reproduces.
        const float start = taps.silenceCount;
        const FrameMask loud = ~quiet & runFrames;
        const int leading = loud == 0 ? count : lowestSetBit (loud);
        if (start + static_cast<float> (leading) >= 128.0f)
        {
            F counts[V];
            M fading[V];
            const F run = Isa::set1 (static_cast<float> (leading));
            for (int j = 0; j < V; ++j)
            {
                const F frame = Isa::iota (1 + j * Isa::lanes);
                counts[j] = Isa::min (Isa::add (Isa::set1 (start), frame), Isa::set1 (16777216.0f));
                fading[j] = Isa::mand (Isa::cmple (frame, run), Isa::cmpge (counts[j], Isa::set1 (128.0f)));
            }
            fade (y, counts, fading);
        }
        taps.silenceCount = loud == 0 ? std::min (start + static_cast<float> (count), 16777216.0f)
                                      : static_cast<float> (count - 1 - highestSetBit (loud));
    }
    else
    {
        taps.silenceCount = 0.0f;
    }

    if constexpr (Taps)
    {
        // The left input is read before an in-place store overwrites it.
        const float lastLeft = leftIn[count - 1];
        const bool leftIsZero = lastLeft == 0.0f;
        const auto tapByte = Partial                ? Isa::topByteOf (lastBytes[Stereo && leftIsZero ? channels - 1 : 0], lastLanes - 1)
                             : Stereo && leftIsZero ? Isa::lastTopByte (lastBytes[channels - 1])
                                                    : Isa::lastTopByte (lastBytes[0]);
        taps.lastSample = Stereo && leftIsZero ? rightIn[count - 1] : lastLeft;
        taps.lastByte = static_cast<std::uint8_t> (tapByte ^ (Signed ? 0u : 0x80u));
    }

    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < V; ++j)
        {
            if (Partial && j == V - 1)
                Isa::storePartial (out[c] + j * Isa::lanes, y[c][j], lastLanes);
            else
                Isa::store (out[c] + j * Isa::lanes, y[c][j]);
        }

    return true;
}

// One chunk in the mode's form.
template <bool Stereo, int V, bool Partial, bool Taps, bool PerFrame = false>
inline bool modeChunk (bool signedMode, const Scalars& s, const ConstantTable& k, LoopTaps& taps, const float* lIn, const float* rIn, float* lOut, float* rOut, int frames) noexcept
{
    return signedMode                  ? vectorChunk<Stereo, true, false, V, Partial, Taps, false, PerFrame> (s, k, taps, lIn, rIn, lOut, rOut, frames)
           : (s.clearMask & 0x80) != 0 ? vectorChunk<Stereo, false, true, V, Partial, Taps, false, PerFrame> (s, k, taps, lIn, rIn, lOut, rOut, frames)
                                       : vectorChunk<Stereo, false, false, V, Partial, Taps, false, PerFrame> (s, k, taps, lIn, rIn, lOut, rOut, frames);
}

// A run of 1 to 15 frames, the last chunk of its run, on as many vectors as it fills.
template <bool Stereo, bool PerFrame = false>
bool partialChunk (bool signedMode, const Scalars& s, const ConstantTable& k, LoopTaps& taps, const float* lIn, const float* rIn, float* lOut, float* rOut, int frames) noexcept
{
    const int vectors = (frames + Isa::lanes - 1) / Isa::lanes;
    if constexpr (vectorsPerChunk == 2)
    {
        return vectors == 1 ? modeChunk<Stereo, 1, true, true, PerFrame> (signedMode, s, k, taps, lIn, rIn, lOut, rOut, frames)
                            : modeChunk<Stereo, 2, true, true, PerFrame> (signedMode, s, k, taps, lIn, rIn, lOut, rOut, frames);
    }
    else
    {
        switch (vectors)
        {
            case 1:
                return modeChunk<Stereo, 1, true, true, PerFrame> (signedMode, s, k, taps, lIn, rIn, lOut, rOut, frames);
            case 2:
                return modeChunk<Stereo, 2, true, true, PerFrame> (signedMode, s, k, taps, lIn, rIn, lOut, rOut, frames);
            case 3:
                return modeChunk<Stereo, 3, true, true, PerFrame> (signedMode, s, k, taps, lIn, rIn, lOut, rOut, frames);
            default:
                return modeChunk<Stereo, 4, true, true, PerFrame> (signedMode, s, k, taps, lIn, rIn, lOut, rOut, frames);
        }
    }
}

inline std::uintptr_t distance (const float* from, const float* to) noexcept
{
    return reinterpret_cast<std::uintptr_t> (to) - reinterpret_cast<std::uintptr_t> (from);
}

inline float* shifted (const float* p, std::uintptr_t by) noexcept
{
    return reinterpret_cast<float*> (reinterpret_cast<std::uintptr_t> (p) + by);
}

// The last chunk of a run, of 1 to chunkFrames frames, the only one that leaves the display taps.
template <bool Stereo>
inline LoopTaps lastChunk (const SampleLoopState& state, const ConstantTable& k, LoopTaps taps, const float* lIn, const float* rIn, float* lOut, float* rOut, int frames) noexcept
{
    const auto settings = loadSettings (state);
    const Scalars scalars { settings.preGain, settings.postGain, settings.blend, settings.flipMask, settings.clearMask, isWet (settings.blend, settings.postGain) };
    const bool done = frames == chunkFrames ? modeChunk<Stereo, vectorsPerChunk, false, true> (settings.signedMode, scalars, k, taps, lIn, rIn, lOut, rOut, chunkFrames)
                                            : partialChunk<Stereo> (settings.signedMode, scalars, k, taps, lIn, rIn, lOut, rOut, frames);
    return done ? taps : processFramesScalar (settings, taps, lIn, rIn, lOut, rOut, frames);
}

// In stereo a function of its own, so that its forms do not crowd the registers of the loop's
// chunks; mono has registers to spare and saves the call.
__attribute__ ((noinline, flatten)) LoopTaps lastStereoChunk (const SampleLoopState& state, const ConstantTable& k, LoopTaps taps, const float* lIn, const float* rIn, float* lOut, float* rOut, int frames) noexcept
{
    return lastChunk<true> (state, k, taps, lIn, rIn, lOut, rOut, frames);
}

template <bool Stereo>
void processChunks (SampleLoopState& state, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    LoopTaps taps { state.lastSample.load (relaxed), state.lastByte.load (relaxed), state.silenceCount };
    const ConstantTable* constants = &constantTable;
    hidePointer (constants);

    // Each output as its input's address plus a fixed distance (zero in place), so that a chunk
    // advances one pointer per channel and addresses its stores from it.
    const std::uintptr_t leftShift = distance (leftIn, leftOut);
    const std::uintptr_t rightShift = Stereo ? distance (rightIn, rightOut) : 0;

    int k = 0;
    for (; frames - k > chunkFrames; k += chunkFrames)
    {
        // Hidden at every chunk, so that the compiler addresses the members from it instead of
        // keeping (and spilling) an address for each.
        SampleLoopState* members = &state;
        hidePointer (members);

        const float preGain = members->preGain.load (relaxed);
        const float postGain = members->postGain.load (relaxed);
        const float blend = members->blend.load (relaxed);
        const bool signedMode = members->signedMode.load (relaxed);
        const std::uint8_t flipMask = members->flipMask.load (relaxed);
        const std::uint8_t clearMask = members->clearMask.load (relaxed);
        const Scalars scalars { preGain, postGain, blend, flipMask, clearMask, isWet (blend, postGain) };

        const float* lIn = leftIn + k;
        const float* rIn = Stereo ? rightIn + k : nullptr;
        float* lOut = shifted (lIn, leftShift);
        float* rOut = Stereo ? shifted (rIn, rightShift) : nullptr;

        const bool done = modeChunk<Stereo, vectorsPerChunk, false, false> (signedMode, scalars, *constants, taps, lIn, rIn, lOut, rOut, chunkFrames);
        // A chunk handed back reads the settings once more, which keeps the values above out of the
        // registers that the vector steps need.
        if (! done)
            taps = processFramesScalar (loadSettings (*members), taps, lIn, rIn, lOut, rOut, chunkFrames);
    }

    const float* lIn = leftIn + k;
    const float* rIn = Stereo ? rightIn + k : nullptr;
    if constexpr (Stereo)
        taps = lastStereoChunk (state, *constants, taps, lIn, rIn, shifted (lIn, leftShift), shifted (rIn, rightShift), frames - k);
    else
        taps = lastChunk<false> (state, *constants, taps, lIn, nullptr, shifted (lIn, leftShift), nullptr, frames - k);
    state.lastSample.store (taps.lastSample, relaxed);
    state.lastByte.store (taps.lastByte, relaxed);
    state.silenceCount = taps.silenceCount;
}

// Stereo in and out, or mono in (copied to a right output if there is one) run vectorised;
// stereo in with mono out averages the channels and takes the per-sample steps chunk by chunk.
void processFramesKernel (SampleLoopState& state, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept
{
    if (frames <= 0)
        return;

    if (rightIn != nullptr && rightOut != nullptr)
    {
        processChunks<true> (state, leftIn, rightIn, leftOut, rightOut, frames);
        return;
    }

    if (rightIn == nullptr)
    {
        processChunks<false> (state, leftIn, nullptr, leftOut, nullptr, frames);
        if (rightOut != nullptr)
            for (int k = 0; k < frames; ++k)
                rightOut[k] = leftOut[k];
        return;
    }

    constexpr auto relaxed = std::memory_order_relaxed;
    LoopTaps taps { state.lastSample.load (relaxed), state.lastByte.load (relaxed), state.silenceCount };
    for (int k = 0; k < frames; k += chunkFrames)
    {
        const auto s = loadSettings (state);
        taps = processFramesScalar (s, taps, leftIn + k, rightIn + k, leftOut + k, nullptr, std::min (chunkFrames, frames - k));
        state.lastSample.store (taps.lastSample, relaxed);
        state.lastByte.store (taps.lastByte, relaxed);
    }
    state.silenceCount = taps.silenceCount;
}

// The quantiser of the kernel over an array, for the exhaustive tests: the folding form of a chunk
// within the conversion bound, the wide form of a chunk beyond it, the unfolded form where the
// bound on |p| lets a chunk use it, and the lanes that make a chunk take the wide form.
template <bool Signed>
void quantiseLanes (const float* p, std::uint8_t* folded, std::uint8_t* unfolded, std::uint8_t* wideForm, std::uint8_t* flags, int count) noexcept
{
    const ConstantTable& k = constantTable;
    for (int i = 0; i + Isa::lanes <= count; i += Isa::lanes)
    {
        // Per lane the form a chunk uses: the float form unless the lane asks for the double one.
        const F pi = Isa::load (p + i);
        const F magnitude = Isa::band (pi, Isa::castToFloat (get (k.magnitude)));
        M exact = Isa::noLanes();
        const I fast = convertLanesFast<Signed> (pi, k, exact);
        // (A chunk with a lane beyond floatExactBound takes the double form for all its lanes,
        // which is exact for every lane.)
        if constexpr (Isa::unsignedFloatIsExact)
            exact = Isa::cmpnle (magnitude, get (k.floatExact));
        const MI exactLanes = Isa::mori (Isa::intMask (exact), Isa::cmpeqi (fast, get (k.indefinite)));
        const I v = Signed ? fast : Isa::selecti (exactLanes, convertLanes<Signed> (pi, k), fast);
        // A chunk with a lane beyond the conversion bound takes the wide form for all its lanes,
        // in unsigned mode unless those lanes are all NaN or infinite.
        const M finiteBeyond = Isa::mand (Isa::cmpgt (magnitude, get (k.convert)), Isa::cmplt (magnitude, get (k.infinity)));
        const MI beyond = Isa::intMask (Signed ? Isa::cmpnle (magnitude, get (k.convert)) : finiteBeyond);
        const I wideFlag = Isa::maskedi (beyond, Isa::set1i (laneWide));
        const MI passes = Isa::intMask (Isa::cmple (magnitude, get (k.noFold)));
        const I exactV = Signed ? fast : convertLanes<Signed> (pi, k);
        Isa::storeLowBytes (folded + i, Isa::template srli<24> (foldToTop<Signed> (v, k)));
        Isa::storeLowBytes (unfolded + i, Isa::template srli<24> (Isa::template slli<24> (v)));
        Isa::storeLowBytes (wideForm + i, Isa::template srli<24> (foldWideToTop<Signed> (pi, exactV, k)));
        Isa::storeLowBytes (flags + i, Isa::bor (wideFlag, Isa::maskedi (passes, Isa::set1i (laneUnfolded))));
    }
}

template <bool Stereo>
__attribute__ ((noinline, flatten)) void shortRun (SampleLoopState& state, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    const ConstantTable* constants = &constantTable;
    hidePointer (constants);
    LoopTaps taps { state.lastSample.load (relaxed), state.lastByte.load (relaxed), state.silenceCount };
    taps = lastChunk<Stereo> (state, *constants, taps, leftIn, rightIn, leftOut, rightOut, frames);
    state.lastSample.store (taps.lastSample, relaxed);
    state.lastByte.store (taps.lastByte, relaxed);
    state.silenceCount = taps.silenceCount;
}
// The per-sample steps frame by frame, each frame with its own gains and blend.
LoopTaps scalarPerFrame (const SampleLoopState& members, const FrameSettings& f, int first, LoopTaps taps, const float* lIn, const float* rIn, float* lOut, float* rOut, int frames) noexcept
{
    for (int i = 0; i < frames; ++i)
    {
        auto settings = loadSettings (members);
        settings.preGain = f.preGain != nullptr ? f.preGain[first + i] : settings.preGain;
        settings.postGain = f.postGain != nullptr ? f.postGain[first + i] : settings.postGain;
        settings.blend = f.blend != nullptr ? f.blend[first + i] : settings.blend;
        taps = processFramesScalar (settings, taps, lIn + i, rIn != nullptr ? rIn + i : nullptr, lOut + i, rOut != nullptr ? rOut + i : nullptr, 1);
    }
    return taps;
}

// A run whose gains and blend come per frame: the chunks of processChunks, each taking its lanes'
// own values, so that a host's points on these parameters do not cut the run. The other settings
// are read once per chunk, as there.
template <bool Stereo>
__attribute__ ((noinline, flatten)) void processChunksPerFrame (SampleLoopState& state, const FrameSettings& f, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    LoopTaps taps { state.lastSample.load (relaxed), state.lastByte.load (relaxed), state.silenceCount };
    const ConstantTable* constants = &constantTable;
    hidePointer (constants);
    const std::uintptr_t leftShift = distance (leftIn, leftOut);
    const std::uintptr_t rightShift = Stereo ? distance (rightIn, rightOut) : 0;

    for (int k = 0; k < frames; k += chunkFrames)
    {
        const int count = std::min (chunkFrames, frames - k);
        const bool signedMode = state.signedMode.load (relaxed);
        const auto at = [k] (const float* values)
        {
            return values != nullptr ? values + k : nullptr;
        };
        const Scalars scalars { state.preGain.load (relaxed), state.postGain.load (relaxed), state.blend.load (relaxed), state.flipMask.load (relaxed), state.clearMask.load (relaxed), false, at (f.preGain), at (f.postGain), at (f.blend) };

        const float* lIn = leftIn + k;
        const float* rIn = Stereo ? rightIn + k : nullptr;
        float* lOut = shifted (lIn, leftShift);
        float* rOut = Stereo ? shifted (rIn, rightShift) : nullptr;
        const bool last = k + count == frames;

        bool done;
        if (count == chunkFrames)
            done = last ? modeChunk<Stereo, vectorsPerChunk, false, true, true> (signedMode, scalars, *constants, taps, lIn, rIn, lOut, rOut, chunkFrames)
                        : modeChunk<Stereo, vectorsPerChunk, false, false, true> (signedMode, scalars, *constants, taps, lIn, rIn, lOut, rOut, chunkFrames);
        else
            done = partialChunk<Stereo, true> (signedMode, scalars, *constants, taps, lIn, rIn, lOut, rOut, count);
        if (! done)
            taps = scalarPerFrame (state, f, k, taps, lIn, rIn, lOut, rOut, count);
    }

    state.lastSample.store (taps.lastSample, relaxed);
    state.lastByte.store (taps.lastByte, relaxed);
    state.silenceCount = taps.silenceCount;
}
} // namespace

// A run with per-frame gains and blend: stereo in and out, or mono in and out, vectorised; the
// other layouts frame by frame.
void processFramesPerFrame (SampleLoopState& state, const FrameSettings& settings, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept
{
    if (frames <= 0)
        return;

    if (rightIn != nullptr && rightOut != nullptr)
    {
        processChunksPerFrame<true> (state, settings, leftIn, rightIn, leftOut, rightOut, frames);
        return;
    }

    if (rightIn == nullptr && rightOut == nullptr)
    {
        processChunksPerFrame<false> (state, settings, leftIn, nullptr, leftOut, nullptr, frames);
        return;
    }

    constexpr auto relaxed = std::memory_order_relaxed;
    LoopTaps taps { state.lastSample.load (relaxed), state.lastByte.load (relaxed), state.silenceCount };
    taps = scalarPerFrame (state, settings, 0, taps, leftIn, rightIn, leftOut, rightOut, frames);
    state.lastSample.store (taps.lastSample, relaxed);
    state.lastByte.store (taps.lastByte, relaxed);
    state.silenceCount = taps.silenceCount;
}

// A run shorter than a chunk, as the stretches between a host's parameter changes often are: one
// partial chunk, in a function without the loop, its entry and exit.
void processShortRun (SampleLoopState& state, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept
{
    if (rightIn != nullptr)
        shortRun<true> (state, leftIn, rightIn, leftOut, rightOut, frames);
    else
        shortRun<false> (state, leftIn, nullptr, leftOut, nullptr, frames);
}

// Short runs come through processShortRun; taking them here as well leaves the compiler a loop
// that always has a whole chunk, which spares the common block some 50 instructions.
__attribute__ ((flatten)) void processFrames (SampleLoopState& state, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept
{
    if (frames > 0 && frames < chunkFrames && (rightIn == nullptr) == (rightOut == nullptr))
    {
        processShortRun (state, leftIn, rightIn, leftOut, rightOut, frames);
        return;
    }
    processFramesKernel (state, leftIn, rightIn, leftOut, rightOut, frames);
}

__attribute__ ((flatten)) void quantiseRawLanes (bool signedMode, const float* p, std::uint8_t* folded, std::uint8_t* unfolded, std::uint8_t* wideForm, std::uint8_t* flags, int count) noexcept
{
    if (signedMode)
        quantiseLanes<true> (p, folded, unfolded, wideForm, flags, count);
    else
        quantiseLanes<false> (p, folded, unfolded, wideForm, flags, count);
}

// The table SampleLoop.cpp dispatches through (declared in SampleLoop.h).
const PathEntries entries { processFrames, processFramesPerFrame, processShortRun, quantiseRawLanes };
