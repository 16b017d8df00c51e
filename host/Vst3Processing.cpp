// SPDX-License-Identifier: GPL-3.0-or-later
#include "Vst3Processing.h"

#include "HostStream.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <cstring>

namespace vorlix::host
{
using namespace Steinberg;

namespace
{
// Provides the host's side of running a VST3 audio effect directly through the SDK's interfaces.
// ParameterChanges hands out parameter queues from a pool made in its constructor, and AudioBlock
// describes its buffers, together with such changes, as one ProcessData; filling either for a
// block allocates nothing. Vst3Processor takes a component and its controller through creation,
// connection, state, buses and activation, in that order, and its destructor undoes whatever part
// was reached.
template <typename Interface>
tresult answerFor (Interface* self, const TUID queryIid, void** obj)
{
    if (FUnknownPrivate::iidEqual (queryIid, FUnknown::iid) || FUnknownPrivate::iidEqual (queryIid, Interface::iid))
    {
        *obj = self;
        // No reference is added here: a queue lives as long as the ParameterChanges that owns it.
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

juce::String toJuceString (const Vst::String128 text)
{
    // The scan stops at 128 units, because a title that fills the array may have no terminating
    // zero.
    int length = 0;
    while (length < 128 && text[length] != 0)
        ++length;
    return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (text)), (size_t) length);
}
} // namespace

//==================================================================================================
ParamValueQueue::ParamValueQueue (int capacity)
    : points ((size_t) capacity)
{
}

void ParamValueQueue::reset (Vst::ParamID id) noexcept
{
    parameterId = id;
    // The old points stay in memory but are hidden by the count, so reuse needs no allocation.
    count = 0;
}

bool ParamValueQueue::add (int32 offset, double value) noexcept
{
    // A full queue refuses the point instead of growing. Points keep the order in which they were
    // added; nothing sorts them by offset.
    if ((size_t) count >= points.size())
        return false;
    points[(size_t) count++] = { offset, value };
    return true;
}

tresult PLUGIN_API ParamValueQueue::getPoint (int32 index, int32& offset, Vst::ParamValue& value)
{
    // For an index out of range, offset and value are left as they were.
    if (index < 0 || index >= count)
        return kResultFalse;
    offset = points[(size_t) index].offset;
    value = points[(size_t) index].value;
    return kResultTrue;
}

tresult PLUGIN_API ParamValueQueue::addPoint (int32 offset, Vst::ParamValue value, int32& index)
{
    if (! add (offset, value))
        return kResultFalse;
    index = count - 1;
    return kResultTrue;
}

tresult PLUGIN_API ParamValueQueue::queryInterface (const TUID queryIid, void** obj)
{
    return answerFor<Vst::IParamValueQueue> (this, queryIid, obj);
}

ParameterChanges::ParameterChanges (int maxQueues, int pointsPerQueue)
{
    // Queues are held by pointer, and the pool never grows after this.
    for (int i = 0; i < maxQueues; ++i)
        queues.push_back (std::make_unique<ParamValueQueue> (pointsPerQueue));
}

ParamValueQueue* ParameterChanges::queueFor (Vst::ParamID id) noexcept
{
    // Only the first used queues belong to the current set. Those after them are free, and
    // whatever ID they still carry must not match.
    for (int32 i = 0; i < used; ++i)
        if (queues[(size_t) i]->getParameterId() == id)
            return queues[(size_t) i].get();

    if ((size_t) used >= queues.size())
        return nullptr;

    // With three queues and used at 2, a new ID takes queues[2] and used becomes 3; a fourth ID
    // gets nullptr above.
    auto* queue = queues[(size_t) used++].get();
    queue->reset (id);
    return queue;
}

bool ParameterChanges::add (Vst::ParamID id, int32 offset, double value) noexcept
{
    auto* queue = queueFor (id);
    // False means either that no queue was free for a new ID or that the ID's queue is full.
    return queue != nullptr && queue->add (offset, value);
}

Vst::IParamValueQueue* PLUGIN_API ParameterChanges::getParameterData (int32 index)
{
    return index >= 0 && index < used ? queues[(size_t) index].get() : nullptr;
}

Vst::IParamValueQueue* PLUGIN_API ParameterChanges::addParameterData (const Vst::ParamID& id, int32& index)
{
    auto* queue = queueFor (id);
    if (queue == nullptr)
        return nullptr;
    // queueFor returns only the queue, so its position is searched for here. When the pool is
    // exhausted, index is left alone.
    for (int32 i = 0; i < used; ++i)
        if (queues[(size_t) i].get() == queue)
            index = i;
    return queue;
}

tresult PLUGIN_API ParameterChanges::queryInterface (const TUID queryIid, void** obj)
{
    return answerFor<Vst::IParameterChanges> (this, queryIid, obj);
}

//==================================================================================================
AudioBlock::AudioBlock (int numChannels, int maxFrames, bool processInPlace)
    : channels (numChannels),
      inPlace (processInPlace),
      storage ((size_t) (numChannels * maxFrames * (processInPlace ? 1 : 2))),
      inputs ((size_t) numChannels),
      outputs ((size_t) numChannels)
{
    // For 2 channels of 512 frames the inputs start at 0 and 512 and the outputs at 1024 and 1536,
    // in 2048 samples. In place, 1024 samples suffice and each output pointer equals its input.
    for (int ch = 0; ch < channels; ++ch)
    {
        inputs[(size_t) ch] = storage.data() + (size_t) (ch * maxFrames);
        outputs[(size_t) ch] = processInPlace ? inputs[(size_t) ch] : storage.data() + (size_t) ((channels + ch) * maxFrames);
    }
}

Vst::ProcessData& AudioBlock::prepare (int frames, Vst::IParameterChanges* changes, Vst::ProcessContext* context, int32 processMode) noexcept
{
    // Everything is rebuilt on each call, so nothing a plug-in wrote into the structures carries
    // over to the next block. The result points into this object and is overwritten by the next
    // call; frames must not exceed the maxFrames the storage was sized for.
    inBus = {};
    inBus.numChannels = channels;
    inBus.channelBuffers32 = inputs.data();
    outBus = {};
    outBus.numChannels = channels;
    outBus.channelBuffers32 = outputs.data();

    data = {};
    data.processMode = processMode;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = frames;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &inBus;
    data.outputs = &outBus;
    data.inputParameterChanges = changes;
    data.processContext = context;
    return data;
}

//==================================================================================================
std::unique_ptr<Vst3Processor> Vst3Processor::create (Vst3Module& module, int channels, double rate, int frames, int32 processMode, juce::String& error)
{
    auto& factory = module.getFactory();
    // From here on an early return destroys self, and the destructor releases what was obtained so
    // far, which is why it tests each pointer.
    std::unique_ptr<Vst3Processor> self (new Vst3Processor());
    self->sampleRate = rate;
    self->maxFrames = frames;

    // Takes the first audio effect class that yields a component; if creating one fails, the
    // pointer stays null and the search goes on.
    for (int32 i = 0; i < factory.countClasses() && self->component == nullptr; ++i)
    {
        PClassInfo info {};
        if (factory.getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, kVstAudioEffectClass) == 0)
            factory.createInstance (info.cid, Vst::IComponent::iid, reinterpret_cast<void**> (&self->component));
    }

    if (self->component == nullptr || self->component->initialize (nullptr) != kResultOk)
    {
        error = "the module has no audio component that initialises";
        return nullptr;
    }

    TUID controllerId {};
    // The order matters: the class ID must be known before the controller is created, and the
    // controller must exist before it is initialised. A component that names no separate
    // controller class ends here.
    if (self->component->getControllerClassId (controllerId) != kResultOk || factory.createInstance (controllerId, Vst::IEditController::iid, reinterpret_cast<void**> (&self->controller)) != kResultOk || self->controller == nullptr || self->controller->initialize (nullptr) != kResultOk)
    {
        error = "the component's controller cannot be created";
        return nullptr;
    }

    self->component->queryInterface (Vst::IConnectionPoint::iid, reinterpret_cast<void**> (&self->componentConnection));
    self->controller->queryInterface (Vst::IConnectionPoint::iid, reinterpret_cast<void**> (&self->controllerConnection));
    // Connection points are optional, so a pair without both is used unconnected, and that is no
    // error.
    if (self->componentConnection != nullptr && self->controllerConnection != nullptr)
    {
        self->componentConnection->connect (self->controllerConnection);
        self->controllerConnection->connect (self->componentConnection);
    }

    // The controller starts from the component's state, as hosts hand it over.
    HostStream state;
    if (self->component->getState (&state) == kResultOk)
    {
        // A fresh stream lets the controller read from the first byte, not from where getState
        // stopped writing.
        HostStream copy (state.bytes);
        self->controller->setComponentState (&copy);
    }

    if (self->component->queryInterface (Vst::IAudioProcessor::iid, reinterpret_cast<void**> (&self->processor)) != kResultOk || self->processor == nullptr)
    {
        error = "the component has no IAudioProcessor";
        return nullptr;
    }

    // One channel asks for mono, and every other count for stereo, on a single input and a single
    // output bus.
    Vst::SpeakerArrangement arrangement = channels == 1 ? Vst::SpeakerArr::kMono : Vst::SpeakerArr::kStereo;
    if (self->processor->setBusArrangements (&arrangement, 1, &arrangement, 1) != kResultTrue)
    {
        error = "the plug-in refuses " + juce::String (channels) + " channels in and out";
        return nullptr;
    }

    // VST3 buses start out inactive and are switched on before the component itself is activated
    // in start.
    self->component->activateBus (Vst::kAudio, Vst::kInput, 0, true);
    self->component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);

    if (! self->start (processMode))
    {
        error = "the plug-in refuses to set up or start processing";
        return nullptr;
    }
    return self;
}

bool Vst3Processor::start (int32 processMode)
{
    // VST3 accepts a new setup only while the component is inactive, so setupProcessing precedes
    // setActive, and start must not be called on a running processor.
    Vst::ProcessSetup setup { processMode, Vst::kSample32, maxFrames, sampleRate };
    if (processor->setupProcessing (setup) != kResultOk || component->setActive (true) != kResultOk)
        return false;
    // Set only once setActive has succeeded, so after a failed start stop has nothing to undo. The
    // result of setProcessing does not affect success.
    active = true;
    processor->setProcessing (true);
    return true;
}

void Vst3Processor::stop()
{
    // Makes a repeated stop harmless, for instance when the destructor follows a setProcessMode
    // whose start failed.
    if (! active)
        return;
    processor->setProcessing (false);
    component->setActive (false); // NOLINT(clang-analyzer-core.CallAndMessage): active only after both exist
    active = false;
}

bool Vst3Processor::setProcessMode (int32 processMode)
{
    // The mode is part of the setup, so changing it takes a full stop and start, with the same
    // rate and block size. If start fails, the processor remains stopped.
    stop();
    return start (processMode);
}

Vst3Processor::~Vst3Processor()
{
    if (processor != nullptr)
        stop();

    // Both halves are disconnected while both still exist, as each was given a pointer to the
    // other.
    if (componentConnection != nullptr && controllerConnection != nullptr)
    {
        componentConnection->disconnect (controllerConnection);
        controllerConnection->disconnect (componentConnection);
    }
    for (auto* connection : { componentConnection, controllerConnection })
        if (connection != nullptr)
            connection->release();

    // queryInterface gave this interface its own reference, which is returned separately from the
    // component's.
    if (processor != nullptr)
        processor->release();
    if (controller != nullptr)
    {
        // terminate comes before release, because the object may be gone once its last reference
        // is given up.
        controller->terminate();
        controller->release();
    }
    if (component != nullptr)
    {
        component->terminate();
        component->release();
    }
}

juce::MemoryBlock Vst3Processor::getState()
{
    HostStream stream;
    // A failure gives an empty block, which looks the same as a state of no bytes.
    if (component->getState (&stream) != kResultOk)
        return {};
    return juce::MemoryBlock (stream.bytes.data(), stream.bytes.size());
}

bool Vst3Processor::setState (const juce::MemoryBlock& state)
{
    HostStream stream (state.getData(), state.getSize());
    if (component->setState (&stream) != kResultOk)
        return false;
    // setState has already consumed the first stream, so the controller gets its own, to bring its
    // values in line with the component. Only the component's answer decides the result; if it
    // refuses, the controller is not touched.
    HostStream copy (state.getData(), state.getSize());
    controller->setComponentState (&copy);
    return true;
}

Vst::ParamID Vst3Processor::findParameter (const juce::String& title)
{
    for (int32 i = 0; i < controller->getParameterCount(); ++i)
    {
        Vst::ParameterInfo info {};
        if (controller->getParameterInfo (i, info) != kResultOk)
            continue;
        if (toJuceString (info.title) == title)
            return info.id;
        // "Bypass" also finds the parameter flagged as bypass under a different title. Both tests
        // run per parameter, so the first one to pass either wins.
        if (title == "Bypass" && (info.flags & Vst::ParameterInfo::kIsBypass) != 0)
            return info.id;
    }
    // This is the SDK's value for no parameter, so callers must compare with it before using the
    // ID.
    return 0xFFFFFFFFu;
}
} // namespace vorlix::host
