// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary bytes as a host's component state, through the built bundle loaded from disk: the
// component's setState (vorlix-vst3-state-fuzzer) or, as a host opening a project does, setState
// and then the controller's setComponentState with the same bytes (vorlix-vst3-controller-fuzzer,
// VORLIX_FUZZ_CONTROLLER). The first input byte says how the stream cuts its reads (0: as asked;
// n: at most n bytes a read), the rest is the state, XML and the framework's trailer alike.
//
// A refused state must leave the saved bytes exactly as they were; an accepted one must save
// bytes that load again and save the same, and a block must still process to finite output. The
// controller must refuse exactly what the component refuses.
//
// The bundle is the build's own, or the one VORLIX_VST3 names (a build of other sources, to show
// what the fuzzer finds there). The instance lives across inputs.
#include <HostStream.h>
#include <Vst3Processing.h>

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace
{
using namespace Steinberg;
using vorlix::host::HostStream;

void require (bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf (stderr, "vst3 state fuzzer: %s\n", what);
    std::abort();
}

struct Host
{
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
    std::unique_ptr<vorlix::host::Vst3Module> module;
    std::unique_ptr<vorlix::host::Vst3Processor> instance;
    std::string saved; // what the instance saves now
};

Host* host = nullptr;

std::string save (vorlix::host::Vst3Processor& instance)
{
    HostStream stream;
    require (instance.getComponent().getState (&stream) == kResultOk, "getState failed");
    return stream.bytes;
}

void processOneBlock (vorlix::host::Vst3Processor& instance)
{
    constexpr int frames = 32;
    vorlix::host::AudioBlock audio (2, frames, true);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            audio.input (ch)[i] = 0.8f * std::sin (0.3f * (float) (i + ch));
    require (instance.process (audio.prepare (frames, nullptr, nullptr)) == kResultTrue, "process failed");
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            require (std::isfinite (audio.output (ch)[i]), "a block processed to a value that is no number");
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The plug-in stays off any X server.
    ::setenv ("DISPLAY", "no-display", 1);
    host = new Host();
    host->juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();

    const auto* named = std::getenv ("VORLIX_VST3");
    const juce::File bundle (juce::String::fromUTF8 (named != nullptr ? named : VORLIX_FUZZ_BUNDLE));
    juce::String error;
    host->module = vorlix::host::Vst3Module::open (bundle, error);
    require (host->module != nullptr, "the bundle does not open");
    host->instance = vorlix::host::Vst3Processor::create (*host->module, 2, 48000.0, 512, Vst::kRealtime, error);
    require (host->instance != nullptr, "no instance");
    host->saved = save (*host->instance);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    auto& instance = *host->instance;
    HostStream forComponent (data + 1, size - 1);
    forComponent.piece = data[0];
    const auto result = instance.getComponent().setState (&forComponent);
    require (result == kResultTrue || result == kResultFalse, "setState answered neither true nor false");

#if VORLIX_FUZZ_CONTROLLER
    HostStream forController (data + 1, size - 1);
    forController.piece = data[0];
    const auto controllerResult = instance.getController().setComponentState (&forController);
    require ((controllerResult == kResultFalse) == (result == kResultFalse), "the controller and the component disagree");
    for (int32 i = 0; i < instance.getController().getParameterCount(); ++i)
    {
        Vst::ParameterInfo info {};
        require (instance.getController().getParameterInfo (i, info) == kResultOk, "a parameter has no info");
        const auto value = instance.getController().getParamNormalized (info.id);
        require (value >= 0.0 && value <= 1.0, "the controller holds a value outside 0 to 1");
    }
#endif

    const auto after = save (instance);
    if (result == kResultFalse)
        require (after == host->saved, "a refused state changed the saved bytes");
    else
    {
        HostStream again (after);
        require (instance.getComponent().setState (&again) == kResultTrue, "a saved state does not load");
        require (save (instance) == after, "a saved state does not save the same again");
        host->saved = after;
    }

    processOneBlock (instance);
    return 0;
}
