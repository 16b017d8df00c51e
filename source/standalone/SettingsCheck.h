// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

namespace vorlix::standalone
{
// The most a settings file may hold; the program writes a few kilobytes.
constexpr juce::int64 maxSettingsFileBytes = 1024 * 1024;

// Checks the Standalone's settings file before the framework's settings reader opens it, whose XML
// parser trusts its input (it overflows the stack on deep nesting and hangs on some malformed
// text) and whose state decoder throws on a negative size. A file of at most maxSettingsFileBytes
// that is well-formed XML (expat's reading, as UTF-8, without a document type declaration or a
// processing instruction, with no text between tags, at most 16 elements deep and 4096 in all)
// under a PROPERTIES root, whose saved plug-in state (if any) the plug-in restores, is left
// alone. Any other file is renamed to the same name with ".bad" added (replacing an older one),
// so that the program starts with its defaults and the next save writes a good file, and one
// line on standard error says so. Returns false in that case, true for
// a good or missing file. A file that cannot be read or moved aside is reported the same way and
// left where it is: with false and the file still there, the caller must keep the framework from
// reading it.
bool setAsideDamagedSettings (const juce::File& settingsFile);
} // namespace vorlix::standalone
