// SPDX-License-Identifier: GPL-3.0-or-later
#include "SettingsCheck.h"

#include "PluginProcessor.h"
#include "StateText.h"

#include <cstring>
#include <iostream>

namespace vorlix::standalone
{
namespace
{
// The framework's Standalone keeps the plug-in's state under this name.
constexpr const char* stateKey = "filterState";

// Whether the file holds what the framework's settings reader takes: an XML document whose root
// is PROPERTIES (it reads anything else as an empty set, and the next save would replace it).
bool isReadableSettingsFile (const juce::File& file)
{
    const auto xml = juce::parseXML (file);
    return xml != nullptr && xml->hasTagName ("PROPERTIES");
}

bool isRestorableState (const juce::String& text)
{
    juce::MemoryBlock block;
    const auto utf8 = text.toRawUTF8();

    if (! vorlix::decodeStateText (utf8, std::strlen (utf8), block, vorlix::maxStateTextBlockBytes))
        return false;

    VorlixAudioProcessor probe;
    return vorlix::restoreCheckedState (probe, block.getData(), (int) block.getSize());
}
} // namespace

bool setAsideDamagedSettings (juce::PropertiesFile& settings)
{
    const auto file = settings.getFile();

    if (! file.existsAsFile())
        return true;

    const bool readable = isReadableSettingsFile (file);
    // Read as the framework reads it, through the fallback settings too.
    const auto storedState = settings.getValue (stateKey);
    const bool stateRestores = storedState.isEmpty() || isRestorableState (storedState);

    if (readable && stateRestores)
        return true;

    const auto kept = file.getSiblingFile (file.getFileName() + ".bad");
    const bool copied = file.copyFileTo (kept);

    // An empty text hides the damaged one: removed, it would come back from the framework's
    // common settings, the same file on Linux, which the user's settings fall back on.
    if (! stateRestores)
        settings.setValue (stateKey, juce::String());

    std::cerr << "vorlix: the saved settings in " << file.getFullPathName()
              << (readable ? " hold a state the plug-in cannot read" : " cannot be read")
              << "; starting with the defaults, "
              << (copied ? "the damaged file is kept as " + kept.getFullPathName()
                         : "and the damaged file could not be kept as " + kept.getFullPathName())
              << std::endl;
    return false;
}
} // namespace vorlix::standalone
