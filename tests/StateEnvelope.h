// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

namespace vorlix::test
{
// A block in the framework's saved-state envelope (its magic, a length, the text and a zero byte)
// around text exactly as given, which need not be XML. Written by hand, so that a test can hand in
// what the framework's own writer never makes; the length field is the text's length with its
// closing zero byte unless one is given.
inline juce::MemoryBlock blockFromText (const std::string& text, std::optional<int> lengthField = std::nullopt)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeInt (0x21324356);
    out.writeInt (lengthField.value_or ((int) text.size() + 1));
    out.write (text.data(), text.size());
    out.writeByte (0);
    out.flush();
    return block;
}
} // namespace vorlix::test
