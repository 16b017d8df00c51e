// Proves that processBlock, with a refresh due and without, neither allocates, nor takes a lock,
// nor makes a system call: global operator new and pthread_mutex_lock are replaced with counting
// versions, and the block runs on a thread whose seccomp filter traps every system call.
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>

namespace
{
thread_local bool counting = false;
std::atomic<int> allocations { 0 };
std::atomic<int> locks { 0 };
std::atomic<int> systemCalls { 0 };

void* countedAllocation (std::size_t size)
{
    if (counting)
        ++allocations;
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return countedAllocation (size); }
void* operator new[] (std::size_t size) { return countedAllocation (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    if (counting)
        ++allocations;
    return std::malloc (size == 0 ? 1 : size);
}
void* operator new[] (std::size_t size, const std::nothrow_t& tag) noexcept { return operator new (size, tag); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    using Lock = int (*) (pthread_mutex_t*);
    static const auto next = reinterpret_cast<Lock> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
    if (counting)
        ++locks;
    return next (mutex);
}

namespace
{
void onSystemCall (int, siginfo_t*, void*)
{
    ++systemCalls;
}

// Traps every system call of the calling thread but the two it needs to return from the signal
// handler and to end; the trapped calls fail and are counted.
bool trapSystemCalls()
{
    sock_filter filter[] = {
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (seccomp_data, nr)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 2, 0),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 1, 0),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program { (unsigned short) (sizeof (filter) / sizeof (filter[0])), filter };

    return prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl (PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The thread's malloc arena is set up on its first use, with mmap; that must happen before the
// filter, since the thread's own teardown frees memory.
void warmUpThread()
{
    void* volatile block = std::malloc (64);
    std::free (block);
}

// Trapped system calls arrive as SIGSYS, which this handler counts.
bool countTrappedSystemCalls()
{
    struct sigaction action = {};
    action.sa_sigaction = onSystemCall;
    action.sa_flags = SA_SIGINFO;
    sigemptyset (&action.sa_mask);
    return sigaction (SIGSYS, &action, nullptr) == 0;
}

struct Counts
{
    int allocations, locks, systemCalls;
};

// Processes one block of 512 stereo frames on a fresh thread with everything counted.
Counts processCounted (VorlixAudioProcessor& processor, juce::AudioBuffer<float>& buffer, bool refreshDue)
{
    allocations = 0;
    locks = 0;
    systemCalls = 0;

    juce::MidiBuffer midi;
    std::atomic<bool> done { false }, filtered { false };
    Counts result {};

    std::thread audio ([&]
                       {
                           warmUpThread();
                           filtered = trapSystemCalls();
                           counting = true;
                           processor.paramsChanged = refreshDue;
                           processor.processBlock (buffer, midi);
                           counting = false;
                           result = { allocations.load(), locks.load(), systemCalls.load() };
                           done = true;
                       });
    audio.join();

    EXPECT_TRUE (filtered.load());
    EXPECT_TRUE (done.load());
    return result;
}
} // namespace

TEST (Realtime, ProcessBlockAllocatesLocksAndCallsNothing)
{
    ASSERT_TRUE (countTrappedSystemCalls());

    VorlixAudioProcessor processor;
    processor.setPlayConfigDetails (2, 2, 48000.0, 512);
    processor.setPreGain (1.7f);
    processor.setBitSet (BitSelect::flip, 3);
    processor.setBitSet (BitSelect::clear, 6);
    processor.signedMode = true;

    juce::AudioBuffer<float> buffer (2, 512);
    for (int k = 0; k < 512; ++k)
        for (int ch = 0; ch < 2; ++ch)
            buffer.setSample (ch, k, std::sin ((float) (k + ch) * 0.01f));

    // The counters themselves must work, or zero would prove nothing.
    counting = true;
    delete new int (1);
    counting = false;
    EXPECT_EQ (allocations.load(), 1);

    for (const bool refreshDue : { true, false, true })
    {
        const auto counts = processCounted (processor, buffer, refreshDue);
        EXPECT_EQ (counts.allocations, 0) << "refresh due " << refreshDue;
        EXPECT_EQ (counts.locks, 0) << "refresh due " << refreshDue;
        EXPECT_EQ (counts.systemCalls, 0) << "refresh due " << refreshDue;
    }

    EXPECT_EQ (processor.flipMask.load(), 0x08);
    EXPECT_EQ (processor.clearMask.load(), 0x40);
}

TEST (Realtime, CountersSeeWhatTheyShouldSee)
{
    ASSERT_TRUE (countTrappedSystemCalls());

    systemCalls = 0;
    locks = 0;
    int trapped = 0, locked = 0;
    std::thread probe ([&]
                       {
                           warmUpThread();
                           ASSERT_TRUE (trapSystemCalls());
                           pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
                           counting = true;
                           pthread_mutex_lock (&mutex);
                           pthread_mutex_unlock (&mutex);
                           syscall (SYS_getpid);
                           counting = false;
                           trapped = systemCalls.load();
                           locked = locks.load();
                       });
    probe.join();
    EXPECT_EQ (trapped, 1);
    EXPECT_EQ (locked, 1);
}
