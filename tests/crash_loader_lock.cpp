// A module for the crash handler's tests. Its constructor never returns, so
// the thread that loads it keeps holding the dynamic loader's lock; before
// it settles down it writes one byte to the descriptor named in
// VYR_LOADER_LOCK_FD.
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace {

__attribute__((constructor)) void holdTheLoaderLock()
{
    const char* descriptor = std::getenv("VYR_LOADER_LOCK_FD");
    if (descriptor == nullptr)
        return;
    char byte = 1;
    while (write(std::atoi(descriptor), &byte, 1) < 0 && errno == EINTR) {
    }
    for (;;)
        pause();
}

}  // namespace
