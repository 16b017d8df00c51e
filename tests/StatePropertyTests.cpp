// SPDX-License-Identifier: GPL-3.0-or-later
// Saved states: save, restore into a new instance and save again gives the same bytes for random
// settings; and the states this version saved, committed under tests/fixtures/states/, still
// restore to the settings they were saved with.
#include "PluginProcessor.h"
#include "StateCheck.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <random>

namespace
{
struct Settings
{
    std::array<int, 8> bitModes { 1, 1, 1, 1, 1, 1, 1, 1 }; // index 0 is "BIT 1"
    float preGain = 1.0f, postGain = 1.0f, blend = 1.0f;
    std::optional<bool> signedMode, bypass; // unset: the switch was never used
};

const juce::Identifier modeProperty { "mode" };
const juce::Identifier bypassProperty { "bypass" };

// Applies the settings the way the editor does: through the setters and the switch writer.
void apply (VorlixAudioProcessor& processor, const Settings& settings)
{
    for (int i = 0; i < 8; ++i)
        processor.setBitSet (static_cast<BitSelect> (settings.bitModes[(size_t) i]), i);

    processor.setPreGain (settings.preGain);
    processor.setPostGain (settings.postGain);
    processor.setBlend (settings.blend);

    if (settings.signedMode.has_value())
    {
        processor.signedMode = *settings.signedMode;
        processor.setStateSwitch (modeProperty, *settings.signedMode);
    }
    if (settings.bypass.has_value())
    {
        processor.bypassed = *settings.bypass;
        processor.setStateSwitch (bypassProperty, *settings.bypass);
    }
}

juce::MemoryBlock save (VorlixAudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return block;
}

float plain (VorlixAudioProcessor& processor, const juce::String& id)
{
    return processor.valueTreeState.getRawParameterValue (id)->load();
}

// Every saved setting and everything derived from it on restore.
void expectRestored (VorlixAudioProcessor& processor, const Settings& settings, const std::string& what)
{
    SCOPED_TRACE (what);
    std::uint8_t flips = 0, clears = 0;

    for (int i = 0; i < 8; ++i)
    {
        const auto mode = settings.bitModes[(size_t) i];
        EXPECT_EQ (plain (processor, "BIT " + juce::String (i + 1)), (float) mode) << "bit " << i + 1;
        EXPECT_EQ (processor.bitModes[(size_t) i].load(), mode) << "bit " << i + 1;
        flips |= (std::uint8_t) (mode == 2 ? 1u << i : 0u);
        clears |= (std::uint8_t) (mode == 3 ? 1u << i : 0u);
    }

    EXPECT_EQ (processor.flipMask.load(), flips);
    EXPECT_EQ (processor.clearMask.load(), clears);
    EXPECT_FLOAT_EQ (plain (processor, "PRE GAIN"), settings.preGain);
    EXPECT_FLOAT_EQ (plain (processor, "POST GAIN"), settings.postGain);
    EXPECT_FLOAT_EQ (plain (processor, "BLEND"), settings.blend);
    EXPECT_FLOAT_EQ (processor.preGain.load(), settings.preGain);
    EXPECT_FLOAT_EQ (processor.postGain.load(), settings.postGain);
    EXPECT_FLOAT_EQ (processor.blend.load(), settings.blend);
    EXPECT_EQ (processor.signedMode.load(), settings.signedMode.value_or (false));
    EXPECT_EQ (processor.bypassed.load(), settings.bypass.value_or (false));

    const auto& root = processor.valueTreeState.state;
    EXPECT_EQ (root.hasProperty (modeProperty), settings.signedMode.has_value());
    EXPECT_EQ (root.hasProperty (bypassProperty), settings.bypass.has_value());
}

TEST (StateProperty, SaveRestoreSaveIsTheIdentityForRandomSettings)
{
    std::mt19937 random (20240611);
    std::uniform_int_distribution<int> mode (1, 3), switchState (0, 2);
    std::uniform_int_distribution<int> gainStep (0, 2000), blendStep (0, 1000);

    const auto maybe = [&]() -> std::optional<bool>
    {
        const auto s = switchState (random);
        return s == 2 ? std::nullopt : std::optional<bool> (s == 1);
    };

    for (int run = 0; run < 1000; ++run)
    {
        Settings settings;
        for (auto& m : settings.bitModes)
            m = mode (random);
        // Values on the parameters' 0.001 grid, so that the setters keep them as they are.
        settings.preGain = (float) gainStep (random) * 0.001f;
        settings.postGain = (float) gainStep (random) * 0.001f;
        settings.blend = (float) blendStep (random) * 0.001f;
        settings.signedMode = maybe();
        settings.bypass = maybe();

        VorlixAudioProcessor original;
        apply (original, settings);
        const auto first = save (original);

        VorlixAudioProcessor restored;
        restored.setStateInformation (first.getData(), (int) first.getSize());
        const auto second = save (restored);

        ASSERT_EQ (first, second) << "run " << run << ":\n"
                                  << first.toString() << "\n"
                                  << second.toString();
        expectRestored (restored, settings, "run " + std::to_string (run));
        if (HasFailure())
            return;
    }
}

//==================================================================================================
struct Fixture
{
    const char* file;
    Settings settings;
};

const Fixture fixtures[] = {
    { "fresh.bin", {} },
    { "mixed-both-on.bin", { { 1, 3, 1, 1, 1, 1, 2, 1 }, 1.5f, 0.25f, 0.5f, true, true } },
    { "all-flip-signed.bin", { { 2, 2, 2, 2, 2, 2, 2, 2 }, 0.0f, 2.0f, 0.0f, true, false } },
    { "alternating-unsigned.bin", { { 3, 2, 1, 3, 2, 1, 3, 2 }, 0.001f, 1.999f, 0.333f, false, std::nullopt } },
    { "all-clear-bypassed.bin", { { 3, 3, 3, 3, 3, 3, 3, 3 }, 2.0f, 0.0f, 1.0f, std::nullopt, true } },
};

juce::File fixtureFolder()
{
    return juce::File (VORLIX_STATE_FIXTURES);
}

// VORLIX_WRITE_STATE_FIXTURES=1 writes the fixtures afresh from the table; only for a deliberate
// new format, and then as new files next to the old ones, which must keep restoring.
TEST (StateFixtures, StatesOfEarlierVersionsRestore)
{
    const bool writing = juce::SystemStats::getEnvironmentVariable ("VORLIX_WRITE_STATE_FIXTURES", {}).isNotEmpty();

    for (const auto& fixture : fixtures)
    {
        const auto file = fixtureFolder().getChildFile (fixture.file);

        if (writing)
        {
            VorlixAudioProcessor source;
            apply (source, fixture.settings);
            ASSERT_TRUE (file.replaceWithData (save (source).getData(), save (source).getSize()));
        }

        juce::MemoryBlock stored;
        ASSERT_TRUE (file.loadFileAsData (stored)) << file.getFullPathName();

        // A new instance with everything away from the stored values, so that a value that is not
        // restored shows.
        VorlixAudioProcessor processor;
        apply (processor, { { 2, 2, 2, 2, 2, 2, 2, 2 }, 0.123f, 0.456f, 0.789f, true, true });
        processor.updateParams();
        processor.setStateInformation (stored.getData(), (int) stored.getSize());

        // Switches that were never used are absent from the stored document and restore as off.
        expectRestored (processor, fixture.settings, fixture.file);
        // And saved again, the block is the stored one.
        EXPECT_EQ (save (processor), stored) << fixture.file;
    }
}

// Today's saves are byte for byte the committed ones: a change of the format shows here first.
TEST (StateFixtures, TodaysSavesMatchTheFixtures)
{
    for (const auto& fixture : fixtures)
    {
        juce::MemoryBlock stored;
        ASSERT_TRUE (fixtureFolder().getChildFile (fixture.file).loadFileAsData (stored));

        VorlixAudioProcessor processor;
        apply (processor, fixture.settings);
        EXPECT_EQ (save (processor), stored) << fixture.file << ": " << save (processor).toString();
    }
}

juce::MemoryBlock loadFixture (const char* name)
{
    juce::MemoryBlock stored;
    EXPECT_TRUE (fixtureFolder().getChildFile (name).loadFileAsData (stored)) << name;
    return stored;
}

// Found by the state fuzzer, each block must be ignored like any other bad one:
// - text that is not valid UTF-8 made JUCE's XML parser read past the end of the block
//   (AddressSanitizer reports it);
// - XML forbids an attribute twice in one element, but JUCE's parser keeps both; the restored
//   tree read the first ("BIT 2" at 1) while a save wrote the last (3), so the setting changed on
//   the next restore.
TEST (StateFixtures, MalformedBlocksAreIgnored)
{
    const struct
    {
        const char* fixture;
        Settings settings;
    } cases[] = {
        { "invalid-utf8.bin", { { 2, 3, 1, 1, 2, 3, 1, 2 }, 0.5f, 1.5f, 0.25f, true, false } },
        { "repeated-attribute.bin", { { 2, 2, 1, 1, 3, 3, 1, 2 }, 0.5f, 1.5f, 0.25f, true, false } },
    };

    for (const auto& c : cases)
    {
        const auto stored = loadFixture (c.fixture);

        VorlixAudioProcessor processor;
        apply (processor, c.settings);
        processor.updateParams();
        const auto before = save (processor);

        EXPECT_FALSE (vorlix::readStateBlock (stored.getData(), (int) stored.getSize(), processor.valueTreeState.state.getType(), processor.getParameterIds()).has_value()) << c.fixture;

        processor.setStateInformation (stored.getData(), (int) stored.getSize());
        EXPECT_EQ (save (processor), before) << c.fixture;
        expectRestored (processor, c.settings, std::string ("after ") + c.fixture);
    }
}

// A document that spells a value otherwise than this version writes it ("1.5" for the step nearest
// to it, "2.6" for a bit parameter that snaps to 3) is saved with the values the parameters hold,
// also when a parameter did not change, so the first save after the restore is already stable.
TEST (StateFixtures, ForeignValueTextIsSavedAsTheParameterValue)
{
    const auto stored = loadFixture ("foreign-value-text.bin");

    VorlixAudioProcessor first;
    first.setStateInformation (stored.getData(), (int) stored.getSize());
    // Restored once more, so that the values no longer change and the text stays in the tree.
    first.setStateInformation (stored.getData(), (int) stored.getSize());
    const auto saved = save (first);

    VorlixAudioProcessor second;
    second.setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_EQ (save (second), saved) << save (second).toString();
}

} // namespace
