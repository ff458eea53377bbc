// Opening the certificate and key files: descriptors are close-on-exec, and a
// private key is never readable by anyone but its owner, not even for the
// moment between creating the file and writing it.
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VyrSystem {

enum class X509FileUse { Read, WriteCertificate, WritePrivateKey };

namespace {

int openRetrying(const char* path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The key file: only a regular file is emptied and narrowed to its owner, so
// a key path naming a device or a pipe never changes what it names. It is
// opened without blocking, or a pipe without a reader would hold us here.
int openPrivateKeyFile(const char* path)
{
    const int fd = openRetrying(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    struct stat info;
    const int flags = ::fcntl(fd, F_GETFL);
    // An existing key file keeps its old mode under O_CREAT: narrow it before
    // the key is written into it.
    errno = 0;
    const bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::fchmod(fd, 0600) == 0 &&
                        ::ftruncate(fd, 0) == 0 && flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    if (!usable) {
        // The caller reports errno: a path that is no regular file says so.
        const int error = errno != 0 ? errno : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

__attribute__((visibility("hidden"))) FILE* X509OpenFile(const char* path, X509FileUse use)
{
    int fd = -1;
    const char* streamMode = "w";
    switch (use) {
    case X509FileUse::Read:
        fd = openRetrying(path, O_RDONLY | O_CLOEXEC, 0);
        streamMode = "r";
        break;
    case X509FileUse::WriteCertificate:
        fd = openRetrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        break;
    case X509FileUse::WritePrivateKey:
        fd = openPrivateKeyFile(path);
        break;
    }
    if (fd < 0)
        return nullptr;
    FILE* stream = ::fdopen(fd, streamMode);
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return stream;
}

}  // namespace VyrSystem
