// What the process holds and uses: its address space and heap, how much of it a new
// thread's stack takes, and the CPU time of all its threads. Tests that
// start threads or programs, or that check a wait does not spin, ask them.
#ifndef VYRSYSTEM_TESTS_PROCESS_USAGE_H
#define VYRSYSTEM_TESTS_PROCESS_USAGE_H

#include "sanitized_build.h"

#include <malloc.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <thread>

// Bytes of address space the process has mapped.
inline size_t addressSpaceInUse()
{
    std::ifstream in("/proc/self/statm");
    size_t pages = 0;
    in >> pages;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The stack size of a thread started with default attributes; 0 when the
// system does not tell.
inline size_t defaultThreadStackSize()
{
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) != 0)
        return 0;
    size_t size = 0;
    if (pthread_attr_getstacksize(&defaults, &size) != 0)
        size = 0;
    pthread_attr_destroy(&defaults);
    return size;
}

#if VYR_TEST_SANITIZED
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the program's allocations hold now, across every thread: what it
// keeps, without the noise of pages the allocator keeps for later.
inline size_t heapInUse()
{
#if VYR_TEST_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The CPU time of the whole process so far.
inline std::chrono::nanoseconds processCpuTime()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The CPU time the process uses in a second while the calling thread sleeps
// for span: what its other threads cost while they have nothing to do.
inline std::chrono::microseconds cpuPerSecondWhileAsleep(std::chrono::milliseconds span)
{
    const auto cpuBefore = processCpuTime();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const double used = std::chrono::duration<double, std::micro>(processCpuTime() - cpuBefore).count();
    const double slept = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::chrono::microseconds(static_cast<long long>(used / slept));
}

#endif
