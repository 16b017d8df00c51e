// SPDX-License-Identifier: GPL-3.0-or-later
#include "StateBlock.h"

namespace vorlix::host
{
namespace
{
// Digs the plug-in's XML document out of a hosted state and puts a changed one back. Reading
// unwraps the layers in turn: host XML, base64 component state, plug-in block, document; writing
// unwraps the same way and then wraps them again from the inside out. A layer that is missing or
// malformed ends the work with a null or empty result.
constexpr std::uint32_t pluginStateMagic = 0x21324356;
constexpr int pluginHeaderSize = 8;
constexpr const char* componentStateTag = "IComponent";

std::optional<juce::MemoryBlock> componentStateOf (const juce::XmlElement& hostXml)
{
    if (auto* element = hostXml.getChildByName (componentStateTag))
    {
        juce::MemoryBlock state;
        // This is MemoryBlock's own base64 form, which starts with the byte count, so it must be
        // paired with toBase64Encoding as in writePluginXml.
        if (state.fromBase64Encoding (element->getAllSubText()))
            return state;
    }

    return std::nullopt;
}
} // namespace

std::optional<PluginBlock> findPluginBlock (const juce::MemoryBlock& componentState)
{
    // The magic and the length fill the first 8 bytes, so a shorter state cannot be read at all.
    if (componentState.getSize() <= (size_t) pluginHeaderSize)
        return std::nullopt;

    const auto* bytes = static_cast<const char*> (componentState.getData());
    const auto magic = juce::ByteOrder::littleEndianInt (bytes);
    const auto length = (size_t) juce::ByteOrder::littleEndianInt (bytes + 4);

    // The extra 1 is the zero byte after the text. A length of 100 gives an end of 109: a state of
    // 109 bytes passes with an empty trailer, one of 108 fails.
    if (magic != pluginStateMagic || length == 0 || pluginHeaderSize + length + 1 > componentState.getSize())
        return std::nullopt;

    return PluginBlock { juce::String::fromUTF8 (bytes + pluginHeaderSize, (int) length), pluginHeaderSize + length + 1 };
}

std::unique_ptr<juce::XmlElement> readPluginXml (const juce::MemoryBlock& hostState)
{
    auto hostXml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    if (hostXml == nullptr)
        return nullptr;

    const auto componentState = componentStateOf (*hostXml);
    if (! componentState.has_value())
        return nullptr;

    const auto block = findPluginBlock (*componentState);
    if (! block.has_value())
        return nullptr;

    return juce::parseXML (block->xmlText);
}

juce::MemoryBlock writePluginXml (const juce::MemoryBlock& hostState, const juce::XmlElement& xml)
{
    auto hostXml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    if (hostXml == nullptr)
        return {};

    const auto componentState = componentStateOf (*hostXml);
    if (! componentState.has_value())
        return {};

    const auto block = findPluginBlock (*componentState);
    if (! block.has_value())
        return {};

    // The plug-in's block is rebuilt in the framework's own format; the wrapper's trailer after it
    // carries the host bypass and must come back unchanged.
    juce::MemoryBlock newComponentState;
    juce::AudioProcessor::copyXmlToBinary (xml, newComponentState);
    // The subtraction cannot wrap, because findPluginBlock only returns an end within the state.
    newComponentState.append (static_cast<const char*> (componentState->getData()) + block->end,
                              componentState->getSize() - block->end);

    // Not null here, since componentStateOf found the same element. The old text is a child
    // element and has to go first, or getAllSubText would later join the old and new base64.
    auto* element = hostXml->getChildByName (componentStateTag);
    element->deleteAllChildElements();
    element->addTextElement (newComponentState.toBase64Encoding());

    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary (*hostXml, result);
    return result;
}

std::unique_ptr<juce::XmlElement> getPluginXml (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock state;
    instance.getStateInformation (state);
    return readPluginXml (state);
}

bool setPluginXml (juce::AudioPluginInstance& instance, const juce::XmlElement& xml)
{
    juce::MemoryBlock state;
    instance.getStateInformation (state);

    const auto changed = writePluginXml (state, xml);
    // An empty result means no plug-in block was found, and the instance is left alone.
    if (changed.isEmpty())
        return false;

    instance.setStateInformation (changed.getData(), (int) changed.getSize());
    // True means the state was handed over; setStateInformation reports nothing about whether the
    // plug-in took it.
    return true;
}
} // namespace vorlix::host
