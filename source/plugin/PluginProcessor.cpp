// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginProcessor.h"

#include "FloatEnvironment.h"
#include "PluginEditor.h"
#include "SampleMaths.h"
#include "StateCheck.h"
#include "StateText.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
const juce::Identifier stateType { "Parameters" };
const juce::Identifier modeProperty { "mode" };
const juce::Identifier bypassProperty { "bypass" };
const juce::Identifier valueProperty { "value" };
const juce::Identifier idProperty { "id" };
} // namespace

VorlixAudioProcessor::VorlixAudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      valueTreeState (*this, nullptr, stateType, createParameters()),
      parameters (valueTreeState)
{
    for (int slot = 0; slot < vorlix::params::count; ++slot)
        seenValues[(size_t) slot] = parameters.value (slot).load();

    valueTreeState.state.addListener (this);
}

VorlixAudioProcessor::~VorlixAudioProcessor() = default;

const juce::String VorlixAudioProcessor::getName() const { return "VorLIX"; }

void VorlixAudioProcessor::prepareToPlay (double, int) {}
void VorlixAudioProcessor::releaseResources() {}

double VorlixAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool VorlixAudioProcessor::acceptsMidi() const { return false; }
bool VorlixAudioProcessor::producesMidi() const { return false; }
bool VorlixAudioProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* VorlixAudioProcessor::createEditor() { return new VorlixAudioProcessorEditor (*this); }
bool VorlixAudioProcessor::hasEditor() const { return true; }

int VorlixAudioProcessor::getNumPrograms() { return 1; }
int VorlixAudioProcessor::getCurrentProgram() { return 0; }
void VorlixAudioProcessor::setCurrentProgram (int) {}
// The VST3 wrapper publishes the one program in a program list, where hosts show its name and an
// unnamed entry would read as blank; other indices name nothing.
const juce::String VorlixAudioProcessor::getProgramName (int index) { return index == 0 ? "Default" : juce::String(); }
void VorlixAudioProcessor::changeProgramName (int, const juce::String&) {}

bool VorlixAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    const auto in = layouts.getMainInputChannelSet();

    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;

    return in == out;
}

//==================================================================================================
juce::AudioProcessorValueTreeState::ParameterLayout VorlixAudioProcessor::createParameters()
{
    return vorlix::params::createLayout();
}

void VorlixAudioProcessor::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&)
{
    paramsChanged = true;
}

void VorlixAudioProcessor::readBits()
{
    for (int i = vorlix::params::numBits - 1; i >= 0; --i)
        applyBitMode (i, static_cast<std::int32_t> (parameters.value (vorlix::params::slotOfBit (i)).load()));
}

void VorlixAudioProcessor::applyBitMode (int bitIndex, std::int32_t mode) noexcept
{
    bitModes[(size_t) bitIndex] = mode;

    const auto bit = static_cast<std::uint8_t> (1u << bitIndex);
    const auto notBit = static_cast<std::uint8_t> (~bit);

    switch (mode)
    {
        case 2:
            flipMask.fetch_or (bit);
            clearMask.fetch_and (notBit);
            break;
        case 3:
            clearMask.fetch_or (bit);
            flipMask.fetch_and (notBit);
            break;
        case 1:
            flipMask.fetch_and (notBit);
            clearMask.fetch_and (notBit);
            break;
        default:
            break;
    }
}

void VorlixAudioProcessor::updateParams()
{
    paramsChanged = false;
    readBits();
    using namespace vorlix::params;
    preGain = parameters.value (slotOf (Gain::pre)).load();
    postGain = parameters.value (slotOf (Gain::post)).load();
    blend = parameters.value (slotOf (Gain::blend)).load();
}

void VorlixAudioProcessor::refreshIfParametersMoved() noexcept
{
    // Compared as bits, without a branch per parameter, so that the common block, in which nothing
    // moved, costs a load and an exclusive or for each; a value that is no number still counts as
    // seen.
    std::uint32_t moved = paramsChanged.load() ? 1u : 0u;
    for (int slot = 0; slot < vorlix::params::count; ++slot)
    {
        const auto value = parameters.value (slot).load (std::memory_order_relaxed);
        std::uint32_t bits, seen;
        std::memcpy (&bits, &value, sizeof (bits));
        std::memcpy (&seen, &seenValues[(size_t) slot], sizeof (seen));
        moved |= bits ^ seen;
    }

    if (moved == 0)
        return;

    for (int slot = 0; slot < vorlix::params::count; ++slot)
        seenValues[(size_t) slot] = parameters.value (slot).load();
    updateParams();
}

void VorlixAudioProcessor::setParameterFromAudioThread (juce::AudioProcessorParameter& parameter, float normalised) noexcept
{
    // A value that is no number is ignored rather than trusted.
    if (! std::isfinite (normalised))
        return;

    for (int slot = 0; slot < vorlix::params::count; ++slot)
    {
        auto& candidate = parameters.parameter (slot);
        if (&candidate != &parameter)
            continue;

        // Not noted as seen: the block's refresh finds the raw value moved and takes it up.
        candidate.setValue (juce::jlimit (0.0f, 1.0f, normalised));
        parameters.value (slot).store (candidate.convertFrom0to1 (candidate.getValue()));
        return;
    }
}

void VorlixAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // The loop's own rounding, FTZ+DAZ and masked exceptions, whatever the host's thread has.
    const vorlix::dsp::ScopedFloatEnvironment floatEnvironment;

    const int ins = getTotalNumInputChannels();
    const int outs = getTotalNumOutputChannels();
    const int n = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();

    for (int channel = ins; channel < juce::jmin (outs, channels); ++channel)
        buffer.clear (channel, 0, n);

    refreshIfParametersMoved();

    if (bypassed || n <= 0 || channels < 1)
        return;

    float* left = buffer.getWritePointer (0);
    vorlix::dsp::processFrames (sampleLoop,
                                left,
                                (ins >= 2 && channels >= 2) ? buffer.getReadPointer (1) : nullptr,
                                left,
                                (outs >= 2 && channels >= 2) ? buffer.getWritePointer (1) : nullptr,
                                n);
}

//==================================================================================================
void VorlixAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const juce::ScopedLock lock (stateLock);
    // The VST3 audio path leaves automated values in the parameters without telling the tree
    // (telling it locks), so the nodes of a copy take them here: a host may save on any thread,
    // while the value tree state's timer writes the live tree under a lock of its own.
    auto state = valueTreeState.copyState();
    writeParameterValuesToTree (state);
    const auto xml = state.createXml();
    destData.reset();
    copyXmlToBinary (*xml, destData);
}

void VorlixAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    restoreFromBlock (data, sizeInBytes);
}

bool VorlixAudioProcessor::restoreFromBlock (const void* data, int sizeInBytes)
{
    const auto checked = vorlix::readStateBlock (data, sizeInBytes, stateType, parameters.ids());
    if (! checked)
        return false;
    restoreState (*checked);
    return true;
}

bool VorlixAudioProcessor::acceptsBlock (const void* data, int sizeInBytes) const
{
    return vorlix::readStateBlock (data, sizeInBytes, stateType, parameters.ids()).has_value();
}

void VorlixAudioProcessor::restoreState (const juce::ValueTree& checkedState)
{
    const juce::ScopedLock lock (stateLock);
    valueTreeState.replaceState (checkedState);
    writeParameterValuesToTree (valueTreeState.state);
    updateParams();
    // The refresh above leaves the working copies right when no audio runs, but the audio thread
    // may have been setting the same masks meanwhile, one atomic at a time, and left a bit in
    // neither; the refresh stays due, so that its next block sets them again alone.
    paramsChanged = true;

    const auto root = valueTreeState.state;
    signedMode = static_cast<bool> (root.getProperty (modeProperty));
    bypassed = static_cast<bool> (root.getProperty (bypassProperty));
}

// The value tree state rewrites a parameter's node only when the parameter changes, so a restored
// text such as "2.6" or "1e39" would be saved again as it came. Each node gets the value its
// parameter holds, written as the value tree state itself writes it.
void VorlixAudioProcessor::writeParameterValuesToTree (juce::ValueTree& tree)
{
    for (int slot = 0; slot < vorlix::params::count; ++slot)
    {
        auto node = tree.getChildWithProperty (idProperty, parameters.ids()[slot]);
        if (node.isValid())
            node.setProperty (valueProperty, parameters.value (slot).load(), nullptr);
    }
}

//==================================================================================================
void VorlixAudioProcessor::setGain (vorlix::params::Gain gain, float newValue)
{
    const auto slot = vorlix::params::slotOf (gain);
    const auto& bounds = vorlix::params::table[(size_t) slot];
    auto& parameter = parameters.parameter (slot);
    parameter.beginChangeGesture();

    // Not left to convertTo0to1's clamp: that one lets a negative zero through to the host as the
    // normalised value, where this one writes 0.0.
    float clamped = newValue;
    if (newValue >= bounds.maximum)
        clamped = bounds.maximum;
    else if (newValue <= bounds.minimum)
        clamped = bounds.minimum;

    setPlainValue (parameter, clamped);

    parameter.endChangeGesture();
}

// The parameter object is set directly (atomically, and the host is told) rather than through
// its node in the state tree, which a host may be replacing on another thread at this moment;
// the tree follows on the value tree state's timer, and the refresh is due at once.
void VorlixAudioProcessor::setPlainValue (juce::RangedAudioParameter& parameter, float plainValue)
{
    parameter.setValueNotifyingHost (parameter.convertTo0to1 (plainValue));
    paramsChanged = true;
}

void VorlixAudioProcessor::setStateSwitch (const juce::Identifier& property, bool value)
{
    const juce::ScopedLock lock (stateLock);
    valueTreeState.state.setProperty (property, value, nullptr);
}

void VorlixAudioProcessor::setPreGain (float newValue) { setGain (vorlix::params::Gain::pre, newValue); }
void VorlixAudioProcessor::setPostGain (float newValue) { setGain (vorlix::params::Gain::post, newValue); }
void VorlixAudioProcessor::setBlend (float newValue) { setGain (vorlix::params::Gain::blend, newValue); }

void VorlixAudioProcessor::setBitSet (BitSelect mode, int bitIndex)
{
    const auto modeValue = static_cast<int> (mode);

    // Out-of-range arguments would index past the arrays or store a mode no parameter can hold.
    if (bitIndex < 0 || bitIndex >= vorlix::params::numBits)
        return;
    const auto& row = vorlix::params::table[(size_t) vorlix::params::slotOfBit (bitIndex)];
    if (modeValue < (int) row.minimum || modeValue > (int) row.maximum)
        return;

    bitModes[(size_t) bitIndex] = modeValue;

    auto& parameter = parameters.parameter (vorlix::params::slotOfBit (bitIndex));
    parameter.beginChangeGesture();
    setPlainValue (parameter, (float) modeValue);
    parameter.endChangeGesture();
}

//==================================================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VorlixAudioProcessor();
}

namespace vorlix
{
// Every processor of the LV2 module comes from createPluginFilter, so the client's one is ours.
void setLv2Parameter (juce::AudioProcessor& processor, juce::AudioProcessorParameter& parameter, float normalised) noexcept
{
    static_cast<VorlixAudioProcessor&> (processor).setParameterFromAudioThread (parameter, normalised);
}

// The LV2 client restores a host's state here, so that a state the checks refuse fails the host's
// call, and the Standalone tries its saved one; nothing thrown leaves it.
bool restoreCheckedState (juce::AudioProcessor& processor, const void* data, int size) noexcept
{
    try
    {
        auto& plugin = static_cast<VorlixAudioProcessor&> (processor);
        const auto checked = vorlix::readStateBlock (data, size, stateType, plugin.getParameterIds());

        if (! checked.has_value())
            return false;

        plugin.restoreState (*checked);
        return true;
    }
    catch (...)
    {
        return false;
    }
}
} // namespace vorlix
