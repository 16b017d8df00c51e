// SPDX-License-Identifier: GPL-3.0-or-later
// Editor benchmarks: construction with a cold and a warm image cache, a full paint, and the paint
// that one timer tick causes. The executable's main (in ProcessorBench.cpp) initialises JUCE.
#include "PluginEditor.h"

#include <benchmark/benchmark.h>

namespace
{
void BM_EditorConstructColdCache (benchmark::State& state)
{
    VorlixAudioProcessor processor;

    for (auto _ : state)
    {
        state.PauseTiming();
        juce::ImageCache::releaseUnusedImages();
        state.ResumeTiming();

        auto editor = std::make_unique<VorlixAudioProcessorEditor> (processor);
        benchmark::DoNotOptimize (editor.get());

        state.PauseTiming();
        editor.reset();
        state.ResumeTiming();
    }
}
BENCHMARK (BM_EditorConstructColdCache)->Unit (benchmark::kMillisecond);

void BM_EditorConstructWarmCache (benchmark::State& state)
{
    VorlixAudioProcessor processor;
    VorlixAudioProcessorEditor keepsTheImagesCached (processor);

    for (auto _ : state)
    {
        auto editor = std::make_unique<VorlixAudioProcessorEditor> (processor);
        benchmark::DoNotOptimize (editor.get());

        state.PauseTiming();
        editor.reset();
        state.ResumeTiming();
    }
}
BENCHMARK (BM_EditorConstructWarmCache)->Unit (benchmark::kMicrosecond);

void BM_EditorFullPaint (benchmark::State& state)
{
    VorlixAudioProcessor processor;
    processor.lastByte = 0xa5;
    VorlixAudioProcessorEditor editor (processor);
    juce::Image image (juce::Image::ARGB, 720, 526, true);

    // The first paint fills the buffered images; what is timed is a repaint of the whole window.
    {
        juce::Graphics g (image);
        editor.paintEntireComponent (g, true);
    }

    for (auto _ : state)
    {
        juce::Graphics g (image);
        editor.paintEntireComponent (g, true);
        benchmark::ClobberMemory();
    }
}
BENCHMARK (BM_EditorFullPaint)->Unit (benchmark::kMicrosecond);

// A new input sample makes the timer repaint the eight cells; the window then paints that area.
void BM_EditorTimerRepaintOfCells (benchmark::State& state)
{
    VorlixAudioProcessor processor;
    VorlixAudioProcessorEditor editor (processor);
    auto& screen = editor.numberScreen;
    juce::Image image (juce::Image::ARGB, 720, 526, true);

    juce::Rectangle<int> cells;
    for (const auto& cell : screen.bitCells)
        cells = cells.isEmpty() ? cell.bounds : cells.getUnion (cell.bounds);
    cells += screen.getPosition();

    {
        juce::Graphics g (image);
        editor.paintEntireComponent (g, true);
    }

    float sample = 0.0f;
    std::uint8_t byte = 0;

    for (auto _ : state)
    {
        sample += 0.001f;
        processor.lastSample = sample;
        processor.lastByte = ++byte;
        screen.timerCallback();

        juce::Graphics g (image);
        g.reduceClipRegion (cells);
        editor.paintEntireComponent (g, true);
        benchmark::ClobberMemory();
    }
}
BENCHMARK (BM_EditorTimerRepaintOfCells)->Unit (benchmark::kMicrosecond);
} // namespace
