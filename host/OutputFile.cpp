// SPDX-License-Identifier: GPL-3.0-or-later
#include "OutputFile.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlix::host
{
namespace
{
// Reads inputs up to a size limit and puts results in place only once they are complete.
// OutputFile::prepare checks the target and opens a temporary file, named and beside the target
// for a regular or new file, unnamed for a stream; commit then renames the first or copies out the
// second. An OutputFile destroyed without a commit removes its named temporary. For a process
// ended by a signal, the fixed cleanup slots hold the same names, and the handler set up by
// installSignalCleanup unlinks them.
juce::String reason (int error)
{
    return juce::String (std::strerror (error));
}

//==================================================================================================
// The temporary files to remove when a signal ends the process. A handler may only use what is
// async-signal-safe: fixed buffers and unlink.
constexpr int cleanupSlots = 4;
// A path belongs to the handler only while the flag with the same index is true.
std::array<char[PATH_MAX], cleanupSlots> cleanupPaths {};
std::array<std::atomic<bool>, cleanupSlots> cleanupUsed {};

// Returns the slot to hand to unregisterCleanup, or -1 if the path is too long or all slots are
// taken. With -1 the file is still removed by OutputFile's destructor, but not by the signal
// handler.
int registerCleanup (const juce::String& path)
{
    const auto* utf8 = path.toRawUTF8();
    // The terminator needs a byte too: with a PATH_MAX of 4096, the longest path that fits has
    // 4095 bytes.
    if (std::strlen (utf8) >= PATH_MAX)
        return -1;

    for (int i = 0; i < cleanupSlots; ++i)
        if (! cleanupUsed[(size_t) i].load())
        {
            // The path is copied before the flag is set, so a signal arriving in between does not
            // find a half-written name in use.
            std::strcpy (cleanupPaths[(size_t) i], utf8);
            cleanupUsed[(size_t) i].store (true);
            return i;
        }
    return -1;
}

void unregisterCleanup (int slot)
{
    if (slot >= 0)
        cleanupUsed[(size_t) slot].store (false);
}

// The stack the signal handler runs on, so that a fault from an overflowed stack still removes the
// temporary files. A stack the process already has (a sanitizer's) is used instead.
alignas (16) std::array<char, 64 * 1024> alternateStack {};

void useAlternateStack()
{
    stack_t current {};
    if (::sigaltstack (nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0)
        return;

    stack_t stack {};
    stack.ss_sp = alternateStack.data();
    stack.ss_size = alternateStack.size();
    ::sigaltstack (&stack, nullptr);
}

constexpr std::array<int, 13> endingSignals { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGABRT, SIGSYS };
// Kept as a separate list because the handler must return from these without raising them: the
// faulting instruction runs again and triggers the restored action.
constexpr std::array<int, 4> faultSignals { SIGSEGV, SIGBUS, SIGFPE, SIGILL };
// Indexed by signal number and filled before the handler is installed, so the handler finds the
// entry ready.
std::array<struct sigaction, NSIG> previousActions {};

void removeTemporaries (int signal)
{
    for (int i = 0; i < cleanupSlots; ++i)
        if (cleanupUsed[(size_t) i].load())
            ::unlink (cleanupPaths[(size_t) i]);

    // What was there before (the default, or a sanitizer's report) then handles the signal: a fault
    // happens again on return, any other signal is raised again.
    ::sigaction (signal, &previousActions[(size_t) signal], nullptr);
    // A signal is blocked while its own handler runs, so the raise below stays pending and takes
    // effect under the restored action once this function returns.
    for (auto fault : faultSignals)
        if (signal == fault)
            return;
    ::raise (signal);
}
} // namespace

//==================================================================================================
void installSignalCleanup()
{
    struct sigaction action
    {
    };
    action.sa_handler = removeTemporaries;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_ONSTACK;
    useAlternateStack();

    const auto install = [&] (int signal)
    {
        struct sigaction previous
        {
        };
        if (::sigaction (signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
            return; // a signal the parent had ignored stays ignored, as the shell's "nohup" wants
        previousActions[(size_t) signal] = previous;
        ::sigaction (signal, &action, nullptr);
    };

    for (auto signal : endingSignals)
        install (signal);
    for (auto signal : faultSignals)
        install (signal);
}

// Device and inode together identify a file whatever its name, so hard links and symbolic links to
// one file compare equal. Nothing is returned when stat fails, for instance for a missing file.
std::optional<FileId> fileIdOf (const juce::String& path)
{
    struct stat info
    {
    };
    if (::stat (path.toRawUTF8(), &info) != 0)
        return std::nullopt;
    return FileId { info.st_dev, info.st_ino };
}

// Returns 0 or an errno value. A single write may take only part of the data, as pipes often do,
// so the loop goes on from where the last one stopped.
int writeFully (int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*> (data);
    while (size > 0)
    {
        const auto written = ::write (fd, bytes, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // No progress and no error would otherwise loop forever.
        if (written == 0)
            return EIO;
        bytes += written;
        size -= (size_t) written;
    }
    return 0;
}

// Returns true only if the whole input was read and is at most limit bytes long. After a failure,
// result may hold the part read so far, so callers must go by the return value.
bool readCapped (const juce::String& path, size_t limit, juce::MemoryBlock& result, juce::String& error)
{
    const auto fromStandardInput = path == "-";
    const auto name = fromStandardInput ? juce::String ("standard input") : path;
    const auto fd = fromStandardInput ? 0 : ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        error = "cannot read " + name + ": " + reason (errno);
        return false;
    }

    // The false makes the stream replace what result held before instead of appending to it.
    juce::MemoryOutputStream stream (result, false);
    std::array<char, 65536> buffer;
    auto failure = 0;
    auto tooLarge = false;

    for (;;)
    {
        const auto got = ::read (fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            failure = errno;
            break;
        }
        if (got == 0)
            break;
        // Tested before the write, so the block never takes in more than limit bytes. With a limit
        // of 100000 and two full reads of 65536, the second would make 131072 and is refused;
        // exactly 100000 passes.
        if (stream.getDataSize() + (size_t) got > limit)
        {
            tooLarge = true;
            break;
        }
        stream.write (buffer.data(), (size_t) got);
    }

    // The stream over-allocates as it grows; the flush trims result to the bytes really written.
    stream.flush();
    // Descriptor 0 was not opened here, so it stays open.
    if (! fromStandardInput)
        ::close (fd);

    if (failure != 0)
        error = "cannot read " + name + ": " + reason (failure);
    else if (tooLarge)
        error = "cannot read " + name + ": larger than " + juce::String ((juce::int64) limit) + " bytes, more than it can hold";
    return failure == 0 && ! tooLarge;
}

//==================================================================================================
namespace
{
bool isOneOf (const struct stat& info, const std::vector<FileId>& inputs)
{
    for (const auto& input : inputs)
        if (input.device == info.st_dev && input.inode == info.st_ino)
            return true;
    return false;
}

// Standard output takes the result unless it is a terminal or, redirected into a file, the input.
bool checkStandardOutput (const std::vector<FileId>& inputs, juce::String& error)
{
    if (::isatty (1))
    {
        error = "standard output is a terminal; redirect it to a file or a pipe";
        return false;
    }

    struct stat info
    {
    };
    if (::fstat (1, &info) == 0 && S_ISREG (info.st_mode) && isOneOf (info, inputs))
    {
        error = "standard output is the input file; give another output";
        return false;
    }
    return true;
}

// A symbolic link is written through: the target is the file it names, or, for a link to nothing
// yet, the path it holds. Any other path is its own target.
bool followLink (const juce::String& path, juce::String& target, juce::String& error)
{
    target = path;
    struct stat link
    {
    };
    if (::lstat (path.toRawUTF8(), &link) != 0 || ! S_ISLNK (link.st_mode))
        return true;

    if (char* resolved = ::realpath (path.toRawUTF8(), nullptr))
    {
        target = juce::String::fromUTF8 (resolved);
        std::free (resolved);
        return true;
    }

    std::array<char, PATH_MAX> text {};
    const auto length = ::readlink (path.toRawUTF8(), text.data(), text.size() - 1);
    if (length <= 0)
    {
        error = "cannot follow the link " + path + ": " + reason (errno);
        return false;
    }
    target = juce::File (path).getParentDirectory().getChildFile (juce::String::fromUTF8 (text.data(), (int) length)).getFullPathName();
    return true;
}

// What is at the output's target decides how the result gets there.
struct ExistingOutput
{
    bool streamed = false;               // a FIFO or a character device
    std::optional<struct stat> replaced; // a regular file that the result replaces
};

// A regular file is replaced only when it may be written and, unless empty, is of the kind written.
bool checkReplaceable (const juce::String& path,
                       const juce::String& target,
                       const struct stat& info,
                       const std::function<bool (int fd)>& replaceable,
                       const juce::String& kind,
                       juce::String& error)
{
    // Root may write anything, so the mode bits decide, as for the other tools.
    if ((info.st_mode & 0222) == 0 || ::access (target.toRawUTF8(), W_OK) != 0)
    {
        error = path + " is write-protected; refusing to replace it";
        return false;
    }

    if (info.st_size > 0)
    {
        const auto fd = ::open (target.toRawUTF8(), O_RDONLY | O_CLOEXEC);
        const auto ok = fd >= 0 && replaceable (fd);
        if (fd >= 0)
            ::close (fd);
        if (! ok)
        {
            error = path + " is not " + kind + "; refusing to replace it";
            return false;
        }
    }
    return true;
}

// Checks what is at target (named path in messages) by the overwrite rules; nothing there is fine.
bool checkExisting (const juce::String& path,
                    const juce::String& target,
                    const std::vector<FileId>& inputs,
                    const std::function<bool (int fd)>& replaceable,
                    const juce::String& kind,
                    ExistingOutput& existing,
                    juce::String& error)
{
    struct stat info
    {
    };
    if (::stat (target.toRawUTF8(), &info) != 0)
    {
        if (errno == ENOENT)
            return true;
        error = "cannot write " + path + ": " + reason (errno);
        return false;
    }

    if (S_ISDIR (info.st_mode))
    {
        error = path + " is a directory";
        return false;
    }

    if (isOneOf (info, inputs))
    {
        error = path + " is also an input; give another output file";
        return false;
    }

    if (S_ISFIFO (info.st_mode) || S_ISCHR (info.st_mode))
    {
        existing.streamed = true;
        return true;
    }

    if (! S_ISREG (info.st_mode))
    {
        error = path + " is neither a regular file, a FIFO nor a character device; refusing to write to it";
        return false;
    }

    if (! checkReplaceable (path, target, info, replaceable, kind, error))
        return false;
    existing.replaced = info;
    return true;
}

// The mode a new file gets from the process's umask.
mode_t newFileMode()
{
    const auto mask = ::umask (0);
    ::umask (mask);
    return 0666 & ~mask;
}
} // namespace

std::unique_ptr<OutputFile> OutputFile::prepare (const juce::String& path,
                                                 const std::vector<FileId>& inputs,
                                                 const std::function<bool (int fd)>& replaceable,
                                                 const juce::String& kind,
                                                 juce::String& error)
{
    std::unique_ptr<OutputFile> output (new OutputFile());
    output->displayName = path == "-" ? juce::String ("standard output") : path;
    output->target = path;
    ExistingOutput existing;

    if (path == "-")
    {
        if (! checkStandardOutput (inputs, error))
            return nullptr;
        output->standardOutput = existing.streamed = true;
    }
    else if (! followLink (path, output->target, error) || ! checkExisting (path, output->target, inputs, replaceable, kind, existing, error))
        return nullptr;

    output->streamed = existing.streamed;
    if (output->streamed ? ! output->openUnnamedFile (error)
                         : ! output->openTemporaryBeside (path, error) || ! output->keepModeAndOwner (path, existing.replaced, error))
        return nullptr;
    return output;
}

bool OutputFile::openUnnamedFile (juce::String& error)
{
    // The result is made complete in an unnamed file first; a stream cannot take back a header.
    const auto directory = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();
    fd = ::open (directory.toRawUTF8(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        error = "cannot make a temporary file in " + directory + ": " + reason (errno);
        return false;
    }
    return true;
}

bool OutputFile::openTemporaryBeside (const juce::String& path, juce::String& error)
{
    const juce::File file (target);
    auto pattern = file.getParentDirectory().getChildFile ("." + file.getFileName() + ".vorlix-XXXXXX").getFullPathName();
    std::vector<char> name (pattern.toRawUTF8(), pattern.toRawUTF8() + pattern.getNumBytesAsUTF8() + 1);

    // Blocked signals between the creation and the registration leave no window for a stray file.
    sigset_t all, previous;
    sigfillset (&all);
    ::sigprocmask (SIG_BLOCK, &all, &previous);
    fd = ::mkostemp (name.data(), O_CLOEXEC);
    const auto creationError = errno;
    if (fd >= 0)
    {
        temporary = juce::String::fromUTF8 (name.data());
        cleanupSlot = registerCleanup (temporary);
    }
    ::sigprocmask (SIG_SETMASK, &previous, nullptr);

    if (fd < 0)
    {
        error = "cannot write beside " + path + ": " + reason (creationError);
        return false;
    }
    return true;
}

bool OutputFile::keepModeAndOwner (const juce::String& path, const std::optional<struct stat>& replaced, juce::String& error)
{
    // A replaced file keeps its mode and, where allowed, its owner; a new one gets the usual mode.
    const auto mode = replaced.has_value() ? (mode_t) (replaced->st_mode & 07777) : newFileMode();
    if (::fchmod (fd, mode) != 0)
    {
        error = "cannot set the mode of " + temporary + ": " + reason (errno);
        return false;
    }
    if (replaced.has_value() && (replaced->st_uid != ::geteuid() || replaced->st_gid != ::getegid()))
        if (::fchown (fd, replaced->st_uid, replaced->st_gid) != 0 && ::geteuid() == 0)
        {
            error = "cannot keep the owner of " + path + ": " + reason (errno);
            return false;
        }
    return true;
}

OutputFile::~OutputFile()
{
    // Already -1 if commit has closed the file.
    if (fd >= 0)
        ::close (fd);
    if (! committed && temporary.isNotEmpty())
        ::unlink (temporary.toRawUTF8());
    // Comes after the unlink, so a signal in between still finds the name registered. The slot is
    // free for another file from here on.
    unregisterCleanup (cleanupSlot);
}

bool OutputFile::commit (juce::String& error)
{
    if (! streamed)
    {
        // The data must reach the disk before the rename, or a crash could leave the target's name
        // on an incomplete file.
        if (::fsync (fd) != 0)
        {
            error = "cannot write " + displayName + ": " + reason (errno);
            return false;
        }
        const auto closed = ::close (fd);
        // Cleared before the result is checked: the descriptor is gone even if close reports an
        // error, and the destructor must not close that number again.
        fd = -1;
        if (closed != 0)
        {
            error = "cannot write " + displayName + ": " + reason (errno);
            return false;
        }
        // The rename swaps the file in one step, so a reader opening the target gets either the
        // old content or the complete new one.
        if (::rename (temporary.toRawUTF8(), target.toRawUTF8()) != 0)
        {
            error = "cannot move the result to " + displayName + ": " + reason (errno);
            return false;
        }
        // From here the temporary name no longer exists and the destructor has nothing to unlink.
        // A directory that cannot be opened or synced below does not turn the result into a
        // failure.
        committed = true;

        // The rename lasts through a crash only once the directory is synced too.
        const auto directory = ::open (juce::File (target).getParentDirectory().getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory >= 0)
        {
            ::fsync (directory);
            ::close (directory);
        }
        return true;
    }

    // Opened without O_CREAT, since prepare found the FIFO or device in place. Opening a FIFO for
    // writing waits until something reads from it.
    const auto destination = standardOutput ? 1 : ::open (target.toRawUTF8(), O_WRONLY | O_CLOEXEC);
    if (destination < 0)
    {
        error = "cannot write " + displayName + ": " + reason (errno);
        return false;
    }

    std::array<char, 65536> buffer;
    // Writing has left the file offset at the end, so without the rewind the first read would
    // return nothing.
    auto failure = ::lseek (fd, 0, SEEK_SET) < 0 ? errno : 0;
    while (failure == 0)
    {
        const auto got = ::read (fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            failure = got < 0 ? errno : 0;
            break;
        }
        // An error ends the loop through its condition, but what was already sent to the stream
        // cannot be taken back.
        failure = writeFully (destination, buffer.data(), (size_t) got);
    }

    // A late write error may show only at close, but it must not replace an earlier failure.
    // Standard output is left open.
    if (! standardOutput && ::close (destination) != 0 && failure == 0)
        failure = errno;

    if (failure != 0)
    {
        error = "cannot write " + displayName + ": " + reason (failure);
        return false;
    }
    committed = true;
    return true;
}
} // namespace vorlix::host
