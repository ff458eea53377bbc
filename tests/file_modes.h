// Permission bits in file tests: the bits a file has, and a umask set for one
// scope so a test can show what does or does not depend on it.
#ifndef VYRSYSTEM_TESTS_FILE_MODES_H
#define VYRSYSTEM_TESTS_FILE_MODES_H

#include <string>

#include <sys/stat.h>

// The permission bits of path, or 0 when it cannot be read.
inline mode_t modeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Sets the process's umask for one scope.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : saved(::umask(mask)) {}
    ~UmaskScope() { ::umask(saved); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t saved;
};

#endif
