// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>

namespace vorlix::host
{
//==================================================================================================
// The plug-in's own saved-state block inside JUCE's hosted VST3 state. The hosted state is XML
// whose IComponent element holds, base64, the component state: the plug-in's block (magic, length,
// XML text, zero byte) followed by the VST3 wrapper's own trailer.

// The plug-in's XML document from a hosted state, or nullptr if it holds none.
std::unique_ptr<juce::XmlElement> readPluginXml (const juce::MemoryBlock& hostState);

// A copy of hostState whose plug-in document is replaced by xml; the wrapper's trailer and the
// controller state are kept. Returns an empty block if hostState holds no plug-in block.
juce::MemoryBlock writePluginXml (const juce::MemoryBlock& hostState, const juce::XmlElement& xml);

std::unique_ptr<juce::XmlElement> getPluginXml (juce::AudioPluginInstance& instance);
bool setPluginXml (juce::AudioPluginInstance& instance, const juce::XmlElement& xml);

// Where the plug-in's own block sits in a component state: its XML text and what follows it.
struct PluginBlock
{
    juce::String xmlText;
    size_t end = 0; // one past the block's zero byte
};

std::optional<PluginBlock> findPluginBlock (const juce::MemoryBlock& componentState);
} // namespace vorlix::host
