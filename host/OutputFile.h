// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace vorlix::host
{
// A file's identity, to tell an output that is one of the inputs under another name.
struct FileId
{
    dev_t device = 0;
    ino_t inode = 0;
};

// The identity of the file at path after symbolic links, if it exists.
std::optional<FileId> fileIdOf (const juce::String& path);

// Writes all of data to fd, through short writes and interruptions. Returns 0 or the errno.
int writeFully (int fd, const void* data, size_t size);

// Reads at most limit bytes of the file at path ("-" for standard input) into result, streaming,
// so that neither a device without end nor a huge file is read whole. Returns false with a one-line
// error for a file that cannot be opened or read, or that holds more than limit bytes.
bool readCapped (const juce::String& path, size_t limit, juce::MemoryBlock& result, juce::String& error);

// Where a command writes its result, by the rules a careful tool follows:
// - "-" is standard output, which must not be a terminal;
// - a FIFO or a character device (such as /dev/null) gets the result streamed into it;
// - a symbolic link is written through, to the file it names;
// - an existing regular file is replaced as a whole, only when complete: the result goes into a
//   temporary file beside it with the old file's mode (and, for root, its owner), checked to the
//   last byte and synced before the rename; the temporary file goes on failure and on every signal
//   that can be caught;
// - a directory, another kind of file, a write-protected file, a file that is one of the inputs, or
//   a file that is not of the kind written (the replaceable check, on its open descriptor) is
//   refused.
// The work file is always a seekable regular file; a streamed result is copied out on commit.
class OutputFile
{
public:
    static std::unique_ptr<OutputFile> prepare (const juce::String& path,
                                                const std::vector<FileId>& inputs,
                                                const std::function<bool (int fd)>& replaceable,
                                                const juce::String& kind,
                                                juce::String& error);
    ~OutputFile();

    // The file to write the result into.
    int descriptor() const noexcept { return fd; }

    // How messages name the output.
    juce::String name() const { return displayName; }

    // Whether the result goes to standard output, so that reports go to standard error.
    bool isStandardOutput() const noexcept { return standardOutput; }

    // Syncs the result and moves it into place, or copies it into the stream. Returns false with a
    // one-line error, and leaves what was there untouched, when any step fails.
    bool commit (juce::String& error);

private:
    OutputFile() = default;

    // The steps of prepare after the checks: the work file, and the mode and owner it takes.
    bool openUnnamedFile (juce::String& error);
    bool openTemporaryBeside (const juce::String& path, juce::String& error);
    bool keepModeAndOwner (const juce::String& path, const std::optional<struct stat>& replaced, juce::String& error);

    int fd = -1;
    juce::String displayName, target, temporary;
    bool streamed = false, standardOutput = false, committed = false;
    int cleanupSlot = -1;

    JUCE_DECLARE_NON_COPYABLE (OutputFile)
};

// Removes the temporary output files on SIGINT, SIGTERM, SIGHUP, SIGPIPE and every other signal
// that ends a process and can be caught, faults included, then lets the signal take its course
// with the handler that was there before (a sanitizer's, which then reports). The handler runs on
// an alternate stack of the main thread, so a stack overflow there still cleans up.
void installSignalCleanup();
} // namespace vorlix::host
