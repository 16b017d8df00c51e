// SPDX-License-Identifier: GPL-3.0-or-later
// vorlix-host: loads a VST3 bundle from disk as a DAW does, lists what a host sees of it, and runs
// WAV files through it offline.

#include "PluginHost.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace
{
using namespace vorlix::host;

constexpr const char* usage =
    "usage:\n"
    "  vorlix-host info BUNDLE\n"
    "  vorlix-host render BUNDLE IN.wav OUT.wav [--set \"ID=VALUE\"]... [--signed | --unsigned] [--bypass]\n"
    "                     [--preset FILE] [--block N] [--mono]\n"
    "  vorlix-host preset BUNDLE OUT.vstpreset [--set \"ID=VALUE\"]... [--signed | --unsigned] [--bypass]\n"
    "                     [--preset FILE]\n"
    "\n"
    "  --set ID=VALUE  plain parameter value by ID, such as \"PRE GAIN=1.5\" or \"BIT 3=2\"\n"
    "  --signed        signed 8-bit values (the plug-in's \"mode\" switch)\n"
    "  --unsigned      unsigned 8-bit values, written as such (the default of a new instance)\n"
    "  --bypass        the plug-in's own bypass switch\n"
    "  --preset FILE   a .vstpreset loaded first; the other options change it\n"
    "  --block N       block size in frames, 1 to 65536 (default 512)\n"
    "  --mono          run the plug-in in its mono layout; a stereo file is mixed down first\n";

constexpr int defaultBlockSize = 512;
constexpr int maxBlockSize = 65536;
constexpr double progressThresholdSeconds = 10.0;

// Thrown for every error the user can cause; main turns it into one line on stderr.
struct Failure
{
    juce::String message;
};

[[noreturn]] void fail (const juce::String& message)
{
    throw Failure { message };
}

juce::String padded (const juce::String& text, int width)
{
    return text.paddedRight (' ', width);
}

//==================================================================================================
int runInfo (const juce::File& bundle)
{
    juce::String error;
    const auto factory = readFactoryInfo (bundle, error);
    if (! factory.has_value())
        fail (error);

    std::cout << "Factory\n"
              << "  vendor: " << factory->vendor << "\n"
              << "  url:    " << factory->url << "\n"
              << "  email:  " << factory->email << "\n"
              << "  flags:  " << factory->flags << "\n\n"
              << "Classes (" << factory->classes.size() << ")\n";

    for (const auto& c : factory->classes)
    {
        std::cout << "  [" << c.index << "] " << c.category << "\n"
                  << "      class ID:       " << classIdToHex (c.classId) << "\n"
                  << "      name:           " << c.name << "\n"
                  << "      sub-categories: " << c.subCategories << "\n"
                  << "      flags:          " << c.flags << "\n"
                  << "      cardinality:    0x" << juce::String::toHexString (c.cardinality).toUpperCase() << "\n"
                  << "      vendor:         " << c.vendor << "\n"
                  << "      version:        " << c.version << "\n"
                  << "      SDK version:    " << c.sdkVersion << "\n";
    }

    auto instance = loadPlugin (bundle, 48000.0, defaultBlockSize, error);
    if (instance == nullptr)
        fail (error);

    const auto& parameters = instance->getParameters();
    std::cout << "\nParameters (" << parameters.size() << ")\n"
              << "  " << padded ("index", 7) << padded ("number", 12) << padded ("name", 12) << padded ("steps", 7)
              << padded ("default", 10) << "value\n";

    for (auto* p : parameters)
    {
        // VST3 counts the steps between values: a parameter with three values has step count 2.
        const auto steps = p->isDiscrete() ? p->getNumSteps() - 1 : 0;
        std::cout << "  " << padded (juce::String (p->getParameterIndex()), 7)
                  << padded (juce::String (parameterNumber (*p)), 12) << padded (p->getName (64), 12)
                  << padded (juce::String (steps), 7) << padded (p->getText (p->getDefaultValue(), 64), 10)
                  << p->getCurrentValueAsText() << "\n";
    }

    return 0;
}

//==================================================================================================
struct Options
{
    juce::File bundle, input, output, preset;
    Settings settings;
    int blockSize = defaultBlockSize;
    bool mono = false;
};

double parseNumber (const juce::String& text, const juce::String& what)
{
    const auto trimmed = text.trim();
    const char* begin = trimmed.toRawUTF8();
    char* end = nullptr;
    const auto value = std::strtod (begin, &end);

    if (trimmed.isEmpty() || end == nullptr || *end != '\0' || ! std::isfinite (value))
        fail (what + " \"" + text + "\" is not a number");

    return value;
}

void addSetting (Options& options, const juce::String& assignment)
{
    const auto equals = assignment.indexOfChar ('=');
    if (equals <= 0)
        fail ("--set wants ID=VALUE, not \"" + assignment + "\"");

    const auto id = assignment.substring (0, equals).trim();
    const auto value = parseNumber (assignment.substring (equals + 1), "value for \"" + id + "\"");
    options.settings.values.emplace_back (id, value);
}

enum class Command
{
    render,
    preset
};

Options parseOptions (const juce::StringArray& args, Command command)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto rendering = command == Command::render;
    Options options;
    juce::StringArray positional;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        auto optionValue = [&] (const juce::String& name) -> std::optional<juce::String>
        {
            if (arg == name)
            {
                if (i + 1 >= args.size())
                    fail (name + " needs a value");
                return args[++i];
            }
            if (arg.startsWith (name + "="))
                return arg.fromFirstOccurrenceOf ("=", false, false);
            return std::nullopt;
        };

        if (auto set = optionValue ("--set"))
            addSetting (options, *set);
        else if (auto preset = optionValue ("--preset"))
            options.preset = cwd.getChildFile (*preset);
        else if (auto block = rendering ? optionValue ("--block") : std::nullopt)
        {
            const auto size = parseNumber (*block, "block size");
            if (size != std::floor (size) || size < 1 || size > maxBlockSize)
                fail ("block size \"" + *block + "\" must be a whole number from 1 to " + juce::String (maxBlockSize));
            options.blockSize = (int) size;
        }
        else if (arg == "--signed")
            options.settings.signedMode = true;
        else if (arg == "--unsigned")
            options.settings.signedMode = false;
        else if (arg == "--bypass")
            options.settings.bypass = true;
        else if (rendering && arg == "--mono")
            options.mono = true;
        else if (arg.startsWith ("--"))
            fail ("unknown option " + arg);
        else
            positional.add (arg);
    }

    if (rendering && positional.size() != 3)
        fail ("render wants BUNDLE IN.wav OUT.wav");
    if (! rendering && positional.size() != 2)
        fail ("preset wants BUNDLE OUT.vstpreset");

    options.bundle = cwd.getChildFile (positional[0]);
    options.input = rendering ? cwd.getChildFile (positional[1]) : juce::File();
    options.output = cwd.getChildFile (positional.strings.getLast());
    return options;
}

// Peak and RMS over every sample of every channel.
struct Level
{
    double peak = 0.0, sumOfSquares = 0.0;
    juce::int64 count = 0;

    void add (const juce::AudioBuffer<float>& buffer, int numSamples)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            const auto* samples = buffer.getReadPointer (ch);
            for (int i = 0; i < numSamples; ++i)
            {
                const auto x = (double) samples[i];
                peak = std::max (peak, std::abs (x));
                sumOfSquares += x * x;
            }
        }
        count += (juce::int64) buffer.getNumChannels() * numSamples;
    }

    double rms() const { return count > 0 ? std::sqrt (sumOfSquares / (double) count) : 0.0; }
};

juce::String describe (double value)
{
    const auto db = value > 0.0 ? juce::String (20.0 * std::log10 (value), 2) + " dBFS" : juce::String ("-inf dBFS");
    return juce::String (value, 6) + " (" + db + ")";
}

class ProgressBar
{
public:
    explicit ProgressBar (bool shown)
        : visible (shown)
    {
    }

    void update (juce::int64 done, juce::int64 total)
    {
        if (! visible || total <= 0)
            return;

        const auto percent = (int) (done * 100 / total);
        if (percent == lastPercent)
            return;

        lastPercent = percent;
        constexpr int width = 40;
        const auto filled = percent * width / 100;
        std::cerr << "\r[" << juce::String::repeatedString ("#", filled) << juce::String::repeatedString (" ", width - filled)
                  << "] " << percent << "%" << std::flush;

        if (done >= total)
            std::cerr << "\n";
    }

private:
    bool visible;
    int lastPercent = -1;
};

// Loads the preset file, if one was given, and then applies the settings.
void configure (juce::AudioPluginInstance& instance, const Options& options)
{
    juce::String error;

    if (options.preset != juce::File())
    {
        juce::MemoryBlock file;
        if (! options.preset.existsAsFile() || ! options.preset.loadFileAsData (file))
            fail ("cannot read " + options.preset.getFullPathName());

        if (! loadPreset (instance, file, error))
            fail (options.preset.getFullPathName() + ": " + error);
    }

    if (! applySettings (instance, options.settings, error))
        fail (error);
}

int runRender (const juce::StringArray& args)
{
    const auto options = parseOptions (args, Command::render);

    if (! options.bundle.isDirectory())
        fail ("no VST3 bundle at " + options.bundle.getFullPathName());

    juce::WavAudioFormat wav;
    auto inputStream = std::make_unique<juce::FileInputStream> (options.input);
    if (! inputStream->openedOk())
        fail ("cannot open " + options.input.getFullPathName());

    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (inputStream.release(), true));
    if (reader == nullptr)
        fail (options.input.getFullPathName() + " is not a readable WAV file");

    const auto fileChannels = (int) reader->numChannels;
    if (fileChannels != 1 && fileChannels != 2)
        fail (options.input.getFullPathName() + " has " + juce::String (fileChannels) + " channels; only mono and stereo files are supported");

    const auto sampleRate = reader->sampleRate;
    const auto totalFrames = reader->lengthInSamples;
    const auto channels = options.mono ? 1 : fileChannels;

    juce::String error;
    auto instance = loadPlugin (options.bundle, sampleRate, options.blockSize, channels == 1 ? Layout::mono : Layout::stereo, error);
    if (instance == nullptr)
        fail (error);

    configure (*instance, options);

    std::cout << "input:  " << options.input.getFullPathName() << ", " << fileChannels << " channel(s), "
              << sampleRate << " Hz, " << totalFrames << " frames\n";
    if (options.preset != juce::File())
        std::cout << "preset: " << options.preset.getFullPathName() << "\n";

    for (const auto& [id, value] : options.settings.values)
        std::cout << "set:    " << id << " = " << findParameter (*instance, id)->getCurrentValueAsText() << "\n";
    if (options.settings.signedMode.has_value())
        std::cout << "set:    mode = " << (*options.settings.signedMode ? "signed" : "unsigned") << "\n";
    if (options.settings.bypass.has_value())
        std::cout << "set:    bypass = on\n";

    // Everything goes to a temporary file beside OUT, which replaces OUT only when complete.
    juce::TemporaryFile temporary (options.output);
    std::unique_ptr<juce::AudioFormatWriter> writer;
    {
        auto outputStream = temporary.getFile().createOutputStream();
        if (outputStream == nullptr)
            fail ("cannot write beside " + options.output.getFullPathName());

        writer.reset (wav.createWriterFor (outputStream.get(), sampleRate, (unsigned int) channels, 32, {}, 0));
        if (writer == nullptr)
            fail ("cannot create a WAV writer for " + options.output.getFullPathName());
        outputStream.release(); // the writer owns it now
    }

    juce::AudioBuffer<float> fileBlock (fileChannels, options.blockSize);
    juce::AudioBuffer<float> block (channels, options.blockSize);
    juce::MidiBuffer midi;
    Level inputLevel, outputLevel;
    ProgressBar progress ((double) totalFrames > progressThresholdSeconds * sampleRate);

    for (juce::int64 position = 0; position < totalFrames;)
    {
        const auto length = (int) std::min<juce::int64> (options.blockSize, totalFrames - position);

        if (! reader->read (&fileBlock, 0, length, position, true, fileChannels > 1))
            fail ("read error in " + options.input.getFullPathName());

        juce::AudioBuffer<float> processed (block.getArrayOfWritePointers(), channels, length);
        if (channels == fileChannels)
            for (int ch = 0; ch < channels; ++ch)
                processed.copyFrom (ch, 0, fileBlock, ch, 0, length);
        else
        {
            processed.copyFrom (0, 0, fileBlock.getReadPointer (0), length, 0.5f);
            processed.addFrom (0, 0, fileBlock, 1, 0, length, 0.5f);
        }

        inputLevel.add (processed, length);
        instance->processBlock (processed, midi);
        outputLevel.add (processed, length);

        if (! writer->writeFromAudioSampleBuffer (processed, 0, length))
            fail ("write error in " + temporary.getFile().getFullPathName());

        position += length;
        progress.update (position, totalFrames);
    }

    writer.reset();
    if (! temporary.overwriteTargetFileWithTemporary())
        fail ("cannot move the result to " + options.output.getFullPathName());

    std::cout << "input  peak " << describe (inputLevel.peak) << "  RMS " << describe (inputLevel.rms()) << "\n"
              << "output peak " << describe (outputLevel.peak) << "  RMS " << describe (outputLevel.rms()) << "\n"
              << "output: " << options.output.getFullPathName() << " (" << channels
              << " channel(s), 32-bit float)\n";
    return 0;
}

//==================================================================================================
int runPreset (const juce::StringArray& args)
{
    const auto options = parseOptions (args, Command::preset);

    juce::String error;
    auto instance = loadPlugin (options.bundle, 48000.0, defaultBlockSize, Layout::stereo, error);
    if (instance == nullptr)
        fail (error);

    configure (*instance, options);

    const auto preset = savePreset (*instance);
    if (! parsePreset (preset, error).has_value())
        fail ("the plug-in's preset is malformed: " + error);

    // As with render, OUT is replaced only by a complete file.
    juce::TemporaryFile temporary (options.output);
    if (! temporary.getFile().replaceWithData (preset.getData(), preset.getSize()))
        fail ("cannot write beside " + options.output.getFullPathName());
    if (! temporary.overwriteTargetFileWithTemporary())
        fail ("cannot move the preset to " + options.output.getFullPathName());

    std::cout << "preset: " << options.output.getFullPathName() << " (" << preset.getSize() << " bytes)\n";
    return 0;
}

int run (const juce::StringArray& args)
{
    if (args.size() >= 2 && args[0] == "info")
    {
        if (args.size() != 2)
            fail ("info wants BUNDLE");
        return runInfo (juce::File::getCurrentWorkingDirectory().getChildFile (args[1]));
    }

    if (args.size() >= 1 && args[0] == "render")
    {
        juce::StringArray rest (args);
        rest.remove (0);
        return runRender (rest);
    }

    if (args.size() >= 1 && args[0] == "preset")
    {
        juce::StringArray rest (args);
        rest.remove (0);
        return runPreset (rest);
    }

    std::cerr << usage;
    return 2;
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    try
    {
        return run (args);
    }
    catch (const Failure& failure)
    {
        std::cerr << "vorlix-host: error: " << failure.message << std::endl;
        return 1;
    }
}
