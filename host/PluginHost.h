// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Steinberg
{
class IPluginFactory;
}

namespace vorlix::host
{
//==================================================================================================
// The module's factory as a host reads it straight from the shared object, without JUCE.

struct ClassInfo
{
    int index = 0;
    juce::String category;
    std::array<std::uint8_t, 16> classId {};
    juce::String name;
    juce::String subCategories;
    std::uint32_t flags = 0;
    std::int32_t cardinality = 0;
    juce::String vendor;
    juce::String version;
    juce::String sdkVersion;
};

struct FactoryInfo
{
    juce::String vendor;
    juce::String url;
    juce::String email;
    std::int32_t flags = 0;
    std::vector<ClassInfo> classes;
};

// An opened VST3 module: dlopen of the bundle's shared object, ModuleEntry and GetPluginFactory.
// The destructor releases the factory, calls ModuleExit and closes the library.
class Vst3Module
{
public:
    static std::unique_ptr<Vst3Module> open (const juce::File& bundle, juce::String& error);
    ~Vst3Module();

    Steinberg::IPluginFactory& getFactory() const noexcept { return *factory; }

    // Reads the factory information and every class, through IPluginFactory2/3 where offered.
    FactoryInfo readInfo() const;

private:
    Vst3Module() = default;

    void* handle = nullptr;
    Steinberg::IPluginFactory* factory = nullptr;
    bool entered = false;

    JUCE_DECLARE_NON_COPYABLE (Vst3Module)
};

// Opens the module, reads its factory and closes it again.
std::optional<FactoryInfo> readFactoryInfo (const juce::File& bundle, juce::String& error);

// The bundle's shared object for this platform (Contents/x86_64-linux/<name>.so).
juce::File getModuleBinary (const juce::File& bundle);

// The class ID as space-separated upper-case hex bytes ("AB CD EF 01 ...").
juce::String classIdToHex (const std::array<std::uint8_t, 16>& classId);

//==================================================================================================
// Instances through JUCE's VST3 hosting, as a DAW loads them.

enum class Layout
{
    mono,
    stereo
};

// Loads the VST3 module at bundle (a .vst3 folder) the way a DAW does, and creates an instance.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle,
                                                       double sampleRate,
                                                       int blockSize,
                                                       juce::String& error);

// As loadPlugin, then sets equal input and output buses of the given layout and prepares the
// instance for playback. Returns nullptr with error set if the plug-in refuses the layout.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle,
                                                       double sampleRate,
                                                       int blockSize,
                                                       Layout layout,
                                                       juce::String& error);

// Runs the message loop for a while. Changes made through a hosted instance's parameter objects
// reach the plug-in's parameter tree only on its message-thread timer.
void pumpMessageLoop (int milliseconds);

// Runs the message loop until done() holds or the time limit runs out; true when it holds. For
// waiting on an effect whose timing the machine's load decides.
bool pumpMessageLoopUntil (const std::function<bool()>& done, int limitMilliseconds = 10000);

// Processes buffer in place in consecutive blocks of at most blockSize frames (the last one may be
// shorter). The buffer needs as many channels as the instance's larger side.
void processInBlocks (juce::AudioPluginInstance& instance, juce::AudioBuffer<float>& buffer, int blockSize);

//==================================================================================================
// The plug-in's own saved-state block inside JUCE's hosted VST3 state. The hosted state is XML
// whose IComponent element holds, base64, the component state: the plug-in's block (magic, length,
// XML text, zero byte) followed by the VST3 wrapper's own trailer.

// The plug-in's XML document from a hosted state, or nullptr if it holds none.
std::unique_ptr<juce::XmlElement> readPluginXml (const juce::MemoryBlock& hostState);

// A copy of hostState whose plug-in document is replaced by xml; the wrapper's trailer and the
// controller state are kept. Returns an empty block if hostState holds no plug-in block.
juce::MemoryBlock writePluginXml (const juce::MemoryBlock& hostState, const juce::XmlElement& xml);

std::unique_ptr<juce::XmlElement> getPluginXml (juce::AudioPluginInstance& instance);
bool setPluginXml (juce::AudioPluginInstance& instance, const juce::XmlElement& xml);

//==================================================================================================
// Parameters by the plug-in's string IDs.

// The VST3 parameter number that JUCE's wrapper gives the parameter with this ID.
std::uint32_t vst3ParameterNumber (const juce::String& parameterId);

// The hosted parameter for a string ID such as "PRE GAIN", or nullptr.
juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, const juce::String& parameterId);

// The hosted parameter's VST3 parameter number.
std::uint32_t parameterNumber (const juce::AudioProcessorParameter& parameter);

// The plain range, read from the plug-in's own value text at normalised 0 and 1.
juce::Range<double> plainRange (const juce::AudioProcessorParameter& parameter);

// Settings as a host preset carries them: plain parameter values by ID and the two switches
// ("mode" and "bypass" on the document's root); a switch without a value is left as it is.
struct Settings
{
    std::vector<std::pair<juce::String, double>> values;
    std::optional<bool> signedMode;
    std::optional<bool> bypass;
};

// Checks every ID and value against the hosted parameters, then writes them and the switches into
// the plug-in's saved state and restores it. Returns false with error set and changes nothing when
// an ID is unknown or a value lies outside its parameter's range.
bool applySettings (juce::AudioPluginInstance& instance, const Settings& settings, juce::String& error);

//==================================================================================================
// VST3 preset files (.vstpreset): the header "VST3", an int32 version, the component's class ID as
// 32 ASCII hex digits and the int64 offset of the chunk list; the chunks ("Comp" holds the
// component state, "Cont" the controller state); and the list "List": an int32 count, then per
// entry a 4-byte ID, an int64 offset and an int64 size. All numbers are little-endian.

struct PresetChunk
{
    juce::String id;
    juce::int64 offset = 0;
    juce::int64 size = 0;
};

struct PresetLayout
{
    std::int32_t version = 0;
    std::array<std::uint8_t, 16> classId {};
    juce::int64 listOffset = 0;
    std::vector<PresetChunk> chunks;

    const PresetChunk* find (const juce::String& id) const;
};

constexpr int presetHeaderSize = 48;

// Reads and checks the layout of a preset file: a header of the right magic with a class ID of hex
// digits, a chunk list inside the file, every chunk inside the file and a component state among
// them. Returns nothing, with a one-line error, for a file that breaks any of these.
std::optional<PresetLayout> parsePreset (const juce::MemoryBlock& file, juce::String& error);

// The instance's current state as a preset file, written by JUCE's hosting (the SDK's own writer).
juce::MemoryBlock savePreset (juce::AudioPluginInstance& instance);

// Checks file with parsePreset, against the instance's own component class ID and for a readable
// plug-in document in its component state, then hands it to the instance. Returns false with a
// one-line error, and leaves the instance unchanged, when the file is malformed, belongs to another
// plug-in, holds no state the plug-in can read, or the plug-in refuses it.
bool loadPreset (juce::AudioPluginInstance& instance, const juce::MemoryBlock& file, juce::String& error);
} // namespace vorlix::host
