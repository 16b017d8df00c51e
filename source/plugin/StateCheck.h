// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

namespace vorlix
{
// The most a stored state may hold. A state of this plug-in is under 2 KB, one root with a node
// per parameter, two levels deep; the limits leave room for a hundred times that and for nodes a
// later version might add, and keep deep or huge documents away from the framework's recursive
// parser and from every later save.
constexpr int maxStateTextBytes = 256 * 1024;
constexpr int maxStateDepth = 16;
constexpr int maxStateElements = 4096;

// Turns a stored state block into the tree to restore, or nothing when the block is to be ignored.
//
// A block is ignored unless it is the framework's binary envelope (more than 8 bytes, the magic
// number, a length above 0) around strict UTF-8 text of at most maxStateTextBytes with no
// processing instruction but a leading declaration (after XML white space only), which is
// well-formed XML without a document type declaration, at most maxStateDepth elements deep and
// maxStateElements in all, with no attribute repeated in an element and none named "base64:..."
// (which the framework's tree would decode as a binary block), whose root tag is rootType up to
// letter case, and whose tree, written out again, stays within maxStateTextBytes. In the tree, a
// second node with the "id" of one of parameterIds is dropped, and a "value" that reads as NaN is
// removed, so that the parameter takes its default.
std::optional<juce::ValueTree> readStateBlock (const void* data,
                                               int sizeInBytes,
                                               const juce::Identifier& rootType,
                                               const juce::StringArray& parameterIds);
} // namespace vorlix
