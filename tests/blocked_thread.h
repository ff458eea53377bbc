// Whether another thread of the test process is asleep in the kernel, so a
// test can act only once a waiter is really waiting.
#ifndef VYRSYSTEM_TESTS_BLOCKED_THREAD_H
#define VYRSYSTEM_TESTS_BLOCKED_THREAD_H

#include <fstream>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

// The kernel's id of the calling thread.
inline long currentKernelThreadId()
{
    return static_cast<long>(::syscall(SYS_gettid));
}

// True while thread tid of this process sleeps in a futex wait, where a
// thread blocked on a condition variable sits.
inline bool blockedInFutexWait(long tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_futex;
}

#endif
