// SPDX-License-Identifier: GPL-3.0-or-later
// Windows opened from a test executable: JUCE leaves X11 threading and error handling to the
// application, and without a handler the first harmless X error ends the process. This runs before
// main, that is before JUCE's message manager opens the display.
#include <X11/Xlib.h>

#include <cstdio>

namespace
{
int reportXError (Display*, XErrorEvent* event)
{
    std::fprintf (stderr, "X error %d (request %d) ignored\n", (int) event->error_code, (int) event->request_code);
    return 0;
}

const bool xPrepared = []
{
    XInitThreads();
    XSetErrorHandler (reportXError);
    return true;
}();
} // namespace
