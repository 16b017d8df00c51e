// SPDX-License-Identifier: GPL-3.0-or-later
#include "Parameters.h"

namespace vorlix::params
{
// Turns the rows of the parameter table into the framework's parameter objects and, once a
// value-tree state holds them, collects pointers to them. References looks up the IDs that
// createLayout gave out, so its state has to be made from that layout. Both follow the table's
// order, which makes a row's index its slot.
juce::AudioProcessorValueTreeState::ParameterLayout createLayout()
{
    std::vector<std::unique_ptr<juce::RangedAudioParameter>> parameters;

    for (const auto& p : table)
    {
        // The 0 is JUCE's version hint, not part of the ID.
        const juce::ParameterID id { p.id, 0 };
        if (p.isBit())
            parameters.push_back (std::make_unique<BitParameter> (id, p.name, (int) p.minimum, (int) p.maximum, (int) p.defaultValue));
        else
            parameters.push_back (std::make_unique<juce::AudioParameterFloat> (id,
                                                                               p.name,
                                                                               juce::NormalisableRange<float> (p.minimum, p.maximum, p.step, 1.0f, false),
                                                                               p.defaultValue));
    }

    return { parameters.begin(), parameters.end() };
}

References::References (juce::AudioProcessorValueTreeState& state)
{
    for (int slot = 0; slot < count; ++slot)
    {
        const juce::String id (table[(size_t) slot].id);
        auto* parameter = state.getParameter (id);
        auto* value = state.getRawParameterValue (id);
        jassert (parameter != nullptr && value != nullptr);
        parameters[(size_t) slot] = parameter;
        values[(size_t) slot] = value;
        // Reads through the pointer at once, so every ID in the table must exist in the state by
        // now.
        ranges[(size_t) slot] = &parameter->getNormalisableRange();
        vst3Ids[(size_t) slot] = vst3Id (id);
        allIds.add (id);
    }
}
} // namespace vorlix::params
