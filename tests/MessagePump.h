// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace juce
{
// The framework's own step of its message loop; declared here because the plug-in's shared code
// is built without modal loops, so MessageManager::runDispatchLoopUntil is not available.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace vorlix::test
{
// Runs the message loop on the calling (message) thread for about the given time.
inline void pumpMessages (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    do
    {
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    } while (juce::Time::getMillisecondCounter() < end);
}

// Pumps until the condition holds or the time limit runs out; true when it holds. Tests wait for
// what they look for rather than for a fixed time, which a loaded machine may not honour.
inline bool pumpUntil (const std::function<bool()>& done, int limitMilliseconds = 10000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) limitMilliseconds;

    while (! done())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;

        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    }

    return true;
}
} // namespace vorlix::test
