// Descriptor checks shared by the socket tests: how many descriptors the
// process holds (to see that nothing leaks), a higher descriptor limit for
// tests with many connections, a bounded wait for input, what
// a peer reads before the end of stream, and a standard input with data
// waiting.
#ifndef VYRSYSTEM_TESTS_DESCRIPTOR_SUPPORT_H
#define VYRSYSTEM_TESTS_DESCRIPTOR_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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

// Raises the soft descriptor limit to need when it is lower; false when the
// hard limit does not allow that (the caller skips).
inline bool raiseDescriptorLimit(rlim_t need)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= need)
        return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < need)
        return false;
    limit.rlim_cur = need;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// True when fd has input (or an end of stream) within ms milliseconds.
inline bool readableWithin(int fd, int ms)
{
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, ms) > 0;
}

// Bytes a peer reads from fd until the end of stream, or -1 when the stream
// has not ended within ms milliseconds: a closed TLS session that sent its
// close notice shows more than nothing here.
inline long bytesBeforeEnd(int fd, int ms)
{
    long total = 0;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got == 0)
            return total;
        if (got > 0)
            total += got;
        else if (errno != EAGAIN && errno != EINTR)
            return total;
    }
    return -1;
}

// Standard input for one scope is a pipe with one byte waiting, so anything
// that took handle 0 for a socket would find it ready and could change it.
class StandardInputWithData {
public:
    StandardInputWithData()
    {
        // Standard input may be closed (a run without one): then the pipe's
        // read end lands on 0 by itself, and 0 is closed again afterwards.
        saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        writeEnd = ends[1];
        if (ends[0] != 0) {
            const bool moved = dup2(ends[0], 0) == 0;
            close(ends[0]);
            if (!moved) {
                return;
            }
        }
        active = write(writeEnd, "x", 1) == 1;
    }
    ~StandardInputWithData()
    {
        if (saved >= 0) {
            dup2(saved, 0);
            close(saved);
        } else {
            close(0);
        }
        if (writeEnd >= 0) {
            close(writeEnd);
        }
    }
    StandardInputWithData(const StandardInputWithData&) = delete;
    StandardInputWithData& operator=(const StandardInputWithData&) = delete;

    // The bytes standard input still holds (-1 when that cannot be read).
    int waiting() const
    {
        int count = 0;
        return ioctl(0, FIONREAD, &count) == 0 ? count : -1;
    }

    bool active = false;

private:
    int saved = -1;
    int writeEnd = -1;
};

#endif
