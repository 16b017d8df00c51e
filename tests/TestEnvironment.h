// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <string>

namespace vorlix::test
{
// A built file that CTest names in an environment variable (the bundle, vorlix-host, a helper);
// no file when the variable is unset, which the test's own check of the file then reports.
inline juce::File fileFromEnvironment (const char* name)
{
    const auto* value = std::getenv (name);
    return value != nullptr ? juce::File (juce::String::fromUTF8 (value)) : juce::File();
}

// A new folder of this test's own in the temporary directory, made atomically: another run of the
// same test on the machine never gets the same one. No file when it cannot be made.
inline juce::File makeOwnFolder (const char* prefix)
{
    auto path = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (prefix).getFullPathName().toStdString() + "-XXXXXX";
    return ::mkdtemp (path.data()) != nullptr ? juce::File (juce::String::fromUTF8 (path.c_str())) : juce::File();
}

// The built VST3 bundle that the host tests load.
inline juce::File bundlePath()
{
    return fileFromEnvironment ("VORLIX_VST3");
}
} // namespace vorlix::test
