// SPDX-License-Identifier: GPL-3.0-or-later
// The Standalone program `vorlix`: its own entry point, which answers --help and --version and
// checks the X display before the framework starts (the framework would connect to ":0" when
// DISPLAY is unset, hang on a server that never answers, and crash without one).
#include "SettingsCheck.h"
#include "StandaloneWindow.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace
{
class StandaloneApp : public juce::JUCEApplication
{
public:
    StandaloneApp()
    {
        // The framework's own Standalone keeps its settings here; a user's saved state and audio
        // setup carry over.
        juce::PropertiesFile::Options options;
        options.applicationName = getApplicationName();
        options.filenameSuffix = ".settings";
        options.folderName = "~/.config";
        appProperties.setStorageParameters (options);
    }

    const juce::String getApplicationName() override { return JucePlugin_Name; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted (const juce::String&) override {}

    void initialise (const juce::String&) override
    {
        // A damaged settings file would stop the framework's start-up; it is set aside before the
        // framework's reader opens it.
        const auto settingsFile = appProperties.getStorageParameters().getDefaultFile();
        if (! vorlix::standalone::setAsideDamagedSettings (settingsFile) && settingsFile.exists())
            useSettingsOfThisRunOnly();
        window = std::make_unique<vorlix::standalone::MainWindow> (*appProperties.getUserSettings());
        window->setVisible (true);
    }

    void shutdown() override
    {
        window = nullptr;
        appProperties.saveIfNeeded();
        if (runOnlyFolder != juce::File())
            runOnlyFolder.deleteRecursively();
    }

    void systemRequestedQuit() override
    {
        if (window != nullptr)
            window->saveState();

        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
        {
            juce::Timer::callAfterDelay (100, []
                                         {
                                             if (auto* app = juce::JUCEApplicationBase::getInstance())
                                                 app->systemRequestedQuit();
                                         });
        }
        else
        {
            quit();
        }
    }

private:
    // A damaged settings file that could not be moved stays where it is, unread: this run keeps
    // its settings in a folder of its own, removed when it ends.
    void useSettingsOfThisRunOnly()
    {
        auto path = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("vorlix-settings-XXXXXX").getFullPathName().toStdString();
        if (::mkdtemp (path.data()) != nullptr)
            runOnlyFolder = juce::File (juce::String::fromUTF8 (path.c_str()));
        auto options = appProperties.getStorageParameters();
        options.folderName = runOnlyFolder != juce::File() ? runOnlyFolder.getFullPathName() : "/nonexistent";
        appProperties.setStorageParameters (options);
    }

    juce::ApplicationProperties appProperties;
    juce::File runOnlyFolder;
    std::unique_ptr<vorlix::standalone::MainWindow> window;
};

constexpr auto usage = "Usage: vorlix [--help | --version]\n"
                       "\n"
                       "VorLIX, the 8-bit bit manipulator, as a program of its own: it plays the audio\n"
                       "input through the effect to the audio output and shows the plug-in's window.\n"
                       "Options > Audio Settings picks the devices and can mute the input.\n"
                       "It needs an X display (DISPLAY); vorlix-host renders audio files without one.\n"
                       "\n"
                       "  -h, --help     print this text and exit\n"
                       "      --version  print the version and exit\n";

// The answer to the command line when it is one of its own (an exit status), or nothing when the
// program is to run.
std::optional<int> answerCommandLine (int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg (argv[i]);

        if (arg == "-h" || arg == "--help")
        {
            std::cout << usage;
            return std::cout.flush() ? 0 : 1;
        }

        if (arg == "--version")
        {
            std::cout << "vorlix " << JucePlugin_VersionString << "\n";
            return std::cout.flush() ? 0 : 1;
        }

        std::cerr << "vorlix: unknown argument " << arg << " (see vorlix --help)\n";
        return 2;
    }

    return std::nullopt;
}

// Opens the display as the framework will, with a limit: a server that accepts the connection
// and never answers (stopped, grabbed) would otherwise hang the program for good.
bool displayAnswers()
{
    const char* name = std::getenv ("DISPLAY");

    if (name == nullptr || *name == '\0')
    {
        std::cerr << "vorlix: no X display (DISPLAY is not set); it needs a desktop session\n";
        return false;
    }

    auto opened = std::make_shared<std::promise<bool>>();
    auto result = opened->get_future();
    std::thread ([opened, display = std::string (name)]
                 {
                     auto* connection = XOpenDisplay (display.c_str());
                     if (connection != nullptr)
                         XCloseDisplay (connection);
                     opened->set_value (connection != nullptr);
                 })
        .detach();

    if (result.wait_for (std::chrono::seconds (10)) != std::future_status::ready)
    {
        std::cerr << "vorlix: no X display: the server of DISPLAY " << name << " does not answer\n";
        std::cerr.flush();
        // The thread is stuck inside Xlib; nothing may wait for it on the way out.
        std::_Exit (1);
    }

    if (! result.get())
    {
        std::cerr << "vorlix: no X display: cannot connect to DISPLAY " << name << "\n";
        return false;
    }

    return true;
}
// The framework's JACK device type looks for a server whenever it scans for devices, at every
// start, and the JACK library reports a missing server on standard error, several lines each time,
// before the framework sets a handler of its own (it does that only when it opens a device). The
// program loads the library by the names the framework loads it by and quietens it first; nothing
// links it, and where it is not installed nothing happens.
void quietenJack()
{
    void* library = dlopen ("libjack.so.0", RTLD_LAZY);
    if (library == nullptr)
        library = dlopen ("libjack.so", RTLD_LAZY);
    if (library == nullptr)
        return;

    using Handler = void (*) (const char*);
    using SetHandler = void (*) (Handler);
    for (const char* name : { "jack_set_error_function", "jack_set_info_function" })
        if (auto* symbol = dlsym (library, name))
            reinterpret_cast<SetHandler> (symbol) ([] (const char*) {});
}
} // namespace

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return new StandaloneApp(); }

int main (int argc, char* argv[])
{
    if (const auto status = answerCommandLine (argc, argv))
        return *status;

    if (! displayAnswers())
        return 1;

    quietenJack();

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
