// A disk that "fills up": for one scope the system refuses to grow any file
// of this process past a limit (root included). SIGXFSZ is ignored meanwhile,
// so a write past the limit fails with an error instead of ending the
// process.
#ifndef VYRSYSTEM_TESTS_FILE_SIZE_LIMIT_H
#define VYRSYSTEM_TESTS_FILE_SIZE_LIMIT_H

#include <csignal>

#include <sys/resource.h>

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        signalSet = ::sigaction(SIGXFSZ, &ignore, &savedSignal) == 0;
        if (!signalSet || ::getrlimit(RLIMIT_FSIZE, &savedLimit) != 0)
            return;
        struct rlimit small = savedLimit;
        small.rlim_cur = bytes;
        limitSet = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit()
    {
        if (limitSet)
            ::setrlimit(RLIMIT_FSIZE, &savedLimit);
        if (signalSet)
            ::sigaction(SIGXFSZ, &savedSignal, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // False when the limit could not be set: the test then shows nothing.
    bool active() const { return limitSet; }

private:
    struct sigaction savedSignal {};
    struct rlimit savedLimit {};
    bool signalSet = false;
    bool limitSet = false;
};

#endif
