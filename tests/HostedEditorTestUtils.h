// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>

namespace vorlix::test
{
// The built bundle the test loads, as CTest passes it.
inline juce::File bundlePath()
{
    const auto* path = std::getenv ("VORLIX_VST3");
    return path != nullptr ? juce::File (path) : juce::File();
}

// Runs a command line to its end; true when it exits with 0.
inline bool run (const juce::StringArray& command)
{
    juce::ChildProcess process;
    if (! process.start (command))
        return false;

    process.waitForProcessToFinish (20000);
    return process.getExitCode() == 0;
}
} // namespace vorlix::test
