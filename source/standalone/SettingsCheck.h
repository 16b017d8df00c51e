// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace vorlix::standalone
{
// Checks the Standalone's settings file before anything reads the plug-in's state from it: a file
// that is no settings file the framework can read, or whose saved state the plug-in cannot
// restore, is copied to the same name with ".bad" added, the damaged state leaves the settings
// (so the plug-in starts with its defaults, and the next save writes a good file in its place), and
// one line on standard error says so. Returns false in that case, true for a good or missing file.
bool setAsideDamagedSettings (juce::PropertiesFile& settings);
} // namespace vorlix::standalone
