// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary bytes into the state check and into setStateInformation of a processor that holds a
// distinctive state, then a block processed and the state saved again. The check must accept
// exactly the blocks that the restore rules written out here accept. A block it rejects must leave
// the saved bytes exactly as they were; an accepted one must become the processor's tree, leave
// every parameter inside its range, the masks agreeing with the bit modes, the switches as the
// document says, and a saved state that restores into a fresh instance to the same settings.
//
// Building a processor and its parameter tree costs more than the rest of an execution, so the
// instances live across inputs and are brought back to a known state, checked, before each one.
#include "PluginProcessor.h"
#include "StateCheck.h"

#include <expat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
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
        const auto& name = element.getAttributeName (i);
        if (names.contains (name))
            return true;
        names.add (name);
    }

    for (auto* child : element.getChildIterator())
        if (repeatsAnAttribute (*child))
            return true;
    return false;
}

// Whether any element has an attribute named "base64:...", which the framework's tree would decode
// as a binary block; the plug-in's state holds none and refuses such a document.
bool hasBinaryAttribute (const juce::XmlElement& element)
{
    for (int i = 0; i < element.getNumAttributes(); ++i)
        if (element.getAttributeName (i).startsWith ("base64:"))
            return true;

    for (auto* child : element.getChildIterator())
        if (hasBinaryAttribute (*child))
            return true;
    return false;
}

// The depth and the number of elements of a document.
struct Shape
{
    int depth = 0, elements = 0;
};

// Well-formed XML as expat reads it, with no document type declaration, and the document's shape.
// The limits are the plug-in's; the parse stops at the first element past them.
std::optional<Shape> wellFormedShape (const char* text, size_t length, int elementLimit)
{
    struct Walk
    {
        XML_Parser parser;
        int elementLimit;
        int depth = 0;
        Shape shape;
        bool refused = false;
    };

    const auto parser = XML_ParserCreate ("UTF-8");
    Walk walk { parser, elementLimit, 0, {}, false };
    XML_SetUserData (parser, &walk);
    XML_SetElementHandler (
        parser,
        [] (void* data, const XML_Char*, const XML_Char**)
        {
            auto& w = *static_cast<Walk*> (data);
            w.shape.depth = std::max (w.shape.depth, ++w.depth);
            if (w.shape.depth > vorlix::maxStateDepth || ++w.shape.elements > w.elementLimit)
            {
                w.refused = true;
                XML_StopParser (w.parser, XML_FALSE);
            }
        },
        [] (void* data, const XML_Char*)
        {
            --static_cast<Walk*> (data)->depth;
        });
    XML_SetStartDoctypeDeclHandler (parser,
                                    [] (void* data, const XML_Char*, const XML_Char*, const XML_Char*, int)
                                    {
                                        auto& w = *static_cast<Walk*> (data);
                                        w.refused = true;
                                        XML_StopParser (w.parser, XML_FALSE);
                                    });
    const auto status = XML_Parse (parser, text, (int) length, XML_TRUE);
    XML_ParserFree (parser);
    if (status != XML_STATUS_OK || walk.refused)
        return std::nullopt;
    return walk.shape;
}

Shape shapeOf (const juce::XmlElement& element)
{
    Shape shape { 1, 1 };
    for (auto* child : element.getChildIterator())
        if (! child->isTextElement())
        {
            const auto below = shapeOf (*child);
            shape.depth = std::max (shape.depth, below.depth + 1);
            shape.elements += below.elements;
        }
    return shape;
}

// What every later save keeps beyond the plug-in's own: the tree as restored, without the first
// node of each parameter where it holds nothing but its ID and value, and without the IDs and
// values of the others. It must stay within the limits with room for the plug-in's own nodes.
bool extraWithinLimits (const juce::XmlElement& document, const juce::StringArray& parameterIds)
{
    auto tree = juce::ValueTree::fromXml (document);
    juce::StringArray seen;
    for (int i = 0; i < tree.getNumChildren();)
    {
        auto child = tree.getChild (i);
        const auto id = child["id"].toString();
        if (! parameterIds.contains (id))
        {
            ++i;
            continue;
        }
        if (seen.contains (id))
        {
            tree.removeChild (i, nullptr);
            continue;
        }
        seen.add (id);
        child.removeProperty ("id", nullptr);
        child.removeProperty ("value", nullptr);
        if (child.getType().toString() == "PARAM" && child.getNumProperties() == 0 && child.getNumChildren() == 0)
            tree.removeChild (i, nullptr);
        else
            ++i;
    }

    const auto xml = tree.createXml();
    return shapeOf (*xml).elements <= vorlix::maxStateElements && (int) xml->toString (juce::XmlElement::TextFormat().singleLine()).getNumBytesAsUTF8() <= vorlix::maxStateTextBytes - 8192;
}

// The restore rules for the envelope: more than 8 bytes, the magic number, a length field above 0,
// then XML text of at most that length whose root tag is the state type up to letter case.
std::unique_ptr<juce::XmlElement> acceptedDocument (const std::uint8_t* data, size_t size, const juce::StringArray& parameterIds)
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

    // At most the plug-in's size and shape, and well-formed without a document type declaration,
    // before the framework's recursive parser may see it; white space before the declaration is
    // allowed, as the framework skips it.
    if (body.size() > (size_t) vorlix::maxStateTextBytes)
        return nullptr;
    const auto from = start == std::string::npos ? body.size() : start;
    const auto shape = wellFormedShape (body.data() + from, body.size() - from, vorlix::maxStateElements + parameterIds.size());
    if (! shape.has_value())
        return nullptr;

    auto xml = juce::parseXML (juce::String::fromUTF8 (reinterpret_cast<const char*> (data + 8), (int) textLength));

    // Expat and the framework see the same elements in a well-formed document.
    require (xml == nullptr || (shapeOf (*xml).depth == shape->depth && shapeOf (*xml).elements == shape->elements),
             "the framework's parser sees another shape than expat");

    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase ("Parameters") || repeatsAnAttribute (*xml) || hasBinaryAttribute (*xml) || ! extraWithinLimits (*xml, parameterIds))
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

    const auto& text = root.getStringAttribute (name);
    const auto leading = (int) std::strtol (text.toRawUTF8(), nullptr, 10);
    return leading != 0 || text.trim().equalsIgnoreCase ("true") || text.trim().equalsIgnoreCase ("yes");
}

void checkParameters (VorlixAudioProcessor& processor)
{
    std::uint8_t flips = 0, clears = 0;

    for (int bit = 1; bit <= 8; ++bit)
    {
        const auto id = vorlix::params::idOfBit (bit - 1);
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

// The restored tree is the checked one: its root with the same type and attributes, then its nodes
// in order, each as it was but for the "value" of a parameter's node, which holds what the
// parameter took; after them a node for each parameter that the document lacks.
void checkRestoredTree (const juce::ValueTree& checked, const juce::ValueTree& restored, const juce::StringArray& parameterIds)
{
    const auto sameProperties = [] (const juce::ValueTree& a, const juce::ValueTree& b, bool ignoreValue)
    {
        static const juce::Identifier value { "value" };
        const auto counted = [&] (const juce::ValueTree& t)
        {
            return t.getNumProperties() - (ignoreValue && t.hasProperty (value) ? 1 : 0);
        };

        if (counted (a) != counted (b))
            return false;
        for (int i = 0; i < a.getNumProperties(); ++i)
        {
            const auto name = a.getPropertyName (i);
            if (! (ignoreValue && name == value) && (! b.hasProperty (name) || b[name] != a[name]))
                return false;
        }
        return true;
    };

    require (restored.getType() == checked.getType() && sameProperties (checked, restored, false), "the restored root differs from the checked one");
    require (restored.getNumChildren() >= checked.getNumChildren(), "the restored tree lost nodes of the checked one");

    juce::StringArray present;
    for (int i = 0; i < checked.getNumChildren(); ++i)
    {
        const auto node = checked.getChild (i);
        const auto kept = restored.getChild (i);
        const auto id = node["id"].toString();
        const bool isParameter = parameterIds.contains (id);

        if (isParameter)
            present.add (id);
        require (kept.getType() == node.getType() && sameProperties (node, kept, isParameter), "a restored node differs from the checked one");
        require (! isParameter || kept.hasProperty ("value"), "a parameter's node has no value after the restore");

        // Below the top level nothing is the value tree state's.
        require (node.getNumChildren() == kept.getNumChildren(), "a restored node has other children than the checked one");
        for (int k = 0; k < node.getNumChildren(); ++k)
            require (node.getChild (k).isEquivalentTo (kept.getChild (k)), "a restored node has other children than the checked one");
    }

    for (int i = checked.getNumChildren(); i < restored.getNumChildren(); ++i)
    {
        const auto id = restored.getChild (i)["id"].toString();
        require (parameterIds.contains (id) && ! present.contains (id), "the restore added a node that is not a missing parameter's");
        present.add (id);
    }
    require (present.size() == parameterIds.size(), "a parameter has no node after the restore");
}

juce::MemoryBlock blockOf (const char* xmlText)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (xmlText), block);
    return block;
}

juce::MemoryBlock newInstanceState()
{
    VorlixAudioProcessor brandNew;
    return save (brandNew);
}

// An instance that lives across inputs. reset() installs a copy of a known checked tree (no XML to
// parse again) and the run-time state that no block holds, then checks that the tree and the
// switches are exactly those of the first reset, so that what one input leaves behind never
// reaches the next.
struct ReusedInstance
{
    ReusedInstance (const juce::MemoryBlock& block, bool switchesOn)
        : known (checkedTree (block)),
          switches (switchesOn)
    {
        reset();
        expected = processor.valueTreeState.state.createCopy();
        saved = save (processor);
    }

    static juce::ValueTree checkedTree (const juce::MemoryBlock& block)
    {
        VorlixAudioProcessor any;
        const auto tree = vorlix::readStateBlock (block.getData(), (int) block.getSize(), "Parameters", any.getParameterIds());
        require (tree.has_value(), "a known state rejected");
        return *tree;
    }

    VorlixAudioProcessor& reset()
    {
        processor.restoreState (known.createCopy());
        processor.lastSample = 0.0f;
        processor.silenceCount = 0.0f;
        processor.lastByte = 0;
        require (processor.signedMode == switches && processor.bypassed == switches, "an instance's switches not reset");
        require (! expected.isValid() || processor.valueTreeState.state.isEquivalentTo (expected), "an instance's state not reset");
        return processor;
    }

    VorlixAudioProcessor processor;
    juce::ValueTree known, expected;
    juce::MemoryBlock saved; // the bytes of the reset state
    bool switches;
};

struct Instances
{
    // Every parameter away from its default and both switches on: the instance that takes the input.
    ReusedInstance subject { blockOf (baselineXml), true };
    // The state of a new instance, for the restores of the saved result.
    ReusedInstance fresh { newInstanceState(), false };
    ReusedInstance third { newInstanceState(), false };
};

// Made once and kept until the process ends, like the message manager.
Instances* instances = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The value tree state's timer wants a message manager; this thread stands in as its thread.
    juce::MessageManager::getInstance();
    instances = new Instances();

    // The reset states are the ones they stand for: the baseline as written, and a new instance.
    require (instances->subject.processor.clearMask == 0x55 && instances->subject.processor.flipMask == 0xAA, "baseline not restored");
    require (save (instances->fresh.reset()) == newInstanceState(), "a reset instance differs from a new one");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (size > (size_t) std::numeric_limits<int>::max())
        return -1;

    auto& processor = instances->subject.reset();
    const auto& before = instances->subject.saved;
    const auto document = acceptedDocument (data, size, processor.getParameterIds());
    const auto checked = vorlix::readStateBlock (data, (int) size, "Parameters", processor.getParameterIds());
    require (checked.has_value() == (document != nullptr), "the state check and the restore rules disagree");

    processor.setStateInformation (data, (int) size);
    if (checked.has_value())
        checkRestoredTree (*checked, processor.valueTreeState.copyState(), processor.getParameterIds());
    processOneBlock (processor);
    const auto after = save (processor);

    if (document == nullptr)
    {
        require (after == before, "a rejected block changed the saved state");
        require (processor.signedMode && processor.bypassed, "a rejected block changed a switch");
        return 0;
    }

    checkParameters (processor);

    require (processor.signedMode == switchValue (*document, "mode"), "mode switch differs from the document");
    require (processor.bypassed == switchValue (*document, "bypass"), "bypass switch differs from the document");

    // Restored into a fresh instance, the saved state gives the same settings and the same bytes.
    auto& fresh = instances->fresh.reset();
    fresh.setStateInformation (after.getData(), (int) after.getSize());
    processOneBlock (fresh);
    for (int index = 0; index < processor.getParameters().size(); ++index)
    {
        const auto original = processor.getParameters()[index]->getValue();
        const auto restored = fresh.getParameters()[index]->getValue();
        if (original != restored)
            std::fprintf (stderr, "%s: %g, restored %g from:\n%s\n", processor.getParameters()[index]->getName (100).toRawUTF8(), (double) original, (double) restored, text (after).toRawUTF8());
        require (original == restored, "a parameter does not survive a save and restore");
    }
    require (fresh.signedMode == processor.signedMode && fresh.bypassed == processor.bypassed,
             "switches do not survive a save and restore");
    const auto second = save (fresh);
    if (second != after)
        std::fprintf (stderr, "saved:\n%s\nrestored and saved:\n%s\n", text (after).toRawUTF8(), text (second).toRawUTF8());
    require (second == after, "the first save does not restore to the same bytes");

    auto& third = instances->third.reset();
    third.setStateInformation (second.getData(), (int) second.getSize());
    const auto again = save (third);
    if (again != second)
        std::fprintf (stderr, "saved:\n%s\nrestored and saved:\n%s\n", text (second).toRawUTF8(), text (again).toRawUTF8());
    require (again == second, "a saved state does not restore to the same bytes");
    return 0;
}
