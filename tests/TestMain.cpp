// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>

// JUCE's message manager, timers and fonts need the framework initialised for the whole run.
int main (int argc, char** argv)
{
#if VORLIX_TEST_WITHOUT_DISPLAY
    // A test that opens no window keeps itself and the plug-ins it loads off any X server, which
    // JUCE would otherwise connect to (":0" when DISPLAY is unset) and hang on if it does not
    // answer. Xlib refuses a display name without a colon without connecting.
    ::setenv ("DISPLAY", "no-display", 1);
#endif
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
