// SPDX-License-Identifier: GPL-3.0-or-later
// Renders the editor in its three looks (bit view, gain view, bypassed) to PNG files, for docs/.
// Every look is one a user can reach: the switches and cells are clicked, the gains set through
// the processor's setters, and the bits on the screen are those of real processed audio.
//
//   vorlix-editor-screenshots FOLDER           write the pictures into FOLDER
//   vorlix-editor-screenshots --check FOLDER   compare them with the pictures in FOLDER
#include "MessagePump.h"
#include "PluginEditor.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <functional>
#include <iostream>

namespace
{
using vorlix::test::pumpUntil;

// A click as JUCE delivers it, through the message loop; done once the button has come up again
// (a held eject button darkens the mode light). A clicked button shows itself down until it has
// been painted once and its timer has run.
bool click (juce::Button& button)
{
    auto delivered = std::make_shared<bool> (false);
    button.triggerClick();
    juce::MessageManager::callAsync ([delivered]
                                     {
                                         *delivered = true;
                                     });
    return pumpUntil ([&]
                      {
                          if (*delivered)
                              button.createComponentSnapshot (button.getLocalBounds());
                          return *delivered && ! button.isDown();
                      });
}

// One block of a sine through processBlock, the way a host plays audio; the screen then shows the
// byte the last frame became.
void play (VorlixAudioProcessor& processor, float amplitude, double cycles)
{
    constexpr int frames = 512;
    processor.prepareToPlay (48000.0, frames);
    juce::AudioBuffer<float> buffer (2, frames);
    for (int i = 0; i < frames; ++i)
    {
        const auto s = amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * cycles * (i + 1) / frames);
        buffer.setSample (0, i, s);
        buffer.setSample (1, i, s);
    }

    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
}

struct Look
{
    const char* file;
    std::function<bool (VorlixAudioProcessor&, VorlixAudioProcessorEditor&)> reach;
};

const Look looks[] = {
    { "editor-bits.png", [] (VorlixAudioProcessor& processor, VorlixAudioProcessorEditor& editor)
      {
          // Signed mode; bit 6 and bit 3 flipped (one click), bits 1 and 0 cleared (two).
          bool ok = click (editor.background.modeButton);
          auto& screen = editor.numberScreen;
          for (int bit : { 6, 3, 1, 1, 0, 0 })
              screen.handleBitClick (bit);

          play (processor, 0.8f, 2.06);
          return ok && processor.signedMode.load();
      } },
    { "editor-gains.png", [] (VorlixAudioProcessor& processor, VorlixAudioProcessorEditor& editor)
      {
          bool ok = click (editor.background.viewButton);
          processor.setPreGain (1.0f);
          processor.setPostGain (1.25f);
          processor.setBlend (0.3f);
          play (processor, 0.5f, 3.0);
          return ok && ! processor.bitView;
      } },
    { "editor-bypassed.png", [] (VorlixAudioProcessor& processor, VorlixAudioProcessorEditor& editor)
      {
          play (processor, 0.5f, 1.7);
          return click (editor.background.bypassButton) && processor.bypassed.load();
      } },
};

juce::Image render (const Look& look)
{
    VorlixAudioProcessor processor;
    VorlixAudioProcessorEditor editor (processor);

    if (! look.reach (processor, editor))
    {
        std::cerr << "vorlix-editor-screenshots: " << look.file << ": the clicks did not reach the plug-in\n";
        return {};
    }

    return editor.createComponentSnapshot (editor.getLocalBounds());
}

bool write (const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream out (file);
    return out.openedOk() && juce::PNGImageFormat().writeImageToStream (image, out) && (out.flush(), out.getStatus().wasOk());
}

// Pixels more than a few levels apart in any channel; 0 when both pictures are the same.
int differingPixels (const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return a.getWidth() * a.getHeight() + 1;

    int n = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
            const auto far = [] (int u, int v)
            {
                return std::abs (u - v) > 2;
            };
            n += far (p.getRed(), q.getRed()) || far (p.getGreen(), q.getGreen()) || far (p.getBlue(), q.getBlue()) || far (p.getAlpha(), q.getAlpha()) ? 1 : 0;
        }

    return n;
}
} // namespace

int main (int argc, char** argv)
{
    const bool check = argc == 3 && juce::String (argv[1]) == "--check";
    if (argc != 2 && ! check)
    {
        std::cerr << "usage: vorlix-editor-screenshots [--check] FOLDER\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[argc - 1]));
    if (! check)
        folder.createDirectory();

    // Keep the pointer off the window so that no cell is highlighted.
    juce::Desktop::getInstance().getMainMouseSource().setScreenPosition ({ 5000.0f, 5000.0f });

    bool ok = true;
    for (const auto& look : looks)
    {
        const auto image = render (look);
        const auto file = folder.getChildFile (look.file);

        if (! image.isValid())
        {
            ok = false;
        }
        else if (check)
        {
            const auto committed = juce::ImageFileFormat::loadFrom (file);
            const auto differing = differingPixels (image, committed);
            if (differing != 0)
            {
                std::cerr << file.getFullPathName() << ": " << differing
                          << " pixels differ from what the editor shows now; run vorlix-editor-screenshots "
                          << folder.getFullPathName() << " and commit the pictures\n";
                ok = false;
            }
        }
        else if (! write (image, file))
        {
            std::cerr << "vorlix-editor-screenshots: cannot write " << file.getFullPathName() << "\n";
            ok = false;
        }
    }

    return ok ? 0 : 1;
}
