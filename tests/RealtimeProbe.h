// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Counts what a thread does that an audio thread must not: locks (the pthread mutex and read-write
// lock functions are replaced by counting versions, exported to any module the test loads) and system calls (a seccomp filter
// traps every one of the thread's calls, which then fail and are counted).

#include <atomic>
#include <thread>

namespace vorlix_test::realtime
{
// Locks and trapped system calls are counted while the calling thread's switch is on.
extern thread_local bool counting;
extern std::atomic<int> locks;
extern std::atomic<int> systemCalls;

// When set, a lock is counted only if this returns true (called with counting switched off).
extern bool (*lockFilter)();

// Installs the SIGSYS handler that counts trapped system calls, once per process.
bool countTrappedSystemCalls();

// Traps every system call of the calling thread but the two it needs to return from the signal
// handler and to end. There is no way back for the thread.
bool trapSystemCalls();

// Sets up the calling thread's malloc arena, which its first use maps with mmap; that must happen
// before the filter, since the thread's own teardown frees memory.
void warmUpThread();

// Runs work on a fresh thread whose system calls are trapped, with counting on and the lock and
// system call counters zeroed first. Returns false if the filter could not be installed (and then
// does not run work).
template <typename Work>
bool runOnTrappedThread (Work&& work)
{
    locks = 0;
    systemCalls = 0;
    bool filtered = false;

    std::thread thread ([&]
                        {
                            warmUpThread();
                            filtered = trapSystemCalls();
                            if (! filtered)
                                return;
                            counting = true;
                            work();
                            counting = false;
                        });
    thread.join();
    return filtered;
}
} // namespace vorlix_test::realtime
