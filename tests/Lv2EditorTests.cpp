// SPDX-License-Identifier: GPL-3.0-or-later
// The built LV2 bundle's window as an LV2 host shows it: the plug-in instantiated by the small
// lilv host, its UI loaded from the bundle's UI binary into an X window of the test's own with the
// instance itself (instance-access) and driven through its idle interface, real clicks with
// xdotool, and what the plug-in then sends on its notify port.
#include "Lv2Host.h"

#include <gtest/gtest.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace vorlix::lv2test;

const std::string pluginUri = "https://quorvel.example/plugins/vorlix";

// Runs a command line to its end; true when it exits with 0.
bool run (std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::execvp (argv[0], argv.data());
        ::_exit (127);
    }
    int status = 0;
    return pid > 0 && ::waitpid (pid, &status, 0) == pid && WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

// The plug-in's UI in an X window of the test's own, as an LV2 host embeds it.
class EmbeddedUi
{
public:
    EmbeddedUi (Lv2World& world, const LilvPlugin* plugin, LilvInstance* instance)
    {
        display = XOpenDisplay (nullptr);
        if (display == nullptr)
            return;
        window = XCreateSimpleWindow (display, DefaultRootWindow (display), 40, 40, 720, 526, 0, 0, 0);
        XMapWindow (display, window);
        XSync (display, False);

        LilvUIs* uis = lilv_plugin_get_uis (plugin);
        const LilvUI* ui = nullptr;
        LILV_FOREACH (uis, i, uis)
        ui = lilv_uis_get (uis, i);
        if (ui == nullptr)
        {
            lilv_uis_free (uis);
            return;
        }
        const std::string uri = lilv_node_as_uri (lilv_ui_get_uri (ui));
        char* binary = lilv_file_uri_parse (lilv_node_as_uri (lilv_ui_get_binary_uri (ui)), nullptr);
        char* bundle = lilv_file_uri_parse (lilv_node_as_uri (lilv_ui_get_bundle_uri (ui)), nullptr);
        lilv_uis_free (uis);

        // The instance has the same binary open; this only takes another reference to it.
        library = dlopen (binary, RTLD_NOW);
        const auto descriptorOf = library != nullptr ? reinterpret_cast<LV2UI_DescriptorFunction> (dlsym (library, "lv2ui_descriptor")) : nullptr;
        for (std::uint32_t i = 0; descriptorOf != nullptr && descriptor == nullptr; ++i)
        {
            const auto* candidate = descriptorOf (i);
            if (candidate == nullptr)
                break;
            if (uri == candidate->URI)
                descriptor = candidate;
        }

        if (descriptor != nullptr)
        {
            const LV2_Feature parent { LV2_UI__parent, reinterpret_cast<void*> (window) };
            const LV2_Feature access { LV2_INSTANCE_ACCESS_URI, lilv_instance_get_handle (instance) };
            const LV2_Feature map { LV2_URID__map, world.mapFeature() };
            const LV2_Feature idleFeature { LV2_UI__idleInterface, nullptr };
            const LV2_Feature* features[] { &parent, &access, &map, &idleFeature, nullptr };
            LV2UI_Widget widget = nullptr;
            handle = descriptor->instantiate (descriptor, pluginUri.c_str(), bundle, writePort, this, &widget, features);
            if (handle != nullptr && descriptor->extension_data != nullptr)
                idle = static_cast<const LV2UI_Idle_Interface*> (descriptor->extension_data (LV2_UI__idleInterface));
        }
        lilv_free (binary);
        lilv_free (bundle);
    }

    ~EmbeddedUi()
    {
        if (handle != nullptr)
            descriptor->cleanup (handle);
        if (library != nullptr)
            dlclose (library);
        if (display != nullptr)
        {
            if (window != 0)
                XDestroyWindow (display, window);
            XCloseDisplay (display);
        }
    }

    bool isOpen() const noexcept { return handle != nullptr && idle != nullptr; }

    // Drives the UI through its idle interface until the condition holds or the time is up.
    bool idleUntil (const std::function<bool()>& done, int limitMilliseconds = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (limitMilliseconds);
        while (! done())
        {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            idle->idle (handle);
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        return true;
    }

    void idleFor (int milliseconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (milliseconds);
        idleUntil ([&]
                   {
                       return std::chrono::steady_clock::now() >= end;
                   });
    }

    // The brightness (0 to 255) of one pixel of the window, in the editor's own coordinates.
    int brightness (int x, int y) const
    {
        int result = 0;
        if (auto* image = XGetImage (display, window, x, y, 1, 1, AllPlanes, ZPixmap))
        {
            const auto value = XGetPixel (image, 0, 0);
            result = (int) std::max ({ (value >> 16) & 0xffUL, (value >> 8) & 0xffUL, value & 0xffUL });
            XDestroyImage (image);
        }
        return result;
    }

    // A click at a point of the editor, the pointer moved there first and left there a moment, so
    // that no two clicks make a double click.
    void click (int x, int y)
    {
        EXPECT_TRUE (run ({ "xdotool", "mousemove", "--window", std::to_string (window), std::to_string (x), std::to_string (y) }));
        idleFor (150);
        EXPECT_TRUE (run ({ "xdotool", "click", "1" }));
        idleFor (400);
    }

    int portWrites = 0;

private:
    static void writePort (LV2UI_Controller controller, std::uint32_t, std::uint32_t, std::uint32_t, const void*)
    {
        ++static_cast<EmbeddedUi*> (controller)->portWrites;
    }

    Display* display = nullptr;
    ::Window window = 0;
    void* library = nullptr;
    const LV2UI_Descriptor* descriptor = nullptr;
    LV2UI_Handle handle = nullptr;
    const LV2UI_Idle_Interface* idle = nullptr;
};

// The switches are saved state but no control ports: a click on either sends state:StateChanged
// with the next block, once, so that the host marks its session modified; a bit click is a port
// write and no such message.
TEST (Lv2Editor, SwitchClicksSendStateChanged)
{
    const auto* bundle = std::getenv ("VORLIX_LV2");
    ASSERT_NE (bundle, nullptr) << "VORLIX_LV2 must name the built bundle";
    ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "needs an X server (scripts/with-xvfb)";

    Lv2World world (bundle);
    const auto* plugin = world.plugin (pluginUri);
    ASSERT_NE (plugin, nullptr);
    Lv2Instance instance (world, plugin, 48000.0, 512);
    ASSERT_NE (instance.instance(), nullptr);
    lilv_instance_activate (instance.instance());

    EmbeddedUi ui (world, plugin, instance.instance());
    ASSERT_TRUE (ui.isOpen()) << "the plug-in's UI did not open in the test's window";
    ASSERT_TRUE (ui.idleUntil ([&]
                               {
                                   return ui.brightness (20, 20) > 100;
                               }))
        << "the UI never painted";

    std::vector<float> left (512, 0.25f), right (512, 0.25f);
    const auto stateChangedIn = [&] (int blocks)
    {
        int sent = 0;
        for (int b = 0; b < blocks; ++b)
        {
            instance.run (left.data(), right.data(), (int) left.size());
            const auto& types = instance.sentObjectTypes();
            sent += (int) std::count (types.begin(), types.end(), std::string (LV2_STATE__StateChanged));
        }
        return sent;
    };
    EXPECT_EQ (stateChangedIn (2), 0) << "a new instance says its state changed";

    struct Click
    {
        const char* what;
        int x, y;
    };
    const Click clicks[] = {
        { "the eject button (signed)", 350 + 32, 87 + 11 },
        { "the power switch (bypassed)", 485 + 73, 278 + 72 },
        { "the power switch (running)", 485 + 73, 278 + 72 },
    };
    for (const auto& click : clicks)
    {
        ui.click (click.x, click.y);
        EXPECT_EQ (stateChangedIn (3), 1) << click.what;
    }

    const int writes = ui.portWrites;
    ui.click (88 + 206 + 24, 307 + 12 + 35); // the cell of bit 3
    EXPECT_TRUE (ui.idleUntil ([&]
                               {
                                   return ui.portWrites > writes;
                               }))
        << "the bit click never reached the host's port";
    EXPECT_EQ (stateChangedIn (2), 0) << "a bit click is no change of the switches";

    lilv_instance_deactivate (instance.instance());
}
} // namespace
