// Descriptor checks shared by the socket tests: how many descriptors the
// process holds (to see that nothing leaks), and a bounded wait for input.
#ifndef VYRSYSTEM_TESTS_DESCRIPTOR_SUPPORT_H
#define VYRSYSTEM_TESTS_DESCRIPTOR_SUPPORT_H

#include <dirent.h>
#include <poll.h>

// The entries of /proc/self/fd, or -1 when it cannot be read. The listing's
// own descriptor is counted, which cancels out in a before/after comparison.
inline int openDescriptorCount()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count;
}

// True when fd has input (or an end of stream) within ms milliseconds.
inline bool readableWithin(int fd, int ms)
{
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, ms) > 0;
}

#endif
