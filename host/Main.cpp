#include "PluginHost.h"

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    if (argc < 2)
        return 2;
    juce::String error;
    auto plugin = vorlix::host::loadPlugin (juce::File (argv[1]), 48000.0, 512, error);
    std::cout << (plugin != nullptr ? plugin->getName() : error) << std::endl;
    return plugin != nullptr ? 0 : 1;
}
