// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

namespace vorlix
{
// Turns a stored state block into the tree to restore, or nothing when the block is to be ignored.
//
// A block is ignored unless it is the framework's binary envelope (more than 8 bytes, the magic
// number, a length above 0) around strict UTF-8 text with no processing instruction but a leading
// declaration (after XML white space only), which parses as XML with no attribute repeated in an
// element and whose root tag is rootType up to letter case. In the tree, a second node with the
// "id" of one of parameterIds is dropped, and a "value" that reads as NaN is removed, so that the
// parameter takes its default.
std::optional<juce::ValueTree> readStateBlock (const void* data,
                                               int sizeInBytes,
                                               const juce::Identifier& rootType,
                                               const juce::StringArray& parameterIds);
} // namespace vorlix
