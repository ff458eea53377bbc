// The fault hook on signals. Everything on the path from a fault signal to
// the responses is async-signal-safe: no heap, no stdio, no locks; the
// storage it needs is made when the handler hooks.
#include "crashhandler.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const int hookedSignals[WindowsCrashHandler::hookedSignalCount] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Large enough for the walk and the responses, with a sanitizer's red zones.
const size_t alternateStackSize = 256 * 1024;

// The thread running the fault path (0: none). A second thread that faults
// meanwhile waits on it; the same thread faulting again is a fault inside
// the handler.
std::atomic<pid_t> g_faultOwner(0);
// The signal that started the fault path; what the process ends by.
std::atomic<int> g_faultSignal(0);
// The handler whose saved dispositions a fault restores.
std::atomic<WindowsCrashHandler*> g_hookedHandler(nullptr);

// The alternate signal stack of one thread, released when the thread ends.
// Below it lies an inaccessible page, so a handler that overruns it faults
// instead of writing over other memory.
class ThreadSignalStack {
public:
    ThreadSignalStack() : memory(nullptr), guardSize(0) { std::memset(&previous, 0, sizeof previous); }
    ~ThreadSignalStack() { _release(); }

    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

    bool prepare()
    {
        if (memory != nullptr)
            return true;
        stack_t current;
        if (sigaltstack(nullptr, &current) != 0)
            return false;
        if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= alternateStackSize)
            return true;
        size_t guard = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* mapped =
            mmap(nullptr, guard + alternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                 -1, 0);
        if (mapped == MAP_FAILED)
            return false;
        stack_t ours;
        ours.ss_sp = static_cast<char*>(mapped) + guard;
        ours.ss_size = alternateStackSize;
        ours.ss_flags = 0;
        if (mprotect(mapped, guard, PROT_NONE) != 0 || sigaltstack(&ours, &previous) != 0) {
            munmap(mapped, guard + alternateStackSize);
            return false;
        }
        memory = mapped;
        guardSize = guard;
        return true;
    }

private:
    // The earlier stack (a sanitizer's, say) is put back before ours goes,
    // so its owner later releases its own and never ours.
    void _release()
    {
        if (memory == nullptr)
            return;
        stack_t current;
        if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK) != 0)
            return;
        if (current.ss_sp == static_cast<char*>(memory) + guardSize && sigaltstack(&previous, nullptr) != 0)
            return;
        munmap(memory, guardSize + alternateStackSize);
        memory = nullptr;
    }

    void* memory;
    size_t guardSize;
    stack_t previous;
};

thread_local ThreadSignalStack t_signalStack;

struct ThreadStart {
    void* (*entry)(void*);
    void* argument;
};

void* startPreparedThread(void* argument)
{
    ThreadStart start = *static_cast<ThreadStart*>(argument);
    delete static_cast<ThreadStart*>(argument);
    VyrSystem::CrashHandlerPrepareThread();
    return start.entry(start.argument);
}

pid_t currentThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void waitForOwnerToFinish()
{
    static_assert(sizeof(std::atomic<pid_t>) == sizeof(int), "futex word");
    for (;;) {
        pid_t owner = g_faultOwner.load();
        if (owner == 0)
            return;
        syscall(SYS_futex, reinterpret_cast<int*>(&g_faultOwner), FUTEX_WAIT_PRIVATE, owner, nullptr, nullptr, 0);
    }
}

void releaseOwnership()
{
    g_faultOwner.store(0);
    syscall(SYS_futex, reinterpret_cast<int*>(&g_faultOwner), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void setSignalAction(int signalNumber, void (*handler)(int), int flags)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signalNumber, &action, nullptr);
}

void unblockSignal(int signalNumber)
{
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// Ends the process by the signal: its default action, delivered at once.
[[noreturn]] void endBySignal(int signalNumber)
{
    setSignalAction(signalNumber, SIG_DFL, 0);
    unblockSignal(signalNumber);
    raise(signalNumber);
    // The default action of every hooked signal ends the process; this is
    // only reached if something keeps it from doing so.
    _exit(128 + signalNumber);
}

// Runs on whichever thread takes the alarm, perhaps one blocked behind the
// fault path; the whole process ends either way.
void watchdogExpired(int)
{
    int signalNumber = g_faultSignal.load();
    endBySignal(signalNumber != 0 ? signalNumber : SIGABRT);
}

void armWatchdog()
{
    setSignalAction(SIGALRM, watchdogExpired, SA_ONSTACK);
    // The faulting thread at least can take the alarm, even when the host
    // blocks SIGALRM everywhere.
    unblockSignal(SIGALRM);
    alarm(WindowsCrashHandler::watchdogSeconds);
}

void writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void writeText(int fd, const char* text)
{
    writeAll(fd, text, std::strlen(text));
}

void crashLogName(UINT32 number, char* name)
{
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    char* p = name;
    std::memcpy(p, "crash.", 6);
    p += 6;
    while (n > 0)
        *p++ = digits[--n];
    std::memcpy(p, ".log", 5);
}

// Creates the first free crash.<n>.log. O_EXCL makes choosing and creating
// one step: a file made meanwhile by another process is not overwritten, and
// a link of that name is not followed.
int createCrashLog(char* name)
{
    for (UINT32 number = 0;; ++number) {
        crashLogName(number, name);
        int fd;
        do
            fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0 || errno != EEXIST || number == UINT32_MAX)
            return fd;
    }
}

thread_local bool t_inFaultHandler = false;

}  // namespace

std::string& WindowsCrashHandler::m_backTrace = *new std::string;

WindowsCrashHandler::WindowsCrashHandler() : hooked(false)
{
    std::memset(previousFilter, 0, sizeof previousFilter);
}

bool WindowsCrashHandler::inFaultHandler()
{
    return t_inFaultHandler;
}

void WindowsCrashHandler::installCrashHandler()
{
    if (hooked)
        return;
    // Everything the fault path needs is loaded and allocated now.
    StackWalker::primeForFaults();
    if (m_backTrace.capacity() < backTraceReserve)
        m_backTrace.reserve(backTraceReserve);
    VyrSystem::CrashHandlerPrepareThread();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = _signalEntry;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int i = 0; i < hookedSignalCount; ++i)
        sigaction(hookedSignals[i], &action, &previousFilter[i]);
    hooked = true;
    g_hookedHandler.store(this);
}

void WindowsCrashHandler::removeCrashHandler()
{
    if (!hooked)
        return;
    WindowsCrashHandler* self = this;
    g_hookedHandler.compare_exchange_strong(self, nullptr);
    for (int i = 0; i < hookedSignalCount; ++i)
        sigaction(hookedSignals[i], &previousFilter[i], nullptr);
    std::memset(previousFilter, 0, sizeof previousFilter);
    hooked = false;
}

// After a fault every hooked signal goes back to its earlier disposition, not
// only the one raised: an earlier handler that ends the process with abort()
// (a sanitizer's, a host's) must not bring the fault path round again for the
// same crash.
void WindowsCrashHandler::_restorePrevious(int signalNumber)
{
    WindowsCrashHandler* handler = g_hookedHandler.load();
    for (int i = 0; i < hookedSignalCount; ++i) {
        if (handler != nullptr) {
            sigaction(hookedSignals[i], &handler->previousFilter[i], nullptr);
        } else if (hookedSignals[i] == signalNumber) {
            setSignalAction(signalNumber, SIG_DFL, 0);
        }
    }
}

void WindowsCrashHandler::_signalEntry(int signalNumber, siginfo_t*, void*)
{
    int savedErrno = errno;
    pid_t self = currentThreadId();
    pid_t expected = 0;
    if (!g_faultOwner.compare_exchange_strong(expected, self)) {
        // A fault inside the fault path (a response that faults): a second
        // trace would overwrite the first, so the process ends now, by the
        // signal that started it all.
        if (expected == self) {
            int first = g_faultSignal.load();
            endBySignal(first != 0 ? first : signalNumber);
        }
        // One trace at a time. When the first fault's re-raise does not
        // end the process, this thread's fault recurs on return and meets
        // the disposition restored by then.
        waitForOwnerToFinish();
        errno = savedErrno;
        return;
    }
    g_faultSignal.store(signalNumber);
    armWatchdog();
    t_inFaultHandler = true;
    try {
        ExceptionCallBack(signalNumber);
    } catch (...) {
        // An exception must not unwind through the signal frame.
    }
    t_inFaultHandler = false;
    // The signal stays blocked until return, so the raise is delivered to
    // the restored disposition right after this handler. The watchdog stays
    // armed: should that disposition return to a fault that recurs for
    // ever, the process still ends.
    _restorePrevious(signalNumber);
    raise(signalNumber);
    releaseOwnership();
    errno = savedErrno;
}

bool WindowsCrashHandler::_debuggerPresent()
{
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char status[4096];
    ssize_t n = read(fd, status, sizeof status - 1);
    close(fd);
    if (n <= 0)
        return false;
    status[n] = '\0';
    const char* tracer = std::strstr(status, "TracerPid:");
    if (tracer == nullptr)
        return false;
    tracer += 10;
    while (*tracer == ' ' || *tracer == '\t')
        ++tracer;
    return *tracer >= '1' && *tracer <= '9';
}

namespace VyrSystem {

bool CrashHandlerPrepareThread()
{
    return t_signalStack.prepare();
}

int CrashHandlerCreateThread(pthread_t* thread, void* (*entry)(void*), void* argument)
{
    ThreadStart* start = new (std::nothrow) ThreadStart{entry, argument};
    if (start == nullptr)
        return ENOMEM;
    int created = pthread_create(thread, nullptr, startPreparedThread, start);
    if (created != 0)
        delete start;
    return created;
}

void SimpleCrashResponse::crashed(const std::string& trace)
{
    if (trace.empty())
        return;
    // Outside a fault, earlier buffered output comes first; inside one,
    // stdio is off limits.
    if (!WindowsCrashHandler::inFaultHandler())
        std::fflush(stdout);
    char name[32];
    int fd = createCrashLog(name);
    writeText(STDOUT_FILENO, "Received a crash: ");
    writeAll(STDOUT_FILENO, trace.data(), trace.size());
    writeText(STDOUT_FILENO, ".\nSaving to log file ");
    writeText(STDOUT_FILENO, name);
    if (fd < 0)
        return;
    writeAll(fd, trace.data(), trace.size());
    close(fd);
}

}  // namespace VyrSystem
