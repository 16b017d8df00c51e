// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginHost.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <cmath>
#include <dlfcn.h>

namespace vorlix::host
{
namespace
{
using namespace Steinberg;

// Looks into VST3 bundles, hosts the plug-in in them and moves its state in and out. Vst3Module
// loads a bundle's binary directly, just to read its factory, while loadPlugin goes through JUCE's
// format classes and returns an instance. A saved state is nested: a host document holds the
// component state as text, and that holds the plug-in's own XML block, so readPluginXml and
// writePluginXml unwrap and rewrap these layers. applySettings edits that XML, and loadPreset
// checks a preset file with parsePreset before the instance sees it.
template <size_t size>
juce::String fromChars (const char8 (&text)[size])
{
    // strnlen stops at the array's size, so a field filled to its last byte without a zero is not
    // read past its end.
    return juce::String::fromUTF8 (text, (int) strnlen (text, size));
}

template <size_t size>
juce::String fromChars (const char16 (&text)[size])
{
    size_t length = 0;
    while (length < size && text[length] != 0)
        ++length;

    return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (text)),
                         length);
}

std::array<std::uint8_t, 16> toBytes (const TUID cid)
{
    std::array<std::uint8_t, 16> bytes {};
    std::memcpy (bytes.data(), cid, bytes.size());
    return bytes;
}

// PClassInfo2 and PClassInfoW have the same fields, in 8-bit and 16-bit characters.
template <typename Info>
void copyClassInfo (const Info& from, ClassInfo& entry)
{
    entry.category = fromChars (from.category);
    entry.classId = toBytes (from.cid);
    entry.name = fromChars (from.name);
    entry.subCategories = fromChars (from.subCategories);
    entry.flags = from.classFlags;
    entry.cardinality = from.cardinality;
    entry.vendor = fromChars (from.vendor);
    entry.version = fromChars (from.version);
    entry.sdkVersion = fromChars (from.sdkVersion);
}

// Asks the factory for a newer interface. A non-null result carries a reference that the caller
// must release, as readInfo does; a factory without the interface gives nullptr.
template <typename Interface>
Interface* queryFactory (IPluginFactory& factory)
{
    void* object = nullptr;
    if (factory.queryInterface (Interface::iid, &object) == kResultOk && object != nullptr)
        return static_cast<Interface*> (object);
    return nullptr;
}

constexpr std::uint32_t pluginStateMagic = 0x21324356;
// Four bytes of magic number and four of text length, both little-endian.
constexpr int pluginHeaderSize = 8;
constexpr const char* componentStateTag = "IComponent";

// Where the plug-in's own block sits in a component state: its XML text and what follows it.
struct PluginBlock
{
    juce::String xmlText;
    size_t end = 0; // one past the block's zero byte
};

// Locates the XML text in a component state: the header, then the text, then one zero byte. With a
// length of 100 the text fills bytes 8 to 107, the zero is byte 108 and end is 109; whatever
// follows belongs to the wrapper.
std::optional<PluginBlock> findPluginBlock (const juce::MemoryBlock& componentState)
{
    if (componentState.getSize() <= (size_t) pluginHeaderSize)
        return std::nullopt;

    const auto* bytes = static_cast<const char*> (componentState.getData());
    const auto magic = juce::ByteOrder::littleEndianInt (bytes);
    const auto length = (size_t) juce::ByteOrder::littleEndianInt (bytes + 4);

    // The extra 1 makes room for the zero byte, so end never points beyond the state and the
    // trailer's size cannot go negative.
    if (magic != pluginStateMagic || length == 0 || pluginHeaderSize + length + 1 > componentState.getSize())
        return std::nullopt;

    return PluginBlock { juce::String::fromUTF8 (bytes + pluginHeaderSize, (int) length), pluginHeaderSize + length + 1 };
}

// Takes the component state out of the host document. The text is in JUCE's own base64 form, which
// starts with the byte count, so it must be written with toBase64Encoding; a missing element or
// undecodable text gives no value.
std::optional<juce::MemoryBlock> componentStateOf (const juce::XmlElement& hostXml)
{
    if (auto* element = hostXml.getChildByName (componentStateTag))
    {
        juce::MemoryBlock state;
        if (state.fromBase64Encoding (element->getAllSubText()))
            return state;
    }

    return std::nullopt;
}
} // namespace

//==================================================================================================
juce::File getModuleBinary (const juce::File& bundle)
{
    return bundle.getChildFile ("Contents")
        .getChildFile ("x86_64-linux")
        .getChildFile (bundle.getFileNameWithoutExtension() + ".so");
}

juce::String classIdToHex (const std::array<std::uint8_t, 16>& classId)
{
    juce::StringArray bytes;
    // toHexString drops leading zeros, so each byte is padded: 10 becomes "0A", not "A".
    for (auto byte : classId)
        bytes.add (juce::String::toHexString ((int) byte).paddedLeft ('0', 2).toUpperCase());
    return bytes.joinIntoString (" ");
}

std::unique_ptr<Vst3Module> Vst3Module::open (const juce::File& bundle, juce::String& error)
{
    const auto binary = getModuleBinary (bundle);
    if (! binary.existsAsFile())
    {
        error = "no VST3 module binary at " + binary.getFullPathName();
        return nullptr;
    }

    // The module object exists before anything is loaded, so each early return below runs the
    // destructor, which undoes just the steps already taken.
    std::unique_ptr<Vst3Module> module (new Vst3Module());
    // RTLD_NOW resolves the library's symbols here, so a missing one is reported through dlerror
    // instead of failing at a later call; RTLD_LOCAL keeps the plug-in's symbols from satisfying
    // those of libraries loaded later.
    module->handle = dlopen (binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    if (module->handle == nullptr)
    {
        error = "cannot load " + binary.getFullPathName() + ": " + juce::String (dlerror());
        return nullptr;
    }

    using EntryProc = bool (*) (void*);
    using FactoryProc = IPluginFactory* (*) ();
    auto entry = reinterpret_cast<EntryProc> (dlsym (module->handle, "ModuleEntry"));
    auto getFactory = reinterpret_cast<FactoryProc> (dlsym (module->handle, "GetPluginFactory"));

    if (entry == nullptr || getFactory == nullptr)
    {
        error = binary.getFullPathName() + " does not export ModuleEntry and GetPluginFactory";
        return nullptr;
    }

    if (! entry (module->handle))
    {
        error = "ModuleEntry of " + binary.getFullPathName() + " failed";
        return nullptr;
    }

    // Set only after success, so the destructor calls ModuleExit just for a module that was
    // entered.
    module->entered = true;
    module->factory = getFactory();
    if (module->factory == nullptr)
    {
        error = "GetPluginFactory of " + binary.getFullPathName() + " returned no factory";
        return nullptr;
    }

    return module;
}

// Takes down in the reverse order of open: the factory's code lives in the library, so its release
// and ModuleExit must both run before dlclose unloads it.
Vst3Module::~Vst3Module()
{
    if (factory != nullptr)
        factory->release();

    if (entered)
        if (auto exitProc = reinterpret_cast<bool (*)()> (dlsym (handle, "ModuleExit")))
            exitProc();

    if (handle != nullptr)
        dlclose (handle);
}

// Copies the factory's description and class list into plain values, so the result stays usable
// after the module is unloaded. It needs a factory, which open guarantees for each module it
// returns.
FactoryInfo Vst3Module::readInfo() const
{
    FactoryInfo info;

    PFactoryInfo factoryInfo;
    if (factory->getFactoryInfo (&factoryInfo) == kResultOk)
    {
        info.vendor = fromChars (factoryInfo.vendor);
        info.url = fromChars (factoryInfo.url);
        info.email = fromChars (factoryInfo.email);
        info.flags = factoryInfo.flags;
    }

    // Older factories lack these interfaces, and then the pointers are null; otherwise each holds
    // a reference until the loop is done.
    auto* factory2 = queryFactory<IPluginFactory2> (*factory);
    auto* factory3 = queryFactory<IPluginFactory3> (*factory);

    for (int32 i = 0; i < factory->countClasses(); ++i)
    {
        ClassInfo entry;
        entry.index = (int) i;

        // The Unicode form is the one the factory flags point a host to; the others are fallbacks.
        PClassInfoW infoW;
        PClassInfo2 info2;
        PClassInfo info1;

        if (factory3 != nullptr && factory3->getClassInfoUnicode (i, &infoW) == kResultOk)
            copyClassInfo (infoW, entry);
        else if (factory2 != nullptr && factory2->getClassInfo2 (i, &info2) == kResultOk)
            copyClassInfo (info2, entry);
        else if (factory->getClassInfo (i, &info1) == kResultOk)
        {
            // The basic structure has no subcategories, flags, vendor or versions, so those fields
            // keep their defaults.
            entry.category = fromChars (info1.category);
            entry.classId = toBytes (info1.cid);
            entry.name = fromChars (info1.name);
            entry.cardinality = info1.cardinality;
        }

        // An entry is added even when all three queries fail, with only its index set, so the list
        // still has one entry for each class the factory counts.
        info.classes.push_back (entry);
    }

    if (factory3 != nullptr)
        factory3->release();
    if (factory2 != nullptr)
        factory2->release();

    return info;
}

// The module lives only for the if statement: readInfo fills the result first, then the library is
// unloaded before the caller gets it.
std::optional<FactoryInfo> readFactoryInfo (const juce::File& bundle, juce::String& error)
{
    if (auto module = Vst3Module::open (bundle, error))
        return module->readInfo();
    return std::nullopt;
}

//==================================================================================================
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle,
                                                       double sampleRate,
                                                       int blockSize,
                                                       juce::String& error)
{
    if (! bundle.isDirectory())
    {
        error = "no VST3 bundle at " + bundle.getFullPathName();
        return nullptr;
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle.getFullPathName());

    if (types.isEmpty())
    {
        error = "no VST3 plug-in found in " + bundle.getFullPathName();
        return nullptr;
    }

    // A bundle may describe several plug-ins; the first is used, and JUCE puts its own message
    // into error when creation fails.
    return format.createInstanceFromDescription (*types[0], sampleRate, blockSize, error);
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle,
                                                       double sampleRate,
                                                       int blockSize,
                                                       Layout layout,
                                                       juce::String& error)
{
    auto instance = loadPlugin (bundle, sampleRate, blockSize, error);
    if (instance == nullptr)
        return nullptr;

    const auto channels = layout == Layout::mono ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout buses;
    buses.inputBuses.add (channels);
    buses.outputBuses.add (channels);

    // The layout comes before prepareToPlay, because an instance prepares itself for the channels
    // it has then. Returning null here also destroys the instance.
    if (! instance->setBusesLayout (buses))
    {
        error = "the plug-in refuses the " + channels.getDescription() + " layout";
        return nullptr;
    }

    // Offline mode is set first so that prepareToPlay already runs with it.
    instance->setNonRealtime (true);
    instance->prepareToPlay (sampleRate, blockSize);
    return instance;
}

void pumpMessageLoop (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

bool pumpMessageLoopUntil (const std::function<bool()>& done, int limitMilliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) limitMilliseconds;

    // done is asked before the clock, so a condition already met succeeds even with a limit of 0,
    // and one met during the last pump still counts.
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;

        pumpMessageLoop (20);
    }

    return true;
}

void processInBlocks (juce::AudioPluginInstance& instance, juce::AudioBuffer<float>& buffer, int blockSize)
{
    jassert (blockSize > 0);
    juce::MidiBuffer midi;

    for (int start = 0; start < buffer.getNumSamples(); start += blockSize)
    {
        // The last block takes the rest: 1000 samples in blocks of 512 give 512 from 0 and 488
        // from 512.
        const auto length = juce::jmin (blockSize, buffer.getNumSamples() - start);
        // This buffer only refers to the caller's channels from start on, so the plug-in's output
        // lands in place without a copy.
        juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, length);
        instance.processBlock (block, midi);
    }
}

//==================================================================================================
std::unique_ptr<juce::XmlElement> readPluginXml (const juce::MemoryBlock& hostState)
{
    // Unwraps one layer at a time: host document, component state, the plug-in's block, its XML.
    // The first layer that cannot be read ends with nullptr.
    auto hostXml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    if (hostXml == nullptr)
        return nullptr;

    const auto componentState = componentStateOf (*hostXml);
    if (! componentState.has_value())
        return nullptr;

    const auto block = findPluginBlock (*componentState);
    if (! block.has_value())
        return nullptr;

    return juce::parseXML (block->xmlText);
}

// Puts xml in place of the plug-in's document and keeps the rest of the host state. An empty
// result means that some layer could not be read, which setPluginXml takes as failure.
juce::MemoryBlock writePluginXml (const juce::MemoryBlock& hostState, const juce::XmlElement& xml)
{
    auto hostXml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    if (hostXml == nullptr)
        return {};

    const auto componentState = componentStateOf (*hostXml);
    if (! componentState.has_value())
        return {};

    const auto block = findPluginBlock (*componentState);
    if (! block.has_value())
        return {};

    // The plug-in's block is rebuilt in the framework's own format; the wrapper's trailer after it
    // carries the host bypass and must come back unchanged.
    juce::MemoryBlock newComponentState;
    juce::AudioProcessor::copyXmlToBinary (xml, newComponentState);
    // end marks where the trailer starts: in a state of 125 bytes with end at 109 the last 16 are
    // carried over, wherever the new text now ends.
    newComponentState.append (static_cast<const char*> (componentState->getData()) + block->end,
                              componentState->getSize() - block->end);

    auto* element = hostXml->getChildByName (componentStateTag);
    // The reader joins all text below the element, so the old text must go before the new is
    // added.
    element->deleteAllChildElements();
    element->addTextElement (newComponentState.toBase64Encoding());

    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary (*hostXml, result);
    return result;
}

// Each call takes a new snapshot of the state. Edits to the returned document stay outside the
// plug-in until setPluginXml hands them back.
std::unique_ptr<juce::XmlElement> getPluginXml (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock state;
    instance.getStateInformation (state);
    return readPluginXml (state);
}

bool setPluginXml (juce::AudioPluginInstance& instance, const juce::XmlElement& xml)
{
    juce::MemoryBlock state;
    instance.getStateInformation (state);

    const auto changed = writePluginXml (state, xml);
    if (changed.isEmpty())
        return false;

    // setStateInformation reports nothing, so true means that the state was handed over, not that
    // the plug-in took it.
    instance.setStateInformation (changed.getData(), (int) changed.getSize());
    return true;
}

//==================================================================================================
std::uint32_t vst3ParameterNumber (const juce::String& parameterId)
{
    // The mask clears the sign bit, so a hash of -1 becomes 2147483647 and no number is negative
    // as a 32-bit integer.
    return (std::uint32_t) (parameterId.hashCode() & 0x7FFFFFFF);
}

std::uint32_t parameterNumber (const juce::AudioProcessorParameter& parameter)
{
    if (auto* withId = dynamic_cast<const juce::HostedAudioProcessorParameter*> (&parameter))
        return (std::uint32_t) withId->getParameterID().getLargeIntValue();
    return 0;
}

juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, const juce::String& parameterId)
{
    const auto number = vst3ParameterNumber (parameterId);

    for (auto* parameter : instance.getParameters())
        if (parameterNumber (*parameter) == number)
            return parameter;

    return nullptr;
}

juce::Range<double> plainRange (const juce::AudioProcessorParameter& parameter)
{
    // The plug-in's own text supplies the limits: "0 %" and "100 %" give 0 to 100. Text without a
    // leading number reads as 0.
    return { parameter.getText (0.0f, 64).getDoubleValue(), parameter.getText (1.0f, 64).getDoubleValue() };
}

bool applySettings (juce::AudioPluginInstance& instance, const Settings& settings, juce::String& error)
{
    // First pass: only checks, so an error in the last setting still leaves the plug-in as it was.
    for (const auto& [id, value] : settings.values)
    {
        auto* parameter = findParameter (instance, id);
        if (parameter == nullptr)
        {
            error = "unknown parameter ID \"" + id + "\"";
            return false;
        }

        const auto range = plainRange (*parameter);
        if (! (value >= range.getStart() && value <= range.getEnd()))
        {
            error = "value " + juce::String (value) + " for \"" + id + "\" is outside its range " + juce::String (range.getStart()) + " to " + juce::String (range.getEnd());
            return false;
        }

        // A step parameter would round a fraction silently, which a preset should not rely on.
        if (parameter->isDiscrete() && value != std::floor (value))
        {
            error = "value " + juce::String (value) + " for \"" + id + "\" must be a whole number";
            return false;
        }
    }

    auto xml = getPluginXml (instance);
    if (xml == nullptr)
    {
        error = "the plug-in's saved state holds no readable document";
        return false;
    }

    for (const auto& [id, value] : settings.values)
    {
        // A state may leave a parameter out, so a missing node is created; an ID given twice
        // writes the same node and its later value stays.
        auto* node = xml->getChildByAttribute ("id", id);
        if (node == nullptr)
        {
            node = xml->createNewChildElement ("PARAM");
            node->setAttribute ("id", id);
        }
        node->setAttribute ("value", value);
    }

    if (settings.signedMode.has_value())
        xml->setAttribute ("mode", *settings.signedMode ? "1" : "0");
    if (settings.bypass.has_value())
        xml->setAttribute ("bypass", *settings.bypass ? "1" : "0");

    if (! setPluginXml (instance, *xml))
    {
        error = "the plug-in's saved state could not be rewritten";
        return false;
    }

    return true;
}

//==================================================================================================
namespace
{
juce::String classIdToCompactHex (const std::array<std::uint8_t, 16>& classId)
{
    return classIdToHex (classId).removeCharacters (" ");
}

// Runs f with the instance's VST3 extensions; an instance of another format has none.
template <typename Function>
void withVst3Client (juce::AudioPluginInstance& instance, Function&& f)
{
    struct Visitor final : juce::ExtensionsVisitor
    {
        explicit Visitor (Function& fn)
            : function (fn)
        {
        }

        // The base class ignores other formats, so f runs only for a VST3 instance, and it runs
        // before getExtensions returns, so references it captures are still valid.
        void visitVST3Client (const VST3Client& client) override { function (client); }

        Function& function;
    };

    Visitor visitor (f);
    instance.getExtensions (visitor);
}
} // namespace

// Returns the first chunk with this ID. The pointer leads into chunks and stays valid only while
// the layout lives unchanged.
const PresetChunk* PresetLayout::find (const juce::String& id) const
{
    for (const auto& chunk : chunks)
        if (chunk.id == id)
            return &chunk;
    return nullptr;
}

// Reads a preset's header and chunk list. Bytes 0 to 3 hold the mark, 4 to 7 the version, 8 to 39
// the class ID and 40 to 47 the list's offset. Each range is checked before it is read, and a
// returned layout has its chunks inside the file and at least one "Comp" chunk.
std::optional<PresetLayout> parsePreset (const juce::MemoryBlock& file, juce::String& error)
{
    const auto* bytes = static_cast<const std::uint8_t*> (file.getData());
    const auto fileSize = (juce::int64) file.getSize();

    auto fourCC = [&] (juce::int64 offset)
    {
        return juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes + offset), 4);
    };
    auto int32At = [&] (juce::int64 offset)
    {
        return (std::int32_t) juce::ByteOrder::littleEndianInt (bytes + offset);
    };
    auto int64At = [&] (juce::int64 offset)
    {
        return (juce::int64) juce::ByteOrder::littleEndianInt64 (bytes + offset);
    };
    // Whether the range [offset, offset + size) lies inside the file, without overflow.
    auto inside = [&] (juce::int64 offset, juce::int64 size)
    {
        // Subtracting avoids the sum: in a file of 1000 bytes, offset 900 with the largest size
        // compares it with 100, where 900 plus that size would overflow.
        return offset >= 0 && size >= 0 && offset <= fileSize && size <= fileSize - offset;
    };

    if (fileSize < presetHeaderSize)
    {
        error = "truncated: " + juce::String (fileSize) + " bytes, fewer than a preset header's " + juce::String (presetHeaderSize);
        return std::nullopt;
    }

    if (std::memcmp (bytes, "VST3", 4) != 0)
    {
        error = "not a VST3 preset: the file starts with " + juce::String::toHexString (bytes, 4) + ", not \"VST3\"";
        return std::nullopt;
    }

    PresetLayout layout;
    layout.version = int32At (4);

    for (size_t i = 0; i < layout.classId.size(); ++i)
    {
        // Two digits make one byte: "A7" gives 10 * 16 + 7 = 167. A character that is no
        // hexadecimal digit gives -1.
        const auto high = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) bytes[8 + 2 * i]);
        const auto low = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) bytes[9 + 2 * i]);
        if (high < 0 || low < 0)
        {
            error = "the class ID in the header is not 32 hexadecimal digits";
            return std::nullopt;
        }
        layout.classId[i] = (std::uint8_t) (high * 16 + low);
    }

    layout.listOffset = int64At (40);
    // The list header is four letters and a 4-byte count; an entry is a four-letter ID, an 8-byte
    // offset and an 8-byte size.
    constexpr juce::int64 listHeaderSize = 8, entrySize = 20;

    if (layout.listOffset < presetHeaderSize || ! inside (layout.listOffset, listHeaderSize))
    {
        error = "truncated or damaged: the chunk list offset " + juce::String (layout.listOffset) + " lies outside the file of " + juce::String (fileSize) + " bytes";
        return std::nullopt;
    }

    if (fourCC (layout.listOffset) != "List")
    {
        error = "damaged: no chunk list at offset " + juce::String (layout.listOffset);
        return std::nullopt;
    }

    const auto count = int32At (layout.listOffset + 4);
    // count is widened before the multiplication, since 2147483647 entries of 20 bytes exceed 32
    // bits. A count of 0 passes here but fails below for want of "Comp".
    if (count < 0 || ! inside (layout.listOffset + listHeaderSize, (juce::int64) count * entrySize))
    {
        error = "truncated or damaged: a chunk list of " + juce::String (count) + " entries does not fit in the file of " + juce::String (fileSize) + " bytes";
        return std::nullopt;
    }

    for (std::int32_t i = 0; i < count; ++i)
    {
        const auto entry = layout.listOffset + listHeaderSize + i * entrySize;
        PresetChunk chunk { fourCC (entry), int64At (entry + 4), int64At (entry + 12) };

        // Chunks sit between the header and the end of the file.
        if (chunk.offset < presetHeaderSize || ! inside (chunk.offset, chunk.size))
        {
            error = "damaged: chunk \"" + chunk.id + "\" at offset " + juce::String (chunk.offset) + " of " + juce::String (chunk.size) + " bytes lies outside the file of " + juce::String (fileSize) + " bytes";
            return std::nullopt;
        }

        layout.chunks.push_back (chunk);
    }

    if (layout.find ("Comp") == nullptr)
    {
        error = "the preset holds no component state (\"Comp\" chunk)";
        return std::nullopt;
    }

    return layout;
}

// Asks the plug-in for a full preset file. An instance without a VST3 client leaves the block
// empty, which parsePreset then rejects as truncated.
juce::MemoryBlock savePreset (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock preset;
    withVst3Client (instance, [&] (const juce::ExtensionsVisitor::VST3Client& client)
                    {
                        preset = client.getPreset();
                    });
    return preset;
}

// Runs every check before setPreset, so a preset refused by one of them never reaches the plug-in.
bool loadPreset (juce::AudioPluginInstance& instance, const juce::MemoryBlock& file, juce::String& error)
{
    const auto layout = parsePreset (file, error);
    if (! layout.has_value())
        return false;

    // The instance's own preset names the class ID that the SDK's reader will insist on.
    juce::String ownError;
    const auto own = parsePreset (savePreset (instance), ownError);
    if (! own.has_value())
    {
        error = "the plug-in writes no preset of its own: " + ownError;
        return false;
    }

    if (layout->classId != own->classId)
    {
        error = "the preset belongs to another plug-in: class ID " + classIdToCompactHex (layout->classId) + ", this one is " + classIdToCompactHex (own->classId);
        return false;
    }

    // The plug-in silently ignores a state it cannot read, which would leave its defaults in place.
    const auto* component = layout->find ("Comp");
    // parsePreset has shown that this range lies inside the file and that component is not null.
    const juce::MemoryBlock componentState (static_cast<const char*> (file.getData()) + component->offset, (size_t) component->size);
    const auto block = findPluginBlock (componentState);
    // The parsed document is dropped at once; this only proves that it can be read. setPreset gets
    // the file's bytes unchanged.
    if (! block.has_value() || juce::parseXML (block->xmlText) == nullptr)
    {
        error = "the preset's component state holds no readable document of this plug-in";
        return false;
    }

    // Stays false when the instance has no VST3 client, which then counts as a refusal.
    auto loaded = false;
    withVst3Client (instance, [&] (const juce::ExtensionsVisitor::VST3Client& client)
                    {
                        loaded = client.setPreset (file);
                    });

    if (! loaded)
        error = "the plug-in refused the preset's state";
    return loaded;
}
} // namespace vorlix::host
