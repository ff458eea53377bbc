/*
 * Keeps the one handler's list of crash responses, hooking the fault signals when the list gains
 * its first entry and unhooking them when it empties. On a fault, ExceptionCallBack walks the
 * current thread's stack with HelperStackWalker. Its writeText appends each piece to the shared
 * static m_backTrace, and the finished text goes to every listed response in install order.
 */
#include "crashhandler.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace VyrSystem {

CrashHandler* CrashHandler::m_singleton = nullptr;

CrashResponse::~CrashResponse() {}

CrashHandler::CrashHandler() {}

CrashHandler::~CrashHandler() {}

CrashHandler* CrashHandler::getCrashHandler()
{
    static std::once_flag created;
    // call_once creates exactly one WindowsCrashHandler even when threads race on first use.
    std::call_once(created, [] { m_singleton = new WindowsCrashHandler(); });
    return m_singleton;
}

void CrashHandler::installCrashResponse(CrashResponse* response)
{
    if (response == nullptr || std::find(responses.begin(), responses.end(), response) != responses.end())
        return;
    responses.push_back(response);
    // Only the first response hooks the signals; later ones just join the list.
    if (responses.size() == 1)
        installCrashHandler();
}

void CrashHandler::removeCrashResponse(CrashResponse* response)
{
    if (response == nullptr)
        return;
    auto listed = std::find(responses.begin(), responses.end(), response);
    if (listed != responses.end()) {
        responses.erase(listed);
        if (responses.empty())
            removeCrashHandler();
    }
    // The pointer is deleted whether or not it was listed, so the caller must not use it
    // afterwards.
    delete response;
}

void CrashHandler::notifyResponses(const std::string& trace)
{
    for (CrashResponse* response : responses)
        response->crashed(trace);
}

void CrashHandler::testCrash() {}

}  // namespace VyrSystem

WindowsCrashHandler::~WindowsCrashHandler() {}

void WindowsCrashHandler::helperCall(const std::string& trace)
{
    notifyResponses(trace);
}

void WindowsCrashHandler::testCrash()
{
    ExceptionCallBack(SIGFPE);
    // Keeps the call from becoming a jump, so this frame is in the trace.
    asm volatile("" ::: "memory");
}

long WindowsCrashHandler::ExceptionCallBack(int signalNumber)
{
    // A breakpoint returns 0 without walking the stack or notifying anyone.
    if (signalNumber == SIGTRAP)
        return 0;
    m_backTrace.clear();
    HelperStackWalker walker(StackWalker::optionsAll, nullptr, getpid());
    // testCrash runs outside a signal, so there the walker may allocate.
    walker.setAsyncSignalSafe(inFaultHandler());
    walker.walkStack(pthread_self(), nullptr, nullptr, nullptr);
    if (m_singleton != nullptr)
        m_singleton->notifyResponses(m_backTrace);
    return !m_backTrace.empty() && !_debuggerPresent() ? 1 : 0;
}

HelperStackWalker::HelperStackWalker(UINT32 options, const char* symbolPath, pid_t processId)
    : StackWalker(options, symbolPath, processId)
{
}

HelperStackWalker::~HelperStackWalker() {}

void HelperStackWalker::writeText(const char* text)
{
    std::string& trace = WindowsCrashHandler::m_backTrace;
    size_t n = std::strlen(text);
    // Growing the text would allocate inside a signal handler; what does not
    // fit in the reserved storage is left out, a whole line at a time.
    if (WindowsCrashHandler::inFaultHandler() && n > trace.capacity() - trace.size())
        return;
    trace.append(text, n);
}
