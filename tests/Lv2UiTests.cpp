// SPDX-License-Identifier: GPL-3.0-or-later
// The plug-in's own LV2 window from the built bundle, instantiated as an LV2 host instantiates it
// (instance access, a parent X window, idle calls, port_event for every port): the settings of a
// 1.0.0 session, restored without port values before the window opens and while it is open,
// reach the host's ports through write_function, and a value the host sent is not written back.
#include "Lv2Host.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

namespace
{
using namespace vorlix::lv2test;

const std::string pluginUri = "https://quorvel.example/plugins/vorlix";
constexpr std::uint32_t firstParameterPort = 9, numParameters = 11;

struct HostPorts
{
    std::map<std::uint32_t, float> written; // the last value the window wrote to each port
    int writes = 0;
};

void writePort (LV2UI_Controller controller, std::uint32_t port, std::uint32_t size, std::uint32_t protocol, const void* buffer)
{
    auto& host = *static_cast<HostPorts*> (controller);
    if (protocol != 0 || size != sizeof (float))
        return;
    float value;
    std::memcpy (&value, buffer, sizeof (value));
    host.written[port] = value;
    ++host.writes;
}

TEST (Lv2Ui, TheWindowWritesThePlugInsChangesToTheHostsPorts)
{
    const auto* bundle = std::getenv ("VORLIX_LV2");
    ASSERT_NE (bundle, nullptr) << "VORLIX_LV2 names no bundle";
    Display* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr) << "no X display (run under scripts/with-xvfb)";
    const auto parent = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 800, 600, 0, 0, 0);
    XMapWindow (display, parent);
    XFlush (display);

    Lv2World world (bundle);
    const auto* plugin = world.plugin (pluginUri);
    ASSERT_NE (plugin, nullptr);
    Lv2Instance instance (world, plugin, 48000.0, 512);
    ASSERT_NE (instance.instance(), nullptr);

    // The window's descriptor, from the binary its description names.
    LilvUIs* uis = lilv_plugin_get_uis (plugin);
    ASSERT_EQ (lilv_uis_size (uis), 1u);
    const auto* ui = lilv_uis_get (uis, lilv_uis_begin (uis));
    const std::string uiUri = lilv_node_as_uri (lilv_ui_get_uri (ui));
    char* binary = lilv_file_uri_parse (lilv_node_as_uri (lilv_ui_get_binary_uri (ui)), nullptr);
    void* library = dlopen (binary, RTLD_NOW);
    lilv_free (binary);
    lilv_uis_free (uis);
    ASSERT_NE (library, nullptr) << dlerror();
    const auto descriptorFunction = reinterpret_cast<LV2UI_DescriptorFunction> (dlsym (library, "lv2ui_descriptor"));
    ASSERT_NE (descriptorFunction, nullptr);
    const LV2UI_Descriptor* descriptor = nullptr;
    for (std::uint32_t i = 0; (descriptor = descriptorFunction (i)) != nullptr; ++i)
        if (uiUri == descriptor->URI)
            break;
    ASSERT_NE (descriptor, nullptr) << "no descriptor for " << uiUri;

    // A session of the 1.0.0 bundle, loaded before the window opens: its settings are in the
    // state alone, and the host's ports stay at their defaults.
    const auto restoreFixture = [&] (const char* file, const char* subject)
    {
        LilvNode* node = subject != nullptr ? lilv_new_uri (world.get(), subject) : nullptr;
        const auto path = std::filesystem::path (VORLIX_LV2_FIXTURES) / file;
        LilvState* state = lilv_state_new_from_file (world.get(), world.mapFeature(), node, path.c_str());
        lilv_node_free (node);
        ASSERT_NE (state, nullptr) << path;
        instance.restore (state);
        lilv_state_free (state);
    };
    restoreFixture ("session-1.0.0/state.ttl", nullptr);

    HostPorts host;
    const LV2_Feature instanceAccess { LV2_INSTANCE_ACCESS_URI, lilv_instance_get_handle (instance.instance()) };
    const LV2_Feature parentFeature { LV2_UI__parent, reinterpret_cast<void*> ((std::uintptr_t) parent) };
    const LV2_Feature mapFeature { LV2_URID__map, world.mapFeature() };
    const LV2_Feature idleFeature { LV2_UI__idleInterface, nullptr };
    const LV2_Feature* features[] { &instanceAccess, &parentFeature, &mapFeature, &idleFeature, nullptr };
    LV2UI_Widget widget = nullptr;
    const auto bundlePath = std::filesystem::path (bundle).string() + "/";
    auto* handle = descriptor->instantiate (descriptor, pluginUri.c_str(), bundlePath.c_str(), writePort, &host, &widget, features);
    ASSERT_NE (handle, nullptr);
    const auto* idle = static_cast<const LV2UI_Idle_Interface*> (descriptor->extension_data (LV2_UI__idleInterface));
    ASSERT_NE (idle, nullptr);

    // Idle calls (the window's message loop) until the wanted writes have come, or a deadline.
    const auto pumpUntil = [&] (auto&& done, double seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double> (seconds);
        while (! done() && std::chrono::steady_clock::now() < deadline)
        {
            idle->idle (handle);
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        return done();
    };

    const auto expectWritten = [&] (const std::map<std::uint32_t, float>& expected, const char* when)
    {
        EXPECT_TRUE (pumpUntil ([&]
                                {
                                    return host.written.size() >= expected.size();
                                },
                                10.0))
            << when << ": " << host.written.size() << " ports written";
        pumpUntil ([]
                   {
                       return false;
                   },
                   0.2);
        ASSERT_EQ (host.written.size(), expected.size()) << when;
        for (const auto& [port, value] : expected)
            EXPECT_NEAR (host.written[port], value, 1.0e-6) << when << ": port " << port;
        host.written.clear();
    };

    // As hosts do, every port's value once (the defaults); the window brings each port whose
    // parameter the state set in line (BIT 8 at 9 ... BIT 1 at 16, then the gains and blend).
    for (std::uint32_t port = firstParameterPort; port < firstParameterPort + numParameters; ++port)
    {
        const float one = 1.0f;
        descriptor->port_event (handle, port, sizeof (one), 0, &one);
    }
    expectWritten ({ { 9, 2.0f }, { 14, 3.0f }, { 15, 3.0f }, { 16, 3.0f }, { 17, 1.7f }, { 18, 0.95f }, { 19, 0.6f } }, "the session");

    // A user preset of the 1.0.0 bundle loaded while the window is open: each setting it changes.
    restoreFixture ("preset-1.0.0.lv2/old-test-preset.ttl", "urn:vorlix:test-preset");
    expectWritten ({ { 9, 1.0f }, { 11, 2.0f }, { 14, 1.0f }, { 15, 2.0f }, { 16, 1.0f }, { 17, 2.0f }, { 18, 0.3f }, { 19, 0.5f } }, "the preset");

    // The host moves Pre Gain (port_event and the port), and the audio thread takes it up: the
    // window writes nothing back.
    const auto before = host.writes;
    const float moved = 0.5f;
    descriptor->port_event (handle, 17, sizeof (moved), 0, &moved);
    instance.setPort ("PRE_20GAIN", moved);
    float left[64] {}, right[64] {};
    instance.run (left, right, 64);
    pumpUntil ([]
               {
                   return false;
               },
               0.3);
    EXPECT_EQ (host.writes, before);

    descriptor->cleanup (handle);
    XDestroyWindow (display, parent);
    XCloseDisplay (display);
}
} // namespace
