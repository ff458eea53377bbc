// Linux layer of the utilities: clocks, platform description and external
// processes.
#include "util.h"

#include "errdefs.h"
#include "util_internal.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace VyrSystem {

// ----------------------------------------------------------------- time

namespace {
// Milliseconds from 1601-01-01 to 1970-01-01 UTC.
const UINT64 epoch1601To1970Ms = 11644473600000ULL;
} // namespace

UINT64 GetSystemClockMillisecond()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return epoch1601To1970Ms + static_cast<UINT64>(now.tv_sec) * 1000ULL +
           static_cast<UINT64>(now.tv_nsec) / 1000000ULL;
}

// Read from the same clock as GetSystemClockMillisecond: time() may use a
// coarse clock that lags it by a tick, and the two must never disagree.
UINT64 GetSystemTimeInSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<UINT64>(now.tv_sec);
}

UINT32 GetSystemSecondCounter()
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) throw UtilException(901);
    return static_cast<UINT32>(static_cast<UINT64>(now.tv_sec));
}

cstring TimeSecondsToString(UINT64 seconds)
{
    if (seconds == 0 || seconds > static_cast<UINT64>(LLONG_MAX)) return cstring();
    const time_t value = static_cast<time_t>(seconds);
    tm local{};
    if (localtime_r(&value, &local) == nullptr) return cstring();
    char text[256];
    // The locale's own date and time forms are wanted here, two-digit years
    // included where the locale uses them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
#endif
    const size_t length = strftime(text, sizeof text, "%x %X", &local);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    if (length == 0) return cstring();
    return cstring(std::string(text, length));
}

// ------------------------------------------------------------- platform

cstring GetPlatformString()
{
    return cstring("Linux");
}

namespace {

cstring describeKernel()
{
    utsname names{};
    if (uname(&names) != 0) return GetPlatformString();
    std::string text = names.sysname;
    for (const char* part : {names.release, names.version, names.machine}) {
        if (*part == '\0') continue;
        text += ' ';
        text += part;
    }
    return cstring(text);
}

} // namespace

cstring GetLongPlatformString()
{
    // Filled completely before any caller can see it; never destroyed.
    static const cstring* cache = new cstring(describeKernel());
    return *cache;
}

// ---------------------------------------------------- external commands

namespace {

struct PipeCloser {
    int* status;
    void operator()(FILE* pipe) const { *status = pclose(pipe); }
};

// A piece read by fgets holds at most one line end, at its end.
void stripLineEnd(char* piece, size_t& length)
{
    if (length > 0 && piece[length - 1] == '\n') {
        --length;
        if (length > 0 && piece[length - 1] == '\r') --length;
    }
    piece[length] = '\0';
}

int exitCodeOf(int status)
{
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

bool executeCommand(cstring command, std::vector<cstring>& lines, int& exitCode, bool, bool,
                    bool strip)
{
    lines.clear();
    FILE* raw = popen(reinterpret_cast<const char*>(command.c_str()), "re");
    if (raw == nullptr) return false;
    int status = -1;
    {
        std::unique_ptr<FILE, PipeCloser> pipe(raw, PipeCloser{&status});
        char piece[512];
        for (;;) {
            if (fgets(piece, sizeof piece, pipe.get()) == nullptr) {
                if (ferror(pipe.get()) && errno == EINTR) {
                    clearerr(pipe.get());
                    continue;
                }
                break;
            }
            size_t length = std::strlen(piece);
            if (strip) {
                stripLineEnd(piece, length);
                if (length == 0) continue;
            }
            lines.push_back(cstring(std::string(piece, length)));
        }
    }
    exitCode = exitCodeOf(status);
    return true;
}

namespace {

// Splits a command line into words: blanks separate; single quotes keep
// everything literally; double quotes group and honour backslash escapes;
// outside quotes a backslash escapes the next character.
bool splitCommandLine(const char* line, std::vector<std::string>& words)
{
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (const char* p = line; *p != '\0'; ++p) {
        const char c = *p;
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else word += c;
        } else if (c == '\\' && p[1] != '\0' && (quote == 0 || p[1] == '"' || p[1] == '\\')) {
            word += *++p;
            inWord = true;
        } else if (quote == '"') {
            if (c == '"') quote = 0;
            else word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != 0) return false;
    if (inWord) words.push_back(word);
    return !words.empty();
}

// The program a reaper thread is to collect: handed over once the start has
// been tried, as its pid, or as no pid when nothing was started.
class ReapOrder {
public:
    void give(pid_t started)
    {
        std::lock_guard<std::mutex> guard(lock);
        pid = started;
        given = true;
        handed.notify_one();
    }

    pid_t take()
    {
        std::unique_lock<std::mutex> guard(lock);
        handed.wait(guard, [this] { return given; });
        return pid;
    }

private:
    std::mutex lock;
    std::condition_variable handed;
    pid_t pid = 0;
    bool given = false;
};

// A thread that waits for its order and collects that program when it ends,
// so none is left as a zombie. Made before the program is started: with no
// thread to spare nothing is started, and no child is left for nobody to
// collect. Null then.
std::shared_ptr<ReapOrder> startReaper()
{
    try {
        std::shared_ptr<ReapOrder> order = std::make_shared<ReapOrder>();
        std::thread([order] {
            const pid_t pid = order->take();
            if (pid <= 0) return;
            int status = 0;
            while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
            }
        }).detach();
        return order;
    } catch (const std::exception&) {
        return std::shared_ptr<ReapOrder>();
    }
}

} // namespace

bool ExecuteCmdLine(const char* cmdLine)
{
    if (cmdLine == nullptr) return false;
    std::vector<std::string> words;
    if (!splitCommandLine(cmdLine, words)) return false;
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);

    std::shared_ptr<ReapOrder> reaper = startReaper();
    if (!reaper) return false;
    pid_t pid = 0;
    // glibc reports a failed exec of the new program as the result here.
    const bool started = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
    reaper->give(started ? pid : 0);
    return started;
}

// ------------------------------------------------ reasons for the log

cstring SystemErrorText(int error)
{
    char buffer[256];
    // The GNU strerror_r: the text may be a static one rather than buffer.
    return cstring(strerror_r(error, buffer, sizeof buffer), 0);
}

cstring FileUnreadableReason(const cstring& path)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return SystemErrorText(errno);
    struct stat info;
    const bool directory = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
    ::close(fd);
    return directory ? SystemErrorText(EISDIR) : cstring();
}

cstring DirectoryUnusableReason(const cstring& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return SystemErrorText(errno);
    return S_ISDIR(info.st_mode) ? cstring() : SystemErrorText(ENOTDIR);
}

} // namespace VyrSystem
