// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The plug-in's side of the VST3 state calls. The patched wrapper (cmake/PatchedJuceVst3.cmake)
// hands the host's streams here instead of reading them itself: the stream is read whole, the
// framework's private-data trailer is checked by a parser of ours before anything else sees the
// bytes, and a save is written until the stream has taken every byte.

#include "StateCheck.h"

#include <pluginterfaces/base/ibstream.h>

#include <cstddef>
#include <optional>

namespace vorlix::vst3
{
// The framework's private data after the plug-in's block: an int64 zero, a ValueTree holding the
// host's bypass, the tree's size as int64 and the text "JUCEPrivateData". The tree the wrapper
// writes is about 40 bytes, one node with one property; the limits leave room and no more.
constexpr std::size_t maxTrailerTreeBytes = 1024;
constexpr int maxTrailerTreeDepth = 8;
constexpr int maxTrailerTreeNodes = 64;
constexpr int maxTrailerTreeProperties = 32;

// The most a component state may hold: a block of the largest text the state check takes, with
// the framework's header and trailer.
constexpr std::size_t maxComponentStateBytes = (std::size_t) maxStateTextBytes + 9 + 8 + maxTrailerTreeBytes + 8 + 15;

struct StateParts
{
    std::size_t blockBytes = 0;     // the plug-in's own block, from the start
    std::optional<bool> hostBypass; // the trailer's bypass, when it holds a tree
};

// Splits a stored component state into the plug-in's block and the trailer's bypass, or nothing
// when a trailer is there but broken. A state without the trailer's text at its end is all block.
std::optional<StateParts> splitState (const void* data, std::size_t size) noexcept;

// Reads the stream from its start to its end, however the host cuts the pieces, into bytes;
// false when it cannot seek to the start, fails, says it read more than it was asked for, gives
// nothing or more than maxComponentStateBytes.
bool readWholeStream (Steinberg::IBStream& stream, juce::MemoryBlock& bytes);

// Writes every byte, looping over short writes; false when the stream fails or stops taking them.
bool writeWholeStream (Steinberg::IBStream& stream, const void* data, std::size_t size) noexcept;
} // namespace vorlix::vst3
