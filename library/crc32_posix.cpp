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

__attribute__((visibility("hidden"))) FILE* X509OpenFile(const char* path, X509FileUse use)
{
    int flags = O_CLOEXEC;
    mode_t mode = 0644;
    const char* streamMode = "w";
    switch (use) {
    case X509FileUse::Read:
        flags |= O_RDONLY;
        streamMode = "r";
        break;
    case X509FileUse::WriteCertificate:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case X509FileUse::WritePrivateKey:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        mode = 0600;
        break;
    }
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    // An existing key file keeps its old mode under O_CREAT: narrow it before
    // the key is written into it.
    if (use == X509FileUse::WritePrivateKey && ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return nullptr;
    }
    FILE* stream = ::fdopen(fd, streamMode);
    if (stream == nullptr)
        ::close(fd);
    return stream;
}

}  // namespace VyrSystem
