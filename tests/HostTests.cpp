// SPDX-License-Identifier: GPL-3.0-or-later
// The built bundle loaded from disk through JUCE's VST3 hosting and the raw VST3 factory, the way
// a DAW sees it, and the vorlix-host command line run as a child process.

#include "PresetTestUtils.h"
#include "StateEnvelope.h"
#include "TestEnvironment.h"

#include <PluginHost.h>

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

namespace vorlix_test
{
using namespace Steinberg;
using vorlix::host::Layout;
using vorlix::host::Settings;

// The module's compatibility interface, declared here as a host that knows it would.
class IPluginCompatibility : public FUnknown
{
public:
    // Hands the module a stream to write its JSON text into. A COM-style call goes through a slot
    // in the virtual table, so this method must stay the first one after those of FUnknown, with
    // this signature and PLUGIN_API calling convention; a method added before it would send the
    // call to the wrong slot.
    virtual tresult PLUGIN_API getCompatibilityJSON (IBStream* stream) = 0;
    static const FUID iid;
};

// The four words make up the 128-bit interface ID that the factory compares in createInstance, so
// they must equal the ones the module was built with; one changed digit makes the factory answer
// that it has no such interface. The second macro defines the static member iid and has to stand
// in the namespace that holds the class.
DECLARE_CLASS_IID (IPluginCompatibility, 0x4AFD4B6A, 0x35D7C240, 0xA5C31414, 0xFB7D15E6)
DEF_CLASS_IID (IPluginCompatibility)

namespace
{
constexpr double sampleRate = 48000.0;
// The largest block the instances are prepared for. The calls to processInBlocks below pass
// between 2 and 16 frames, so they stay under it; a test with larger blocks has to raise this
// value as well.
constexpr int blockSize = 512;

using vorlix::test::bundlePath;
using vorlix::test::fileFromEnvironment;

// Loads a new instance, so that no test sees parameters or state left by another. The failure is
// recorded with EXPECT because a gtest ASSERT can't be used in a function that returns a value;
// callers therefore check for null themselves before they use the pointer. The caller owns the
// instance, and dropping it unloads the plug-in.
std::unique_ptr<juce::AudioPluginInstance> load (Layout layout = Layout::stereo)
{
    juce::String error;
    auto instance = vorlix::host::loadPlugin (bundlePath(), sampleRate, blockSize, layout, error);
    EXPECT_NE (instance, nullptr) << error;
    return instance;
}

// A stream that only collects what is written to it; it lives on the stack.
class ByteCollector final : public IBStream
{
public:
    tresult PLUGIN_API queryInterface (const TUID queryIid, void** obj) override
    {
        // The macro returns from the function when the ID matches, after setting obj and calling
        // addRef. Both accepted IDs give the IBStream pointer. For an unknown ID the lines after
        // the macros clear obj, as the COM rules ask, so that a caller can't go on with an old
        // pointer.
        QUERY_INTERFACE (queryIid, obj, FUnknown::iid, IBStream)
        QUERY_INTERFACE (queryIid, obj, IBStream::iid, IBStream)
        *obj = nullptr;
        return kNoInterface;
    }

    // The count is a constant because the object is never deleted through release. The plug-in may
    // pair its addRef and release calls as it likes, but it must not keep the pointer after the
    // call, since the stream ends with the test's scope.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    // Reading gives nothing: the byte count is set to zero, where the caller asked for one, and
    // the result is kResultFalse. A caller that looks at only one of the two still learns that no
    // data came.
    tresult PLUGIN_API read (void*, int32, int32* numBytesRead) override
    {
        if (numBytesRead != nullptr)
            *numBytesRead = 0;
        return kResultFalse;
    }

    tresult PLUGIN_API write (void* buffer, int32 numBytes, int32* numBytesWritten) override
    {
        // The sign check has to come before the cast to size_t below, where a count of -1 would
        // turn into a huge length. A count of zero is allowed and appends nothing.
        if (buffer == nullptr || numBytes < 0)
            return kInvalidArgument;
        bytes.append (buffer, (size_t) numBytes);
        if (numBytesWritten != nullptr)
            *numBytesWritten = numBytes;
        return kResultOk;
    }

    tresult PLUGIN_API seek (int64, int32, int64*) override { return kResultFalse; }

    // Writing only appends and seek is refused, so the position is the same as the number of bytes
    // collected so far.
    tresult PLUGIN_API tell (int64* pos) override
    {
        if (pos == nullptr)
            return kInvalidArgument;
        *pos = (int64) bytes.getSize();
        return kResultOk;
    }

    juce::MemoryBlock bytes;
};

//==================================================================================================
TEST (Factory, ReadFromTheModuleListsTheThreeClassesInOrder)
{
    juce::String error;
    const auto info = vorlix::host::readFactoryInfo (bundlePath(), error);
    ASSERT_TRUE (info.has_value()) << error;

    EXPECT_EQ (info->vendor, "_quorvel_");
    EXPECT_TRUE (info->url.isNotEmpty());
    EXPECT_EQ (info->email, "");
    // This compares the whole flags word and not just one bit, so a factory that reported kUnicode
    // together with another flag would fail here.
    EXPECT_EQ (info->flags, (int32) PFactoryInfo::kUnicode);

    struct Expected
    {
        const char* category;
        const char* classId;
        const char* subCategories;
    };

    const Expected expected[] = {
        { "Audio Module Class", "AB CD EF 01 91 82 FA EB 4D 61 6E 75 56 65 6F 72", "Fx|Distortion" },
        { "Component Controller Class", "AB CD EF 01 12 34 AB CD 4D 61 6E 75 56 65 6F 72", "Fx|Distortion" },
        { "Plugin Compatibility Class", "AB CD EF 01 C0 DE F0 0D 4D 61 6E 75 56 65 6F 72", "" },
    };

    // An ASSERT, because the loop below indexes both lists with the same i: a shorter list from
    // the module would be read past its end.
    ASSERT_EQ (info->classes.size(), std::size (expected));

    for (size_t i = 0; i < std::size (expected); ++i)
    {
        SCOPED_TRACE (expected[i].category);
        const auto& c = info->classes[i];
        EXPECT_EQ (c.category, expected[i].category);
        // The ID is compared as text of sixteen bytes in their stored order. Hosts find the
        // plug-in for a saved project by this ID, so a difference here would mean that existing
        // sessions no longer find it.
        EXPECT_EQ (vorlix::host::classIdToHex (c.classId), expected[i].classId);
        EXPECT_EQ (c.name, "VorLIX");
        EXPECT_EQ (c.subCategories, expected[i].subCategories);
        EXPECT_EQ (c.flags, 0u);
        EXPECT_EQ (c.cardinality, (int32) PClassInfo::kManyInstances);
        EXPECT_EQ (c.vendor, "_quorvel_");
        EXPECT_EQ (c.version, "1.1.0");
        EXPECT_TRUE (c.sdkVersion.startsWith ("VST 3")) << c.sdkVersion;
    }
}

TEST (Factory, CompatibilityClassAnswersAnEmptyList)
{
    juce::String error;
    auto module = vorlix::host::Vst3Module::open (bundlePath(), error);
    ASSERT_NE (module, nullptr) << error;

    const auto info = module->readInfo();
    ASSERT_EQ (info.classes.size(), 3u);
    // A reference into info, which therefore has to outlive the createInstance call. The index 2
    // relies on the class order that the test above checks.
    const auto& classId = info.classes[2].classId;

    void* object = nullptr;
    // The SDK types a class ID as a C string, but it is sixteen raw bytes without a terminator,
    // hence the cast. On success the object arrives with one reference that belongs to the caller.
    ASSERT_EQ (module->getFactory().createInstance (reinterpret_cast<FIDString> (classId.data()),
                                                    IPluginCompatibility::iid,
                                                    &object),
               kResultOk);
    ASSERT_NE (object, nullptr);

    // The cast from void* is valid because createInstance was asked for IPluginCompatibility::iid
    // and so hands back a pointer to that interface. Casting the result of a request for another
    // interface this way would be undefined.
    auto* compatibility = static_cast<IPluginCompatibility*> (object);
    ByteCollector stream;
    EXPECT_EQ (compatibility->getCompatibilityJSON (&stream), kResultOk);
    // Gives back the reference from createInstance, after the last use of the object. The text is
    // read from the collector afterwards, which doesn't need the object any more. It also has to
    // happen before module goes out of scope, as the object's code lives in that module.
    compatibility->release();

    const auto text = stream.bytes.toString().trim();
    EXPECT_EQ (text, "[]");
    const auto parsed = juce::JSON::parse (text);
    ASSERT_TRUE (parsed.isArray()) << text;
    EXPECT_EQ (parsed.size(), 0);

    // The processor's class is not a compatibility class.
    object = nullptr;
    // The pointer was set back to null just before, so the check after this call can tell a
    // factory that left it alone or cleared it from one that handed out an object. Without the
    // reset the released pointer from the first part would still be there.
    EXPECT_NE (module->getFactory().createInstance (reinterpret_cast<FIDString> (info.classes[0].classId.data()),
                                                    IPluginCompatibility::iid,
                                                    &object),
               kResultOk);
    EXPECT_EQ (object, nullptr);
}

//==================================================================================================
TEST (Parameters, HostSeesElevenInOrderThenTheFrameworkBypass)
{
    auto instance = load();
    ASSERT_NE (instance, nullptr);
    const auto& parameters = instance->getParameters();
    // Eleven parameters of the plug-in and the bypass, which comes last at index 11. The size has
    // to be asserted first because the code below indexes up to 11.
    ASSERT_EQ (parameters.size(), 12);

    struct Expected
    {
        const char* id;
        const char* name;
        const char* defaultText;
        double minimum, maximum;
    };

    // The row order is the index order the host sees, from BIT 8 at index 0 down to BIT 1 at index
    // 7, then the gains and the blend. The loop takes the first eight rows as bits by index, so a
    // row inserted among them also needs a change there.
    const Expected expected[] = {
        { "BIT 8", "Bit 8", "1", 1, 3 },
        { "BIT 7", "Bit 7", "1", 1, 3 },
        { "BIT 6", "Bit 6", "1", 1, 3 },
        { "BIT 5", "Bit 5", "1", 1, 3 },
        { "BIT 4", "Bit 4", "1", 1, 3 },
        { "BIT 3", "Bit 3", "1", 1, 3 },
        { "BIT 2", "Bit 2", "1", 1, 3 },
        { "BIT 1", "Bit 1", "1", 1, 3 },
        { "PRE GAIN", "Pre Gain", "1.000", 0, 2 },
        { "POST GAIN", "Post Gain", "1.000", 0, 2 },
        { "BLEND", "Blend", "1.000", 0, 1 },
    };

    for (int i = 0; i < (int) std::size (expected); ++i)
    {
        const auto& e = expected[i];
        SCOPED_TRACE (e.id);
        const auto* p = parameters[i];
        EXPECT_EQ (p->getName (64), e.name);
        // The VST3 number is derived from the ID text: its JUCE hash with the top bit cleared,
        // because VST3 leaves numbers from 0x80000000 upwards to the host. Renaming an ID thus
        // changes its number, and automation stored under the old number no longer finds it.
        EXPECT_EQ (vorlix::host::parameterNumber (*p), (std::uint32_t) (juce::String (e.id).hashCode() & 0x7FFFFFFF));
        EXPECT_EQ (vorlix::host::findParameter (*instance, e.id), p);
        EXPECT_EQ (p->getCurrentValueAsText(), e.defaultText);
        EXPECT_EQ (p->getText (p->getDefaultValue(), 64), e.defaultText);
        EXPECT_TRUE (p->isAutomatable());

        const auto range = vorlix::host::plainRange (*p);
        EXPECT_EQ (range.getStart(), e.minimum);
        EXPECT_EQ (range.getEnd(), e.maximum);

        // Bit parameters have three values (VST3 step count 2); the gains are continuous.
        const bool isBit = i < 8;
        EXPECT_EQ (p->isDiscrete(), isBit);
        if (isBit)
        {
            EXPECT_EQ (p->getNumSteps(), 3);
        }
    }

    // Hosts address automation by number, so a new ID whose hash met another's would steal its lane.
    std::set<std::uint32_t> numbers;
    // The set's insert reports false in second when the number is already there, so two parameters
    // with one number fail at the later of them. The loop includes the bypass, whose number
    // doesn't come from an ID in the table.
    for (const auto* p : parameters)
        EXPECT_TRUE (numbers.insert (vorlix::host::parameterNumber (*p)).second) << p->getName (64);

    EXPECT_EQ (parameters[11]->getName (64), "Bypass");
    EXPECT_EQ (instance->getBypassParameter(), parameters[11]);
    // Lookup is by the exact ID: an unknown ID gives null instead of a nearby match, and the
    // lower-case "bit 1" is as unknown as "BIT 9".
    EXPECT_EQ (vorlix::host::findParameter (*instance, "BIT 9"), nullptr);
    EXPECT_EQ (vorlix::host::findParameter (*instance, "bit 1"), nullptr);
}

TEST (Buses, StereoByDefaultMonoOnRequestAndNothingUneven)
{
    juce::String error;
    // Uses the overload without a layout, so that the checks below show what a host gets when it
    // asks for nothing. The other tests name a layout through load.
    auto instance = vorlix::host::loadPlugin (bundlePath(), sampleRate, blockSize, error);
    ASSERT_NE (instance, nullptr) << error;

    ASSERT_EQ (instance->getBusCount (true), 1);
    ASSERT_EQ (instance->getBusCount (false), 1);
    EXPECT_EQ (instance->getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (instance->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (instance->getChannelLayoutOfBus (true, 0), juce::AudioChannelSet::stereo());
    EXPECT_EQ (instance->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());
    EXPECT_FALSE (instance->acceptsMidi());
    EXPECT_FALSE (instance->producesMidi());
    EXPECT_EQ (instance->getLatencySamples(), 0);
    EXPECT_EQ (instance->getTailLengthSeconds(), 0.0);

    // Builds a request with one bus on each side. The plug-in has one input and one output, so a
    // refusal below is about the channels and not about the number of buses.
    auto layoutOf = [] (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (in);
        layout.outputBuses.add (out);
        return layout;
    };

    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    EXPECT_FALSE (instance->setBusesLayout (layoutOf (mono, stereo)));
    EXPECT_FALSE (instance->setBusesLayout (layoutOf (stereo, mono)));
    EXPECT_FALSE (instance->setBusesLayout (layoutOf (juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1())));
    // The three refused requests must also leave the active layout alone. The accepted mono
    // request comes last because it does change the instance, and this check would fail after it.
    EXPECT_EQ (instance->getChannelLayoutOfBus (false, 0), stereo);

    EXPECT_TRUE (instance->setBusesLayout (layoutOf (mono, mono)));
    EXPECT_EQ (instance->getChannelLayoutOfBus (true, 0), mono);
    EXPECT_EQ (instance->getChannelLayoutOfBus (false, 0), mono);
}

//==================================================================================================
// The worked examples: unlisted settings are pre gain, post gain and blend 1.0 and every bit passes.
struct Example
{
    const char* what;
    // The settings in values are plain values by parameter ID, not normalised ones: 2 for a pre
    // gain means a factor of two, and for a bit 1 passes, 2 flips and 3 clears. An empty list
    // leaves the defaults.
    float input;
    bool signedMode;
    std::vector<std::pair<juce::String, double>> values;
    float expected;
};

// "BIT n" works on mask 1 << (n - 1), so BIT 8 is 0x80 and BIT 1 is 0x01. In signed mode 0.5 x
// 127.5 truncates to 63, which is 0x3F; flipping 0x80 gives 0xBF, read as -65, and -65 / 128 is
// the table's -0.5078125.
const std::vector<std::pair<juce::String, double>> flip80 { { "BIT 8", 2 } };
const std::vector<std::pair<juce::String, double>> clear0F { { "BIT 1", 3 }, { "BIT 2", 3 }, { "BIT 3", 3 }, { "BIT 4", 3 } };
// Flips and clears in one setting. Signed 0.5 is 0x3F; flipping 0x81 gives 0xBE, and clearing 0x06
// gives 0xB8, which is -72, so the result is -72 / 128 = -0.5625. The unsigned byte 0xBF becomes
// 0x38, and (56 - 128) / 128 is the same value.
const std::vector<std::pair<juce::String, double>> flip81clear06 { { "BIT 8", 2 }, { "BIT 1", 2 }, { "BIT 2", 3 }, { "BIT 3", 3 } };

const std::vector<Example> workedExamples {
    { "0.5", 0.5f, true, {}, 0.4921875f },
    { "0.5", 0.5f, false, {}, 0.4921875f },
    { "0.5 flip 0x80", 0.5f, true, flip80, -0.5078125f },
    { "0.5 flip 0x80", 0.5f, false, flip80, -0.5078125f },
    { "0.5 clear 0x0F", 0.5f, true, clear0F, 0.375f },
    { "0.5 clear 0x0F", 0.5f, false, clear0F, 0.375f },
    { "0.5 flip 0x81 clear 0x06", 0.5f, true, flip81clear06, -0.5625f },
    { "0.5 flip 0x81 clear 0x06", 0.5f, false, flip81clear06, -0.5625f },
    { "0.5 blend 0.25", 0.5f, true, { { "BLEND", 0.25 } }, 0.498046875f },
    { "0.5 blend 0.25", 0.5f, false, { { "BLEND", 0.25 } }, 0.498046875f },
    { "0.75 pre 2", 0.75f, true, { { "PRE GAIN", 2.0 } }, 0.90625f },
    { "0.75 pre 2", 0.75f, false, { { "PRE GAIN", 2.0 } }, 0.84375f },
    { "-0.75 pre 2", -0.75f, true, { { "PRE GAIN", 2.0 } }, -0.9140625f },
    { "-0.75 pre 2", -0.75f, false, { { "PRE GAIN", 2.0 } }, -0.9765625f },
    { "2.0", 2.0f, true, {}, 0.875f },
    { "2.0", 2.0f, false, {}, 0.8125f },
    { "0.75 pre 2 post 2", 0.75f, true, { { "PRE GAIN", 2.0 }, { "POST GAIN", 2.0 } }, 1.0f },
    { "0.0", 0.0f, true, {}, 0.0f },
    { "0.0", 0.0f, false, {}, -0.0078125f },
};

// The parameter is the channel layout, so the same table runs once for stereo and once for mono.
// It needs no members, as the test loads an instance for each row itself.
class WorkedExamples : public ::testing::TestWithParam<Layout>
{
};

TEST_P (WorkedExamples, ProcessingThroughTheHostMatchesTheTable)
{
    const auto layout = GetParam();
    const int channels = layout == Layout::mono ? 1 : 2;
    // An odd number, so that blocks of two leave a shorter last one: 2, 2 and 1 frames. An error
    // in handling the remainder would show in frame 4.
    constexpr int frames = 5;

    for (const auto& example : workedExamples)
    {
        SCOPED_TRACE (juce::String (example.what) + (example.signedMode ? ", signed" : ", unsigned"));
        // A new instance for each row, because applySettings changes just the settings it is
        // given. With one shared instance a flip from an earlier row would stay on for the
        // following ones, which count on defaults for anything they don't list.
        auto instance = load (layout);
        ASSERT_NE (instance, nullptr);
        ASSERT_EQ (instance->getTotalNumInputChannels(), channels);
        ASSERT_EQ (instance->getTotalNumOutputChannels(), channels);

        juce::String error;
        Settings settings;
        settings.values = example.values;
        settings.signedMode = example.signedMode;
        ASSERT_TRUE (vorlix::host::applySettings (*instance, settings, error)) << error;

        // Blocks of two frames, so that the settings must hold across block boundaries.
        juce::AudioBuffer<float> buffer (channels, frames);
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), example.input, frames);
        vorlix::host::processInBlocks (*instance, buffer, 2);

        // The comparison is exact and not within a tolerance. That works because the expected
        // values are sums of powers of two, such as 63/128, which a float holds without rounding.
        // EXPECT_EQ takes 0.0 and -0.0 as equal.
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < frames; ++i)
                EXPECT_EQ (buffer.getSample (ch, i), example.expected) << "channel " << ch << ", frame " << i;
    }
}

// gtest appends this text to the test name, which may hold only letters, digits and underscores
// and must differ for each parameter. A further layout would need its own name here, or it would
// clash with "stereo".
std::string layoutName (const ::testing::TestParamInfo<Layout>& param)
{
    return param.param == Layout::mono ? "mono" : "stereo";
}

INSTANTIATE_TEST_SUITE_P (Layouts, WorkedExamples, ::testing::Values (Layout::stereo, Layout::mono), layoutName);

TEST (Processing, BothBypassesPassTheInputUnchanged)
{
    // The channels carry different signals, so a bypass that swapped them or copied one over the
    // other would be noticed. The values also aren't multiples of 1/128, so a pass through the
    // eight-bit stage would alter them.
    juce::AudioBuffer<float> input (2, 64);
    for (int i = 0; i < input.getNumSamples(); ++i)
    {
        input.setSample (0, i, std::sin ((float) i * 0.3f) * 0.8f);
        input.setSample (1, i, std::cos ((float) i * 0.7f) * 0.6f);
    }

    // Processes a copy, since processInBlocks works in place and the input is needed again for the
    // comparison and for the second bypass. An ASSERT inside the lambda leaves the lambda only,
    // after the first wrong sample, and the test goes on.
    auto expectUnchanged = [&] (juce::AudioPluginInstance& instance)
    {
        juce::AudioBuffer<float> buffer (input);
        vorlix::host::processInBlocks (instance, buffer, 16);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                ASSERT_EQ (buffer.getSample (ch, i), input.getSample (ch, i)) << "channel " << ch << ", frame " << i;
    };

    // The plug-in's own switch, carried in the saved state, with settings that would change audio.
    {
        auto instance = load();
        ASSERT_NE (instance, nullptr);
        juce::String error;
        Settings settings;
        settings.values = { { "BIT 8", 2 }, { "PRE GAIN", 2.0 } };
        settings.bypass = true;
        ASSERT_TRUE (vorlix::host::applySettings (*instance, settings, error)) << error;
        expectUnchanged (*instance);
    }

    // The framework's host bypass parameter.
    {
        auto instance = load();
        ASSERT_NE (instance, nullptr);
        juce::String error;
        Settings settings;
        settings.values = { { "BIT 8", 2 } };
        ASSERT_TRUE (vorlix::host::applySettings (*instance, settings, error)) << error;
        // Sets the host-side parameter directly. The new value travels to the plug-in with the
        // next processed block, which is the first one in expectUnchanged, so the very first
        // samples already have to be unchanged.
        instance->getBypassParameter()->setValue (1.0f);
        expectUnchanged (*instance);
    }
}

TEST (Processing, HostAutomationReachesTheSamplesOnceTheMessageLoopRuns)
{
    auto instance = load();
    ASSERT_NE (instance, nullptr);

    // Normalised 1.0 is a pre gain of 2.0: unsigned 0.75 then folds from 318 to 0xEC.
    auto* preGain = vorlix::host::findParameter (*instance, "PRE GAIN");
    ASSERT_NE (preGain, nullptr);
    preGain->setValue (1.0f);

    // Returns the last frame of the second channel. The buffer is filled again on each call
    // because processing overwrites it; otherwise a second call would feed the output of the first
    // back in.
    auto processedValue = [&]
    {
        juce::AudioBuffer<float> buffer (2, 4);
        juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 0.75f, 4);
        juce::FloatVectorOperations::fill (buffer.getWritePointer (1), 0.75f, 4);
        vorlix::host::processInBlocks (*instance, buffer, 4);
        return buffer.getSample (1, 3);
    };

    // The first block carries the change to the plug-in; its parameter tree follows on its timer.
    processedValue();
    // Polls instead of sleeping for a fixed time: each round processes one block and, if the old
    // value is still there, runs the message loop for 10 ms. After 50 rounds, about half a second,
    // it gives up and the check below reports the value. Without the pumping the plug-in's timer
    // would never fire, as the test itself runs on the message thread.
    for (int attempt = 0; attempt < 50 && processedValue() != 0.84375f; ++attempt)
        vorlix::host::pumpMessageLoop (10);

    // The byte 0xEC is 236, and (236 - 128) / 128 = 0.84375. With the pre gain still at 1.0 the
    // input 0.75 would give byte 223 and so 95/128 = 0.7421875, which makes the old and the new
    // setting easy to tell apart.
    EXPECT_EQ (processedValue(), 0.84375f);
    EXPECT_EQ (preGain->getCurrentValueAsText(), "2.000");

    // And the saved state now carries it too.
    auto xml = vorlix::host::getPluginXml (*instance);
    ASSERT_NE (xml, nullptr);
    ASSERT_NE (xml->getChildByAttribute ("id", "PRE GAIN"), nullptr);
    // The document stores the plain value 2.0, not the normalised 1.0 that the host set.
    EXPECT_EQ (xml->getChildByAttribute ("id", "PRE GAIN")->getDoubleAttribute ("value"), 2.0);
}

//==================================================================================================
TEST (State, RoundTripThroughTheWrapperCarriesValuesSwitchesAndHostBypass)
{
    auto original = load();
    ASSERT_NE (original, nullptr);

    // The host bypass lives in the wrapper's trailer; a processed block hands it to the plug-in.
    original->getBypassParameter()->setValue (1.0f);
    juce::AudioBuffer<float> scratch (2, 8);
    scratch.clear();
    vorlix::host::processInBlocks (*original, scratch, 8);

    juce::String error;
    Settings settings;
    settings.values = { { "BIT 2", 3 }, { "BIT 7", 2 }, { "PRE GAIN", 1.5 }, { "POST GAIN", 0.25 }, { "BLEND", 0.5 } };
    settings.signedMode = true;
    settings.bypass = true;
    ASSERT_TRUE (vorlix::host::applySettings (*original, settings, error)) << error;

    juce::MemoryBlock saved;
    original->getStateInformation (saved);

    auto restored = load();
    ASSERT_NE (restored, nullptr);
    restored->setStateInformation (saved.getData(), (int) saved.getSize());

    // In host order, so BIT 7 is the second entry and BIT 2 the seventh. The non-default values
    // are spread over bits and gains, so values restored into the wrong parameters would show.
    const char* expectedTexts[] = { "1", "2", "1", "1", "1", "1", "3", "1", "1.500", "0.250", "0.500" };
    for (int i = 0; i < 11; ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (restored->getParameters()[i]->getCurrentValueAsText(), expectedTexts[i]);
        // The text is rounded to three decimals, so the normalised values are compared as well:
        // the restored one must equal the original exactly.
        EXPECT_EQ (restored->getParameters()[i]->getValue(), original->getParameters()[i]->getValue());
    }
    EXPECT_EQ (restored->getBypassParameter()->getValue(), 1.0f);

    auto xml = vorlix::host::getPluginXml (*restored);
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("Parameters"));
    EXPECT_EQ (xml->getStringAttribute ("mode"), "1");
    EXPECT_EQ (xml->getStringAttribute ("bypass"), "1");

    // With both bypasses off the restored instance must process as signed with the restored masks
    // and gains: -0.5 x 1.5 x 127.5 truncates to -95 (0xA1), flip 0x40 and clear 0x02 give 0xE1
    // (-31/128), mixed half and half with the input and scaled by 0.25.
    restored->getBypassParameter()->setValue (0.0f);
    // Only bypass is set in these settings. What isn't set stays as restored, and the samples
    // below depend on that: a mode or mask put back to its default here would change them.
    Settings bypassOff;
    bypassOff.bypass = false;
    ASSERT_TRUE (vorlix::host::applySettings (*restored, bypassOff, error)) << error;

    juce::AudioBuffer<float> buffer (2, 4);
    juce::FloatVectorOperations::fill (buffer.getWritePointer (0), -0.5f, 4);
    juce::FloatVectorOperations::fill (buffer.getWritePointer (1), -0.5f, 4);
    vorlix::host::processInBlocks (*restored, buffer, 4);
    for (int i = 0; i < 4; ++i)
    {
        // The half-and-half mix is 0.5 x -0.5 + 0.5 x -0.2421875 = -0.37109375, and times the post
        // gain 0.25 that is -0.0927734375. The post gain acts after the mix, so it scales the dry
        // part too.
        EXPECT_EQ (buffer.getSample (0, i), -0.0927734375f);
        EXPECT_EQ (buffer.getSample (1, i), -0.0927734375f);
    }
}

TEST (State, RewritingTheDocumentKeepsTheWrapperTrailer)
{
    auto instance = load();
    ASSERT_NE (instance, nullptr);

    juce::MemoryBlock state;
    instance->getStateInformation (state);
    auto xml = vorlix::host::readPluginXml (state);
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("Parameters"));
    // A new instance writes neither switch; they appear in the document once they have been set. A
    // missing attribute is therefore a normal state and must not be read as an error.
    EXPECT_FALSE (xml->hasAttribute ("mode"));
    EXPECT_FALSE (xml->hasAttribute ("bypass"));
    EXPECT_EQ (xml->getNumChildElements(), 11);

    // An unchanged document must give back exactly the same hosted state.
    EXPECT_EQ (vorlix::host::writePluginXml (state, *xml), state);

    xml->setAttribute ("mode", "1");
    // The first argument is the hosted state to take over, and the document in it is replaced by
    // xml. The state itself isn't modified, so the result is a separate block, which is empty on
    // failure.
    const auto changed = vorlix::host::writePluginXml (state, *xml);
    ASSERT_FALSE (changed.isEmpty());
    auto reread = vorlix::host::readPluginXml (changed);
    ASSERT_NE (reread, nullptr);
    // The false asks for the attributes in the same order too, so the document must come back as
    // it was written and not merely with the same content.
    EXPECT_TRUE (reread->isEquivalentTo (xml.get(), false));

    // Not a hosted state at all.
    const juce::MemoryBlock junk ("not a state", 11);
    EXPECT_EQ (vorlix::host::readPluginXml (junk), nullptr);
    EXPECT_TRUE (vorlix::host::writePluginXml (junk, *xml).isEmpty());
}

TEST (State, SettingsAreCheckedBeforeAnythingChanges)
{
    auto instance = load();
    ASSERT_NE (instance, nullptr);

    juce::MemoryBlock before;
    instance->getStateInformation (before);

    // The first row starts with a valid pre gain, so code that applied values one at a time would
    // have changed it before meeting the unknown ID. For BIT 3, 4 and 0.5 lie outside 1 to 3,
    // while 2.5 is inside the range but between two steps. The last row shows that IDs are
    // compared with their case.
    const std::vector<std::pair<juce::String, double>> refused[] = {
        { { "PRE GAIN", 1.5 }, { "NO SUCH", 1.0 } },
        { { "BLEND", 1.01 } },
        { { "PRE GAIN", -0.001 } },
        { { "BIT 3", 4 } },
        { { "BIT 3", 0.5 } },
        { { "BIT 3", 2.5 } },
        { { "pre gain", 1.0 } },
    };

    for (const auto& values : refused)
    {
        SCOPED_TRACE (values.back().first);
        juce::String error;
        Settings settings;
        settings.values = values;
        // Valid by itself, but it must not be applied either when a value beside it is refused.
        settings.signedMode = true;
        EXPECT_FALSE (vorlix::host::applySettings (*instance, settings, error));
        EXPECT_TRUE (error.isNotEmpty());

        juce::MemoryBlock after;
        instance->getStateInformation (after);
        // Compares the whole saved state, so a change in any parameter, switch or trailer byte
        // counts, and not just one in the parameters named in the row.
        EXPECT_EQ (after, before);
    }
}

//==================================================================================================
// vorlix-host as a child process, on WAV files made here.
class Render : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp makes gtest skip the test body, so a wrong path gives this one
        // message instead of a failure for each child process that can't start.
        ASSERT_TRUE (hostExe.existsAsFile()) << "VORLIX_HOST does not name the vorlix-host executable";
        dir = vorlix::test::makeOwnFolder ("vorlix-render");
        ASSERT_TRUE (dir.isDirectory());
    }

    void TearDown() override { dir.deleteRecursively(); }

    juce::File writeWav (const char* name, const std::vector<std::vector<float>>& channels)
    {
        auto file = dir.getChildFile (name);
        file.deleteFile(); // an output stream on an existing file would append to it
        juce::AudioBuffer<float> buffer ((int) channels.size(), (int) channels[0].size());
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (ch, i, channels[(size_t) ch][(size_t) i]);

        juce::WavAudioFormat wav;
        // On success the writer owns the released stream and deletes it. JUCE writes 32-bit WAV
        // data as floats, so inputs such as 2.0 and -1.5 get into the file without clipping. The
        // writer completes the header when it is destroyed at the end of the function, so the file
        // is whole when the caller gets it.
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (file.createOutputStream().release(), sampleRate, (unsigned int) buffer.getNumChannels(), 32, {}, 0));
        EXPECT_NE (writer, nullptr);
        if (writer != nullptr)
            writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        return file;
    }

    // Returns an empty buffer when the file can't be read and leaves rate as it was. Callers start
    // rate at 0.0 and check the channel and frame counts before they index. The two EXPECTs make
    // sure that vorlix-host wrote floats, as integers couldn't hold the expected values exactly.
    static juce::AudioBuffer<float> readWav (const juce::File& file, double& rate)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        if (reader == nullptr)
            return {};
        rate = reader->sampleRate;
        EXPECT_EQ (reader->bitsPerSample, 32u);
        EXPECT_TRUE (reader->usesFloatingPointData);
        juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
        return buffer;
    }

    struct Result
    {
        // Stays -1 when the process couldn't be started, so that this isn't taken for a success.
        int exitCode = -1;
        juce::String output;
    };

    // Runs vorlix-host with args, or, with host false, the command args names itself.
    Result run (juce::StringArray args, bool host = true) const
    {
        if (host)
            args.insert (0, hostExe.getFullPathName());
        juce::ChildProcess process;
        Result result;
        if (! process.start (args))
            return result;
        // Reads until the child closes its output, and only then waits for it to end. The other
        // way round, a child with more text than the pipe holds would block while writing, and the
        // wait would run out after its 60 seconds. JUCE collects standard error along with
        // standard output by default, so error messages are in output too.
        result.output = process.readAllProcessOutput();
        process.waitForProcessToFinish (60000);
        result.exitCode = (int) process.getExitCode();
        return result;
    }

    const juce::File hostExe = fileFromEnvironment ("VORLIX_HOST");
    juce::File dir;
};

TEST_F (Render, OutputSamplesAreTheWorkedExamples)
{
    struct Case
    {
        const char* what;
        std::vector<std::vector<float>> input;
        juce::StringArray options;
        std::vector<std::vector<float>> expected;
    };

    const Case cases[] = {
        // Unsigned defaults, the two channels different: 0.5, 2.0 folded, and 0.0.
        { "stereo unsigned",
          { { 0.5f, 0.0f, 2.0f }, { 2.0f, 0.0f, 0.5f } },
          {},
          { { 0.4921875f, -0.0078125f, 0.8125f }, { 0.8125f, -0.0078125f, 0.4921875f } } },
        // Both --set forms; 0.75 and -0.75 at pre gain 2 give 0x74 and 0x8B, bit 8 flipped 0xF4 and 0x0B.
        { "mono signed, flip bit 8",
          { { 0.75f, -0.75f, 0.75f } },
          { "--signed", "--set", "PRE GAIN=2", "--set=BIT 8=2", "--block", "1" },
          { { -0.09375f, 0.0859375f, -0.09375f } } },
        { "stereo signed, pre gain 2",
          { { 0.75f, -0.75f }, { -0.75f, 0.75f } },
          { "--signed", "--set=PRE GAIN=2", "--block=2" },
          { { 0.90625f, -0.9140625f }, { -0.9140625f, 0.90625f } } },
        { "bypassed",
          { { 0.123f, -0.456f, 0.789f }, { 0.001f, -1.5f, 0.25f } },
          { "--bypass", "--set", "BIT 8=2" },
          { { 0.123f, -0.456f, 0.789f }, { 0.001f, -1.5f, 0.25f } } },
        // A stereo file through the mono layout is mixed down first: (0.5 + 0.5) / 2, (1.0 + 3.0) / 2.
        { "mono layout from stereo", { { 0.5f, 1.0f }, { 0.5f, 3.0f } }, { "--mono" }, { { 0.4921875f, 0.8125f } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto in = writeWav ("in.wav", c.input);
        const auto out = dir.getChildFile ("out.wav");
        // Removes the result of the previous case, so a run that reports success without writing a
        // file can't pass on old samples.
        out.deleteFile();

        juce::StringArray args { "render", bundlePath().getFullPathName(), in.getFullPathName(), out.getFullPathName() };
        args.addArray (c.options);
        const auto result = run (args);
        ASSERT_EQ (result.exitCode, 0) << result.output;
        EXPECT_TRUE (result.output.contains ("output peak")) << result.output;

        // Starts at a value that no WAV file has, so the check against sampleRate also fails when
        // readWav couldn't open the file.
        double rate = 0.0;
        const auto rendered = readWav (out, rate);
        EXPECT_EQ (rate, sampleRate);
        ASSERT_EQ (rendered.getNumChannels(), (int) c.expected.size());
        ASSERT_EQ (rendered.getNumSamples(), (int) c.expected[0].size());
        for (int ch = 0; ch < rendered.getNumChannels(); ++ch)
            for (int i = 0; i < rendered.getNumSamples(); ++i)
                EXPECT_EQ (rendered.getSample (ch, i), c.expected[(size_t) ch][(size_t) i]) << "channel " << ch << ", frame " << i;
    }
}

TEST_F (Render, ErrorsExitNonZeroAndLeaveNoOutput)
{
    const auto in = writeWav ("in.wav", { { 0.5f, 0.25f } });
    const auto garbage = dir.getChildFile ("garbage.wav");
    ASSERT_TRUE (garbage.replaceWithText ("RIFF but not really a wave file"));
    // A sound file in itself, with three channels where the plug-in takes one or two. The refusal
    // must therefore come from the channel count and not from reading it.
    const auto surround = writeWav ("three.wav", { { 0.1f }, { 0.2f }, { 0.3f } });
    const auto out = dir.getChildFile ("out.wav");
    const auto vst3 = bundlePath().getFullPathName();

    struct Case
    {
        const char* what;
        juce::StringArray args;
        const char* messagePart;
    };

    const Case cases[] = {
        { "missing bundle", { "render", dir.getChildFile ("None.vst3").getFullPathName(), in.getFullPathName(), out.getFullPathName() }, "bundle" },
        { "missing input", { "render", vst3, dir.getChildFile ("none.wav").getFullPathName(), out.getFullPathName() }, "none.wav" },
        { "unreadable WAV", { "render", vst3, garbage.getFullPathName(), out.getFullPathName() }, "WAV" },
        { "three channels", { "render", vst3, surround.getFullPathName(), out.getFullPathName() }, "channels" },
        { "unknown ID", { "render", vst3, in.getFullPathName(), out.getFullPathName(), "--set", "BIT 9=1" }, "BIT 9" },
        { "value above range", { "render", vst3, in.getFullPathName(), out.getFullPathName(), "--set=PRE GAIN=2.5" }, "range" },
        { "value below range", { "render", vst3, in.getFullPathName(), out.getFullPathName(), "--set", "BIT 2=0" }, "range" },
        { "value not a number", { "render", vst3, in.getFullPathName(), out.getFullPathName(), "--set", "BLEND=half" }, "number" },
        { "block zero", { "render", vst3, in.getFullPathName(), out.getFullPathName(), "--block", "0" }, "block" },
        { "block not whole", { "render", vst3, in.getFullPathName(), out.getFullPathName(), "--block=1.5" }, "block" },
    };

    // Counted after the three input files have been made and before the first run. No case may add
    // to it, which catches temporary files left by a failed render whatever they are called.
    const auto filesBefore = dir.findChildFiles (juce::File::findFiles, false).size();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto result = run (c.args);
        EXPECT_NE (result.exitCode, 0) << result.output;
        EXPECT_TRUE (result.output.startsWith ("vorlix-host: error: ")) << result.output;
        EXPECT_TRUE (result.output.contains (c.messagePart)) << result.output;
        // The final newline is trimmed off first, so a newline found here means that the message
        // has more than one line.
        EXPECT_EQ (result.output.trim().indexOfChar ('\n'), -1) << result.output;
        EXPECT_FALSE (out.exists());
        EXPECT_EQ (dir.findChildFiles (juce::File::findFiles, false).size(), filesBefore) << "a temporary file was left";
    }

    // A failing render leaves an existing OUT as it was.
    ASSERT_TRUE (out.replaceWithText ("previous result"));
    // The ID is unknown, so the run fails although bundle and input are good. A program that
    // opened or emptied OUT before it checked its options would lose the previous text here.
    EXPECT_NE (run ({ "render", vst3, in.getFullPathName(), out.getFullPathName(), "--set", "NOPE=1" }).exitCode, 0);
    EXPECT_EQ (out.loadFileAsString(), "previous result");
}

TEST_F (Render, InfoListsClassesAndParameters)
{
    const auto result = run ({ "info", bundlePath().getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;

    for (const auto* expected : { "_quorvel_",
                                  "AB CD EF 01 91 82 FA EB 4D 61 6E 75 56 65 6F 72",
                                  "AB CD EF 01 12 34 AB CD 4D 61 6E 75 56 65 6F 72",
                                  "AB CD EF 01 C0 DE F0 0D 4D 61 6E 75 56 65 6F 72",
                                  "Plugin Compatibility Class",
                                  "Parameters (12)",
                                  "Pre Gain",
                                  "Bypass" })
        EXPECT_TRUE (result.output.contains (expected)) << expected;

    // The parameter number is looked for as a decimal, worked out from the ID in the same way as
    // in the parameter test above.
    EXPECT_TRUE (result.output.contains (juce::String ((std::uint32_t) (juce::String ("PRE GAIN").hashCode() & 0x7FFFFFFF))));
    EXPECT_NE (run ({ "info", dir.getChildFile ("None.vst3").getFullPathName() }).exitCode, 0);
}

// The preset good with its component state replaced by a plug-in block around text: the layout is
// sound, and what the plug-in makes of the state decides.
juce::MemoryBlock presetWithState (const juce::MemoryBlock& good, const std::string& text)
{
    return vorlix::test::withComponentState (good, vorlix::test::blockFromText (text));
}

//==================================================================================================
// .vstpreset files written and read by vorlix-host, and read by JUCE's own hosting.
class Presets : public Render
{
protected:
    // Runs "vorlix-host preset" into dir and returns the file's bytes (empty on failure).
    juce::MemoryBlock writePreset (const char* name, const juce::StringArray& options)
    {
        // A file of this name may already be there from an earlier case, and the command is
        // expected to replace it. The bytes are read back from disk, so what is compared later is
        // what the child process wrote.
        const auto file = dir.getChildFile (name);
        juce::StringArray args { "preset", bundlePath().getFullPathName(), file.getFullPathName() };
        args.addArray (options);
        const auto result = run (args);
        EXPECT_EQ (result.exitCode, 0) << result.output;
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        return bytes;
    }

    // Through a stream, as replaceWithData would delete the file for an empty block.
    juce::File saveBytes (const char* name, const juce::MemoryBlock& bytes)
    {
        auto file = dir.getChildFile (name);
        // A FileOutputStream on an existing file writes after its old content, so the bytes of an
        // earlier, longer case would stay in front. The stream is flushed and closed as the
        // function returns, before the caller starts a process that reads the file.
        file.deleteFile();
        juce::FileOutputStream stream (file);
        EXPECT_TRUE (stream.openedOk());
        if (! bytes.isEmpty()) // an empty block has no data pointer to write from
            stream.write (bytes.getData(), bytes.getSize());
        return file;
    }

    juce::AudioBuffer<float> render (const juce::File& in, const juce::StringArray& options)
    {
        const auto out = dir.getChildFile ("rendered.wav");
        out.deleteFile();
        juce::StringArray args { "render", bundlePath().getFullPathName(), in.getFullPathName(), out.getFullPathName() };
        args.addArray (options);
        const auto result = run (args);
        EXPECT_EQ (result.exitCode, 0) << result.output;
        double rate = 0.0;
        return readWav (out, rate);
    }

    static bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        // Two empty buffers don't count as the same. After a failed render readWav returns an
        // empty one, and two failures would otherwise pass as equal sound.
        if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples() || a.getNumSamples() == 0)
            return false;
        // Compares the bits and not the float values, so 0.0 and -0.0 are different here and a NaN
        // equals an identical NaN. This is stricter than the sample checks with EXPECT_EQ.
        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            if (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), sizeof (float) * (size_t) a.getNumSamples()) != 0)
                return false;
        return true;
    }
};

TEST_F (Presets, JuceReadsOurFileIntoTheSettingsAndWritesTheSameBytesBack)
{
    struct Case
    {
        const char* what;
        juce::StringArray options;
        const char* texts[11]; // BIT 8 ... BIT 1, PRE GAIN, POST GAIN, BLEND
        // The expected text of the attribute in the plug-in's document, or null when the attribute
        // must be missing. The mode is missing unless an option sets it, so "--unsigned" stores
        // "0" while the defaults store nothing.
        const char* mode;
        const char* bypass;
        float input, expected;
    };

    // Signed 0.75 at pre gain 2 is 0x74, unsigned 0xEC (0.84375): the mode shows in the sample.
    const Case cases[] = {
        { "signed, bits and gains",
          { "--signed", "--set", "PRE GAIN=2", "--set", "BIT 2=3", "--set", "BIT 7=2", "--set", "POST GAIN=0.5", "--set", "BLEND=0.75" },
          { "1", "2", "1", "1", "1", "1", "3", "1", "2.000", "0.500", "0.750" },
          "1",
          nullptr,
          // 0x74 flip 0x40, clear 0x02: 0x34 = 52/128; (0.75 x 0.25 + 0.40625 x 0.75) x 0.5.
          0.75f,
          0.24609375f },
        { "defaults", {}, { "1", "1", "1", "1", "1", "1", "1", "1", "1.000", "1.000", "1.000" }, nullptr, nullptr, 0.5f, 0.4921875f },
        // Unsigned 0.75 at pre gain 2 folds to 0xEC.
        { "unsigned written", { "--unsigned", "--set", "PRE GAIN=2" }, { "1", "1", "1", "1", "1", "1", "1", "1", "2.000", "1.000", "1.000" }, "0", nullptr, 0.75f, 0.84375f },
        { "bypassed", { "--bypass", "--set", "BIT 8=2" }, { "2", "1", "1", "1", "1", "1", "1", "1", "1.000", "1.000", "1.000" }, nullptr, "1", 0.3f, 0.3f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto written = writePreset ("a.vstpreset", c.options);

        juce::String error;
        const auto layout = vorlix::host::parsePreset (written, error);
        ASSERT_TRUE (layout.has_value()) << error;
        EXPECT_EQ (layout->version, 1);
        EXPECT_EQ (vorlix::host::classIdToHex (layout->classId), "AB CD EF 01 91 82 FA EB 4D 61 6E 75 56 65 6F 72");
        ASSERT_EQ (layout->chunks.size(), 2u);
        EXPECT_EQ (layout->chunks[0].id, "Comp");
        EXPECT_EQ (layout->chunks[0].offset, vorlix::host::presetHeaderSize);
        EXPECT_EQ (layout->chunks[1].id, "Cont");
        // The chunk list ends the file: 4 bytes of tag and 4 of count, then 20 bytes for each of
        // the two entries, made up of a 4-byte ID, an 8-byte offset and an 8-byte size. The list
        // thus starts 48 bytes before the end.
        EXPECT_EQ (layout->listOffset, (juce::int64) written.getSize() - 8 - 2 * 20);

        auto instance = load();
        ASSERT_NE (instance, nullptr);
        // JUCE's documented reader; deprecated only in favour of the extension that loadPreset uses.
        JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdeprecated-declarations")
        ASSERT_TRUE (juce::VST3PluginFormat::setStateFromVSTPresetFile (instance.get(), written));
        JUCE_END_IGNORE_WARNINGS_GCC_LIKE

        // The plug-in asks the host to re-read its parameters from its message loop, after the
        // call has returned, so the host's parameter objects follow a moment later.
        const auto shown = [&]
        {
            for (int i = 0; i < 11; ++i)
                if (instance->getParameters()[i]->getCurrentValueAsText() != c.texts[i])
                    return false;
            return true;
        };
        // Stops as soon as the texts match. The result isn't checked here because the loop below
        // compares each parameter again and names the ones that differ.
        vorlix::host::pumpMessageLoopUntil (shown);

        for (int i = 0; i < 11; ++i)
            EXPECT_EQ (instance->getParameters()[i]->getCurrentValueAsText(), c.texts[i]) << instance->getParameters()[i]->getName (64);

        auto xml = vorlix::host::getPluginXml (*instance);
        ASSERT_NE (xml, nullptr);
        // The default "none" keeps a missing attribute apart from one that is there but empty;
        // without a default both would read as an empty string.
        EXPECT_EQ (xml->getStringAttribute ("mode", "none"), c.mode != nullptr ? c.mode : "none");
        EXPECT_EQ (xml->getStringAttribute ("bypass", "none"), c.bypass != nullptr ? c.bypass : "none");

        juce::AudioBuffer<float> buffer (2, 4);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), c.input, 4);
        vorlix::host::processInBlocks (*instance, buffer, 4);
        EXPECT_EQ (buffer.getSample (0, 3), c.expected);
        EXPECT_EQ (buffer.getSample (1, 3), c.expected);

        // JUCE's writer gives back our bytes, and so does vorlix-host reading and writing again.
        EXPECT_EQ (vorlix::host::savePreset (*instance), written);
        // Goes through the file that JUCE has just read: load a.vstpreset, save b.vstpreset. Equal
        // bytes mean that reading and writing neither adds nor reorders anything, including the
        // switches that are missing from the document.
        const auto rewritten = writePreset ("b.vstpreset", { "--preset", dir.getChildFile ("a.vstpreset").getFullPathName() });
        EXPECT_EQ (rewritten, written);
    }
}

TEST_F (Presets, RenderingAPresetEqualsRenderingItsSettingsAndSetOverridesIt)
{
    std::vector<float> left, right;
    for (int i = 0; i < 2000; ++i)
    {
        left.push_back (0.9f * std::sin ((float) i * 0.013f));
        right.push_back (0.7f * std::sin ((float) i * 0.031f + 1.0f));
    }
    const auto in = writeWav ("in.wav", { left, right });

    const juce::StringArray settings { "--signed", "--set", "PRE GAIN=1.7", "--set", "BIT 8=2", "--set", "BIT 1=3", "--set", "BLEND=0.6" };
    writePreset ("a.vstpreset", settings);
    const auto preset = dir.getChildFile ("a.vstpreset").getFullPathName();

    const auto fromSettings = render (in, settings);
    EXPECT_TRUE (sameSamples (render (in, { "--preset", preset }), fromSettings));
    // Shows that the settings are audible in this input. Without it the comparison above would
    // also hold if both renders ignored their options.
    EXPECT_FALSE (sameSamples (render (in, {}), fromSettings));

    // A --set after the preset changes that one value and keeps the rest.
    auto overridden = settings;
    // The list already has "BIT 8=2", so this also relies on the later --set winning over the
    // earlier one for the same ID.
    overridden.addArray ({ "--set", "BIT 8=1" });
    const auto fromOverriddenSettings = render (in, overridden);
    EXPECT_FALSE (sameSamples (fromOverriddenSettings, fromSettings));
    EXPECT_TRUE (sameSamples (render (in, { "--preset", preset, "--set", "BIT 8=1" }), fromOverriddenSettings));

    // And --unsigned turns the preset's mode switch off.
    overridden.addArray ({ "--unsigned" });
    const auto fromUnsignedSettings = render (in, overridden);
    EXPECT_FALSE (sameSamples (fromUnsignedSettings, fromOverriddenSettings));
    // The preset holds mode "1", so --unsigned has to write over a stored switch and not merely
    // leave out a new one. The overridden bit must survive this as well.
    EXPECT_TRUE (sameSamples (render (in, { "--preset", preset, "--set", "BIT 8=1", "--unsigned" }), fromUnsignedSettings));
}

TEST_F (Presets, BadFilesStopWithOneLineAndNoOutput)
{
    const auto good = writePreset ("good.vstpreset", { "--set", "BIT 3=2" });
    // Several cases below cut the file or patch it at fixed offsets of up to 100 bytes. The ASSERT
    // keeps truncated(100) from reading behind the block, and makes sure that this cut really
    // shortens the file.
    ASSERT_GT (good.getSize(), 100u);
    // A preset header is 48 bytes: a 4-byte magic, a 4-byte version, 32 characters of class ID
    // and, at byte 40, the little-endian 64-bit offset of the chunk list. The first entry follows
    // the list's 8 bytes of tag and count.
    const auto listOffset = (juce::int64) juce::ByteOrder::littleEndianInt64 (static_cast<const char*> (good.getData()) + 40);
    const auto firstEntry = (size_t) listOffset + 8;

    auto truncated = [&] (size_t size)
    {
        return juce::MemoryBlock (good.getData(), size);
    };
    // Writes over bytes in a copy, so each case differs from the good file in one place and keeps
    // its length. The range has to lie inside the file, because copyFrom cuts off what would go
    // past the end.
    auto patched = [&] (size_t offset, const void* bytes, size_t size)
    {
        auto copy = good;
        copy.copyFrom (bytes, (int) offset, size);
        return copy;
    };
    // Converts to the file's little-endian order first, so the patched bytes are the same on a
    // big-endian machine. Negative values pass through the unsigned type unchanged in their bits,
    // and -8 arrives as -8.
    auto patched64 = [&] (size_t offset, juce::int64 value)
    {
        const auto littleEndian = juce::ByteOrder::swapIfBigEndian ((juce::uint64) value);
        return patched (offset, &littleEndian, 8);
    };
    auto patched32 = [&] (size_t offset, std::int32_t value)
    {
        const auto littleEndian = juce::ByteOrder::swapIfBigEndian ((juce::uint32) value);
        return patched (offset, &littleEndian, 4);
    };

    std::string deep = "<Parameters>";
    for (int i = 0; i < 30000; ++i)
        deep += "<a>";

    struct Case
    {
        const char* what;
        juce::MemoryBlock bytes;
        // Separates two stages. With true, parsePreset must reject the bytes by layout alone; with
        // false the layout is sound, and parsePreset has to accept it, so the refusal must come
        // once the plug-in is loaded. The test checks both directions.
        bool parserRefuses; // false: refused only against the loaded plug-in
        const char* messagePart;
    };

    const Case cases[] = {
        { "empty", {}, true, "truncated" },
        { "header cut short", truncated (47), true, "truncated" },
        { "cut inside the component state", truncated (100), true, "outside the file" },
        { "cut inside the chunk list", truncated (good.getSize() - 1), true, "does not fit" },
        { "other magic", patched (0, "VST2", 4), true, "not a VST3 preset" },
        { "a WAV file", patched (0, "RIFF", 4), true, "not a VST3 preset" },
        { "class ID not hex", patched (8, "ABCDEF0G", 8), true, "hexadecimal" },
        // The module's controller class: right module, wrong class.
        { "class ID of another plug-in", patched (16, "1234ABCD", 8), false, "another plug-in" },
        // The plug-in would ignore it and keep its defaults.
        { "component state damaged", patched ((size_t) vorlix::host::presetHeaderSize, "XXXX", 4), false, "component state" },
        { "list offset past the end", patched64 (40, (juce::int64) good.getSize()), true, "outside the file" },
        { "list offset into the header", patched64 (40, 8), true, "outside the file" },
        { "list offset not at the list", patched64 (40, listOffset - 4), true, "no chunk list" },
        { "negative chunk count", patched32 ((size_t) listOffset + 4, -1), true, "does not fit" },
        { "chunk offset past the end", patched64 (firstEntry + 4, (juce::int64) good.getSize() + 1), true, "\"Comp\"" },
        { "chunk size past the end", patched64 (firstEntry + 12, (juce::int64) good.getSize()), true, "\"Comp\"" },
        { "chunk size overflowing", patched64 (firstEntry + 12, std::numeric_limits<juce::int64>::max()), true, "\"Comp\"" },
        { "negative chunk offset", patched64 (firstEntry + 4, -8), true, "\"Comp\"" },
        { "no component state", patched (firstEntry, "Info", 4), true, "Comp" },
        // States the plug-in would ignore, leaving its defaults, or that would crash the parser of
        // a plug-in without the state check.
        { "another plug-in's document", presetWithState (good, "<Settings><PARAM id=\"BLEND\" value=\"0.5\"/></Settings>"), false, "not a state this plug-in accepts" },
        { "a repeated attribute", presetWithState (good, "<Parameters mode=\"1\" mode=\"0\"/>"), false, "not a state this plug-in accepts" },
        { "a processing instruction", presetWithState (good, "<Parameters><?p?>t</Parameters>"), false, "not a state this plug-in accepts" },
        { "a document type declaration", presetWithState (good, "<!DOCTYPE Parameters><Parameters/>"), false, "not a state this plug-in accepts" },
        { "30,000 nested elements", presetWithState (good, deep), false, "not a state this plug-in accepts" },
    };

    const auto in = writeWav ("in.wav", { { 0.5f, 0.25f } });
    const auto out = dir.getChildFile ("out.wav");
    const auto outPreset = dir.getChildFile ("out.vstpreset");
    const auto vst3 = bundlePath().getFullPathName();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::String error;
        // Exact in both directions: a parser that began to refuse the cases marked false would
        // fail here, although the command line would still report an error.
        EXPECT_EQ (vorlix::host::parsePreset (c.bytes, error).has_value(), ! c.parserRefuses) << error;

        const auto file = saveBytes ("bad.vstpreset", c.bytes);
        // Counted after bad.vstpreset has been saved, as the first case adds that file to the
        // folder.
        const auto filesBefore = dir.findChildFiles (juce::File::findFiles, false).size();

        // The same file goes through both commands that take --preset, as each has its own output
        // that must not appear: a WAV file for render and a preset for preset.
        for (const auto& args : { juce::StringArray { "render", vst3, in.getFullPathName(), out.getFullPathName(), "--preset", file.getFullPathName() },
                                  juce::StringArray { "preset", vst3, outPreset.getFullPathName(), "--preset", file.getFullPathName() } })
        {
            SCOPED_TRACE (args[0]);
            const auto result = run (args);
            EXPECT_NE (result.exitCode, 0) << result.output;
            // The message names the preset file right after the program's prefix, which shows that
            // the run failed over this file and not over the bundle or the WAV input.
            EXPECT_TRUE (result.output.startsWith ("vorlix-host: error: " + file.getFullPathName() + ": ")) << result.output;
            EXPECT_TRUE (result.output.contains (c.messagePart)) << result.output;
            EXPECT_EQ (result.output.trim().indexOfChar ('\n'), -1) << result.output;
            EXPECT_FALSE (out.exists());
            EXPECT_FALSE (outPreset.exists());
            EXPECT_EQ (dir.findChildFiles (juce::File::findFiles, false).size(), filesBefore) << "a temporary file was left";
        }
    }

    // Files that are no preset file at all: read at most 1 MB, streamed, with the reason.
    const struct
    {
        // The second path never ends and has no useful size to ask for, so the limit of 1048576
        // bytes has to be applied while reading. A reader that first took in the whole file would
        // never return.
        juce::String path, messagePart;
    } unreadable[] = {
        { dir.getChildFile ("none.vstpreset").getFullPathName(), "No such file or directory" },
        { "/dev/zero", "larger than 1048576 bytes" },
        { dir.getFullPathName(), "Is a directory" },
    };
    for (const auto& c : unreadable)
    {
        SCOPED_TRACE (c.path);
        const auto result = run ({ "preset", vst3, outPreset.getFullPathName(), "--preset", c.path });
        EXPECT_EQ (result.exitCode, 1);
        EXPECT_TRUE (result.output.startsWith ("vorlix-host: error: cannot read " + c.path + ": ")) << result.output;
        EXPECT_TRUE (result.output.contains (c.messagePart)) << result.output;
        EXPECT_FALSE (outPreset.exists());
    }

    // A good preset may come on standard input.
    const auto file = saveBytes ("good.vstpreset", good);
    // A shell is needed for the redirection, so run is told not to put vorlix-host in front. The
    // paths are passed as arguments, $0 being the program, so spaces in them need no quoting. With
    // exec the program takes the place of the shell, and the exit code is its own.
    const auto piped = run ({ "/bin/sh", "-c", "exec \"$0\" preset \"$1\" \"$2\" --preset - < \"$3\"", hostExe.getFullPathName(), vst3, outPreset.getFullPathName(), file.getFullPathName() }, false);
    EXPECT_EQ (piped.exitCode, 0) << piped.output;
    juce::MemoryBlock written;
    outPreset.loadFileAsData (written);
    EXPECT_EQ (written, good);
}

// The committed list of factory presets and the files the build made of it.
struct FactoryPreset
{
    juce::String name, description;
    juce::StringArray hostOptions; // as vorlix-host render takes them
    std::vector<std::pair<juce::String, double>> values;
    // False both for "unsigned" and for an entry that names neither mode; the difference between
    // the two is kept in hostOptions alone.
    bool signedMode = false;
};

// Each line that isn't blank or a # comment holds a name, a description and a comma-separated list
// of settings, divided by |. "Soft | Some words | signed, PRE GAIN=1.5" would give signedMode
// true, the value 1.5 for PRE GAIN, and the options --signed --set "PRE GAIN=1.5". A missing list
// file gives an empty result, which the caller asserts against.
std::vector<FactoryPreset> readFactoryPresets (const juce::File& list)
{
    std::vector<FactoryPreset> presets;
    juce::StringArray lines;
    lines.addLines (list.loadFileAsString());

    for (const auto& rawLine : lines)
    {
        const auto line = rawLine.trim();
        if (line.isEmpty() || line.startsWithChar ('#'))
            continue;

        juce::StringArray fields;
        fields.addTokens (line, "|", "");
        fields.trim();
        // Reports a malformed line and then leaves it out, so that the rest of the list is still
        // read and tested, and the three fields can be indexed.
        EXPECT_EQ (fields.size(), 3) << line;
        if (fields.size() != 3)
            continue;

        FactoryPreset preset { fields[0], fields[1], {}, {}, false };
        juce::StringArray items;
        items.addTokens (fields[2], ",", "");
        items.trim();
        items.removeEmptyStrings();

        for (const auto& item : items)
        {
            if (item == "signed" || item == "unsigned")
            {
                preset.signedMode = item == "signed";
                preset.hostOptions.add ("--" + item);
                continue;
            }
            EXPECT_TRUE (item.containsChar ('=')) << item;
            // Splits at the first equals sign and trims both parts, so the ID may contain spaces
            // inside but not at its ends. Text that isn't a number reads as 0 here; the same item
            // goes unchanged to --set, where vorlix-host refuses it.
            preset.values.emplace_back (item.upToFirstOccurrenceOf ("=", false, false).trim(),
                                        item.fromFirstOccurrenceOf ("=", false, false).getDoubleValue());
            preset.hostOptions.addArray ({ "--set", item });
        }
        presets.push_back (preset);
    }
    return presets;
}

TEST_F (Presets, EachFactoryPresetLoadsThroughJuceAndRendersAsItsSettingsSay)
{
    const auto presets = readFactoryPresets (fileFromEnvironment ("VORLIX_PRESET_LIST"));
    ASSERT_FALSE (presets.empty()) << "VORLIX_PRESET_LIST names no list of presets";
    const auto presetDir = fileFromEnvironment ("VORLIX_FACTORY_PRESETS");

    // A stereo swell over the whole range, then silence long enough for the fade.
    std::vector<float> left, right;
    for (int i = 0; i < 6000; ++i)
    {
        // Half a sine over the first 5000 frames, rising from 0 to full scale and falling back,
        // and then 1000 frames of silence, about 21 ms at 48 kHz. Quiet and loud levels and exact
        // zeros are thus all in one file.
        const auto envelope = i < 5000 ? std::sin ((float) i / 5000.0f * 3.14159f) : 0.0f;
        left.push_back (envelope * std::sin ((float) i * 0.05f));
        right.push_back (envelope * 0.8f * std::sin ((float) i * 0.021f + 0.5f));
    }
    const auto in = writeWav ("in.wav", { left, right });
    const auto unprocessedDefaults = render (in, {});

    juce::StringArray names;
    for (const auto& preset : presets)
    {
        SCOPED_TRACE (preset.name);
        EXPECT_LE (preset.name.length(), 24);
        EXPECT_TRUE (preset.description.isNotEmpty());
        // The true makes the comparison ignore case. The name becomes the file name below, and
        // names that differ only in case would share one file on some file systems.
        EXPECT_FALSE (names.contains (preset.name, true)) << "two presets of one name";
        names.add (preset.name);

        const auto file = presetDir.getChildFile (preset.name + ".vstpreset");
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes)) << file.getFullPathName();

        // JUCE's own reader: every listed value, every other parameter at its default.
        auto instance = load();
        ASSERT_NE (instance, nullptr);
        JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdeprecated-declarations")
        ASSERT_TRUE (juce::VST3PluginFormat::setStateFromVSTPresetFile (instance.get(), bytes));
        JUCE_END_IGNORE_WARNINGS_GCC_LIKE

        const auto expectedValue = [&] (juce::AudioProcessorParameter* parameter)
        {
            // The default is read from its text and not from the normalised value, so both sides
            // of the comparison are plain values rounded alike. The values from the list aren't
            // rounded: a gain listed with more than the three decimals that the text shows, such
            // as 1.2345, would miss the tolerance.
            auto expected = (double) parameter->getText (parameter->getDefaultValue(), 64).getDoubleValue();
            for (const auto& [id, value] : preset.values)
                if (vorlix::host::findParameter (*instance, id) == parameter)
                    expected = value;
            return expected;
        };
        const auto shows = [&] (juce::AudioProcessorParameter* parameter)
        {
            return std::abs (parameter->getCurrentValueAsText().getDoubleValue() - expectedValue (parameter)) <= 1.0e-9;
        };

        // The host's parameter objects follow once the plug-in's restart has come through its
        // message loop, after the call.
        const auto allShown = [&]
        {
            for (auto* parameter : instance->getParameters())
                if (parameter != instance->getBypassParameter() && ! shows (parameter))
                    return false;
            return true;
        };
        vorlix::host::pumpMessageLoopUntil (allShown);

        for (auto* parameter : instance->getParameters())
        {
            if (parameter == instance->getBypassParameter())
                continue;
            EXPECT_NEAR (parameter->getCurrentValueAsText().getDoubleValue(), expectedValue (parameter), 1.0e-9) << parameter->getName (64);
        }

        auto xml = vorlix::host::getPluginXml (*instance);
        ASSERT_NE (xml, nullptr);
        // A missing attribute would read as empty text and fail, so a factory preset must store
        // its mode explicitly, with "unsigned" written out in the list as well.
        EXPECT_EQ (xml->getStringAttribute ("mode"), preset.signedMode ? "1" : "0");
        EXPECT_FALSE (xml->getBoolAttribute ("bypass"));

        // Rendering the file equals rendering its settings, and the preset changes the sound.
        const auto fromPreset = render (in, { "--preset", file.getFullPathName() });
        EXPECT_TRUE (sameSamples (fromPreset, render (in, preset.hostOptions)));
        // Compared with the render of the plug-in's defaults, not with the dry input. A factory
        // preset that merely repeated the defaults would fail here.
        EXPECT_FALSE (sameSamples (fromPreset, unprocessedDefaults));
    }
}

// Where two files' bytes part, for a failure message.
std::string firstDifference (const juce::MemoryBlock& a, const juce::MemoryBlock& b)
{
    size_t i = 0;
    while (i < a.getSize() && i < b.getSize() && a[i] == b[i])
        ++i;
    return std::to_string (a.getSize()) + " and " + std::to_string (b.getSize()) + " bytes, the first difference at byte " + std::to_string (i);
}

// Presets that the 1.1.0 bundle saved, committed under tests/fixtures/vst3/: each loads into the
// bundle and saves again to the same bytes, a new instance saves the defaults' file, and the build
// still writes the committed factory presets. A changed ID, default, range or state layout of a
// parameter shows here as a changed byte.
TEST_F (Presets, StoredPresetsLoadAndSaveToTheSameBytes)
{
    const juce::File fixtures (VORLIX_VST3_FIXTURES);
    const auto files = fixtures.findChildFiles (juce::File::findFiles, true, "*.vstpreset", juce::File::FollowSymlinks::no);
    // The search goes into subfolders, so this count includes the factory presets. It keeps a
    // wrong path, or a folder that was moved, from passing as a loop over nothing.
    ASSERT_GE (files.size(), 16) << fixtures.getFullPathName();

    for (const auto& file : files)
    {
        SCOPED_TRACE (file.getFileName());
        juce::MemoryBlock stored;
        ASSERT_TRUE (file.loadFileAsData (stored));

        auto instance = load();
        ASSERT_NE (instance, nullptr);
        if (file.getFileName() == "defaults.vstpreset")
        {
            // Has to come before the loadPreset below, which overwrites the state of the new
            // instance. It compares what an untouched plug-in saves with the stored defaults.
            const auto fresh = vorlix::host::savePreset (*instance);
            EXPECT_TRUE (fresh == stored) << "a new instance: " << firstDifference (fresh, stored);
        }

        juce::String error;
        ASSERT_TRUE (vorlix::host::loadPreset (*instance, stored, error)) << error;
        const auto saved = vorlix::host::savePreset (*instance);
        EXPECT_TRUE (saved == stored) << "loaded and saved: " << firstDifference (saved, stored);
    }

    for (const auto& file : fixtures.getChildFile ("factory").findChildFiles (juce::File::findFiles, false, "*.vstpreset"))
    {
        SCOPED_TRACE (file.getFileName());
        juce::MemoryBlock stored, built;
        ASSERT_TRUE (file.loadFileAsData (stored));
        ASSERT_TRUE (fileFromEnvironment ("VORLIX_FACTORY_PRESETS").getChildFile (file.getFileName()).loadFileAsData (built));
        EXPECT_TRUE (built == stored) << "built: " << firstDifference (built, stored);
    }
}

// States that would overflow the framework's parser or stall it, handed to the plug-in through the
// VST3 boundary as a host loads a preset (the host's own check skipped): the plug-in refuses each
// itself and keeps its settings.
TEST (State, HostileStatesThroughTheWrapperChangeNothing)
{
    auto instance = load();
    ASSERT_NE (instance, nullptr);
    juce::String error;
    Settings settings;
    settings.values = { { "BIT 4", 2 }, { "BLEND", 0.25 } };
    settings.signedMode = true;
    ASSERT_TRUE (vorlix::host::applySettings (*instance, settings, error)) << error;
    const auto good = vorlix::host::savePreset (*instance);
    // Taken after the settings above have been applied, so it holds values that differ from the
    // defaults. A plug-in that fell back to its defaults on a bad state would then differ from
    // this snapshot, too.
    juce::MemoryBlock before;
    instance->getStateInformation (before);

    const auto repeated = [] (const std::string& text, int times)
    {
        std::string result;
        for (int i = 0; i < times; ++i)
            result += text;
        return result;
    };

    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        { "30,000 nested elements", "<Parameters>" + repeated ("<a>", 30000) + repeated ("</a>", 30000) + "</Parameters>" },
        { "20,000 nested elements", "<Parameters>" + repeated ("<a>", 20000) + "</Parameters>" },
        { "100,000 elements side by side", "<Parameters>" + repeated ("<x/>", 100000) + "</Parameters>" },
        { "a 1 MB attribute", "<Parameters note=\"" + std::string (1 << 20, 'x') + "\"/>" },
        { "entities that expand into elements", "<!DOCTYPE Parameters [<!ENTITY e \"<a><a><a><a>\">]><Parameters>" + repeated ("&e;", 10000) + "</Parameters>" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto preset = presetWithState (good, c.text);
        struct Visitor final : juce::ExtensionsVisitor
        {
            explicit Visitor (const juce::MemoryBlock& file)
                : bytes (file)
            {
            }
            // JUCE calls this for a hosted VST3 plug-in, and setPreset hands the bytes on without
            // the checks in vorlix-host's loadPreset. What setPreset returns is left aside: the
            // test judges by the state afterwards.
            void visitVST3Client (const VST3Client& client) override { client.setPreset (bytes); }
            // A reference is enough here because preset lives until the end of the loop round,
            // after the visitor's last use. Loader below keeps its own copy, as its bytes come
            // from a temporary that ends with the declaration.
            const juce::MemoryBlock& bytes;
        } visitor (preset);
        instance->getExtensions (visitor);

        juce::MemoryBlock after;
        instance->getStateInformation (after);
        EXPECT_EQ (after, before);
    }

    // The same route with a state the plug-in accepts does reach it.
    struct Loader final : juce::ExtensionsVisitor
    {
        explicit Loader (juce::MemoryBlock file)
            : bytes (std::move (file))
        {
        }
        void visitVST3Client (const VST3Client& client) override { client.setPreset (bytes); }
        juce::MemoryBlock bytes;
    } loader (presetWithState (good, "<Parameters><PARAM id=\"BLEND\" value=\"0.75\"/></Parameters>"));
    instance->getExtensions (loader);
    const auto xml = vorlix::host::getPluginXml (*instance);
    ASSERT_NE (xml, nullptr);
    // Proves that the route works: the blend was 0.25 and is now 0.75. If setPreset never reached
    // the plug-in, the loop above would pass for the wrong reason.
    EXPECT_NEAR (xml->getChildByAttribute ("id", "BLEND")->getDoubleAttribute ("value"), 0.75, 1e-6);
}
} // namespace
} // namespace vorlix_test
