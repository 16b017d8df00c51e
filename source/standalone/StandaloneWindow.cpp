// SPDX-License-Identifier: GPL-3.0-or-later
#include "StandaloneWindow.h"

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>
#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_plugin_client/utility/juce_CreatePluginFilter.h>

namespace vorlix::standalone
{
namespace
{
// The plug-in's editor as the window's content; the processor is told before the editor goes.
class EditorContent : public juce::Component
{
public:
    // The processor makes the editor and this component owns it through the unique_ptr. A
    // processor that gives no editor leaves the content empty at size zero.
    explicit EditorContent (juce::AudioProcessor& p)
        : processor (p),
          editor (p.createEditorIfNeeded())
    {
        if (editor != nullptr)
        {
            // Adding the editor as a child does not pass ownership, so the destructor still has to
            // delete it.
            addAndMakeVisible (*editor);
            setSize (editor->getWidth(), editor->getHeight());
        }
    }

    ~EditorContent() override
    {
        if (editor != nullptr)
        {
            processor.editorBeingDeleted (editor.get());
            editor.reset();
        }
    }

private:
    // Held by reference, so the content must be cleared before the holder deletes its processor;
    // the window's destructor and its reset both do so.
    juce::AudioProcessor& processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

// The audio devices and the mute switch; the device selector shows neither MIDI inputs nor a MIDI
// output, since the plug-in takes and makes no MIDI.
class SettingsContent : public juce::Component
{
public:
    SettingsContent (juce::StandalonePluginHolder& holder, int maxInputs, int maxOutputs)
        : selector (holder.deviceManager, 0, maxInputs, 0, maxOutputs, false, false, true, false)
    {
        setOpaque (true);
        muteButton.setClickingTogglesState (true);
        // Both sides now share one value: a click mutes the holder's input at once, and the
        // window, which refers to the same value, updates its title.
        muteButton.getToggleStateValue().referTo (holder.getMuteInputValue());
        addAndMakeVisible (muteButton);
        addAndMakeVisible (selector);
        // The first size gives the selector a width to lay itself out in; only then is its height
        // known and the dialog fitted to it.
        setSize (500, 300);
        fitToSelector();
    }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
    }

    void resized() override
    {
        // Setting the selector's bounds can make it change its own height, which calls
        // childBoundsChanged from inside this layout. The flag stops that call from resizing the
        // dialog again, and is put back on leaving.
        const juce::ScopedValueSetter<bool> scope (resizing, true);
        auto r = getLocalBounds();
        auto top = r.removeFromTop (topHeight());
        // With a width of 500 and an item height of 24, the strip is 48 high and the button sits
        // at x 175, y 12, 325 wide and 24 high.
        muteButton.setBounds (top.withTrimmedLeft (proportionOfWidth (0.35f)).withHeight (selector.getItemHeight()).translated (0, selector.getItemHeight() / 2));
        selector.setBounds (r);
    }

    // The selector grows and shrinks with the controls its device type needs.
    void childBoundsChanged (juce::Component* child) override
    {
        if (! resizing && child == &selector)
            fitToSelector();
    }

private:
    int topHeight() const { return selector.getItemHeight() * 2; }
    void fitToSelector() { setSize (getWidth(), selector.getHeight() + topHeight()); }

    juce::AudioDeviceSelectorComponent selector;
    juce::ToggleButton muteButton { "Mute audio input (against feedback from a microphone)" };
    bool resizing = false;
};
} // namespace

MainWindow::MainWindow (juce::PropertySet& settingsToUse)
    : juce::DocumentWindow (JucePlugin_Name,
                            juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                            juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton),
      settings (settingsToUse)
{
    // False leaves the settings with the caller, which must keep them alive longer than this
    // window.
    holder = std::make_unique<juce::StandalonePluginHolder> (&settings, false);

    // The holder has taken the framework's own mute setting, which is on unless changed; the
    // window keeps the user's choice under a key of its own, off until the user mutes.
    holder->getMuteInputValue().setValue (settings.getBoolValue (inputMutedKey, false));

    // A muted input gives silence; the title says why.
    inputMuted.referTo (holder->getMuteInputValue());
    // Adding a listener reports later changes only, so the title is set once by hand for the value
    // just restored.
    inputMuted.addListener (this);
    showMuteInTitle();

    setTitleBarButtonsRequired (juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, false);
    // The qualified call puts the button on the window itself, beside the title bar, rather than
    // in the content component.
    juce::Component::addAndMakeVisible (optionsButton);
    optionsButton.addListener (this);
    optionsButton.setTriggeredOnMouseDown (true);

    setResizable (false, false);
    // The content sets the window's size, so centring has to come after it.
    updateContent();
    centreWithSize (getWidth(), getHeight());
}

MainWindow::~MainWindow()
{
    // The state is read from the processor, so it is saved first. Audio then stops, the editor
    // goes while its processor still exists, and the holder goes last.
    saveState();
    holder->stopPlaying();
    clearContentComponent();
    holder = nullptr;
}

void MainWindow::saveState()
{
    // This only updates the settings in memory; the application writes them to disk at shutdown,
    // after the window is destroyed.
    holder->savePluginState();
    settings.setValue (inputMutedKey, static_cast<bool> (holder->getMuteInputValue().getValue()));
}

void MainWindow::valueChanged (juce::Value&) { showMuteInTitle(); }

void MainWindow::showMuteInTitle()
{
    const juce::String title (JucePlugin_Name);
    setName (static_cast<bool> (inputMuted.getValue()) ? title + " (input muted)" : title);
}

void MainWindow::closeButtonPressed()
{
    saveState();
    juce::JUCEApplicationBase::quit();
}

void MainWindow::resized()
{
    juce::DocumentWindow::resized();
    optionsButton.setBounds (8, 6, 60, getTitleBarHeight() - 8);
}

juce::PopupMenu MainWindow::createOptionsMenu() const
{
    juce::PopupMenu menu;
    menu.addItem (audioSettingsItem, "Audio Settings...");
    menu.addSeparator();
    menu.addItem (saveStateItem, "Save current state...");
    menu.addItem (loadStateItem, "Load a saved state...");
    menu.addSeparator();
    menu.addItem (resetItem, "Reset to default state");
    return menu;
}

void MainWindow::handleMenuResult (int itemId)
{
    switch (itemId)
    {
        case audioSettingsItem:
            showSettingsDialog();
            break;
        case saveStateItem:
            holder->askUserToSaveState();
            break;
        case loadStateItem:
            holder->askUserToLoadState();
            break;
        case resetItem:
            resetToDefaultState();
            break;
        default:
            break;
    }
}

void MainWindow::buttonClicked (juce::Button*)
{
    // The menu returns at once and its callback runs later, when the window may be gone; the safe
    // pointer is then null. A result of 0 means the menu was dismissed without a choice.
    juce::Component::SafePointer<MainWindow> safe (this);
    createOptionsMenu().showMenuAsync (juce::PopupMenu::Options().withTargetComponent (optionsButton),
                                       [safe] (int result)
                                       {
                                           if (safe != nullptr && result != 0)
                                               safe->handleMenuResult (result);
                                       });
}

std::unique_ptr<juce::Component> MainWindow::createSettingsComponent()
{
    // A bus the processor lacks leaves its maximum at 0, so the selector offers no channels in
    // that direction.
    int maxInputs = 0, maxOutputs = 0;

    if (auto* bus = holder->processor->getBus (true, 0))
        maxInputs = juce::jmax (0, bus->getDefaultLayout().size());

    if (auto* bus = holder->processor->getBus (false, 0))
        maxOutputs = juce::jmax (0, bus->getDefaultLayout().size());

    return std::make_unique<SettingsContent> (*holder, maxInputs, maxOutputs);
}

void MainWindow::showSettingsDialog()
{
    juce::DialogWindow::LaunchOptions options;
    options.content.setOwned (createSettingsComponent().release());
    options.dialogTitle = "Audio Settings";
    options.dialogBackgroundColour = options.content->getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.launchAsync();
}

void MainWindow::resetToDefaultState()
{
    // Audio stops and the editor goes before the processor they use is deleted. Removing the
    // stored state keeps the old settings from returning at the next start; the mute choice has
    // its own key and stays.
    holder->stopPlaying();
    clearContentComponent();
    holder->deletePlugin();
    settings.removeValue ("filterState");
    holder->createPlugin();
    updateContent();
    holder->startPlaying();
}

void MainWindow::updateContent()
{
    // The window owns the content, deletes any previous one and takes its size. The holder must
    // have a processor by now.
    setContentOwned (new EditorContent (*holder->processor), true);
}
} // namespace vorlix::standalone
