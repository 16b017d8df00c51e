// SPDX-License-Identifier: GPL-3.0-or-later
// Compiled into the framework's LV2 helper, which the build runs on the LV2 bundle to write its
// description: the helper loads the plug-in, whose framework would connect to the X display of
// DISPLAY (":0" when unset) and die on a server it cannot use. Before the helper's main runs, a
// display name that Xlib refuses without connecting keeps it and the plug-in headless.
#include <cstdlib>

namespace
{
[[maybe_unused]] const bool headless = ::setenv ("DISPLAY", "no-display", 1) == 0;
} // namespace
