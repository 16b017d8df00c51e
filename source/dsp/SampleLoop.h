// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstdint>

// The product sample loop: the per-sample steps of SampleMaths.h run over a block in chunks of four
// vectors a channel (16, 32 or 64 frames), vectorised with SSE2, AVX2 or AVX-512. It computes bit
// for bit what the per-sample loop (processFramesReference) computes when the settings do not
// change within a chunk.
namespace vorlix::dsp
{

// The processor's members that the loop reads and writes, side by side, so that the loop reaches
// all of them from one address. The processor owns one and names its members.
struct SampleLoopState
{
    std::atomic<bool> signedMode { false };
    std::atomic<float> preGain { 1.0f };
    std::atomic<float> postGain { 1.0f };
    std::atomic<float> blend { 1.0f };
    std::atomic<std::uint8_t> flipMask { 0 };
    std::atomic<std::uint8_t> clearMask { 0 };
    std::atomic<float> lastSample { 0.0f };
    std::atomic<std::uint8_t> lastByte { 0 };
    float silenceCount = 0.0f;
};

// One chunk's reading of the settings, and the display taps and quiet count as the frames leave
// them; both small enough to travel in registers.
struct ChunkSettings
{
    float preGain;
    float postGain;
    float blend;
    bool signedMode;
    std::uint8_t flipMask;
    std::uint8_t clearMask;
};

struct LoopTaps
{
    float lastSample;
    std::uint8_t lastByte;
    float silenceCount;
};

// Per-frame values of the pre gain, post gain and blend for a run of frames, as host automation
// gives them: element k is the value in force at the run's frame k. A null pointer: the state's
// value holds for the whole run.
struct FrameSettings
{
    const float* preGain;
    const float* postGain;
    const float* blend;
};

// Processes frames from the inputs into the outputs. rightIn == nullptr: the left input serves as
// the right one (mono in); rightOut == nullptr: the output is folded to mono into leftOut. Each
// output may be its own input (in place); otherwise inputs and outputs must not overlap.
void processFrames (SampleLoopState& state, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept;

// As processFrames, with the pre gain, post gain and blend of each frame from `settings` instead of
// the state's (which it leaves as they are).
void processFramesPerFrame (SampleLoopState& state, const FrameSettings& settings, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept;

// On the current path, the run length (frames between two changes of the gains or the blend)
// below which processFramesPerFrame costs less than cutting the block into runs of processFrames;
// 0 when it always does (AVX-512, whose chunks are long and whose per-frame chunks cheap).
int perFrameRunLength() noexcept;

// The per-sample loop as the processing steps describe it, reading every setting afresh at each
// use; the model the vector paths are tested against.
void processFramesReference (SampleLoopState& state, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept;

// The per-sample steps with one reading of the settings, for the chunks the vector paths hand back
// (a blend too small to scale exactly, stereo in with mono out).
LoopTaps processFramesScalar (const ChunkSettings& settings, LoopTaps taps, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept;

enum class SamplePath
{
    reference,
    sse2,
    avx2,
    avx512
};

// AVX2 together with FMA, which the AVX2 path also uses (every AVX2 CPU so far has both).
bool cpuHasAvx2() noexcept;

// AVX-512 F, BW, DQ and VL, with the operating system saving the mask and 512-bit registers.
bool cpuHasAvx512() noexcept;

// Whether this CPU can run the path (the reference and SSE2 always).
bool pathAvailable (SamplePath path) noexcept;

// The path processFrames takes: AVX-512 where the CPU has it, else AVX2 where it has that, SSE2
// otherwise. Tests and benchmarks force one; forcing a path the CPU cannot run returns false and
// changes nothing.
bool setSamplePath (SamplePath path) noexcept;
SamplePath defaultSamplePath() noexcept;
SamplePath currentSamplePath() noexcept;

// The quantiser before the masks as a vector path computes it, over an array of p = preGain * x,
// for the exhaustive tests. folded: the folding form of a chunk whose lanes all lie within the
// conversion bound; unfolded: the form a chunk uses when every lane passes the range test (flag
// laneUnfolded); wide: the form of a chunk with a lane beyond the conversion bound, a NaN or an
// infinity (flag laneWide), which holds for every lane of such a chunk.
constexpr std::uint8_t laneWide = 1;
constexpr std::uint8_t laneUnfolded = 2;

// Returns false (and does nothing) for the reference path or a path the CPU cannot run.
bool quantiseRawLanes (SamplePath path, bool signedMode, const float* p, std::uint8_t* folded, std::uint8_t* unfolded, std::uint8_t* wide, std::uint8_t* flags, int count) noexcept;

// The entry points of one vector path. SampleKernel.inl defines them and their table, `entries`,
// in the path's own namespace; the dispatch reaches a path through its table alone.
struct PathEntries
{
    using Frames = void (*) (SampleLoopState&, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept;
    using PerFrame = void (*) (SampleLoopState&, const FrameSettings&, const float* leftIn, const float* rightIn, float* leftOut, float* rightOut, int frames) noexcept;
    using Quantise = void (*) (bool signedMode, const float* p, std::uint8_t* folded, std::uint8_t* unfolded, std::uint8_t* wide, std::uint8_t* flags, int count) noexcept;

    Frames processFrames;
    PerFrame processFramesPerFrame;
    // 1 to 15 frames, stereo in and out or mono in and out; processFrames routes such runs here.
    Frames processShortRun;
    // Null for the per-sample loop, which has no lanes.
    Quantise quantiseRawLanes;
};

namespace sse2
{
extern const PathEntries entries;
}
namespace avx2
{
extern const PathEntries entries;
}
namespace avx512
{
extern const PathEntries entries;
}

} // namespace vorlix::dsp
