// SPDX-License-Identifier: GPL-3.0-or-later
// The Standalone application: its window in-process (input live unless the user muted it, audio
// settings without MIDI, the plug-in's editor as content), and the built program run as a child
// process with no display, with a display whose server is stopped, with a working one, with
// damaged settings files, and playing through a JACK server of the test's own.

#include "EditorTestUtils.h"
#include "PluginProcessor.h"
#include "StandaloneWindow.h"
#include "StateText.h"
#include "TestEnvironment.h"

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>
#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_plugin_client/utility/juce_CreatePluginFilter.h>

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
using vorlix::standalone::MainWindow;

// Every label text and component name below a component.
juce::StringArray textsBelow (juce::Component& root)
{
    juce::StringArray texts;
    std::function<void (juce::Component&)> visit = [&] (juce::Component& c)
    {
        texts.add (c.getName());
        if (auto* label = dynamic_cast<juce::Label*> (&c))
            texts.add (label->getText());
        if (auto* button = dynamic_cast<juce::Button*> (&c))
            texts.add (button->getButtonText());
        for (auto* child : c.getChildren())
            visit (*child);
    };
    visit (root);
    return texts;
}

bool mentionsMidi (const juce::StringArray& texts)
{
    for (const auto& t : texts)
        if (t.containsIgnoreCase ("MIDI"))
            return true;
    return false;
}

bool muted (MainWindow& window)
{
    return static_cast<bool> (window.getPluginHolder().getMuteInputValue().getValue()) && window.getPluginHolder().muteInput.load();
}

TEST (StandaloneWindow, InputIsLiveUnlessTheUserMutedIt)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, bool>> stored;
        bool expectMuted;
    };

    // The framework's own key, on by default, says nothing of the user's choice.
    const Case cases[] = {
        { "first run", {}, false },
        { "left by the framework's window", { { "shouldMuteInput", true } }, false },
        { "muted by the user", { { MainWindow::inputMutedKey, true } }, true },
        { "unmuted by the user", { { MainWindow::inputMutedKey, false }, { "shouldMuteInput", true } }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::PropertySet settings;
        for (const auto& [key, value] : c.stored)
            settings.setValue (key, value);

        MainWindow window (settings);
        EXPECT_EQ (muted (window), c.expectMuted);
        EXPECT_EQ (window.getName(), c.expectMuted ? "VorLIX (input muted)" : "VorLIX");
    }
}

TEST (StandaloneWindow, TheMuteChoiceAndThePluginStateOutliveTheWindow)
{
    juce::PropertySet settings;
    {
        MainWindow window (settings);
        window.getPluginHolder().getMuteInputValue().setValue (true);
        auto* blend = dynamic_cast<juce::RangedAudioParameter*> (window.getPluginHolder().processor->getParameters()[10]);
        ASSERT_NE (blend, nullptr);
        ASSERT_EQ (blend->getParameterID(), "BLEND");
        blend->setValueNotifyingHost (blend->convertTo0to1 (0.25f));
    }

    EXPECT_TRUE (settings.getBoolValue (MainWindow::inputMutedKey, false));
    MainWindow again (settings);
    EXPECT_TRUE (muted (again));
    auto* blend = dynamic_cast<juce::RangedAudioParameter*> (again.getPluginHolder().processor->getParameters()[10]);
    ASSERT_NE (blend, nullptr);
    EXPECT_FLOAT_EQ (blend->convertFrom0to1 (blend->getValue()), 0.25f);

    // Unmuted through the settings dialog's switch, and kept.
    auto content = again.createSettingsComponent();
    juce::ToggleButton* mute = nullptr;
    for (auto* child : content->getChildren())
        if (auto* toggle = dynamic_cast<juce::ToggleButton*> (child))
            mute = toggle;
    ASSERT_NE (mute, nullptr);
    EXPECT_TRUE (mute->getToggleState());
    mute->setToggleState (false, juce::sendNotificationSync);
    EXPECT_FALSE (muted (again));
    EXPECT_TRUE (editortest::pumpUntil ([&]
                                        {
                                            return again.getName() == "VorLIX";
                                        }))
        << again.getName();
    again.saveState();
    EXPECT_FALSE (settings.getBoolValue (MainWindow::inputMutedKey, true));
}

TEST (StandaloneWindow, OffersNoMidiAndShowsThePluginEditor)
{
    juce::PropertySet settings;
    MainWindow window (settings);

    auto content = window.createSettingsComponent();
    const auto texts = textsBelow (*content);
    EXPECT_FALSE (mentionsMidi (texts)) << texts.joinIntoString (" | ");
    EXPECT_TRUE (texts.contains ("Mute audio input (against feedback from a microphone)"));

    // The search finds MIDI where the framework's selector shows it.
    juce::AudioDeviceSelectorComponent withMidi (window.getPluginHolder().deviceManager, 0, 2, 0, 2, true, false, true, false);
    EXPECT_TRUE (mentionsMidi (textsBelow (withMidi)));

    juce::StringArray items;
    const auto menu = window.createOptionsMenu();
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        items.add (it.getItem().text);
    EXPECT_FALSE (mentionsMidi (items)) << items.joinIntoString (" | ");
    EXPECT_TRUE (items.contains ("Audio Settings..."));

    auto* editorContent = window.getContentComponent();
    ASSERT_NE (editorContent, nullptr);
    EXPECT_EQ (editorContent->getWidth(), 720);
    EXPECT_EQ (editorContent->getHeight(), 526);
    ASSERT_EQ (editorContent->getNumChildComponents(), 1);
    EXPECT_NE (dynamic_cast<juce::AudioProcessorEditor*> (editorContent->getChildComponent (0)), nullptr);

    // Reset to the default state: a plug-in with its defaults, under a new editor.
    auto* blend = dynamic_cast<juce::RangedAudioParameter*> (window.getPluginHolder().processor->getParameters()[10]);
    ASSERT_NE (blend, nullptr);
    blend->setValueNotifyingHost (0.0f);
    window.handleMenuResult (MainWindow::resetItem);
    blend = dynamic_cast<juce::RangedAudioParameter*> (window.getPluginHolder().processor->getParameters()[10]);
    ASSERT_NE (blend, nullptr);
    EXPECT_FLOAT_EQ (blend->getValue(), 1.0f);
    ASSERT_NE (window.getContentComponent(), nullptr);
    EXPECT_EQ (window.getContentComponent()->getWidth(), 720);
}

//==================================================================================================
// The built program as a child process.

struct Outcome
{
    int status = -1; // the exit status, or -1 when it did not exit in time or died of a signal
    std::string out, err;
};

juce::File program()
{
    const char* path = std::getenv ("VORLIX_STANDALONE");
    return path != nullptr ? juce::File (path) : juce::File();
}

std::string readAll (int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read (fd, buffer, sizeof (buffer))) > 0;)
        text.append (buffer, (size_t) n);
    return text;
}

// A folder of the test's own, removed with everything in it.
struct TemporaryFolder
{
    ~TemporaryFolder() { folder.deleteRecursively(); }

    const juce::File folder = vorlix::test::makeOwnFolder ("vorlix-standalone");
};

// Starts the program with the given arguments, DISPLAY (unset for nullptr) and HOME, its standard
// output and error on the given descriptors. Everything is made before the fork: the child of a
// process with threads may only call what is safe after a fork.
pid_t startProgram (const std::vector<std::string>& args, const char* display, const juce::File& home, int outFd, int errFd)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry (*e);
        if (entry.rfind ("DISPLAY=", 0) != 0 && entry.rfind ("HOME=", 0) != 0)
            env.push_back (entry);
    }
    if (display != nullptr)
        env.push_back (std::string ("DISPLAY=") + display);
    env.push_back ("HOME=" + home.getFullPathName().toStdString());

    std::vector<std::string> argv { program().getFullPathName().toStdString() };
    argv.insert (argv.end(), args.begin(), args.end());

    const auto pointers = [] (std::vector<std::string>& strings)
    {
        std::vector<char*> p;
        for (auto& s : strings)
            p.push_back (s.data());
        p.push_back (nullptr);
        return p;
    };
    auto argp = pointers (argv);
    auto envp = pointers (env);

    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2 (outFd, 1);
        ::dup2 (errFd, 2);
        ::execve (argp[0], argp.data(), envp.data());
        ::_exit (127);
    }
    return pid;
}

// Waits for the child up to the limit; its exit status, or -1 when it had to be killed or died
// of a signal.
int waitFor (pid_t pid, int limitSeconds)
{
    int status = 0;
    for (int waited = 0; waited < limitSeconds * 100; ++waited)
    {
        if (::waitpid (pid, &status, WNOHANG) == pid)
            return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        ::usleep (10000);
    }

    ::kill (pid, SIGKILL);
    ::waitpid (pid, &status, 0);
    return -1;
}

// Runs the program to its end, or for at most the time limit.
Outcome runProgram (const std::vector<std::string>& args, const char* display, const juce::File& home, int limitSeconds = 60)
{
    // Both outputs go to files, so that a full pipe can never hold the child up.
    char outName[] = "/tmp/vorlix-standalone-out-XXXXXX";
    char errName[] = "/tmp/vorlix-standalone-err-XXXXXX";
    const int outFd = ::mkstemp (outName);
    const int errFd = ::mkstemp (errName);

    Outcome outcome;
    outcome.status = waitFor (startProgram (args, display, home, outFd, errFd), limitSeconds);

    ::lseek (outFd, 0, SEEK_SET);
    ::lseek (errFd, 0, SEEK_SET);
    outcome.out = readAll (outFd);
    outcome.err = readAll (errFd);
    ::close (outFd);
    ::close (errFd);
    ::unlink (outName);
    ::unlink (errName);
    return outcome;
}

// An X server of the test's own; it picks a free display itself.
struct OwnXvfb
{
    OwnXvfb()
    {
        int fds[2];
        if (::pipe (fds) != 0)
            return;

        // Made before the fork, as in startProgram; the server's notes on the displays it tried go
        // nowhere.
        const auto fd = std::to_string (fds[1]);
        const int null = ::open ("/dev/null", O_WRONLY);

        pid = ::fork();
        if (pid == 0)
        {
            ::close (fds[0]);
            ::dup2 (null, 2);
            ::execlp ("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", (char*) nullptr);
            ::_exit (127);
        }

        ::close (null);
        ::close (fds[1]);
        std::string number;
        char ch = 0;
        pollfd p { fds[0], POLLIN, 0 };
        while (::poll (&p, 1, 30000) > 0 && ::read (fds[0], &ch, 1) == 1 && ch != '\n')
            number += ch;
        ::close (fds[0]);

        if (! number.empty())
            display = ":" + number;
    }

    ~OwnXvfb() { stop(); }

    void stop()
    {
        if (pid <= 0)
            return;
        ::kill (pid, SIGCONT);
        ::kill (pid, SIGTERM);
        ::waitpid (pid, nullptr, 0);
        pid = -1;
    }

    pid_t pid = -1;
    std::string display;
};

int lineCount (const std::string& text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n' ? 1 : 0;
    return n;
}

TEST (StandaloneProgram, AnswersAndRefusesWithoutADisplay)
{
    ASSERT_TRUE (program().existsAsFile()) << "VORLIX_STANDALONE must name the built Standalone program";
    const TemporaryFolder home;

    OwnXvfb server;
    ASSERT_FALSE (server.display.empty()) << "Xvfb did not start";
    ASSERT_EQ (::kill (server.pid, SIGSTOP), 0);
    const auto stopped = server.display;

    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        const char* display;
        int status;
        const char* out; // the start of standard output
        const char* err; // the start of the one line on standard error; nullptr for none
    };

    const Case whileStopped[] = {
        { "help, DISPLAY unset", { "--help" }, nullptr, 0, "Usage: vorlix", nullptr },
        { "-h, server stopped", { "-h" }, stopped.c_str(), 0, "Usage: vorlix", nullptr },
        { "version, server stopped", { "--version" }, stopped.c_str(), 0, "vorlix 1.", nullptr },
        { "unknown option", { "--midi" }, stopped.c_str(), 2, "", "vorlix: unknown argument --midi" },
        { "DISPLAY unset", {}, nullptr, 1, "", "vorlix: no X display (DISPLAY is not set)" },
        { "DISPLAY empty", {}, "", 1, "", "vorlix: no X display (DISPLAY is not set)" },
        { "server stopped", {}, stopped.c_str(), 1, "", "vorlix: no X display: the server of DISPLAY" },
    };

    const auto check = [&] (const Case& c)
    {
        SCOPED_TRACE (c.name);
        const auto outcome = runProgram (c.args, c.display, home.folder);
        EXPECT_EQ (outcome.status, c.status) << outcome.err;
        EXPECT_EQ (outcome.out.rfind (c.out, 0), 0u) << outcome.out;

        if (c.err == nullptr)
        {
            EXPECT_EQ (outcome.err, "");
        }
        else
        {
            EXPECT_EQ (outcome.err.rfind (c.err, 0), 0u) << outcome.err;
            EXPECT_EQ (lineCount (outcome.err), 1) << outcome.err;
        }
    };

    for (const auto& c : whileStopped)
        check (c);

    // The server gone: nothing listens on its display any more.
    server.stop();
    check ({ "no server", {}, stopped.c_str(), 1, "", "vorlix: no X display: cannot connect to DISPLAY" });
    check ({ "help, no server", { "--help" }, stopped.c_str(), 0, "Usage: vorlix", nullptr });

    // Nothing was written where a run would keep its settings.
    EXPECT_FALSE (home.folder.getChildFile (".config/VorLIX.settings").exists());
}

// On a working display (the test run's own) the program opens its window with no audio device,
// quits on SIGINT and keeps the live input and the plug-in's state in its settings.
TEST (StandaloneProgram, RunsAndQuitsCleanlyOnAWorkingDisplay)
{
    ASSERT_TRUE (program().existsAsFile()) << "VORLIX_STANDALONE must name the built Standalone program";
    const char* display = std::getenv ("DISPLAY");
    ASSERT_NE (display, nullptr) << "needs an X server (scripts/with-xvfb)";

    const TemporaryFolder home;
    const auto settingsFile = home.folder.getChildFile (".config/VorLIX.settings");

    // SIGINT once the window is mapped: xdotool finds it by the program's process ID.
    const int null = ::open ("/dev/null", O_WRONLY);
    const pid_t pid = startProgram ({}, display, home.folder, null, 2);
    ::close (null);

    bool shown = false;
    for (int i = 0; i < 600 && ! shown; ++i)
    {
        juce::ChildProcess search;
        shown = search.start (juce::StringArray { "xdotool", "search", "--onlyvisible", "--pid", juce::String (pid) }) && search.readAllProcessOutput().trim().isNotEmpty();
        if (! shown)
            ::usleep (100000);
    }
    EXPECT_TRUE (shown) << "no window of the program appeared";

    ::kill (pid, SIGINT);
    EXPECT_EQ (waitFor (pid, 30), 0) << "the program did not quit cleanly on SIGINT";

    const auto xml = juce::parseXML (settingsFile);
    ASSERT_NE (xml, nullptr) << settingsFile.getFullPathName() << " was not written";
    juce::PropertySet saved;
    for (auto* value : xml->getChildIterator())
        saved.setValue (value->getStringAttribute ("name"), value->getStringAttribute ("val"));
    EXPECT_FALSE (saved.getBoolValue (MainWindow::inputMutedKey, true));
    EXPECT_TRUE (saved.containsKey ("filterState"));
}

// Runs the program on the display until its window shows, then quits it with SIGINT; the exit
// status (-1 when no window came or it did not quit cleanly) and its standard error.
Outcome runUntilShown (const char* display, const juce::File& home)
{
    char errName[] = "/tmp/vorlix-standalone-err-XXXXXX";
    const int errFd = ::mkstemp (errName);
    const int null = ::open ("/dev/null", O_WRONLY);
    const pid_t pid = startProgram ({}, display, home, null, errFd);
    ::close (null);

    bool shown = false;
    for (int i = 0; i < 600 && ! shown; ++i)
    {
        juce::ChildProcess search;
        shown = search.start (juce::StringArray { "xdotool", "search", "--onlyvisible", "--pid", juce::String (pid) }) && search.readAllProcessOutput().trim().isNotEmpty();
        if (! shown)
            ::usleep (100000);
    }

    ::kill (pid, SIGINT);
    Outcome outcome;
    outcome.status = waitFor (pid, 30);
    if (! shown)
        outcome.status = -1;
    ::lseek (errFd, 0, SEEK_SET);
    outcome.err = readAll (errFd);
    ::close (errFd);
    ::unlink (errName);
    return outcome;
}

std::string repeated (const std::string& text, int times)
{
    std::string result;
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}

// The framework's settings file holding one state text.
std::string settingsWithState (const std::string& state)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n  <VALUE name=\"filterState\" val=\"" + state + "\"/>\n</PROPERTIES>\n";
}

// Whether a settings file's state text decodes and the plug-in's checks take it.
bool holdsARestorableState (const juce::File& file, juce::String& state)
{
    const auto xml = juce::parseXML (file);
    if (xml == nullptr)
        return false;
    for (auto* value : xml->getChildIterator())
        if (value->getStringAttribute ("name") == "filterState")
            state = value->getStringAttribute ("val");
    juce::MemoryBlock block;
    VorlixAudioProcessor probe;
    return vorlix::decodeStateText (state.toRawUTF8(), state.getNumBytesAsUTF8(), block, vorlix::maxStateTextBlockBytes) && vorlix::restoreCheckedState (probe, block.getData(), (int) block.getSize());
}

// A damaged settings file: the program starts with the defaults, says so in one line, keeps the
// damaged file beside the new one, and the new one holds a state that the next start takes as it
// is and saves again unchanged.
TEST (StandaloneProgram, StartsWithDefaultsBesideADamagedSettingsFile)
{
    ASSERT_TRUE (program().existsAsFile()) << "VORLIX_STANDALONE must name the built Standalone program";
    const char* display = std::getenv ("DISPLAY");
    ASSERT_NE (display, nullptr) << "needs an X server (scripts/with-xvfb)";

    struct Case
    {
        std::string name;
        std::string contents;
    };
    const Case cases[] = {
        { "a negative size", settingsWithState ("-5.AAAA") },
        { "a size beyond the text", settingsWithState ("2147483647.AAAA") },
        { "a text that is no state", settingsWithState ("8.AAAAAAAAAAA") },
        { "no XML at all", std::string ("\x01\x02not a settings file\xff", 22) },
        { "another root", "<?xml version=\"1.0\"?><OTHER><VALUE name=\"filterState\" val=\"-5.AAAA\"/></OTHER>" },
        // The framework's parser recurses per level: 100,000 of them overflow its stack.
        { "nested 100,000 deep", "<?xml version=\"1.0\"?><PROPERTIES>" + repeated ("<a>", 100000) + repeated ("</a>", 100000) + "</PROPERTIES>" },
        { "a document type", "<?xml version=\"1.0\"?><!DOCTYPE PROPERTIES [<!ENTITY e \"x\">]><PROPERTIES><VALUE name=\"inputMuted\" val=\"&e;\"/></PROPERTIES>" },
        // The framework's reader matches tags without regard to case, and takes a value's first
        // child for the value.
        { "a state in a lower-case tag", "<?xml version=\"1.0\"?><PROPERTIES><VALuE name=\"filterState\" val=\"-5.AAAA\"/></PROPERTIES>" },
        { "a state as the value's text", "<?xml version=\"1.0\"?><PROPERTIES><VALUE name=\"filterState\">-5.AAAA</VALUE></PROPERTIES>" },
        { "an unquoted attribute", "<?xml version=\"1.0\"?><PROPERTIES><VALUE name=filterState val=\"1.A\"/></PROPERTIES>" },
    };

    std::vector<Case> rows (std::begin (cases), std::end (cases));
    for (const auto& found : juce::File (VORLIX_SETTINGS_REGRESSIONS).findChildFiles (juce::File::findFiles, false))
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (found.loadFileAsData (bytes));
        rows.push_back ({ "fuzz/regressions/settings/" + found.getFileName().toStdString(), std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()) });
    }
    ASSERT_GT (rows.size(), std::size (cases)) << "no settings files in " << VORLIX_SETTINGS_REGRESSIONS;

    for (const auto& c : rows)
    {
        SCOPED_TRACE (c.name);
        const TemporaryFolder home;
        const auto config = home.folder.getChildFile (".config");
        ASSERT_TRUE (config.createDirectory());
        const auto settingsFile = config.getChildFile ("VorLIX.settings");
        const auto kept = config.getChildFile ("VorLIX.settings.bad");
        ASSERT_TRUE (settingsFile.replaceWithData (c.contents.data(), c.contents.size()));

        const auto outcome = runUntilShown (display, home.folder);
        EXPECT_EQ (outcome.status, 0) << outcome.err;
        EXPECT_EQ (outcome.err.rfind ("vorlix: the saved settings in " + settingsFile.getFullPathName().toStdString(), 0), 0u) << outcome.err;
        EXPECT_NE (outcome.err.find ("starting with the defaults"), std::string::npos) << outcome.err;
        EXPECT_EQ (lineCount (outcome.err), 1) << outcome.err;

        juce::MemoryBlock keptBytes;
        ASSERT_TRUE (kept.loadFileAsData (keptBytes)) << "the damaged file was not kept";
        EXPECT_EQ (keptBytes.toString().toStdString(), juce::String::fromUTF8 (c.contents.data(), (int) c.contents.size()).toStdString());
        EXPECT_EQ (keptBytes.getSize(), c.contents.size());

        juce::String state;
        EXPECT_TRUE (holdsARestorableState (settingsFile, state)) << "the new settings hold no good state: " << state;

        // The next start takes the new file without a word and saves the same state again.
        if (&c == &rows[0])
        {
            const auto again = runUntilShown (display, home.folder);
            EXPECT_EQ (again.status, 0) << again.err;
            EXPECT_EQ (again.err, "");
            juce::String stateAgain;
            EXPECT_TRUE (holdsARestorableState (settingsFile, stateAgain));
            EXPECT_EQ (stateAgain, state);
        }
    }
}
// Settings that are no regular file, or that cannot be moved aside, never reach the framework's
// reader: a FIFO would block the start for ever, and a damaged file left in place would crash it.
TEST (StandaloneProgram, SettingsItCannotReadOrMoveAreNeverParsed)
{
    ASSERT_TRUE (program().existsAsFile()) << "VORLIX_STANDALONE must name the built Standalone program";
    const char* display = std::getenv ("DISPLAY");
    ASSERT_NE (display, nullptr) << "needs an X server (scripts/with-xvfb)";

    {
        SCOPED_TRACE ("a FIFO");
        const TemporaryFolder home;
        const auto config = home.folder.getChildFile (".config");
        ASSERT_TRUE (config.createDirectory());
        const auto settingsFile = config.getChildFile ("VorLIX.settings");
        ASSERT_EQ (::mkfifo (settingsFile.getFullPathName().toRawUTF8(), 0600), 0);

        const auto outcome = runUntilShown (display, home.folder);
        EXPECT_EQ (outcome.status, 0) << outcome.err;
        EXPECT_NE (outcome.err.find ("are not a file; starting with the defaults"), std::string::npos) << outcome.err;
        EXPECT_EQ (lineCount (outcome.err), 1) << outcome.err;
        struct stat kept
        {
        };
        EXPECT_EQ (::stat (config.getChildFile ("VorLIX.settings.bad").getFullPathName().toRawUTF8(), &kept), 0);
        EXPECT_TRUE (S_ISFIFO (kept.st_mode)) << "the FIFO was not kept aside";
        juce::String state;
        EXPECT_TRUE (holdsARestorableState (settingsFile, state)) << "the new settings hold no good state: " << state;
    }
    {
        // The name the damaged file would be kept under is a folder with something in it.
        SCOPED_TRACE ("a damaged file that cannot be moved");
        const TemporaryFolder home;
        const auto config = home.folder.getChildFile (".config");
        ASSERT_TRUE (config.getChildFile ("VorLIX.settings.bad").getChildFile ("keep").create());
        const auto settingsFile = config.getChildFile ("VorLIX.settings");
        const auto damaged = "<?xml version=\"1.0\"?><PROPERTIES>" + repeated ("<a>", 100000) + repeated ("</a>", 100000) + "</PROPERTIES>";
        ASSERT_TRUE (settingsFile.replaceWithData (damaged.data(), damaged.size()));

        const auto outcome = runUntilShown (display, home.folder);
        EXPECT_EQ (outcome.status, 0) << outcome.err;
        EXPECT_NE (outcome.err.find ("could not be moved aside"), std::string::npos) << outcome.err;
        EXPECT_NE (outcome.err.find ("starting with the defaults"), std::string::npos) << outcome.err;
        EXPECT_EQ (lineCount (outcome.err), 1) << outcome.err;
        juce::MemoryBlock bytes;
        ASSERT_TRUE (settingsFile.loadFileAsData (bytes));
        EXPECT_EQ (bytes.toString().toStdString(), damaged) << "the damaged file was changed";
    }
}

// The framework's JACK device type is built in, beside ALSA; it loads the JACK library when it
// looks for devices, so the program itself depends on no JACK library and starts with ALSA where
// none is installed.
TEST (StandaloneProgram, OffersJackWithoutDependingOnIt)
{
    juce::AudioDeviceManager manager;
    juce::StringArray types;
    for (auto* type : manager.getAvailableDeviceTypes())
        types.add (type->getTypeName());
    EXPECT_TRUE (types.contains ("JACK")) << types.joinIntoString (", ").toStdString();
    EXPECT_TRUE (types.contains ("ALSA")) << types.joinIntoString (", ").toStdString();

    ASSERT_TRUE (program().existsAsFile()) << "VORLIX_STANDALONE must name the built Standalone program";
    juce::ChildProcess readelf;
    ASSERT_TRUE (readelf.start (juce::StringArray { "readelf", "--dynamic", program().getFullPathName() }));
    const auto dynamic = readelf.readAllProcessOutput();
    EXPECT_TRUE (dynamic.contains ("(NEEDED)")) << dynamic.toStdString();
    EXPECT_FALSE (dynamic.contains ("libjack")) << dynamic.toStdString();
}

// A JACK server of the test's own with the dummy driver, under a name of its own that the test's
// client and the program find through JACK_DEFAULT_SERVER.
struct OwnJackServer
{
    OwnJackServer()
    {
        ::setenv ("JACK_DEFAULT_SERVER", name.c_str(), 1);
        ::setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
        std::vector<std::string> args { "jackd", "--no-realtime", "-n", name, "-d", "dummy", "-r", "48000", "-p", "512" };
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);
        const int null = ::open ("/dev/null", O_WRONLY);

        pid = ::fork();
        if (pid == 0)
        {
            ::dup2 (null, 1);
            ::dup2 (null, 2);
            ::execvp (argv[0], argv.data());
            ::_exit (127);
        }
        ::close (null);
    }

    // Stopped, not killed: a killed server leaves its entry in JACK's registry in /dev/shm.
    ~OwnJackServer()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            waitFor (pid, 10);
        }
    }

    const std::string name = "vorlix-standalone-" + std::to_string (::getpid());
    pid_t pid = -1;
};

// The longest delay, in frames, that the way through the program and back may add.
constexpr int maxDelay = 16 * 512;

// A client of the test's own: it plays a stereo signal into the program's inputs, once, and
// records what comes back from its outputs, starting in the same cycle.
class JackLoop
{
public:
    JackLoop (std::vector<float> leftIn, std::vector<float> rightIn)
        : signal { std::move (leftIn), std::move (rightIn) }
    {
        for (int attempt = 0; attempt < 100 && client == nullptr; ++attempt)
        {
            client = jack_client_open ("vorlix-test", JackNoStartServer, nullptr);
            if (client == nullptr)
                ::usleep (100000);
        }
        if (client == nullptr)
            return;

        for (int c = 0; c < 2; ++c)
        {
            outs[c] = jack_port_register (client, c == 0 ? "out_l" : "out_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
            ins[c] = jack_port_register (client, c == 0 ? "in_l" : "in_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            recorded[c].assign (signal[c].size() + maxDelay, 0.0f);
        }
        jack_set_process_callback (client, process, this);
        jack_activate (client);
    }

    ~JackLoop()
    {
        if (client != nullptr)
        {
            jack_deactivate (client);
            jack_client_close (client);
        }
    }

    bool isOpen() const noexcept { return client != nullptr; }
    bool hasPort (const char* name) const { return jack_port_by_name (client, name) != nullptr; }

    bool connect (const char* from, const char* to) { return jack_connect (client, from, to) == 0; }

    void start() { playing = true; }
    bool isDone() const noexcept { return position.load() >= (int) recorded[0].size(); }

    std::vector<float> signal[2];
    std::vector<float> recorded[2];

private:
    static int process (jack_nframes_t frames, void* self)
    {
        auto& loop = *static_cast<JackLoop*> (self);
        const int start = loop.position.load();
        for (int c = 0; c < 2; ++c)
        {
            auto* out = static_cast<float*> (jack_port_get_buffer (loop.outs[c], frames));
            const auto* in = static_cast<const float*> (jack_port_get_buffer (loop.ins[c], frames));
            for (jack_nframes_t i = 0; i < frames; ++i)
            {
                const auto k = (size_t) start + i;
                out[i] = loop.playing && k < loop.signal[c].size() ? loop.signal[c][k] : 0.0f;
                if (loop.playing && k < loop.recorded[c].size())
                    loop.recorded[c][k] = in[i];
            }
        }
        if (loop.playing)
            loop.position = start + (int) frames;
        return 0;
    }

    jack_client_t* client = nullptr;
    jack_port_t* outs[2] {};
    jack_port_t* ins[2] {};
    std::atomic<bool> playing { false };
    std::atomic<int> position { 0 };
};

// With its audio settings on JACK, the program's ports appear on the server, and what it plays
// through them equals vorlix-host's render of the same input, sample for sample.
TEST (StandaloneProgram, PlaysThroughJack)
{
    ASSERT_TRUE (program().existsAsFile()) << "VORLIX_STANDALONE must name the built Standalone program";
    const char* display = std::getenv ("DISPLAY");
    ASSERT_NE (display, nullptr) << "needs an X server (scripts/with-xvfb)";
    const char* host = std::getenv ("VORLIX_HOST");
    ASSERT_NE (host, nullptr) << "VORLIX_HOST must name vorlix-host";
    const char* bundle = std::getenv ("VORLIX_VST3");
    ASSERT_NE (bundle, nullptr) << "VORLIX_VST3 must name the built bundle";

    const OwnJackServer server;
    const TemporaryFolder home;
    const auto config = home.folder.getChildFile (".config");
    ASSERT_TRUE (config.createDirectory());
    ASSERT_TRUE (config.getChildFile ("VorLIX.settings").replaceWithText (R"(<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system"
                 audioDeviceRate="48000" audioDeviceBufferSize="512"/>
  </VALUE>
</PROPERTIES>
)"));

    // One second of a signal that is never quiet, different on the two sides.
    std::vector<float> left (48000), right (48000);
    for (size_t k = 0; k < left.size(); ++k)
    {
        left[k] = 0.3f + 0.6f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 441.0 * (double) k / 48000.0);
        right[k] = -0.25f - 0.7f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 97.0 * (double) k / 48000.0);
    }
    JackLoop loop (left, right);
    ASSERT_TRUE (loop.isOpen()) << "the test's own JACK server did not come up";

    const int null = ::open ("/dev/null", O_WRONLY);
    const pid_t pid = startProgram ({}, display, home.folder, null, null);
    ::close (null);
    struct Stop
    {
        pid_t pid;
        ~Stop()
        {
            ::kill (pid, SIGINT);
            if (waitFor (pid, 30) != 0)
                ADD_FAILURE() << "the program did not quit cleanly on SIGINT";
        }
    } stop { pid };

    bool ported = false;
    for (int i = 0; i < 600 && ! ported; ++i)
    {
        ported = loop.hasPort ("VorLIX:in_1") && loop.hasPort ("VorLIX:in_2") && loop.hasPort ("VorLIX:out_1") && loop.hasPort ("VorLIX:out_2");
        if (! ported)
            ::usleep (100000);
    }
    ASSERT_TRUE (ported) << "the program's ports never appeared on the JACK server";

    ASSERT_TRUE (loop.connect ("vorlix-test:out_l", "VorLIX:in_1"));
    ASSERT_TRUE (loop.connect ("vorlix-test:out_r", "VorLIX:in_2"));
    ASSERT_TRUE (loop.connect ("VorLIX:out_1", "vorlix-test:in_l"));
    ASSERT_TRUE (loop.connect ("VorLIX:out_2", "vorlix-test:in_r"));
    loop.start();
    for (int i = 0; i < 300 && ! loop.isDone(); ++i)
        ::usleep (20000);
    ASSERT_TRUE (loop.isDone()) << "the server did not run the test's client for long enough";

    // The same input through vorlix-host.
    const auto input = home.folder.getChildFile ("in.wav");
    const auto output = home.folder.getChildFile ("out.wav");
    {
        juce::AudioBuffer<float> buffer (2, (int) left.size());
        buffer.copyFrom (0, 0, left.data(), (int) left.size());
        buffer.copyFrom (1, 0, right.data(), (int) right.size());
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (input), 48000.0, 2, 32, {}, 0));
        ASSERT_NE (writer, nullptr);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()));
    }
    juce::ChildProcess render;
    ASSERT_TRUE (render.start (juce::StringArray { host, "render", bundle, input.getFullPathName(), output.getFullPathName() }));
    const auto said = render.readAllProcessOutput();
    ASSERT_EQ (render.getExitCode(), 0u) << said.toStdString();

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (output), true));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> expected (2, (int) reader->lengthInSamples);
    ASSERT_TRUE (reader->read (&expected, 0, expected.getNumSamples(), 0, true, true));

    // The server puts new connections in force some cycles after they are made, and the way back
    // from the program may add a period: the recording lags the render by a delay of its own, and
    // the signal's start may be lost meanwhile. From a quarter of the second on, every frame on
    // both sides matches at one delay.
    const int from = expected.getNumSamples() / 4;
    int matchedAt = -1;
    for (int delay = 0; delay < maxDelay && matchedAt < 0; ++delay)
    {
        bool same = true;
        for (int c = 0; c < 2 && same; ++c)
            for (int k = from; k < expected.getNumSamples() && same; ++k)
                same = loop.recorded[c][(size_t) k + (size_t) delay] == expected.getSample (c, k);
        if (same)
            matchedAt = delay;
    }
    EXPECT_GE (matchedAt, 0) << "the program's output through JACK differs from vorlix-host's render at every delay";
}
} // namespace
