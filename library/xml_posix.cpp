// Files written by the XML layer replace their earlier content only once the
// new content is complete on disk.
#include "types.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VyrSystem {
namespace XmlPlatform {

namespace {

int createTemporaryBeside(const std::string& path, std::string& tmpPath)
{
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmpPath = path + ".tmp." + std::to_string(getpid()) + "." +
                  std::to_string(__atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
        // 0666 under the process umask, as a plain create would give.
        const int fd = open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool closeQuietly(int fd)
{
    return close(fd) == 0 || errno == EINTR;
}

} // namespace

__attribute__((visibility("hidden")))
int writeReplacing(const char* path, const std::function<int(int fd)>& writer)
{
    const std::string target(path);
    std::string tmpPath;
    const int fd = createTemporaryBeside(target, tmpPath);
    if (fd < 0)
        return -1;
    struct stat existing;
    if (stat(path, &existing) == 0 && S_ISREG(existing.st_mode))
        (void)fchmod(fd, existing.st_mode & 07777);
    int result = -1;
    try {
        result = writer(fd);
    } catch (...) {
        closeQuietly(fd);
        unlink(tmpPath.c_str());
        throw;
    }
    const bool synced = result >= 0 && fsync(fd) == 0;
    const bool closed = closeQuietly(fd);
    if (!synced || !closed || rename(tmpPath.c_str(), path) != 0) {
        unlink(tmpPath.c_str());
        return -1;
    }
    return result;
}

} // namespace XmlPlatform
} // namespace VyrSystem
