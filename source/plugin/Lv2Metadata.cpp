// SPDX-License-Identifier: GPL-3.0-or-later
#include "Lv2Metadata.h"

#include "Lv2ControlPorts.h"
#include "PluginProcessor.h"

namespace vorlix::lv2
{
namespace
{
// A Turtle string literal.
juce::String quoted (const juce::String& text)
{
    // Backslashes go first; otherwise the ones added before quotes and for line breaks would be
    // doubled in turn.
    return "\"" + text.replace ("\\", "\\\\").replace ("\"", "\\\"").replace ("\n", "\\n") + "\"";
}

// "Clean 8-Bit" becomes "clean-8-bit", which an IRI can hold as it is.
juce::String slug (const juce::String& name)
{
    juce::String result;
    bool dash = false;

    for (const auto c : name.toLowerCase())
    {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        {
            // The hyphen waits for the next character that is kept, so a run of others gives one
            // hyphen and none leads or trails: " A -- B! " becomes "a-b".
            if (dash && result.isNotEmpty())
                result << '-';
            result << juce::String::charToString (c);
            dash = false;
        }
        else
        {
            dash = true;
        }
    }

    return result;
}

// A preset's port values, read from an instance with its state, for hosts that apply a preset by
// its port values alone (the two switches live in the state only).
juce::String presetPortValues (const juce::MemoryBlock& state)
{
    VorlixAudioProcessor processor;
    processor.setStateInformation (state.getData(), (int) state.getSize());
    return presetPortValuesTtl (processor);
}
} // namespace

// Built on the first call and kept for the life of the module, so the reference stays valid.
const std::vector<FactoryPreset>& factoryPresets()
{
    // Written by the build from presets/factory.txt, the one list of the factory presets.
    static const std::vector<FactoryPreset> presets {
#include "VorlixFactoryPresets.inc"
    };
    return presets;
}

juce::MemoryBlock factoryPresetState (const FactoryPreset& preset)
{
    // A fresh instance supplies the whole state, so a parameter the preset does not name keeps its
    // default.
    VorlixAudioProcessor processor;
    juce::MemoryBlock block;
    processor.getStateInformation (block);

    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    if (xml == nullptr)
        return {};

    for (const auto& [id, value] : preset.settings)
    {
        // A missing node ends in an empty block, which writeFactoryPresetsTtl turns into a failure
        // that names the preset.
        auto* node = xml->getChildByAttribute ("id", id);
        if (node == nullptr)
            return {};
        node->setAttribute ("value", juce::String (value).getDoubleValue());
    }

    // A mode of -1 leaves the attribute as the fresh instance saved it.
    if (preset.mode >= 0)
        xml->setAttribute ("mode", preset.mode == 1 ? "1" : "0");

    juce::MemoryBlock edited;
    juce::AudioProcessor::copyXmlToBinary (*xml, edited);
    // Restoring and saving again makes the processor write each node from the value its parameter
    // holds, so the preset carries the text the plug-in itself would save.
    processor.setStateInformation (edited.getData(), (int) edited.getSize());

    block.reset();
    processor.getStateInformation (block);
    return block;
}

juce::Result writeFactoryPresetsTtl (juce::OutputStream& out, const juce::String& pluginUri, const juce::String& stateProperty)
{
    // The text is gathered here and written at the end, so a preset that fails leaves the stream
    // untouched.
    juce::String text;
    text << "<" << stateProperty << ">\n"
         << "\ta <http://www.w3.org/1999/02/22-rdf-syntax-ns#Property> ;\n"
         << "\trdfs:label \"VorLIX state\" ;\n"
         << "\trdfs:comment \"The plug-in's saved state in the framework's text form\" ;\n"
         << "\trdfs:range <http://lv2plug.in/ns/ext/atom#String> .\n\n";

    for (const auto& preset : factoryPresets())
    {
        const auto state = factoryPresetState (preset);
        if (state.isEmpty())
            return juce::Result::fail ("factory preset \"" + juce::String (preset.name) + "\" sets a parameter the plug-in does not have");

        // One subject runs from here to the state, so each part ends in a semicolon and only the
        // last in a full stop; the port values' text has to keep to that. The slug makes the IRI,
        // so two presets need names whose slugs differ.
        text << "<" << pluginUri << ":preset/" << slug (preset.name) << ">\n"
             << "\ta pset:Preset ;\n"
             << "\tlv2:appliesTo <" << pluginUri << "> ;\n"
             << "\trdfs:label " << quoted (preset.name) << " ;\n"
             << "\trdfs:comment " << quoted (preset.description) << " ;\n"
             << presetPortValues (state)
             << "\tstate:state [ <" << stateProperty << "> " << quoted (state.toBase64Encoding()) << " ] .\n\n";
    }

    out << text;
    return juce::Result::ok();
}

juce::String scalePointLabel (const juce::AudioProcessorParameter& parameter, float normalisedValue)
{
    if (const auto* bit = dynamic_cast<const params::BitParameter*> (&parameter))
    {
        // Takes the plain value back to an index from the range's start: for a range of 1 to 3, a
        // normalised 0.5 is 2, which gives index 1, "flip".
        const auto index = juce::roundToInt (bit->convertFrom0to1 (normalisedValue)) - bit->getRange().getStart();
        if (index >= 0 && index < (int) params::bitModeNames.size())
            return params::bitModeNames[(size_t) index];
    }

    // Reached by parameters that are not bits, and by a bit whose index has no name.
    return parameter.getText (normalisedValue, 1024);
}
} // namespace vorlix::lv2
