// SPDX-License-Identifier: GPL-3.0-or-later
// A plug-in that does nothing, built with the same framework and wrapper as VorLIX: the floor of
// what a host pays for a JUCE VST3 plug-in, for the host benchmark to compare against.
#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/base/ibstream.h>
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

// The wrapper's state calls go to VorLIX's side of them too; this plug-in has no state to check,
// takes any, and writes what the wrapper gives it in one piece.
Steinberg::tresult setVst3State (juce::AudioProcessor&, Steinberg::IBStream* stream, int& hostBypass) noexcept
{
    hostBypass = -1;
    return stream != nullptr ? Steinberg::kResultTrue : Steinberg::kInvalidArgument;
}

Steinberg::tresult writeVst3State (Steinberg::IBStream* stream, const juce::MemoryBlock& bytes) noexcept
{
    if (stream == nullptr)
        return Steinberg::kInvalidArgument;
    Steinberg::int32 written = 0;
    const auto size = (Steinberg::int32) bytes.getSize();
    return stream->write (const_cast<void*> (bytes.getData()), size, &written) == Steinberg::kResultOk && written == size ? Steinberg::kResultOk : Steinberg::kResultFalse;
}

bool acceptsVst3State (juce::AudioProcessor*, Steinberg::IBStream* stream) noexcept
{
    return stream != nullptr;
}

// The same cap on the framework's buffers as VorLIX's, so that both are prepared alike.
int preparedVst3BlockSize (int maxSamplesPerBlock) noexcept
{
    return juce::jlimit (1, 8192, maxSamplesPerBlock);
}
} // namespace vorlix
