# SPDX-License-Identifier: GPL-3.0-or-later
# JUCE 7.0.5's LV2 client, compiled from a copy made here in the build tree with these changes
# (each substitution stops the configure if its text is not there exactly once, as in
# cmake/PatchedJuceVst3.cmake, whose helpers it uses; nothing of JUCE is committed):
#
# - The parameters are control ports, the model every LV2 host reads: one lv2:InputPort,
#   lv2:ControlPort per parameter after the framework's ports (source/plugin/Lv2ControlPorts.*),
#   described with its symbol, name, default, minimum and maximum, the bits as lv2:integer and
#   lv2:enumeration with the scale points 1 pass, 2 flip, 3 clear. run() applies, after the block's
#   patch:Set messages, each port that moved since the last block, so that a host that leaves a port
#   alone leaves a restored state or a patch:Set in force. The parameters are no longer patch:writable
#   properties (a host would show each twice) and no patch:Set goes back on the notify port (Ardour
#   logs every one of them as a property without a control); a host's patch:Set is still applied.
#   The plug-in's window writes a parameter it changed to the host's port (the UI's write_function),
#   so that generic views follow it.
# - Nothing optional required, not even urid:map (the instance then maps its URIs itself, for
#   lv2apply and ecasound, which give no features). The atom ports are lv2:connectionOptional (an
#   unconnected notify port gets a scratch buffer); without the options feature or a maximum block
#   length the instance prepares for a default length, and run() processes any frame count, 0
#   included, in pieces of the prepared length, without allocating.
# - The host boundary: a restored state's text is decoded with the size prefix checked against the
#   text (source/plugin/StateText.*; the framework's decoder took a negative one to an allocation
#   that threw out of the host's call) and restored through the plug-in's state checks, failing the
#   call for what they refuse; a save passes on the host's answer; instantiation (the UI's too),
#   save and restore catch what is thrown; an atom event whose object sizes run past the object,
#   or a patch:Set without its property or value or with a value of the wrong type or size, is
#   dropped (source/plugin/Lv2Events.*); and the client includes a copy of the shared LV2 header
#   whose numeric parser checks for a missing atom before it offsets it.
# - The maximum block length option is accepted as an atom:Int with an 8-byte body too, which
#   Audacity 3.2.4 passes; the client took only 4 bytes and refused to instantiate.
# - The description the client writes at build time: the class lv2:DistortionPlugin and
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
#   the editor and a saved state.

set (_vorlix_lv2_patched_dir "${CMAKE_BINARY_DIR}/patched-juce/juce_audio_plugin_client")
set (_vorlix_stock_lv2_client "${_vorlix_client_dir}/LV2/juce_LV2_Client.cpp")
set (_vorlix_stock_lv2_unit "${_vorlix_client_dir}/juce_audio_plugin_client_LV2.cpp")
file (READ "${_vorlix_stock_lv2_client}" _vorlix_text)

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}"
    "#include <fstream>\n"
    "#include <fstream>\n\n#include \"Lv2Metadata.h\"\n"
    "include the plug-in's LV2 description helpers")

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
# The parameters as control ports.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}"
    "#include <fstream>\n\n#include \"Lv2Metadata.h\"\n"
    "#include <fstream>\n\n#include \"Lv2ControlPorts.h\"\n#include \"Lv2Metadata.h\"\n#include \"Lv2UridMap.h\"\n"
    "include the plug-in's control ports and URID map")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
    void connect (uint32_t port, void* data)
    {
        ports.connect ((int) port, data);
    }
]=] [=[
    void connect (uint32_t port, void* data)
    {
        if (! controlPorts.connect ((int) port - getFirstParameterPort(), data))
            ports.connect ((int) port, data);
    }

    // The parameters' control ports follow the framework's own ports.
    int getFirstParameterPort() const noexcept { return ports.indices.getPortIndexFor (PortKind::enabledInput) + 1; }

    AudioProcessor& getProcessor() noexcept { return *processor; }
]=] "connect the parameters' control ports")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}"
    "    lv2_shared::PatchSetHelper patchSetHelper { mapFeature, JucePlugin_LV2URI };\n"
    "    vorlix::lv2::ControlPorts controlPorts { *processor };\n    lv2_shared::PatchSetHelper patchSetHelper { mapFeature, JucePlugin_LV2URI };\n"
    "give the instance its control ports")

# run(): the ports after the messages, any frame count in pieces of the prepared length.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
        // If this is hit, the host is trying to process more samples than it told us to prepare
        jassert (static_cast<int> (numSteps) <= processor->getBlockSize());

        midi.clear();
        playHead.invalidate();
        audio.setSize (audio.getNumChannels(), static_cast<int> (numSteps), true, false, true);
]=] [=[
        midi.clear();
        playHead.invalidate();
]=] "let run() take any frame count")

# The block in pieces around the framework's bypass handling, which stays as it is: the head takes
# up the control ports and starts a piece, the tail copies the piece out and ends it.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
        processor->setNonRealtime (ports.isFreeWheeling());

        for (auto i = 0, end = processor->getTotalNumInputChannels(); i < end; ++i)
            audio.copyFrom (i, 0, ports.getBufferForAudioInput (i), audio.getNumSamples());

        jassert (countNaNs (audio) == 0);

        {
            // No callback lock: the plug-in never suspends processing (cmake/PatchedJuceLv2.cmake).

            if (processor->isSuspended())
            {
                for (auto i = 0, end = processor->getTotalNumOutputChannels(); i < end; ++i)
                {
                    const auto ptr = ports.getBufferForAudioOutput (i);
                    std::fill (ptr, ptr + numSteps, 0.0f);
                }
            }
]=] [=[
        processor->setNonRealtime (ports.isFreeWheeling());

        // After the block's messages: a port the host moved since the last block wins.
        controlPorts.apply();

        // No callback lock: the plug-in never suspends processing (cmake/PatchedJuceLv2.cmake).
        const auto capacity = (uint32_t) jmax (1, processor->getBlockSize());
        uint32_t done = 0;

        // One piece at least, so that a block of 0 frames still takes up the new settings.
        do
        {
            // Without keeping the content, a length within the prepared one never reallocates.
            const auto n = jmin (capacity, numSteps - done);
            audio.setSize (audio.getNumChannels(), (int) n, false, false, true);

            for (auto i = 0, end = processor->getTotalNumInputChannels(); i < end; ++i)
            {
                if (const auto* src = ports.getBufferForAudioInput (i))
                    audio.copyFrom (i, 0, src + done, (int) n);
                else
                    audio.clear (i, 0, (int) n);
            }

            if (processor->isSuspended())
            {
                audio.clear();
            }
]=] "apply the control ports and start each piece of any frame count")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
                    processor->processBlockBypassed (audio, midi);
                }
            }
        }

        for (auto i = 0, end = processor->getTotalNumOutputChannels(); i < end; ++i)
        {
            const auto src = audio.getReadPointer (i);
            const auto dst = ports.getBufferForAudioOutput (i);

            if (dst != nullptr)
                std::copy (src, src + numSteps, dst);
        }
]=] [=[
                    processor->processBlockBypassed (audio, midi);
                }
            }

            for (auto i = 0, end = processor->getTotalNumOutputChannels(); i < end; ++i)
            {
                const auto src = audio.getReadPointer (i);

                if (const auto dst = ports.getBufferForAudioOutput (i))
                    std::copy (src, src + n, dst + done);
            }

            // The block's events belong to its first piece.
            midi.clear();
            done += n;
        } while (done < numSteps);
]=] "copy each piece out and end it")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
        parameters.forEachChangedParameter ([&] (const AudioProcessorParameter& param,
                                                 LV2_URID paramUrid,
                                                 const ParameterStorage::Options& options)
        {
            const auto sendTouched = [&] (bool state)
            {
                // TODO Implement begin/end change gesture support once it's supported by LV2
                ignoreUnused (state);
            };

            if (options.gestureBegin)
                sendTouched (true);

            if (options.parameterValue)
            {
                lv2_atom_forge_frame_time (forge, 0);

                lv2_shared::ObjectFrame object { forge, (uint32_t) 0, patchSetHelper.mLV2_PATCH__Set };

                lv2_atom_forge_key (forge, patchSetHelper.mLV2_PATCH__property);
                lv2_atom_forge_urid (forge, paramUrid);

                lv2_atom_forge_key (forge, patchSetHelper.mLV2_PATCH__value);
                lv2_atom_forge_float (forge, [&]
                {
                    if (auto* rangedParam = dynamic_cast<const RangedAudioParameter*> (&param))
                        return rangedParam->convertFrom0to1 (rangedParam->getValue());

                    return param.getValue();
                }());
            }

            if (options.gestureEnd)
                sendTouched (false);
        });
]=] [=[
        // The parameters are control ports, which the host owns: no patch:Set goes back.
]=] "send no patch:Set on the notify port")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
        forge.setBuffer (reinterpret_cast<char*> (outputData), outputData->atom.size);
]=] [=[
        // The notify port is optional: unconnected, what would go there goes nowhere.
        if (outputData == nullptr)
            forge.setBuffer (reinterpret_cast<char*> (scratch), sizeof (scratch));
        else
            forge.setBuffer (reinterpret_cast<char*> (outputData), outputData->atom.size);
]=] "write nothing to an unconnected notify port")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
    static constexpr auto numParamPorts = 3;
]=] [=[
    static constexpr auto numParamPorts = 3;
    uint64_t scratch[32] {};
]=] "give the ports a scratch buffer for an unconnected notify port")

# Instantiation: nothing is required.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
            const auto* mapFeature = findMatchingFeatureData<const LV2_URID_Map*> (features, LV2_URID__map);

            if (mapFeature == nullptr)
            {
                // The host doesn't provide the 'urid map' feature
                jassertfalse;
                return nullptr;
            }
]=] [=[
            // lv2apply and ecasound give no features at all: the plug-in then maps its URIs itself.
            const LV2_Feature* const noFeatures[] { nullptr };

            if (features == nullptr)
                features = noFeatures;

            auto* mapFeature = findMatchingFeatureData<const LV2_URID_Map*> (features, LV2_URID__map);

            if (mapFeature == nullptr)
                mapFeature = vorlix::lv2::ownUridMap();
]=] "map the URIs itself when the host gives no map")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
            const auto boundedBlockLength = hasFeature (features, LV2_BUF_SIZE__boundedBlockLength);

            if (! boundedBlockLength)
            {
                // The host doesn't provide the 'bounded block length' feature
                jassertfalse;
                return nullptr;
            }

            const auto* options = findMatchingFeatureData<const LV2_Options_Option*> (features, LV2_OPTIONS__options);

            if (options == nullptr)
            {
                // The host doesn't provide the 'options' feature
                jassertfalse;
                return nullptr;
            }
]=] [=[
            // Neither a bounded block length nor the options are required: run() takes any frame
            // count, in pieces of the length prepared for, the host's maximum or a default.
            constexpr int64_t defaultBlockLength = 4096;
            const auto* options = findMatchingFeatureData<const LV2_Options_Option*> (features, LV2_OPTIONS__options);
            const LV2_Options_Option noOptions[] { { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr } };

            if (options == nullptr)
                options = noOptions;
]=] "require neither the options nor a bounded block length")


# dsp.ttl: ports, not properties.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
        visitAllParameters (groupsAndSymbols, parameterVisitor);
]=] [=[
        // The parameters are described as control ports, with the plug-in's other ports.
        ignoreUnused (parameterVisitor);
]=] "describe the parameters as ports, not properties")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
        if (legacyParameters.size() != 0)
        {
            for (const auto header : { "writable", "readable" })
]=] [=[
        if ((false))
        {
            for (const auto header : { "writable", "readable" })
]=] "declare no patch:writable properties")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
              "\tlv2:optionalFeature\n"
              "\t\tlv2:hardRTCapable ;\n"
              "\tlv2:extensionData\n"
              "\t\tstate:interface ;\n"
              "\tlv2:requiredFeature\n"
              "\t\turid:map ,\n"
              "\t\topts:options ,\n"
              "\t\tbufs:boundedBlockLength ;\n";
]=] [=[
              "\tlv2:optionalFeature\n"
              "\t\tlv2:hardRTCapable ,\n"
              "\t\turid:map ,\n"
              "\t\topts:options ,\n"
              "\t\tbufs:boundedBlockLength ;\n"
              "\tlv2:extensionData\n"
              "\t\tstate:interface ;\n";
]=] "require no feature")

# A host that never connects the atom ports gets the whole plug-in through the control ports.
foreach (_vorlix_symbol IN ITEMS in out)
    _vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}"
        "              \"\\t\\tlv2:symbol \\\"${_vorlix_symbol}\\\" ;\\n\"\n"
        "              \"\\t\\tlv2:symbol \\\"${_vorlix_symbol}\\\" ;\\n\"\n              \"\\t\\tlv2:portProperty lv2:connectionOptional ;\\n\"\n"
        "make the atom port ${_vorlix_symbol} optional")
endforeach()

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
              "\t\tlv2:portProperty lv2:toggled , lv2:connectionOptional , pprop:notOnGUI ;\n"
              "\t] ;\n"
              "\topts:supportedOption\n"
]=] [=[
              "\t\tlv2:portProperty lv2:toggled , lv2:connectionOptional , pprop:notOnGUI ;\n"
              "\t]";

        vorlix::lv2::writeParameterPortsTtl (os, proc, indices.getPortIndexFor (PortKind::enabledInput) + 1);

        os << " ;\n"
              "\topts:supportedOption\n"
]=] "describe the parameters' control ports")

# The plug-in's window writes what it changed to the host's ports.
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
    void portEvent (uint32_t, uint32_t, uint32_t, const void*) {}
]=] [=[
    void portEvent (uint32_t portIndex, uint32_t size, uint32_t format, const void* buffer)
    {
        portWriter.portEvent (portIndex, size, format, buffer);
    }
]=] "note the host's port values in the window")

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
    std::unique_ptr<AudioProcessorEditor> editor;
    bool hostRequestedResize = false;
]=] [=[
    std::unique_ptr<AudioProcessorEditor> editor;
    bool hostRequestedResize = false;
    vorlix::lv2::UiPortWriter portWriter { plugin->getProcessor(), (uint32_t) plugin->getFirstParameterPort(),
                                           [this] (uint32_t index, float value) { write (index, sizeof (value), 0, &value); } };
]=] "let the window write the parameters it changes to the host's ports")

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

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}" [=[
            const auto blockSize = blockLengthOption != nullptr && blockLengthOption->type == intUrid
                                           && blockLengthOption->size == sizeof (int64_t)
                                       ? Optional<int64_t> (readUnaligned<int64_t> (blockLengthOption->value))
                                       : parser.parseNumericOption<int64_t> (blockLengthOption);
]=] [=[
            const auto blockSize = blockLengthOption == nullptr ? Optional<int64_t> (defaultBlockLength)
                                   : blockLengthOption->type == intUrid && blockLengthOption->size == sizeof (int64_t)
                                       ? Optional<int64_t> (readUnaligned<int64_t> (blockLengthOption->value))
                                       : parser.parseNumericOption<int64_t> (blockLengthOption);
]=] "prepare for a default block length when the host gives none")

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

_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}"
    "            return new LV2UIInstance { pluginUri,\n"
    "            try\n            {\n            return new LV2UIInstance { pluginUri,\n"
    "open the UI's instantiation to exceptions")
_vorlix_replace_once (_vorlix_text "${_vorlix_stock_lv2_client}"
    "                                       scaleFactor };\n        },\n"
    "                                       scaleFactor };\n            }\n            catch (...)\n            {\n                return nullptr;\n            }\n        },\n"
    "keep exceptions inside the UI's instantiation")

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
