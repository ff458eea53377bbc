// A process-wide hook for fatal faults. The host installs crash responses on
// the one handler; the first response hooks the fault signals (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT), the last one removed unhooks them. On a
// fault the handler writes the faulting thread's stack trace into one static
// text, hands it to every response, then gives the signal back to whatever
// handled it before (by default: the process ends with that signal).
//
// A crashing process always ends: a watchdog armed when the fault path
// starts ends it by the original signal after watchdogSeconds, whatever
// part of the log was written by then (a response that never returns, a
// lock that is never released). A fault inside the fault path ends it by the
// original signal at once. Faults on several threads give one trace: the
// first thread writes it, the others wait.
#ifndef VYRSYSTEM_CRASHHANDLER_H
#define VYRSYSTEM_CRASHHANDLER_H

#include "stackwalker.h"
#include "types.h"

#include <csignal>
#include <pthread.h>
#include <string>
#include <vector>

class WindowsCrashHandler;

namespace VyrSystem {

class VYR_API CrashResponse {
public:
    CrashResponse() {}
    virtual ~CrashResponse();
    // Called with the trace of a fault; inside a fault handler, so only
    // async-signal-safe calls are sound here.
    virtual void crashed(const std::string& trace) = 0;
};

// Prints a notice on standard output and saves the trace as
// "crash.<n>.log" in the current directory, n the first free number. An
// existing file (or link) of that name is never written through.
class VYR_API SimpleCrashResponse : public CrashResponse {
public:
    SimpleCrashResponse() {}
    void crashed(const std::string& trace) override;
};

// Gives the calling thread an alternate signal stack of its own, kept until
// the thread ends, unless it already has one large enough. A stack overflow
// leaves no stack to run the crash handler on: without one, an overflow on
// the thread ends the process with no trace. Every thread the library starts
// calls it first; a host calls it first thing in each thread it starts
// itself. False when the stack cannot be set up.
VYR_API bool CrashHandlerPrepareThread();

// pthread_create for the library's own threads: the new thread prepares
// itself (CrashHandlerPrepareThread) before it runs entry. Returns
// pthread_create's result.
VYR_API int CrashHandlerCreateThread(pthread_t* thread, void* (*entry)(void*), void* argument);

class VYR_API CrashHandler {
public:
    // The one handler; created on first use, never destroyed, hooks nothing
    // by itself.
    static CrashHandler* getCrashHandler();

    // Takes ownership. Null or already listed: nothing.
    void installCrashResponse(CrashResponse* response);
    // Unlists and deletes the response (also one that was never listed).
    void removeCrashResponse(CrashResponse* response);
    virtual void testCrash();

protected:
    friend class ::WindowsCrashHandler;

    CrashHandler();
    virtual ~CrashHandler();
    virtual void installCrashHandler() = 0;
    virtual void removeCrashHandler() = 0;
    void notifyResponses(const std::string& trace);

    std::vector<CrashResponse*> responses;
    static CrashHandler* m_singleton;
};

}  // namespace VyrSystem

class VYR_API WindowsCrashHandler : public VyrSystem::CrashHandler {
public:
    static constexpr int hookedSignalCount = 5;
    // How long the fault path may take before the watchdog ends the process.
    static constexpr unsigned watchdogSeconds = 5;

    WindowsCrashHandler();
    ~WindowsCrashHandler() override;

    // Runs the fault path as for a floating-point fault (SIGFPE) and
    // returns normally.
    void testCrash() override;
    void helperCall(const std::string& trace);

    // The trace of the fault being handled. Never destroyed, so a fault
    // during the process's exit still has it; its storage is reserved when
    // the handler hooks, and a trace that would outgrow it inside a fault
    // handler is cut at a line end instead of allocating.
    static std::string& m_backTrace;
    static constexpr size_t backTraceReserve = 256 * 1024;

    // True on the thread that is running the fault path from a signal.
    static bool inFaultHandler();

protected:
    void installCrashHandler() override;
    void removeCrashHandler() override;

    // The fault path. A breakpoint (SIGTRAP) yields 0 at once; otherwise 1
    // when a trace was produced and no debugger is attached, else 0.
    static long ExceptionCallBack(int signalNumber);

private:
    static void _signalEntry(int signalNumber, siginfo_t* info, void* context);
    static void _restorePrevious(int signalNumber);
    static bool _debuggerPresent();

    struct sigaction previousFilter[hookedSignalCount];
    bool hooked;
};

// Collects the walker's text into WindowsCrashHandler::m_backTrace.
class VYR_API HelperStackWalker : public StackWalker {
public:
    HelperStackWalker(UINT32 options, const char* symbolPath, pid_t processId);
    ~HelperStackWalker() override;

protected:
    void writeText(const char* text) override;
};

#endif
