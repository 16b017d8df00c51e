// SPDX-License-Identifier: GPL-3.0-or-later
#include "AudioFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vorlix::host
{
namespace
{
int bytesPerSample (int format)
{
    switch (format & SF_FORMAT_SUBMASK)
    {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return 1;
        case SF_FORMAT_PCM_16:
            return 2;
        case SF_FORMAT_PCM_24:
            return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
            return 4;
        case SF_FORMAT_DOUBLE:
            return 8;
        default:
            return 0;
    }
}

juce::String logOf (SNDFILE* file)
{
    char log[8192] {};
    sf_command (file, SFC_GET_LOG_INFO, log, sizeof (log));
    return juce::String::fromUTF8 (log);
}
} // namespace

//==================================================================================================
std::unique_ptr<AudioInput> AudioInput::open (const juce::String& path, juce::String& error)
{
    std::unique_ptr<AudioInput> input (new AudioInput());
    const auto fromStandardInput = path == "-";
    input->displayName = fromStandardInput ? juce::String ("standard input") : path;

    const auto fd = fromStandardInput ? 0 : ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        error = "cannot open " + path + ": " + juce::String (std::strerror (errno));
        return nullptr;
    }

    input->file = sf_open_fd (fd, SFM_READ, &input->info, fromStandardInput ? SF_FALSE : SF_TRUE);
    if (input->file == nullptr)
    {
        error = input->displayName + " is not a WAV or other sound file that can be read: " + juce::String (sf_strerror (nullptr));
        if (! fromStandardInput)
            ::close (fd);
        return nullptr;
    }

    // A file written to a pipe cannot go back to fill in its sizes: libsndfile then reports no
    // length, or the largest a WAV header can hold; the data goes on to the end of the stream.
    const auto sampleBytes = bytesPerSample (input->info.format);
    const auto dataBytes = (juce::int64) input->info.frames * input->info.channels * sampleBytes;
    input->knownLength = input->info.frames != SF_COUNT_MAX && ! ((input->info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && dataBytes >= 0xFFFFFFFFLL - 64);

    // The data chunk's size beyond the end of the file: libsndfile reads what is there, and says so
    // in its log ("should be").
    if (input->knownLength && logOf (input->file).contains ("should be"))
        input->shortened = true;

    return input;
}

AudioInput::~AudioInput()
{
    if (file != nullptr)
        sf_close (file);
}

juce::int64 AudioInput::read (float* interleaved, juce::int64 frames)
{
    const auto got = (juce::int64) sf_readf_float (file, interleaved, (sf_count_t) frames);
    if (got < frames && knownLength && sf_seek (file, 0, SEEK_CUR) < info.frames && sf_error (file) != SF_ERR_NO_ERROR)
        shortened = true;
    return got;
}

//==================================================================================================
std::unique_ptr<AudioOutput> AudioOutput::create (int fd, const juce::String& outputPath, int channels, double sampleRate, juce::String& error)
{
    const auto extension = juce::File::createFileWithoutCheckingPath (outputPath).getFileExtension().toLowerCase();

    struct Choice
    {
        const char* extension;
        int format;
        const char* description;
    };
    const Choice choices[] = {
        { ".aif", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, "32-bit float AIFF" },
        { ".aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, "32-bit float AIFF" },
        { ".w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT, "32-bit float W64" },
        { ".rf64", SF_FORMAT_RF64 | SF_FORMAT_FLOAT, "32-bit float RF64" },
        { ".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "24-bit FLAC" },
    };

    std::unique_ptr<AudioOutput> output (new AudioOutput());
    SF_INFO info {};
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    output->formatDescription = "32-bit float WAV";
    for (const auto& choice : choices)
        if (extension == choice.extension)
        {
            info.format = choice.format;
            output->formatDescription = choice.description;
        }

    info.channels = channels;
    info.samplerate = (int) sampleRate;
    output->file = sf_open_fd (fd, SFM_WRITE, &info, SF_FALSE);
    if (output->file == nullptr)
    {
        error = "cannot write " + output->formatDescription + " to " + outputPath + ": " + juce::String (sf_strerror (nullptr));
        return nullptr;
    }

    // A PEAK chunk carries the time of writing, which would make equal renders differ.
    sf_command (output->file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // FLAC holds integers: a float beyond full scale is clipped rather than wrapped.
    sf_command (output->file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return output;
}

AudioOutput::~AudioOutput()
{
    if (file != nullptr)
        sf_close (file);
}

bool AudioOutput::write (const float* interleaved, juce::int64 frames, juce::String& error)
{
    const auto written = (juce::int64) sf_writef_float (file, interleaved, (sf_count_t) frames);
    if (written == frames)
        return true;

    const auto problem = errno;
    error = juce::String (sf_strerror (file));
    if (problem != 0)
        error << " (" << std::strerror (problem) << ")";
    return false;
}

bool AudioOutput::finish (juce::String& error)
{
    sf_write_sync (file);
    const auto result = sf_close (file);
    file = nullptr;
    if (result != 0)
    {
        error = juce::String (sf_error_number (result));
        return false;
    }
    return true;
}

bool isSoundFile (int fd)
{
    SF_INFO info {};
    auto* file = sf_open_fd (fd, SFM_READ, &info, SF_FALSE);
    if (file == nullptr)
        return false;
    sf_close (file);
    return true;
}
} // namespace vorlix::host
