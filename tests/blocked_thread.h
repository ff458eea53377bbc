// Whether another thread of the test process is asleep in the kernel, so a
// test can act only once a waiter is really waiting.
#ifndef VYRSYSTEM_TESTS_BLOCKED_THREAD_H
#define VYRSYSTEM_TESTS_BLOCKED_THREAD_H

#include <fstream>
#include <string>

#include <dirent.h>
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

// True while some thread of this process sleeps in a poll of count
// descriptors with no time limit: a thread that only an event on one of
// them wakes.
inline bool someThreadPollsWithoutTimeLimit(unsigned long count)
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(tasks);
        if (entry == nullptr)
            break;
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/syscall");
        long number = -1;
        unsigned long fds = 0, nfds = 0, timeout = 0;
        if (!(in >> number >> std::hex >> fds >> nfds >> timeout) || nfds != count)
            continue;
        // poll takes an int of milliseconds, -1 for none; ppoll a pointer,
        // null for none.
#ifdef SYS_poll
        if (number == SYS_poll && static_cast<int>(timeout) == -1)
            found = true;
#endif
        if (number == SYS_ppoll && timeout == 0)
            found = true;
    }
    ::closedir(tasks);
    return found;
}

#endif
