// SPDX-License-Identifier: GPL-3.0-or-later
#include "ParameterSettings.h"

#include "StateBlock.h"

#include <Parameters.h>

#include <cmath>

namespace vorlix::host
{
// Translates between the plug-in's string parameter IDs, which its saved-state XML names, and the
// hashed numbers a VST3 host sees, and applies plain values through that state. A lookup goes from
// an ID listed in the state to its number, then to the hosted parameter that carries it; nothing
// is cached, so each lookup reads the state again. applySettings checks the whole set of values
// before it edits the document, then hands the result back in one call.
std::uint32_t vst3ParameterNumber (const juce::String& parameterId)
{
    return vorlix::params::vst3Id (parameterId);
}

std::uint32_t parameterNumber (const juce::AudioProcessorParameter& parameter)
{
    // The ID is decimal text, read as 64 bits because a number such as 3000000000 does not fit in
    // an int. A parameter of another class has no such ID and gives 0.
    if (auto* withId = dynamic_cast<const juce::HostedAudioProcessorParameter*> (&parameter))
        return (std::uint32_t) withId->getParameterID().getLargeIntValue();
    return 0;
}

juce::StringArray parameterIds (juce::AudioPluginInstance& instance)
{
    juce::StringArray ids;
    // With no readable document the list stays empty, so findParameter then matches nothing.
    if (const auto xml = getPluginXml (instance))
        for (auto* node : xml->getChildWithTagNameIterator ("PARAM"))
            if (node->hasAttribute ("id"))
                ids.addIfNotAlreadyThere (node->getStringAttribute ("id"));
    return ids;
}

juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, const juce::String& parameterId)
{
    if (! parameterIds (instance).contains (parameterId))
        return nullptr;

    const auto number = vst3ParameterNumber (parameterId);

    for (auto* parameter : instance.getParameters())
        if (parameterNumber (*parameter) == number)
            return parameter;

    return nullptr;
}

juce::Range<double> plainRange (const juce::AudioProcessorParameter& parameter)
{
    // getDoubleValue reads the leading number and ignores a unit: "-24.0 dB" gives -24.
    return { parameter.getText (0.0f, 64).getDoubleValue(), parameter.getText (1.0f, 64).getDoubleValue() };
}

bool applySettings (juce::AudioPluginInstance& instance, const Settings& settings, juce::String& error)
{
    for (const auto& [id, value] : settings.values)
    {
        auto* parameter = findParameter (instance, id);
        if (parameter == nullptr)
        {
            error = "unknown parameter ID \"" + id + "\"";
            return false;
        }

        const auto range = plainRange (*parameter);
        // The negated form also refuses NaN, for which both comparisons are false. Both ends are
        // allowed.
        if (! (value >= range.getStart() && value <= range.getEnd()))
        {
            error = "value " + juce::String (value) + " for \"" + id + "\" is outside its range " + juce::String (range.getStart()) + " to " + juce::String (range.getEnd());
            return false;
        }

        // A step parameter would round a fraction silently, which a preset should not rely on.
        if (parameter->isDiscrete() && value != std::floor (value))
        {
            error = "value " + juce::String (value) + " for \"" + id + "\" must be a whole number";
            return false;
        }
    }

    auto xml = getPluginXml (instance);
    if (xml == nullptr)
    {
        error = "the plug-in's saved state holds no readable document";
        return false;
    }

    // An ID listed twice ends with its last value.
    for (const auto& [id, value] : settings.values)
    {
        auto* node = xml->getChildByAttribute ("id", id);
        // The ID was in the state when checked above, but this document was fetched anew, so a
        // missing node is added.
        if (node == nullptr)
        {
            node = xml->createNewChildElement ("PARAM");
            node->setAttribute ("id", id);
        }
        node->setAttribute ("value", value);
    }

    if (settings.signedMode.has_value())
        xml->setAttribute ("mode", *settings.signedMode ? "1" : "0");
    if (settings.bypass.has_value())
        xml->setAttribute ("bypass", *settings.bypass ? "1" : "0");

    if (! setPluginXml (instance, *xml))
    {
        error = "the plug-in's saved state could not be rewritten";
        return false;
    }

    return true;
}
} // namespace vorlix::host
