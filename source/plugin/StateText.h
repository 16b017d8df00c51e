// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace juce
{
class AudioProcessor;
} // namespace juce

namespace vorlix
{
// Decodes the framework's text form of a binary block ("SIZE.BASE64", MemoryBlock's
// toBase64Encoding), as the LV2 state and the Standalone's settings store the plug-in's state.
// Unlike the framework's decoder, which takes any size prefix to an allocation (a negative one
// throws), it accepts only a decimal size of at most maxBytes followed by exactly as many
// characters of the encoding as that size needs, up to the length or a zero byte; anything else
// leaves OUT empty and returns false. It never throws.
bool decodeStateText (const char* text, std::size_t length, juce::MemoryBlock& out, std::size_t maxBytes) noexcept;

// The largest block the plug-in takes in this form: its state's text limit and the envelope.
constexpr std::size_t maxStateTextBlockBytes = 256 * 1024 + 64;

// Restores a block into the plug-in's processor when its state checks accept the block, and
// returns whether they did; false too when anything throws. The LV2 client and the Standalone
// use it for the states they decode (defined beside the processor).
bool restoreCheckedState (juce::AudioProcessor& processor, const void* data, int size) noexcept;
} // namespace vorlix
