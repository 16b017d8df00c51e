// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_utils/juce_audio_utils.h>

#include <memory>

namespace juce
{
class StandalonePluginHolder;
} // namespace juce

namespace vorlix::standalone
{
// The Standalone application's window: the plug-in's editor under a title bar with an Options
// menu. The framework's StandalonePluginHolder runs the plug-in on the audio devices; the window
// differs from the framework's own in two points that matter for an audio effect: the input is
// live from the start (a muted input leaves the effect nothing to work on) unless the user has
// chosen to mute it, and the audio settings offer no MIDI inputs, which the plug-in does not take.
class MainWindow : public juce::DocumentWindow,
                   private juce::Button::Listener,
                   private juce::Value::Listener
{
public:
    // The settings hold the plug-in's state, the audio setup and the mute choice between runs;
    // they must outlive the window.
    explicit MainWindow (juce::PropertySet& settings);
    ~MainWindow() override;

    void closeButtonPressed() override;
    void resized() override;

    juce::StandalonePluginHolder& getPluginHolder() const noexcept { return *holder; }

    // Writes the plug-in's state and the mute choice into the settings.
    void saveState();

    // The Options menu and what its items do.
    juce::PopupMenu createOptionsMenu() const;
    void handleMenuResult (int itemId);

    // The content of the audio settings dialog: the device selector (no MIDI) and the mute switch.
    std::unique_ptr<juce::Component> createSettingsComponent();

    // The property the mute choice is kept under.
    static constexpr const char* inputMutedKey = "inputMuted";

    enum MenuItem
    {
        audioSettingsItem = 1,
        saveStateItem,
        loadStateItem,
        resetItem
    };

private:
    void buttonClicked (juce::Button* button) override;
    void valueChanged (juce::Value& value) override;
    void showMuteInTitle();
    void showSettingsDialog();
    void resetToDefaultState();
    void updateContent();

    juce::PropertySet& settings;
    std::unique_ptr<juce::StandalonePluginHolder> holder;
    juce::TextButton optionsButton { "Options" };
    juce::Value inputMuted;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};
} // namespace vorlix::standalone
