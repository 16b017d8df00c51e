// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <PresetFile.h>

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

namespace vorlix::test
{
// The preset file good with its component state ("Comp") replaced by state and every other chunk
// as it was: a sound layout around any state, so that what the plug-in makes of the state decides.
// Empty when good is no preset parsePreset reads.
inline juce::MemoryBlock withComponentState (const juce::MemoryBlock& good, const juce::MemoryBlock& state)
{
    juce::String error;
    const auto layout = vorlix::host::parsePreset (good, error);
    if (! layout.has_value())
        return {};

    juce::MemoryBlock file;
    juce::MemoryOutputStream out (file, false);
    out.write (good.getData(), 40);
    out.writeInt64 (0); // the list offset, written below
    std::vector<std::pair<juce::String, juce::MemoryBlock>> chunks;
    for (const auto& chunk : layout->chunks)
        chunks.emplace_back (chunk.id, chunk.id == "Comp" ? state : juce::MemoryBlock (static_cast<const char*> (good.getData()) + chunk.offset, (size_t) chunk.size));
    std::vector<juce::int64> offsets;
    for (const auto& [id, bytes] : chunks)
    {
        offsets.push_back (out.getPosition());
        out.write (bytes.getData(), bytes.getSize());
    }
    const auto listOffset = out.getPosition();
    out.write ("List", 4);
    out.writeInt ((int) chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i)
    {
        out.write (chunks[i].first.toRawUTF8(), 4);
        out.writeInt64 (offsets[i]);
        out.writeInt64 ((juce::int64) chunks[i].second.getSize());
    }
    out.setPosition (40);
    out.writeInt64 (listOffset);
    out.flush();
    return file;
}
} // namespace vorlix::test
