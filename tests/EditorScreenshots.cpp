// SPDX-License-Identifier: GPL-3.0-or-later
// Renders the editor in its three looks (bit view, gain view, bypassed) to PNG files, for docs/.
#include "PluginEditor.h"

#include <juce_events/juce_events.h>

#include <iostream>

namespace
{
bool writeSnapshot (juce::Component& component, const juce::File& file)
{
    const auto image = component.createComponentSnapshot (component.getLocalBounds());
    file.deleteFile();
    juce::FileOutputStream out (file);
    return out.openedOk() && juce::PNGImageFormat().writeImageToStream (image, out);
}

void setMode (VorlixAudioProcessor& processor, int bit, BitSelect mode)
{
    processor.setBitSet (mode, bit);
    processor.updateParams();
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: vorlix-editor-screenshots <output folder>\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    folder.createDirectory();

    // Keep the pointer off the window so that no cell is highlighted.
    juce::Desktop::getInstance().getMainMouseSource().setScreenPosition ({ 5000.0f, 5000.0f });

    bool ok = true;

    {
        VorlixAudioProcessor processor;
        setMode (processor, 6, BitSelect::flip);
        setMode (processor, 3, BitSelect::flip);
        setMode (processor, 1, BitSelect::clear);
        setMode (processor, 0, BitSelect::clear);
        processor.lastByte = 0xa5;
        processor.signedMode = true;
        VorlixAudioProcessorEditor editor (processor);
        ok = writeSnapshot (editor, folder.getChildFile ("editor-bits.png")) && ok;
    }

    {
        VorlixAudioProcessor processor;
        processor.setPreGain (1.0f);
        processor.setPostGain (1.25f);
        processor.setBlend (0.3f);
        processor.updateParams();
        processor.bitView = false;
        VorlixAudioProcessorEditor editor (processor);
        ok = writeSnapshot (editor, folder.getChildFile ("editor-gains.png")) && ok;
    }

    {
        VorlixAudioProcessor processor;
        processor.lastByte = 0x3c;
        processor.bypassed = true;
        VorlixAudioProcessorEditor editor (processor);
        ok = writeSnapshot (editor, folder.getChildFile ("editor-bypassed.png")) && ok;
    }

    return ok ? 0 : 1;
}
