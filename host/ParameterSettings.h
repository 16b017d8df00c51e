// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vorlix::host
{
//==================================================================================================
// Parameters by the plug-in's string IDs.

// The VST3 parameter number that JUCE's wrapper gives the parameter with this ID.
std::uint32_t vst3ParameterNumber (const juce::String& parameterId);

// The parameter IDs the plug-in's saved state names (its "PARAM" nodes' "id"s), in its order.
// VST3 hands a host only the numbers that JUCE's wrapper hashes from them.
juce::StringArray parameterIds (juce::AudioPluginInstance& instance);

// The hosted parameter for a string ID such as "PRE GAIN", or nullptr. The ID must be one that
// the plug-in's state names, exactly: another text whose hash gives the same number is no match.
juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, const juce::String& parameterId);

// The hosted parameter's VST3 parameter number.
std::uint32_t parameterNumber (const juce::AudioProcessorParameter& parameter);

// The plain range, read from the plug-in's own value text at normalised 0 and 1.
juce::Range<double> plainRange (const juce::AudioProcessorParameter& parameter);

// Settings as a host preset carries them: plain parameter values by ID and the two switches
// ("mode" and "bypass" on the document's root); a switch without a value is left as it is.
struct Settings
{
    std::vector<std::pair<juce::String, double>> values;
    std::optional<bool> signedMode;
    std::optional<bool> bypass;
};

// Checks every ID and value against the hosted parameters, then writes them and the switches into
// the plug-in's saved state and restores it. Returns false with error set and changes nothing when
// an ID is unknown or a value lies outside its parameter's range.
bool applySettings (juce::AudioPluginInstance& instance, const Settings& settings, juce::String& error);
} // namespace vorlix::host
