// SPDX-License-Identifier: GPL-3.0-or-later
// The rules a stored state must meet, applied to the bytes by the state check itself; what the
// processor makes of an accepted tree is tested through setStateInformation elsewhere.
#include "PluginProcessor.h"
#include "StateCheck.h"
#include "StateEnvelope.h"
#include "StateText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace
{
const juce::Identifier rootType { "Parameters" };

using vorlix::test::blockFromText;

const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

std::optional<juce::ValueTree> check (const juce::MemoryBlock& block)
{
    VorlixAudioProcessor processor;
    return vorlix::readStateBlock (block.getData(), (int) block.getSize(), rootType, processor.getParameterIds());
}

std::optional<juce::ValueTree> checkText (const std::string& text)
{
    return check (blockFromText (text));
}
} // namespace

TEST (StateCheck, RejectsBlocksOutsideTheRules)
{
    VorlixAudioProcessor source;
    source.setPreGain (0.5f);
    juce::MemoryBlock good;
    source.getStateInformation (good);
    ASSERT_TRUE (check (good).has_value());

    auto badMagic = good;
    static_cast<char*> (badMagic.getData())[3] ^= 0x40;
    auto zeroLength = good;
    std::memset (static_cast<char*> (zeroLength.getData()) + 4, 0, 4);
    const std::string document = declaration + "<Parameters><PARAM id=\"BLEND\" value=\"0.5\"/></Parameters>";

    const struct
    {
        const char* what;
        juce::MemoryBlock block;
    } cases[] = {
        { "the header alone", juce::MemoryBlock (good.getData(), 8) },
        { "another magic number", badMagic },
        { "a length field of 0", zeroLength },
        { "a negative length field", blockFromText (document, -5) },
        { "a length field that ends the text in a tag", blockFromText (document, (int) (declaration.size() + std::strlen ("<Parameters><PARAM id=\"BLE"))) },
        { "text that breaks off in a tag", blockFromText (declaration + "<Parameters><PARAM id=\"PRE GAIN\" val") },
        { "another root tag", blockFromText ("<Settings><PARAM id=\"BLEND\" value=\"0.5\"/></Settings>") },
        { "a repeated attribute on the root", blockFromText ("<Parameters mode=\"1\" mode=\"0\"/>") },
        { "a repeated attribute deeper down", blockFromText ("<Parameters><PARAM id=\"BLEND\" value=\"1\"><X a=\"1\" a=\"1\"/></PARAM></Parameters>") },
        { "an overlong two-byte form", blockFromText ("<Parameters a=\"\xc0\xb2\"/>") },
        { "an overlong three-byte form", blockFromText ("<Parameters a=\"\xe0\x80\xb2\"/>") },
        { "a surrogate", blockFromText ("<Parameters a=\"\xed\xa0\x80\"/>") },
        { "a code point above U+10FFFF", blockFromText ("<Parameters a=\"\xf4\x90\x80\x80\"/>") },
        { "a byte that never starts a character", blockFromText ("<Parameters a=\"\xff\"/>") },
        { "a sequence cut off by the end of the text", blockFromText ("<Parameters/>\xc3", 14) },
        { "a processing instruction followed by text", blockFromText (declaration + "<Parameters><?p?>t</Parameters>") },
        { "a processing instruction without a declaration", blockFromText ("<Parameters><?p?></Parameters>") },
        { "a declaration after a form feed", blockFromText ("\f" + document) },
        { "a declaration after another one", blockFromText (declaration + document) },
        // The framework's tree reads a "base64:" attribute as a binary block in its SIZE.BASE64
        // form, with the unchecked decoder: a negative size throws, a huge one allocates.
        { "a binary attribute of a negative size", blockFromText ("<Parameters base64:mode=\"-5.AAAA\"/>") },
        { "a binary attribute of 2 GB", blockFromText ("<Parameters><PARAM id=\"BLEND\" base64:value=\"2000000000.AAAA\"/></Parameters>") },
    };

    for (const auto& c : cases)
        EXPECT_FALSE (check (c.block).has_value()) << c.what;

    VorlixAudioProcessor processor;
    EXPECT_FALSE (vorlix::readStateBlock (nullptr, 100, rootType, processor.getParameterIds()).has_value());
}

TEST (StateCheck, AcceptsAStateAsItWasSaved)
{
    VorlixAudioProcessor source;
    source.setBitSet (BitSelect::clear, 3);
    source.setBlend (0.25f);
    source.setStateSwitch ("mode", true);
    juce::MemoryBlock saved;
    source.getStateInformation (saved);

    const auto tree = check (saved);
    ASSERT_TRUE (tree.has_value());
    EXPECT_TRUE (tree->isEquivalentTo (source.valueTreeState.copyState()));

    // The stored tag is kept as written; nodes and attributes the plug-in does not know stay.
    const auto capitals = checkText ("<PARAMETERS note=\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9\"><Extra id=\"x\"/></PARAMETERS>");
    ASSERT_TRUE (capitals.has_value());
    EXPECT_EQ (capitals->getType().toString(), "PARAMETERS");
    EXPECT_EQ (capitals->getProperty ("note").toString(), juce::String::fromUTF8 ("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9"));
    EXPECT_TRUE (capitals->getChildWithName ("Extra").isValid());

    // XML white space may come before the declaration, and a length field beyond the block's end
    // takes the text that is there.
    const std::string document = declaration + "<Parameters><PARAM id=\"BLEND\" value=\"0.5\"/></Parameters>";
    for (const auto& block : { blockFromText (" \t\r\n" + document), blockFromText (document, 100000) })
    {
        const auto accepted = check (block);
        ASSERT_TRUE (accepted.has_value());
        EXPECT_EQ (accepted->getChildWithProperty ("id", "BLEND").getProperty ("value").toString(), "0.5");
    }
}

// A second node of a parameter is dropped, so the first is the one restored; other repeated nodes
// stay. A value that reads as NaN is removed, so the parameter takes its default.
TEST (StateCheck, DropsRepeatedParameterNodesAndNaNValues)
{
    const auto tree = checkText ("<Parameters>"
                                 "<PARAM id=\"BIT 7\" value=\"2\"/><PARAM id=\"BIT 7\" value=\"3\"/><Other id=\"BIT 7\"/>"
                                 "<PARAM id=\"PRE GAIN\" value=\"nan\"/><PARAM id=\"POST GAIN\" value=\"inf\"/>"
                                 "<Extra id=\"x\" value=\"nan\"/><Extra id=\"x\"/><PARAM oid=\"BIT 5\"/><PARAM oid=\"BIT 5\"/>"
                                 "</Parameters>");
    ASSERT_TRUE (tree.has_value());

    const auto expected = juce::ValueTree::fromXml ("<Parameters>"
                                                    "<PARAM id=\"BIT 7\" value=\"2\"/>"
                                                    "<PARAM id=\"PRE GAIN\"/><PARAM id=\"POST GAIN\" value=\"inf\"/>"
                                                    "<Extra id=\"x\"/><Extra id=\"x\"/><PARAM oid=\"BIT 5\"/><PARAM oid=\"BIT 5\"/>"
                                                    "</Parameters>");
    EXPECT_TRUE (tree->isEquivalentTo (expected)) << tree->toXmlString();
}

// Deep, long and large documents are refused on the bytes, before the framework's recursive parser
// could overflow the stack on them, and in time that grows with the text alone.
TEST (StateCheck, RefusesStatesBeyondTheLimits)
{
    const auto nested = [] (int depth, const std::string& inner = {})
    {
        std::string text = "<Parameters>";
        for (int i = 1; i < depth; ++i)
            text += "<a>";
        text += inner;
        for (int i = 1; i < depth; ++i)
            text += "</a>";
        return text + "</Parameters>";
    };
    const auto siblings = [] (int count)
    {
        std::string text = "<Parameters>";
        for (int i = 1; i < count; ++i)
            text += "<x/>";
        return text + "</Parameters>";
    };
    const auto longAttribute = [] (size_t length, char c)
    {
        return "<Parameters note=\"" + std::string (length, c) + "\"/>";
    };

    const struct
    {
        const char* what;
        std::string text;
        bool accepted;
    } cases[] = {
        { "as deep as allowed", nested (vorlix::maxStateDepth), true },
        { "a level deeper", nested (vorlix::maxStateDepth + 1), false },
        { "deep enough to overflow the framework's parser", nested (100000), false },
        { "as many elements as allowed", siblings (vorlix::maxStateElements), true },
        { "an element more", siblings (vorlix::maxStateElements + 1), false },
        { "text as long as allowed for what the plug-in does not know", longAttribute (200000, 'x'), true },
        { "text longer than allowed", longAttribute ((size_t) vorlix::maxStateTextBytes, 'x'), false },
        // 45,000 quotes are written back as 270,000 bytes of "&quot;", which a later load refuses.
        { "text that escaping would make too long", "<Parameters note='" + std::string (45000, '"') + "'/>", false },
        { "a document type declaration", "<!DOCTYPE Parameters [<!ENTITY e \"<a>\">]><Parameters>&e;</Parameters>", false },
        { "an undefined entity", "<Parameters note=\"&e;\"/>", false },
        { "an unquoted attribute", "<Parameters mode=1/>", false },
        { "an end tag of another name", "<Parameters><a></b></Parameters>", false },
        { "text after the root", "<Parameters/><Parameters/>", false },
        { "a comment and character data", "<!-- saved --><Parameters><![CDATA[<a>]]></Parameters>", true },
    };

    for (const auto& c : cases)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        EXPECT_EQ (checkText (c.text).has_value(), c.accepted) << c.what;
        // Generous for a loaded machine; the framework took seconds on a tenth of this depth.
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 2000.0) << c.what;
    }
}

// What the restore keeps is kept by every later save, and each save is accepted again: a state at
// the limits, without most parameters' nodes, stays accepted through save and restore.
TEST (StateCheck, AStateAtTheLimitsSurvivesSaveAndRestore)
{
    std::string text = "<Parameters note=\"" + std::string (200000, 'x') + "\"><PARAM id=\"BLEND\" value=\"0.5\"/>";
    for (int i = 2; i < vorlix::maxStateElements; ++i)
        text += "<x/>";
    text += "</Parameters>";

    VorlixAudioProcessor processor;
    const auto block = blockFromText (text);
    ASSERT_TRUE (check (block).has_value());
    processor.setStateInformation (block.getData(), (int) block.getSize());

    for (int round = 0; round < 2; ++round)
    {
        juce::MemoryBlock saved;
        processor.getStateInformation (saved);
        ASSERT_TRUE (check (saved).has_value()) << "round " << round;
        VorlixAudioProcessor next;
        next.setStateInformation (saved.getData(), (int) saved.getSize());
        EXPECT_EQ (next.valueTreeState.getRawParameterValue ("BLEND")->load(), 0.5f);
        EXPECT_EQ (next.valueTreeState.state.getNumChildren(), vorlix::maxStateElements - 2 + processor.getParameterIds().size());
    }
}

// The checked decoder of the framework's text form gives back exactly what the framework's encoder
// wrote, for every length around the 3-byte and 4-character steps and for every byte value, and
// takes nothing else: no text of a size its digits do not need, and no size beyond its limit.
TEST (StateText, DecodesWhatTheFrameworkEncodesAndNothingElse)
{
    juce::Random random (7);
    for (int size = 0; size <= 70; ++size)
    {
        juce::MemoryBlock block ((size_t) size);
        for (int i = 0; i < size; ++i)
            block[i] = (char) (size == 1 ? 0xff : random.nextInt (256));
        const auto text = block.toBase64Encoding();

        juce::MemoryBlock decoded;
        ASSERT_TRUE (vorlix::decodeStateText (text.toRawUTF8(), text.getNumBytesAsUTF8() + 1, decoded, 1000)) << text;
        // Compared as byte strings: the framework's MemoryBlock comparison hands memcmp a null
        // pointer for an empty block.
        const auto bytes = [] (const juce::MemoryBlock& b)
        {
            return std::string (static_cast<const char*> (b.getData()), b.getSize());
        };
        EXPECT_EQ (bytes (decoded), bytes (block)) << text;

        if (size > 0)
        {
            // The last character with a bit set past the end, a digit more or less, a size too big.
            auto lastUp = text;
            if (size % 3 != 0)
            {
                lastUp = text.dropLastCharacters (1) + "+";
                EXPECT_FALSE (vorlix::decodeStateText (lastUp.toRawUTF8(), lastUp.length(), decoded, 1000)) << lastUp;
                EXPECT_EQ (decoded.getSize(), 0u);
            }
            const auto shorter = text.dropLastCharacters (1), longer = text + "A";
            EXPECT_FALSE (vorlix::decodeStateText (shorter.toRawUTF8(), shorter.length(), decoded, 1000)) << shorter;
            EXPECT_FALSE (vorlix::decodeStateText (longer.toRawUTF8(), longer.length(), decoded, 1000)) << longer;
            EXPECT_FALSE (vorlix::decodeStateText (text.toRawUTF8(), text.length(), decoded, (size_t) size - 1)) << text;
        }
    }

    // The length given bounds the text as its zero byte does.
    const char cut[] = "3.ABCD";
    juce::MemoryBlock decoded;
    EXPECT_FALSE (vorlix::decodeStateText (cut, 5, decoded, 1000));
    EXPECT_TRUE (vorlix::decodeStateText (cut, 6, decoded, 1000));
    EXPECT_FALSE (vorlix::decodeStateText (nullptr, 0, decoded, 1000));
}
