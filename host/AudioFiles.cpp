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

// libsndfile's log of the file it opened, or of the last one it failed to open (for nullptr).
juce::String logOf (SNDFILE* file)
{
    char log[8192] {};
    sf_command (file, SFC_GET_LOG_INFO, log, sizeof (log));
    return juce::String::fromUTF8 (log);
}

// The last line of a log that says something is wrong: not indented (the fields read) and not
// the closing "End".
juce::String lastProblem (const juce::String& log)
{
    juce::String found;
    for (const auto& line : juce::StringArray::fromLines (log))
    {
        const auto text = line.trimEnd();
        if (text.isNotEmpty() && ! line.startsWithChar (' ') && text != "End" && ! text.startsWith ("File :") && ! text.startsWith ("Length :") && ! text.startsWith ("RIFF :") && text != "WAVE" && ! text.startsWith ("fmt  :") && ! text.startsWith ("data :"))
            found = text.trimCharactersAtStart ("* ");
    }
    return found;
}

// The first error a decoder reported while reading, as libsndfile logs it ("ERROR : " and the
// decoder's status, as for a FLAC frame that fails its CRC or loses sync); empty for none. The
// decoder goes on after such an error and the read returns no error of its own, but the frames
// from the damaged one on are missing or wrong.
juce::String decoderError (SNDFILE* file)
{
    for (const auto& line : juce::StringArray::fromLines (logOf (file)))
        if (line.startsWith ("ERROR : "))
            return line.substring (8).trim();
    return {};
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
        // libsndfile's message is general ("Unspecified internal error."); the last line of its log
        // names the problem it met.
        error = input->displayName + " is not a WAV or other sound file that can be read: " + juce::String (sf_strerror (nullptr));
        const auto lastLogLine = lastProblem (logOf (nullptr));
        if (lastLogLine.isNotEmpty() && ! error.contains (lastLogLine))
            error << " (" << lastLogLine << ")";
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
    // in its log ("data : 2000 (should be 20)"). The largest size a header holds is what a writer
    // to a pipe leaves there, a length it could not know rather than a promise.
    for (const auto& line : juce::StringArray::fromLines (logOf (input->file)))
        if (input->knownLength && line.contains ("(should be") && ! line.contains (": 4294967295 "))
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
    framesRead += got;
    // From a pipe libsndfile cannot see the end of the file coming: the stream ends early.
    if (got < frames && knownLength && framesRead < (juce::int64) info.frames)
        shortened = true;
    if (error.isEmpty())
    {
        if (const auto reported = decoderError (file); reported.isNotEmpty())
            error = "the decoder reports damaged data (" + reported + ")";
        else if (got < frames && sf_error (file) != SF_ERR_NO_ERROR)
            error = sf_strerror (file);
    }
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
    output->fd = fd;
    output->channelCount = channels;
    output->rate = sampleRate;
    output->formatDescription = "32-bit float WAV";

    SF_INFO info {};
    info.format = 0;
    for (const auto& choice : choices)
        if (extension == choice.extension)
        {
            info.format = choice.format;
            output->formatDescription = choice.description;
        }

    // Float WAV is written here: libsndfile's header has no size field in its format chunk, which
    // the format wants for anything but integer samples and which sox warns about.
    if (info.format == 0)
    {
        if (! output->writeWavHeader (0, error))
            return nullptr;
        return output;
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

bool AudioOutput::writeWavHeader (juce::int64 frames, juce::String& error)
{
    const auto dataBytes = (juce::uint64) frames * (juce::uint64) channelCount * 4u;
    constexpr juce::uint64 headerBytes = 58;
    if (dataBytes + headerBytes - 8 > 0xFFFFFFFFu)
    {
        error = "the render is too long for a WAV file (over 4 GB); write .w64 or .rf64 instead";
        return false;
    }

    juce::MemoryOutputStream header;
    header.write ("RIFF", 4);
    header.writeInt ((int) (juce::uint32) (dataBytes + headerBytes - 8));
    header.write ("WAVEfmt ", 8);
    header.writeInt (18);
    header.writeShort (3); // IEEE float
    header.writeShort ((short) channelCount);
    header.writeInt ((int) rate);
    header.writeInt ((int) rate * channelCount * 4);
    header.writeShort ((short) (channelCount * 4));
    header.writeShort (32);
    header.writeShort (0); // no extension
    header.write ("fact", 4);
    header.writeInt (4);
    header.writeInt ((int) (juce::uint32) frames);
    header.write ("data", 4);
    header.writeInt ((int) (juce::uint32) dataBytes);
    jassert (header.getDataSize() == headerBytes);

    if (::pwrite (fd, header.getData(), header.getDataSize(), 0) != (ssize_t) header.getDataSize())
    {
        error = juce::String (std::strerror (errno));
        return false;
    }
    return true;
}

bool AudioOutput::write (const float* interleaved, juce::int64 frames, juce::String& error)
{
    if (file == nullptr)
    {
        // The floats as x86-64 holds them, little-endian as the format wants, after the 58 bytes
        // of the header.
        const auto bytes = (size_t) frames * (size_t) channelCount * sizeof (float);
        const auto* data = reinterpret_cast<const char*> (interleaved);
        for (size_t done = 0; done < bytes;)
        {
            const auto n = ::pwrite (fd, data + done, bytes - done, (off_t) (58 + written + (juce::int64) done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                error = juce::String (std::strerror (n < 0 ? errno : EIO));
                return false;
            }
            done += (size_t) n;
        }
        written += (juce::int64) bytes;
        framesWritten += frames;
        return true;
    }

    const auto count = (juce::int64) sf_writef_float (file, interleaved, (sf_count_t) frames);
    if (count == frames)
        return true;

    const auto problem = errno;
    error = juce::String (sf_strerror (file));
    if (problem != 0)
        error << " (" << std::strerror (problem) << ")";
    return false;
}

bool AudioOutput::finish (juce::String& error)
{
    if (file == nullptr)
        return writeWavHeader (framesWritten, error);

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

bool holdsFrames (int fd, juce::int64 frames, int channels)
{
    SF_INFO info {};
    if (::lseek (fd, 0, SEEK_SET) != 0)
        return false;
    auto* file = sf_open_fd (fd, SFM_READ, &info, SF_FALSE);
    if (file == nullptr)
        return false;
    sf_close (file);
    return info.frames == frames && info.channels == channels;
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
