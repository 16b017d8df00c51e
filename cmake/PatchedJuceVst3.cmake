# SPDX-License-Identifier: GPL-3.0-or-later
# JUCE 7.0.5's VST3 wrapper does two things on the audio thread that a real-time path must not, and
# the VST3 target compiles copies of the files involved, made here in the build tree with one line
# changed in each:
#
# - setUpInputChannels (juce_VST3Common.h) copies each bus's channel mapping, which holds a
#   std::vector, in every process() call: a heap allocation and a free per block. The copy becomes
#   a reference.
# - JuceVST3Component::processAudio (juce_VST3_Wrapper.cpp) takes the processor's callback lock
#   around processBlock in every block. Within the plug-in that lock only serialises processBlock
#   against AudioProcessor::suspendProcessing; nothing in source/ calls suspendProcessing, so the
#   lock is never contended and guards nothing here, and the line is dropped. The isSuspended()
#   check stays. Calling suspendProcessing in the plug-in would need the lock back (or an atomic
#   flag), so whoever adds such a call must remove that substitution.
# - JuceVST3Component::process hands every call to the plug-in's own audio path first
#   (VorlixAudioProcessor::processVst3, through vorlix::processVst3): for the plug-in's one layout
#   it reads and writes the host's buffers directly and applies each point of the parameter
#   queues at its frame. Only when it declines (double precision, another layout, suspended) does
#   the framework's own parameter and audio handling run, as before; the process context and the
#   output parameter changes stay the framework's in both cases.
# - JuceVST3Component::process stores the host's transport state into the controller's atomic flag
#   only when it changes, not with a sequentially consistent store in every call.
#
# Each substitution stops the configure if its text is not there exactly once, so that a JUCE which
# changed it is looked at again rather than built as it is. Nothing of JUCE is committed.

set (_vorlix_patched_root "${CMAKE_BINARY_DIR}/patched-juce")
set (_vorlix_client_dir "${JUCE_MODULES_DIR}/juce_audio_plugin_client")

# Replaces the one occurrence of FROM in the variable TEXT_VAR, read from FILE; WHY says what the
# substitution is for, in the message if FROM is missing or repeated.
function (_vorlix_replace_once text_var file from to why)
    string (FIND "${${text_var}}" "${from}" first)
    string (FIND "${${text_var}}" "${from}" last REVERSE)
    if (first EQUAL -1 OR NOT first EQUAL last)
        message (FATAL_ERROR
            "${file} does not contain the text\n"
            "    ${from}\n"
            "exactly once, so ${CMAKE_CURRENT_LIST_FILE} cannot ${why}. Check what this JUCE does "
            "there and update or drop the substitution.")
    endif()
    string (REPLACE "${from}" "${to}" result "${${text_var}}")
    set (${text_var} "${result}" PARENT_SCOPE)
endfunction()

# Written only when it changes, so that a reconfigure does not rebuild the wrapper.
function (_vorlix_write_if_changed path text)
    set (current "")
    if (EXISTS "${path}")
        file (READ "${path}" current)
    endif()
    if (NOT current STREQUAL text)
        file (WRITE "${path}" "${text}")
    endif()
endfunction()

# Makes the framework's interface target ALIAS (which only the one plug-in format links) list the
# translation unit PATCHED in place of STOCK; SCRIPT names the file that asks, for the message.
function (_vorlix_compile_patched_unit alias stock patched script)
    get_target_property (target ${alias} ALIASED_TARGET)
    get_target_property (sources ${target} INTERFACE_SOURCES)
    list (FIND sources "${stock}" index)
    if (index EQUAL -1)
        message (FATAL_ERROR "${target} does not list ${stock} among its sources, so ${script} "
            "cannot compile the patched copy in its place.")
    endif()
    list (REMOVE_AT sources ${index})
    list (INSERT sources ${index} "${patched}")
    set_property (TARGET ${target} PROPERTY INTERFACE_SOURCES "${sources}")
endfunction()

# The channel mapping copy, in the header the wrapper includes as
# <juce_audio_processors/format_types/juce_VST3Common.h>.
set (_vorlix_stock_common "${JUCE_MODULES_DIR}/juce_audio_processors/format_types/juce_VST3Common.h")
file (READ "${_vorlix_stock_common}" _vorlix_text)
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_common}"
    "const auto mapping = map[busIndex];"
    "const auto& mapping = map[busIndex];"
    "remove the VST3 wrapper's per-block allocation in setUpInputChannels")
# The restart a restored state asks for (see setComponentState below) is posted to the message
# thread even when the restore runs there.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_common}" [=[
    void restart (int32 newFlags)
    {
]=] [=[
    void restartLater (int32 newFlags)
    {
        flags.fetch_or (newFlags);
        triggerAsyncUpdate();
    }

    void restart (int32 newFlags)
    {
]=] "give the component restarter a deferred restart")
_vorlix_write_if_changed ("${_vorlix_patched_root}/juce_audio_processors/format_types/juce_VST3Common.h"
    "${_vorlix_text}")

# The callback lock, in the wrapper itself. Its includes of the module's own utility headers are
# relative to the module, so they are pointed at the framework's copies; none may stay relative.
set (_vorlix_stock_wrapper "${_vorlix_client_dir}/VST3/juce_VST3_Wrapper.cpp")
file (READ "${_vorlix_stock_wrapper}" _vorlix_text)
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}"
    "const ScopedLock sl (pluginInstance->getCallbackLock());"
    "// No callback lock: the plug-in never suspends processing (cmake/PatchedJuceVst3.cmake)."
    "remove the callback lock the VST3 wrapper takes in processAudio")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}"
    "#include <juce_audio_processors/format_types/juce_VST3Common.h>\n"
    "#include <juce_audio_processors/format_types/juce_VST3Common.h>\n\n// The plug-in's own audio path (source/plugin/Vst3AudioPath.cpp; cmake/PatchedJuceVst3.cmake).\nnamespace vorlix\n{\nbool processVst3 (juce::AudioProcessor&, juce::AudioProcessorParameter& hostBypass, Steinberg::uint32 hostBypassId, Steinberg::int32 symbolicSampleSize, bool busesActive, Steinberg::Vst::ProcessData&) noexcept;\n}\n"
    "declare the plug-in's own VST3 audio path")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}"
    "        midiBuffer.clear();\n\n        if (data.inputParameterChanges != nullptr)\n            processParameterChanges (*data.inputParameterChanges);\n"
    "        // The plug-in's own audio path first (cmake/PatchedJuceVst3.cmake); the framework's if it declines.\n        if (! vorlix::processVst3 (*pluginInstance, *comPluginInstance->getBypassParameter(), comPluginInstance->getBypassParamID(), processSetup.symbolicSampleSize, vorlixBusesActive(), data))\n        {\n        midiBuffer.clear();\n\n        if (data.inputParameterChanges != nullptr)\n            processParameterChanges (*data.inputParameterChanges);\n"
    "hand process() to the plug-in's own audio path")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}"
    "    //==============================================================================\n    Steinberg::uint32 PLUGIN_API getProcessContextRequirements() override\n"
    "    // Whether the host has switched on the main buses on both sides and the processor uses them.\n    bool vorlixBusesActive() const noexcept\n    {\n        const auto& ins = bufferMapper.getInputMap();\n        const auto& outs = bufferMapper.getOutputMap();\n        return ! ins.empty() && ! outs.empty() && ins[0].isHostActive() && ins[0].isClientActive() && outs[0].isHostActive() && outs[0].isClientActive();\n    }\n\n    //==============================================================================\n    Steinberg::uint32 PLUGIN_API getProcessContextRequirements() override\n"
    "tell the plug-in's audio path whether the host switched its buses on")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}"
    "        if (auto* changes = data.outputParameterChanges)\n"
    "        }\n\n        if (auto* changes = data.outputParameterChanges)\n"
    "close the framework's branch of process()")
# setComponentState told the host to re-read every parameter from inside the call. Ardour 7.3
# holds its process lock around the call and takes it again in restartComponent, so loading a
# preset hung it; the restart now comes from the message loop once the call has returned.
# The call also answered with the SDK base's kNotImplemented although it has just taken every
# value from the processor; a host that reads the controller's values only after a successful
# call (Ardour 7.3 does, in the same call that loads a preset) then kept the old ones until the
# late restart, which it counted as a change made after the preset. It now answers kResultOk.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}" [=[
        if (auto* handler = getComponentHandler())
            handler->restartComponent (Vst::kParamValuesChanged);

        return Vst::EditController::setComponentState (stream);
]=] [=[
        componentRestarter.restartLater (Vst::kParamValuesChanged);

        Vst::EditController::setComponentState (stream);
        return kResultOk;
]=] "defer the restart that setComponentState asks the host for and answer that it took the state")
# The host boundary. The wrapper's own state readers trust the stream's pieces and the private-data
# trailer, and its getState ignores how much the stream took; the state calls go to the plug-in's
# code instead (source/plugin/Vst3State.cpp), which reads and writes whole streams and checks the
# trailer itself. setupProcessing prepares the framework's buffers for at most a capped block (the
# plug-in's own audio path needs none and takes any length), setBusArrangements refuses more buses
# than there are with kResultFalse (the framework returns false, which is kResultOk) and null
# arrangement arrays, and no exception leaves these calls.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}"
    "#include <juce_audio_processors/format_types/juce_VST3Common.h>\n"
    "#include <juce_audio_processors/format_types/juce_VST3Common.h>\n\n// The plug-in's side of the state calls and the prepared block (source/plugin/Vst3State.cpp; cmake/PatchedJuceVst3.cmake).\nnamespace vorlix\n{\nSteinberg::tresult setVst3State (juce::AudioProcessor&, Steinberg::IBStream*, int& hostBypass) noexcept;\nSteinberg::tresult writeVst3State (Steinberg::IBStream*, const juce::MemoryBlock&) noexcept;\nbool acceptsVst3State (juce::AudioProcessor*, Steinberg::IBStream*) noexcept;\nint preparedVst3BlockSize (int maxSamplesPerBlock) noexcept;\n}\n"
    "declare the plug-in's side of the VST3 state calls")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}" [=[
        FUnknownPtr<IBStream> stateRefHolder (state); // just in case the caller hasn't properly ref-counted the stream object

        if (state->seek (0, IBStream::kIBSeekSet, nullptr) == kResultTrue)
        {
            if (! getHostType().isFruityLoops() && readFromMemoryStream (state))
                return kResultTrue;

            if (readFromUnknownStream (state))
                return kResultTrue;
        }

        return kResultFalse;
    }
]=] [=[
        FUnknownPtr<IBStream> stateRefHolder (state); // just in case the caller hasn't properly ref-counted the stream object

        // The plug-in reads and checks the state itself (cmake/PatchedJuceVst3.cmake).
        try
        {
            bool unusedState = false;
            auto& flagToSet = juceVST3EditController != nullptr ? juceVST3EditController->inSetState : unusedState;
            const ScopedValueSetter<bool> scope (flagToSet, true);

            int hostBypass = -1;
            const auto result = vorlix::setVst3State (*pluginInstance, state, hostBypass);
            if (result == kResultTrue && hostBypass >= 0 && pluginInstance->getBypassParameter() == nullptr)
                setBypassed (hostBypass == 1);
            return result;
        }
        catch (...)
        {
            return kResultFalse;
        }
    }
]=] "read the component state through the plug-in's own checks")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}" [=[
        MemoryBlock mem;
        getStateInformation (mem);
]=] [=[
        MemoryBlock mem;

        try
        {
            getStateInformation (mem);
        }
        catch (...)
        {
            return kResultFalse;
        }
]=] "keep exceptions inside getState")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}"
    "        return state->write (mem.getData(), (Steinberg::int32) mem.getSize());"
    "        return vorlix::writeVst3State (state, mem);"
    "write the whole component state or fail")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}" [=[
    tresult PLUGIN_API setComponentState (IBStream* stream) override
    {
        // As an IEditController member, the host should only call this from the message thread.
        assertHostMessageThread();
]=] [=[
    tresult PLUGIN_API setComponentState (IBStream* stream) override
    {
        // As an IEditController member, the host should only call this from the message thread.
        assertHostMessageThread();

        // A state the component refuses is refused here too, before anything changes.
        if (! vorlix::acceptsVst3State (getPluginInstance(), stream))
            return kResultFalse;
]=] "refuse in setComponentState what the component refuses")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}" [=[
        if (numIns > numInputBuses || numOuts > numOutputBuses)
            return false;
]=] [=[
        if (numIns < 0 || numOuts < 0 || numIns > numInputBuses || numOuts > numOutputBuses
            || (numIns > 0 && inputs == nullptr) || (numOuts > 0 && outputs == nullptr))
            return kResultFalse;
]=] "refuse unsupported bus arrangements with kResultFalse")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}"
    "        processSetup = newSetup;\n"
    "        processSetup = newSetup;\n        // What setActive and this call prepare the framework's buffers for; the host's block may be longer.\n        processSetup.maxSamplesPerBlock = vorlix::preparedVst3BlockSize (newSetup.maxSamplesPerBlock);\n"
    "prepare the framework's buffers for a capped block")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}"
    "        preparePlugin (processSetup.sampleRate, processSetup.maxSamplesPerBlock, CallPrepareToPlay::no);\n"
    "        try\n        {\n            preparePlugin (processSetup.sampleRate, processSetup.maxSamplesPerBlock, CallPrepareToPlay::no);\n        }\n        catch (...)\n        {\n            return kResultFalse;\n        }\n"
    "keep exceptions inside setupProcessing")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}"
    "        if (canProcessSampleSize (newSetup.symbolicSampleSize) != kResultTrue)\n            return kResultFalse;\n"
    "        if (canProcessSampleSize (newSetup.symbolicSampleSize) != kResultTrue)\n            return kResultFalse;\n\n        // A block of no frames, or a rate that is no positive number, is no setup to prepare for.\n        if (newSetup.maxSamplesPerBlock <= 0 || ! (newSetup.sampleRate > 0.0 && newSetup.sampleRate <= std::numeric_limits<double>::max()))\n            return kResultFalse;\n"
    "refuse a setup with no block or no sample rate")
# Two more calls in which the framework allocates by what the host asks for, each kept inside by a
# guarded override in front of the framework's body, which stays as it is under another name.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}" [=[
    tresult PLUGIN_API setActive (TBool state) override
    {
]=] [=[
    tresult PLUGIN_API setActive (TBool state) override
    {
        try
        {
            return vorlixSetActive (state);
        }
        catch (...)
        {
            return kResultFalse;
        }
    }

    tresult vorlixSetActive (TBool state)
    {
]=] "keep exceptions inside setActive")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}" [=[
    tresult PLUGIN_API setBusArrangements (Vst::SpeakerArrangement* inputs, Steinberg::int32 numIns,
                                           Vst::SpeakerArrangement* outputs, Steinberg::int32 numOuts) override
    {
]=] [=[
    tresult PLUGIN_API setBusArrangements (Vst::SpeakerArrangement* inputs, Steinberg::int32 numIns,
                                           Vst::SpeakerArrangement* outputs, Steinberg::int32 numOuts) override
    {
        try
        {
            return vorlixSetBusArrangements (inputs, numIns, outputs, numOuts);
        }
        catch (...)
        {
            return kResultFalse;
        }
    }

    tresult vorlixSetBusArrangements (Vst::SpeakerArrangement* inputs, Steinberg::int32 numIns,
                                      Vst::SpeakerArrangement* outputs, Steinberg::int32 numOuts)
    {
]=] "keep exceptions inside setBusArrangements")
# Every other call of the component, the controller and the editor view that answers with a
# tresult becomes a function-try-block: an exception the framework throws inside (an allocation
# that fails, most likely) answers kInternalError instead of leaving the module and ending the
# host. A member's body is the text from its signature's "{" line to the first "}" line at the same
# indentation, as the framework formats it; the classes' members sit at 4 spaces, those of the
# classes nested in them at 8.
function (_vorlix_guard_tresult_calls text_var indent)
    set (text "${${text_var}}")
    string (REGEX REPLACE "(\n${indent}tresult PLUGIN_API [^\n]*\\) override)\n${indent}{\n"
        "\\1 try@VORLIX_GUARD@\n${indent}{\n" text "${text}")
    set (result "")
    set (guarded 0)
    string (LENGTH "\n${indent}}\n" close_length)
    math (EXPR close_length "${close_length} - 1")
    while (TRUE)
        string (FIND "${text}" "@VORLIX_GUARD@" token)
        if (token EQUAL -1)
            break()
        endif()
        string (SUBSTRING "${text}" 0 ${token} before)
        math (EXPR after "${token} + 14")
        string (SUBSTRING "${text}" ${after} -1 text)
        string (FIND "${text}" "\n${indent}}\n" body_end)
        if (body_end EQUAL -1)
            message (FATAL_ERROR "${_vorlix_stock_wrapper}: a guarded call has no end of its body.")
        endif()
        math (EXPR body_end "${body_end} + ${close_length}")
        string (SUBSTRING "${text}" 0 ${body_end} body)
        string (SUBSTRING "${text}" ${body_end} -1 text)
        string (APPEND result "${before}${body}\n${indent}catch (...)\n${indent}{\n${indent}    return kInternalError;\n${indent}}")
        math (EXPR guarded "${guarded} + 1")
    endwhile()
    set (${text_var} "${result}${text}" PARENT_SCOPE)
    set (_vorlix_guarded ${guarded} PARENT_SCOPE)
endfunction()
_vorlix_guard_tresult_calls (_vorlix_text "    ")
set (_vorlix_guarded_members ${_vorlix_guarded})
_vorlix_guard_tresult_calls (_vorlix_text "        ")
math (EXPR _vorlix_guarded "${_vorlix_guarded} + ${_vorlix_guarded_members}")
if (_vorlix_guarded LESS 40)
    message (FATAL_ERROR "${_vorlix_stock_wrapper}: only ${_vorlix_guarded} tresult calls found to guard; "
        "the framework's layout changed, check the pattern in ${CMAKE_CURRENT_LIST_FILE}.")
endif()
# process() stored the host's transport state into an atomic flag with a sequentially consistent
# store in every call, which drains the store buffer (the previous block's output) before our audio
# path starts; it is now stored only when it changes.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_wrapper}" [=[
            if (juceVST3EditController != nullptr)
                juceVST3EditController->vst3IsPlaying = (processContext.state & Vst::ProcessContext::kPlaying) != 0;
        }
        else
        {
            zerostruct (processContext);

            if (juceVST3EditController != nullptr)
                juceVST3EditController->vst3IsPlaying = false;
        }
]=] [=[
            if (juceVST3EditController != nullptr)
            {
                const bool playing = (processContext.state & Vst::ProcessContext::kPlaying) != 0;
                if (juceVST3EditController->vst3IsPlaying.load (std::memory_order_relaxed) != playing)
                    juceVST3EditController->vst3IsPlaying = playing;
            }
        }
        else
        {
            zerostruct (processContext);

            if (juceVST3EditController != nullptr && juceVST3EditController->vst3IsPlaying.load (std::memory_order_relaxed))
                juceVST3EditController->vst3IsPlaying = false;
        }
]=] "store the transport flag only when it changes")
string (REPLACE "#include \"../" "#include \"${_vorlix_client_dir}/" _vorlix_text "${_vorlix_text}")
if (_vorlix_text MATCHES "#include \"\\.\\./")
    message (FATAL_ERROR "${_vorlix_stock_wrapper} still has a relative include after rewriting.")
endif()
_vorlix_write_if_changed ("${_vorlix_patched_root}/juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp"
    "${_vorlix_text}")

# The translation unit that includes the wrapper, copied beside the patched wrapper so that it
# includes that one; it must still consist of that include (checked by an identity substitution).
set (_vorlix_stock_unit "${_vorlix_client_dir}/juce_audio_plugin_client_VST3.cpp")
set (_vorlix_patched_unit "${_vorlix_patched_root}/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp")
file (READ "${_vorlix_stock_unit}" _vorlix_text)
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_unit}"
    "#include \"VST3/juce_VST3_Wrapper.cpp\"" "#include \"VST3/juce_VST3_Wrapper.cpp\""
    "compile a copy of the VST3 wrapper in its place")
_vorlix_write_if_changed ("${_vorlix_patched_unit}" "${_vorlix_text}")

set_property (DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${_vorlix_stock_common}" "${_vorlix_stock_wrapper}" "${_vorlix_stock_unit}")

# The VST3 target gets the wrapper's translation unit from the framework's interface target for
# the VST3 format, which only it links; that target now lists the copy instead.
_vorlix_compile_patched_unit (juce::juce_audio_plugin_client_VST3 "${_vorlix_stock_unit}"
    "${_vorlix_patched_unit}" cmake/PatchedJuceVst3.cmake)

# The wrapper includes the header as <juce_audio_processors/format_types/juce_VST3Common.h>; this
# directory comes before the framework's in the VST3 target's search path. The hosting library
# keeps the stock header, which it includes from its own directory.
target_include_directories (VorLIX_VST3 SYSTEM BEFORE PRIVATE "${_vorlix_patched_root}")
