// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel's operations that SSE2 and AVX2 define alike, from the primitives of their own unit:
// on these paths a lane mask is a vector of all-ones lanes, so the mask steps are bitwise ones.
// SampleLoopSse2.cpp and SampleLoopAvx2.cpp include this inside their own anonymous namespace,
// after `struct Primitives` with their intrinsics; it makes `Isa`, which SampleKernel.inl then
// compiles. No #include here for that reason.

struct Isa : Primitives
{
    using M = F;
    using MI = I;
    // The unsigned quantiser's float form needs the double one where h is an integer.
    static constexpr bool unsignedFloatIsExact = false;

    // Constants are whole aligned vectors in the kernel's table.
    static F constant (const float* p) { return loadAligned (p); }
    static I constant (const std::int32_t* p) { return loadAligned (p); }
    static M mand (M a, M b) { return band (a, b); }
    static M mor (M a, M b) { return bor (a, b); }
    static MI mori (MI a, MI b) { return bor (a, b); }
    static MI intMask (M a) { return castToInt (a); }
    // value in the lanes of the mask, 0 elsewhere.
    static I maskedi (MI mask, I value) { return band (mask, value); }
    // a in the low `count` lanes, value (all ones where a may have ones) in the others.
    static I fillBeyond (I a, int count, I value) { return bor (a, bandnot (laneMask (count), value)); }
    // (a ^ flip) & keep.
    static I flipAndKeep (I a, I flip, I keep) { return band (bxor (a, flip), keep); }
};
