// SPDX-License-Identifier: GPL-3.0-or-later
// Proves that processBlock, with a refresh due and without, neither allocates, nor takes a lock,
// nor makes a system call: global operator new is replaced with a counting version, and the block
// runs on a thread whose locks and system calls are counted (RealtimeProbe.h).
#include "PluginProcessor.h"
#include "RealtimeProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace vorlix_test::realtime;

namespace
{
std::atomic<int> allocations { 0 };

// Counts only while the calling thread's switch is on, so allocations by gtest or other threads
// leave the total alone.
void* countedAllocation (std::size_t size)
{
    if (counting)
        ++allocations;
    // malloc may return null for a size of 0, which would look like exhaustion here; asking for 1
    // byte gives new int[0] a real pointer.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return countedAllocation (size); }
void* operator new[] (std::size_t size) { return countedAllocation (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    // Counts for itself instead of calling countedAllocation, whose bad_alloc would end the
    // process when thrown out of a noexcept function. The array form forwards here, so it is
    // counted once.
    if (counting)
        ++allocations;
    return std::malloc (size == 0 ? 1 : size);
}
void* operator new[] (std::size_t size, const std::nothrow_t& tag) noexcept { return operator new (size, tag); }
// The replaced operator new takes its memory from malloc, so every matching delete must hand it to
// free.
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

namespace
{
struct Counts
{
    // processCounted fills these by position, and all are int: a changed order would still compile
    // but swap the results.
    int allocations, locks, systemCalls;
};

// Processes one block of 512 stereo frames on a fresh thread with everything counted.
Counts processCounted (VorlixAudioProcessor& processor, juce::AudioBuffer<float>& buffer, bool refreshDue)
{
    // runOnTrappedThread zeroes only the lock and system call counters, so this one is reset here.
    allocations = 0;
    juce::MidiBuffer midi;
    bool done = false;

    EXPECT_TRUE (runOnTrappedThread ([&]
                                     {
                                         // Set for every block, so that the case under test does
                                         // not depend on what setters or an earlier block left in
                                         // the flag.
                                         processor.paramsChanged = refreshDue;
                                         processor.processBlock (buffer, midi);
                                         done = true;
                                     }));
    // If the filter could not be installed, the work never ran and the zero counts mean nothing.
    EXPECT_TRUE (done);
    return { allocations.load(), locks.load(), systemCalls.load() };
}
} // namespace

TEST (Realtime, ProcessBlockAllocatesLocksAndCallsNothing)
{
    // Must come before any thread is trapped: without a handler, SIGSYS ends the process.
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
    // Expects exactly 1 because the switch was off on this thread until now. It goes off again
    // before the check, whose own allocations must not count.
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

    // Bit 3 gives 1 << 3 = 0x08 and bit 6 gives 1 << 6 = 0x40.
    EXPECT_EQ (processor.flipMask.load(), 0x08);
    EXPECT_EQ (processor.clearMask.load(), 0x40);
}

TEST (Realtime, CountersSeeWhatTheyShouldSee)
{
    ASSERT_TRUE (countTrappedSystemCalls());

    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
    ASSERT_TRUE (runOnTrappedThread ([&]
                                     {
                                         // Each lock is released before the next is taken, so
                                         // nothing contends: a blocked lock would need a futex
                                         // call and raise systemCalls above 1.
                                         pthread_mutex_lock (&mutex);
                                         pthread_mutex_unlock (&mutex);
                                         (void) pthread_mutex_trylock (&mutex); // free, so it takes the lock
                                         pthread_mutex_unlock (&mutex);
                                         pthread_rwlock_rdlock (&rwlock);
                                         pthread_rwlock_unlock (&rwlock);
                                         pthread_rwlock_tryrdlock (&rwlock);
                                         pthread_rwlock_unlock (&rwlock);
                                         pthread_rwlock_wrlock (&rwlock);
                                         pthread_rwlock_unlock (&rwlock);
                                         pthread_rwlock_trywrlock (&rwlock);
                                         pthread_rwlock_unlock (&rwlock);
                                         syscall (SYS_getpid);
                                     }));
    EXPECT_EQ (systemCalls.load(), 1);
    // Three blocking and three try variants make 6; unlocks are not counted.
    EXPECT_EQ (locks.load(), 6);
}
