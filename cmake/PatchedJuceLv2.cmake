# SPDX-License-Identifier: GPL-3.0-or-later
# JUCE 7.0.5's LV2 client, compiled from a copy made here in the build tree with these changes
# (each substitution stops the configure if its text is not there exactly once, as in
# cmake/PatchedJuceVst3.cmake, whose helpers it uses; nothing of JUCE is committed):
#
# - Values reported: the client sends a parameter's value on the notify port only when the plug-in
#   changes it, so a host showed every parameter at 0. Every value is now sent after
#   instantiation, after a restored state and in answer to a host's patch:Get.
# - The maximum block length option is accepted as an atom:Int with an 8-byte body too, which
#   Audacity 3.2.4 passes; the client took only 4 bytes and refused to instantiate.
# - The description the client writes at build time: bit scale points at the plain values 1, 2
#   and 3 named after the bit modes (they were at the normalised 0, 0.5 and 1); no
#   lv2:enumeration on parameters, which are no ports; the class lv2:DistortionPlugin and
#   doap:Project, the licence, no e-mail address when there is none, an LV2 version that hosts
#   take for a release (a minor version of 0, or an odd minor or micro version, marks a
#   development build); in the UI
#   description, ui:noUserResize only as a feature and opts:interface only as extension data; and
#   the factory presets of presets/factory.txt in place of the one program "Default".
# - Real time: run() took the processor's callback lock around processBlock in every block, and
#   applied a host's patch:Set with setValueNotifyingHost, which takes the parameter's and the
#   processor's listener locks. The lock goes, as in cmake/PatchedJuceVst3.cmake (nothing in
#   source/ calls suspendProcessing; whoever adds such a call must bring it back), and a patch:Set
#   goes to VorlixAudioProcessor::setParameterFromAudioThread (through vorlix::setLv2Parameter),
#   which sets the parameter without notifying and stores its raw value for the block's refresh,
#   the editor and a saved state. The client never echoed a host's own value back, so nothing
#   changes on the notify port.

set (_vorlix_lv2_patched_dir "${CMAKE_BINARY_DIR}/patched-juce/juce_audio_plugin_client")
set (_vorlix_stock_lv2_client "${_vorlix_client_dir}/LV2/juce_LV2_Client.cpp")
set (_vorlix_stock_lv2_unit "${_vorlix_client_dir}/juce_audio_plugin_client_LV2.cpp")
file (READ "${_vorlix_stock_lv2_client}" _vorlix_text)

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}"
    "#include <fstream>\n"
    "#include <fstream>\n\n#include \"Lv2Metadata.h\"\n"
    "include the plug-in's LV2 description helpers")

#---------------------------------------------------------------------------------------------------
# Values reported.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
    struct Options
    {
        bool parameterValue, gestureBegin, gestureEnd;
    };
]=] [=[
    // Flags every parameter, so that the next run sends all values on the notify port. Atomic
    // flags only: callable from any thread.
    void markAllForHost() noexcept
    {
        for (auto* param : legacyParameters)
            stateCache.setValueAndBits ((size_t) param->getParameterIndex(), param->getValue(), newClientValue);
    }

    struct Options
    {
        bool parameterValue, gestureBegin, gestureEnd;
    };
]=] "let the LV2 client report every parameter value")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
        prepare (sampleRate, (int) maxBlockSize);
    }
]=] [=[
        prepare (sampleRate, (int) maxBlockSize);
        parameters.markAllForHost();
    }
]=] "report every value after instantiation")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
        processor->setStateInformation (block.getData(), (int) block.getSize());
]=] [=[
        processor->setStateInformation (block.getData(), (int) block.getSize());
        parameters.markAllForHost();
]=] "report every value after a restored state")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
            patchSetHelper.processPatchSet (event, Callback { *this });
]=] [=[
            if (isPatchGet (event))
                parameters.markAllForHost();

            patchSetHelper.processPatchSet (event, Callback { *this });
]=] "answer a host's patch:Get")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
    void deactivate() {}
]=] [=[
    // Any patch:Get is answered with every value, which includes the one it may ask for.
    bool isPatchGet (const LV2_Atom_Event* event) const noexcept
    {
        return event->body.type == mLV2_ATOM__Object
               && event->body.size >= sizeof (LV2_Atom_Object_Body)
               && reinterpret_cast<const LV2_Atom_Object*> (&event->body)->body.otype == mLV2_PATCH__Get;
    }

    void deactivate() {}
]=] "recognise a host's patch:Get")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}"
    "    X (LV2_PATCH__Set)\n"
    "    X (LV2_PATCH__Set)\n    X (LV2_PATCH__Get)\n    X (LV2_ATOM__Object)\n"
    "map the URIs of a host's patch:Get")

#---------------------------------------------------------------------------------------------------
# Real time.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}"
    "#include <fstream>\n\n#include \"Lv2Metadata.h\"\n"
    "#include <fstream>\n\n#include \"Lv2Metadata.h\"\n\n// The plug-in's own handling of a host's patch:Set (source/plugin/PluginProcessor.cpp).\nnamespace vorlix\n{\nvoid setLv2Parameter (juce::AudioProcessor&, juce::AudioProcessorParameter&, float normalised) noexcept;\n}\n"
    "declare the plug-in's patch:Set handler")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
            if (scaledValue != param->getValue())
            {
                ScopedValueSetter<bool> scope (ignoreCallbacks, true);
                param->setValueNotifyingHost (scaledValue);
            }
]=] [=[
            // Set without notifying, which would lock on the audio thread (cmake/PatchedJuceLv2.cmake).
            if (scaledValue != param->getValue())
                vorlix::setLv2Parameter (processor, *param, scaledValue);
]=] "apply a host's patch:Set without locking")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}"
    "            const ScopedLock lock { processor->getCallbackLock() };\n"
    "            // No callback lock: the plug-in never suspends processing (cmake/PatchedJuceLv2.cmake).\n"
    "drop the callback lock from run()")

#---------------------------------------------------------------------------------------------------
# The block length option.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
            const auto blockSize = parser.parseNumericOption<int64_t> (findMatchingOption (options, blockLengthUrid));

            if (! blockSize.hasValue())
]=] [=[
            // Audacity 3.2.4 passes an atom:Int with an 8-byte body; the framework reads 4 only.
            const auto* blockLengthOption = findMatchingOption (options, blockLengthUrid);
            const auto intUrid = mapFeature->map (mapFeature->handle, LV2_ATOM__Int);
            const auto blockSize = blockLengthOption != nullptr && blockLengthOption->type == intUrid
                                           && blockLengthOption->size == sizeof (int64_t)
                                       ? Optional<int64_t> (readUnaligned<int64_t> (blockLengthOption->value))
                                       : parser.parseNumericOption<int64_t> (blockLengthOption);

            // A length the buffers could not hold is refused as a missing one is.
            if (! blockSize.hasValue() || *blockSize <= 0 || *blockSize > (1 << 24))
]=] "accept the 8-byte block length option")

#---------------------------------------------------------------------------------------------------
# The manifest: the factory presets.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
        for (auto i = 0, end = proc.getNumPrograms(); i < end; ++i)
        {
            os << "<" << getPresetUri (i) << ">\n"
                  "\ta pset:Preset ;\n"
                  "\tlv2:appliesTo <" JucePlugin_LV2URI "> ;\n"
                  "\trdfs:label \"" << proc.getProgramName (i) << "\" ;\n"
                  "\tstate:state [ <" << JucePluginLV2UriProgram << "> \"" << i << "\"^^xsd:int ; ] .\n"
                  "\n";
        }

        return Result::ok();
]=] [=[
        // The one program changes nothing; the factory presets take its place.
        return vorlix::lv2::writeFactoryPresetsTtl (os, JucePlugin_LV2URI, JucePluginLV2UriState);
]=] "write the factory presets into the LV2 manifest")

#---------------------------------------------------------------------------------------------------
# dsp.ttl: the parameters' scale points.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
                os << "\t ;\n"
                      "\tlv2:portProperty lv2:enumeration " << (param.isBoolean() ? ", lv2:toggled " : "") << ";\n"
                      "\tlv2:scalePoint ";
]=] [=[
                os << " ;\n"
                      "\tlv2:scalePoint ";
]=] "drop lv2:enumeration from the parameters")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
                    const auto value = (float) i / (float) maxIndex;
                    const auto text = param.getText (value, 1024);
]=] [=[
                    // Messages carry plain values, so the points are plain values too.
                    const auto normalised = (float) i / (float) maxIndex;
                    const auto* ranged = dynamic_cast<const RangedAudioParameter*> (&param);
                    const auto value = ranged != nullptr ? ranged->convertFrom0to1 (normalised) : normalised;
                    const auto text = vorlix::lv2::scalePointLabel (param, normalised);
]=] "give the scale points plain values and the bit modes' names")

# dsp.ttl: the plug-in's description.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
        const auto minorVersion = getVersionOrZero (2);
        const auto microVersion = getVersionOrZero (1);
]=] [=[
        // LV2 has only a minor and a micro version, and an odd one, or a minor version of 0, marks
        // a development build that hosts may hide: M.m.p is published as 2 (100 M + m) . 2 p.
        const auto minorVersion = 2 * (100 * getVersionOrZero (3) + getVersionOrZero (2));
        const auto microVersion = 2 * getVersionOrZero (1);
]=] "publish an LV2 version that marks a release")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
             #else
              "lv2:Plugin"
             #endif
]=] [=[
             #else
              "lv2:Plugin , lv2:DistortionPlugin , doap:Project"
             #endif
]=] "give the plug-in its LV2 class")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
              "\tdoap:name \"" JucePlugin_Name "\" ;\n"
]=] [=[
              "\tdoap:name \"" JucePlugin_Name "\" ;\n"
              "\tdoap:license <https://spdx.org/licenses/GPL-3.0-or-later> ;\n"
]=] "state the licence")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
              "\t\tfoaf:mbox <" JucePlugin_ManufacturerEmail "> ;\n"
]=] [=[
           << (String (JucePlugin_ManufacturerEmail).isEmpty() ? String()
                                                                : String ("\t\tfoaf:mbox <mailto:" JucePlugin_ManufacturerEmail "> ;\n"))
           <<
]=] "leave out an empty e-mail address")

# ui.ttl.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
              "\t\topts:interface ,\n"
              "\t\tui:noUserResize ,\n" // resize and noUserResize are always present in the extension data array
              "\t\tui:resize ;\n"
]=] [=[
              "\t\topts:interface ,\n"
              "\t\tui:resize ;\n"
]=] "describe ui:noUserResize as a feature only")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
              "\t\t" << resizeFeatureString << " ,\n"
              "\t\topts:interface ,\n"
              "\t\topts:options ;\n\n"
]=] [=[
              "\t\t" << resizeFeatureString << " ,\n"
              "\t\topts:options ;\n\n"
]=] "describe opts:interface as extension data only")

#---------------------------------------------------------------------------------------------------
# The host boundary.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}"
    "#include <fstream>\n"
    "#include <fstream>\n\n#include \"Lv2Events.h\"\n#include \"StateText.h\"\n"
    "include the plug-in's checks of what a host hands in")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
        String text (static_cast<const char*> (data), (size_t) size);
        MemoryBlock block;
        block.fromBase64Encoding (text);
        processor->setStateInformation (block.getData(), (int) block.getSize());
]=] [=[
        // The size prefix is checked against the text: the framework's decoder takes any, and a
        // negative one to an allocation that throws out of the host's call.
        MemoryBlock block;

        if (! vorlix::decodeStateText (static_cast<const char*> (data), size, block, vorlix::maxStateTextBlockBytes)
            || ! vorlix::restoreCheckedState (*processor, block.getData(), (int) block.getSize()))
            return LV2_STATE_ERR_UNKNOWN;
]=] "decode and restore a host's state text with its checks")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
        MemoryBlock block;
        processor->getStateInformation (block);
        const auto text = block.toBase64Encoding();
        storeFn (handle,
                 mJucePluginLV2UriState,
                 text.toRawUTF8(),
                 text.getNumBytesAsUTF8() + 1,
                 mLV2_ATOM__String,
                 LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);

        return LV2_STATE_SUCCESS;
]=] [=[
        MemoryBlock block;
        processor->getStateInformation (block);
        const auto text = block.toBase64Encoding();

        // A state the host did not take is no saved state.
        return storeFn (handle,
                        mJucePluginLV2UriState,
                        text.toRawUTF8(),
                        text.getNumBytesAsUTF8() + 1,
                        mLV2_ATOM__String,
                        LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
]=] "pass on the host's answer to a stored state")

# No exception leaves a host's call: each entry point that allocates fails the call instead.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}"
    "                    return static_cast<LV2PluginInstance*> (instance)->store (store, handle, flags, features);\n"
    "                    try\n                    {\n                        return static_cast<LV2PluginInstance*> (instance)->store (store, handle, flags, features);\n                    }\n                    catch (...)\n                    {\n                        return LV2_STATE_ERR_UNKNOWN;\n                    }\n"
    "keep exceptions inside the state save")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}"
    "                    return static_cast<LV2PluginInstance*> (instance)->retrieve (retrieve, handle, flags, features);\n"
    "                    try\n                    {\n                        return static_cast<LV2PluginInstance*> (instance)->retrieve (retrieve, handle, flags, features);\n                    }\n                    catch (...)\n                    {\n                        return LV2_STATE_ERR_UNKNOWN;\n                    }\n"
    "keep exceptions inside the state restore")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}"
    "            return new LV2PluginInstance { sampleRate, *blockSize, pathToBundle, *mapFeature };\n"
    "            try\n            {\n                return new LV2PluginInstance { sampleRate, *blockSize, pathToBundle, *mapFeature };\n            }\n            catch (...)\n            {\n                return nullptr;\n            }\n"
    "keep exceptions inside instantiation")

# An event the framework's parsers would misread (sizes inside an object that run past it, a
# patch:Set without its parts or with a value of the wrong type or size) is dropped whole.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}"
    "            patchSetHelper.processPatchSet (event, Callback { *this });\n"
    "            const auto& set = patchSetHelper;\n            const vorlix::lv2::EventTypes types { set.mLV2_ATOM__Object, set.mLV2_ATOM__URID, set.parser.mLV2_ATOM__Bool,\n                                                  set.parser.mLV2_ATOM__Int, set.parser.mLV2_ATOM__Long, set.parser.mLV2_ATOM__Float,\n                                                  set.parser.mLV2_ATOM__Double, set.mLV2_PATCH__Set, set.mLV2_PATCH__subject,\n                                                  set.mLV2_PATCH__property, set.mLV2_PATCH__value };\n\n            if (! vorlix::lv2::isReadableEvent (&event->body, types))\n                return;\n\n            patchSetHelper.processPatchSet (event, Callback { *this });\n"
    "drop a host's event that the framework's parsers would misread")

# The framework's numeric parser offsets a missing atom (a time:Position without one of its keys)
# before it checks it; the client includes a copy of the shared LV2 header that checks first.
set (_vorlix_stock_lv2_common "${JUCE_MODULES_DIR}/juce_audio_processors/format_types/juce_LV2Common.h")
file (READ "${_vorlix_stock_lv2_common}" _vorlix_common_text)
_vorlix_replace_once (_vorlix_common_text "${_vorlix_stock_lv2_common}"
    "        return parseNumericAtom<Target> (atom, atom + 1);\n"
    "        return atom != nullptr ? parseNumericAtom<Target> (atom, atom + 1) : Optional<Target>();\n"
    "check for a missing atom before offsetting it")
_vorlix_write_if_changed ("${_vorlix_lv2_patched_dir}/LV2/juce_LV2Common.h" "${_vorlix_common_text}")
set_property (DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_vorlix_stock_lv2_common}")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}"
    "#include <juce_audio_processors/format_types/juce_LV2Common.h>\n"
    "#include \"juce_LV2Common.h\"\n"
    "include the checked copy of the shared LV2 header")

_vorlix_write_if_changed ("${_vorlix_lv2_patched_dir}/LV2/juce_LV2_Client.cpp" "${_vorlix_text}")

# The translation unit that includes the client, beside the copy so that it includes that one.
file (READ "${_vorlix_stock_lv2_unit}" _vorlix_text)
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_unit}"
    "#include \"LV2/juce_LV2_Client.cpp\"" "#include \"LV2/juce_LV2_Client.cpp\""
    "compile a copy of the LV2 client in its place")
set (_vorlix_patched_lv2_unit "${_vorlix_lv2_patched_dir}/juce_audio_plugin_client_LV2.cpp")
_vorlix_write_if_changed ("${_vorlix_patched_lv2_unit}" "${_vorlix_text}")

set_property (DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${_vorlix_stock_lv2_client}" "${_vorlix_stock_lv2_unit}")

_vorlix_compile_patched_unit (juce::juce_audio_plugin_client_LV2 "${_vorlix_stock_lv2_unit}"
    "${_vorlix_patched_lv2_unit}" cmake/PatchedJuceLv2.cmake)
