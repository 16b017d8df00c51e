// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// Text for the LV2 bundle's description that the framework's generator cannot give: the factory
// presets and the names of the bit modes. The LV2 client's generator calls these at build time.
namespace vorlix::lv2
{
// One factory preset, as presets/factory.txt gives it: the mode is -1 when the line names none,
// else 0 (unsigned) or 1 (signed); each setting is a parameter ID and its plain value as text.
struct FactoryPreset
{
    const char* name;
    const char* description;
    int mode;
    std::vector<std::pair<const char*, const char*>> settings;
};

const std::vector<FactoryPreset>& factoryPresets();

// The state the plug-in saves with the preset's settings, made as vorlix-host makes a preset file:
// the settings written into a fresh instance's saved state, restored, and saved again. Empty when
// the preset names a parameter the plug-in does not have.
juce::MemoryBlock factoryPresetState (const FactoryPreset& preset);

// Writes the factory presets as LV2 presets for the manifest, each holding its state as the text
// the framework's LV2 client stores under STATEPROPERTY (which the text also describes). Fails,
// naming the preset, when a preset's state cannot be made.
juce::Result writeFactoryPresetsTtl (juce::OutputStream& out, const juce::String& pluginUri, const juce::String& stateProperty);

// The label of a scale point of a discrete parameter: a bit parameter's points are named after
// the bit modes, any other's after its text.
juce::String scalePointLabel (const juce::AudioProcessorParameter& parameter, float normalisedValue);
} // namespace vorlix::lv2
