// SPDX-License-Identifier: GPL-3.0-or-later
// The built bundle, loaded from disk and called through the raw VST3 interfaces, against what a
// host may hand in: damaged states, streams that move a few bytes at a time or stop, setups and
// blocks beyond what the host promised, null buffers, bus layouts that do not exist. Each row says
// the call's result; afterwards the instance still processes a normal block to finite output and
// its saved state still round-trips bit for bit. The .vstpreset rows go through vorlix-host.

#include "PresetTestUtils.h"
#include "TestEnvironment.h"

#include <HostStream.h>
#include <PresetFile.h>
#include <Vst3Processing.h>

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vorlix_test
{
namespace
{
using namespace Steinberg;
using vorlix::host::AudioBlock;
using vorlix::host::HostStream;
using vorlix::host::Vst3Module;
using vorlix::host::Vst3Processor;
using vorlix::test::fileFromEnvironment;

constexpr double sampleRate = 48000.0;
// The promised block length of every instance that make() builds without an argument. The
// 65,536-frame tests cut their reference into pieces of this length: 65,536 / 512 is 128 whole
// pieces, so the loop in SetupProcessingTable needs no shorter last piece. A value that does not
// divide 65,536 would make that loop read past its buffer.
constexpr int blockFrames = 512;

using Bytes = std::string;

Bytes le64 (std::uint64_t v)
{
    // The bytes come out lowest first by shifting, so the result does not depend on the byte order
    // of the machine: 0x0102 gives 02 01 and six zero bytes.
    Bytes out;
    for (int i = 0; i < 8; ++i)
        out += (char) ((v >> (8 * i)) & 0xFF);
    return out;
}

//==================================================================================================
// Component states byte by byte: the plug-in's block and the framework's trailer after it.
Bytes le32 (std::uint32_t v)
{
    // With the lowest byte first, the first four of the eight bytes are the 32-bit value.
    return le64 (v).substr (0, 4);
}

// The framework's envelope (magic, length, text, zero byte), written by hand: the text need not be
// one the framework's parser survives.
Bytes block (const std::string& xml)
{
    // The length counts the closing zero byte as well: "<Other/>" has 8 characters, so the field
    // holds 9 and the whole block is 4 + 4 + 9 = 17 bytes. The zero is added as a character, since
    // the literal "\0" would count as an empty string and add nothing.
    return le32 (0x21324356) + le32 ((std::uint32_t) xml.size() + 1) + xml + '\0';
}

// The framework's ValueTree bytes: a type, properties (name and raw var bytes) and children.
Bytes tree (const std::string& type, const std::vector<std::pair<std::string, Bytes>>& properties, const std::vector<Bytes>& children = {})
{
    // Writes a number as one byte saying how many bytes follow, then those bytes, lowest first.
    // Zero is a single zero byte, 1 is 01 01, and 300 is 02 2C 01.
    const auto count = [] (size_t n)
    {
        Bytes out;
        if (n == 0)
            return Bytes (1, '\0');
        Bytes digits;
        for (; n > 0; n >>= 8)
            digits += (char) (n & 0xFF);
        // The cast makes the left side a character, so this puts one length byte in front of the
        // string.
        return (char) digits.size() + digits;
    };
    // A node's children follow their count directly, with no end mark, and each child is a whole
    // node in the same form. The smallest node, without properties or children, is its name and
    // three zero bytes.
    Bytes out = type + '\0' + count (properties.size());
    // The size in front of a value covers the value's type marker and its data together. The
    // value's bytes go in as they are given, so a caller can pass one of the wrong type.
    for (const auto& [name, value] : properties)
        out.append (name).append (1, '\0').append (count (value.size())).append (value);
    out += count (children.size());
    for (const auto& child : children)
        out += child;
    return out;
}

// A bool is nothing but its marker byte, so in a tree it takes three bytes with its size: true is
// 01 01 02.
const Bytes boolTrue = "\x02", boolFalse = "\x03";

// A node nested levels deep, as bytes (built without recursion).
Bytes deepTree (int levels)
{
    Bytes out;
    out.reserve ((size_t) levels * 5);
    // One level is the name "a", its zero byte, no properties (00) and one child (01 01). The
    // child starts right behind its parent's count, so appending the same five bytes again nests
    // one level deeper. The length is given explicitly because the literal holds zero bytes.
    for (int i = 0; i < levels; ++i)
        out += Bytes ("a\0\0\x01\x01", 5);
    // The innermost node has no children and ends the chain. deepTree (9) is therefore ten nodes
    // in 9 * 5 + 4 = 49 bytes, and deepTree (50000) is 250,004 bytes.
    out += Bytes ("a\0\0\0", 4);
    return out;
}

// Builds a correct trailer by default. sizeField replaces the true size and zeroWord the leading
// zero, so a row can damage one field and leave the rest as it should be.
Bytes trailer (const Bytes& treeBytes, std::optional<std::uint64_t> sizeField = std::nullopt, std::uint64_t zeroWord = 0)
{
    // The size stands behind the tree, at a fixed distance from the end of the stream: 8 bytes
    // plus the 15 characters of the closing tag. With the 29 bytes of bypassTree (boolTrue) the
    // trailer is 8 + 29 + 8 + 15 = 60 bytes.
    return le64 (zeroWord) + treeBytes + le64 (sizeField.value_or (treeBytes.size())) + "JUCEPrivateData";
}

// Takes raw value bytes, not a bool, so that rows can also store the bypass as an int or as text.
Bytes bypassTree (const Bytes& value)
{
    return tree ("JUCEPrivateData", { { "Bypass", value } });
}

// The settings a row loads, and those the instance has before it.
const std::string loadedXml = "<Parameters mode=\"1\"><PARAM id=\"BIT 3\" value=\"2\"/><PARAM id=\"BLEND\" value=\"0.75\"/></Parameters>";
// It shares no parameter with loadedXml, so a refused load that changed something, or an accepted
// one that left an earlier value behind, shows up in the saved bytes.
const std::string earlierXml = "<Parameters bypass=\"0\"><PARAM id=\"PRE GAIN\" value=\"1.5\"/><PARAM id=\"BIT 8\" value=\"3\"/></Parameters>";

//==================================================================================================
std::vector<float> signal (int frames, int channel)
{
    // A sample depends only on its frame and channel, so a shorter signal is the start of a longer
    // one, and tests can compare a short block with the head of a long reference. The phase shift
    // of 1.3 per channel makes swapped channels visible. The peak of 0.9 stays far from the -7
    // that ProcessTable uses as its mark.
    std::vector<float> out ((size_t) frames);
    for (int i = 0; i < frames; ++i)
        out[(size_t) i] = 0.9f * std::sin (0.01f * (float) i + 1.3f * (float) channel);
    return out;
}

// Each test has its own module and a running stereo instance. The rows of a table share that
// instance, so damage left by one row is caught by its stillWorks() call or by the rows after it.
class Boundary : public ::testing::Test
{
protected:
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, which is why the tests use the
    // instance without checking it again.
    void SetUp() override
    {
        juce::String error;
        module = Vst3Module::open (fileFromEnvironment ("VORLIX_VST3"), error);
        ASSERT_NE (module, nullptr) << error;
        instance = make();
        ASSERT_NE (instance, nullptr);
    }

    // A failure is recorded here, but the caller still gets the null pointer, so code that cannot
    // go on without an instance needs its own ASSERT.
    std::unique_ptr<Vst3Processor> make (int maxFrames = blockFrames)
    {
        juce::String error;
        auto made = Vst3Processor::create (*module, 2, sampleRate, maxFrames, Vst::kRealtime, error);
        EXPECT_NE (made, nullptr) << error;
        return made;
    }

    // Loads a state through both halves, as a host opens a project.
    static bool load (Vst3Processor& target, const Bytes& state)
    {
        // Reading moves a stream's position, so each half gets a stream of its own and starts at
        // the first byte.
        HostStream forComponent (state), forController (state);
        // Only the component's answer is returned. ComponentStateTable makes the two calls itself
        // because it checks the controller's answer too.
        const auto result = target.getComponent().setState (&forComponent);
        target.getController().setComponentState (&forController);
        return result == kResultTrue;
    }

    static Bytes save (Vst3Processor& target)
    {
        // The saved state comes from the component alone; what the controller holds is checked
        // separately by hostBypassOn(). If the call fails, the failure is recorded and the bytes
        // written so far are returned.
        HostStream stream;
        EXPECT_EQ (target.getComponent().getState (&stream), kResultOk);
        return stream.bytes;
    }

    // The instance processes a normal block to finite output, and what it saves loads into a new
    // instance and saves again as the same bytes.
    void stillWorks (Vst3Processor& target)
    {
        // The target must be active, processing and stereo, with at least 512 frames promised.
        // Tests that stop it or change its setup have to restore all of that before they call
        // this.
        AudioBlock audio (2, blockFrames, false);
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto in = signal (blockFrames, ch);
            std::copy (in.begin(), in.end(), audio.input (ch));
        }
        EXPECT_EQ (target.process (audio.prepare (blockFrames, nullptr, nullptr)), kResultTrue);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockFrames; ++i)
                ASSERT_TRUE (std::isfinite (audio.output (ch)[i])) << "channel " << ch << ", frame " << i;

        // The state goes into a new instance first, which shows that the bytes alone carry
        // everything, and then back into the target. The target ends with the settings it had, so
        // the check does not disturb the rows that follow.
        const auto saved = save (target);
        auto other = make();
        ASSERT_NE (other, nullptr);
        EXPECT_TRUE (load (*other, saved));
        EXPECT_EQ (save (*other), saved);
        EXPECT_TRUE (load (target, saved));
        EXPECT_EQ (save (target), saved);
    }

    // A state as the plug-in itself saves it, from a document and a host bypass.
    Bytes canonical (const std::string& xml, bool hostBypass)
    {
        // A fresh instance loads the hand-written bytes and saves them again. The result has the
        // plug-in's own layout and its defaults for whatever the document leaves out, so tests can
        // compare it byte for byte with later saves.
        auto scratch = make();
        EXPECT_TRUE (load (*scratch, block (xml) + trailer (bypassTree (hostBypass ? boolTrue : boolFalse))));
        return save (*scratch);
    }

    // Members are destroyed in reverse order, so the instance goes before the module it was
    // created from. Keep this order of declaration.
    std::unique_ptr<Vst3Module> module;
    std::unique_ptr<Vst3Processor> instance;
};

bool hostBypassOn (Vst3Processor& target)
{
    // Asks the controller, not the component, so this shows whether setComponentState() took
    // effect, or left things alone after a refusal, apart from what setState() did.
    const auto id = target.findParameter ("Bypass");
    return target.getController().getParamNormalized (id) >= 0.5;
}
} // namespace

//==================================================================================================
// setState and setComponentState with damaged states and awkward streams. A refused state changes
// nothing and both calls say so; an accepted one loads whole.
TEST_F (Boundary, ComponentStateTable)
{
    // Both states are in the plug-in's own form, because the rows compare them with save() byte
    // for byte. The earlier one has the host bypass off and the loaded one has it on, so a change
    // of the bypass is visible as well.
    const auto earlier = canonical (earlierXml, false);
    const auto loadedState = canonical (loadedXml, true);
    const auto good = block (loadedXml);
    const auto goodTrailer = trailer (bypassTree (boolTrue));

    enum class Outcome
    {
        refused,
        loaded,           // the bytes of loadedState afterwards
        loadedNoBypass,   // loaded, with the host bypass off
        loadedKeepsBypass // loaded, the host bypass as it was (off)
    };

    struct Case
    {
        const char* what;
        Bytes state;
        Outcome outcome;
        // Adjusts how a stream behaves before it is read; a row without it gets a plain stream.
        std::function<void (HostStream&)> shape = nullptr;
    };

    const auto pieces = [] (size_t n)
    {
        // Captures n by copy, since the returned function runs long after pieces() has ended.
        return [n] (HostStream& s)
        {
            s.piece = n;
        };
    };

    // Literals with zero bytes carry their length: 15 letters, two zeros and a five-byte count
    // make 22. One is split before "Bypass" because a hex escape would swallow the B as a digit;
    // its value claims 16 bytes (\x10) where two are left. In a count's first byte the top bit is
    // the sign, so \x84 means four bytes, negative. In the row declaring 4,096 bytes the size does
    // fit the stream: it spans 4,088 of the x's and the trailer's zero word.
    const Case cases[] = {
        { "the plug-in's own state", loadedState, Outcome::loaded },
        { "in 64-byte reads", loadedState, Outcome::loaded, pieces (64) },
        { "in 1-byte reads", loadedState, Outcome::loaded, pieces (1) },
        { "a trailer with a bypass of int 1", good + trailer (bypassTree (Bytes ("\x01\x01\0\0\0", 5))), Outcome::loaded },
        { "a trailer holding an empty tree of no size", good + trailer (""), Outcome::loadedKeepsBypass },
        { "a trailer whose tree has no bypass", good + trailer (tree ("JUCEPrivateData", {})), Outcome::loadedNoBypass },
        { "a trailer whose tree has children and other properties", good + trailer (tree ("JUCEPrivateData", { { "Note", Bytes ("\x05text", 5) }, { "Bypass", boolTrue } }, { tree ("x", {}, { tree ("y", {}) }) })), Outcome::loaded },
        { "no trailer at all", good, Outcome::loadedKeepsBypass },
        { "a trailer size beyond the stream", good + trailer (bypassTree (boolTrue), (std::uint64_t) good.size() + 4096), Outcome::refused },
        { "a trailer size of 2^64 - 1", good + trailer (bypassTree (boolTrue), ~(std::uint64_t) 0), Outcome::refused },
        { "a trailer size one byte short", good + trailer (bypassTree (boolTrue), bypassTree (boolTrue).size() - 1), Outcome::refused },
        { "a trailer declaring 4,096 bytes", good + Bytes (4096, 'x') + trailer ("", 4096), Outcome::refused },
        { "a trailer tree nested 50,000 levels", good + trailer (deepTree (50000)), Outcome::refused },
        { "a trailer tree nested 300,000 levels", good + trailer (deepTree (300000)), Outcome::refused },
        { "a trailer tree nested 9 levels", good + trailer (deepTree (9)), Outcome::refused },
        { "a trailer whose zero word is not zero", good + trailer (bypassTree (boolTrue), std::nullopt, 1), Outcome::refused },
        { "a child count of 2^31 - 1", good + trailer (Bytes ("JUCEPrivateData\0\0\x04\xff\xff\xff\x7f", 22)), Outcome::refused },
        { "a negative child count", good + trailer (Bytes ("JUCEPrivateData\0\0\x84\0\0\0\x80", 22)), Outcome::refused },
        { "a property count of 2^31 - 1", good + trailer (Bytes ("JUCEPrivateData\0\x04\xff\xff\xff\x7f\0", 22)), Outcome::refused },
        { "a value size beyond the tree", good + trailer (Bytes ("JUCEPrivateData\0\x01\x01"
                                                                 "Bypass\0\x01\x10\x02\0",
                                                                 29)),
          Outcome::refused },
        { "a bypass of the wrong type", good + trailer (bypassTree ("\x05on")), Outcome::refused },
        { "a tree with no type", good + trailer (Bytes ("\0\0\0", 3)), Outcome::refused },
        { "bytes after the tree", good + trailer (bypassTree (boolTrue) + "zz"), Outcome::refused },
        { "a tree with no end", good + trailer (Bytes ("JUCEPrivateData", 15)), Outcome::refused },
        { "only a trailer", goodTrailer, Outcome::refused },
        { "a block the plug-in refuses, before a good trailer", block ("<Other/>") + goodTrailer, Outcome::refused },
        { "30,000 nested elements before a good trailer", block ("<Parameters>" + []
                                                                 {
                                                                     // Every opened tag is closed again, so the document
                                                                     // is well formed and its depth is what sets it
                                                                     // apart. The tags alone make 30,000 * 3 + 30,000 * 4
                                                                     // = 210,000 characters.
                                                                     std::string s;
                                                                     for (int i = 0; i < 30000; ++i)
                                                                         s += "<a>";
                                                                     for (int i = 0; i < 30000; ++i)
                                                                         s += "</a>";
                                                                     return s;
                                                                 }() +
                                                                 "</Parameters>") +
                                                              goodTrailer,
          Outcome::refused },
        { "an empty stream", "", Outcome::refused },
        { "a stream longer than any state", good + Bytes (300 * 1024, ' ') + goodTrailer, Outcome::refused },
        { "a stream that cannot seek", loadedState, Outcome::refused, [] (HostStream& s)
          {
              // The bytes are those of loadedState, which the first row loads, so the refusal can
              // only come from how the stream behaves. The same holds for the next row.
              s.seekFails = true;
          } },
        { "a stream that reads more than asked", loadedState, Outcome::refused, [] (HostStream& s)
          {
              s.readsTooMuch = true;
          } },
        { "the state cut in the trailer", loadedState.substr (0, loadedState.size() - 3), Outcome::loadedKeepsBypass },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each row starts from the same known state, whatever the row before it loaded. The
        // comparison below confirms this, as otherwise "nothing changed" would prove nothing.
        ASSERT_TRUE (load (*instance, earlier));
        ASSERT_EQ (save (*instance), earlier);

        // Both streams get the same bytes and the same behaviour, because the component and the
        // controller each read the state for themselves and have to reach the same verdict.
        HostStream forComponent (c.state), forController (c.state);
        if (c.shape)
        {
            c.shape (forComponent);
            c.shape (forController);
        }
        const auto result = instance->getComponent().setState (&forComponent);
        const auto controllerResult = instance->getController().setComponentState (&forController);

        if (c.outcome == Outcome::refused)
        {
            EXPECT_EQ (result, kResultFalse);
            EXPECT_EQ (controllerResult, kResultFalse);
            // The whole saved state must equal the earlier one, so a load that applied the
            // document and only then refused the trailer fails here.
            EXPECT_EQ (save (*instance), earlier);
            EXPECT_FALSE (hostBypassOn (*instance));
        }
        else
        {
            EXPECT_EQ (result, kResultTrue);
            // The controller only has to avoid kResultFalse here; other result codes pass.
            EXPECT_NE (controllerResult, kResultFalse);
            if (c.outcome == Outcome::loaded)
            {
                // The instance held a pre gain of 1.5 and a changed Bit 8, while loadedState was
                // saved by a fresh instance. Equal bytes mean that parameters missing from the
                // document went back to their defaults and did not keep the earlier values.
                EXPECT_EQ (save (*instance), loadedState);
                EXPECT_TRUE (hostBypassOn (*instance));
            }
            else
            {
                // Two outcomes share this check: a bypass switched off and a bypass left alone
                // look the same, because the earlier state already had it off.
                EXPECT_EQ (save (*instance), canonical (loadedXml, false));
                EXPECT_FALSE (hostBypassOn (*instance));
            }
        }
        stillWorks (*instance);
    }

    // No stream at all.
    ASSERT_TRUE (load (*instance, earlier));
    // The two halves answer a null stream with different codes: kInvalidArgument from the
    // component, kResultFalse from the controller.
    EXPECT_EQ (instance->getComponent().setState (nullptr), kInvalidArgument);
    EXPECT_EQ (instance->getController().setComponentState (nullptr), kResultFalse);
    EXPECT_EQ (save (*instance), earlier);
}

// getState into streams that take a few bytes at a time, or stop: success only for the whole state.
TEST_F (Boundary, GetStateTable)
{
    ASSERT_TRUE (load (*instance, canonical (loadedXml, true)));
    const auto whole = save (*instance);
    // The rows below stop the stream after 100 bytes, which is a failure only while the state is
    // longer than that.
    ASSERT_GT (whole.size(), 100u);

    struct Case
    {
        const char* what;
        std::function<void (HostStream&)> shape;
        bool succeeds;
    };

    const Case cases[] = {
        { "16-byte writes", [] (HostStream& s)
          {
              s.piece = 16;
          },
          true },
        { "1-byte writes", [] (HostStream& s)
          {
              s.piece = 1;
          },
          true },
        { "a stream that leaves the count alone", [] (HostStream& s)
          {
              // The row expects success and the whole state, so a byte count the stream never
              // filled in must not be taken for a short write.
              s.countUntouched = true;
          },
          true },
        { "a stream that takes nothing", [] (HostStream& s)
          {
              s.capacity = 0;
          },
          false },
        { "a stream that stops after 100 bytes", [] (HostStream& s)
          {
              s.capacity = 100;
          },
          false },
        { "a stream that fails after 100 bytes", [] (HostStream& s)
          {
              s.capacity = 100;
              s.failWhenFull = true;
          },
          false },
        { "a stream one byte short", [&] (HostStream& s)
          {
              // In pieces of 7 bytes, all but the last byte of the state fits, so the shortage
              // appears only at the very end of the writing.
              s.capacity = whole.size() - 1;
              s.piece = 7;
          },
          false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        HostStream stream;
        c.shape (stream);
        const auto result = instance->getComponent().getState (&stream);
        if (c.succeeds)
        {
            EXPECT_EQ (result, kResultOk);
            EXPECT_EQ (stream.bytes, whole);
        }
        else
        {
            // What a failing stream received is left open; only the result counts, and a partial
            // write must not be reported as kResultOk.
            EXPECT_NE (result, kResultOk);
        }
        EXPECT_EQ (instance->getComponent().getState (nullptr), kInvalidArgument);
        stillWorks (*instance);
    }
}

//==================================================================================================
// setupProcessing within and beyond the contract; a setup the plug-in takes processes blocks of
// the promised length exactly as blocks of 512 frames.
TEST_F (Boundary, SetupProcessingTable)
{
    struct Case
    {
        const char* what;
        int32 maxFrames;
        double rate;
        bool accepted;
    };
    const Case cases[] = {
        { "2^31 - 1 frames", std::numeric_limits<int32>::max(), sampleRate, true },
        { "65,536 frames", 65536, sampleRate, true },
        { "one frame", 1, sampleRate, true },
        { "no frames", 0, sampleRate, false },
        { "a negative block", -512, sampleRate, false },
        { "a sample rate of 0", blockFrames, 0.0, false },
        { "a NaN sample rate", blockFrames, std::numeric_limits<double>::quiet_NaN(), false },
        { "an infinite sample rate", blockFrames, std::numeric_limits<double>::infinity(), false },
    };

    constexpr int frames = 65536;
    // Holds the input and, after the loop below, the output that a normal instance makes of it.
    // Each accepted row is compared with the start of that output.
    AudioBlock reference (2, frames, false);
    for (int ch = 0; ch < 2; ++ch)
    {
        const auto in = signal (frames, ch);
        std::copy (in.begin(), in.end(), reference.input (ch));
    }
    {
        // One instance takes all 128 pieces in order, because the loop carries state from block to
        // block; a new instance for each piece could give other output.
        auto normal = make();
        AudioBlock piece (2, blockFrames, false);
        for (int start = 0; start < frames; start += blockFrames)
        {
            for (int ch = 0; ch < 2; ++ch)
                std::copy (reference.input (ch) + start, reference.input (ch) + start + blockFrames, piece.input (ch));
            ASSERT_EQ (normal->process (piece.prepare (blockFrames, nullptr, nullptr)), kResultTrue);
            for (int ch = 0; ch < 2; ++ch)
                std::copy (piece.output (ch), piece.output (ch) + blockFrames, reference.output (ch) + start);
        }
    }

    auto& processor = instance->getProcessor();
    auto& component = instance->getComponent();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // VST3 allows setupProcessing() only while the component is inactive, so every row stops
        // processing, deactivates, sets up, and then starts again in the reverse order.
        processor.setProcessing (false);
        component.setActive (false);
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, c.maxFrames, c.rate };
        const auto result = processor.setupProcessing (setup);
        // Any result other than kResultOk counts as a refusal; the message shows which one it was.
        EXPECT_EQ (result == kResultOk, c.accepted) << result;

        if (c.accepted)
        {
            ASSERT_EQ (component.setActive (true), kResultOk);
            processor.setProcessing (true);
            // The promise may be 2^31 - 1 frames, but the block sent is at most the 65,536 of the
            // reference. The one-frame row sends a single frame.
            const int length = std::min (frames, c.maxFrames);
            AudioBlock audio (2, length, false);
            for (int ch = 0; ch < 2; ++ch)
                std::copy (reference.input (ch), reference.input (ch) + length, audio.input (ch));
            EXPECT_EQ (instance->process (audio.prepare (length, nullptr, nullptr)), kResultTrue);
            // The reference starts with a fresh instance at frame 0, so this also requires that
            // blocks from earlier rows leave no trace after the new activation.
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_TRUE (std::equal (audio.output (ch), audio.output (ch) + length, reference.output (ch)));
            processor.setProcessing (false);
            component.setActive (false);
        }

        // Accepted or refused, the row leaves the component inactive here. The normal setup makes
        // it ready for the 512-frame block of stillWorks() and for the next row.
        Vst::ProcessSetup normal { Vst::kRealtime, Vst::kSample32, blockFrames, sampleRate };
        ASSERT_EQ (processor.setupProcessing (normal), kResultOk);
        ASSERT_EQ (component.setActive (true), kResultOk);
        processor.setProcessing (true);
        stillWorks (*instance);
    }
}

//==================================================================================================
// process() with blocks beyond the promised length and buffers missing or miscounted: what is
// valid is processed (a missing input as silence), nothing outside the host's buffers is written.
TEST_F (Boundary, ProcessTable)
{
    // Extra frames behind every host buffer. They hold the sentinel too, so a write past the
    // block's end changes them and is noticed.
    constexpr int guard = 64;
    const float sentinel = -7.0f; // what the host's buffers hold before the call; out of range for output
    constexpr int longBlock = 65536;

    enum class Want
    {
        processed,
        processedSilence,
        untouched
    };

    // What a normal instance makes of the signal on each channel whose output is to be processed,
    // and of silence on each whose output is to be processed silence (the two channels share the
    // loop's detection of silence, so each row has its own reference).
    const auto expected = [&] (int frames, const Want (&wants)[3])
    {
        auto normal = make();
        std::vector<std::vector<float>> out (2, std::vector<float> ((size_t) frames));
        AudioBlock piece (2, blockFrames, false);
        for (int start = 0; start < frames; start += blockFrames)
        {
            // The last piece may be shorter than 512 frames. With 0 frames, as in the row with a
            // negative count, the loop does not run and the reference is empty.
            const int n = std::min (blockFrames, frames - start);
            for (int ch = 0; ch < 2; ++ch)
            {
                const auto in = signal (frames, ch);
                // Only a channel wanted as silence is fed zeros. A channel wanted as untouched
                // still gets the signal here, as with the null left output, where the plug-in does
                // receive the left input.
                for (int i = 0; i < n; ++i)
                    piece.input (ch)[i] = wants[ch] == Want::processedSilence ? 0.0f : in[(size_t) start + (size_t) i];
            }
            normal->process (piece.prepare (n, nullptr, nullptr));
            for (int ch = 0; ch < 2; ++ch)
                std::copy (piece.output (ch), piece.output (ch) + n, out[(size_t) ch].begin() + start);
        }
        return out;
    };

    // Bus counts, arrays, channel counts and pointers are separate fields, so that a row can make
    // them contradict each other, such as one bus named with a null array.
    struct Case
    {
        const char* what;
        int frames;
        int32 numInputs, numOutputs;
        bool inputArray, outputArray;       // the bus arrays are there
        bool inputChannels, outputChannels; // the channel pointer arrays are there
        int32 inChannelCount, outChannelCount;
        int nullInputChannel, nullOutputChannel; // -1 for none
        // The third channel must stay untouched in every row: the layout is stereo, and the
        // reference built by expected() has only two channels to compare with.
        Want left, right, third;                 // the output channels afterwards
    };

    const auto P = Want::processed, S = Want::processedSilence, U = Want::untouched;
    // An output is expected wherever a valid output buffer exists, and a missing input for it
    // counts as silence: with one input channel and two outputs the right one is processed
    // silence. Without an output bus, array or pointer there is nothing to write. The last row
    // names two buses although each array holds one, so only the first may be read.
    const Case cases[] = {
        { "a normal block", blockFrames, 1, 1, true, true, true, true, 2, 2, -1, -1, P, P, U },
        { "65,536 frames for 512 promised", longBlock, 1, 1, true, true, true, true, 2, 2, -1, -1, P, P, U },
        { "65,536 frames without an input bus", longBlock, 0, 1, false, true, true, true, 2, 2, -1, -1, S, S, U },
        { "65,536 frames with a null input bus array", longBlock, 1, 1, false, true, true, true, 2, 2, -1, -1, S, S, U },
        { "null bus arrays for one bus each", blockFrames, 1, 1, false, false, true, true, 2, 2, -1, -1, U, U, U },
        { "no output bus", blockFrames, 1, 0, true, true, true, true, 2, 2, -1, -1, U, U, U },
        { "null input channel pointers", blockFrames, 1, 1, true, true, false, true, 2, 2, -1, -1, S, S, U },
        { "null output channel pointers", blockFrames, 1, 1, true, true, true, false, 2, 2, -1, -1, U, U, U },
        { "a null right input channel", blockFrames, 1, 1, true, true, true, true, 2, 2, 1, -1, P, S, U },
        { "a null left output channel", blockFrames, 1, 1, true, true, true, true, 2, 2, -1, 0, U, P, U },
        { "one channel each on a stereo layout", blockFrames, 1, 1, true, true, true, true, 1, 1, -1, -1, P, U, U },
        { "one input channel, two output channels", blockFrames, 1, 1, true, true, true, true, 1, 2, -1, -1, P, S, U },
        { "three channels each on a stereo layout", blockFrames, 1, 1, true, true, true, true, 3, 3, -1, -1, P, P, U },
        { "no channels", blockFrames, 1, 1, true, true, true, true, 0, 0, -1, -1, U, U, U },
        { "a negative frame count", -5, 1, 1, true, true, true, true, 2, 2, -1, -1, U, U, U },
        { "two buses named on each side", blockFrames, 2, 2, true, true, true, true, 2, 2, -1, -1, P, P, U },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A negative count gives empty blocks, and the buffers are then the 64 guard frames alone.
        // The plug-in still receives the negative number itself through data.numSamples.
        const int frames = std::max (0, c.frames);
        const int stored = frames + guard;
        // Three channels exist even where fewer are announced, so a write to a channel outside the
        // count or the layout lands in memory the test owns and can check.
        std::vector<std::vector<float>> ins (3, std::vector<float> ((size_t) stored, sentinel));
        std::vector<std::vector<float>> outs (3, std::vector<float> ((size_t) stored, sentinel));
        for (int ch = 0; ch < 3; ++ch)
        {
            const auto in = signal (frames, ch);
            std::copy (in.begin(), in.end(), ins[(size_t) ch].begin());
        }
        // A copy, guard frames included, to show afterwards that the call left the host's input
        // alone.
        const auto inputsBefore = ins;

        float* inPointers[3] = { ins[0].data(), ins[1].data(), ins[2].data() };
        float* outPointers[3] = { outs[0].data(), outs[1].data(), outs[2].data() };
        if (c.nullInputChannel >= 0)
            inPointers[c.nullInputChannel] = nullptr;
        if (c.nullOutputChannel >= 0)
            outPointers[c.nullOutputChannel] = nullptr;

        Vst::AudioBusBuffers inBus {}, outBus {};
        inBus.numChannels = c.inChannelCount;
        inBus.channelBuffers32 = c.inputChannels ? inPointers : nullptr;
        outBus.numChannels = c.outChannelCount;
        outBus.channelBuffers32 = c.outputChannels ? outPointers : nullptr;

        // Zeroed first, so parameter changes, events and the process context stay null, which the
        // call has to accept as well.
        Vst::ProcessData data {};
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = c.frames;
        data.numInputs = c.numInputs;
        data.numOutputs = c.numOutputs;
        data.inputs = c.inputArray ? &inBus : nullptr;
        data.outputs = c.outputArray ? &outBus : nullptr;

        // Even a row in which nothing can be written must report success; the difference between
        // rows lies only in the buffers.
        EXPECT_EQ (instance->process (data), kResultTrue);

        const Want wants[3] = { c.left, c.right, c.third };
        const auto reference = expected (frames, wants);
        for (int ch = 0; ch < 3; ++ch)
        {
            SCOPED_TRACE ("output channel " + std::to_string (ch));
            const auto& out = outs[(size_t) ch];
            // Runs for every output channel, processed or not. For the row of 65,536 frames it
            // covers frames 65,536 to 65,599.
            for (int i = frames; i < stored; ++i)
                ASSERT_EQ (out[(size_t) i], sentinel) << "written past the block at frame " << i;
            EXPECT_EQ (ins[(size_t) ch], inputsBefore[(size_t) ch]) << "an input was written";
            if (wants[ch] == Want::untouched)
                EXPECT_TRUE (std::all_of (out.begin(), out.end(), [&] (float v)
                                          {
                                              return v == sentinel;
                                          }));
            else
            {
                // Only the block itself is compared, since the reference has no guard frames. It
                // comes from a new instance, so the row's output must not depend on the blocks of
                // earlier rows.
                const auto& want = reference[(size_t) ch];
                EXPECT_TRUE (std::equal (want.begin(), want.end(), out.begin()));
            }
        }
        stillWorks (*instance);
    }
}

// setBusArrangements refuses layouts the plug-in does not have, and keeps the one it had.
TEST_F (Boundary, BusArrangementTable)
{
    auto& processor = instance->getProcessor();
    auto& component = instance->getComponent();
    // The layout may change only while the component is inactive, so processing stops here and
    // starts again after the last row.
    processor.setProcessing (false);
    component.setActive (false);

    // Three entries, so the rows with two or three buses point at real arrangements and are
    // refused for their count alone.
    Vst::SpeakerArrangement stereo[3] = { Vst::SpeakerArr::kStereo, Vst::SpeakerArr::kStereo, Vst::SpeakerArr::kStereo };
    Vst::SpeakerArrangement mono[1] = { Vst::SpeakerArr::kMono };
    Vst::SpeakerArrangement surround[1] = { Vst::SpeakerArr::k51 };

    struct Case
    {
        const char* what;
        Vst::SpeakerArrangement* ins;
        int32 numIns;
        Vst::SpeakerArrangement* outs;
        int32 numOuts;
        tresult result;
    };
    // The refused rows come first and so all meet the stereo layout the instance was created with.
    // The mono row then changes it, and the last row changes it back.
    const Case cases[] = {
        { "3 input buses", stereo, 3, stereo, 1, kResultFalse },
        { "2 output buses", stereo, 1, stereo, 2, kResultFalse },
        { "a negative input count", stereo, -1, stereo, 1, kResultFalse },
        { "a null input array for one bus", nullptr, 1, stereo, 1, kResultFalse },
        { "a null output array for one bus", stereo, 1, nullptr, 1, kResultFalse },
        { "mono in, stereo out", mono, 1, stereo, 1, kResultFalse },
        { "5.1 on both sides", surround, 1, surround, 1, kResultFalse },
        { "mono on both sides", mono, 1, mono, 1, kResultTrue },
        { "stereo on both sides", stereo, 1, stereo, 1, kResultTrue },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (processor.setBusArrangements (c.ins, c.numIns, c.outs, c.numOuts), c.result);
        if (c.result != kResultTrue)
        {
            // The layout is the one set before.
            Vst::SpeakerArrangement in = 0, out = 0;
            // Both accepted layouts have the same arrangement on each side, so a request such as
            // mono in, stereo out that was taken for one side only would make these two differ.
            EXPECT_EQ (processor.getBusArrangement (Vst::kInput, 0, in), kResultTrue);
            EXPECT_EQ (processor.getBusArrangement (Vst::kOutput, 0, out), kResultTrue);
            EXPECT_EQ (in, out);
        }
    }

    // The instance ends in stereo whatever the rows did, because stillWorks() sends two channels.
    // The layout comes first, then the setup, then the activation.
    ASSERT_EQ (processor.setBusArrangements (stereo, 1, stereo, 1), kResultTrue);
    Vst::ProcessSetup normal { Vst::kRealtime, Vst::kSample32, blockFrames, sampleRate };
    ASSERT_EQ (processor.setupProcessing (normal), kResultOk);
    ASSERT_EQ (component.setActive (true), kResultOk);
    processor.setProcessing (true);
    stillWorks (*instance);
}

//==================================================================================================
// Damaged .vstpreset files through vorlix-host: each is refused with one line and leaves nothing.
TEST_F (Boundary, PresetFilesThroughVorlixHost)
{
    const auto hostExe = fileFromEnvironment ("VORLIX_HOST");
    ASSERT_TRUE (hostExe.existsAsFile()) << "VORLIX_HOST does not name the vorlix-host executable";
    const auto bundle = fileFromEnvironment ("VORLIX_VST3");
    // The folder belongs to this run alone, which lets the test compare its complete listing with
    // the files it expects.
    const auto dir = vorlix::test::makeOwnFolder ("vorlix-boundary");
    ASSERT_TRUE (dir.isDirectory());

    // Returns the program's exit code, or -1 if it did not start and -2 if it was still running
    // after the wait. Neither equals the 0 or 1 that the rows expect, so both show up as failures.
    // Output and error text arrive together in one string.
    const auto run = [&] (juce::StringArray args, juce::String& output)
    {
        // args is a copy, so the program's path is not added to the caller's list.
        args.insert (0, hostExe.getFullPathName());
        juce::ChildProcess child;
        if (! child.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return -1;
        // Reading before waiting keeps the pipe empty; a program with much to say could otherwise
        // block on a full pipe while this side waits for it to end.
        output = child.readAllProcessOutput();
        if (! child.waitForProcessToFinish (60000))
        {
            child.kill();
            return -2;
        }
        return (int) child.getExitCode();
    };

    juce::String output;
    const auto goodFile = dir.getChildFile ("good.vstpreset");
    ASSERT_EQ (run ({ "preset", bundle.getFullPathName(), goodFile.getFullPathName(), "--quiet" }, output), 0) << output;
    juce::MemoryBlock good;
    ASSERT_TRUE (goodFile.loadFileAsData (good));
    juce::String error;
    // Makes sure the file the rows are built from is itself a valid preset, so that a later
    // refusal comes from the state put into it.
    const auto layout = vorlix::host::parsePreset (good, error);
    ASSERT_TRUE (layout.has_value()) << error;

    // The preset with its component state replaced.
    const auto withState = [&] (const Bytes& state)
    {
        return vorlix::test::withComponentState (good, juce::MemoryBlock (state.data(), state.size()));
    };

    const auto goodBlock = block (loadedXml);
    struct Case
    {
        const char* what;
        Bytes state;
        bool accepted;
    };
    // The first row is the control: it is put together like the others but undamaged, and its
    // success shows that the refusals below come from the damage and not from replacing the state.
    const Case cases[] = {
        { "a trailer with the host bypass on", goodBlock + trailer (bypassTree (boolTrue)), true },
        { "a trailer size larger than the state", goodBlock + trailer (bypassTree (boolTrue), 100000), false },
        { "a trailer tree nested 50,000 levels", goodBlock + trailer (deepTree (50000)), false },
        { "a trailer declaring 4,096 bytes", goodBlock + Bytes (4096, 'x') + trailer ("", 4096), false },
        { "a trailer child count of 2^31 - 1", goodBlock + trailer (Bytes ("JUCEPrivateData\0\0\x04\xff\xff\xff\x7f", 22)), false },
    };

    const auto in = dir.getChildFile ("in.wav");
    {
        // The inner block ends the writer's life, which completes the WAV file before a command
        // reads it. The writer owns the released stream and closes it too.
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (in.createOutputStream().release(), sampleRate, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        juce::AudioBuffer<float> buffer (1, 64);
        for (int i = 0; i < 64; ++i)
            buffer.setSample (0, i, 0.25f);
        writer->writeFromAudioSampleBuffer (buffer, 0, 64);
    }

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto preset = dir.getChildFile ("hostile.vstpreset");
        const auto file = withState (c.state);
        ASSERT_TRUE (preset.replaceWithData (file.getData(), file.getSize()));
        const auto out = dir.getChildFile ("out.wav"), outPreset = dir.getChildFile ("out.vstpreset");

        const juce::StringArray commands[] = {
            { "render", bundle.getFullPathName(), in.getFullPathName(), out.getFullPathName(), "--preset", preset.getFullPathName(), "--quiet" },
            { "preset", bundle.getFullPathName(), outPreset.getFullPathName(), "--preset", preset.getFullPathName(), "--quiet" },
        };
        for (const auto& command : commands)
        {
            SCOPED_TRACE (command[0]);
            // Each command writes only one of the two files, so the other must not remain from the
            // command before, or the listing below would count it.
            out.deleteFile();
            outPreset.deleteFile();
            const auto exitCode = run (command, output);
            juce::StringArray names;
            // Lists everything, folders included, so a temporary file left behind by the program
            // is found as well.
            for (const auto& entry : juce::RangedDirectoryIterator (dir, false, "*", juce::File::findFilesAndDirectories))
                names.add (entry.getFile().getFileName());
            // The order in which a directory lists its entries is not fixed, and the comparison
            // below needs one.
            names.sort (false);
            if (c.accepted)
            {
                EXPECT_EQ (exitCode, 0) << output;
                // The good preset, the row's preset and in.wav, plus the one file this command
                // writes.
                EXPECT_EQ (names.size(), 4) << names.joinIntoString (" ");
            }
            else
            {
                // Exactly 1, the program's own refusal; a crash or one of the negative codes from
                // run() does not pass for it.
                EXPECT_EQ (exitCode, 1) << output;
                // The first line break must also be the last character, which means exactly one
                // line: "a\n" passes, while "a\nb\n", "a" and empty output fail.
                EXPECT_TRUE (output.endsWithChar ('\n') && output.indexOfChar ('\n') == output.length() - 1) << output;
                EXPECT_EQ (names, (juce::StringArray { "good.vstpreset", "hostile.vstpreset", "in.wav" }));
            }
        }
    }
    dir.deleteRecursively();
}
} // namespace vorlix_test
