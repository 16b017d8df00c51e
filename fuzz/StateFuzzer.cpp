// Arbitrary bytes into setStateInformation of a processor that holds a distinctive state, then a
// block processed and the state saved again. A block the restore rules reject must leave the saved
// bytes exactly as they were; an accepted one must leave every parameter inside its range, the
// masks agreeing with the bit modes, the switches as the document says, and a saved state that
// restores into a fresh instance to the same settings.
#include "PluginProcessor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace
{
void require (bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf (stderr, "state fuzzer: %s\n", what);
    std::abort();
}

// Every parameter away from its default and both switches on, so that a change of any one of them
// by a rejected block shows in the saved bytes.
const char* const baselineXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<Parameters mode=\"1\" bypass=\"1\">"
    "<PARAM id=\"BIT 8\" value=\"2\"/><PARAM id=\"BIT 7\" value=\"3\"/><PARAM id=\"BIT 6\" value=\"2\"/>"
    "<PARAM id=\"BIT 5\" value=\"3\"/><PARAM id=\"BIT 4\" value=\"2\"/><PARAM id=\"BIT 3\" value=\"3\"/>"
    "<PARAM id=\"BIT 2\" value=\"2\"/><PARAM id=\"BIT 1\" value=\"3\"/>"
    "<PARAM id=\"PRE GAIN\" value=\"1.5\"/><PARAM id=\"POST GAIN\" value=\"0.25\"/>"
    "<PARAM id=\"BLEND\" value=\"0.75\"/></Parameters>";

juce::MemoryBlock save (VorlixAudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return block;
}

// The XML text of a saved block, for the report of a failure.
juce::String text (const juce::MemoryBlock& block)
{
    return block.getSize() > 9 ? juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) block.getSize() - 9) : juce::String();
}

void processOneBlock (VorlixAudioProcessor& processor)
{
    juce::AudioBuffer<float> buffer (2, 64);
    for (int k = 0; k < buffer.getNumSamples(); ++k)
    {
        buffer.setSample (0, k, std::sin ((float) k * 0.2f));
        buffer.setSample (1, k, 0.5f - (float) k / 64.0f);
    }
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    for (int channel = 0; channel < 2; ++channel)
        for (int k = 0; k < buffer.getNumSamples(); ++k)
        {
            const auto y = buffer.getSample (channel, k);
            require (processor.bypassed || (y >= -1.0f && y <= 1.0f), "output outside [-1, 1]");
        }
}

// XML text is valid UTF-8 up to its end (or up to a zero byte, where the text ends): every
// sequence complete and in its shortest form, with continuation bytes where they belong, no
// surrogates, and nothing above U+10FFFF.
bool isUtf8 (const std::uint8_t* text, size_t length)
{
    for (size_t i = 0; i < length && text[i] != 0;)
    {
        const auto lead = text[i];
        const size_t extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1
                                           : (lead & 0xF0) == 0xE0   ? 2
                                           : (lead & 0xF8) == 0xF0   ? 3
                                                                     : 9;
        if (extra == 9 || (extra > 0 && i + extra >= length))
            return false;

        std::uint32_t code = extra == 0 ? lead : (std::uint32_t) (lead & (0x3F >> extra));
        for (size_t k = 1; k <= extra; ++k)
        {
            if ((text[i + k] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (text[i + k] & 0x3Fu);
        }

        const std::uint32_t shortest[] = { 0, 0x80, 0x800, 0x10000 };
        if (code > 0x10FFFF || code < shortest[extra] || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// XML forbids an attribute twice in one element; JUCE's parser keeps both, so the plug-in refuses
// such a document.
bool repeatsAnAttribute (const juce::XmlElement& element)
{
    juce::StringArray names;
    for (int i = 0; i < element.getNumAttributes(); ++i)
    {
        const auto name = element.getAttributeName (i);
        if (names.contains (name))
            return true;
        names.add (name);
    }

    for (auto* child : element.getChildIterator())
        if (repeatsAnAttribute (*child))
            return true;
    return false;
}

// The restore rules for the envelope: more than 8 bytes, the magic number, a length field above 0,
// then XML text of at most that length whose root tag is the state type up to letter case.
std::unique_ptr<juce::XmlElement> acceptedDocument (const std::uint8_t* data, size_t size)
{
    if (size <= 8)
        return nullptr;

    const auto word = [data] (int offset)
    {
        return (std::uint32_t) data[offset] | ((std::uint32_t) data[offset + 1] << 8) | ((std::uint32_t) data[offset + 2] << 16) | ((std::uint32_t) data[offset + 3] << 24);
    };

    const auto length = (std::int32_t) word (4);
    if (word (0) != 0x21324356u || length <= 0)
        return nullptr;

    const auto available = (std::int64_t) size - 8;
    const auto textLength = (size_t) std::min<std::int64_t> (available, length);
    if (! isUtf8 (data + 8, textLength))
        return nullptr;

    // A processing instruction after the declaration would hang JUCE's parser, and the plug-in
    // refuses such text: the declaration may open it, and "<?" may appear nowhere else.
    const std::string body (reinterpret_cast<const char*> (data + 8), strnlen (reinterpret_cast<const char*> (data + 8), textLength));
    const auto start = body.find_first_not_of (" \t\r\n");
    const auto declarationEnd = (start != std::string::npos && body.compare (start, 2, "<?") == 0) ? start + 2 : 0;
    if (body.find ("<?", declarationEnd) != std::string::npos)
        return nullptr;

    auto xml = juce::parseXML (juce::String::fromUTF8 (reinterpret_cast<const char*> (data + 8), (int) textLength));

    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase ("Parameters") || repeatsAnAttribute (*xml))
        return nullptr;

    return xml;
}

// A switch attribute read as a boolean the framework's way: its leading integer, which the
// framework reads with the C library's atoi (white space, a sign, and a saturated long cut to an
// int), is not 0, or the text is true or yes in any case; a missing attribute is false.
bool switchValue (const juce::XmlElement& root, const char* name)
{
    if (! root.hasAttribute (name))
        return false;

    const auto text = root.getStringAttribute (name);
    const auto leading = (int) std::strtol (text.toRawUTF8(), nullptr, 10);
    return leading != 0 || text.trim().equalsIgnoreCase ("true") || text.trim().equalsIgnoreCase ("yes");
}

void checkParameters (VorlixAudioProcessor& processor)
{
    std::uint8_t flips = 0, clears = 0;

    for (int bit = 1; bit <= 8; ++bit)
    {
        const auto id = VorlixAudioProcessor::bitParameterId (bit);
        const float value = processor.valueTreeState.getRawParameterValue (id)->load();
        require (value == 1.0f || value == 2.0f || value == 3.0f, "bit parameter not 1, 2 or 3");
        require (processor.bitModes[(size_t) bit - 1] == (int) value, "bit mode differs from its parameter");

        if (value == 2.0f)
            flips |= (std::uint8_t) (1u << (bit - 1));
        if (value == 3.0f)
            clears |= (std::uint8_t) (1u << (bit - 1));
    }

    require (processor.flipMask == flips && processor.clearMask == clears, "masks differ from the bit modes");

    const struct
    {
        const char* id;
        float upper;
        const std::atomic<float>& workingCopy;
    } gains[] = { { "PRE GAIN", 2.0f, processor.preGain },
                  { "POST GAIN", 2.0f, processor.postGain },
                  { "BLEND", 1.0f, processor.blend } };

    for (const auto& gain : gains)
    {
        const float value = processor.valueTreeState.getRawParameterValue (gain.id)->load();
        require (value >= 0.0f && value <= gain.upper, "gain parameter outside its range");
        require (gain.workingCopy.load() == value, "working copy differs from its parameter");
    }

    for (auto* parameter : processor.getParameters())
    {
        const float normalised = parameter->getValue();
        require (normalised >= 0.0f && normalised <= 1.0f, "normalised value outside [0, 1]");
    }
}

std::unique_ptr<VorlixAudioProcessor> baselineProcessor()
{
    auto processor = std::make_unique<VorlixAudioProcessor>();
    auto baseline = juce::parseXML (baselineXml);
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*baseline, block);
    processor->setStateInformation (block.getData(), (int) block.getSize());
    require (processor->signedMode && processor->bypassed && processor->clearMask == 0x55, "baseline not restored");
    return processor;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The value tree state's timer wants a message manager; this thread stands in as its thread.
    juce::MessageManager::getInstance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (size > (size_t) std::numeric_limits<int>::max())
        return -1;

    auto processor = baselineProcessor();
    const auto before = save (*processor);
    const auto document = acceptedDocument (data, size);

    processor->setStateInformation (data, (int) size);
    processOneBlock (*processor);
    const auto after = save (*processor);

    if (document == nullptr)
    {
        require (after == before, "a rejected block changed the saved state");
        require (processor->signedMode && processor->bypassed, "a rejected block changed a switch");
        return 0;
    }

    checkParameters (*processor);

    require (processor->signedMode == switchValue (*document, "mode"), "mode switch differs from the document");
    require (processor->bypassed == switchValue (*document, "bypass"), "bypass switch differs from the document");

    // Restored into a fresh instance, the saved state gives the same settings and the same bytes.
    VorlixAudioProcessor fresh;
    fresh.setStateInformation (after.getData(), (int) after.getSize());
    processOneBlock (fresh);
    for (int index = 0; index < processor->getParameters().size(); ++index)
    {
        const auto original = processor->getParameters()[index]->getValue();
        const auto restored = fresh.getParameters()[index]->getValue();
        if (original != restored)
            std::fprintf (stderr, "%s: %g, restored %g from:\n%s\n", processor->getParameters()[index]->getName (100).toRawUTF8(), (double) original, (double) restored, text (after).toRawUTF8());
        require (original == restored, "a parameter does not survive a save and restore");
    }
    require (fresh.signedMode == processor->signedMode && fresh.bypassed == processor->bypassed,
             "switches do not survive a save and restore");
    if (save (fresh) != after)
        std::fprintf (stderr, "saved:\n%s\nrestored and saved:\n%s\n", text (after).toRawUTF8(), text (save (fresh)).toRawUTF8());
    require (save (fresh) == after, "the first save does not restore to the same bytes");

    const auto second = save (fresh);
    VorlixAudioProcessor third;
    third.setStateInformation (second.getData(), (int) second.getSize());
    const auto again = save (third);
    if (again != second)
        std::fprintf (stderr, "saved:\n%s\nrestored and saved:\n%s\n", text (second).toRawUTF8(), text (again).toRawUTF8());
    require (again == second, "a saved state does not restore to the same bytes");
    return 0;
}
