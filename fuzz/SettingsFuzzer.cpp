// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary bytes as the Standalone's settings file, read as the program reads it at start-up: the
// program's check of the file, then, when the file is still there, the framework's settings reader
// (a user and a common settings object on the same file, the user's falling back on the common
// one, as on Linux) and what the framework's plug-in holder does with it (the audio setup's XML,
// the plug-in's state decoded with the framework's own decoder and restored). Nothing may throw,
// crash or hang. A file the check passes holds a state the plug-in restores, or none; a file it
// sets aside is kept beside, byte for byte, and nothing of it is read.
#include "PluginProcessor.h"
#include "SettingsCheck.h"
#include "StateText.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace
{
void require (bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf (stderr, "settings fuzzer: %s\n", what);
    std::abort();
}

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "VorLIX";
    options.filenameSuffix = ".settings";
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = -1; // never written back: the fuzzer reads only
    return options;
}

struct Fixture
{
    Fixture()
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("vorlix-settings-fuzz-" + juce::String (::getpid()));
        folder.createDirectory();
        file = folder.getChildFile ("VorLIX.settings");
        kept = folder.getChildFile ("VorLIX.settings.bad");
    }

    ~Fixture() { folder.deleteRecursively(); }

    juce::File folder, file, kept;
    VorlixAudioProcessor processor;
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& f = fixture();
    f.kept.deleteFile();
    require (f.file.replaceWithData (data, size), "cannot write the settings file");

    const bool good = vorlix::standalone::setAsideDamagedSettings (f.file);

    if (! good)
    {
        juce::MemoryBlock keptBytes;
        require (! f.file.exists(), "a damaged file was left for the framework's reader");
        require (f.kept.loadFileAsData (keptBytes), "a damaged file was not kept");
        require (keptBytes.getSize() == size && (size == 0 || std::memcmp (keptBytes.getData(), data, size) == 0), "the kept file differs from the damaged one");
        return 0;
    }

    juce::PropertiesFile common (f.file, settingsOptions());
    juce::PropertiesFile user (f.file, settingsOptions());
    user.setFallbackPropertySet (&common);

    // The framework's holder: the audio setup, then the state through its own decoder.
    const auto audioSetup = user.getXmlValue ("audioSetup");
    juce::ignoreUnused (audioSetup);
    const auto stateText = user.getValue ("filterState");
    juce::MemoryBlock block;

    if (block.fromBase64Encoding (stateText) && block.getSize() > 0)
    {
        juce::MemoryBlock checked;
        require (vorlix::decodeStateText (stateText.toRawUTF8(), stateText.getNumBytesAsUTF8(), checked, vorlix::maxStateTextBlockBytes) && checked == block,
                 "the holder decodes a state the check did not");
        require (vorlix::restoreCheckedState (f.processor, block.getData(), (int) block.getSize()), "a file the check passed holds a state the plug-in refuses");
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The processor's parameters and value tree expect a message manager, as in the program.
    juce::MessageManager::getInstance();
    return 0;
}
