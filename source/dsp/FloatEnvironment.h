// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <xmmintrin.h>

namespace vorlix::dsp
{

// The floating-point environment the sample loop is written and tested for, held for as long as
// an audio callback runs our code: round to nearest, denormals flushed to zero on output (FTZ) and
// read as zero on input (DAZ), every exception masked. A host may run its audio thread with
// another rounding mode or with exceptions unmasked, and the output must not depend on that, nor
// trap. The host's word comes back on exit, and with it the host's own sticky exception flags
// (the flags our code raised are dropped).
//
// Every entry point that calls processFrames on the audio thread (processBlock, and a VST3
// process() that bypasses the framework's wrapper) holds one of these for the whole call. Writing
// the SSE control register costs several nanoseconds a write, so it is written only when needed:
// on entry when the host's rounding, FTZ, DAZ or masks differ from ours (the host's sticky flags
// then stay, and ours add to them), and on exit when the word differs from the host's, which is
// when the entry wrote it or our code raised a flag the host had not.
class ScopedFloatEnvironment
{
public:
    // Round to nearest (bits 13-14 clear), FTZ (bit 15), DAZ (bit 6), all six exception masks
    // (bits 7-12), no flags.
    static constexpr unsigned int pluginWord = 0x9FC0u;
    // Every bit but the six sticky flags (bits 0-5).
    static constexpr unsigned int controlBits = ~0x3Fu;

    ScopedFloatEnvironment() noexcept
        : hostWord (_mm_getcsr())
    {
        if ((hostWord & controlBits) != pluginWord)
            _mm_setcsr (pluginWord);
    }

    ~ScopedFloatEnvironment() noexcept
    {
        if (_mm_getcsr() != hostWord)
            _mm_setcsr (hostWord);
    }

    ScopedFloatEnvironment (const ScopedFloatEnvironment&) = delete;
    ScopedFloatEnvironment& operator= (const ScopedFloatEnvironment&) = delete;

private:
    const unsigned int hostWord;
};

} // namespace vorlix::dsp
