// SPDX-License-Identifier: GPL-3.0-or-later
// The editor of the built bundle as a DAW embeds it through the raw VST3 interfaces: the plug-in's
// view attached to an X window of the test's own, whose run loop the test drives on its own thread
// (the plug-in's message thread from then on), a component handler of the test's own that records
// what the plug-in tells the host, presets and states handed over as a DAW hands them (component,
// then controller), and the panel read back from the X server.
#include "HostedEditorTestUtils.h"

#include <Vst3Processing.h>
#include <pluginterfaces/gui/iplugview.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <map>

namespace
{
using namespace Steinberg;
using vorlix::host::Vst3Module;
using vorlix::host::Vst3Processor;
using vorlix::test::bundlePath;
using vorlix::test::run;

// What the plug-in tells the host through IComponentHandler and IComponentHandler2.
class RecordingHandler final : public Vst::IComponentHandler,
                               public Vst::IComponentHandler2
{
public:
    std::atomic<int> dirty { 0 }, edits { 0 };

    tresult PLUGIN_API beginEdit (Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit (Vst::ParamID, Vst::ParamValue) override
    {
        ++edits;
        return kResultOk;
    }
    tresult PLUGIN_API endEdit (Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API restartComponent (int32) override { return kResultOk; }

    tresult PLUGIN_API setDirty (TBool state) override
    {
        if (state)
            ++dirty;
        return kResultOk;
    }
    tresult PLUGIN_API requestOpenEditor (FIDString) override { return kNotImplemented; }
    tresult PLUGIN_API startGroupEdit() override { return kNotImplemented; }
    tresult PLUGIN_API finishGroupEdit() override { return kNotImplemented; }

    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (iid, Vst::IComponentHandler2::iid))
        {
            *obj = static_cast<Vst::IComponentHandler2*> (this);
            return kResultOk;
        }
        if (FUnknownPrivate::iidEqual (iid, Vst::IComponentHandler::iid) || FUnknownPrivate::iidEqual (iid, FUnknown::iid))
        {
            *obj = static_cast<Vst::IComponentHandler*> (this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

// The host's frame around the view and its run loop: the file descriptors and timers the plug-in
// registers, served by pump() on the calling thread.
class Frame final : public IPlugFrame,
                    public Linux::IRunLoop
{
public:
    tresult PLUGIN_API resizeView (IPlugView* view, ViewRect* rect) override
    {
        return view != nullptr && rect != nullptr ? view->onSize (rect) : kInvalidArgument;
    }

    tresult PLUGIN_API registerEventHandler (Linux::IEventHandler* handler, Linux::FileDescriptor fd) override
    {
        handlers.emplace (fd, handler);
        return kResultOk;
    }
    tresult PLUGIN_API unregisterEventHandler (Linux::IEventHandler* handler) override
    {
        for (auto i = handlers.begin(); i != handlers.end();)
            i = i->second == handler ? handlers.erase (i) : std::next (i);
        return kResultOk;
    }
    tresult PLUGIN_API registerTimer (Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) override
    {
        timers[handler] = { milliseconds, juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds };
        return kResultOk;
    }
    tresult PLUGIN_API unregisterTimer (Linux::ITimerHandler* handler) override
    {
        timers.erase (handler);
        return kResultOk;
    }

    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (iid, Linux::IRunLoop::iid))
        {
            *obj = static_cast<Linux::IRunLoop*> (this);
            return kResultOk;
        }
        if (FUnknownPrivate::iidEqual (iid, IPlugFrame::iid) || FUnknownPrivate::iidEqual (iid, FUnknown::iid))
        {
            *obj = static_cast<IPlugFrame*> (this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    // Serves the run loop until the condition holds or the time is up; true when it holds.
    bool pumpUntil (const std::function<bool()>& done, int limitMilliseconds = 10000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) limitMilliseconds;
        while (! done())
        {
            if (juce::Time::getMillisecondCounter() >= end)
                return false;
            step();
        }
        return true;
    }

    void pump (int milliseconds)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
        pumpUntil ([&]
                   {
                       return juce::Time::getMillisecondCounter() >= end;
                   });
    }

private:
    void step()
    {
        std::vector<pollfd> fds;
        for (const auto& entry : handlers)
            fds.push_back ({ entry.first, POLLIN, 0 });

        if (poll (fds.data(), (nfds_t) fds.size(), 5) > 0)
            for (const auto& fd : fds)
                if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                    if (auto i = handlers.find (fd.fd); i != handlers.end())
                        i->second->onFDIsSet (fd.fd);

        const auto now = juce::Time::getMillisecondCounter();
        for (auto& [handler, timer] : std::map<Linux::ITimerHandler*, Timer> (timers))
            if (now >= timer.due && timers.count (handler) != 0)
            {
                timers[handler].due = now + (juce::uint32) timer.interval;
                handler->onTimer();
            }
    }

    struct Timer
    {
        Linux::TimerInterval interval;
        juce::uint32 due;
    };

    std::multimap<int, Linux::IEventHandler*> handlers;
    std::map<Linux::ITimerHandler*, Timer> timers;
};

// A top-level X window of the test's own with the plug-in's view attached inside it.
class EmbeddedEditor
{
public:
    EmbeddedEditor (Vst::IEditController& controller, Frame& frameIn)
        : frame (frameIn)
    {
        display = XOpenDisplay (nullptr);
        if (display == nullptr)
            return;

        window = XCreateSimpleWindow (display, DefaultRootWindow (display), 40, 40, 720, 526, 0, 0, 0);
        XMapWindow (display, window);
        XSync (display, False);

        view = controller.createView (Vst::ViewType::kEditor);
        if (view == nullptr || view->isPlatformTypeSupported (kPlatformTypeX11EmbedWindowID) != kResultTrue)
            return;

        view->setFrame (&frame);
        attached = view->attached ((void*) window, kPlatformTypeX11EmbedWindowID) == kResultOk;
    }

    ~EmbeddedEditor()
    {
        if (view != nullptr)
        {
            if (attached)
                view->removed();
            view->setFrame (nullptr);
            view->release();
        }
        if (display != nullptr)
        {
            if (window != 0)
                XDestroyWindow (display, window);
            XCloseDisplay (display);
        }
    }

    bool isOpen() const noexcept { return attached; }
    juce::String windowId() const { return juce::String ((juce::uint64) window); }

    // One pixel of the window, in the editor's own coordinates, as the X server holds it now.
    juce::Colour pixel (int x, int y) const
    {
        int rootX = 0, rootY = 0;
        ::Window child = 0;
        XTranslateCoordinates (display, window, DefaultRootWindow (display), x, y, &rootX, &rootY, &child);

        juce::Colour colour;
        if (auto* image = XGetImage (display, DefaultRootWindow (display), rootX, rootY, 1, 1, AllPlanes, ZPixmap))
        {
            const auto value = XGetPixel (image, 0, 0);
            colour = juce::Colour ((juce::uint8) ((value >> 16) & 0xff), (juce::uint8) ((value >> 8) & 0xff), (juce::uint8) (value & 0xff));
            XDestroyImage (image);
        }
        return colour;
    }

    // A click at a point of the editor, the pointer moved there first and left there a moment, so
    // that no two clicks make a double click.
    void click (int x, int y)
    {
        EXPECT_TRUE (run ({ "xdotool", "mousemove", "--window", windowId(), juce::String (x), juce::String (y) }));
        frame.pump (150);
        EXPECT_TRUE (run ({ "xdotool", "click", "1" }));
        frame.pump (400);
    }

private:
    Frame& frame;
    Display* display = nullptr;
    ::Window window = 0;
    IPlugView* view = nullptr;
    bool attached = false;
};

bool isRed (juce::Colour c) { return c.getRed() > c.getGreen() + 40; }
bool isGreen (juce::Colour c) { return c.getGreen() > c.getRed() + 20; }

// The plug-in's saved document in a component state, changed, in a component state again (the
// wrapper's trailer kept).
juce::MemoryBlock withSwitches (const juce::MemoryBlock& componentState, bool bypass, bool isSigned)
{
    const auto block = vorlix::host::findPluginBlock (componentState);
    if (! block.has_value())
        return {};
    auto xml = juce::parseXML (block->xmlText);
    if (xml == nullptr)
        return {};
    xml->setAttribute ("bypass", bypass ? 1 : 0);
    xml->setAttribute ("mode", isSigned ? 1 : 0);

    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary (*xml, result);
    result.append (static_cast<const char*> (componentState.getData()) + block->end, componentState.getSize() - block->end);
    return result;
}

class Vst3EditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::String error;
        module = Vst3Module::open (bundlePath(), error);
        ASSERT_NE (module, nullptr) << error;
        plugin = Vst3Processor::create (*module, 2, 48000.0, 512, Vst::kRealtime, error);
        ASSERT_NE (plugin, nullptr) << error;

        editor = std::make_unique<EmbeddedEditor> (plugin->getController(), frame);
        ASSERT_TRUE (editor->isOpen()) << "the plug-in's view did not attach to an X window";
        // Only now, with this thread the plug-in's message thread through the run loop: until the
        // view was attached the plug-in ran its own, which may be delivering a restart meanwhile.
        ASSERT_EQ (plugin->getController().setComponentHandler (&handler), kResultOk);
        ASSERT_TRUE (frame.pumpUntil ([&]
                                      {
                                          return editor->pixel (20, 20).getBrightness() > 0.4f;
                                      }))
            << "the editor never painted; the window has " << editor->pixel (20, 20).toDisplayString (true);
        EXPECT_TRUE (run ({ "xdotool", "mousemove", "0", "0" })); // off the window
    }

    void TearDown() override
    {
        editor.reset();
        if (plugin != nullptr)
            plugin->getController().setComponentHandler (nullptr);
        plugin.reset();
        module.reset();
    }

    juce::Colour light() const { return editor->pixel (133, 99); }

    std::unique_ptr<Vst3Module> module;
    std::unique_ptr<Vst3Processor> plugin;
    RecordingHandler handler;
    Frame frame;
    std::unique_ptr<EmbeddedEditor> editor;
};

// The switches are saved state but no parameters: a click on either tells the host that the
// project changed, and a bit click (a parameter) reaches it as an edit as before.
TEST_F (Vst3EditorTest, SwitchClicksMarkTheProjectModified)
{
    struct Click
    {
        const char* what;
        int x, y;
    };
    const Click clicks[] = {
        { "the eject button (signed)", 350 + 32, 87 + 11 },
        { "the eject button (unsigned)", 350 + 32, 87 + 11 },
        { "the power switch (bypassed)", 485 + 73, 278 + 72 },
        { "the power switch (running)", 485 + 73, 278 + 72 },
    };

    for (const auto& click : clicks)
    {
        const int before = handler.dirty;
        editor->click (click.x, click.y);
        EXPECT_TRUE (frame.pumpUntil ([&]
                                      {
                                          return handler.dirty > before;
                                      }))
            << click.what << " did not reach the host as a change";
    }

    const int dirty = handler.dirty, edits = handler.edits;
    editor->click (88 + 206 + 24, 307 + 12 + 35); // the cell of bit 3
    EXPECT_TRUE (frame.pumpUntil ([&]
                                  {
                                      return handler.edits > edits;
                                  }));
    EXPECT_EQ (handler.dirty, dirty) << "a parameter change is not a change of the switches";
}

// Whatever changes the switches or a bit behind the window's back (a preset, a restored state,
// the host's control) shows by itself: the light, the veil and the digits, with nothing covering
// the window and the pointer away from it.
TEST_F (Vst3EditorTest, PanelFollowsPresetsRestoresAndTheHost)
{
    ASSERT_TRUE (frame.pumpUntil ([&]
                                  {
                                      return isGreen (light());
                                  }))
        << "a new instance's light is not green: " << light().toDisplayString (true);
    // The new window's first paints run out before anything changes, so that none of them can be
    // what draws the change (on a slower machine this only makes the check weaker, never wrong).
    frame.pump (1500);

    // A signed factory preset over the unsigned default, handed over as a DAW loads a preset file.
    juce::MemoryBlock file;
    const auto* presets = std::getenv ("VORLIX_FACTORY_PRESETS");
    ASSERT_NE (presets, nullptr);
    ASSERT_TRUE (juce::File (presets).getChildFile ("Clean 8-Bit.vstpreset").loadFileAsData (file));
    juce::String error;
    const auto layout = vorlix::host::parsePreset (file, error);
    ASSERT_TRUE (layout.has_value()) << error;
    const auto* component = layout->find ("Comp");
    ASSERT_NE (component, nullptr);
    ASSERT_TRUE (plugin->setState (juce::MemoryBlock (static_cast<const char*> (file.getData()) + component->offset, (size_t) component->size)));
    EXPECT_TRUE (frame.pumpUntil ([&]
                                  {
                                      return isRed (light());
                                  }))
        << "after the preset the light stayed " << light().toDisplayString (true);

    // A restored state with the plug-in bypassed veils the whole window, the far corner included,
    // and puts the light out; one unbypassed and unsigned takes the veil away and lights it green.
    const auto corner = [&]
    {
        return editor->pixel (700, 505);
    };
    const auto unveiled = corner();
    const auto veiled = [&]
    {
        return corner().getBrightness() < unveiled.getBrightness() * 0.85f;
    };
    const auto saved = plugin->getState();
    ASSERT_TRUE (plugin->setState (withSwitches (saved, true, true)));
    EXPECT_TRUE (frame.pumpUntil ([&]
                                  {
                                      return veiled() && ! isRed (light());
                                  }))
        << "after a bypassed restore the corner is " << corner().toDisplayString (true) << " (unveiled " << unveiled.toDisplayString (true) << "), the light " << light().toDisplayString (true);

    ASSERT_TRUE (plugin->setState (withSwitches (saved, false, false)));
    EXPECT_TRUE (frame.pumpUntil ([&]
                                  {
                                      return ! veiled() && isGreen (light());
                                  }))
        << "after an unbypassed unsigned restore the corner is " << corner().toDisplayString (true) << ", the light " << light().toDisplayString (true);

    // The host's control flips bit 7 ("Bit 8"): its digit, the leftmost cell, turns orange.
    const auto orangeInCell7 = [&]
    {
        for (int y = 307 + 12; y < 307 + 12 + 70; y += 2)
            for (int x = 88 + 10; x < 88 + 10 + 49; x += 2)
            {
                const auto c = editor->pixel (x, y);
                if (c.getRed() > 150 && c.getGreen() > 60 && c.getGreen() < 130 && c.getBlue() < 60)
                    return true;
            }
        return false;
    };
    EXPECT_FALSE (orangeInCell7());
    const auto bit8 = plugin->findParameter ("Bit 8");
    ASSERT_NE (bit8, 0xFFFFFFFFu);
    plugin->getController().setParamNormalized (bit8, 0.5);
    EXPECT_TRUE (frame.pumpUntil (orangeInCell7)) << "the host's flip of bit 7 never showed";
}
} // namespace
