#include "crashhandler.h"

#include "output_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace VyrSystem;
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool sanitized = true;
#else
const bool sanitized = false;
#endif
#else
const bool sanitized = false;
#endif

const int hookedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "vyrcrash.XXXXXX").string();
        if (mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Runs the body with the current directory in a fresh temporary directory.
class InTempDir : public TempDir {
public:
    InTempDir() : previous(fs::current_path()) { fs::current_path(path); }
    ~InTempDir() { fs::current_path(previous); }

private:
    fs::path previous;
};

std::vector<std::string> crashLogs(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("crash.", 0) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::atomic<int> g_responsesDeleted(0);

class CountedResponse : public CrashResponse {
public:
    ~CountedResponse() override { ++g_responsesDeleted; }
    void crashed(const std::string& trace) override { traces.push_back(trace); }
    std::vector<std::string> traces;
};

// A handler that records when it hooks and unhooks instead of touching
// the process's signals.
class CountingHandler : public CrashHandler {
public:
    using CrashHandler::responses;
    int installs = 0;
    int removals = 0;
    ~CountingHandler() override {}

protected:
    void installCrashHandler() override { ++installs; }
    void removeCrashHandler() override { ++removals; }
};

class OpenHandler : public WindowsCrashHandler {
public:
    using WindowsCrashHandler::ExceptionCallBack;
    using WindowsCrashHandler::installCrashHandler;
    using WindowsCrashHandler::removeCrashHandler;
};

void markerHandler(int) {}

// Saves the dispositions of the hooked signals and puts them back.
class SignalDispositions {
public:
    SignalDispositions()
    {
        for (size_t i = 0; i < std::size(hookedSignals); ++i)
            sigaction(hookedSignals[i], nullptr, &saved[i]);
    }
    ~SignalDispositions()
    {
        for (size_t i = 0; i < std::size(hookedSignals); ++i)
            sigaction(hookedSignals[i], &saved[i], nullptr);
    }

private:
    struct sigaction saved[std::size(hookedSignals)];
};

}  // namespace

TEST(CrashHandlerResponses, TheFirstResponseHooksOnceAndTheLastRemovedUnhooks)
{
    CountingHandler handler;
    g_responsesDeleted = 0;
    auto* first = new CountedResponse;
    auto* second = new CountedResponse;
    handler.installCrashResponse(first);
    handler.installCrashResponse(first);
    handler.installCrashResponse(nullptr);
    EXPECT_EQ(std::vector<CrashResponse*>{first}, handler.responses);
    EXPECT_EQ(1, handler.installs);
    handler.installCrashResponse(second);
    EXPECT_EQ((std::vector<CrashResponse*>{first, second}), handler.responses);
    EXPECT_EQ(1, handler.installs);

    handler.removeCrashResponse(first);
    EXPECT_EQ(std::vector<CrashResponse*>{second}, handler.responses);
    EXPECT_EQ(0, handler.removals);
    EXPECT_EQ(1, g_responsesDeleted);
    handler.removeCrashResponse(second);
    EXPECT_TRUE(handler.responses.empty());
    EXPECT_EQ(1, handler.removals);
    EXPECT_EQ(2, g_responsesDeleted);
}

TEST(CrashHandlerResponses, RemovingAnUnlistedResponseDeletesItAndLeavesTheHook)
{
    CountingHandler handler;
    g_responsesDeleted = 0;
    auto* listed = new CountedResponse;
    handler.installCrashResponse(listed);
    handler.removeCrashResponse(new CountedResponse);
    handler.removeCrashResponse(nullptr);
    EXPECT_EQ(1, g_responsesDeleted);
    EXPECT_EQ(std::vector<CrashResponse*>{listed}, handler.responses);
    EXPECT_EQ(0, handler.removals);
    handler.removeCrashResponse(listed);
}

TEST(CrashHandlerHook, HooksTheFaultSignalsOnAnAlternateStackAndRestoresThePreviousOnes)
{
    SignalDispositions keep;
    struct sigaction marker;
    std::memset(&marker, 0, sizeof marker);
    marker.sa_handler = markerHandler;
    for (int signalNumber : hookedSignals)
        ASSERT_EQ(0, sigaction(signalNumber, &marker, nullptr));
    struct sigaction trapBefore;
    sigaction(SIGTRAP, nullptr, &trapBefore);

    OpenHandler handler;
    auto* response = new CountedResponse;
    handler.installCrashResponse(response);
    for (int signalNumber : hookedSignals) {
        struct sigaction now;
        sigaction(signalNumber, nullptr, &now);
        EXPECT_NE(reinterpret_cast<void*>(markerHandler), reinterpret_cast<void*>(now.sa_handler)) << signalNumber;
        EXPECT_EQ(SA_SIGINFO | SA_ONSTACK, now.sa_flags & (SA_SIGINFO | SA_ONSTACK)) << signalNumber;
    }
    struct sigaction trapHooked;
    sigaction(SIGTRAP, nullptr, &trapHooked);
    EXPECT_EQ(reinterpret_cast<void*>(trapBefore.sa_handler), reinterpret_cast<void*>(trapHooked.sa_handler));
    stack_t alternate;
    ASSERT_EQ(0, sigaltstack(nullptr, &alternate));
    EXPECT_EQ(0, alternate.ss_flags & SS_DISABLE);
    EXPECT_GE(alternate.ss_size, 64u * 1024);

    handler.removeCrashResponse(response);
    for (int signalNumber : hookedSignals) {
        struct sigaction now;
        sigaction(signalNumber, nullptr, &now);
        EXPECT_EQ(reinterpret_cast<void*>(markerHandler), reinterpret_cast<void*>(now.sa_handler)) << signalNumber;
    }
}

TEST(CrashHandlerCallBack, ABreakpointIsPassedOnUntouched)
{
    WindowsCrashHandler::m_backTrace = "previous fault";
    EXPECT_EQ(0, OpenHandler::ExceptionCallBack(SIGTRAP));
    EXPECT_EQ("previous fault", WindowsCrashHandler::m_backTrace);
}

TEST(CrashHandlerCallBack, TestCrashWritesTheWalkersTraceToACrashLogAndReturns)
{
    InTempDir dir;
    CrashHandler* handler = CrashHandler::getCrashHandler();
    ASSERT_EQ(handler, CrashHandler::getCrashHandler());
    SignalDispositions keep;
    auto* response = new SimpleCrashResponse;
    handler->installCrashResponse(response);
    OutputCapture stdoutCapture(stdout);
    handler->testCrash();
    std::string notice = stdoutCapture.finish();
    handler->removeCrashResponse(response);

    const std::string& trace = WindowsCrashHandler::m_backTrace;
    ASSERT_EQ(std::vector<std::string>{"crash.0.log"}, crashLogs(dir.path));
    EXPECT_EQ(trace, readFile(dir.path / "crash.0.log"));
    EXPECT_EQ("Received a crash: " + trace + ".\nSaving to log file crash.0.log", notice);
    EXPECT_EQ(0u, trace.rfind("SymInit: Symbol-SearchPath: '.;", 0)) << trace.substr(0, 200);
    // Outside a signal the names are demangled; the walk starts in the
    // walker and passes the fault path on its way out.
    size_t walk = trace.find(": StackWalker::walkStack(");
    size_t callBack = trace.find(": WindowsCrashHandler::ExceptionCallBack(int)\n");
    size_t test = trace.find(": WindowsCrashHandler::testCrash()\n");
    EXPECT_NE(std::string::npos, walk);
    EXPECT_LT(walk, callBack);
    EXPECT_LT(callBack, test);
}

TEST(CrashHandlerCallBack, AFaultWithoutResponsesStillProducesATraceAndNoLog)
{
    InTempDir dir;
    WindowsCrashHandler::m_backTrace.clear();
    EXPECT_EQ(1, OpenHandler::ExceptionCallBack(SIGSEGV));
    EXPECT_NE(std::string::npos, WindowsCrashHandler::m_backTrace.find("SymInit: "));
    EXPECT_TRUE(crashLogs(dir.path).empty());
}

TEST(SimpleCrashResponseLog, TakesTheFirstFreeNumberAndNeverWritesThroughAnExistingName)
{
    struct Case {
        const char* what;
        std::vector<std::string> files;        // present before, content = own name
        const char* danglingLink;              // crash log name made a link to "victim"
        const char* directory;                 // crash log name made a directory
        std::string expected;
    };
    const Case cases[] = {
        {"empty directory", {}, nullptr, nullptr, "crash.0.log"},
        {"two present", {"crash.0.log", "crash.1.log"}, nullptr, nullptr, "crash.2.log"},
        {"gap filled first", {"crash.1.log"}, nullptr, nullptr, "crash.0.log"},
        {"dangling link", {}, "crash.0.log", nullptr, "crash.1.log"},
        {"directory", {}, nullptr, "crash.0.log", "crash.1.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InTempDir dir;
        for (const std::string& name : c.files)
            writeFile(dir.path / name, name);
        if (c.danglingLink != nullptr)
            fs::create_symlink(dir.path / "victim", dir.path / c.danglingLink);
        if (c.directory != nullptr)
            fs::create_directory(dir.path / c.directory);

        OutputCapture stdoutCapture(stdout);
        SimpleCrashResponse().crashed("trace text\n");
        std::string notice = stdoutCapture.finish();

        EXPECT_EQ("Received a crash: trace text\n.\nSaving to log file " + c.expected, notice);
        EXPECT_EQ("trace text\n", readFile(dir.path / c.expected));
        for (const std::string& name : c.files)
            EXPECT_EQ(name, readFile(dir.path / name));
        EXPECT_FALSE(fs::exists(dir.path / "victim"));
    }
}

TEST(SimpleCrashResponseLog, AnEmptyTraceWritesNothing)
{
    InTempDir dir;
    OutputCapture stdoutCapture(stdout);
    SimpleCrashResponse().crashed("");
    EXPECT_EQ("", stdoutCapture.finish());
    EXPECT_TRUE(crashLogs(dir.path).empty());
}

// ---------------------------------------------------------------------------
// Real faults, each in a child process: the test program started again with
// posix_spawn and the scenario in the environment; the child runs it before
// the test framework starts, so its standard output holds only the notice.

namespace {

const char* const scenarioVariable = "VYR_CRASH_SCENARIO";

class AbortingResponse : public CrashResponse {
public:
    void crashed(const std::string&) override { std::abort(); }
};

class ThrowingResponse : public CrashResponse {
public:
    void crashed(const std::string&) override { throw std::runtime_error("response failed"); }
};

// Read at run time, so the compiler cannot see the store is through null.
volatile int* volatile g_nowhere = nullptr;

__attribute__((noinline)) void writeThroughNull()
{
    *g_nowhere = 1;
}

__attribute__((noinline)) void divideByZero()
{
#if defined(__x86_64__)
    int low = 1;
    int high = 0;
    int zero = 0;
    asm volatile("idivl %2" : "+a"(low), "+d"(high) : "r"(zero));
#else
    raise(SIGFPE);
#endif
}

__attribute__((noinline)) void touchBeyondEndOfFile()
{
    char name[] = "busXXXXXX";
    int fd = mkstemp(name);
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    volatile char c = *static_cast<volatile char*>(page);
    (void)c;
}

// Recurses until the stack is gone (the limit is never reached).
__attribute__((noinline)) int overflow(int depth)
{
    volatile char frame[512];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    if (depth == INT32_MAX)
        return 0;
    return overflow(depth + 1) + frame[0];
}

void faultOnTwoThreadsAtOnce()
{
    std::atomic<int> ready(0);
    auto fault = [&ready] {
        ++ready;
        while (ready.load() < 2) {
        }
        writeThroughNull();
    };
    std::thread first(fault);
    std::thread second(fault);
    first.join();
    second.join();
}

void abortingHandler(int)
{
    std::abort();
}

void runScenario(const std::string& scenario)
{
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (scenario == "earlier handler aborts")
        std::signal(SIGSEGV, abortingHandler);
    CrashHandler* handler = CrashHandler::getCrashHandler();
    if (scenario == "throwing")
        handler->installCrashResponse(new ThrowingResponse);
    handler->installCrashResponse(new SimpleCrashResponse);
    if (scenario == "nested")
        handler->installCrashResponse(new AbortingResponse);
    if (scenario == "segv" || scenario == "nested" || scenario == "throwing" || scenario == "earlier handler aborts")
        writeThroughNull();
    else if (scenario == "abort")
        std::abort();
    else if (scenario == "ill")
        __builtin_trap();
    else if (scenario == "fpe")
        divideByZero();
    else if (scenario == "bus")
        touchBeyondEndOfFile();
    else if (scenario == "overflow")
        overflow(0);
    else if (scenario == "two threads")
        faultOnTwoThreadsAtOnce();
}

struct ScenarioRunner {
    ScenarioRunner()
    {
        const char* scenario = std::getenv(scenarioVariable);
        if (scenario == nullptr)
            return;
        runScenario(scenario);
        std::fprintf(stderr, "scenario %s did not fault\n", scenario);
        std::_Exit(3);
    }
} g_scenarioRunner;

struct ChildResult {
    int status = 0;
    bool finished = false;
    std::string out;
    std::string err;
};

std::string withOption(const char* variable, const std::string& option)
{
    const char* current = std::getenv(variable);
    std::string value = current != nullptr && current[0] != '\0' ? std::string(current) + ":" + option : option;
    return std::string(variable) + "=" + value;
}

ChildResult runChild(const std::string& scenario, const fs::path& dir)
{
    const std::string scenarioPrefix = std::string(scenarioVariable) + "=";
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && scenarioPrefix.compare(0, std::string::npos, *e,
                                                                                    scenarioPrefix.size()) != 0)
            environment.push_back(*e);
    environment.push_back(std::string(scenarioVariable) + "=" + scenario);
    // The library hooks the fault signals itself; the address sanitizer
    // must let it, and takes the signal back when it is re-raised.
    environment.push_back(withOption("ASAN_OPTIONS", "allow_user_segv_handler=1:handle_abort=0"));
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        throw std::runtime_error("cannot name the test program");
    self[n] = '\0';
    char* argv[] = {self, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "child.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "child.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = -1;
    int spawned = posix_spawn(&child, self, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("posix_spawn failed");

    ChildResult result;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
        struct pollfd ready = {pidfd, POLLIN, 0};
        int polled;
        do
            polled = poll(&ready, 1, 60000);
        while (polled < 0 && errno == EINTR);
        close(pidfd);
        if (polled == 0)
            kill(child, SIGKILL);  // hung: fail below, never wait forever
        result.finished = polled > 0;
    } else {
        result.finished = true;
    }
    waitpid(child, &result.status, 0);
    result.out = readFile(dir / "child.out");
    result.err = readFile(dir / "child.err");
    return result;
}

// Killed by the signal. A sanitizer takes the re-raised signal back and
// ends the process its own way (a failing exit, or an abort when asked to).
void expectEndedBy(const ChildResult& child, int signalNumber)
{
    if (sanitized) {
        EXPECT_TRUE(WIFSIGNALED(child.status) || (WIFEXITED(child.status) && WEXITSTATUS(child.status) != 0))
            << "exit status " << child.status << "\n" << child.err;
        return;
    }
    ASSERT_TRUE(WIFSIGNALED(child.status)) << "exit status " << child.status << "\n" << child.err;
    EXPECT_EQ(signalNumber, WTERMSIG(child.status)) << child.err;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

void expectOneWellFormedLog(const ChildResult& child, const fs::path& dir)
{
    ASSERT_EQ(std::vector<std::string>{"crash.0.log"}, crashLogs(dir)) << child.err;
    std::string trace = readFile(dir / "crash.0.log");
    EXPECT_EQ(0u, trace.rfind("SymInit: Symbol-SearchPath: '.;", 0)) << trace.substr(0, 200);
    EXPECT_EQ(1u, occurrences(trace, "SymInit: "));
    // Inside the signal handler names stay as the symbol table has them.
    EXPECT_NE(std::string::npos, trace.find("symOptions: 0, UserName: '"));
    size_t callBack = trace.find(": _ZN19WindowsCrashHandler17ExceptionCallBackEi\n");
    EXPECT_NE(std::string::npos, callBack) << trace;
    EXPECT_NE(std::string::npos, trace.find("(test_crashhandler): (filename not available): ", callBack)) << trace;
    EXPECT_EQ("Received a crash: " + trace + ".\nSaving to log file crash.0.log", child.out);
    EXPECT_EQ(std::string::npos, child.err.find("signal-unsafe")) << child.err;
}

}  // namespace

TEST(CrashHandlerFault, EachFaultSignalWritesOneLogAndEndsTheProcessWithThatSignal)
{
    struct Case {
        const char* scenario;
        int signalNumber;
    };
    const Case cases[] = {
        {"segv", SIGSEGV}, {"abort", SIGABRT}, {"ill", SIGILL},           {"fpe", SIGFPE},
        {"bus", SIGBUS},   {"overflow", SIGSEGV}, {"throwing", SIGSEGV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        TempDir dir;
        ChildResult child = runChild(c.scenario, dir.path);
        ASSERT_TRUE(child.finished) << "child hung\n" << child.err;
        expectEndedBy(child, c.signalNumber);
        if (std::string(c.scenario) == "throwing") {
            // The throwing response came first: the fault ends there, and
            // the exception does not escape through the signal frame.
            EXPECT_TRUE(crashLogs(dir.path).empty());
            continue;
        }
        expectOneWellFormedLog(child, dir.path);
    }
}

TEST(CrashHandlerFault, AFaultInsideAResponseEndsTheProcessWithoutASecondTrace)
{
    TempDir dir;
    ChildResult child = runChild("nested", dir.path);
    ASSERT_TRUE(child.finished) << "child hung\n" << child.err;
    // The abort inside the response ends it.
    expectEndedBy(child, SIGABRT);
    expectOneWellFormedLog(child, dir.path);
}

TEST(CrashHandlerFault, AnEarlierHandlerThatAbortsGetsTheFaultWithoutASecondTrace)
{
    TempDir dir;
    ChildResult child = runChild("earlier handler aborts", dir.path);
    ASSERT_TRUE(child.finished) << "child hung\n" << child.err;
    expectEndedBy(child, SIGABRT);
    expectOneWellFormedLog(child, dir.path);
}

TEST(CrashHandlerFault, TwoThreadsFaultingAtOnceGiveOneTrace)
{
    TempDir dir;
    ChildResult child = runChild("two threads", dir.path);
    ASSERT_TRUE(child.finished) << "child hung\n" << child.err;
    expectEndedBy(child, SIGSEGV);
    expectOneWellFormedLog(child, dir.path);
}
