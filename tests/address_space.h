// What the process holds of its address space, and how much of it a new
// thread's stack takes: tests that start threads or programs ask them.
#ifndef VYRSYSTEM_TESTS_ADDRESS_SPACE_H
#define VYRSYSTEM_TESTS_ADDRESS_SPACE_H

#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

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

#endif
