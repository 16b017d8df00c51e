// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace vorlix::bench
{

// Times the iterations of a case in batches of about 130,000 frames (some 100 µs) and keeps the
// best batch, as the copy reference is measured: measured alike, the two figures stay comparable
// when other work takes the core for a while, which on a shared machine it does many times a
// second. The mean over all iterations is reported beside it.
class BatchTimer
{
public:
    explicit BatchTimer (int framesPerIteration)
        : frames (framesPerIteration),
          batchIterations (std::max (1, 131072 / framesPerIteration))
    {
    }

    void start() { batchStart = runStart = std::chrono::steady_clock::now(); }

    void iterationDone()
    {
        ++iterations;
        if (++inBatch < batchIterations)
            return;
        const auto now = std::chrono::steady_clock::now();
        best = std::min (best, nsPerFrame (now - batchStart, batchIterations));
        batchStart = now;
        inBatch = 0;
    }

    int iterationsPerBatch() const noexcept { return batchIterations; }

    // The best completed batch so far (a huge value before the first).
    double bestNsPerFrame() const noexcept { return best; }

    // Sets the counters "ns/frame" (the best batch, or the mean if no batch was completed) and
    // "mean", and returns the first.
    double report (benchmark::State& state) const
    {
        const double mean = nsPerFrame (std::chrono::steady_clock::now() - runStart, iterations);
        const double bestOrMean = std::min (best, mean);
        state.counters["ns/frame"] = bestOrMean;
        state.counters["mean"] = mean;
        return bestOrMean;
    }

private:
    double nsPerFrame (std::chrono::steady_clock::duration d, std::int64_t count) const
    {
        return std::chrono::duration<double, std::nano> (d).count() / ((double) count * frames);
    }

    const int frames;
    const int batchIterations;
    std::chrono::steady_clock::time_point runStart, batchStart;
    std::int64_t iterations = 0;
    int inBatch = 0;
    double best = 1.0e30;
};

} // namespace vorlix::bench
