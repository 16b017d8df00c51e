// SPDX-License-Identifier: GPL-3.0-or-later
// vorlix-host against what comes from outside: hostile sound files, options, output paths, a full
// disk, signals and an X server that does not answer. Each row says the exit status, the message
// and the files left behind.

#include "TestEnvironment.h"

#include <PluginHost.h>

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using vorlix::test::bundlePath;
using vorlix::test::fileFromEnvironment;

// Starts the built host as a child process and judges it by its exit status, its two output
// streams and the names left in a folder. The tests assemble inputs byte by byte with the WAV
// helpers, launch the host through run, or through Child where they must act while it is alive,
// and work in a folder the Hostile fixture makes for each test. Both paths here are set during
// static initialisation, before a test body runs, so a wrong value shows up only when SetUp checks
// them.
const juce::File hostExe = fileFromEnvironment ("VORLIX_HOST");
const juce::File bundle = bundlePath();

//==================================================================================================
// A child process with its own standard streams and environment changes (a value of nullopt
// unsets the variable).
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Owns one started process, the write end of its standard input and a thread that collects its
// output. The order of use is construct, writeStdin, closeStdin, wait, and only then the public
// result fields. The destructor kills a child that was not waited for, so an ASSERT that leaves a
// test early leaves no process behind.
class Child
{
public:
    // Each entry in environment replaces or removes one inherited variable; the others pass
    // through unchanged. args[0] must be a full path, because execve does not search PATH.
    Child (const std::vector<std::string>& args, const Environment& environment = {})
    {
        // Index 0 of a pipe is the read end and 1 the write end, so the child reads in[0] and
        // writes outPipe[1] and errPipe[1], while this process keeps the opposite ends.
        int in[2], outPipe[2], errPipe[2];
        // O_CLOEXEC closes the original descriptors at exec. Without it the child would hold its
        // own copy of in[1] and never see the end of its standard input after closeStdin. The
        // copies dup2 makes on 0, 1 and 2 do not carry the flag and so survive.
        if (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (outPipe, O_CLOEXEC) != 0 || ::pipe2 (errPipe, O_CLOEXEC) != 0)
            return;

        // Everything the child needs is made before the fork: between fork and exec only
        // async-signal-safe calls are allowed in a process with threads.
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            const std::string variable (*entry);
            // The name is what stands before the first '=', so a value that itself contains '='
            // does not confuse the comparison.
            const auto name = variable.substr (0, variable.find ('='));
            // An inherited variable that is about to be changed is dropped here, and added again
            // below only if it has a value. With DISPLAY=:0 inherited, a change to \":99\" gives
            // just DISPLAY=:99, not two entries, and a change to nullopt gives none.
            if (std::none_of (environment.begin(), environment.end(), [&] (const auto& change)
                              {
                                  return change.first == name;
                              }))
                variables.push_back (variable);
        }
        for (const auto& [name, value] : environment)
            if (value.has_value())
                variables.push_back (name + "=" + *value);
        // These vectors hold bare pointers into variables and arguments, so neither of those may
        // grow or be modified from here until the exec. Both lists end in a null pointer, which is
        // how execve finds their length.
        std::vector<char*> envp, argv;
        for (auto& variable : variables)
            envp.push_back (variable.data());
        envp.push_back (nullptr);
        // A copy, because execve wants pointers to non-const char and args is const.
        std::vector<std::string> arguments (args);
        for (auto& arg : arguments)
            argv.push_back (arg.data());
        argv.push_back (nullptr);

        // The child's branch ends in execve or _exit and never returns into the test. Exit code
        // 127 therefore means that the program could not be started; _exit skips the exit handlers
        // and buffered output copied from the parent.
        pid = ::fork();
        if (pid == 0)
        {
            // The test ignores SIGPIPE for its own writes; the child must not inherit that.
            ::signal (SIGPIPE, SIG_DFL);
            ::dup2 (in[0], 0);
            ::dup2 (outPipe[1], 1);
            ::dup2 (errPipe[1], 2);
            ::execve (argv[0], argv.data(), envp.data());
            ::_exit (127);
        }

        ::close (in[0]);
        ::close (outPipe[1]);
        ::close (errPipe[1]);
        // The parent has just closed the child's ends. Had it kept the write ends of the output
        // pipes, collect would never read an end of file and wait would block in its join.
        stdinFd = in[1];
        stdoutFd = outPipe[0];
        stderrFd = errPipe[0];
        // Started after stdoutFd and stderrFd are set, since collect reads them at once. Draining
        // both streams in the background keeps the child from blocking on a full output pipe while
        // the test is still writing to its standard input.
        reader = std::thread ([this]
                              {
                                  collect();
                              });
    }

    ~Child()
    {
        // Closed first, so that a child waiting for input sees its end.
        closeStdin();
        // finished guards against signalling a process ID that has already been reaped and may
        // belong to another process by now.
        if (pid > 0 && ! finished)
        {
            ::kill (pid, SIGKILL);
            wait();
        }
        // A std::thread that is still joinable when destroyed ends the program, so the join is
        // needed even where wait did not run.
        if (reader.joinable())
            reader.join();
    }

    // Writes as much as the child takes and reports no failure. A host that refuses its arguments
    // may exit without reading its input; the write then fails with EPIPE and the test goes on to
    // judge the exit status.
    void writeStdin (const std::string& bytes)
    {
        // A reader that has gone away must not end the test process.
        ::signal (SIGPIPE, SIG_IGN);
        size_t done = 0;
        while (done < bytes.size())
        {
            // A write to a pipe may take only part of the bytes, so the loop continues from the
            // count done so far.
            const auto n = ::write (stdinFd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += (size_t) n;
        }
    }

    void closeStdin()
    {
        // The -1 set below makes a second call do nothing, which matters because the destructor
        // calls this again after a test has done so.
        if (stdinFd >= 0)
            ::close (stdinFd);
        stdinFd = -1;
    }

    // Waits up to limit; a child still running then is killed and reported as timed out.
    void wait (int limitMilliseconds = 60000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) limitMilliseconds;
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, so the loop polls every 5 ms
        // and can keep to its limit.
        while (::waitpid (pid, &status, WNOHANG) == 0)
        {
            if (juce::Time::getMillisecondCounter() > end)
            {
                // After the kill a blocking waitpid reaps the child and fills status. A timed-out
                // child thus ends with signal 9 and an exitCode still at -1, so a check for exit
                // code 0 fails as well.
                timedOut = true;
                ::kill (pid, SIGKILL);
                ::waitpid (pid, &status, 0);
                break;
            }
            juce::Thread::sleep (5);
        }
        finished = true;
        // Exactly one of the two cases applies to an ended process, so either exitCode or signal
        // keeps its initial value.
        if (WIFEXITED (status))
            exitCode = WEXITSTATUS (status);
        if (WIFSIGNALED (status))
            signal = WTERMSIG (status);
        // The join makes out and err complete and free of concurrent access. It returns once both
        // pipes are at their end, which needs each process holding a write end to have closed it,
        // not only the direct child.
        if (reader.joinable())
            reader.join();
    }

    pid_t pid = -1;
    // -1 is not a value a normal exit can give, and 0 is not a signal, so both stand for \"did not
    // happen\".
    int exitCode = -1, signal = 0;
    bool timedOut = false, finished = false;
    // Filled by the reader thread without a lock; read them only after wait has returned.
    std::string out, err;

private:
    // Runs on the reader thread until both streams are at their end. One poll serves both, so a
    // child that fills one stream while the other stays silent does not stall.
    void collect()
    {
        pollfd fds[2] = { { stdoutFd, POLLIN, 0 }, { stderrFd, POLLIN, 0 } };
        std::string* targets[2] = { &out, &err };
        int open = 2;
        while (open > 0)
        {
            if (::poll (fds, 2, -1) < 0 && errno != EINTR)
                break;
            // POLLHUP counts as readable, because a pipe whose writer has closed may report it
            // without POLLIN. The read then returns first any bytes left over and at last 0, which
            // is the only normal way a stream is retired.
            for (int i = 0; i < 2; ++i)
                if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0)
                {
                    char buffer[65536];
                    const auto n = ::read (fds[i].fd, buffer, sizeof (buffer));
                    if (n > 0)
                        targets[i]->append (buffer, (size_t) n);
                    else
                    {
                        ::close (fds[i].fd);
                        // poll ignores an entry with a negative descriptor and the loop above
                        // skips it, so the other stream goes on alone.
                        fds[i].fd = -1;
                        --open;
                    }
                }
        }
    }

    // The reader thread closes the two output descriptors itself; stdinFd belongs to the thread
    // that runs the test.
    int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
    std::thread reader;
};

// What remains of a Child after it has ended, copied out so that tests need not keep the process
// object.
struct Result
{
    int exitCode = -1, signal = 0;
    bool timedOut = false;
    std::string out, err;
};

// Runs the host with args to its end; the host's own path is put in front as argv[0]. It returns
// only after the child has ended or limit has passed, so a test that must act on a running host
// uses Child itself.
Result run (std::vector<std::string> args, const std::string& input = {}, const Environment& environment = {}, int limit = 60000)
{
    args.insert (args.begin(), hostExe.getFullPathName().toStdString());
    Child child (args, environment);
    // The whole input goes in before the pipe is closed, and the close comes before the wait: a
    // host reading \"-\" waits for the end of its input, and would otherwise run into the limit.
    child.writeStdin (input);
    child.closeStdin();
    child.wait (limit);
    // The values are matched to Result by position, so this list must keep the order of its
    // fields.
    return { child.exitCode, child.signal, child.timedOut, child.out, child.err };
}

//==================================================================================================
// WAV files byte by byte, for the hostile ones that no writer makes.
std::string le16 (int v)
{
    // Masking takes the two's complement bytes, so negative samples work too: 1000 (0x03E8) gives
    // E8 03, and -16 gives F0 FF.
    return { (char) (v & 0xFF), (char) ((v >> 8) & 0xFF) };
}

std::string le32 (std::uint32_t v)
{
    // Lowest byte first: 48000 (0xBB80) gives 80 BB 00 00.
    return { (char) (v & 0xFF), (char) ((v >> 8) & 0xFF), (char) ((v >> 16) & 0xFF), (char) ((v >> 24) & 0xFF) };
}

// Makes one RIFF chunk. A given size changes only the number in the header, never the data, which
// is how the tests build headers that lie.
std::string chunk (const std::string& id, const std::string& data, std::optional<std::uint32_t> size = std::nullopt)
{
    // RIFF chunks start on even offsets, so data of odd length gets a zero byte after it. The size
    // field does not count that byte.
    return id + le32 (size.value_or ((std::uint32_t) data.size())) + data + (data.size() % 2 != 0 ? std::string (1, '\0') : "");
}

// The rate is fixed at 48000. blockAlign is passed in rather than computed from channels and bits,
// so that 12 valid bits can sit in 2-byte containers; the byte rate follows from it, 96000 for
// 16-bit mono.
std::string fmtChunk (int tag, int channels, int bits, int blockAlign)
{
    return chunk ("fmt ", le16 (tag) + le16 (channels) + le32 (48000) + le32 ((std::uint32_t) (48000 * blockAlign)) + le16 (blockAlign) + le16 (bits));
}

std::string riff (const std::string& body, std::optional<std::uint32_t> size = std::nullopt)
{
    // The RIFF size counts the four letters \"WAVE\" and the body, but not the eight bytes before
    // them. For goodWav the body is 24 bytes of format and 28 of data, so the field holds 56 and
    // the file has 64 bytes.
    return "RIFF" + le32 (size.value_or ((std::uint32_t) (4 + body.size()))) + "WAVE" + body;
}

// Ten 16-bit mono frames, 0, 1000, ..., 9000.
std::string tenFrames()
{
    std::string data;
    for (int i = 0; i < 10; ++i)
        data += le16 (1000 * i);
    return data;
}

// The plain valid input: tag 1 (PCM), mono, 16 bits, 20 bytes of samples.
std::string goodWav()
{
    return riff (fmtChunk (1, 1, 16, 2) + chunk ("data", tenFrames()));
}

// A file that cannot be loaded gives an empty string, the same as an empty file. The test of the
// size keeps a null data pointer away from the string constructor.
std::string readBytes (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return bytes.getSize() == 0 ? std::string() : std::string (static_cast<const char*> (bytes.getData()), bytes.getSize());
}

void writeFile (const juce::File& file, const std::string& bytes)
{
    // juce::FileOutputStream continues at the end of an existing file instead of truncating it, so
    // the old file has to go first. This also means a new file with default permissions: set modes
    // and owners after this call.
    file.deleteFile();
    juce::FileOutputStream stream (file);
    // ASSERT_TRUE returns only from this function, and needs it to return void. The test that
    // called it carries on, though marked as failed.
    ASSERT_TRUE (stream.openedOk()) << file.getFullPathName();
    stream.write (bytes.data(), bytes.size());
}

// The float samples of a rendered file, channel after channel, or nothing if it is not readable.
std::optional<std::vector<float>> readSamples (const juce::File& file)
{
    juce::WavAudioFormat wav;
    // release hands the stream to the reader, and true has it deleted if the bytes are not a WAV
    // file.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return std::nullopt;
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    std::vector<float> samples;
    // The channels follow one another and are not interleaved, so the size is channels times
    // frames: 10 for a mono render of goodWav.
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        samples.insert (samples.end(), buffer.getReadPointer (ch), buffer.getReadPointer (ch) + buffer.getNumSamples());
    return samples;
}

// Names of files and folders directly in dir, sorted so that they can be compared with a fixed
// list. A list of expected names must be in the same byte order, for example \"--out.wav\" before
// \"in.wav\".
std::vector<std::string> namesIn (const juce::File& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : juce::RangedDirectoryIterator (dir, false, "*", juce::File::findFilesAndDirectories))
        names.push_back (entry.getFile().getFileName().toStdString());
    std::sort (names.begin(), names.end());
    return names;
}

bool isOneLine (const std::string& text)
{
    // True when the first newline is also the last character, so text without a newline at its end
    // fails. The test for empty text is needed: for size 0, size() - 1 wraps round to the value of
    // npos, and the comparison would hold.
    return ! text.empty() && text.find ('\n') == text.size() - 1;
}

// Gives each test a folder of its own. The tests compare the complete list of names in it, so a
// forgotten temporary file fails them; anything a test adds there has to appear in its expected
// list.
class Hostile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The ASSERTs stop the test before its body runs, so a missing environment setting gives
        // one clear message instead of a table of failed rows.
        ASSERT_TRUE (hostExe.existsAsFile()) << "VORLIX_HOST does not name the vorlix-host executable";
        ASSERT_TRUE (bundle.isDirectory()) << "VORLIX_VST3 does not name the built bundle";
        dir = vorlix::test::makeOwnFolder ("vorlix-hostile");
        ASSERT_TRUE (dir.isDirectory());
    }

    void TearDown() override { dir.deleteRecursively(); }

    std::string path (const char* name) const { return dir.getChildFile (name).getFullPathName().toStdString(); }

    juce::File dir;
    const std::string vst3 = bundle.getFullPathName().toStdString();
};
} // namespace

//==================================================================================================
// The WAV reader: what is there is read, up to the end of the data; what cannot be read correctly
// is refused with one line; nothing is padded, invented or left behind.
TEST_F (Hostile, WavReaderTable)
{
    // Each label chunk has an 8-byte header and 4 bytes of data, so the list comes to 131,072
    // times 12, about 1.5 MB that the reader must get past before it reaches the samples.
    std::string labels;
    for (std::uint32_t i = 0; i < 131072; ++i)
        labels += chunk ("labl", le32 (i));
    // Twelve valid bits stand in the upper part of a 16-bit container, so these values are
    // multiples of 16. The row expects them scaled by 32768 like ordinary 16-bit samples: 32752
    // becomes 32752 / 32768.
    std::string twelveBits = le16 (16) + le16 (-16) + le16 (32752) + le16 (-32768);

    struct Case
    {
        const char* what;
        std::string bytes;
        int exitCode;
        const char* message;         // in standard error; empty for none
        std::vector<float> expected; // the output's samples, with the plug-in bypassed
    };

    // Multiples of 1000 divided by 32768 are exact in a float, and --bypass keeps the plug-in from
    // changing them, so the test can compare for equality without a tolerance.
    std::vector<float> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back ((float) (1000 * i) / 32768.0f);

    // Sizes given as a last argument are false on purpose. 2000 stands over 20 real bytes, so the
    // samples end early; the RIFF size 28 covers only \"WAVE\" and the 24-byte format chunk; the
    // bext chunk claims nearly 4 GB, so the real data chunk lies inside its claimed extent and is
    // not found. For three channels, 18 bytes make three whole frames, which leaves the channel
    // count as the reason for the refusal.
    const Case cases[] = {
        { "a whole file", goodWav(), 0, "", ten },
        { "a data chunk cut short", riff (fmtChunk (1, 1, 16, 2) + chunk ("data", tenFrames(), 2000)), 0, "ends before the end its header gives", ten },
        { "the sizes a writer to a pipe leaves", riff (fmtChunk (1, 1, 16, 2) + chunk ("data", tenFrames(), 0xFFFFFFFFu), 0xFFFFFFFFu), 0, "", ten },
        { "a RIFF size that ends before the data", riff (fmtChunk (1, 1, 16, 2) + chunk ("data", tenFrames()), 28), 0, "", ten },
        { "12 valid bits in 16-bit containers", riff (fmtChunk (1, 1, 12, 2) + chunk ("data", twelveBits)), 0, "", { 16 / 32768.0f, -16 / 32768.0f, 32752 / 32768.0f, -1.0f } },
        { "131,072 empty labels", riff (fmtChunk (1, 1, 16, 2) + chunk ("LIST", "adtl" + labels) + chunk ("data", tenFrames())), 0, "", ten },
        { "no frames", riff (fmtChunk (1, 1, 16, 2) + chunk ("data", "")), 0, "", {} },
        { "the data before the format", riff (chunk ("data", tenFrames()) + fmtChunk (1, 1, 16, 2)), 1, "No 'data' chunk", {} },
        { "a float tag with 16 bits", riff (fmtChunk (3, 1, 16, 2) + chunk ("data", tenFrames())), 1, "can be read", {} },
        { "a bext chunk claiming 4 GB", riff (fmtChunk (1, 1, 16, 2) + "bext" + le32 (0xFFFFFFF0u) + std::string (16, '\0') + chunk ("data", tenFrames())), 1, "No 'data' chunk", {} },
        { "three channels", riff (fmtChunk (1, 3, 16, 6) + chunk ("data", tenFrames().substr (0, 18))), 1, "3 channels", {} },
        { "an empty file", "", 1, "can be read", {} },
        { "text", "RIFF but not really a wave file", 1, "can be read", {} },
    };

    // Each row runs twice, since a pipe cannot be sought in as a file can; both ways must give the
    // same status, message and samples.
    for (const auto& c : cases)
        for (const bool fromStandardInput : { false, true })
        {
            SCOPED_TRACE (std::string (c.what) + (fromStandardInput ? " (standard input)" : ""));
            const auto in = dir.getChildFile ("in.wav");
            // Written for the standard input run as well, though the host does not read it then,
            // so that both runs expect the same names in the folder.
            writeFile (in, c.bytes);
            const auto out = dir.getChildFile ("out.wav");
            // An output left by the previous row would otherwise pass for the result of this one.
            out.deleteFile();

            const auto result = fromStandardInput ? run ({ "render", vst3, "-", path ("out.wav"), "--bypass", "--quiet" }, c.bytes)
                                                  : run ({ "render", vst3, path ("in.wav"), path ("out.wav"), "--bypass", "--quiet" });
            EXPECT_EQ (result.exitCode, c.exitCode) << result.err;
            EXPECT_EQ (result.out, "");
            // An empty message demands complete silence. Otherwise the text is looked for anywhere
            // in standard error, which must still be a single line.
            if (*c.message == 0)
            {
                EXPECT_EQ (result.err, "");
            }
            else
            {
                EXPECT_NE (result.err.find (c.message), std::string::npos) << result.err;
                EXPECT_TRUE (isOneLine (result.err)) << result.err;
            }

            if (c.exitCode == 0)
            {
                EXPECT_EQ (namesIn (dir), (std::vector<std::string> { "in.wav", "out.wav" }));
                const auto samples = readSamples (out);
                ASSERT_TRUE (samples.has_value());
                EXPECT_EQ (*samples, c.expected);
            }
            else
            {
                // A refused input leaves no output at all, neither an empty file nor a partial
                // one.
                EXPECT_EQ (namesIn (dir), (std::vector<std::string> { "in.wav" }));
            }
        }
}

// A file that stops decoding part way, or whose decoder meets a damaged frame and goes past it, is
// an error, not the end of the input: a render of part of it must not replace anything and pass
// for a whole one. One bit flipped inside a FLAC frame fails the frame's CRC; libsndfile skips to
// the next frame it finds and returns no error of its own.
TEST_F (Hostile, ReadErrorPartWay)
{
    // One second of a sine near 440 Hz: 0.0576 radians a sample times 48000 samples is about 2765,
    // or 440 turns. It is encoded by the host itself, so the test needs no FLAC encoder.
    std::string tone;
    for (int i = 0; i < 48000; ++i)
        tone += le16 ((int) (12000.0 * std::sin (0.0576 * i)));
    writeFile (dir.getChildFile ("tone.wav"), riff (fmtChunk (1, 1, 16, 2) + chunk ("data", tone)));
    const auto encoded = run ({ "render", vst3, path ("tone.wav"), path ("tone.flac"), "--bypass", "--quiet" });
    ASSERT_EQ (encoded.exitCode, 0) << encoded.err;

    juce::MemoryBlock flac;
    ASSERT_TRUE (dir.getChildFile ("tone.flac").loadFileAsData (flac));
    // Guarantees room for the damage below: half of more than 8192 bytes leaves over 4096 after
    // the middle, and 2000 are overwritten.
    ASSERT_GT (flac.getSize(), 8192u);
    // One frame of value 7, which no render of the one-second tone can equal, so an untouched
    // output is easy to tell from a replaced one.
    const auto oldWav = riff (fmtChunk (1, 1, 16, 2) + chunk ("data", le16 (7)));

    struct Case
    {
        const char* name;
        std::function<void (unsigned char*, size_t)> damage;
    };
    // where is a fraction of the file's length and must stay below 1, or the index would fall past
    // the last byte. Flipping with exclusive-or changes the byte whatever it held, which
    // overwriting with a fixed value would not ensure.
    const auto flipBit = [] (double where, int bit)
    {
        return [where, bit] (unsigned char* bytes, size_t size)
        {
            bytes[(size_t) (where * (double) size)] ^= (unsigned char) (1 << bit);
        };
    };
    const Case cases[] = {
        { "2000 bytes overwritten", [] (unsigned char* bytes, size_t size)
          {
              for (size_t i = size / 2; i < size / 2 + 2000; ++i)
                  bytes[i] = (unsigned char) (i * 37);
          } },
        { "one bit at an eighth", flipBit (0.125, 0) },
        { "one bit at a fifth", flipBit (0.2, 3) },
        { "one bit at a third", flipBit (0.33, 0) },
        { "one bit at the half", flipBit (0.5, 4) },
        { "one bit at two thirds", flipBit (0.66, 7) },
        { "one bit near the end", flipBit (0.95, 1) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each row damages a fresh copy, so the faults do not add up and flac stays whole.
        juce::MemoryBlock broken (flac);
        c.damage (static_cast<unsigned char*> (broken.getData()), broken.getSize());
        ASSERT_TRUE (dir.getChildFile ("broken.flac").replaceWithData (broken.getData(), broken.getSize()));
        writeFile (dir.getChildFile ("out.wav"), oldWav);

        const auto result = run ({ "render", vst3, path ("broken.flac"), path ("out.wav"), "--bypass", "--quiet" });
        EXPECT_EQ (result.exitCode, 1) << result.err;
        EXPECT_NE (result.err.find ("cannot read"), std::string::npos) << result.err;
        EXPECT_TRUE (isOneLine (result.err)) << result.err;
        EXPECT_EQ (namesIn (dir), (std::vector<std::string> { "broken.flac", "out.wav", "tone.flac", "tone.wav" }));
        // Compared inside EXPECT_TRUE, so a failure prints the sentence and not the bytes of both
        // files.
        EXPECT_TRUE (readBytes (dir.getChildFile ("out.wav")) == oldWav) << "the old output was replaced";
    }

    // The undamaged file still renders.
    const auto whole = run ({ "render", vst3, path ("tone.flac"), path ("out.wav"), "--bypass", "--quiet" });
    // Shows that the failures above come from the damage and not from FLAC input as such.
    EXPECT_EQ (whole.exitCode, 0) << whole.err;
    EXPECT_EQ (whole.err, "");
}

//==================================================================================================
// The command line: conventions, contradictions and look-alike IDs.
TEST_F (Hostile, OptionsTable)
{
    writeFile (dir.getChildFile ("in.wav"), goodWav());

    struct Case
    {
        // inStdout and inStderr differ when empty: an empty inStderr demands that nothing was
        // written, while an empty inStdout is found in any text and so checks nothing.
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        const char* inStdout;
        const char* inStderr;
        std::vector<std::string> files;
    };

    const auto in = path ("in.wav"), out = path ("out.wav");
    const std::vector<std::string> onlyInput { "in.wav" }, both { "in.wav", "out.wav" };

    // The look-alike row rests on a hash that multiplies by 31: \"Ah\" gives 65 * 31 + 104 = 2119
    // and \"BI\" gives 66 * 31 + 73 = 2119, and the remaining characters are the same. The host
    // has to compare the ID's text, or it would set the wrong parameter. In the two contradiction
    // rows the later option wins, with a warning and exit code 0.
    const Case cases[] = {
        { "--help", { "--help" }, 0, "usage:", "", onlyInput },
        { "-h after a command", { "render", vst3, "-h" }, 0, "--quiet", "", onlyInput },
        { "--version", { "--version" }, 0, "vorlix-host 1.", "", onlyInput },
        { "no command", {}, 2, "", "usage:", onlyInput },
        { "an unknown option", { "render", vst3, in, out, "--loud" }, 1, "", "unknown option --loud", onlyInput },
        // "AhT 8" has the 31-bit hash of "BIT 8", which the plug-in's wrapper numbers parameters by.
        { "a look-alike ID", { "render", vst3, in, out, "--set", "AhT 8=2" }, 1, "", "unknown parameter ID \"AhT 8\"", onlyInput },
        { "an ID in other letter case", { "render", vst3, in, out, "--set", "bit 8=2" }, 1, "", "unknown parameter ID", onlyInput },
        { "--signed then --unsigned", { "render", vst3, in, out, "--signed", "--unsigned" }, 0, "mode = unsigned", "warning: --unsigned contradicts --signed", both },
        { "an ID set twice", { "render", vst3, in, out, "--set", "BLEND=0.5", "--set", "BLEND=0.25" }, 0, "BLEND = 0.250", "warning: \"BLEND\" is set twice", both },
        { "--quiet", { "render", vst3, in, out, "--quiet" }, 0, "", "", both },
        { "-- before an output named like an option", { "render", vst3, in, "--", "--out.wav" }, 0, "output: ", "", { "--out.wav", "in.wav" } },
        { "a missing input, with its reason", { "render", vst3, path ("none.wav"), out }, 1, "", "No such file or directory", onlyInput },
        { "IN and --preset both standard input", { "render", vst3, "-", out, "--preset", "-" }, 1, "", "both be standard input", onlyInput },
        { "info names the IDs", { "info", vst3 }, 0, "PRE GAIN", "", onlyInput },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Both possible outputs are removed, because rows differ in which one they make and the
        // list of names is compared exactly.
        dir.getChildFile ("out.wav").deleteFile();
        dir.getChildFile ("--out.wav").deleteFile();

        // The working folder is dir, for the relative output name.
        std::vector<std::string> args { "/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.getFullPathName().toStdString(), hostExe.getFullPathName().toStdString() };
        // The shell takes the folder as $0 and the host with its arguments as \"$@\", so no
        // argument is parsed as shell text. exec puts the host in the shell's place, so the status
        // seen is the host's own.
        args.insert (args.end(), c.args.begin(), c.args.end());
        Child child (args);
        // Nothing is written to standard input in these rows; closing it gives an immediate end to
        // a host that would read it.
        child.closeStdin();
        child.wait();

        EXPECT_EQ (child.exitCode, c.exitCode) << child.err;
        EXPECT_NE (child.out.find (c.inStdout), std::string::npos) << child.out;
        if (*c.inStderr == 0)
        {
            EXPECT_EQ (child.err, "");
        }
        else
        {
            EXPECT_NE (child.err.find (c.inStderr), std::string::npos) << child.err;
        }
        // Progress is drawn only on a terminal, which standard error is not here.
        EXPECT_EQ (child.err.find ('%'), std::string::npos) << child.err;
        EXPECT_EQ (namesIn (dir), c.files);
    }

    // The result on standard output, the report on standard error.
    const auto piped = run ({ "render", vst3, in, "-", "--bypass" });
    EXPECT_EQ (piped.exitCode, 0) << piped.err;
    // With \"-\" as OUT, standard output must hold nothing but the sound file, so its first four
    // bytes are the RIFF mark and the report has to go to the other stream.
    EXPECT_EQ (piped.out.substr (0, 4), "RIFF");
    EXPECT_NE (piped.err.find ("output: standard output"), std::string::npos) << piped.err;
    writeFile (dir.getChildFile ("piped.wav"), piped.out);
    EXPECT_EQ (readSamples (dir.getChildFile ("piped.wav"))->size(), 10u);
}

//==================================================================================================
// Output paths: what is there is replaced only by a complete result of the same kind, written
// through links, streamed into FIFOs and devices, and never when it is an input or protected.
TEST_F (Hostile, OutputPathTable)
{
    const auto in = dir.getChildFile ("in.wav");
    const auto inPath = in.getFullPathName().toStdString();
    // Brings the folder back to a lone, valid in.wav before each row. The modes are opened up
    // first so that protected folders can be emptied, and links are unlinked rather than followed,
    // so that what they point to is removed only as an entry of its own.
    const auto reset = [&]
    {
        for (const auto& entry : juce::RangedDirectoryIterator (dir, false, "*", juce::File::findFilesAndDirectories))
        {
            const auto file = entry.getFile();
            ::chmod (file.getFullPathName().toRawUTF8(), 0700);
            if (file.isDirectory() && ! file.isSymbolicLink())
                file.deleteRecursively();
            else
                ::unlink (file.getFullPathName().toRawUTF8());
        }
        // The iterator lists no socket.
        ::unlink (dir.getChildFile ("out.wav").getFullPathName().toRawUTF8());
        writeFile (in, goodWav());
    };
    const auto oldWav = riff (fmtChunk (1, 1, 16, 2) + chunk ("data", le16 (7)));
    // Ten frames tell a render of goodWav from oldWav, which has one. The values are not compared,
    // since these renders run without --bypass.
    const auto isRender = [] (const juce::File& f)
    {
        return readSamples (f).has_value() && readSamples (f)->size() == 10;
    };

    // A row works in three steps: setUp prepares the place and returns the path given as OUT, the
    // host runs, and afterwards inspects what is there. The functions capture local variables by
    // reference, so the table must not outlive them.
    struct Case
    {
        const char* what;
        std::function<std::string()> setUp; // makes what is there and returns OUT
        bool preset;                        // the preset command, else render
        int exitCode;
        const char* message;
        std::function<bool()> afterwards; // what must hold of the files
        std::vector<std::string> files;
    };

    const auto out = dir.getChildFile ("out.wav");
    const auto target = dir.getChildFile ("target.wav");
    // lstat describes a link itself rather than its target, which the link rows need. The
    // structure starts out zeroed, so for a path that does not exist the S_IS... tests are false.
    const auto statOf = [] (const juce::File& f)
    {
        struct stat info
        {
        };
        ::lstat (f.getFullPathName().toRawUTF8(), &info);
        return info;
    };

    // A new file gets the mode the umask gives, not the private one of the temporary file.
    const auto processMask = ::umask (0);
    ::umask (processMask);

    const Case cases[] = {
        { "a new file", [&]
          {
              return out.getFullPathName().toStdString();
          },
          false,
          0,
          "",
          [&]
          {
              // The child inherits this process's umask, so with a mask of 022 the expected mode
              // is 0666 & ~022 = 0644. The mask 07777 brings the set-ID and sticky bits into the
              // comparison too.
              return isRender (out) && (statOf (out).st_mode & 07777) == (0666 & ~processMask);
          },
          { "in.wav", "out.wav" } },
        { "an existing file of mode 0600 keeps it", [&]
          {
              // The mode is set after the write, because writeFile deletes and recreates the file.
              writeFile (out, oldWav);
              ::chmod (out.getFullPathName().toRawUTF8(), 0600);
              return out.getFullPathName().toStdString();
          },
          false,
          0,
          "",
          [&]
          {
              return isRender (out) && (statOf (out).st_mode & 07777) == 0600;
          },
          { "in.wav", "out.wav" } },
        { "an existing file of another owner keeps it (as root)", [&]
          {
              writeFile (out, oldWav);
              // Only root may give a file to another owner. Without root the row still runs and
              // checks the render alone, as the condition in afterwards mirrors this one.
              if (::geteuid() == 0)
              {
                  EXPECT_EQ (::chown (out.getFullPathName().toRawUTF8(), 4321, 4322), 0);
              }
              return out.getFullPathName().toStdString();
          },
          false,
          0,
          "",
          [&]
          {
              return isRender (out) && (::geteuid() != 0 || (statOf (out).st_uid == 4321 && statOf (out).st_gid == 4322));
          },
          { "in.wav", "out.wav" } },
        { "a symbolic link is written through", [&]
          {
              writeFile (target, oldWav);
              // In JUCE the object is the target and the argument is the link to make, so this
              // creates out pointing to target.
              target.createSymbolicLink (out, true);
              return out.getFullPathName().toStdString();
          },
          false,
          0,
          "",
          [&]
          {
              return S_ISLNK (statOf (out).st_mode) && isRender (target);
          },
          { "in.wav", "out.wav", "target.wav" } },
        { "a link to nothing makes its target", [&]
          {
              ::symlink ("target.wav", out.getFullPathName().toRawUTF8());
              // A relative link is resolved from the folder that holds it, so the new file has to
              // appear beside out.wav and not in the host's working folder.
              return out.getFullPathName().toStdString();
          },
          false,
          0,
          "",
          [&]
          {
              return S_ISLNK (statOf (out).st_mode) && isRender (target);
          },
          { "in.wav", "out.wav", "target.wav" } },
        { "a FIFO gets the result streamed", [&]
          {
              ::mkfifo (out.getFullPathName().toRawUTF8(), 0600);
              // Opening a FIFO for writing waits for a reader, so the loop below starts a reading
              // thread for this row before it runs the host.
              return out.getFullPathName().toStdString();
          },
          false,
          0,
          "",
          [&]
          {
              return S_ISFIFO (statOf (out).st_mode);
          },
          { "in.wav", "out.wav" } },
        { "a directory", [&]
          {
              out.createDirectory();
              return out.getFullPathName().toStdString();
          },
          false,
          1,
          "is a directory",
          [&]
          {
              return out.isDirectory();
          },
          { "in.wav", "out.wav" } },
        { "a socket", [&]
          {
              sockaddr_un address {};
              address.sun_family = AF_UNIX;
              auto name = out.getFullPathName().toStdString();
              // sun_path is a short fixed array. A temporary folder with a long name would be cut
              // off by the copy below, and the socket would be bound somewhere else.
              EXPECT_LT (name.size(), sizeof (address.sun_path));
              std::strncpy (address.sun_path, name.c_str(), sizeof (address.sun_path) - 1);
              const auto fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
              // bind creates the entry in the file system, and it stays after the descriptor is
              // closed. That leaves a socket with nobody listening for the host to find.
              EXPECT_EQ (::bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);
              ::close (fd);
              return name;
          },
          false,
          1,
          "is neither a regular file, a FIFO nor a character device",
          [&]
          {
              return S_ISSOCK (statOf (out).st_mode);
          },
          { "in.wav", "out.wav" } },
        { "a write-protected file", [&]
          {
              writeFile (out, oldWav);
              ::chmod (out.getFullPathName().toRawUTF8(), 0444);
              return out.getFullPathName().toStdString();
          },
          false,
          1,
          "write-protected",
          [&]
          {
              return readBytes (out) == oldWav;
          },
          { "in.wav", "out.wav" } },
        { "the input itself", [&]
          {
              // OUT is the very path given as IN, so this row has no out.wav at all. The next row
              // reaches the same file under another name, which a comparison of path strings would
              // miss.
              return inPath; // NOLINT(performance-no-automatic-move): captured, it must not move
          },
          false,
          1,
          "is also an input",
          [&]
          {
              return readBytes (in) == goodWav();
          },
          { "in.wav" } },
        { "the input through a link", [&]
          {
              in.createSymbolicLink (out, true);
              return out.getFullPathName().toStdString();
          },
          false,
          1,
          "is also an input",
          [&]
          {
              return readBytes (in) == goodWav();
          },
          { "in.wav", "out.wav" } },
        { "a preset where a render goes", [&]
          {
              // A VST3 preset file starts with the four letters \"VST3\", so these bytes look like
              // a preset by their first bytes in spite of the .wav name.
              writeFile (out, "VST3 and more");
              return out.getFullPathName().toStdString();
          },
          false,
          1,
          "is not a sound file",
          [&]
          {
              return readBytes (out) == "VST3 and more";
          },
          { "in.wav", "out.wav" } },
        { "a sound file where a preset goes", [&]
          {
              writeFile (out, oldWav);
              return out.getFullPathName().toStdString();
          },
          true,
          1,
          "is not a VST3 preset",
          [&]
          {
              return readBytes (out) == oldWav;
          },
          { "in.wav", "out.wav" } },
        { "a folder that does not exist", [&]
          {
              // The folder is missing, not only the file. afterwards has nothing to look at; the
              // list of names shows that the host did not create the folder.
              return dir.getChildFile ("none/out.wav").getFullPathName().toStdString();
          },
          false,
          1,
          "No such file or directory",
          []
          {
              return true;
          },
          { "in.wav" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        reset();
        // setUp must follow reset, which would delete what it made, and must come before the FIFO
        // test below, which looks at the result.
        const auto output = c.setUp();

        std::optional<std::string> streamed;
        std::thread fifoReader;
        // The thread reads until the host closes its end of the FIFO. streamed is written there
        // and read here only after the join, so it needs no lock.
        if (S_ISFIFO (statOf (out).st_mode))
            fifoReader = std::thread ([&]
                                      {
                                          streamed = readBytes (out);
                                      });

        // The preset command takes no sound input, only OUT, so the two command lines differ by
        // one argument.
        const auto result = c.preset ? run ({ "preset", vst3, output, "--quiet" }) : run ({ "render", vst3, inPath, output, "--quiet" });
        if (fifoReader.joinable())
            fifoReader.join();

        EXPECT_EQ (result.exitCode, c.exitCode) << result.err;
        if (*c.message == 0)
        {
            EXPECT_EQ (result.err, "");
        }
        else
        {
            EXPECT_NE (result.err.find (c.message), std::string::npos) << result.err;
            EXPECT_TRUE (isOneLine (result.err)) << result.err;
        }
        // Checked before the names, because the list alone cannot tell a kept file from a replaced
        // one of the same name.
        EXPECT_TRUE (c.afterwards());
        if (streamed.has_value())
        {
            EXPECT_EQ (streamed->substr (0, 4), "RIFF");
        }
        EXPECT_EQ (namesIn (dir), c.files) << "a temporary file left, or a file replaced by another kind";
    }

    // A character device is streamed into and stays one (our own null device, not the system's).
    reset();
    // Device 1, 3 is the null device on Linux. With a node of its own in the test folder, a host
    // that replaced the file instead of writing into it would harm only this copy, even when run
    // as root.
    const auto device = dir.getChildFile ("null");
    if (::mknod (device.getFullPathName().toRawUTF8(), S_IFCHR | 0666, makedev (1, 3)) == 0)
    {
        const auto result = run ({ "render", vst3, inPath, device.getFullPathName().toStdString(), "--quiet" });
        EXPECT_EQ (result.exitCode, 0) << result.err;
        EXPECT_TRUE (S_ISCHR (statOf (device).st_mode));
        EXPECT_EQ (namesIn (dir), (std::vector<std::string> { "in.wav", "null" }));
    }
    else
        std::cout << "(character device row skipped: mknod needs root)\n";
}

//==================================================================================================
// A full disk: a small tmpfs of the test's own. The old file stays, no temporary file remains, and
// the command fails with the reason.
TEST_F (Hostile, FullDiskTable)
{
    // The mount covers this folder alone. in.wav stays outside it in dir, so only the output
    // competes for the 64 KB. It is detached at the end, before TearDown deletes the folder.
    const auto small = dir.getChildFile ("small");
    ASSERT_TRUE (small.createDirectory());
    if (::mount ("tmpfs", small.getFullPathName().toRawUTF8(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs (" << std::strerror (errno) << "); the full-disk rows need root";

    // One second of stereo, 384 KB of output, against 64 KB of space.
    juce::AudioBuffer<float> longInput (2, 48000);
    for (int i = 0; i < 48000; ++i)
    {
        longInput.setSample (0, i, 0.5f * std::sin ((float) i * 0.01f));
        longInput.setSample (1, i, 0.25f);
    }
    const auto in = dir.getChildFile ("in.wav");
    {
        juce::WavAudioFormat wav;
        // The writer takes over the stream. The inner block matters: its end destroys the writer,
        // which completes the header and closes the file before the host reads it.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (in.createOutputStream().release(), 48000, 2, 32, {}, 0));
        ASSERT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (longInput, 0, 48000);
    }

    const auto oldWav = riff (fmtChunk (1, 1, 16, 2) + chunk ("data", le16 (7)));
    // Begins with \"VST3\" so that the host accepts it as a preset it may replace, and the command
    // fails for lack of space rather than for the wrong kind of file.
    const auto oldPreset = std::string ("VST3 an older preset");

    struct Case
    {
        const char* what;
        bool preset;
        const char* name;
        std::string old;
        // 65536, the size of the whole tmpfs, means that no filler is written; with 0 the loops
        // below use up the space.
        size_t fillLeaving; // bytes of the tmpfs left free before the command
    };
    const Case cases[] = {
        { "a render larger than the disk", false, "out.wav", oldWav, 65536 },
        { "a preset on a full disk", true, "out.vstpreset", oldPreset, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Removes the previous row's output and filler, which gives their space back.
        for (const auto& entry : juce::RangedDirectoryIterator (small, false))
            entry.getFile().deleteFile();
        const auto out = small.getChildFile (c.name);
        // Written before the filler, while there is still room for it.
        writeFile (out, c.old);
        if (c.fillLeaving < 65536)
        {
            // Fill what is left, a page at a time, until the disk refuses.
            const auto filler = ::open (small.getChildFile ("filler").getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT, 0600);
            const std::string page (4096, 'x');
            // A write that stores only part of the page still returns more than 0, so the loop
            // ends only when the disk refuses outright. The single bytes after it take what a
            // whole page could not.
            while (::write (filler, page.data(), page.size()) > 0)
            {
            }
            while (::write (filler, page.data(), 1) > 0)
            {
            }
            ::close (filler);
        }

        const auto result = c.preset ? run ({ "preset", vst3, out.getFullPathName().toStdString(), "--quiet" })
                                     : run ({ "render", vst3, in.getFullPathName().toStdString(), out.getFullPathName().toStdString(), "--quiet" });
        EXPECT_EQ (result.exitCode, 1) << result.err;
        EXPECT_NE (result.err.find ("No space left on device"), std::string::npos) << result.err;
        EXPECT_TRUE (isOneLine (result.err)) << result.err;
        EXPECT_EQ (readBytes (out), c.old);
        auto names = namesIn (small);
        // The filler belongs to the test and not to the host. In a row without one, nothing is
        // removed.
        names.erase (std::remove (names.begin(), names.end(), "filler"), names.end());
        EXPECT_EQ (names, (std::vector<std::string> { c.name }));
    }

    ::umount2 (small.getFullPathName().toRawUTF8(), MNT_DETACH);
}

//==================================================================================================
// A signal mid-render, with the input still coming on standard input: the temporary file goes, the
// old output stays, and the signal ends the process.
TEST_F (Hostile, SignalsLeaveNoTemporaryFile)
{
    const auto out = dir.getChildFile ("out.wav");
    const auto oldWav = riff (fmtChunk (1, 1, 16, 2) + chunk ("data", le16 (7)));

    // SIGPIPE stands last because the sanitizer branch below drops it with pop_back; keep it there
    // when adding signals. The Child constructor resets it to its default in the new process,
    // since an ignored signal stays ignored across exec.
    std::vector<int> signals { SIGINT, SIGTERM, SIGHUP, SIGPIPE };
#if defined(__has_feature)
 #if __has_feature(thread_sanitizer)
    // ThreadSanitizer takes SIGPIPE for a signal of the thread's own write and never hands one sent
    // from outside to the program's handler; a real SIGPIPE comes from the program's own write.
    signals.pop_back();
 #endif
#endif

    for (const auto signal : signals)
    {
        SCOPED_TRACE (strsignal (signal));
        writeFile (out, oldWav);
        // Child is used directly, because run would close the input and wait for the end. Here the
        // input stays open after 4096 bytes of data, so the host has to wait for more and is still
        // at work when the signal comes.
        Child child ({ hostExe.getFullPathName().toStdString(), "render", vst3, "-", out.getFullPathName().toStdString(), "--quiet" });
        // A header of unknown length and a first stretch of data; the rest never comes.
        child.writeStdin (riff (fmtChunk (1, 1, 16, 2) + "data" + le32 (0xFFFFFFFFu) + std::string (4096, '\0'), 0xFFFFFFFFu));

        // Looks every 5 ms, 2000 times, so for at least 10 seconds. The name part \".vorlix-\" is
        // the only link to how the host names its temporary file; change both together.
        const auto temporaryAppears = [&]
        {
            for (int i = 0; i < 2000; ++i)
            {
                for (const auto& name : namesIn (dir))
                    if (name.find (".vorlix-") != std::string::npos)
                        return true;
                juce::Thread::sleep (5);
            }
            return false;
        };
        // Without this the signal might arrive before there was a temporary file, and the check
        // for leftovers would prove nothing.
        ASSERT_TRUE (temporaryAppears()) << "the render never made its temporary file";

        ::kill (child.pid, signal);
        child.wait();
        // This holds only if the process is ended by the signal itself. A handler that cleaned up
        // and then called exit would leave child.signal at 0.
        EXPECT_EQ (child.signal, signal) << child.err;
        EXPECT_EQ (namesIn (dir), (std::vector<std::string> { "out.wav" }));
        EXPECT_EQ (readBytes (out), oldWav);
    }
}

// A crash inside the render (a stack overflow in the main thread, from a read preloaded to recurse
// for ever): the handler runs on its own stack, removes the temporary file and hands the fault on,
// so the process still dies of it (a sanitizer's report first, in a sanitizer build) and the old
// output stays.
TEST_F (Hostile, AStackOverflowLeavesNoTemporaryFile)
{
    // Must be set: the test fails rather than skips without it.
    const char* preload = std::getenv ("VORLIX_OVERFLOWING_READ");
    ASSERT_NE (preload, nullptr) << "VORLIX_OVERFLOWING_READ must name the preloaded read";

    const auto out = dir.getChildFile ("out.wav");
    const auto oldWav = riff (fmtChunk (1, 1, 16, 2) + chunk ("data", le16 (7)));
    writeFile (out, oldWav);
    writeFile (dir.getChildFile ("in.wav"), goodWav());

    // The variables go to the host alone, so the preloaded library does not touch the test
    // process. abort_on_error=1 makes AddressSanitizer finish with abort, that is by a signal,
    // which the check on result.signal below relies on.
    const auto result = run ({ "render", vst3, path ("in.wav"), path ("out.wav"), "--quiet" }, {}, { { "LD_PRELOAD", std::string (preload) }, { "ASAN_OPTIONS", std::string ("detect_leaks=0:abort_on_error=1") } });
    EXPECT_FALSE (result.timedOut);
    // Set only in a ThreadSanitizer build, where the process ends with an exit code and
    // result.signal stays 0.
    bool sanitizerEndsTheProcess = false;
#if defined(__has_feature)
 #if __has_feature(address_sanitizer)
    EXPECT_NE (result.err.find ("AddressSanitizer: stack-overflow"), std::string::npos) << result.err;
 #endif
 #if __has_feature(thread_sanitizer)
    // ThreadSanitizer reports the overflow itself and ends the process with its own exit code.
    sanitizerEndsTheProcess = true;
    EXPECT_NE (result.err.find ("ThreadSanitizer: stack-overflow"), std::string::npos) << result.err;
 #endif
#endif
    if (! sanitizerEndsTheProcess)
    {
        // Any signal will do, since a plain build dies of the fault itself and an AddressSanitizer
        // build of its abort.
        EXPECT_NE (result.signal, 0) << "exit " << result.exitCode << ": " << result.err;
    }
    EXPECT_EQ (namesIn (dir), (std::vector<std::string> { "in.wav", "out.wav" }));
    EXPECT_TRUE (readBytes (out) == oldWav) << "the old output was replaced";
}

//==================================================================================================
// With an X server that does not answer (a stopped Xvfb of our own) on DISPLAY, or DISPLAY unset,
// the commands and the in-process host tests complete: neither the host nor the plug-in it loads
// connects. Before, each hung in XOpenDisplay.
TEST_F (Hostile, HeadlessWithAStoppedXServerOrNoDisplay)
{
    const juce::File xvfb ("/usr/bin/Xvfb");
    if (! xvfb.existsAsFile())
        GTEST_SKIP() << "no Xvfb";

    // Made without O_CLOEXEC, because Xvfb has to inherit the write end: through -displayfd it
    // picks a free display number and writes it there, followed by a newline.
    int displayPipe[2];
    ASSERT_EQ (::pipe (displayPipe), 0);
    // Converted to text before the fork, as the child should do no more than duplicate descriptors
    // and exec.
    const auto fd = std::to_string (displayPipe[1]);
    const auto devNull = ::open ("/dev/null", O_WRONLY | O_CLOEXEC);
    // A plain fork and not a Child, since the server has to go on running beside the commands and
    // be stopped and continued by signal.
    const auto server = ::fork();
    if (server == 0)
    {
        ::close (displayPipe[0]);
        ::dup2 (devNull, 1);
        ::dup2 (devNull, 2);
        ::execl ("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", (char*) nullptr);
        ::_exit (127);
    }
    ::close (devNull);
    ::close (displayPipe[1]);
    std::string number;
    char c;
    // Reading the number also waits until the server is ready to say it. The parent has closed its
    // own write end, so if Xvfb fails to start the read returns 0 and number stays empty.
    while (::read (displayPipe[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close (displayPipe[0]);
    ASSERT_FALSE (number.empty()) << "Xvfb did not start";
    // The kernel still completes connections to a stopped server's socket, but no reply ever
    // follows, so a client that connects waits for ever. At the end of the test SIGCONT goes
    // before SIGTERM, because a stopped process acts on SIGTERM only once it runs again.
    ASSERT_EQ (::kill (server, SIGSTOP), 0);

    writeFile (dir.getChildFile ("in.wav"), goodWav());
    const std::vector<std::vector<std::string>> commands {
        { "info", vst3 },
        { "render", vst3, path ("in.wav"), path ("out.wav"), "--quiet" },
        { "preset", vst3, path ("out.vstpreset"), "--quiet" },
    };

    // nullopt removes DISPLAY from the child's environment, which differs from setting it to an
    // empty text.
    for (const auto& environment : { Environment { { "DISPLAY", ":" + number } }, Environment { { "DISPLAY", std::nullopt } } })
    {
        SCOPED_TRACE (environment[0].second.value_or ("DISPLAY unset"));
        for (const auto& command : commands)
        {
            SCOPED_TRACE (command[0]);
            // Half the usual limit; a hang then shows up as timedOut and not as a test run that
            // never ends.
            const auto result = run (command, {}, environment, 30000);
            EXPECT_FALSE (result.timedOut) << "hung, as on an X connection";
            EXPECT_EQ (result.exitCode, 0) << result.err;
        }

        // The in-process tests load the bundle here, without windows, as every test that opens none.
        Child self ({ juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString(),
                      "--gtest_filter=State.RoundTrip*:Parameters.*" },
                    environment);
        // This child is the test program itself, restarted. The filter selects only tests from
        // other groups, so it does not start the Hostile tests again.
        self.closeStdin();
        self.wait (60000);
        EXPECT_FALSE (self.timedOut) << "hung, as on an X connection";
        EXPECT_EQ (self.exitCode, 0) << self.out;
    }

    ::kill (server, SIGCONT);
    ::kill (server, SIGTERM);
    ::waitpid (server, nullptr, 0);
}

//==================================================================================================
// An X server that breaks every connection (it accepts and closes at once, as a server whose shared
// memory is not the client's ends it), on a display of the test's own: nothing that loads the
// plug-in without a window connects to it, neither vorlix-host's commands, nor the framework's
// LV2 helper that the build runs on the LV2 bundle, nor the in-process tests. (DISPLAY unset is
// display :0 to Xlib, which the test leaves alone: the run's own X server may be there.)
class BrokenXServer
{
public:
    // Listens on the abstract socket Xlib tries first for display NUMBER; false when it is taken.
    bool listen (int number)
    {
        // SOCK_CLOEXEC keeps the listening socket out of the commands the test starts.
        fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const auto name = "/tmp/.X11-unix/X" + std::to_string (number);
        // A zero first byte in sun_path marks an abstract socket, which has no entry in the file
        // system; address was zeroed, so the name starts at index 1.
        std::memcpy (address.sun_path + 1, name.data(), name.size());
        // In an abstract name each byte within the length counts, so the length must stop right
        // after the name. For number 870 the name has 19 characters, and the length is 2 for the
        // family, 1 for the zero byte and 19, together 22.
        const auto length = (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + name.size());
        // bind fails when another server has the name, which is how a used display number is
        // recognised. Resetting fd to -1 lets the caller try the next number and makes the
        // destructor do nothing.
        if (fd < 0 || ::bind (fd, reinterpret_cast<sockaddr*> (&address), length) != 0 || ::listen (fd, 16) != 0)
        {
            if (fd >= 0)
                ::close (fd);
            fd = -1;
            return false;
        }
        // Stays empty until listening has succeeded; the test's search loop stops when it is
        // filled.
        display = ":" + std::to_string (number);
        addressOf = address;
        addressLength = length;
        // Started last, once the socket listens and the address is stored.
        acceptor = std::thread ([this]
                                {
                                    for (;;)
                                    {
                                        const int client = ::accept (fd, nullptr, nullptr);
                                        // stopping is looked at after accept has returned, so the
                                        // connection that the destructor makes to wake this thread
                                        // is not counted.
                                        if (client < 0 || stopping)
                                            return;
                                        ++connections;
                                        ::close (client);
                                    }
                                });
        return true;
    }

    ~BrokenXServer()
    {
        // Without a successful listen there is no thread to join and no socket to close.
        if (fd < 0)
            return;
        // The order matters: the flag has to be set before the knock wakes the thread, and the
        // socket stays open until the join, as the thread is still using it.
        stopping = true;
        knock(); // wakes the acceptor, which sees the flag
        acceptor.join();
        ::close (fd);
    }

    // Connects as a client would: the server counts it.
    void knock() const
    {
        const int client = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes the connection from the queue, so this returns before the acceptor
        // has counted it. A caller that wants the count has to wait for it.
        EXPECT_EQ (::connect (client, reinterpret_cast<const sockaddr*> (&addressOf), addressLength), 0);
        ::close (client);
    }

    std::string display;
    // Increased on the acceptor's thread and read on the test's, hence atomic.
    std::atomic<int> connections { 0 };

private:
    int fd = -1;
    sockaddr_un addressOf {};
    socklen_t addressLength = 0;
    std::atomic<bool> stopping { false };
    std::thread acceptor;
};

TEST_F (Hostile, NothingHeadlessConnectsToABrokenXServer)
{
    BrokenXServer own;
    // Tries the numbers 870 to 999 and takes the first one that is free.
    for (int number = 870; number < 1000 && own.display.empty(); ++number)
        own.listen (number);
    ASSERT_FALSE (own.display.empty()) << "no free display number for the test's server";

    // The server counts what connects to it.
    own.knock();
    // Gives the acceptor up to about a second to count the knock.
    for (int i = 0; i < 200 && own.connections.load() == 0; ++i)
        juce::Thread::sleep (5);
    // exchange returns the count and sets it back to 0 in one step. Proving first that the server
    // counts a client is what gives the 0 expected at the end its meaning.
    ASSERT_EQ (own.connections.exchange (0), 1);

    writeFile (dir.getChildFile ("in.wav"), goodWav());
    // The LV2 part runs only when both variables are set; the other checks do not depend on it.
    const char* helper = std::getenv ("VORLIX_LV2_HELPER");
    const char* lv2 = std::getenv ("VORLIX_LV2");
    // The helper is run on a copy of the library, and the manifest is then looked for beside that
    // copy, so the built bundle is left as it was.
    const auto lv2Copy = dir.getChildFile ("lv2");
    if (helper != nullptr && lv2 != nullptr)
    {
        ASSERT_TRUE (lv2Copy.createDirectory());
        ASSERT_TRUE (juce::File (lv2).getChildFile ("libVorLIX.so").copyFileTo (lv2Copy.getChildFile ("libVorLIX.so")));
    }

    const Environment environment { { "DISPLAY", own.display } };
    for (const auto& command : std::vector<std::vector<std::string>> {
             { "info", vst3 },
             { "render", vst3, path ("in.wav"), path ("out.wav"), "--quiet" },
             { "preset", vst3, path ("out.vstpreset"), "--quiet" },
         })
    {
        SCOPED_TRACE (command[0]);
        const auto result = run (command, {}, environment, 30000);
        // A command that hangs is covered as well: it is killed at the limit and its exitCode
        // stays -1.
        EXPECT_EQ (result.exitCode, 0) << result.err;
    }

    if (helper != nullptr && lv2 != nullptr)
    {
        Child step ({ helper, lv2Copy.getChildFile ("libVorLIX.so").getFullPathName().toStdString() }, environment);
        step.closeStdin();
        step.wait (60000);
        EXPECT_EQ (step.exitCode, 0) << "the LV2 helper: " << step.err;
        EXPECT_TRUE (lv2Copy.getChildFile ("manifest.ttl").existsAsFile());
    }

    Child self ({ juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString(),
                  "--gtest_filter=State.RoundTrip*:Parameters.*" },
                environment);
    self.closeStdin();
    self.wait (60000);
    EXPECT_EQ (self.exitCode, 0) << self.out;

    // Read after the children have been waited for, while the server still listens, so connections
    // they made earlier had time to be accepted.
    EXPECT_EQ (own.connections.load(), 0) << "connected to the test's X server";
}
