// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>

namespace vorlix::test
{
// A built file that CTest names in an environment variable (the bundle, vorlix-host, a helper);
// no file when the variable is unset, which the test's own check of the file then reports.
inline juce::File fileFromEnvironment (const char* name)
{
    const auto* value = std::getenv (name);
    return value != nullptr ? juce::File (juce::String::fromUTF8 (value)) : juce::File();
}

// The built VST3 bundle that the host tests load.
inline juce::File bundlePath()
{
    return fileFromEnvironment ("VORLIX_VST3");
}
} // namespace vorlix::test
