// SPDX-License-Identifier: GPL-3.0-or-later
#include "RealtimeProbe.h"

#include <cstdlib>
#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace vorlix_test::realtime
{
// Counts locks and system calls on threads that have switched counting on. The replaced pthread
// functions each look up the real function once, pass through noteLock and forward the call, while
// a seccomp filter turns system calls into SIGSYS for the handler to count. The switch is per
// thread, the counters are shared, and the handler must be installed before a thread traps itself,
// since an unhandled SIGSYS ends the process.
thread_local bool counting = false;
std::atomic<int> locks { 0 };
std::atomic<int> systemCalls { 0 };
bool (*lockFilter)() = nullptr;

namespace
{
void onSystemCall (int, siginfo_t*, void*)
{
    if (counting)
        ++systemCalls;
}
} // namespace

bool countTrappedSystemCalls()
{
    struct sigaction action = {};
    action.sa_sigaction = onSystemCall;
    action.sa_flags = SA_SIGINFO;
    sigemptyset (&action.sa_mask);
    return sigaction (SIGSYS, &action, nullptr) == 0;
}

bool trapSystemCalls()
{
    // Jumps count the instructions to skip: a match on rt_sigreturn skips 2 (the exit test and the
    // trap), a match on exit skips 1, and both land on the allow. Other numbers fall through to
    // the trap.
    sock_filter filter[] = {
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (seccomp_data, nr)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 2, 0),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 1, 0),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program { (unsigned short) (sizeof (filter) / sizeof (filter[0])), filter };

    // Without privileges, the kernel accepts a filter only after no_new_privs is set, hence the
    // order.
    return prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl (PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

void warmUpThread()
{
    // The volatile pointer keeps the compiler from removing the malloc and free as a pair.
    void* volatile block = std::malloc (64);
    std::free (block);
}
} // namespace vorlix_test::realtime

namespace
{
void noteLock()
{
    using namespace vorlix_test::realtime;
    if (! counting)
        return;

    // A lock taken inside lockFilter re-enters this function, and the cleared switch makes it
    // return there instead of recursing.
    counting = false;
    const bool counted = lockFilter == nullptr || lockFilter();
    counting = true;
    if (counted)
        ++locks;
}

template <typename Function>
Function nextDefinition (const char* name)
{
    // RTLD_NEXT searches past this module; finding the replacement itself would make it call
    // itself forever.
    return reinterpret_cast<Function> (dlsym (RTLD_NEXT, name));
}
} // namespace

// Every way to take a mutex or a read-write lock counts, a successful try or not.
extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    static const auto next = nextDefinition<int (*) (pthread_mutex_t*)> ("pthread_mutex_lock");
    noteLock();
    return next (mutex);
}

extern "C" int pthread_mutex_trylock (pthread_mutex_t* mutex)
{
    static const auto next = nextDefinition<int (*) (pthread_mutex_t*)> ("pthread_mutex_trylock");
    noteLock();
    return next (mutex);
}

extern "C" int pthread_rwlock_rdlock (pthread_rwlock_t* lock)
{
    static const auto next = nextDefinition<int (*) (pthread_rwlock_t*)> ("pthread_rwlock_rdlock");
    noteLock();
    return next (lock);
}

extern "C" int pthread_rwlock_tryrdlock (pthread_rwlock_t* lock)
{
    static const auto next = nextDefinition<int (*) (pthread_rwlock_t*)> ("pthread_rwlock_tryrdlock");
    noteLock();
    return next (lock);
}

extern "C" int pthread_rwlock_wrlock (pthread_rwlock_t* lock)
{
    static const auto next = nextDefinition<int (*) (pthread_rwlock_t*)> ("pthread_rwlock_wrlock");
    noteLock();
    return next (lock);
}

extern "C" int pthread_rwlock_trywrlock (pthread_rwlock_t* lock)
{
    static const auto next = nextDefinition<int (*) (pthread_rwlock_t*)> ("pthread_rwlock_trywrlock");
    noteLock();
    return next (lock);
}
