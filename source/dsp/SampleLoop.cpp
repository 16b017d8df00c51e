// SPDX-License-Identifier: GPL-3.0-or-later
#include "SampleLoop.h"

#include "SampleMaths.h"

#include <cpuid.h>

namespace vorlix::dsp
{

void processFramesReference (SampleLoopState& state, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept
{
    for (int k = 0; k < frames; ++k)
    {
        const float l = leftIn[k];
        // Both inputs are read before either output is written, so leftOut may be leftIn even when
        // the left sample also feeds the right side.
        const float r = rightIn != nullptr ? rightIn[k] : l;
        const bool leftIsZero = (l == 0.0f);

        // A left sample of exactly zero, of either sign, hands the tap to the right channel.
        state.lastSample = leftIsZero ? r : l;

        // One frame that is not quiet restarts the count. Being a float, it stops growing at
        // 16777216, where adding 1 rounds back to the same value, so it cannot wrap.
        if (isQuiet (l, r, state.clearMask))
            state.silenceCount += 1.0f;
        else
            state.silenceCount = 0.0f;

        const auto bL = quantise (l, state.signedMode, state.preGain, state.flipMask, state.clearMask);
        state.lastByte = bL;
        const auto bR = quantise (r, state.signedMode, state.preGain, state.flipMask, state.clearMask);

        const float yL = mix (bL, l, state.signedMode, state.blend, state.postGain);
        const float yR = mix (bR, r, state.signedMode, state.blend, state.postGain);

        // Replaces the left byte stored above, so that lastByte and lastSample come from the same
        // channel.
        if (leftIsZero)
            state.lastByte = bR;

        const float c = state.silenceCount;

        if (rightOut != nullptr)
        {
            // Once fading, the gain is 128 / c, so doubling the count halves the level.
            leftOut[k] = c >= fadeStart ? yL * 128.0f / c : yL;
            rightOut[k] = c >= fadeStart ? yR * 128.0f / c : yR;
        }
        else
        {
            // The 64 is half of 128, so averaging and fading take one step: when fading at c =
            // 512, yL = 0.5 and yR = 0.3 give 0.8 * 64 / 512 = 0.1, the average 0.4 times 128 /
            // 512.
            leftOut[k] = c >= fadeStart ? (yL + yR) * 64.0f / c : (yL + yR) * 0.5f;
        }
    }
}

// The same steps as processFramesReference, written apart on purpose: the vector paths hand frames
// to this one, and the tests hold those paths to the reference, which a shared body would make
// compare a body with itself.
LoopTaps processFramesScalar (const ChunkSettings& s, LoopTaps taps, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept
{
    float count = taps.silenceCount;

    for (int k = 0; k < frames; ++k)
    {
        const float l = leftIn[k];
        const float r = rightIn != nullptr ? rightIn[k] : l;
        const bool leftIsZero = (l == 0.0f);

        count = isQuiet (l, r, s.clearMask) ? count + 1.0f : 0.0f;

        const auto bL = quantise (l, s.signedMode, s.preGain, s.flipMask, s.clearMask);
        const auto bR = quantise (r, s.signedMode, s.preGain, s.flipMask, s.clearMask);
        const float yL = mix (bL, l, s.signedMode, s.blend, s.postGain);
        const float yR = mix (bR, r, s.signedMode, s.blend, s.postGain);

        // Overwritten on each frame, so the taps returned describe the last one.
        taps.lastSample = leftIsZero ? r : l;
        taps.lastByte = leftIsZero ? bR : bL;

        if (rightOut != nullptr)
        {
            leftOut[k] = count >= fadeStart ? yL * 128.0f / count : yL;
            rightOut[k] = count >= fadeStart ? yR * 128.0f / count : yR;
        }
        else
        {
            leftOut[k] = count >= fadeStart ? (yL + yR) * 64.0f / count : (yL + yR) * 0.5f;
        }
    }

    taps.silenceCount = count;
    return taps;
}

//==================================================================================================
namespace
{
// The per-sample loop with each frame's gains and blend stored into the state before its steps,
// and the state's own put back after the run.
void processFramesReferencePerFrame (SampleLoopState& state, const FrameSettings& settings, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept
{
    const float preGain = state.preGain, postGain = state.postGain, blend = state.blend;
    for (int k = 0; k < frames; ++k)
    {
        if (settings.preGain != nullptr)
            state.preGain = settings.preGain[k];
        if (settings.postGain != nullptr)
            state.postGain = settings.postGain[k];
        if (settings.blend != nullptr)
            state.blend = settings.blend[k];
        processFramesReference (state, leftIn + k, rightIn != nullptr ? rightIn + k : nullptr, leftOut + k, rightOut != nullptr ? rightOut + k : nullptr, 1);
    }
    state.preGain = preGain;
    state.postGain = postGain;
    state.blend = blend;
}

// The per-sample loop as a path: its short runs take the same loop.
constexpr PathEntries referenceEntries { processFramesReference, processFramesReferencePerFrame, processFramesReference, nullptr };

const PathEntries& entriesFor (SamplePath path) noexcept
{
    switch (path)
    {
        case SamplePath::reference:
            return referenceEntries;
        case SamplePath::sse2:
            return sse2::entries;
        case SamplePath::avx2:
            return avx2::entries;
        case SamplePath::avx512:
            return avx512::entries;
    }
    return sse2::entries;
}

// The active path's entry points, each in an atomic of its own so that a call loads one pointer.
// Constant-initialised to the per-sample loop, which is exact on every CPU, so that a call before
// the dynamic initialisation below is still correct; the CPU is asked once, at load time.
std::atomic<SamplePath> activePath { SamplePath::reference };
std::atomic<PathEntries::Frames> activeFunction { referenceEntries.processFrames };
std::atomic<PathEntries::Frames> activeShortRunFunction { referenceEntries.processShortRun };
std::atomic<PathEntries::PerFrame> activePerFrameFunction { referenceEntries.processFramesPerFrame };

bool detectAvx2() noexcept
{
    // The feature data must be filled in before it is queried, and this runs during static
    // initialisation.
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") != 0 && __builtin_cpu_supports ("fma") != 0;
}

// The instruction sets from CPUID leaf 7 (F, DQ, BW, VL), and from XCR0 that the operating system
// saves and restores the SSE, AVX, opmask and both halves of the 512-bit register state; without
// the latter the instructions fault even where the CPU has them.
bool detectAvx512() noexcept
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid (1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0)
        return false;
    if (__get_cpuid_count (7, 0, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    constexpr unsigned int wanted = bit_AVX512F | bit_AVX512DQ | bit_AVX512BW | bit_AVX512VL;
    if ((ebx & wanted) != wanted)
        return false;
    unsigned int xcr0Low = 0, xcr0High = 0;
    __asm__("xgetbv"
            : "=a"(xcr0Low), "=d"(xcr0High)
            : "c"(0));
    constexpr unsigned int savedState = 0xE6u; // SSE, AVX, opmask, ZMM0-15 upper halves, ZMM16-31
    return (xcr0Low & savedState) == savedState;
}

const bool hasAvx2 = detectAvx2();
const bool hasAvx512 = hasAvx2 && detectAvx512();
const SamplePath startPath = hasAvx512 ? SamplePath::avx512 : hasAvx2 ? SamplePath::avx2
                                                                      : SamplePath::sse2;
[[maybe_unused]] const bool started = setSamplePath (startPath);
} // namespace

bool cpuHasAvx2() noexcept
{
    return hasAvx2;
}

bool cpuHasAvx512() noexcept
{
    return hasAvx512;
}

bool pathAvailable (SamplePath path) noexcept
{
    switch (path)
    {
        case SamplePath::avx2:
            return hasAvx2;
        case SamplePath::avx512:
            return hasAvx512;
        case SamplePath::reference:
        case SamplePath::sse2:
            return true;
    }
    return false;
}

SamplePath defaultSamplePath() noexcept
{
    return startPath;
}

SamplePath currentSamplePath() noexcept
{
    return activePath.load (std::memory_order_relaxed);
}

bool setSamplePath (SamplePath path) noexcept
{
    if (! pathAvailable (path))
        return false;
    activePath.store (path, std::memory_order_relaxed);
    const auto& entries = entriesFor (path);
    activeFunction.store (entries.processFrames, std::memory_order_relaxed);
    activeShortRunFunction.store (entries.processShortRun, std::memory_order_relaxed);
    activePerFrameFunction.store (entries.processFramesPerFrame, std::memory_order_relaxed);
    return true;
}

// The unsigned comparison tests both ends of 1 to 15 at once: 1 becomes 0 and 15 becomes 14, which
// pass, while 16 becomes 15 and 0 wraps to 4294967295, which both go to the full function.
void processFrames (SampleLoopState& state, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept
{
    // A run shorter than a chunk with a layout the vector paths run (both right pointers or
    // neither) takes the path's short entry, which skips the loop's entry and exit.
    const bool shortRun = static_cast<unsigned> (frames - 1) < 15u && (rightIn == nullptr) == (rightOut == nullptr);
    (shortRun ? activeShortRunFunction : activeFunction).load (std::memory_order_relaxed) (state, leftIn, rightIn, leftOut, rightOut, frames);
}

void processFramesPerFrame (SampleLoopState& state, const FrameSettings& settings, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept
{
    activePerFrameFunction.load (std::memory_order_relaxed) (state, settings, leftIn, rightIn, leftOut, rightOut, frames);
}

int perFrameRunLength() noexcept
{
    // Measured with the host benchmark (stereo, 512 frames, 8 and 64 points per block).
    return currentSamplePath() == SamplePath::avx512 ? 0 : 32;
}

bool quantiseRawLanes (SamplePath path, bool signedMode, const float* p, std::uint8_t* folded, std::uint8_t* unfolded, std::uint8_t* wide, std::uint8_t* flags, int count) noexcept
{
    const auto quantise = entriesFor (path).quantiseRawLanes;
    if (quantise == nullptr || ! pathAvailable (path))
        return false;
    quantise (signedMode, p, folded, unfolded, wide, flags, count);
    return true;
}

} // namespace vorlix::dsp
