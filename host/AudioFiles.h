// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <sndfile.h>

namespace vorlix::host
{
// A sound file read through libsndfile: WAV (and RF64, W64), AIFF, FLAC and the other formats it
// knows, from a file or from standard input ("-"), as 32-bit float frames.
class AudioInput
{
public:
    // Returns nullptr with a one-line error for a file that cannot be opened or read correctly.
    static std::unique_ptr<AudioInput> open (const juce::String& path, juce::String& error);
    ~AudioInput();

    int channels() const noexcept { return info.channels; }
    double sampleRate() const noexcept { return (double) info.samplerate; }

    // The frames the header promises, or -1 where it cannot say (a stream from a pipe).
    juce::int64 declaredFrames() const noexcept { return knownLength ? (juce::int64) info.frames : -1; }

    // Reads up to frames interleaved frames; returns how many, 0 at the end of the data.
    juce::int64 read (float* interleaved, juce::int64 frames);

    // Set when the file held less than its header promised: the data stops where the file does.
    bool isShorterThanItsHeader() const noexcept { return shortened; }

    // The reason, where a read stopped on an error (of the device or the decoder) rather than at
    // the end of the data, or the decoder met damaged data it went past; empty otherwise.
    juce::String readError() const { return error; }

    juce::String name() const { return displayName; }

private:
    AudioInput() = default;

    SNDFILE* file = nullptr;
    SF_INFO info {};
    bool knownLength = true, shortened = false;
    juce::int64 framesRead = 0;
    juce::String displayName, error;

    JUCE_DECLARE_NON_COPYABLE (AudioInput)
};

// A sound file written into an open, seekable descriptor: 32-bit float WAV (with the format
// chunk's size field and a fact chunk), or through libsndfile by OUT's extension AIFF (.aif,
// .aiff), W64 (.w64), RF64 (.rf64) in 32-bit float, or FLAC (.flac) in 24-bit.
class AudioOutput
{
public:
    static std::unique_ptr<AudioOutput> create (int fd, const juce::String& outputPath, int channels, double sampleRate, juce::String& error);
    ~AudioOutput();

    // Writes frames interleaved frames; false with error set unless every one was written.
    bool write (const float* interleaved, juce::int64 frames, juce::String& error);

    // Completes the header; false with error set when that fails.
    bool finish (juce::String& error);

    // What the file holds, for the report ("32-bit float WAV").
    juce::String description() const { return formatDescription; }

private:
    AudioOutput() = default;
    bool writeWavHeader (juce::int64 frames, juce::String& error);

    SNDFILE* file = nullptr; // none for float WAV, which is written here
    int fd = -1, channelCount = 0;
    double rate = 0.0;
    juce::int64 written = 0, framesWritten = 0;
    juce::String formatDescription;

    JUCE_DECLARE_NON_COPYABLE (AudioOutput)
};

// Whether the open file is one libsndfile reads as sound, so that render may replace it.
bool isSoundFile (int fd);

// Whether the open file, read from its start, is a sound file of exactly these frames and channels.
bool holdsFrames (int fd, juce::int64 frames, int channels);
} // namespace vorlix::host
