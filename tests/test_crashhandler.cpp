/*
 * Tests the crash handler at four levels: response bookkeeping on a subclass that counts hook and
 * unhook calls instead of touching signals, the real signal hooks and per-thread alternate stacks,
 * the exception callback and the simple response's log naming, and real faults in child processes.
 * For a real fault, runChild starts this same program again with VYR_CRASH_SCENARIO set, in a
 * fresh directory with its output sent to files. The child's static ScenarioRunner sees the
 * variable, installs responses and faults. The parent then checks the signal that ended the child,
 * the time it took and the crash log it left. The callback's trace is read back through the static
 * WindowsCrashHandler::m_backTrace, and tests that hook real signals put the previous dispositions
 * back through SignalDispositions.
 */
#include "crashhandler.h"

#include "bounded_wait.h"
#include "output_capture.h"
#include "thread.h"
#include "sanitized_build.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <chrono>
#include <dlfcn.h>
#include <link.h>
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

// The process environment, which runChild copies for the child.
extern char** environ;

using namespace VyrSystem;
namespace fs = std::filesystem;

namespace {

// Worked out once, at static initialisation; the real-fault test is skipped when it is true.
const bool sanitized = underSanitizer();

// The signals the handler must hook, in the order SignalDispositions saves them; SIGTRAP is left
// out because the hook test checks that it stays untouched.
const int hookedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Reads the whole file as bytes, so trace text compares exactly.
std::string readFile(const fs::path& path)
{
    // A file that cannot be opened yields nothing to read, so an empty string comes back.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text)
{
    // The temporary stream creates or truncates the file, and flushes and closes it at the end of
    // the statement.
    std::ofstream(path, std::ios::binary) << text;
}

// A uniquely named directory under the system temporary directory, removed with everything in it
// when the object goes.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "vyrcrash.XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
        if (mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Runs the body with the current directory in a fresh temporary directory.
class InTempDir : public TempDir {
public:
    // The base has made the directory before this body runs, so the directory exists to move into;
    // the old directory is captured first.
    InTempDir() : previous(fs::current_path()) { fs::current_path(path); }
    // Runs before ~TempDir, so the current directory is moved out of the temporary one before that
    // one is removed.
    ~InTempDir() { fs::current_path(previous); }

private:
    fs::path previous;
};

// Only entries whose names begin with "crash."; rfind from position 0 is a prefix test. Sorting
// makes the result comparable to an expected vector.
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

// Counts CountedResponse destructions, so a test can see the handler delete what it removes; each
// test sets it to zero first.
std::atomic<int> g_responsesDeleted(0);

class CountedResponse : public CrashResponse {
public:
    // Each destruction adds one, whichever path deleted the response.
    ~CountedResponse() override { ++g_responsesDeleted; }
    void crashed(const std::string& trace) override { traces.push_back(trace); }
    std::vector<std::string> traces;
};

// A handler that records when it hooks and unhooks instead of touching
// the process's signals.
class CountingHandler : public CrashHandler {
public:
    using CrashHandler::responses;
    // Raised by the base class's calls: one install when the first response arrives, one removal
    // when the last goes.
    int installs = 0;
    int removals = 0;
    ~CountingHandler() override {}

protected:
    void installCrashHandler() override { ++installs; }
    void removeCrashHandler() override { ++removals; }
};

// Adds no state; it only makes the protected hook, unhook and callback of WindowsCrashHandler
// callable from the tests.
class OpenHandler : public WindowsCrashHandler {
public:
    using WindowsCrashHandler::ExceptionCallBack;
    using WindowsCrashHandler::installCrashHandler;
    using WindowsCrashHandler::removeCrashHandler;
};

// Does nothing. Its address marks the disposition set before hooking, so the test can tell
// "replaced" from "restored".
void markerHandler(int) {}

// The access of the page right below address, as /proc/self/maps gives it
// ("---p" for a page nothing may touch), or "unmapped".
std::string accessOfPageBelow(const void* address)
{
    // ss_sp is the lowest address of the stack, so one byte below it lies in the page just under
    // the stack.
    const uintptr_t below = reinterpret_cast<uintptr_t>(address) - 1;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        uintptr_t start = 0;
        uintptr_t end = 0;
        char access[5] = {};
        // Each maps line starts "start-end perms"; %4s takes the four permission characters into
        // the five-byte buffer. A line matches when start <= below < end.
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &start, &end, access) == 3 && start <= below &&
            below < end)
            return access;
    }
    return "unmapped";
}

// Saves the dispositions of the hooked signals and puts them back.
class SignalDispositions {
public:
    // Saves each hooked signal's action, at the same index as in hookedSignals.
    SignalDispositions()
    {
        for (size_t i = 0; i < std::size(hookedSignals); ++i)
            sigaction(hookedSignals[i], nullptr, &saved[i]);
    }
    ~SignalDispositions()
    {
        // Puts every saved action back, undoing whatever hooking the test left behind.
        for (size_t i = 0; i < std::size(hookedSignals); ++i)
            sigaction(hookedSignals[i], &saved[i], nullptr);
    }

private:
    // One saved action per hooked signal, sized from the same array so the two cannot drift apart.
    struct sigaction saved[std::size(hookedSignals)];
};

}  // namespace

TEST(CrashHandlerResponses, TheFirstResponseHooksOnceAndTheLastRemovedUnhooks)
{
    // Hooking and unhooking only bump counters here, so the process's real signals are not
    // touched.
    CountingHandler handler;
    g_responsesDeleted = 0;
    auto* first = new CountedResponse;
    auto* second = new CountedResponse;
    handler.installCrashResponse(first);
    // A second install of the same pointer is ignored, and so is a null one: the list holds first
    // once and hooking happened once.
    handler.installCrashResponse(first);
    handler.installCrashResponse(nullptr);
    EXPECT_EQ(std::vector<CrashResponse*>{first}, handler.responses);
    EXPECT_EQ(1, handler.installs);
    // Appended after first; the hook is not installed again.
    handler.installCrashResponse(second);
    EXPECT_EQ((std::vector<CrashResponse*>{first, second}), handler.responses);
    EXPECT_EQ(1, handler.installs);

    // Removing a response deletes it, but the hook stays while any response remains.
    handler.removeCrashResponse(first);
    EXPECT_EQ(std::vector<CrashResponse*>{second}, handler.responses);
    EXPECT_EQ(0, handler.removals);
    EXPECT_EQ(1, g_responsesDeleted);
    // The last removal unhooks and deletes it: two deletions, one removal.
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
    // A response never installed is still deleted when removed, so the count reaches 1; removing
    // null deletes nothing and changes nothing.
    handler.removeCrashResponse(new CountedResponse);
    handler.removeCrashResponse(nullptr);
    EXPECT_EQ(1, g_responsesDeleted);
    EXPECT_EQ(std::vector<CrashResponse*>{listed}, handler.responses);
    EXPECT_EQ(0, handler.removals);
    // Removes and deletes the listed response, so the handler is empty again when it goes.
    handler.removeCrashResponse(listed);
}

TEST(CrashHandlerHook, HooksTheFaultSignalsOnAnAlternateStackAndRestoresThePreviousOnes)
{
    // Declared first, so it is destroyed last and the original dispositions come back after the
    // handler's own restore.
    SignalDispositions keep;
    struct sigaction marker;
    std::memset(&marker, 0, sizeof marker);
    marker.sa_handler = markerHandler;
    // Every hooked signal first gets the marker, so the test can see each one replaced and then
    // restored.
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
        // Each hook must take the siginfo argument and run on the alternate stack, so a stack
        // overflow can still be reported.
        EXPECT_EQ(SA_SIGINFO | SA_ONSTACK, now.sa_flags & (SA_SIGINFO | SA_ONSTACK)) << signalNumber;
    }
    struct sigaction trapHooked;
    sigaction(SIGTRAP, nullptr, &trapHooked);
    // SIGTRAP must keep the handler it had before.
    EXPECT_EQ(reinterpret_cast<void*>(trapBefore.sa_handler), reinterpret_cast<void*>(trapHooked.sa_handler));
    stack_t alternate;
    ASSERT_EQ(0, sigaltstack(nullptr, &alternate));
    EXPECT_EQ(0, alternate.ss_flags & SS_DISABLE);
    // Hooking also gives the calling thread an enabled alternate stack of at least 64 KiB.
    EXPECT_GE(alternate.ss_size, 64u * 1024);

    // Removing the only response unhooks and must put the marker back on every signal.
    handler.removeCrashResponse(response);
    for (int signalNumber : hookedSignals) {
        struct sigaction now;
        sigaction(signalNumber, nullptr, &now);
        EXPECT_EQ(reinterpret_cast<void*>(markerHandler), reinterpret_cast<void*>(now.sa_handler)) << signalNumber;
    }
}

TEST(CrashHandlerCallBack, ABreakpointIsPassedOnUntouched)
{
    // A value set beforehand shows whether the callback rewrote the trace.
    WindowsCrashHandler::m_backTrace = "previous fault";
    // For SIGTRAP the callback returns 0 and builds no trace.
    EXPECT_EQ(0, OpenHandler::ExceptionCallBack(SIGTRAP));
    EXPECT_EQ("previous fault", WindowsCrashHandler::m_backTrace);
}

TEST(CrashHandlerCallBack, TestCrashWritesTheWalkersTraceToACrashLogAndReturns)
{
    InTempDir dir;
    // getCrashHandler gives the same instance on every call.
    CrashHandler* handler = CrashHandler::getCrashHandler();
    ASSERT_EQ(handler, CrashHandler::getCrashHandler());
    SignalDispositions keep;
    auto* response = new SimpleCrashResponse;
    handler->installCrashResponse(response);
    OutputCapture stdoutCapture(stdout);
    // With a SimpleCrashResponse installed, testCrash runs the callback and returns. The log lands
    // in the current directory, which is the temporary one here.
    handler->testCrash();
    std::string notice = stdoutCapture.finish();
    handler->removeCrashResponse(response);

    const std::string& trace = WindowsCrashHandler::m_backTrace;
    ASSERT_EQ(std::vector<std::string>{"crash.0.log"}, crashLogs(dir.path));
    EXPECT_EQ(trace, readFile(dir.path / "crash.0.log"));
    // The notice is the trace between "Received a crash: " and ".", then the log name, with no
    // final newline.
    EXPECT_EQ("Received a crash: " + trace + ".\nSaving to log file crash.0.log", notice);
    EXPECT_EQ(0u, trace.rfind("SymInit: Symbol-SearchPath: '.;", 0)) << trace.substr(0, 200);
    // Outside a signal the names are demangled; the walk starts in the
    // walker and passes the fault path on its way out.
    size_t walk = trace.find(": StackWalker::walkStack(");
    // Each frame line reads "file (line): function", innermost first, so these offsets must rise
    // from the walker out to the test body.
    size_t callBack = trace.find(": WindowsCrashHandler::ExceptionCallBack(int)\n");
    size_t test = trace.find(": WindowsCrashHandler::testCrash()\n");
    size_t caller = trace.find(": CrashHandlerCallBack_TestCrashWritesTheWalkersTraceToACrashLogAndReturns_Test::");
    ASSERT_NE(std::string::npos, walk) << trace;
    ASSERT_NE(std::string::npos, callBack) << trace;
    ASSERT_NE(std::string::npos, test) << trace;
    ASSERT_NE(std::string::npos, caller) << trace;
    EXPECT_LT(walk, callBack);
    EXPECT_LT(callBack, test);
    EXPECT_LT(test, caller);
    // Each of them with its source file.
    EXPECT_NE(std::string::npos, trace.rfind("/library/crashhandler.cpp (", callBack)) << trace;
}

TEST(CrashHandlerThreads, EveryLibraryThreadAndAPreparedThreadHasItsOwnAlternateStackForItsLifetime)
{
    // Filled in by the probe thread; done is atomic so the main thread can wait for the other
    // fields.
    struct Seen {
        std::atomic<bool> done{false};
        stack_t stack;
        std::string guard;
    };
    class Probe : public VyrSystem::Thread {
    public:
        explicit Probe(Seen& seen) : seen(seen) {}
        // Stops the thread when the probe goes out of scope, so its results are complete before
        // they are checked.
        ~Probe() override { stop(2000); }

    protected:
        void worker() override
        {
            // Records the alternate stack the library gave this thread and the access of the page
            // just below it.
            sigaltstack(nullptr, &seen.stack);
            seen.guard = accessOfPageBelow(seen.stack.ss_sp);
            seen.done = true;
        }

    private:
        Seen& seen;
    };
    Seen library;
    {
        Probe probe(library);
        ASSERT_TRUE(probe.start(0));
        ASSERT_TRUE(eventually([&] { return library.done.load(); }));
    }
    EXPECT_EQ(0, library.stack.ss_flags & SS_DISABLE);
    EXPECT_GE(library.stack.ss_size, 64u * 1024);
    // A handler that overruns the stack faults on the guard page below it
    // instead of writing over whatever lies there.
    EXPECT_EQ("---p", library.guard);

    stack_t prepared;
    stack_t again;
    std::string preparedGuard;
    std::thread host([&] {
        // Called twice on a plain std::thread: the second call must keep the stack the first one
        // made.
        EXPECT_TRUE(CrashHandlerPrepareThread());
        sigaltstack(nullptr, &prepared);
        preparedGuard = accessOfPageBelow(prepared.ss_sp);
        EXPECT_TRUE(CrashHandlerPrepareThread());
        sigaltstack(nullptr, &again);
    });
    host.join();
    EXPECT_EQ(0, prepared.ss_flags & SS_DISABLE);
    EXPECT_GE(prepared.ss_size, 64u * 1024);
    // The same stack address both times shows the second call made no new stack.
    EXPECT_EQ(prepared.ss_sp, again.ss_sp);  // prepared once
    EXPECT_EQ("---p", preparedGuard);
    // A thread's stack goes with it.
    errno = 0;
    // After the thread has ended, msync fails with ENOMEM on the stack's range: nothing is mapped
    // there any more.
    EXPECT_EQ(-1, msync(prepared.ss_sp, prepared.ss_size, MS_ASYNC));
    EXPECT_EQ(ENOMEM, errno);
}

TEST(CrashHandlerThreads, AThreadThatHasALargeEnoughAlternateStackKeepsIt)
{
    // One MiB of our own, more than the 64 KiB the handler is shown to require.
    std::vector<char> own(1024 * 1024);
    stack_t after;
    std::thread host([&] {
        stack_t given;
        given.ss_sp = own.data();
        given.ss_size = own.size();
        given.ss_flags = 0;
        // ASSERT_EQ in the lambda ends only the lambda on failure.
        ASSERT_EQ(0, sigaltstack(&given, nullptr));
        EXPECT_TRUE(CrashHandlerPrepareThread());
        sigaltstack(nullptr, &after);
        // Disabled before the thread ends, so the thread stops using the buffer while the vector
        // still owns it.
        given.ss_flags = SS_DISABLE;
        sigaltstack(&given, nullptr);
    });
    host.join();
    // The handler kept the thread's own stack instead of replacing it.
    EXPECT_EQ(static_cast<void*>(own.data()), after.ss_sp);
}

TEST(CrashHandlerCallBack, AFaultWithoutResponsesStillProducesATraceAndNoLog)
{
    InTempDir dir;
    WindowsCrashHandler::m_backTrace.clear();
    // A fault signal still makes the callback return 1 and build a trace. No log appears because
    // no SimpleCrashResponse was installed by this test.
    EXPECT_EQ(1, OpenHandler::ExceptionCallBack(SIGSEGV));
    EXPECT_NE(std::string::npos, WindowsCrashHandler::m_backTrace.find("SymInit: "));
    EXPECT_TRUE(crashLogs(dir.path).empty());
}

TEST(SimpleCrashResponseLog, TakesTheFirstFreeNumberAndNeverWritesThroughAnExistingName)
{
    // One directory layout per case; expected is the name the log must get.
    struct Case {
        const char* what;
        std::vector<std::string> files;        // present before, content = own name
        const char* danglingLink;              // crash log name made a link to "victim"
        const char* directory;                 // crash log name made a directory
        std::string expected;
    };
    // Worked case: with only crash.1.log present, 0 is the first free number, so crash.0.log is
    // written and crash.1.log is left alone.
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
        // A temporary response, destroyed right after use; the log goes to the current directory.
        SimpleCrashResponse().crashed("trace text\n");
        std::string notice = stdoutCapture.finish();

        EXPECT_EQ("Received a crash: trace text\n.\nSaving to log file " + c.expected, notice);
        EXPECT_EQ("trace text\n", readFile(dir.path / c.expected));
        for (const std::string& name : c.files)
            EXPECT_EQ(name, readFile(dir.path / name));
        // No case may create the link target.
        EXPECT_FALSE(fs::exists(dir.path / "victim"));
    }
}

TEST(SimpleCrashResponseLog, AnEmptyTraceWritesNothing)
{
    InTempDir dir;
    OutputCapture stdoutCapture(stdout);
    // An empty trace prints no notice and writes no log.
    SimpleCrashResponse().crashed("");
    EXPECT_EQ("", stdoutCapture.finish());
    EXPECT_TRUE(crashLogs(dir.path).empty());
}

// ---------------------------------------------------------------------------
// Real faults, each in a child process: the test program started again with
// posix_spawn and the scenario in the environment; the child runs it before
// the test framework starts, so its standard output holds only the notice.
// Only outside the sanitizer builds: there the sanitizers own the fault
// signals and end the process their own way.

namespace {

// Its presence in the environment turns this process into a fault child.
const char* const scenarioVariable = "VYR_CRASH_SCENARIO";
const char* const skipUnderSanitizers =
    "the sanitizers own the fault signals in this build; real faults are run by the normal build";

class AbortingResponse : public CrashResponse {
public:
    // Ends the process from inside the response, after any earlier responses have run.
    void crashed(const std::string&) override { std::abort(); }
};

class ThrowingResponse : public CrashResponse {
public:
    // Throws out of the response while the fault is being handled.
    void crashed(const std::string&) override { throw std::runtime_error("response failed"); }
};

class HangingResponse : public CrashResponse {
public:
    // Never returns: pause wakes only for a caught signal, and the loop goes straight back to
    // waiting.
    void crashed(const std::string&) override
    {
        for (;;)
            pause();
    }
};

// Read at run time, so the compiler cannot see the store is through null.
volatile int* volatile g_nowhere = nullptr;

// noinline keeps this a frame of its own, so the trace can name it and give its line.
__attribute__((noinline)) void writeThroughNull()
{
    *g_nowhere = 1;
}
// Two lines above is the store through null, the line the trace must give for this frame.
const int writeThroughNullLine = __LINE__ - 2;

// The call is the function's last instruction: abort never returns.
__attribute__((noinline)) void abortHere()
{
    std::abort();
}
// Two lines above is the abort call.
const int abortHereLine = __LINE__ - 2;

__attribute__((noinline)) void trapHere()
{
    __builtin_trap();
}
// Two lines above is the trap.
const int trapHereLine = __LINE__ - 2;

__attribute__((noinline)) void divideByZero()
{
#if defined(__x86_64__)
    int low = 1;
    int high = 0;
    int zero = 0;
    // idivl divides edx:eax, here 0:1, by a register holding zero; the CPU's divide error comes to
    // the process as SIGFPE.
    asm volatile("idivl %2" : "+a"(low), "+d"(high) : "r"(zero));
#else
    raise(SIGFPE);
#endif
}
// Five lines above, on x86-64, is the idivl line.
const int divideByZeroLine = __LINE__ - 5;

__attribute__((noinline)) void touchBeyondEndOfFile()
{
    // The child runs in its temporary directory, so the file lands there; its name does not start
    // with "crash.", so crashLogs ignores it.
    char name[] = "busXXXXXX";
    int fd = mkstemp(name);
    // The file is empty, so reading the mapped page lies wholly past its end, which gives SIGBUS.
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    volatile char c = *static_cast<volatile char*>(page);
    (void)c;
}

// Recurses until the stack is gone (the limit is never reached).
__attribute__((noinline)) int overflow(int depth)
{
    // A volatile 512-byte array in every frame, so each level uses real stack and the writes are
    // kept.
    volatile char frame[512];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    if (depth == INT32_MAX)
        return 0;
    // Adding frame[0] after the call keeps the recursion from becoming a loop.
    return overflow(depth + 1) + frame[0];
}

class OverflowingThread : public VyrSystem::Thread {
protected:
    // Runs on a library thread, which gets its alternate stack from the library.
    void worker() override { overflow(0); }
};

[[noreturn]] void waitForTheEnd()
{
    // Keeps the calling thread alive until the fault ends the process.
    for (;;)
        pause();
}

void faultOnTwoThreadsAtOnce()
{
    std::atomic<int> ready(0);
    // Both threads spin until both have started, then write through null at about the same moment.
    auto fault = [&ready] {
        ++ready;
        while (ready.load() < 2) {
        }
        writeThroughNull();
    };
    std::thread first(fault);
    std::thread second(fault);
    // These joins never finish: the fault ends the process first.
    first.join();
    second.join();
}

void signalReady(int fd)
{
    char byte = 1;
    // One byte tells the other side; a write broken by a signal is retried.
    while (write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

void waitReady(int fd)
{
    char byte;
    // Blocks for one byte, retrying when a signal breaks the read.
    while (read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

// One thread stays inside dlopen (the module's constructor never returns),
// holding the loader's lock; another stays inside dl_iterate_phdr, holding
// the lock of the module list. Then this thread faults.
void faultWhileTheLoaderIsLocked()
{
    int ready[2];
    if (pipe(ready) != 0)
        return;
    // The write end's number goes into VYR_LOADER_LOCK_FD before dlopen runs in the first thread.
    setenv("VYR_LOADER_LOCK_FD", std::to_string(ready[1]).c_str(), 1);
    std::thread([] { dlopen(VYR_LOADER_LOCK_MODULE, RTLD_NOW); }).detach();
    // Each wait holds this thread back until a byte arrives on the pipe, so the second helper and
    // then the fault start only in turn.
    waitReady(ready[0]);
    // Static, because the callback must be a lambda with no captures to convert to a function
    // pointer for dl_iterate_phdr.
    static int listReady = ready[1];
    std::thread([] {
        dl_iterate_phdr(
            [](struct dl_phdr_info*, size_t, void*) -> int {
                signalReady(listReady);
                // Never returns, so dl_iterate_phdr does not finish its walk.
                waitForTheEnd();
            },
            nullptr);
    }).detach();
    waitReady(ready[0]);
    writeThroughNull();
}

void abortingHandler(int)
{
    std::abort();
}

void runScenario(const std::string& scenario)
{
    struct rlimit noCore = {0, 0};
    // A zero core limit keeps the expected signal deaths from writing core files.
    setrlimit(RLIMIT_CORE, &noCore);
    if (scenario == "earlier handler aborts")
        std::signal(SIGSEGV, abortingHandler);
    CrashHandler* handler = CrashHandler::getCrashHandler();
    if (scenario == "throwing response")
        handler->installCrashResponse(new ThrowingResponse);
    handler->installCrashResponse(new SimpleCrashResponse);
    if (scenario == "faulting response")
        handler->installCrashResponse(new AbortingResponse);
    const bool alarmBlocked = scenario == "hanging response, SIGALRM blocked in every thread";
    if (alarmBlocked) {
        // Before any thread starts, so every thread inherits the mask.
        sigset_t alarmOnly;
        sigemptyset(&alarmOnly);
        sigaddset(&alarmOnly, SIGALRM);
        // Blocking SIGALRM for every thread tests that the watchdog still ends the hang.
        pthread_sigmask(SIG_BLOCK, &alarmOnly, nullptr);
    }
    if (scenario == "hanging response" || alarmBlocked)
        handler->installCrashResponse(new HangingResponse);

    if (scenario == "null write" || scenario == "faulting response" || scenario == "throwing response" ||
        scenario == "hanging response" || alarmBlocked || scenario == "earlier handler aborts") {
        writeThroughNull();
    } else if (scenario == "abort") {
        abortHere();
    } else if (scenario == "ill") {
        trapHere();
    } else if (scenario == "divide by zero") {
        divideByZero();
    } else if (scenario == "bus") {
        touchBeyondEndOfFile();
    } else if (scenario == "overflow on the main thread") {
        overflow(0);
    } else if (scenario == "overflow on a library thread") {
        // Static, so the thread object outlives this call while its overflow takes the process
        // down.
        static OverflowingThread thread;
        thread.start(0);
        waitForTheEnd();
    } else if (scenario == "overflow on a prepared host thread") {
        std::thread([] {
            // The host thread gets its alternate stack this way before overflowing.
            CrashHandlerPrepareThread();
            overflow(0);
        }).join();
    } else if (scenario == "fault on a second thread") {
        std::thread(writeThroughNull).join();
    } else if (scenario == "two threads at once") {
        faultOnTwoThreadsAtOnce();
    } else if (scenario == "loader locked") {
        faultWhileTheLoaderIsLocked();
    } else if (scenario == "breakpoint") {
        // SIGTRAP is not hooked, so the default action ends the child by SIGTRAP with no log.
        raise(SIGTRAP);
    }
}

struct ScenarioRunner {
    // A global constructor: it runs before main, and does nothing unless the scenario variable is
    // set.
    ScenarioRunner()
    {
        const char* scenario = std::getenv(scenarioVariable);
        if (scenario == nullptr)
            return;
        runScenario(scenario);
        std::fprintf(stderr, "scenario %s did not fault\n", scenario);
        // Reached only if the scenario returned. _Exit skips exit handlers and static destructors,
        // and exit status 3 fails the parent's WIFSIGNALED check.
        std::_Exit(3);
    }
} g_scenarioRunner;

struct ChildResult {
    int status = 0;
    bool finished = false;
    std::chrono::steady_clock::duration took{};
    std::string out;
    std::string err;
};

ChildResult runChild(const std::string& scenario, const fs::path& dir)
{
    // Drops any scenario setting already inherited, then adds this one, so the child sees exactly
    // one.
    const std::string scenarioPrefix = std::string(scenarioVariable) + "=";
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        if (scenarioPrefix.compare(0, std::string::npos, *e, scenarioPrefix.size()) != 0)
            environment.push_back(*e);
    environment.push_back(std::string(scenarioVariable) + "=" + scenario);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    char self[4096];
    // readlink adds no terminating null, so one byte is held back for it below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        throw std::runtime_error("cannot name the test program");
    self[n] = '\0';
    char* argv[] = {self, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child starts in the test's directory, so its crash log and bus file land there; its
    // stdout and stderr go to files there.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "child.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "child.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto started = std::chrono::steady_clock::now();
    pid_t child = -1;
    int spawned = posix_spawn(&child, self, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("posix_spawn failed");

    ChildResult result;
    // A pidfd becomes readable when the child ends, so poll can wait with a 60-second limit.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0)
        throw std::runtime_error("pidfd_open failed");
    struct pollfd ready = {pidfd, POLLIN, 0};
    int polled;
    do
        polled = poll(&ready, 1, 60000);
    while (polled < 0 && errno == EINTR);
    close(pidfd);
    // Measured when poll returns, so a killed child's time is about the full limit.
    result.took = std::chrono::steady_clock::now() - started;
    if (polled == 0)
        kill(child, SIGKILL);  // hung: fail below, never wait forever
    result.finished = polled > 0;
    // Always reaps the child, killed or not, so its status is valid to read.
    waitpid(child, &result.status, 0);
    result.out = readFile(dir / "child.out");
    result.err = readFile(dir / "child.err");
    return result;
}

// Counts matches that may overlap: each search starts one past the last match.
size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// A frame of this file: the function, and its line when one is given.
std::string frameOfThisFile(const char* function, int line)
{
    std::string head = std::string(__FILE__) + " (";
    if (line == 0)
        return function;
    return head + std::to_string(line) + "): " + function + "\n";
}

void expectOneWellFormedLog(const ChildResult& child, const fs::path& dir, const std::string& faultingFrame)
{
    // Exactly one log, crash.0.log; stderr is shown on failure.
    ASSERT_EQ(std::vector<std::string>{"crash.0.log"}, crashLogs(dir)) << child.err;
    std::string trace = readFile(dir / "crash.0.log");
    EXPECT_EQ(0u, trace.rfind("SymInit: Symbol-SearchPath: '.;", 0)) << trace.substr(0, 200);
    // SymInit appears once, so only one trace was written.
    EXPECT_EQ(1u, occurrences(trace, "SymInit: "));
    EXPECT_NE(std::string::npos, trace.find("symOptions: 18, UserName: '"));
    // Inside the fault every frame is named, demangled and placed in its
    // source, from the fault path outward to the faulting function.
    size_t callBack = trace.find("/library/crashhandler.cpp (");
    EXPECT_NE(std::string::npos, callBack) << trace;
    EXPECT_NE(std::string::npos, trace.find("): WindowsCrashHandler::ExceptionCallBack(int)\n", callBack)) << trace;
    // The faulting frame must come after the first frame from crashhandler.cpp, that is, further
    // out.
    EXPECT_NE(std::string::npos, trace.find(faultingFrame, callBack)) << faultingFrame << "\n" << trace;
    // "_ZN" starts a mangled name; none may be left.
    EXPECT_EQ(std::string::npos, trace.find("_ZN")) << trace;
    EXPECT_EQ('\n', trace.back());
    // The child's whole stdout is the notice, because the scenario ran before the test framework
    // printed anything.
    EXPECT_EQ("Received a crash: " + trace + ".\nSaving to log file crash.0.log", child.out);
}

}  // namespace

TEST(CrashHandlerFault, EachFaultEndsByItsOwnSignalWithinTheBoundAndLeavesOneWellFormedLog)
{
    if (sanitized)
        GTEST_SKIP() << skipUnderSanitizers;
    const std::string nullWrite = frameOfThisFile("(anonymous namespace)::writeThroughNull()", writeThroughNullLine);
    // The fragment starts with "): ", so it matches this function at any line, whatever recursion
    // depth faulted.
    const std::string overflowing = frameOfThisFile("): (anonymous namespace)::overflow(int)", 0);
    struct Case {
        const char* scenario;
        int signalNumber;
        bool log;
        std::string faultingFrame;
    };
    const Case cases[] = {
        {"null write", SIGSEGV, true, nullWrite},
        {"abort", SIGABRT, true, frameOfThisFile("(anonymous namespace)::abortHere()", abortHereLine)},
        {"divide by zero", SIGFPE, true, frameOfThisFile("(anonymous namespace)::divideByZero()", divideByZeroLine)},
        {"ill", SIGILL, true, frameOfThisFile("(anonymous namespace)::trapHere()", trapHereLine)},
        {"bus", SIGBUS, true, frameOfThisFile("): (anonymous namespace)::touchBeyondEndOfFile()\n", 0)},
        {"overflow on the main thread", SIGSEGV, true, overflowing},
        {"overflow on a library thread", SIGSEGV, true, overflowing},
        {"overflow on a prepared host thread", SIGSEGV, true, overflowing},
        {"fault on a second thread", SIGSEGV, true, nullWrite},
        {"two threads at once", SIGSEGV, true, nullWrite},
        // The response faults after the log is written: the process ends
        // by the first fault's signal, with no second trace.
        {"faulting response", SIGSEGV, true, nullWrite},
        // The watchdog ends it, even when the host keeps the alarm from
        // every thread.
        {"hanging response", SIGSEGV, true, nullWrite},
        {"hanging response, SIGALRM blocked in every thread", SIGSEGV, true, nullWrite},
        {"loader locked", SIGSEGV, true, nullWrite},
        // An earlier handler that ends the process its own way gets the
        // fault once the trace is out.
        {"earlier handler aborts", SIGABRT, true, nullWrite},
        // The throwing response comes first: the fault ends there, and the
        // exception does not escape through the signal frame.
        {"throwing response", SIGSEGV, false, ""},
        {"breakpoint", SIGTRAP, false, ""},
    };
    // The watchdog's seconds plus five: a hanging response must be ended by the watchdog well
    // before this.
    const auto bound = std::chrono::seconds(WindowsCrashHandler::watchdogSeconds + 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        // A fresh directory for each case, so one case's logs cannot satisfy another.
        TempDir dir;
        ChildResult child = runChild(c.scenario, dir.path);
        // A hung child was killed, so its status says nothing; stop this case here.
        ASSERT_TRUE(child.finished) << "child hung\n" << child.err;
        EXPECT_LT(child.took, bound);
        // Ending by a signal, not by exit status, shows the fault ended the child as the signal
        // would have.
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "exit status " << child.status << "\n" << child.err;
        EXPECT_EQ(c.signalNumber, WTERMSIG(child.status)) << child.err;
        if (c.log)
            expectOneWellFormedLog(child, dir.path, c.faultingFrame);
        else
            EXPECT_TRUE(crashLogs(dir.path).empty());
    }
}
