// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "TestEnvironment.h"

#include <juce_core/juce_core.h>

namespace vorlix::test
{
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
