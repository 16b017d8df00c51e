// SPDX-License-Identifier: GPL-3.0-or-later
#include "StateCheck.h"

#include <expat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

namespace vorlix
{
namespace
{
const juce::Identifier valueProperty { "value" };
const juce::Identifier idProperty { "id" };

// UTF-8 as the standard defines it, up to the length or a zero byte: no overlong forms, no
// surrogates, nothing above U+10FFFF. JUCE's own check lets overlong forms through, its parser
// turns them into characters that its writer then saves as invalid bytes, and the saved state
// would no longer restore.
bool isStrictUtf8 (const char* text, int length)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*> (text);

    for (int i = 0; i < length && bytes[i] != 0;)
    {
        const auto lead = bytes[i];
        int extra = 0;
        std::uint8_t low = 0x80, high = 0xBF; // allowed range of the first continuation byte

        if (lead < 0x80)
            extra = 0;
        else if (lead >= 0xC2 && lead <= 0xDF)
            extra = 1;
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            extra = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            extra = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        else
            return false;

        if (i + extra >= length && extra > 0)
            return false;

        for (int k = 1; k <= extra; ++k)
        {
            const auto byte = bytes[i + k];
            if (k == 1 ? (byte < low || byte > high) : (byte < 0x80 || byte > 0xBF))
                return false;
        }

        i += extra + 1;
    }

    return true;
}

// JUCE's XML parser loops for ever on a processing instruction followed by text inside an element
// ("<a><?p?>t</a>"). Saved states hold none but the XML declaration at the start, so any later
// "<?" (which well-formed XML cannot have in text or attribute values), or a declaration after
// anything but XML white space, marks a block to ignore.
bool hasLaterProcessingInstruction (const char* text, int length)
{
    int i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;

    int searchFrom = i;
    if (i + 1 < length && text[i] == '<' && text[i + 1] == '?')
        searchFrom = i + 2;

    for (int k = searchFrom; k + 1 < length && text[k] != 0; ++k)
        if (text[k] == '<' && text[k + 1] == '?')
            return true;

    return false;
}

bool isXmlSpace (char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The framework's XML parser recurses once per level and takes time that grows faster than the
// text, so a deep or huge document would overflow the host's stack or stall it. Expat reads the
// text without recursion and stops at the first element past a limit, before the framework's
// parser sees any of it. It also refuses text that is not well-formed, where the framework's
// parser guesses, and a document type declaration, whose entities could expand into elements.
class StructureCheck
{
public:
    // elementLimit leaves room beside maxStateElements for the nodes the restore adds.
    static bool accepts (const char* text, int length, int elementLimit)
    {
        // The framework skips XML white space before the declaration; expat wants none.
        int start = 0;
        while (start < length && isXmlSpace (text[start]))
            ++start;

        StructureCheck check;
        // The text is UTF-8 whatever its declaration says, as the framework reads it.
        const auto parser = XML_ParserCreate ("UTF-8");
        if (parser == nullptr)
            return false;

        check.parser = parser;
        check.elementLimit = elementLimit;
        XML_SetUserData (parser, &check);
        XML_SetElementHandler (parser, startElement, endElement);
        XML_SetStartDoctypeDeclHandler (parser, startDoctype);
        const auto status = XML_Parse (parser, text + start, length - start, XML_TRUE);
        XML_ParserFree (parser);
        return status == XML_STATUS_OK && ! check.refused;
    }

private:
    static void refuse (StructureCheck& check)
    {
        check.refused = true;
        XML_StopParser (check.parser, XML_FALSE);
    }

    static void XMLCALL startElement (void* data, const XML_Char*, const XML_Char** attributes)
    {
        auto& check = *static_cast<StructureCheck*> (data);
        if (++check.depth > maxStateDepth || ++check.elements > check.elementLimit)
            return refuse (check);

        // The framework's tree reads an attribute named "base64:..." as a binary block, with a
        // decoder that takes any size prefix to an allocation (a negative one throws); the
        // plug-in's state holds none.
        for (auto** a = attributes; *a != nullptr; a += 2)
            if (std::strncmp (*a, "base64:", 7) == 0)
                return refuse (check);
    }

    static void XMLCALL endElement (void* data, const XML_Char*)
    {
        --static_cast<StructureCheck*> (data)->depth;
    }

    static void XMLCALL startDoctype (void* data, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        refuse (*static_cast<StructureCheck*> (data));
    }

    XML_Parser parser = nullptr;
    int depth = 0, elements = 0, elementLimit = 0;
    bool refused = false;
};

// XML allows an attribute only once per element, but JUCE's parser keeps every copy, and the tree
// built from it would restore one value and save another; such a document is malformed.
bool hasRepeatedAttribute (const juce::XmlElement& element)
{
    std::vector<juce::String> names;
    names.reserve ((size_t) element.getNumAttributes());
    for (int i = 0; i < element.getNumAttributes(); ++i)
        names.push_back (element.getAttributeName (i));

    std::sort (names.begin(), names.end());
    if (std::adjacent_find (names.begin(), names.end()) != names.end())
        return true;

    for (auto* child : element.getChildIterator())
        if (hasRepeatedAttribute (*child))
            return true;

    return false;
}

// A value text of "nan" reads as NaN, which the parameters' range handling lets through; such a
// value is treated as missing, so the parameter takes its default. A second node for the same
// parameter is dropped: the first is the one restored, and the value tree state would otherwise
// attach the parameter to whichever of them changed last.
void sanitise (juce::ValueTree& tree, const juce::StringArray& parameterIds)
{
    std::set<juce::String> seen;
    for (int i = 0; i < tree.getNumChildren();)
    {
        auto child = tree.getChild (i);
        const auto id = child[idProperty].toString();

        if (parameterIds.contains (id) && ! seen.insert (id).second)
        {
            tree.removeChild (i, nullptr);
            continue;
        }

        if (child.hasProperty (valueProperty) && std::isnan (static_cast<double> (child[valueProperty])))
            child.removeProperty (valueProperty, nullptr);
        ++i;
    }
}

// Every later save writes the tree again, with a node and a value of the plug-in's own for each
// parameter, and escaping can make the text several times longer than it came. What the restore
// keeps beyond those nodes and values is the same in every later save, so it alone is held to the
// limits, with room for the plug-in's own nodes beside it: a state accepted once is accepted again
// after any number of saves, and one that would not be is refused while the settings it would
// replace are still there.
bool extraFitsLimits (const juce::ValueTree& tree, const juce::StringArray& parameterIds)
{
    constexpr int roomForOwnNodes = 8192;
    static const juce::Identifier parameterType { "PARAM" };

    auto extra = tree.createCopy();
    for (int i = extra.getNumChildren(); --i >= 0;)
    {
        auto child = extra.getChild (i);
        if (! parameterIds.contains (child[idProperty].toString()))
            continue;

        child.removeProperty (idProperty, nullptr);
        child.removeProperty (valueProperty, nullptr);
        if (child.hasType (parameterType) && child.getNumProperties() == 0 && child.getNumChildren() == 0)
            extra.removeChild (i, nullptr);
    }

    int elements = 0;
    const std::function<void (const juce::ValueTree&)> count = [&] (const juce::ValueTree& node)
    {
        ++elements;
        for (const auto& child : node)
            count (child);
    };
    count (extra);

    const auto text = extra.toXmlString (juce::XmlElement::TextFormat().singleLine());
    return elements <= maxStateElements && (int) text.getNumBytesAsUTF8() <= maxStateTextBytes - roomForOwnNodes;
}
} // namespace

std::optional<juce::ValueTree> readStateBlock (const void* data,
                                               int sizeInBytes,
                                               const juce::Identifier& rootType,
                                               const juce::StringArray& parameterIds)
{
    if (data == nullptr || sizeInBytes <= 8)
        return std::nullopt;

    // JUCE's XML parser reads past the end of text that is not valid UTF-8, and such text is no
    // XML anyway: the block is ignored before it gets there.
    const auto declaredLength = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    const auto* text = static_cast<const char*> (data) + 8;
    const auto textLength = juce::jmin (sizeInBytes - 8, declaredLength);
    if (! isStrictUtf8 (text, textLength) || hasLaterProcessingInstruction (text, textLength))
        return std::nullopt;

    // The text ends at a zero byte for the framework too.
    const auto endOfText = static_cast<const char*> (std::memchr (text, 0, (size_t) juce::jmax (0, textLength)));
    const auto usedLength = endOfText != nullptr ? (int) (endOfText - text) : textLength;
    if (usedLength > maxStateTextBytes || ! StructureCheck::accepts (text, usedLength, maxStateElements + parameterIds.size()))
        return std::nullopt;

    const auto xml = juce::AudioProcessor::getXmlFromBinary (data, sizeInBytes);

    if (xml == nullptr || hasRepeatedAttribute (*xml) || ! xml->hasTagName (rootType.toString()))
        return std::nullopt;

    auto tree = juce::ValueTree::fromXml (*xml);
    sanitise (tree, parameterIds);

    if (! extraFitsLimits (tree, parameterIds))
        return std::nullopt;

    return tree;
}
} // namespace vorlix
