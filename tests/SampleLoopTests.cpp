// SPDX-License-Identifier: GPL-3.0-or-later
// The vector sample loops (SSE2, AVX2 and AVX-512) against the per-sample model: the quantiser over every
// float, and whole blocks compared bit for bit, display taps and quiet count included.
#include "FloatEnvironment.h"
#include "PluginProcessor.h"
#include "SampleLoop.h"
#include "SampleMaths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace vorlix::dsp;

namespace
{
std::uint32_t bitsOf (float x)
{
    std::uint32_t bits;
    std::memcpy (&bits, &x, sizeof (bits));
    return bits;
}

float fromBits (std::uint32_t bits)
{
    float x;
    std::memcpy (&x, &bits, sizeof (x));
    return x;
}

std::string hex (unsigned int value)
{
    char text[16];
    std::snprintf (text, sizeof (text), "%04X", value);
    return text;
}

const char* nameOf (SamplePath path)
{
    switch (path)
    {
        case SamplePath::reference:
            return "reference";
        case SamplePath::sse2:
            return "sse2";
        case SamplePath::avx2:
            return "avx2";
        case SamplePath::avx512:
            return "avx512";
    }
    return "?";
}

constexpr SamplePath allVectorPaths[] { SamplePath::sse2, SamplePath::avx2, SamplePath::avx512 };

// The vector paths this CPU can run; those it cannot are reported as skipped.
std::vector<SamplePath> vectorPaths()
{
    std::vector<SamplePath> paths;
    for (const auto path : allVectorPaths)
        if (pathAvailable (path))
            paths.push_back (path);
    return paths;
}

void noteMissingPaths()
{
    for (const auto path : allVectorPaths)
        if (! pathAvailable (path))
            std::printf ("[  SKIPPED ] %s path: this CPU cannot run it\n", nameOf (path));
}

//==================================================================================================
// The quantiser of each vector path over every float bit pattern p, against the per-sample
// functions: the 64-bit value of s, its fold, and whether the 32-bit conversion can hold it.
struct Mismatch
{
    std::uint32_t bits = 0;
    std::uint64_t count = 0;
    std::string what;
};

// Sanitizer builds, many times slower, check every n-th batch of 4096 patterns; the Release build
// checks them all.
#ifndef VORLIX_EXHAUSTIVE_BATCH_STRIDE
 #define VORLIX_EXHAUSTIVE_BATCH_STRIDE 1
#endif
constexpr std::uint64_t exhaustiveBatchStride = VORLIX_EXHAUSTIVE_BATCH_STRIDE;

constexpr std::uint8_t expectOutside = laneWide;
constexpr std::uint8_t expectInRange = laneUnfolded;

void checkPatterns (bool signedMode, std::uint64_t first, std::uint64_t end, const std::vector<SamplePath>& paths, std::vector<Mismatch>& results)
{
    constexpr int batch = 4096;
    std::vector<float> p (batch);
    std::vector<std::uint8_t> expectedByte (batch), expectedFlags (batch), folded (batch), unfolded (batch), wide (batch), flags (batch);

    for (std::uint64_t start = first; start < end; start += batch)
    {
        if ((start / batch) % exhaustiveBatchStride != 0)
            continue;

        for (int i = 0; i < batch; ++i)
        {
            const float x = fromBits (static_cast<std::uint32_t> (start + (std::uint64_t) i));
            const double sd = signedMode ? static_cast<double> (x * 127.5f) : (static_cast<double> (x) + 1.0) * 127.5;
            const auto v = truncateToInt64 (sd);
            // The 32-bit conversion is exact for -2^31 < v < 2^31 and gives 0x80000000 otherwise.
            const bool outside = ! (v > std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max());
            const bool inRange = signedMode ? (v >= -128 && v <= 127) : (v >= 0 && v <= 255);
            p[(size_t) i] = x;
            expectedByte[(size_t) i] = signedMode ? foldSigned (v) : foldUnsigned (v);
            // (A NaN or an infinity need not make an unsigned chunk wide: its folding form gives
            // the right byte.)
            expectedFlags[(size_t) i] = (std::uint8_t) ((outside && std::isfinite (x) ? expectOutside : 0) | (inRange ? expectInRange : 0));
        }

        for (size_t n = 0; n < paths.size(); ++n)
        {
            quantiseRawLanes (paths[n], signedMode, p.data(), folded.data(), unfolded.data(), wide.data(), flags.data(), batch);

            // A lane must make its chunk take the wide form whenever s is outside the 32-bit
            // range, pass the range test only when it needs no fold, and give the model's byte in
            // the wide form always, in the folding form unless it makes its chunk wide, and in the
            // unfolded form when the range test passes.
            int bad = 0;
            for (int i = 0; i < batch; ++i)
            {
                const int f = flags[(size_t) i], e = expectedByte[(size_t) i];
                bad |= (expectedFlags[(size_t) i] & ~f & laneWide) | (f & ~expectedFlags[(size_t) i] & laneUnfolded) | ((folded[(size_t) i] ^ e) & ((f & laneWide) - 1)) | ((unfolded[(size_t) i] ^ e) & -(f >> 1 & 1)) | (wide[(size_t) i] ^ e);
            }
            if (bad == 0)
                continue;

            for (int i = 0; i < batch; ++i)
            {
                const int f = flags[(size_t) i], e = expectedByte[(size_t) i];
                const char* what = nullptr;
                if ((expectedFlags[(size_t) i] & expectOutside) != 0 && (f & laneWide) == 0)
                    what = "lane outside the 32-bit range does not make its chunk wide";
                else if (wide[(size_t) i] != e)
                    what = "wide form";
                else if ((f & laneWide) == 0 && folded[(size_t) i] != e)
                    what = "folding form";
                else if ((f & laneUnfolded) != 0 && (expectedFlags[(size_t) i] & expectInRange) == 0)
                    what = "range test (a lane that needs a fold passes it)";
                else if ((f & laneUnfolded) != 0 && unfolded[(size_t) i] != e)
                    what = "unfolded form";
                if (what == nullptr)
                    continue;
                auto& m = results[n];
                if (m.count == 0)
                {
                    m.bits = static_cast<std::uint32_t> (start + (std::uint64_t) i);
                    m.what = what;
                }
                ++m.count;
            }
        }
    }
}

void checkEveryFloat (bool signedMode, const std::vector<SamplePath>& paths)
{
    const unsigned threads = std::max (1u, std::min (8u, std::thread::hardware_concurrency()));
    const std::uint64_t total = 1ull << 32;
    const std::uint64_t share = (total / threads) & ~std::uint64_t { 4095 };
    std::vector<std::vector<Mismatch>> results (threads, std::vector<Mismatch> (paths.size()));
    std::vector<std::thread> workers;

    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back ([&, t]
                              {
                                  const std::uint64_t first = share * t;
                                  const std::uint64_t end = t + 1 == threads ? total : first + share;
                                  checkPatterns (signedMode, first, end, paths, results[t]);
                              });
    for (auto& w : workers)
        w.join();

    for (const auto& perThread : results)
        for (size_t n = 0; n < paths.size(); ++n)
        {
            const auto& r = perThread[n];
            EXPECT_EQ (r.count, 0u) << nameOf (paths[n]) << (signedMode ? " signed" : " unsigned") << ": " << r.count
                                    << " floats differ, first 0x" << std::hex << r.bits << " (" << fromBits (r.bits)
                                    << "): " << r.what;
        }
}

//==================================================================================================
struct Settings
{
    bool signedMode = true;
    float preGain = 1.0f;
    float postGain = 1.0f;
    float blend = 1.0f;
    std::uint8_t flipMask = 0;
    std::uint8_t clearMask = 0;
};

// A processor's members as the loop uses them.
struct Members
{
    SampleLoopState state;
    std::atomic<bool>& signedMode = state.signedMode;
    std::atomic<float>&preGain = state.preGain, &postGain = state.postGain, &blend = state.blend;
    std::atomic<std::uint8_t>&flipMask = state.flipMask, &clearMask = state.clearMask;
    std::atomic<float>& lastSample = state.lastSample;
    std::atomic<std::uint8_t>& lastByte = state.lastByte;
    float& silenceCount = state.silenceCount;

    void apply (const Settings& s)
    {
        signedMode = s.signedMode;
        preGain = s.preGain;
        postGain = s.postGain;
        blend = s.blend;
        flipMask = s.flipMask;
        clearMask = s.clearMask;
    }
};

enum class Layout
{
    stereo,
    mono,
    monoInStereoOut,
    stereoInMonoOut
};

constexpr Layout allLayouts[] { Layout::stereo, Layout::mono, Layout::monoInStereoOut, Layout::stereoInMonoOut };

const char* nameOf (Layout layout)
{
    switch (layout)
    {
        case Layout::stereo:
            return "stereo";
        case Layout::mono:
            return "mono";
        case Layout::monoInStereoOut:
            return "mono in, stereo out";
        case Layout::stereoInMonoOut:
            return "stereo in, mono out";
    }
    return "?";
}

// In place: each output is its own input (the mono-in right output and the left output of a
// mono-out layout included); out of place: separate buffers for all of them.
enum class Placement
{
    inPlace,
    outOfPlace
};

const char* nameOf (Placement placement)
{
    return placement == Placement::inPlace ? "in place" : "out of place";
}

struct Block
{
    std::vector<float> left, right;
};

// Runs the blocks through one path and through the per-sample model, and compares every output
// bit and the taps and count after each block. The product runs on a thread whose floating-point
// environment is hostWord, inside the plug-in's own, which must give that word back unchanged,
// sticky flags included; the model runs in the plug-in's environment alone.
class Comparison
{
public:
    Comparison (SamplePath p, Layout l, Placement pl, const std::string& n, unsigned int host = ScopedFloatEnvironment::pluginWord)
        : path (p),
          layout (l),
          placement (pl),
          name (n),
          hostWord (host)
    {
    }

    void startCount (float count)
    {
        product.silenceCount = count;
        model.silenceCount = count;
    }

    void run (const Settings& settings, const Block& block)
    {
        product.apply (settings);
        model.apply (settings);

        const bool rightIn = layout == Layout::stereo || layout == Layout::stereoInMonoOut;
        const bool rightOut = layout == Layout::stereo || layout == Layout::monoInStereoOut;
        const auto frames = (int) block.left.size();
        const auto size = block.left.size();

        // The model always runs in place. Out of place, the product's outputs start as a pattern
        // no frame can produce, so that a frame left unwritten shows, and its inputs must come
        // back untouched.
        auto ml = block.left, mr = block.right;
        mr.resize (size, 0.0f);
        auto mro = mr;
        auto pl = ml, pr = mr;
        const bool inPlace = placement == Placement::inPlace;
        std::vector<float> plo (inPlace ? 0 : size, fromBits (0x7FA5A5A5u)), pro (size, fromBits (0x7FA5A5A5u));
        float* productLeftOut = inPlace ? pl.data() : plo.data();
        float* productRightOut = rightOut ? (inPlace && rightIn ? pr.data() : pro.data()) : nullptr;

        // Through the dispatch, as the plug-in calls it (it routes runs shorter than a chunk to
        // the path's own entry for them).
        const bool pathSet = setSamplePath (path);
        const unsigned int testWord = _mm_getcsr();
        _mm_setcsr (hostWord);
        {
            const ScopedFloatEnvironment environment;
            processFrames (product.state, pl.data(), rightIn ? pr.data() : nullptr, productLeftOut, productRightOut, frames);
        }
        const unsigned int wordAfter = _mm_getcsr();
        _mm_setcsr (testWord);
        setSamplePath (defaultSamplePath());
        ASSERT_TRUE (pathSet);
        {
            const ScopedFloatEnvironment environment;
            processFramesReference (model.state, ml.data(), rightIn ? mr.data() : nullptr, ml.data(), rightOut ? (rightIn ? mr.data() : mro.data()) : nullptr, frames);
        }

        const std::string where = name + " (" + nameOf (path) + ", " + nameOf (layout) + ", " + nameOf (placement) + ", host control word 0x" + hex (hostWord) + ", block " + std::to_string (blocks) + ")";
        ASSERT_EQ (wordAfter, hostWord) << where << ": the host's control word came back as 0x" << hex (wordAfter);
        for (int k = 0; k < frames; ++k)
        {
            ASSERT_EQ (bitsOf (productLeftOut[k]), bitsOf (ml[(size_t) k])) << where << ": left frame " << k << " of " << frames
                                                                            << ", input " << block.left[(size_t) k] << ": " << productLeftOut[k] << " vs " << ml[(size_t) k];
            if (rightOut)
            {
                const auto& m = rightIn ? mr : mro;
                ASSERT_EQ (bitsOf (productRightOut[k]), bitsOf (m[(size_t) k])) << where << ": right frame " << k << " of " << frames;
            }
            if (! inPlace)
            {
                ASSERT_EQ (bitsOf (pl[(size_t) k]), bitsOf (block.left[(size_t) k])) << where << ": left input changed at frame " << k;
                if (rightIn)
                {
                    ASSERT_EQ (bitsOf (pr[(size_t) k]), bitsOf (block.right[(size_t) k])) << where << ": right input changed at frame " << k;
                }
            }
        }
        ASSERT_EQ (bitsOf (product.lastSample), bitsOf (model.lastSample)) << where << ": last sample";
        ASSERT_EQ (product.lastByte, model.lastByte) << where << ": last byte";
        ASSERT_EQ (bitsOf (product.silenceCount), bitsOf (model.silenceCount)) << where << ": quiet count";
        ++blocks;
    }

private:
    SamplePath path;
    Layout layout;
    Placement placement;
    std::string name;
    unsigned int hostWord;
    Members product, model;
    int blocks = 0;
};

Block blockOf (std::vector<float> left, std::vector<float> right = {})
{
    if (right.empty())
    {
        right = left;
        std::reverse (right.begin(), right.end());
    }
    right.resize (left.size(), 0.0f);
    return { std::move (left), std::move (right) };
}

// Inputs x whose s lands on v and its neighbouring floats, for each v in the list.
std::vector<float> around (const std::vector<double>& values, float preGain, bool signedMode, int neighbours = 2)
{
    std::vector<float> xs;
    for (const double v : values)
    {
        const double p = signedMode ? v / 127.5 : v / 127.5 - 1.0;
        float x = static_cast<float> (p / preGain);
        for (int i = 0; i < neighbours; ++i)
            x = std::nextafter (x, -std::numeric_limits<float>::infinity());
        for (int i = 0; i <= 2 * neighbours; ++i)
        {
            xs.push_back (x);
            x = std::nextafter (x, std::numeric_limits<float>::infinity());
        }
    }
    return xs;
}

std::vector<float> repeatTo (const std::vector<float>& values, size_t size)
{
    std::vector<float> out;
    while (out.size() < size)
        for (float v : values)
            if (out.size() < size)
                out.push_back (v);
    return out;
}

const std::vector<double> foldBoundaries { 0, 1, -1, 127, 128, -128, -129, 255, 256, -255, -256, 382, 383, 511, 512, 2047, 2048, -2048, -2049, 4095, 4096, 65535, 65536, -65537, 1048576, 16777216, -16777216, 1.0e9, -1.0e9 };
const std::vector<double> truncationBoundaries { 2147483648.0, -2147483648.0, 2147483520.0, -2147483520.0, 2147483904.0, -2147483904.0 };

struct TableCase
{
    std::string name;
    Settings settings;
    std::vector<Block> blocks;
    float startCount = 0.0f;
};

// The block table: hand-picked blocks at the edges of every decision the loop makes.
std::vector<TableCase> blockTable()
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float denormal = std::numeric_limits<float>::denorm_min() * 1000.0f;
    const float aboveQuiet = std::nextafter (0.01f, 1.0f);

    std::vector<TableCase> cases;

    for (const bool signedMode : { true, false })
    {
        const std::string mode = signedMode ? "signed" : "unsigned";
        for (const float pre : { 1.0f, 1.3f, 2.0f, 0.37f, 1.0e-3f, 7.0f })
        {
            Settings s;
            s.signedMode = signedMode;
            s.preGain = pre;
            s.flipMask = 0x21;
            s.clearMask = 0x04;
            const auto folds = around (foldBoundaries, pre, signedMode);
            cases.push_back ({ mode + " fold boundaries, pre gain " + std::to_string (pre), s, { blockOf (folds), blockOf (repeatTo (folds, 4097)) } });

            // Truncation boundaries alone in a chunk of ordinary samples, and at chunk ends.
            auto edges = around (truncationBoundaries, pre, signedMode, 3);
            std::vector<Block> edgeBlocks;
            for (const float e : edges)
            {
                auto left = repeatTo ({ 0.25f, -0.5f, 0.75f, 0.125f }, 48);
                left[7] = e;
                auto right = repeatTo ({ 0.3f }, 48);
                right[31] = -e;
                edgeBlocks.push_back (blockOf (left, right));
            }
            cases.push_back ({ mode + " truncation boundaries, pre gain " + std::to_string (pre), s, edgeBlocks });
        }

        Settings plain;
        plain.signedMode = signedMode;
        cases.push_back ({ mode + " NaN, infinities, denormals, zeros",
                           plain,
                           { blockOf (repeatTo ({ 0.5f, nan, -inf, inf, denormal, -denormal, 0.0f, -0.0f, 1.0f, -1.0f, 0.01f, aboveQuiet }, 64)),
                             blockOf (repeatTo ({ denormal, -0.0f, 0.0f, -denormal }, 32)),
                             blockOf (repeatTo ({ 0.5f }, 15), { nan }) } });
        // A NaN or an infinity in a chunk with lanes whose conversion a float form cannot hold
        // exactly (|p| between 2^17 and 2^24): the chunk's fold must still be exact for them.
        cases.push_back ({ mode + " NaN beside large values",
                           plain,
                           { blockOf (repeatTo ({ 2105407.25f, nan, -131589.03125f, 1000000.5f, inf, 0.5f, -3333333.3f }, 48)),
                             blockOf (repeatTo ({ -inf, 262143.7f }, 9)) } });

        // Left-zero frames at the ends of chunks and blocks: the taps take the right channel.
        {
            auto left = repeatTo ({ 0.4f, -0.3f }, 49);
            auto right = repeatTo ({ -0.6f, 0.2f }, 49);
            for (int k : { 15, 31, 47, 48 })
                left[(size_t) k] = (k & 1) != 0 ? 0.0f : -0.0f;
            std::vector<float> chunkLeft (left.begin(), left.begin() + 32), chunkRight (right.begin(), right.begin() + 32);
            chunkLeft[31] = -0.0f;
            cases.push_back ({ mode + " left-zero frames",
                               plain,
                               { blockOf (left, right), blockOf (chunkLeft, chunkRight), blockOf ({ 0.0f }, { 0.7f }), blockOf ({ -0.0f, 0.0f, 0.0f }, { 0.1f, -0.0f, nan }) } });
        }

        // Quiet runs that cross chunk and block boundaries, the fade beyond 128 frames, a loud
        // frame that restarts the count, and a count near its 2^24 limit.
        {
            auto quiet = repeatTo ({ 0.0f, 0.01f, -0.01f, 0.005f, -0.0f, denormal }, 300);
            auto broken = quiet;
            broken[200] = aboveQuiet;
            std::vector<Block> runs;
            for (const int size : { 17, 100, 1, 3, 15, 16, 4097 })
                runs.push_back (blockOf (std::vector<float> (quiet.begin(), quiet.begin() + std::min (size, 300))));
            runs.push_back (blockOf (broken));
            runs.push_back (blockOf (repeatTo ({ 0.001f }, 4097)));
            cases.push_back ({ mode + " quiet runs", plain, runs });
            cases.push_back ({ mode + " quiet count near 2^24", plain, { blockOf (repeatTo ({ 0.0f }, 40)), blockOf (repeatTo ({ 0.002f }, 17)) }, 16777216.0f - 20.0f });
            cases.push_back ({ mode + " quiet count at 2^24", plain, { blockOf (repeatTo ({ 0.0f }, 33)) }, 16777216.0f });
        }

        // All bits cleared: every frame is quiet, whatever the input.
        for (const float blend : { 0.0f, 1.0f, 0.5f })
        {
            Settings s = plain;
            s.clearMask = 0xFF;
            s.blend = blend;
            cases.push_back ({ mode + " all bits cleared, blend " + std::to_string (blend), s, { blockOf (repeatTo ({ 0.5f, -0.9f }, 300)), blockOf (repeatTo ({ 0.5f }, 17)) } });
        }

        // Blend and gains at odd values: a blend too small to scale exactly, negative gains.
        for (const float blend : { 1.0e-30f, 1.0e-38f, -0.5f, 2.0f })
        {
            Settings s = plain;
            s.blend = blend;
            s.preGain = -1.7f;
            s.postGain = 3.0f;
            cases.push_back ({ mode + " blend " + std::to_string (blend), s, { blockOf (repeatTo ({ 0.5f, -0.2f, 0.9f }, 64)) } });
        }

        // Fully wet at post gains inside, at and beyond the range where the dry term and the
        // limit drop out, with folds, zeros and quiet frames.
        // (With pre gain 1.005, -1.0 gives the byte of -1.0 in both modes.)
        for (const float postGain : { 1.0f, 0.5f, -1.0f, 0x1p-95f, 0x1p-96f, 1.0000001f, 0.0f, -0.0f, 2.0f, -1.5f })
            for (const auto& [preGain, flipMask] : { std::pair<float, std::uint8_t> { 1.005f, 0 }, { 1.3f, 0x24 } })
            {
                Settings s = plain;
                s.preGain = preGain;
                s.postGain = postGain;
                s.flipMask = flipMask;
                cases.push_back ({ mode + " fully wet, post gain " + std::to_string (postGain), s, { blockOf (repeatTo ({ 0.9f, -1.0f, 0.0f, -0.0f, 0.004f, 0.77f, -0.95f, 0.3f }, 70)) } });
            }

        // Every block size around the chunk length.
        {
            std::vector<Block> sizes;
            // (The short ones one after another, as the runs between parameter changes come.)
            for (const int size : { 1, 3, 15, 16, 17, 31, 32, 33, 4097, 8, 5, 8, 11, 2, 9, 12, 6, 7, 4, 10, 13, 14, 8 })
            {
                std::vector<float> left;
                for (int k = 0; k < size; ++k)
                    left.push_back (0.9f * std::sin (0.05f * (float) k));
                sizes.push_back (blockOf (left));
            }
            Settings s = plain;
            s.flipMask = 0x81;
            s.clearMask = 0x06;
            s.blend = 0.7f;
            s.postGain = 1.5f;
            cases.push_back ({ mode + " block sizes", s, sizes });
        }
    }

    return cases;
}

// Runs the table on one path, layout and placement; false after the first difference.
bool runTable (const std::vector<TableCase>& cases, SamplePath path, Layout layout, Placement placement, unsigned int hostWord = ScopedFloatEnvironment::pluginWord)
{
    for (const auto& c : cases)
    {
        Comparison comparison (path, layout, placement, c.name, hostWord);
        comparison.startCount (c.startCount);
        for (const auto& block : c.blocks)
        {
            comparison.run (c.settings, block);
            if (::testing::Test::HasFatalFailure())
                return false;
        }
    }
    return true;
}

// 600 random blocks with random settings every fourth block: ordinary signals, signals around
// the quiet threshold, special values and random bit patterns; false after the first difference.
bool runRandomBlocks (SamplePath path, Layout layout, Placement placement, unsigned int hostWord = ScopedFloatEnvironment::pluginWord)
{
    const float specials[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 1.0e-40f, 0.01f, 1.0e10f, -3.0e9f };
    std::mt19937 random (1234u + (unsigned) layout);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    Comparison comparison (path, layout, placement, "random", hostWord);
    Settings s;

    for (int block = 0; block < 600; ++block)
    {
        if (block % 4 == 0)
        {
            s.signedMode = (random() & 1) != 0;
            s.preGain = unit (random) * 2.0f;
            s.postGain = unit (random) * 2.0f;
            s.blend = random() % 4 == 0 ? 1.0f : unit (random);
            s.flipMask = (std::uint8_t) random();
            s.clearMask = (random() % 8 == 0) ? 0xFF : (std::uint8_t) (random() & random());
            if (random() % 16 == 0)
                s.preGain = 1.0e4f * unit (random);
        }

        const int frames = (int) (random() % 8 == 0 ? random() % 4100 : random() % 300);
        const int style = (int) (random() % 4);
        Block b;
        for (int k = 0; k < frames; ++k)
            for (auto* channel : { &b.left, &b.right })
            {
                float x = unit (random) * 2.4f - 1.2f;
                if (style == 1)
                    x *= 0.012f; // around the quiet threshold
                else if (style == 2 && random() % 64 == 0)
                    x = specials[random() % std::size (specials)];
                else if (style == 3)
                    x = fromBits ((std::uint32_t) random());
                channel->push_back (x);
            }

        comparison.run (s, b);
        if (::testing::Test::HasFatalFailure())
            return false;
    }
    return true;
}
} // namespace

//==================================================================================================
// One vector path per test; a path this CPU cannot run is skipped.
class SampleLoopPath : public ::testing::TestWithParam<SamplePath>
{
protected:
    void SetUp() override
    {
        if (! pathAvailable (GetParam()))
            GTEST_SKIP() << nameOf (GetParam()) << " path: this CPU cannot run it";
    }
};

TEST_P (SampleLoopPath, QuantiserOverEveryFloat)
{
    for (const bool signedMode : { true, false })
        checkEveryFloat (signedMode, { GetParam() });
}

TEST_P (SampleLoopPath, HandPickedBlocksMatchTheModel)
{
    const auto cases = blockTable();
    for (const auto layout : allLayouts)
        for (const auto placement : { Placement::inPlace, Placement::outOfPlace })
            if (! runTable (cases, GetParam(), layout, placement))
                return;
}

TEST_P (SampleLoopPath, RandomBlocksMatchTheModel)
{
    for (const auto layout : allLayouts)
        for (const auto placement : { Placement::inPlace, Placement::outOfPlace })
            if (! runRandomBlocks (GetParam(), layout, placement))
                return;
}

// Gains and blend that change from frame to frame, as host automation gives them, against the
// per-sample loop with each frame's values stored before its steps: random inputs (NaN, infinities,
// huge values and random bits among them), both modes, every layout, in place.
TEST_P (SampleLoopPath, PerFrameGainsMatchTheModel)
{
    const float specials[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 1.0e-40f, 0.01f, 3.0e5f, -3.0e9f };
    std::mt19937 random (99u);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);

    for (const auto layout : allLayouts)
    {
        Members product, model;
        for (int block = 0; block < 150; ++block)
        {
            Settings s;
            s.signedMode = (random() & 1) != 0;
            s.flipMask = (std::uint8_t) random();
            s.clearMask = random() % 8 == 0 ? 0xFF : (std::uint8_t) (random() & random());
            // The values a setting without per-frame values holds.
            s.preGain = unit (random) * 2.0f;
            s.postGain = unit (random) * 2.0f;
            s.blend = random() % 2 == 0 ? 1.0f : unit (random);
            product.apply (s);
            model.apply (s);

            const int frames = (int) (random() % 8 == 0 ? 1 + random() % 3000 : 1 + random() % 200);
            const int style = (int) (random() % 4);
            std::vector<float> gains[3], channels[2];
            float value[3] { 1.0f, 1.0f, 1.0f };
            for (int k = 0; k < frames; ++k)
            {
                // Each value holds for a run of frames, as between two points.
                for (int g = 0; g < 3; ++g)
                {
                    if (k == 0 || random() % 12 == 0)
                        value[g] = g == 2 && random() % 3 == 0 ? 1.0f : unit (random) * (g == 0 && random() % 16 == 0 ? 1.0e4f : 2.0f);
                    gains[g].push_back (value[g]);
                }
                for (auto& channel : channels)
                {
                    float x = unit (random) * 2.4f - 1.2f;
                    if (style == 1)
                        x *= 0.012f;
                    else if (style == 2 && random() % 32 == 0)
                        x = specials[random() % std::size (specials)];
                    else if (style == 3)
                        x = fromBits ((std::uint32_t) random());
                    channel.push_back (x);
                }
            }

            const bool rightIn = layout == Layout::stereo || layout == Layout::stereoInMonoOut;
            const bool rightOut = layout == Layout::stereo || layout == Layout::monoInStereoOut;
            const auto someOf = [&random] (const std::vector<float>& values)
            {
                return random() % 4 == 0 ? nullptr : values.data();
            };
            const FrameSettings perFrame { someOf (gains[0]), someOf (gains[1]), someOf (gains[2]) };
            std::vector<float> out[2][2];
            Members* members[2] { &product, &model };
            for (int run = 0; run < 2; ++run)
            {
                out[run][0] = channels[0];
                out[run][1] = rightIn ? channels[1] : std::vector<float> ((size_t) frames, 0.0f);
                ASSERT_TRUE (setSamplePath (run == 0 ? GetParam() : SamplePath::reference));
                const ScopedFloatEnvironment environment;
                processFramesPerFrame (members[run]->state, perFrame, out[run][0].data(), rightIn ? out[run][1].data() : nullptr, out[run][0].data(), rightOut ? out[run][1].data() : nullptr, frames);
            }
            setSamplePath (defaultSamplePath());

            const std::string where = std::string (nameOf (layout)) + ", block " + std::to_string (block);
            for (int ch = 0; ch < (rightOut ? 2 : 1); ++ch)
                ASSERT_EQ (std::memcmp (out[0][ch].data(), out[1][ch].data(), sizeof (float) * (size_t) frames), 0) << where << ", channel " << ch;
            ASSERT_EQ (bitsOf (product.lastSample), bitsOf (model.lastSample)) << where;
            ASSERT_EQ (product.lastByte.load(), model.lastByte.load()) << where;
            ASSERT_EQ (bitsOf (product.silenceCount), bitsOf (model.silenceCount)) << where;
            // The state's own gains are left as they were.
            ASSERT_EQ (product.preGain.load(), s.preGain) << where;
            ASSERT_EQ (product.blend.load(), s.blend) << where;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Paths, SampleLoopPath, ::testing::ValuesIn (allVectorPaths), [] (const ::testing::TestParamInfo<SamplePath>& param)
                          {
                              return std::string (nameOf (param.param));
                          });

// Every floating-point environment a host thread may run us in: four rounding modes, FTZ and DAZ
// each on or off, each with some sticky flags already raised, which must survive.
std::vector<unsigned int> hostEnvironments()
{
    std::vector<unsigned int> words;
    for (unsigned int rounding = 0; rounding < 4; ++rounding)
        for (unsigned int flushToZero = 0; flushToZero < 2; ++flushToZero)
            for (unsigned int denormalsAreZero = 0; denormalsAreZero < 2; ++denormalsAreZero)
            {
                const auto flags = (unsigned int) (words.size() * 0x0Bu) & 0x3Fu;
                words.push_back (0x1F80u | rounding << 13 | flushToZero << 15 | denormalsAreZero << 6 | flags);
            }
    return words;
}

TEST (SampleLoop, HostFloatEnvironmentsChangeNothing)
{
    noteMissingPaths();
    const auto cases = blockTable();
    auto paths = vectorPaths();
    paths.insert (paths.begin(), SamplePath::reference);

    for (const auto word : hostEnvironments())
        for (const auto path : paths)
            for (const auto layout : { Layout::stereo, Layout::mono })
                if (! runTable (cases, path, layout, Placement::inPlace, word) || ! runRandomBlocks (path, layout, Placement::inPlace, word))
                    return;
}

void reportTrap (int)
{
    constexpr char message[] = "SIGFPE: a floating-point exception trapped inside processBlock\n";
    [[maybe_unused]] const auto written = write (2, message, sizeof (message) - 1);
    _exit (3);
}

// A host may unmask floating-point exceptions on its audio thread; processBlock must not trap on
// the inputs that raise them in the loop (a quiet run that fades part of a chunk, values beyond
// the 32-bit conversions, NaN, infinities, denormals), on any path, and must give the host's
// control word back as it was.
TEST (SampleLoop, UnmaskedExceptionsDoNotTrap)
{
    noteMissingPaths();
    struct sigaction action
    {
    }, previous {};
    action.sa_handler = reportTrap;
    sigaction (SIGFPE, &action, &previous);

    VorlixAudioProcessor processor;
    processor.setPlayConfigDetails (2, 2, 48000.0, 512);
    juce::MidiBuffer midi;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<std::vector<float>> inputs { repeatTo ({ 0.0f, 0.001f }, 300),
                                                   repeatTo ({ 2.0e7f, -2.0e7f, 3.0e9f, 1.0e30f, 0.5f }, 64),
                                                   repeatTo ({ nan, inf, -inf, 1.0e-40f, -1.0e-42f, 0.25f }, 64),
                                                   repeatTo ({ 1.0e-40f }, 200) };
    auto paths = vectorPaths();
    paths.push_back (SamplePath::reference);

    for (const auto path : paths)
        for (const bool signedMode : { true, false })
            for (const float preGain : { 1.0f, 2.0f })
            {
                ASSERT_TRUE (setSamplePath (path));
                processor.signedMode = signedMode;
                processor.preGain = preGain;
                processor.silenceCount = 0.0f;
                for (const auto& input : inputs)
                {
                    juce::AudioBuffer<float> buffer (2, (int) input.size());
                    for (int channel = 0; channel < 2; ++channel)
                        for (size_t k = 0; k < input.size(); ++k)
                            buffer.setSample (channel, (int) k, input[k]);

                    // Round down, no FTZ or DAZ, every exception unmasked, no flags.
                    constexpr unsigned int hostWord = 0x2000u;
                    const unsigned int testWord = _mm_getcsr();
                    _mm_setcsr (hostWord);
                    processor.processBlock (buffer, midi);
                    const unsigned int wordAfter = _mm_getcsr();
                    _mm_setcsr (testWord);
                    EXPECT_EQ (wordAfter, hostWord) << nameOf (path);
                }
            }

    setSamplePath (defaultSamplePath());
    sigaction (SIGFPE, &previous, nullptr);
}

TEST (SampleLoop, PathSelection)
{
    const auto start = currentSamplePath();
    EXPECT_EQ (start, defaultSamplePath());
    EXPECT_EQ (defaultSamplePath(), cpuHasAvx512() ? SamplePath::avx512 : cpuHasAvx2() ? SamplePath::avx2
                                                                                       : SamplePath::sse2);
    EXPECT_EQ (setSamplePath (SamplePath::avx2), cpuHasAvx2());
    EXPECT_EQ (setSamplePath (SamplePath::avx512), cpuHasAvx512());
    // AVX-512 CPUs all have AVX2.
    EXPECT_TRUE (! cpuHasAvx512() || cpuHasAvx2());
    EXPECT_TRUE (setSamplePath (SamplePath::reference));
    EXPECT_EQ (currentSamplePath(), SamplePath::reference);
    EXPECT_TRUE (setSamplePath (start));
}
