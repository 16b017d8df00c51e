// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A plug-in instance driven through the raw VST3 interfaces, as a DAW calls them: the component
// and its controller created from the module's factory and connected, the buses set, processing
// set up and switched on, and process() called with the host's own buffers and parameter queues.
// For the tests and benchmarks that must see exactly what a host hands the plug-in.

#include "PluginHost.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include <memory>
#include <vector>

namespace vorlix::host
{
// One parameter's points for a block. The capacity is fixed when it is made, so that filling and
// reading it on an audio thread never allocates; points past the capacity are refused.
class ParamValueQueue final : public Steinberg::Vst::IParamValueQueue
{
public:
    explicit ParamValueQueue (int capacity);

    void reset (Steinberg::Vst::ParamID id) noexcept;
    bool add (Steinberg::int32 offset, double value) noexcept;

    Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return parameterId; }
    Steinberg::int32 PLUGIN_API getPointCount() override { return count; }
    Steinberg::tresult PLUGIN_API getPoint (Steinberg::int32 index, Steinberg::int32& offset, Steinberg::Vst::ParamValue& value) override;
    Steinberg::tresult PLUGIN_API addPoint (Steinberg::int32 offset, Steinberg::Vst::ParamValue value, Steinberg::int32& index) override;

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID queryIid, void** obj) override;
    // Owned by its ParameterChanges, never by the plug-in: the counts are fixed.
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

private:
    struct Point
    {
        Steinberg::int32 offset;
        double value;
    };

    Steinberg::Vst::ParamID parameterId = 0;
    std::vector<Point> points;
    Steinberg::int32 count = 0;
};

// A block's parameter changes: up to a fixed number of queues of a fixed capacity each.
class ParameterChanges final : public Steinberg::Vst::IParameterChanges
{
public:
    ParameterChanges (int maxQueues, int pointsPerQueue);

    void clear() noexcept { used = 0; }

    // The queue of that parameter, made on first use in this block; nullptr when all are taken.
    ParamValueQueue* queueFor (Steinberg::Vst::ParamID id) noexcept;
    bool add (Steinberg::Vst::ParamID id, Steinberg::int32 offset, double value) noexcept;

    Steinberg::int32 PLUGIN_API getParameterCount() override { return used; }
    Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData (Steinberg::int32 index) override;
    Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData (const Steinberg::Vst::ParamID& id, Steinberg::int32& index) override;

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID queryIid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

private:
    std::vector<std::unique_ptr<ParamValueQueue>> queues;
    Steinberg::int32 used = 0;
};

// Host-side audio for one bus in and one out: separate buffers, or one set used for both.
class AudioBlock
{
public:
    AudioBlock (int channels, int maxFrames, bool inPlace);

    int getNumChannels() const noexcept { return channels; }
    bool isInPlace() const noexcept { return inPlace; }
    float* input (int channel) noexcept { return inputs[(size_t) channel]; }
    float* output (int channel) noexcept { return outputs[(size_t) channel]; }

    // The ProcessData for frames frames of these buffers, with the changes and context given
    // (either may be null).
    Steinberg::Vst::ProcessData& prepare (int frames,
                                          Steinberg::Vst::IParameterChanges* changes,
                                          Steinberg::Vst::ProcessContext* context,
                                          Steinberg::int32 processMode = Steinberg::Vst::kRealtime) noexcept;

private:
    int channels;
    bool inPlace;
    std::vector<float> storage;
    std::vector<float*> inputs, outputs;
    Steinberg::Vst::AudioBusBuffers inBus {}, outBus {};
    Steinberg::Vst::ProcessData data {};
};

// The component and controller of the module's audio class, connected to each other, with one
// input and one output bus of the given channel count, set up for 32-bit processing and switched
// on. The destructor switches it off and releases both, as a host does.
class Vst3Processor
{
public:
    static std::unique_ptr<Vst3Processor> create (Vst3Module& module,
                                                  int channels,
                                                  double sampleRate,
                                                  int maxFrames,
                                                  Steinberg::int32 processMode,
                                                  juce::String& error);
    ~Vst3Processor();

    Steinberg::Vst::IComponent& getComponent() const noexcept { return *component; }
    Steinberg::Vst::IAudioProcessor& getProcessor() const noexcept { return *processor; }
    Steinberg::Vst::IEditController& getController() const noexcept { return *controller; }

    Steinberg::tresult process (Steinberg::Vst::ProcessData& data) { return processor->process (data); }

    // Switches processing off, sets up the given mode and switches it on again.
    bool setProcessMode (Steinberg::int32 processMode);

    // The component state as a host saves it, and back.
    juce::MemoryBlock getState();
    bool setState (const juce::MemoryBlock& state);

    // The parameter number of the controller's parameter with that title, or of the one marked
    // as the bypass for "Bypass"; 0xFFFFFFFF when there is none.
    Steinberg::Vst::ParamID findParameter (const juce::String& title);

private:
    Vst3Processor() = default;
    bool start (Steinberg::int32 processMode);
    void stop();

    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    Steinberg::Vst::IEditController* controller = nullptr;
    Steinberg::Vst::IConnectionPoint* componentConnection = nullptr;
    Steinberg::Vst::IConnectionPoint* controllerConnection = nullptr;
    double sampleRate = 0.0;
    int maxFrames = 0;
    bool active = false;

    JUCE_DECLARE_NON_COPYABLE (Vst3Processor)
};
} // namespace vorlix::host
