// SPDX-License-Identifier: GPL-3.0-or-later
// A plug-in that does nothing, built with the same framework and wrapper as VorLIX: the floor of
// what a host pays for a JUCE VST3 plug-in, for the host benchmark to compare against.
#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/vst/ivstaudioprocessor.h>

class NullProcessor final : public juce::AudioProcessor
{
public:
    NullProcessor()
        : juce::AudioProcessor (BusesProperties()
                                    .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                    .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
    }

    const juce::String getName() const override { return "VorLIX Null"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    using juce::AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        const auto out = layouts.getMainOutputChannelSet();
        return (out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo()) && layouts.getMainInputChannelSet() == out;
    }
};

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new NullProcessor();
}

// The wrapper is the one the project patches, which offers every call to VorLIX's own audio path
// first; this plug-in has none and always declines, so that the framework's path is what is timed.
namespace vorlix
{
bool processVst3 (juce::AudioProcessor&, juce::AudioProcessorParameter&, Steinberg::uint32, Steinberg::int32, bool, Steinberg::Vst::ProcessData&) noexcept
{
    return false;
}
} // namespace vorlix
