// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorlix::host
{
//==================================================================================================
// VST3 preset files (.vstpreset): the header "VST3", an int32 version, the component's class ID as
// 32 ASCII hex digits and the int64 offset of the chunk list; the chunks ("Comp" holds the
// component state, "Cont" the controller state); and the list "List": an int32 count, then per
// entry a 4-byte ID, an int64 offset and an int64 size. All numbers are little-endian.

struct PresetChunk
{
    juce::String id;
    juce::int64 offset = 0;
    juce::int64 size = 0;
};

struct PresetLayout
{
    std::int32_t version = 0;
    std::array<std::uint8_t, 16> classId {};
    juce::int64 listOffset = 0;
    std::vector<PresetChunk> chunks;

    const PresetChunk* find (const juce::String& id) const;
};

constexpr int presetHeaderSize = 48;

// Reads and checks the layout of a preset file: a header of the right magic with a class ID of hex
// digits, a chunk list inside the file, every chunk inside the file and a component state among
// them. Returns nothing, with a one-line error, for a file that breaks any of these.
std::optional<PresetLayout> parsePreset (const juce::MemoryBlock& file, juce::String& error);

// The instance's current state as a preset file, written by JUCE's hosting (the SDK's own writer).
juce::MemoryBlock savePreset (juce::AudioPluginInstance& instance);

// Whether the component state of a preset file, laid out as parsePreset found it, is one the
// instance's plug-in accepts by its own state check; false with a one-line error if not.
bool holdsAcceptedState (juce::AudioPluginInstance& instance, const juce::MemoryBlock& file, const PresetLayout& layout, juce::String& error);

// Checks file with parsePreset, against the instance's own component class ID and for a readable
// plug-in document in its component state, then hands it to the instance. Returns false with a
// one-line error, and leaves the instance unchanged, when the file is malformed, belongs to another
// plug-in, holds no state the plug-in can read, or the plug-in refuses it.
bool loadPreset (juce::AudioPluginInstance& instance, const juce::MemoryBlock& file, juce::String& error);
} // namespace vorlix::host
