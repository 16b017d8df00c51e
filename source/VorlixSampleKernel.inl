// The vector sample loop, written once against a small set of operations (`Isa`) that
// VorlixSampleLoopSse2.cpp and VorlixSampleLoopAvx2.cpp each define with their intrinsics and
// then include this file inside their own ISA namespace. The kernel lives in an anonymous namespace,
// so that the two compilations share no symbol; only the two entry points at the end are exported.
// No #include here for that reason.
//
// A chunk of 16 frames reads the settings once (and once more if it is handed to the per-sample
// steps). All lanes are quantised with 32-bit conversions; a chunk in which one of them gives the
// conversion's "indefinite" value (|s| >= 2^31, NaN, infinity) runs through the per-sample steps
// instead. The byte is kept in the top eight bits of
// each 32-bit lane, so that converting the lane to float gives the byte's sample value times 2^31
// with no sign-extension step.

namespace
{
using F = Isa::F;
using I = Isa::I;

constexpr int chunkFrames = 16;
constexpr int vectorsPerChunk = chunkFrames / Isa::lanes;
constexpr std::uint32_t fullChunk = (1u << chunkFrames) - 1u;
constexpr int integerIndefinite = static_cast<int> (0x80000000u);

ChunkSettings loadSettings (const SampleLoopState& state) noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    return { state.preGain.load (relaxed), state.postGain.load (relaxed), state.blend.load (relaxed), state.signedMode.load (relaxed), state.flipMask.load (relaxed), state.clearMask.load (relaxed) };
}

// The constant vectors, made once per block: kept in memory, they serve as operands of the
// instructions that use them instead of being broadcast again in every chunk.
// (The compiler is kept from seeing their values, or it would make them again where they are used.)
struct Constants
{
    Constants() noexcept
    {
        Isa::hideValue (scale);
        Isa::hideValue (unscale);
        Isa::hideValue (minusOne);
        Isa::hideValue (plusOne);
        Isa::hideValue (threshold);
        Isa::hideValue (magnitude);
        Isa::hideValue (offset);
        Isa::hideValue (foldSigned);
        Isa::hideValue (foldUnsigned);
        Isa::hideValue (indefinite);
    }

    F scale = Isa::set1 (127.5f);
    // A lane holding the byte converts to its sample value times 2^31; scaling by 2^-31 is exact.
    F unscale = Isa::set1 (0x1p-31f);
    I offset = Isa::set1i (128);
    F minusOne = Isa::set1 (-1.0f);
    F plusOne = Isa::set1 (1.0f);
    F threshold = Isa::set1 (0.01f);
    F magnitude = Isa::castToFloat (Isa::set1i (0x7FFFFFFF));
    I foldSigned = Isa::set1i (0x7F000000);
    I foldUnsigned = Isa::set1i (static_cast<int> (0xFF000000u));
    I indefinite = Isa::set1i (integerIndefinite);
};

// v = s truncated to 32 bits: s = p * 127.5 in float (signed) or (p + 1) * 127.5 in double
// (unsigned), exactly the reference's arithmetic.
template <bool Signed>
inline I convertLanes (F p, const Constants& k) noexcept
{
    if constexpr (Signed)
        return Isa::cvtt (Isa::mul (p, k.scale));
    else
        return Isa::convertUnsignedMode (p);
}

// Unsigned mode in float: the truncation of h = p * 127.5 + 127.5 rounded to float. Rounding is
// monotone and keeps every integer near h, so h can only cross an integer by landing on it: where
// h is not an integer, its truncation is that of the exact value, which is the reference's. Lanes
// with an integral h (or one beyond the 32-bit range) are marked in `exact`, for the double form.
template <bool Signed>
inline I convertLanesFast (F p, const Constants& k, F& exact) noexcept
{
    if constexpr (Signed)
    {
        return convertLanes<true> (p, k);
    }
    else
    {
        const F h = Isa::unsignedEstimate (p, k.scale);
        const I t = Isa::cvtt (h);
        exact = Isa::bor (exact, Isa::cmpeq (h, Isa::cvt (t)));
        return t;
    }
}

// Has no bit above the lowest eight exactly when v needs no fold: -128..127 or 0..255.
template <bool Signed>
inline I rangeTerm (I v, const Constants& k) noexcept
{
    if constexpr (Signed)
        return Isa::addi (v, k.offset);
    else
        return v;
}

// The byte before the masks in the top eight bits, folding out-of-range values: signed
// (v >> 4) ^ 0x7F, unsigned ~(v >> 4). The low 24 bits are left to the keep mask to clear.
template <bool Signed>
inline I foldToTop (I v, const Constants& k) noexcept
{
    const I top = Isa::template slli<24> (v);
    const I back = Signed ? Isa::template srai<24> (top) : Isa::template srli<24> (top);
    const I folded = Isa::bxor (Isa::template slli<20> (v), Signed ? k.foldSigned : k.foldUnsigned);
    return Isa::selecti (Isa::cmpeqi (back, v), top, folded);
}

// From the 129th quiet frame on, y * 128 / count.
template <int channels>
inline void fade (F (&y)[channels][vectorsPerChunk], const F (&counts)[vectorsPerChunk]) noexcept
{
    const F fadeStart = Isa::set1 (128.0f);
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < vectorsPerChunk; ++j)
        {
            const F faded = Isa::div (Isa::mul (y[c][j], fadeStart), counts[j]);
            y[c][j] = Isa::select (Isa::cmpge (counts[j], fadeStart), faded, y[c][j]);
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
};

// ClearsTop: unsigned mode with the top bit cleared, which the top-bit flip of unsigned mode must
// set again after the keep mask.
template <bool Stereo, bool Signed, bool ClearsTop>
bool vectorChunk (const Scalars s, const Constants& k, LoopTaps& taps, float* left, const float* rightIn, float* rightOut) noexcept
{
    constexpr int channels = Stereo ? 2 : 1;

    const float* in[2] = { left, rightIn };
    float* out[2] = { left, rightOut };

    F x[channels][vectorsPerChunk];
    I v[channels][vectorsPerChunk];
    const F preGainVector = Isa::set1 (s.preGain);
    I range = Isa::zeroi();
    F exact = Isa::set1 (0.0f);

    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < vectorsPerChunk; ++j)
        {
            x[c][j] = Isa::load (in[c] + j * Isa::lanes);
            v[c][j] = convertLanesFast<Signed> (Isa::mul (x[c][j], preGainVector), k, exact);
            range = Isa::bor (range, rangeTerm<Signed> (v[c][j], k));
        }

    // Unsigned mode: the whole chunk in the double form where a lane needs it.
    bool doubleForm = false;
    const auto convertExactly = [&]
    {
        doubleForm = true;
        range = Isa::zeroi();
        // Hidden, so that the compiler makes p again here instead of keeping the products of the
        // common case alive for this rare one.
        F preGain = preGainVector;
        Isa::hideValue (preGain);
        for (int c = 0; c < channels; ++c)
            for (int j = 0; j < vectorsPerChunk; ++j)
            {
                v[c][j] = convertLanes<Signed> (Isa::mul (x[c][j], preGain), k);
                range = Isa::bor (range, rangeTerm<Signed> (v[c][j], k));
            }
    };
    if constexpr (! Signed)
        if (Isa::anyTrue (exact))
            convertExactly();

    I top[channels][vectorsPerChunk];

    if (Isa::anyAboveLowByte (range))
    {
        const auto anyIndefinite = [&]
        {
            I indefinite = Isa::indefiniteFirst (v[0][0]);
            for (int c = 0; c < channels; ++c)
                for (int j = 0; j < vectorsPerChunk; ++j)
                    if (c + j > 0)
                        indefinite = Isa::indefiniteTerm (indefinite, v[c][j]);
            return Isa::anyIndefinite (indefinite, k.indefinite);
        };
        if (anyIndefinite())
        {
            if (Signed || doubleForm)
                return false;
            convertExactly();
            if (anyIndefinite())
                return false;
        }

        for (int c = 0; c < channels; ++c)
            for (int j = 0; j < vectorsPerChunk; ++j)
                top[c][j] = foldToTop<Signed> (v[c][j], k);
    }
    else
    {
        for (int c = 0; c < channels; ++c)
            for (int j = 0; j < vectorsPerChunk; ++j)
                top[c][j] = Isa::template slli<24> (v[c][j]);
    }

    // b = (q ^ flip) & ~clear, with both masks in the top byte taken from the tables; unsigned mode
    // also flips the top bit, so that the lane converts to (b - 128) * 2^24: along with the flip
    // mask while the keep mask keeps that bit, after it otherwise.
    const I keepTop = Isa::broadcastLoad (&maskTables.keep[s.clearMask]);
    const I flipTop = Isa::broadcastLoad (Signed ? &maskTables.flip[s.flipMask] : &maskTables.flipUnsigned[s.flipMask]);

    const F blendVector = Isa::set1 (s.blend);
    const F blendMinusOne = Isa::set1 (s.blend - 1.0f);
    const F postGain = Isa::set1 (s.postGain);
    const F minusOne = k.minusOne;
    const F plusOne = k.plusOne;

    F y[channels][vectorsPerChunk];
    I lastBytes[channels];

    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < vectorsPerChunk; ++j)
        {
            I b = Isa::band (Isa::bxor (top[c][j], flipTop), keepTop);
            if constexpr (! Signed && ClearsTop)
                b = Isa::bor (b, k.indefinite);
            const F mixed = Isa::mul (Isa::sub (Isa::mul (blendVector, Isa::mul (Isa::cvt (b), k.unscale)), Isa::mul (blendMinusOne, x[c][j])), postGain);
            // With this operand order a NaN becomes +1.0 (the minimum returns its second operand),
            // as the hard limit wants, and the limits can stay in memory.
            y[c][j] = Isa::max (Isa::min (mixed, plusOne), minusOne);
            lastBytes[c] = b;
        }

    // Quiet frames. Every lane here is finite (a NaN or infinity would have given the indefinite
    // value), so the larger magnitude of the two channels decides.
    std::uint32_t quiet = fullChunk;
    if (s.clearMask != 0xFF)
    {
        quiet = 0;
        const F threshold = k.threshold;
        F quietLanes[vectorsPerChunk];
        F anyQuiet = Isa::set1 (0.0f);
        for (int j = 0; j < vectorsPerChunk; ++j)
        {
            F magnitude = Isa::band (x[0][j], k.magnitude);
            if constexpr (Stereo)
                magnitude = Isa::max (magnitude, Isa::band (x[1][j], k.magnitude));
            quietLanes[j] = Isa::cmple (magnitude, threshold);
            anyQuiet = Isa::bor (anyQuiet, quietLanes[j]);
        }
        if (Isa::movemask (anyQuiet) != 0)
            for (int j = 0; j < vectorsPerChunk; ++j)
                quiet |= static_cast<std::uint32_t> (Isa::movemask (quietLanes[j])) << (j * Isa::lanes);
    }

    if (quiet != 0)
    {
        // Only the run of quiet frames at the start of the chunk continues the count from the
        // previous chunk; any frame after a loud one counts from 0 and stays below 16, so it never
        // fades. The count adds 1.0 per frame and stops at 2^24, which a saturated sum reproduces.
        const float start = taps.silenceCount;
        const std::uint32_t loud = ~quiet & fullChunk;
        const int leading = loud == 0 ? chunkFrames : __builtin_ctz (loud);
        if (start + static_cast<float> (leading) >= 128.0f)
        {
            F counts[vectorsPerChunk];
            const F run = Isa::set1 (static_cast<float> (leading));
            for (int j = 0; j < vectorsPerChunk; ++j)
            {
                const F frame = Isa::iota (1 + j * Isa::lanes);
                const F count = Isa::min (Isa::add (Isa::set1 (start), frame), Isa::set1 (16777216.0f));
                counts[j] = Isa::band (Isa::cmple (frame, run), count);
            }
            fade (y, counts);
        }
        taps.silenceCount = loud == 0 ? std::min (start + static_cast<float> (chunkFrames), 16777216.0f)
                                      : static_cast<float> (chunkFrames - 1 - (31 - __builtin_clz (loud)));
    }
    else
    {
        taps.silenceCount = 0.0f;
    }

    // The taps of the chunk's last frame; the left input is read before it is overwritten.
    const float lastLeft = left[chunkFrames - 1];
    const bool leftIsZero = lastLeft == 0.0f;
    const auto leftByte = static_cast<std::uint32_t> (Isa::lastLane (lastBytes[0]));
    const auto tapByte = Stereo && leftIsZero ? static_cast<std::uint32_t> (Isa::lastLane (lastBytes[channels - 1])) : leftByte;
    taps.lastSample = Stereo && leftIsZero ? rightIn[chunkFrames - 1] : lastLeft;
    taps.lastByte = static_cast<std::uint8_t> ((tapByte >> 24) ^ (Signed ? 0u : 0x80u));

    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < vectorsPerChunk; ++j)
            Isa::store (out[c] + j * Isa::lanes, y[c][j]);

    return true;
}

template <bool Stereo>
void processChunks (SampleLoopState& members, float* left, const float* rightIn, float* rightOut, int frames) noexcept
{
    // A local copy of the references: the compiler keeps the addresses in registers instead of
    // reading them again after every store to a display tap.
    SampleLoopState state = members;
    constexpr auto relaxed = std::memory_order_relaxed;
    LoopTaps taps { state.lastSample.load (relaxed), state.lastByte.load (relaxed), state.silenceCount };
    const Constants constants;

    int k = 0;
    for (; k + chunkFrames <= frames; k += chunkFrames)
    {
        const float preGain = state.preGain.load (relaxed);
        const float postGain = state.postGain.load (relaxed);
        const float blend = state.blend.load (relaxed);
        const bool signedMode = state.signedMode.load (relaxed);
        const std::uint8_t flipMask = state.flipMask.load (relaxed);
        const std::uint8_t clearMask = state.clearMask.load (relaxed);
        const Scalars scalars { preGain, postGain, blend, flipMask, clearMask };

        float* l = left + k;
        const float* rIn = Stereo ? rightIn + k : nullptr;
        float* rOut = Stereo ? rightOut + k : nullptr;

        const bool done = signedMode                ? vectorChunk<Stereo, true, false> (scalars, constants, taps, l, rIn, rOut)
                          : (clearMask & 0x80) != 0 ? vectorChunk<Stereo, false, true> (scalars, constants, taps, l, rIn, rOut)
                                                    : vectorChunk<Stereo, false, false> (scalars, constants, taps, l, rIn, rOut);
        // A chunk handed back reads the settings once more, which keeps the values above out of the
        // registers that the vector steps need.
        if (! done)
            taps = processFramesScalar (loadSettings (state), taps, l, rIn, rOut, chunkFrames);

        state.lastSample.store (taps.lastSample, relaxed);
        state.lastByte.store (taps.lastByte, relaxed);
    }

    if (k < frames)
    {
        const auto s = loadSettings (state);
        taps = processFramesScalar (s, taps, left + k, Stereo ? rightIn + k : nullptr, Stereo ? rightOut + k : nullptr, frames - k);
        state.lastSample.store (taps.lastSample, relaxed);
        state.lastByte.store (taps.lastByte, relaxed);
    }

    state.silenceCount = taps.silenceCount;
}

// Stereo in and out, or mono in (copied to a right output if there is one) run vectorised;
// stereo in with mono out averages the channels and takes the per-sample steps chunk by chunk.
void processFramesKernel (SampleLoopState& state, float* left, const float* rightIn, float* rightOut, int frames) noexcept
{
    if (frames <= 0)
        return;

    if (rightIn != nullptr && rightOut != nullptr)
    {
        processChunks<true> (state, left, rightIn, rightOut, frames);
        return;
    }

    if (rightIn == nullptr)
    {
        processChunks<false> (state, left, nullptr, nullptr, frames);
        if (rightOut != nullptr)
            for (int k = 0; k < frames; ++k)
                rightOut[k] = left[k];
        return;
    }

    constexpr auto relaxed = std::memory_order_relaxed;
    LoopTaps taps { state.lastSample.load (relaxed), state.lastByte.load (relaxed), state.silenceCount };
    for (int k = 0; k < frames; k += chunkFrames)
    {
        const auto s = loadSettings (state);
        taps = processFramesScalar (s, taps, left + k, rightIn + k, nullptr, std::min (chunkFrames, frames - k));
        state.lastSample.store (taps.lastSample, relaxed);
        state.lastByte.store (taps.lastByte, relaxed);
    }
    state.silenceCount = taps.silenceCount;
}

// The quantiser of the kernel over an array, for the exhaustive tests: the folding form for every
// lane, the unfolded form where the range test lets the kernel use it, and the lanes the kernel
// hands to the per-sample steps.
template <bool Signed>
void quantiseLanes (const float* p, std::uint8_t* folded, std::uint8_t* unfolded, std::uint8_t* flags, int count) noexcept
{
    const Constants k;
    for (int i = 0; i + Isa::lanes <= count; i += Isa::lanes)
    {
        // Per lane the form a chunk uses: the float form unless the lane asks for the double one.
        const F pi = Isa::load (p + i);
        F exact = Isa::set1 (0.0f);
        const I fast = convertLanesFast<Signed> (pi, k, exact);
        const I exactLanes = Isa::bor (Isa::castToInt (exact), Isa::cmpeqi (fast, Isa::set1i (integerIndefinite)));
        const I v = Signed ? fast : Isa::selecti (exactLanes, convertLanes<Signed> (pi, k), fast);
        const I needsReference = Isa::band (Isa::cmpeqi (v, Isa::set1i (integerIndefinite)), Isa::set1i (laneNeedsReference));
        const I passes = Isa::cmpeqi (Isa::band (rangeTerm<Signed> (v, k), Isa::set1i (~0xFF)), Isa::zeroi());
        Isa::storeLowBytes (folded + i, Isa::template srli<24> (foldToTop<Signed> (v, k)));
        Isa::storeLowBytes (unfolded + i, Isa::template srli<24> (Isa::template slli<24> (v)));
        Isa::storeLowBytes (flags + i, Isa::bor (needsReference, Isa::band (passes, Isa::set1i (laneUnfolded))));
    }
}
} // namespace

__attribute__ ((flatten)) void processFrames (SampleLoopState& state, float* left, const float* rightIn, float* rightOut, int frames) noexcept
{
    processFramesKernel (state, left, rightIn, rightOut, frames);
}

__attribute__ ((flatten)) void quantiseRawLanes (bool signedMode, const float* p, std::uint8_t* folded, std::uint8_t* unfolded, std::uint8_t* flags, int count) noexcept
{
    if (signedMode)
        quantiseLanes<true> (p, folded, unfolded, flags, count);
    else
        quantiseLanes<false> (p, folded, unfolded, flags, count);
}
