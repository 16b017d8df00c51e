// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Parameters.h"
#include "SampleLoop.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace Steinberg::Vst
{
struct ProcessData;
}

#include <array>
#include <atomic>
#include <cstdint>

// The three modes of a bit; the same numbers are the values of the bit parameters.
enum class BitSelect
{
    pass = 1,
    flip = 2,
    clear = 3
};

class VorlixAudioProcessor : public juce::AudioProcessor,
                             public juce::ValueTree::Listener
{
public:
    VorlixAudioProcessor();
    ~VorlixAudioProcessor() override;

    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;

    using juce::AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    // The VST3 wrapper's process() hands every call here first. It processes the host's buffers
    // in place or out of place and applies each point of the parameter queues at its own frame,
    // the host's Bypass included, then leaves the parameters holding the last points; it takes
    // whatever buffers a single-precision call brings (busesActive false: the host switched a
    // main bus off, and the input is silence, as the framework makes it), and returns false,
    // touching nothing, only for double precision, which it leaves to the framework.
    bool processVst3 (Steinberg::Vst::ProcessData& data,
                      juce::AudioProcessorParameter& hostBypass,
                      std::uint32_t hostBypassId,
                      std::int32_t symbolicSampleSize,
                      bool busesActive) noexcept;

    // The LV2 client applies a host's patch:Set here, on the audio thread, before the block: the
    // parameter takes the value without notifying (which would lock), and its raw value in the
    // value-tree state, which the editor, a saved state and the block's refresh read, follows.
    void setParameterFromAudioThread (juce::AudioProcessorParameter& parameter, float normalised) noexcept;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    // setStateInformation with an answer: true when the block was restored, false when it was
    // refused and nothing changed. The VST3 boundary reports the answer to the host.
    bool restoreFromBlock (const void* data, int sizeInBytes);
    // Whether restoreFromBlock would take the block, changing nothing.
    bool acceptsBlock (const void* data, int sizeInBytes) const;

    // Installs a tree that vorlix::readStateBlock accepted as the state (the tree itself, not a
    // copy), and takes the parameters and switches from it.
    void restoreState (const juce::ValueTree& checkedState);

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;

    juce::AudioProcessorValueTreeState::ParameterLayout createParameters();
    // Takes the bit parameters into bitModes and the two masks.
    void readBits();
    // Takes every parameter into the working copies the sample loop reads, and clears paramsChanged.
    void updateParams();

    void setPreGain (float newValue);
    void setPostGain (float newValue);
    void setBlend (float newValue);
    // Sets the mode of one bit (bitIndex 0 is the least significant), as the screen's clicks do.
    void setBitSet (BitSelect mode, int bitIndex);

    // Writes the switch property "mode" or "bypass" of the state tree, as the editor's buttons
    // do; serialised with saving and restoring, which a host may run on another thread.
    void setStateSwitch (const juce::Identifier& property, bool value);

    // The IDs of all parameters, which a stored state is checked against before it is restored.
    const juce::StringArray& getParameterIds() const noexcept { return parameters.ids(); }

    // Shared state, read and written directly by the editor.
    std::array<std::atomic<std::int32_t>, vorlix::params::numBits> bitModes { { 1, 1, 1, 1, 1, 1, 1, 1 } };
    juce::AudioProcessorValueTreeState valueTreeState;
    bool bitView = true;

    // The members the sample loop reads and writes, and their names here.
    vorlix::dsp::SampleLoopState sampleLoop;
    std::atomic<float>& lastSample = sampleLoop.lastSample;
    float& silenceCount = sampleLoop.silenceCount;
    std::atomic<float>& preGain = sampleLoop.preGain;
    std::atomic<float>& postGain = sampleLoop.postGain;
    std::atomic<float>& blend = sampleLoop.blend;
    std::atomic<bool>& signedMode = sampleLoop.signedMode;
    std::atomic<bool> bypassed { false };
    std::atomic<bool> paramsChanged { false }; // the working copies are to be refreshed before the next block
    std::atomic<std::uint8_t>& flipMask = sampleLoop.flipMask;
    std::atomic<std::uint8_t>& clearMask = sampleLoop.clearMask;
    std::atomic<std::uint8_t>& lastByte = sampleLoop.lastByte;

private:
    // Runs the refresh when a parameter's current value differs from what the last one read, or
    // a notification asked for one; a block's first step, so that whatever the host or the editor
    // set before the block is in force from its first frame, with no help from the message thread.
    void refreshIfParametersMoved() noexcept;
    void applyBitMode (int bitIndex, std::int32_t mode) noexcept;

    void setGain (vorlix::params::Gain gain, float newValue);
    void setPlainValue (juce::RangedAudioParameter& parameter, float plainValue);
    void writeParameterValuesToTree (juce::ValueTree& tree);

    // Guards the state tree against a restore on another thread; never taken on the audio thread.
    juce::CriticalSection stateLock;

    // Looked up once here so that the refresh on the audio thread never searches by ID.
    vorlix::params::References parameters;

    // The values the last refresh on the audio thread read, by slot; only the audio thread uses
    // them.
    std::array<float, vorlix::params::count> seenValues {};
    // The VST3 path's pre gain, post gain and blend frame by frame in a block with points on them,
    // a window of the block at a time; only the audio thread uses them.
    static constexpr int automatedFrames = 2048;
    std::array<std::array<float, automatedFrames>, vorlix::params::numGains> frameSettings {};

    // processVst3's steps for a block with parameter points (Vst3AudioPath.cpp).
    class AutomatedBlock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VorlixAudioProcessor)
};
