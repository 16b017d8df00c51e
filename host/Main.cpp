// SPDX-License-Identifier: GPL-3.0-or-later
// vorlix-host: loads a VST3 bundle from disk as a DAW does, lists what a host sees of it, and runs
// sound files through it offline.

#include "AudioFiles.h"
#include "OutputFile.h"
#include "PluginHost.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace
{
using namespace vorlix::host;

constexpr const char* usage =
    "usage:\n"
    "  vorlix-host info BUNDLE\n"
    "  vorlix-host render BUNDLE IN OUT [--set \"ID=VALUE\"]... [--signed | --unsigned] [--bypass]\n"
    "                     [--preset FILE] [--block N] [--mono] [--quiet]\n"
    "  vorlix-host preset BUNDLE OUT.vstpreset [--set \"ID=VALUE\"]... [--signed | --unsigned] [--bypass]\n"
    "                     [--preset FILE] [--quiet]\n"
    "  vorlix-host --help | --version\n"
    "\n"
    "  IN, OUT         sound files (WAV, AIFF, FLAC, W64, RF64, ...); - for standard input or output\n"
    "  --set ID=VALUE  plain parameter value by ID, such as \"PRE GAIN=1.5\" or \"BIT 3=2\" (info lists the IDs)\n"
    "  --signed        signed 8-bit values (the plug-in's \"mode\" switch)\n"
    "  --unsigned      unsigned 8-bit values, written as such (the default of a new instance)\n"
    "  --bypass        the plug-in's own bypass switch\n"
    "  --preset FILE   a .vstpreset loaded first (- for standard input); the other options change it\n"
    "  --block N       block size in frames, 1 to 65536 (default 512)\n"
    "  --mono          run the plug-in in its mono layout; a stereo file is mixed down first\n"
    "  -q, --quiet     no report and no progress, only warnings and errors\n"
    "  --              ends the options\n";

constexpr int defaultBlockSize = 512;
constexpr int maxBlockSize = 65536;
// Compared in frames against the length the header declares: at 48000 Hz the bar appears only for
// inputs of more than 480000 frames.
constexpr double progressThresholdSeconds = 10.0;
// A preset of this plug-in is under 2 KB and its state at most 256 KB; nothing larger is read.
constexpr size_t maxPresetBytes = 1024 * 1024;

// Thrown for every error the user can cause; main turns it into one line on stderr.
struct Failure
{
    juce::String message;
};

[[noreturn]] void fail (const juce::String& message)
{
    // Unwinding destroys the caller's input, instance, writer and output on the way to main, so a
    // caller of fail needs no cleanup code of its own.
    throw Failure { message };
}

void warn (const juce::String& message)
{
    std::cerr << "vorlix-host: warning: " << message << std::endl;
}

juce::String padded (const juce::String& text, int width)
{
    return text.paddedRight (' ', width);
}

// A path as given, made absolute; "-" stays as it is.
juce::String pathArgument (const juce::String& argument)
{
    // getChildFile returns an absolute argument as it is and resolves a relative one against the
    // working directory.
    return argument == "-" ? argument : juce::File::getCurrentWorkingDirectory().getChildFile (argument).getFullPathName();
}

// The string ID of a hosted parameter, from the IDs the plug-in's state names; empty for one it
// names none for (the framework's bypass).
juce::String idOf (const juce::AudioProcessorParameter& parameter, const juce::StringArray& ids)
{
    // A hosted parameter is known by its number, so each string ID is turned into its number and
    // compared; the first that matches wins.
    for (const auto& id : ids)
        if (vst3ParameterNumber (id) == parameterNumber (parameter))
            return id;
    return {};
}

//==================================================================================================
int runInfo (const juce::String& bundlePath)
{
    const juce::File bundle (pathArgument (bundlePath));
    juce::String error;
    const auto factory = readFactoryInfo (bundle, error);
    if (! factory.has_value())
        fail (error);

    // The factory and its classes are printed before an instance is made, so they are still shown
    // when loadPlugin fails below.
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

    // The ID column is what --set takes; a parameter without one (the host's bypass) shows "-".
    const auto ids = parameterIds (*instance);
    const auto& parameters = instance->getParameters();
    std::cout << "\nParameters (" << parameters.size() << ")\n"
              << "  " << padded ("index", 7) << padded ("ID", 12) << padded ("number", 12) << padded ("name", 12)
              << padded ("steps", 7) << padded ("default", 10) << "value\n";

    for (auto* p : parameters)
    {
        // VST3 counts the steps between values: a parameter with three values has step count 2.
        const auto steps = p->isDiscrete() ? p->getNumSteps() - 1 : 0;
        const auto id = idOf (*p, ids);
        std::cout << "  " << padded (juce::String (p->getParameterIndex()), 7) << padded (id.isEmpty() ? "-" : id, 12)
                  << padded (juce::String (parameterNumber (*p)), 12) << padded (p->getName (64), 12)
                  << padded (juce::String (steps), 7) << padded (p->getText (p->getDefaultValue(), 64), 10)
                  << p->getCurrentValueAsText() << "\n";
    }

    return 0;
}

//==================================================================================================
struct Options
{
    // After parseOptions these are absolute paths, or "-" for a standard stream. The input stays
    // empty for the preset command, and the preset stays empty unless --preset was given; later
    // code tests for that.
    juce::String bundle, input, output, preset;
    Settings settings;
    int blockSize = defaultBlockSize;
    bool mono = false, quiet = false;
};

double parseNumber (const juce::String& text, const juce::String& what)
{
    const auto trimmed = text.trim();
    const char* begin = trimmed.toRawUTF8();
    char* end = nullptr;
    // strtod stops at the first character it cannot use, so end must reach the terminator: "1.5"
    // passes and "1.5x" does not. It also reads "inf" and "nan", and turns "1e400" into infinity;
    // the isfinite test refuses those.
    const auto value = std::strtod (begin, &end);

    if (trimmed.isEmpty() || end == nullptr || *end != '\0' || ! std::isfinite (value))
        fail (what + " \"" + text + "\" is not a number");

    return value;
}

void addSetting (Options& options, const juce::String& assignment)
{
    // Splits at the first equals sign: "PRE GAIN=1.5" has it at index 8, which gives the ID "PRE
    // GAIN" and the text "1.5". The test for <= 0 refuses both a missing sign (-1) and an
    // assignment that begins with one (0).
    const auto equals = assignment.indexOfChar ('=');
    if (equals <= 0)
        fail ("--set wants ID=VALUE, not \"" + assignment + "\"");

    const auto id = assignment.substring (0, equals).trim();
    const auto value = parseNumber (assignment.substring (equals + 1), "value for \"" + id + "\"");

    // Keeps one entry per ID, in the place where it was first given. The comparison is exact, and
    // no plug-in is loaded yet, so an ID the plug-in does not have passes here and is left to
    // applySettings.
    for (auto& [earlierId, earlierValue] : options.settings.values)
        if (earlierId == id)
        {
            warn ("\"" + id + "\" is set twice; the last value, " + juce::String (value) + ", counts");
            earlierValue = value;
            return;
        }

    options.settings.values.emplace_back (id, value);
}

enum class Command
{
    render,
    preset
};

Options parseOptions (const juce::StringArray& args, Command command)
{
    const auto rendering = command == Command::render;
    Options options;
    juce::StringArray positional;
    auto optionsEnded = false;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        // A lone "-" is a positional argument, a standard stream, and so is anything after "--",
        // even if it begins with a dash.
        if (optionsEnded || arg == "-" || ! arg.startsWith ("-"))
        {
            positional.add (arg);
            continue;
        }

        // Matches one option in either of its forms and returns nullopt when arg is something
        // else, so that the chain below tries the next. The name must match whole or be followed
        // by an equals sign, so a longer option that merely begins with the name is not taken.
        auto optionValue = [&] (const juce::String& name) -> std::optional<juce::String>
        {
            if (arg == name)
            {
                if (i + 1 >= args.size())
                    fail (name + " needs a value");
                // Moves the outer loop past the value. The value is taken whatever it looks like,
                // so "--preset -" works; arg still refers to the option itself.
                return args[++i];
            }
            if (arg.startsWith (name + "="))
                return arg.fromFirstOccurrenceOf ("=", false, false);
            return std::nullopt;
        };

        if (arg == "--")
            optionsEnded = true;
        else if (auto set = optionValue ("--set"))
            addSetting (options, *set);
        else if (auto preset = optionValue ("--preset"))
        {
            if (options.preset.isNotEmpty())
                warn ("--preset is given twice; the last one, " + *preset + ", counts");
            options.preset = pathArgument (*preset);
        }
        else if (auto block = rendering ? optionValue ("--block") : std::nullopt)
        {
            const auto size = parseNumber (*block, "block size");
            // The range is checked on the double, before the cast to int, so a huge number cannot
            // overflow it. "1e3" passes as 1000; 0, 512.5 and 65537 are refused. For the preset
            // command --block is never matched and ends as an unknown option.
            if (size != std::floor (size) || size < 1 || size > maxBlockSize)
                fail ("block size \"" + *block + "\" must be a whole number from 1 to " + juce::String (maxBlockSize));
            options.blockSize = (int) size;
        }
        else if (arg == "--signed" || arg == "--unsigned")
        {
            const auto signedMode = arg == "--signed";
            // Repeating the same switch is silent; only a change of mind warns. While neither
            // switch is given the optional stays empty, which is distinct from asking for
            // unsigned.
            if (options.settings.signedMode.has_value() && *options.settings.signedMode != signedMode)
                warn (arg + " contradicts " + (signedMode ? "--unsigned" : "--signed") + "; the last one, " + arg + ", counts");
            options.settings.signedMode = signedMode;
        }
        else if (arg == "--bypass")
            options.settings.bypass = true;
        else if (rendering && arg == "--mono")
            options.mono = true;
        else if (arg == "--quiet" || arg == "-q")
            options.quiet = true;
        else
            fail ("unknown option " + arg + " (vorlix-host --help lists them)");
    }

    if (rendering && positional.size() != 3)
        fail ("render wants BUNDLE IN OUT");
    if (! rendering && positional.size() != 2)
        fail ("preset wants BUNDLE OUT.vstpreset");

    options.bundle = pathArgument (positional[0]);
    options.input = rendering ? pathArgument (positional[1]) : juce::String();
    // OUT is the last argument for both commands: index 2 of three for render, index 1 of two for
    // preset. The counts checked above guarantee that it exists.
    options.output = pathArgument (positional.strings.getLast());

    if (rendering && options.input == "-" && options.preset == "-")
        fail ("IN and --preset cannot both be standard input");
    return options;
}

// Peak and RMS over every sample of every channel.
struct Level
{
    // Sums are kept in double, over as many add calls as the render has blocks. The samples 0.5
    // and -0.5 give a peak of 0.5, a sum of 0.5 and a count of 2, hence an RMS of sqrt (0.25) =
    // 0.5. A NaN sample leaves the peak alone but turns the RMS into NaN.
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
        // Counts samples and not frames: 512 frames of stereo add 1024.
        count += (juce::int64) buffer.getNumChannels() * numSamples;
    }

    double rms() const { return count > 0 ? std::sqrt (sumOfSquares / (double) count) : 0.0; }
};

juce::String describe (double value)
{
    // The logarithm needs a positive value, so silence is written out as "-inf dBFS". 1.0 is 0
    // dBFS, and 0.5 gives 20 * log10 (0.5) = -6.02 dBFS.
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
        // A total of -1, which declaredFrames gives for an unknown length, draws nothing and keeps
        // the division below from a zero total.
        if (! visible || total <= 0)
            return;

        // done may pass a total that the header states too low, so it is clamped to keep the bar
        // at 100% and its padding from going negative. The product is 64-bit and comes before the
        // division, so 300 of 1200 frames gives 25.
        const auto percent = (int) (std::min (done, total) * 100 / total);
        if (percent == lastPercent)
            return;

        // Remembering the percentage limits the redraws to one a step, however many blocks there
        // are. It starts at -1 so that 0% is drawn too.
        lastPercent = percent;
        constexpr int width = 40;
        // 25% fills 25 * 40 / 100 = 10 of the 40 places.
        const auto filled = percent * width / 100;
        std::cerr << "\r[" << juce::String::repeatedString ("#", filled) << juce::String::repeatedString (" ", width - filled)
                  << "] " << percent << "%" << std::flush;

        // Runs once at most: later calls at 100% return above, because the percentage no longer
        // changes.
        if (done >= total)
            std::cerr << "\n";
    }

    void finish()
    {
        // Ends the line of a bar that stopped short, as when the input holds less than its header
        // declares. At 100% update has already done so, and at -1 nothing was drawn.
        if (visible && lastPercent >= 0 && lastPercent < 100)
            std::cerr << "\n";
    }

private:
    bool visible;
    int lastPercent = -1;
};

// Where the report goes: standard output, or standard error when the result itself goes to
// standard output; nowhere with --quiet.
class Report
{
public:
    Report (bool quietly, bool toStandardError)
        : quiet (quietly),
          stream (toStandardError ? std::cerr : std::cout)
    {
    }

    template <typename Value>
    Report& operator<< (const Value& value)
    {
        // Quiet drops the text, but the operands have been evaluated by then, so the lookups in
        // reportStart run either way.
        if (! quiet)
            stream << value;
        return *this;
    }

private:
    bool quiet;
    std::ostream& stream;
};

std::vector<FileId> inputIds (const Options& options)
{
    std::vector<FileId> ids;
    // The ids go to OutputFile::prepare along with the output path. An empty or "-" path names no
    // file and is passed over. A path that yields no id is left out without an error; a preset
    // that cannot be read is reported later, by configure.
    for (const auto& path : { options.input, options.preset })
        if (path.isNotEmpty() && path != "-")
            if (const auto id = fileIdOf (path))
                ids.push_back (*id);
    return ids;
}

// Loads the preset file, if one was given, and then applies the settings.
void configure (juce::AudioPluginInstance& instance, const Options& options)
{
    juce::String error;

    // The preset goes first because it brings values of its own: loaded after the settings, it
    // could overwrite what --set, --signed and --bypass asked for.
    if (options.preset.isNotEmpty())
    {
        juce::MemoryBlock file;
        if (! readCapped (options.preset, maxPresetBytes, file, error))
            fail (error);

        if (! loadPreset (instance, file, error))
            fail ((options.preset == "-" ? juce::String ("standard input") : options.preset) + ": " + error);
    }

    if (! applySettings (instance, options.settings, error))
        fail (error);
}

bool startsWithVst3 (int fd)
{
    char magic[4] {};
    // Reads from the descriptor's current offset and moves it on by what it got. A file shorter
    // than four bytes gives a short read and so false; nothing beyond the four bytes is looked at.
    return ::read (fd, magic, sizeof (magic)) == (ssize_t) sizeof (magic) && std::memcmp (magic, "VST3", 4) == 0;
}

// The input file, once the bundle is there and the file's channels are ones the plug-in takes.
std::unique_ptr<AudioInput> openInput (const Options& options)
{
    // Checked before the input is opened, so that a mistyped bundle path fails at once instead of
    // after waiting on standard input.
    if (! juce::File (options.bundle).isDirectory())
        fail ("no VST3 bundle at " + options.bundle);

    juce::String error;
    auto input = AudioInput::open (options.input, error);
    if (input == nullptr)
        fail (error);

    const auto fileChannels = input->channels();
    // Render relies on this limit: its mixdown reads exactly channels 0 and 1.
    if (fileChannels != 1 && fileChannels != 2)
        fail (input->name() + " has " + juce::String (fileChannels) + " channels; only mono and stereo files are supported");
    return input;
}

// What a render starts from: the input, the preset and every setting as the plug-in shows it.
void reportStart (Report& report, const AudioInput& input, const Options& options, juce::AudioPluginInstance& instance)
{
    const auto declared = input.declaredFrames();
    report << "input:  " << input.name() << ", " << input.channels() << " channel(s), " << input.sampleRate() << " Hz, "
           << (declared >= 0 ? juce::String (declared) + " frames" : juce::String ("length not given")) << "\n";
    if (options.preset.isNotEmpty())
        report << "preset: " << (options.preset == "-" ? juce::String ("standard input") : options.preset) << "\n";

    // The value shown is the plug-in's own text, read back after configure has applied it, and not
    // the number typed. The result of findParameter is used unchecked, so this must run only after
    // configure has accepted the settings.
    for (const auto& [id, value] : options.settings.values)
        report << "set:    " << id << " = " << findParameter (instance, id)->getCurrentValueAsText() << "\n";
    if (options.settings.signedMode.has_value())
        report << "set:    mode = " << (*options.settings.signedMode ? "signed" : "unsigned") << "\n";
    // parseOptions never stores false here, so a value that is present means on.
    if (options.settings.bypass.has_value())
        report << "set:    bypass = on\n";
}

// Runs the input through the instance block by block into the writer, with the levels before and
// after and the frames done.
class Render
{
public:
    // The buffers are sized once for a full block and reused: 512 frames of stereo need 1024
    // interleaved floats. outputChannels must be 1 or the file's own count, as runRender works it
    // out; processBlock handles no other pairing.
    Render (AudioInput& in, juce::AudioPluginInstance& plugin, AudioOutput& out, int blockSize, int outputChannels)
        : input (in),
          instance (plugin),
          writer (out),
          block (blockSize),
          fileChannels (in.channels()),
          channels (outputChannels),
          interleavedIn ((size_t) (block * fileChannels)),
          interleavedOut ((size_t) (block * channels)),
          fileBlock (fileChannels, block),
          processedBlock (channels, block)
    {
    }

    // Every block of the input; a write that fails ends the render with the output's name.
    void run (const OutputFile& output, ProgressBar& progress)
    {
        juce::String error;
        for (;;)
        {
            // A short read does not end the loop; its frames are processed and the next read
            // returns 0. An error ends it just as the end of the data does, which is why
            // finishOutput asks for readError afterwards.
            const auto length = (int) input.read (interleavedIn.data(), block);
            if (length <= 0)
                break;

            processBlock (length);
            if (! writer.write (interleavedOut.data(), length, error))
                fail ("cannot write " + output.name() + ": " + error);

            // Counted only after a successful write, so this is the number of frames that
            // finishOutput expects to find in the file.
            frames += length;
            progress.update (frames, input.declaredFrames());
        }
        progress.finish();
    }

    // The input level is taken after any mixdown to mono, so it describes what the plug-in
    // receives rather than the file.
    Level inputLevel, outputLevel;
    juce::int64 frames = 0;

private:
    // The file's frames into the plug-in's channels (a stereo file mixed down for mono), processed
    // and interleaved again.
    void processBlock (int length)
    {
        // Interleaved samples lie frame by frame, so in stereo channel 1 of frame 3 is at 3 * 2 +
        // 1 = 7.
        for (int ch = 0; ch < fileChannels; ++ch)
        {
            auto* samples = fileBlock.getWritePointer (ch);
            for (int i = 0; i < length; ++i)
                samples[i] = interleavedIn[(size_t) i * (size_t) fileChannels + (size_t) ch];
        }

        // Refers to the memory of processedBlock and allocates no samples. Its length is that of
        // this block, so a last block of 100 frames reaches the plug-in as 100 and not as 512 with
        // stale samples behind it.
        juce::AudioBuffer<float> processed (processedBlock.getArrayOfWritePointers(), channels, length);
        if (channels == fileChannels)
            for (int ch = 0; ch < channels; ++ch)
                processed.copyFrom (ch, 0, fileBlock, ch, 0, length);
        else
        {
            // Reached only for a stereo file in the mono layout. Halving each side keeps two
            // full-scale channels at 1.0 instead of 2.0; 0.8 and 0.4 become 0.4 + 0.2 = 0.6.
            processed.copyFrom (0, 0, fileBlock.getReadPointer (0), length, 0.5f);
            processed.addFrom (0, 0, fileBlock, 1, 0, length, 0.5f);
        }

        // Must come before processBlock, which overwrites the same buffer with its output.
        inputLevel.add (processed, length);
        instance.processBlock (processed, midi);
        outputLevel.add (processed, length);

        for (int ch = 0; ch < channels; ++ch)
        {
            const auto* samples = processed.getReadPointer (ch);
            for (int i = 0; i < length; ++i)
                interleavedOut[(size_t) i * (size_t) channels + (size_t) ch] = samples[i];
        }
    }

    AudioInput& input;
    juce::AudioPluginInstance& instance;
    AudioOutput& writer;
    // These must stay declared before the buffers: members are initialised in order of
    // declaration, and the buffer sizes are computed from them.
    const int block, fileChannels, channels;
    std::vector<float> interleavedIn, interleavedOut;
    juce::AudioBuffer<float> fileBlock, processedBlock;
    juce::MidiBuffer midi;
};

// Completes the output and moves it into place, only when the whole input was read and the whole
// result is in the file.
void finishOutput (const AudioInput& input, AudioOutput& writer, OutputFile& output, juce::int64 frames, int channels)
{
    // A read that failed part way must not pass for the end of the input.
    if (input.readError().isNotEmpty())
        fail ("cannot read " + input.name() + ": " + input.readError());

    juce::String error;
    // Must come before the file is read back. A float WAV carries a header for 0 frames until
    // finish rewrites it with the real count; for the other formats finish closes libsndfile's
    // handle but leaves the descriptor open for holdsFrames.
    if (! writer.finish (error))
        fail ("cannot write " + output.name() + ": " + error);

    // Read back what was written: a header that a full disk cut short shows here, before the
    // result replaces anything.
    if (! holdsFrames (output.descriptor(), frames, channels))
        fail ("cannot write " + output.name() + ": the file written is incomplete");

    if (! output.commit (error))
        fail (error);
}

int runRender (const juce::StringArray& args)
{
    const auto options = parseOptions (args, Command::render);
    // Opened before the plug-in is loaded because the file decides the sample rate and, without
    // --mono, the channel count of the instance.
    auto input = openInput (options);
    const auto sampleRate = input->sampleRate();
    const auto channels = options.mono ? 1 : input->channels();

    juce::String error;
    // A refused output ends the run here, before the plug-in is loaded and any audio is processed.
    auto output = OutputFile::prepare (options.output, inputIds (options), isSoundFile, "a sound file", error);
    if (output == nullptr)
        fail (error);

    auto instance = loadPlugin (juce::File (options.bundle), sampleRate, options.blockSize, channels == 1 ? Layout::mono : Layout::stereo, error);
    if (instance == nullptr)
        fail (error);

    // Comes before the writer is created, which already puts a header into the output, so a bad
    // preset or setting fails with nothing written.
    configure (*instance, options);

    // The format follows the extension of the path as given; "-" has none, so standard output gets
    // 32-bit float WAV.
    auto writer = AudioOutput::create (output->descriptor(), options.output, channels, sampleRate, error);
    if (writer == nullptr)
        fail (error);

    Report report (options.quiet, output->isStandardOutput());
    reportStart (report, *input, options, *instance);

    const auto declared = input->declaredFrames();
    // The bar goes to standard error, so it is that stream, descriptor 2, that must be a terminal.
    ProgressBar progress (! options.quiet && ::isatty (2) && declared > 0 && (double) declared > progressThresholdSeconds * sampleRate);
    // Keeps references to the input, instance and writer, so it is declared after them and
    // destroyed first.
    Render render (*input, *instance, *writer, options.blockSize, channels);
    render.run (*output, progress);
    finishOutput (*input, *writer, *output, render.frames, channels);

    // A truncated input is no failure: the output is already in place with the frames that were
    // there, and the command still returns 0.
    if (input->isShorterThanItsHeader())
        warn (input->name() + " ends before the end its header gives: rendered the " + juce::String (render.frames) + " frames that are there");

    report << "input  peak " << describe (render.inputLevel.peak) << "  RMS " << describe (render.inputLevel.rms()) << "\n"
           << "output peak " << describe (render.outputLevel.peak) << "  RMS " << describe (render.outputLevel.rms()) << "\n"
           << "output: " << output->name() << " (" << channels << " channel(s), " << render.frames << " frames, "
           << writer->description() << ")\n";
    return 0;
}

//==================================================================================================
int runPreset (const juce::StringArray& args)
{
    const auto options = parseOptions (args, Command::preset);

    juce::String error;
    auto output = OutputFile::prepare (options.output, inputIds (options), startsWithVst3, "a VST3 preset", error);
    if (output == nullptr)
        fail (error);

    // No block is processed for a preset; the rate, block size and layout are there because
    // loading an instance requires them.
    auto instance = loadPlugin (juce::File (options.bundle), 48000.0, defaultBlockSize, Layout::stereo, error);
    if (instance == nullptr)
        fail (error);

    configure (*instance, options);

    // What is written must load again: its layout and its state by the plug-in's own rules.
    const auto preset = savePreset (*instance);
    const auto layout = parsePreset (preset, error);
    if (! layout.has_value() || ! holdsAcceptedState (*instance, preset, *layout, error))
        fail ("the plug-in's preset is malformed: " + error);

    // writeFully returns an errno value, with 0 for success, so the branch is entered only on
    // failure.
    if (const auto problem = writeFully (output->descriptor(), preset.getData(), preset.getSize()))
        fail ("cannot write " + output->name() + ": " + juce::String (std::strerror (problem)));
    if (! output->commit (error))
        fail (error);

    Report (options.quiet, output->isStandardOutput()) << "preset: " << output->name() << " (" << (int) preset.getSize() << " bytes)\n";
    return 0;
}

int run (const juce::StringArray& args)
{
    // Looks through the whole command line before any command runs, so "render --help" prints the
    // usage instead of complaining about missing files. What follows "--" is not looked at.
    for (const auto& arg : args)
    {
        if (arg == "--")
            break;
        if (arg == "--help" || arg == "-h")
        {
            std::cout << usage;
            return 0;
        }
        if (arg == "--version")
        {
            std::cout << "vorlix-host " << VORLIX_VERSION << "\n";
            return 0;
        }
    }

    juce::StringArray rest (args);
    rest.remove (0);

    if (args.size() >= 1 && args[0] == "info")
    {
        // info takes no options, so even a "--" counts as an argument and is refused here.
        if (rest.size() != 1)
            fail ("info wants BUNDLE");
        return runInfo (rest[0]);
    }

    if (args.size() >= 1 && args[0] == "render")
        return runRender (rest);

    if (args.size() >= 1 && args[0] == "preset")
        return runPreset (rest);

    // No command, or an unknown one, prints the usage to standard error and returns 2, which a
    // script can tell from the 1 of a Failure; --help prints it to standard output and returns 0.
    std::cerr << usage;
    return 2;
}
} // namespace

int main (int argc, char** argv)
{
    // Nothing here opens a window: the host and the plug-in it loads stay off any X server.
    stayOffTheDisplay();
    installSignalCleanup();

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    try
    {
        // Must outlive the instances, which are locals of the functions below run and so are gone
        // before it shuts JUCE down. On a Failure it is also destroyed before the handler prints.
        juce::ScopedJuceInitialiser_GUI juce;
        return run (args);
    }
    catch (const Failure& failure)
    {
        std::cerr << "vorlix-host: error: " << failure.message << std::endl;
        return 1;
    }
}
