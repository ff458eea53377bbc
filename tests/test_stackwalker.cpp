/*
 * Tests the StackWalker on Linux through CollectingWalker, which keeps every text line the walker
 * writes plus the name forms, address and symbol offset of each reported frame, so tests can match
 * header, module, frame and error lines. Small noinline helpers store the source line of their
 * walk call in globals, so an expected frame line can be built from __FILE__ and that number. In
 * the frame lists, index 0 is walkStack itself and index 1 the helper that called it. Further
 * groups walk from functions with operator, lambda and template names, walk inside a SIGSEGV
 * handler, rerun one test in a fresh child process, and check the search path, the text formats,
 * version parsing, memory reads and the library's exported symbols.
 */
#include "stackwalker.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <new>
#include <regex>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

// Read by runAloneInAFreshProcess, which copies the current environment into the child's.
extern char** environ;

namespace {

// Keeps every text the walker writes, one entry per call.
class CollectingWalker : public StackWalker {
public:
    // The process defaults to this one; AnotherProcessCannotBeServed passes the parent's id to
    // make initialization fail.
    explicit CollectingWalker(pid_t process = getpid()) : StackWalker(process) {}
    // Hands the options and path to the base for the search-path tests, always for the current
    // process.
    CollectingWalker(UINT32 options, const char* path) : StackWalker(options, path, getpid()) {}

    using StackWalker::reportDbgHelpError;
    using StackWalker::reportModuleLoad;

    // One string per writeText call, in order; the first test checks that each ends with "\n".
    std::vector<std::string> lines;
    // The name forms each reported frame carried: name, name only, full.
    std::vector<std::vector<std::string>> names;
    // Each reported frame's address and its offset from its symbol.
    std::vector<std::pair<UINT64, UINT64>> offsets;

    // Frame lines of both forms: "<address> (<module>): <file text>: <name>"
    // and "<file> (<line>): <name>".
    std::vector<std::string> frameLines() const
    {
        static const std::regex frameLine("^([0-9A-F]{16} \\(.*\\): .*: .*|.* \\(\\d+\\): .*)\n$");
        std::vector<std::string> frames;
        for (const std::string& line : lines)
            if (std::regex_match(line, frameLine))
                frames.push_back(line);
        return frames;
    }

    std::string searchPath() const
    {
        const std::string head = "SymInit: Symbol-SearchPath: '";
        // Gives a text that cannot equal "", so a test can tell an empty search path from a first
        // line that is not the SymInit line.
        if (lines.empty() || lines[0].compare(0, head.size(), head) != 0)
            return "<no SymInit line>";
        // For "SymInit: Symbol-SearchPath: '.;/x', symOptions: 18..." the result is ".;/x". If the
        // tail is absent, find gives npos and substr keeps the rest of the line.
        size_t end = lines[0].find("', symOptions: ");
        return lines[0].substr(head.size(), end - head.size());
    }

    void reportFrame(StackWalkerEntryType type, StackWalkerFrame& frame) override
    {
        // Records every entry except the lastEntry marker, firstEntry included. Index 0 is then
        // the walker's own frame and index 1 its caller, matching the order of frameLines().
        if (type != lastEntry) {
            names.push_back({frame.name, frame.undecoratedName, frame.fullUndecoratedName});
            offsets.emplace_back(frame.address, frame.offsetFromSymbol);
        }
        // Forwards to the base so the frame is still formatted and reaches writeText.
        StackWalker::reportFrame(type, frame);
    }

protected:
    // Captures the text instead of letting the base write it out.
    void writeText(const char* text) override { lines.emplace_back(text); }
};

int g_walkLine = 0;

__attribute__((noinline)) bool walkFromHere(CollectingWalker& walker)
{
    // __LINE__ + 1 is the line of the walkStack call. A frame's line is looked up for its return
    // address inside the call, so it must equal the call's line.
    g_walkLine = __LINE__ + 1;
    bool walked = walker.walkStack(pthread_self());
    asm volatile("");  // keeps the call from becoming a tail call
    return walked;
}

// Line of the call in callAsLastInstruction, set when that function runs.
int g_lastCallLine = 0;

// Being noreturn lets the compiler end callAsLastInstruction with the call itself and nothing
// after it.
[[noreturn]] __attribute__((noinline)) void walkAndThrow(CollectingWalker& walker)
{
    walker.walkStack(pthread_self());
    // The throw takes the place of a return; the test expects runtime_error and reads the frames
    // captured before it.
    throw std::runtime_error("walked");
}

// The call is this function's last instruction (the callee never returns),
// so its return address is the first byte after the function.
__attribute__((noinline)) void callAsLastInstruction(CollectingWalker& walker)
{
    g_lastCallLine = __LINE__ + 1;
    walkAndThrow(walker);
}

// Called by the test so it stays in the program. If it lies right after callAsLastInstruction, a
// lookup of the unadjusted return address would name this function instead.
__attribute__((noinline)) int followsInTheFile(int value)
{
    return value * 3 + 1;
}

// Builds depth + 1 frames of recurse before walking. For example, depth 2 gives recurse(2),
// recurse(1) and recurse(0), and then the walk. It returns 1 only if the walk succeeded.
__attribute__((noinline)) int recurse(int depth, CollectingWalker& walker)
{
    if (depth == 0)
        return walker.walkStack(pthread_self()) ? 1 : 0;
    int result = recurse(depth - 1, walker);
    // Keeps the recursive call from being a tail call, so each level keeps a frame of its own.
    asm volatile("");
    return result;
}

}  // namespace

namespace outer {
namespace {

// Set inside outer's anonymous namespace, so the expected name carries "outer::(anonymous
// namespace)::".
int g_nestedWalkLine = 0;

__attribute__((noinline)) bool walkFromNestedScope(CollectingWalker& walker)
{
    g_nestedWalkLine = __LINE__ + 1;
    bool walked = walker.walkStack(pthread_self());
    asm volatile("");
    return walked;
}

}  // namespace
}  // namespace outer

// Functions whose names hold parentheses, angle brackets and qualifiers of
// their own; each walks from inside itself, in a frame of its own: never
// inlined, nor folded with a twin of the same body.
#if defined(__clang__)
#define OWN_FRAME __attribute__((noinline))
#else
// GCC's noipa also stops cloning and identical-code folding, so these names carry no clone suffix.
// Clang has no noipa, so it gets noinline.
#define OWN_FRAME __attribute__((noipa))
#endif
namespace shortnames {

using Callback = void (*)(int);

// The optimizer may clone this one, which then names it with a suffix
// ("[clone .constprop.0]") after its qualifier.
struct Functor {
    __attribute__((noinline)) void operator()(CollectingWalker& walker) const
    {
        walker.walkStack(pthread_self());
        asm volatile("");
    }
};

struct Key {
    // Null by default. Members that walk need it set, as in Key{&w}; operator<, operator<< and
    // apply take the walker as a parameter instead.
    CollectingWalker* walker = nullptr;

    // A name holding '>' that must not be taken for the end of a template argument list.
    OWN_FRAME const Key* operator->() const
    {
        walker->walkStack(pthread_self());
        asm volatile("");
        return this;
    }

    // A conversion name with a space in it: "operator bool".
    OWN_FRAME explicit operator bool() const
    {
        walker->walkStack(pthread_self());
        asm volatile("");
        return true;
    }

    // Its name "operator void (*)(int)" holds parentheses before the real parameter list, and the
    // name alone must keep them.
    OWN_FRAME operator Callback() const
    {
        walker->walkStack(pthread_self());
        asm volatile("");
        return nullptr;
    }

    // Hands out one static block: the walk is what matters here.
    OWN_FRAME static void* operator new[](std::size_t size, CollectingWalker& walker)
    {
        walker.walkStack(pthread_self());
        // Room for four Keys; the test asks for one, and any larger request throws bad_alloc.
        alignas(Key) static char block[4 * sizeof(Key)];
        return size <= sizeof block ? block : throw std::bad_alloc();
    }

    // Does nothing, so delete[] in the test never hands the static block to the heap.
    static void operator delete[](void*) {}

    // The rvalue ref-qualifier comes after the parameter list in the full name and must not
    // shorten the name alone.
    OWN_FRAME void finish() &&
    {
        walker->walkStack(pthread_self());
        asm volatile("");
    }

    // The cv-qualifiers likewise come after the parameter list.
    OWN_FRAME void poke() const volatile
    {
        walker->walkStack(pthread_self());
        asm volatile("");
    }
};

// Inline, so that every compiler gives the lambda its numbered name.
inline OWN_FRAME void viaLambda(const Key& key)
{
    // The lambda's name "{lambda(shortnames::Key const&)#1}" holds parentheses inside the scope,
    // before the parameter list that ends the name alone.
    auto walkInside = [](const Key& inner) OWN_FRAME {
        inner.walker->walkStack(pthread_self());
        asm volatile("");
    };
    walkInside(key);
    asm volatile("");
}

// Its '<' must not be read as the start of template arguments.
OWN_FRAME bool operator<(const Key&, CollectingWalker& walker)
{
    walker.walkStack(pthread_self());
    asm volatile("");
    return true;
}

OWN_FRAME CollectingWalker& operator<<(CollectingWalker& walker, const Key&)
{
    walker.walkStack(pthread_self());
    asm volatile("");
    return walker;
}

// The Callback parameter puts "void (*)(int)" into the parameter list.
OWN_FRAME void apply(Callback, CollectingWalker& walker)
{
    walker.walkStack(pthread_self());
    asm volatile("");
}

// For Holder<void(int)> the parentheses sit inside angle brackets, so "Holder<void (int)>::call"
// is still the name alone.
template <typename Signature> struct Holder {
    OWN_FRAME void call(CollectingWalker& walker)
    {
        walker.walkStack(pthread_self());
        asm volatile("");
    }
};

}  // namespace shortnames

namespace {

// When text is shorter than head, compare sees the shorter text and gives nonzero, so the result
// is false.
bool startsWith(const std::string& text, const std::string& head)
{
    return text.compare(0, head.size(), head) == 0;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    // The size check comes first; without it, text.size() - tail.size() would wrap around.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(StackWalkerWalk, CallingThreadTraceHasHeaderModulesAndFramesFromTheWalkerOutward)
{
    CollectingWalker walker;
    ASSERT_TRUE(walkFromHere(walker));
    // At least the SymInit line, the OS-Version line, one module line and one frame.
    ASSERT_GE(walker.lines.size(), 4u);
    for (const std::string& line : walker.lines) {
        EXPECT_TRUE(endsWith(line, "\n")) << line;
        // No line may reach the walker's line buffer size.
        EXPECT_LT(line.size(), StackWalker::lineSize) << line;
    }
    // The path built by default starts with ".;".
    EXPECT_TRUE(std::regex_match(walker.lines[0],
                                 std::regex("^SymInit: Symbol-SearchPath: '\\.;.*', symOptions: 18, UserName: '.*'\n$")))
        << walker.lines[0];
    // The version is the kernel release's three numbers.
    struct utsname system;
    ASSERT_EQ(0, uname(&system));
    // Parts the release lacks stay 0. For example, "6.5.0-21-generic" gives "6.5.0" and "6.8"
    // gives "6.8.0".
    unsigned release[3] = {0, 0, 0};
    ASSERT_LE(1, std::sscanf(system.release, "%u.%u.%u", &release[0], &release[1], &release[2])) << system.release;
    const std::string version = std::to_string(release[0]) + "." + std::to_string(release[1]) + "." +
                                std::to_string(release[2]);
    EXPECT_TRUE(startsWith(walker.lines[1], "OS-Version: " + version + " (Linux " + system.release + " "))
        << walker.lines[1];
    EXPECT_TRUE(endsWith(walker.lines[1], ") 0x0-0x0\n")) << walker.lines[1];

    // Group 1 is the path, group 2 the module name and group 3 the PDB text; the file version part
    // is optional.
    static const std::regex moduleLine(
        "^(.*):([^:]*) \\([0-9A-F]{16}\\), size: \\d+ \\(result: 0\\), SymType: '-deferred-', PDB: '(.*)'"
        "(, fileVersion: \\d+\\.\\d+\\.\\d+\\.\\d+)?\n$");
    bool libraryListed = false;
    bool programListed = false;
    for (const std::string& line : walker.lines) {
        std::smatch parts;
        if (!std::regex_match(line, parts, moduleLine))
            continue;
        // For these modules the PDB text is the module's path itself.
        EXPECT_EQ(parts[1].str(), parts[3].str()) << line;
        if (startsWith(parts[2].str(), "libvyrsystem.so"))
            libraryListed = true;
        // The program counts only when its module line gives an absolute path.
        if (parts[2].str() == "test_stackwalker")
            programListed = parts[1].str().find('/') == 0;
    }
    EXPECT_TRUE(libraryListed);
    EXPECT_TRUE(programListed);

    std::vector<std::string> frames = walker.frameLines();
    ASSERT_GE(frames.size(), 3u);
    // Every frame names its file, line and demangled function, also a
    // static function of a program that exports nothing.
    EXPECT_TRUE(std::regex_match(frames[0], std::regex("^/.*/library/stackwalker_posix\\.cpp \\(\\d+\\): "
                                                       "StackWalker::walkStack\\(.*\\)\n$")))
        << frames[0];
    // The helper's frame carries this file, its call line and the full demangled signature, even
    // though walkFromHere is static in an anonymous namespace.
    EXPECT_EQ(std::string(__FILE__) + " (" + std::to_string(g_walkLine) +
                  "): (anonymous namespace)::walkFromHere((anonymous namespace)::CollectingWalker&)\n",
              frames[1]);
    // frames[2] is the test body; its function name, built from the suite and test names, holds
    // this text.
    EXPECT_NE(std::string::npos, frames[2].find(": StackWalkerWalk_CallingThreadTraceHasHeaderModulesAndFrames"))
        << frames[2];
    // The frame hands on the symbol's name, its name alone and its full form.
    ASSERT_GE(walker.names.size(), 2u);
    // names[1] holds the mangled symbol, the name alone and the full form, in that order.
    EXPECT_EQ((std::vector<std::string>{"_ZN12_GLOBAL__N_112walkFromHereERNS_16CollectingWalkerE",
                                        "(anonymous namespace)::walkFromHere",
                                        "(anonymous namespace)::walkFromHere((anonymous namespace)::CollectingWalker&)"}),
              walker.names[1]);
    // A return address lies its offset past the start of its function.
    EXPECT_EQ(walker.offsets[1].first - reinterpret_cast<UINT64>(&walkFromHere), walker.offsets[1].second);
    // The frames come after the header and the module lines.
    EXPECT_EQ(frames[0], walker.lines[walker.lines.size() - frames.size()]);
}

TEST(StackWalkerWalk, AsyncSignalSafeModeNamesFilesLinesAndDemangledFunctionsFromPrimedTables)
{
    // Comes before the async-signal-safe walk; per the test's name, that walk's names, files and
    // lines come from these primed tables.
    StackWalker::primeForFaults();
    CollectingWalker walker;
    walker.setAsyncSignalSafe(true);
    ASSERT_TRUE(walkFromHere(walker));
    EXPECT_NE(std::string::npos, walker.lines[0].find("', symOptions: 18, UserName: '")) << walker.lines[0];
    std::vector<std::string> frames = walker.frameLines();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_NE(std::string::npos, frames[0].find("stackwalker_posix.cpp (")) << frames[0];
    EXPECT_NE(std::string::npos, frames[0].find("): StackWalker::walkStack(unsigned long, ")) << frames[0];
    EXPECT_EQ(std::string(__FILE__) + " (" + std::to_string(g_walkLine) +
                  "): (anonymous namespace)::walkFromHere((anonymous namespace)::CollectingWalker&)\n",
              frames[1]);
}

TEST(StackWalkerWalk, AReturnAddressIsLookedUpInsideTheCallNotAfterIt)
{
    // Keeps followsInTheFile in the program; 1 * 3 + 1 = 4.
    ASSERT_EQ(4, followsInTheFile(1));
    CollectingWalker walker;
    // The walk happens before the throw, so the frames are complete when the exception leaves.
    EXPECT_THROW(callAsLastInstruction(walker), std::runtime_error);
    std::vector<std::string> frames = walker.frameLines();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_NE(std::string::npos, frames[1].find("(anonymous namespace)::walkAndThrow(")) << frames[1];
    // The caller's frame must name the line of its final call, not code that follows the function.
    EXPECT_EQ(std::string(__FILE__) + " (" + std::to_string(g_lastCallLine) +
                  "): (anonymous namespace)::callAsLastInstruction((anonymous namespace)::CollectingWalker&)\n",
              frames[2]);
}

// The anonymous namespace may come after a named scope, not only first.
TEST(StackWalkerWalk, AFunctionInAnAnonymousNamespaceInsideANamedOneKeepsItsWholeScope)
{
    CollectingWalker walker;
    ASSERT_TRUE(outer::walkFromNestedScope(walker));
    std::vector<std::string> frames = walker.frameLines();
    ASSERT_GE(frames.size(), 2u);
    // The parameter type has no outer:: because CollectingWalker lives in the file's top-level
    // anonymous namespace.
    EXPECT_EQ(std::string(__FILE__) + " (" + std::to_string(outer::g_nestedWalkLine) +
                  "): outer::(anonymous namespace)::walkFromNestedScope((anonymous namespace)::CollectingWalker&)\n",
              frames[1]);
    ASSERT_GE(walker.names.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{"_ZN5outer12_GLOBAL__N_119walkFromNestedScopeERN12_GLOBAL__N_116CollectingWalkerE",
                                        "outer::(anonymous namespace)::walkFromNestedScope",
                                        "outer::(anonymous namespace)::walkFromNestedScope((anonymous "
                                        "namespace)::CollectingWalker&)"}),
              walker.names[1]);
}

// What a frame hands on as the name alone ends where the parameter list
// starts; the printed line keeps the full name.
TEST(StackWalkerWalk, TheNameAloneEndsWhereTheParameterListStarts)
{
    using namespace shortnames;
    struct Case {
        void (*walkFrom)(CollectingWalker&);
        const char* nameAlone;
    };
    // Each lambda captures nothing, so it converts to the function pointer. It walks through one
    // shortnames function, whose frame becomes names[1].
    const Case cases[] = {
        {[](CollectingWalker& w) { Functor()(w); }, "shortnames::Functor::operator()"},
        {[](CollectingWalker& w) { viaLambda(Key{&w}); },
         "shortnames::viaLambda(shortnames::Key const&)::{lambda(shortnames::Key const&)#1}::operator()"},
        {[](CollectingWalker& w) { (void)(Key() < w); }, "shortnames::operator<"},
        {[](CollectingWalker& w) { w << Key(); }, "shortnames::operator<<"},
        {[](CollectingWalker& w) { (void)Key{&w}.operator->(); }, "shortnames::Key::operator->"},
        {[](CollectingWalker& w) { (void)static_cast<bool>(Key{&w}); }, "shortnames::Key::operator bool"},
        {[](CollectingWalker& w) { (void)static_cast<Callback>(Key{&w}); },
         "shortnames::Key::operator void (*)(int)"},
        {[](CollectingWalker& w) { delete[] new (w) Key[1]; }, "shortnames::Key::operator new[]"},
        {[](CollectingWalker& w) { Key{&w}.finish(); }, "shortnames::Key::finish"},
        {[](CollectingWalker& w) { Key{&w}.poke(); }, "shortnames::Key::poke"},
        {[](CollectingWalker& w) { apply(nullptr, w); }, "shortnames::apply"},
        {[](CollectingWalker& w) { Holder<void(int)>().call(w); }, "shortnames::Holder<void (int)>::call"},
    };
    for (const Case& c : cases) {
        CollectingWalker walker;
        c.walkFrom(walker);
        ASSERT_GE(walker.names.size(), 2u) << c.nameAlone;
        // names[1][1] is the name alone and names[1][2] the full form, which the failure message
        // shows.
        EXPECT_EQ(c.nameAlone, walker.names[1][1]) << walker.names[1][2];
        // The full form is the name alone followed straight by the parameter list.
        EXPECT_TRUE(startsWith(walker.names[1][2], std::string(c.nameAlone) + "(")) << walker.names[1][2];
    }
}

namespace {

// Two walks made inside a fault handler: one given the fault's context, one
// without it.
struct FaultWalks {
    CollectingWalker withContext;
    CollectingWalker withoutContext;
    // Target of siglongjmp from the handler back into the test.
    sigjmp_buf resume;
};

// A signal handler gets no user argument, so it finds the walkers through this global.
FaultWalks* g_faultWalks = nullptr;
int g_faultLine = 0;

// Walks once from the fault's context and once from inside the handler. It then jumps out, because
// returning would rerun the faulting write and fault again.
void walkBothWays(int, siginfo_t*, void* context)
{
    g_faultWalks->withContext.walkStack(pthread_self(), static_cast<const ucontext_t*>(context));
    g_faultWalks->withoutContext.walkStack(pthread_self());
    siglongjmp(g_faultWalks->resume, 1);
}

__attribute__((noinline)) void writeTo(volatile char* forbidden)
{
    // The write on the next line is the one that faults; its line is the expected one.
    g_faultLine = __LINE__ + 1;
    *forbidden = 1;
    asm volatile("");
}

}  // namespace

TEST(StackWalkerWalk, AFaultsOwnContextStartsAtTheFaultAndEndsWithTheStack)
{
    // A page with no access at all, so the first write to it faults.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, page);
    FaultWalks walks;
    g_faultWalks = &walks;
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_sigaction = walkBothWays;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    // The old handler is kept and put back once the fault is handled.
    ASSERT_EQ(0, sigaction(SIGSEGV, &action, &previous));
    // A savemask of 1 makes siglongjmp restore the signal mask, which unblocks SIGSEGV again after
    // leaving the handler.
    if (sigsetjmp(walks.resume, 1) == 0)
        writeTo(static_cast<volatile char*>(page));
    sigaction(SIGSEGV, &previous, nullptr);
    munmap(page, 4096);

    std::vector<std::string> faulting = walks.withContext.frameLines();
    ASSERT_FALSE(faulting.empty());
    // The context walk starts at the faulting instruction, so its first frame is writeTo at the
    // faulting line.
    EXPECT_EQ(std::string(__FILE__) + " (" + std::to_string(g_faultLine) +
                  "): (anonymous namespace)::writeTo(char volatile*)\n",
              faulting[0]);
    // From the faulting function's caller on, both walks report the same
    // frames, to the end of the stack and no further.
    std::vector<UINT64> callers;
    // Skips writeTo itself; the rest are its callers, outermost last.
    for (size_t i = 1; i < walks.withContext.offsets.size(); ++i)
        callers.push_back(walks.withContext.offsets[i].first);
    std::vector<UINT64> whole;
    for (const auto& frame : walks.withoutContext.offsets)
        whole.push_back(frame.first);
    ASSERT_GE(callers.size(), 1u);
    // The walk made without the context has more frames at its start: the handler's own and those
    // between it and the fault.
    ASSERT_GT(whole.size(), callers.size());
    // The last callers.size() addresses of that walk must equal the context walk's callers, so
    // both end at the same outermost frame.
    EXPECT_EQ(std::vector<UINT64>(whole.end() - static_cast<long>(callers.size()), whole.end()), callers);
}

namespace {

// Set only in the child; its presence tells a test that it is the child.
const char* const freshProcessVariable = "VYR_WALKER_FRESH_PROCESS";

// Runs one test of this program alone in a process of its own, where
// nothing has been primed yet, with the variables added to the environment.
// Gives the process's wait status.
int runAloneInAFreshProcess(const std::string& test, std::vector<std::string> variables)
{
    // variables is this function's own copy, so the pointers taken from it below stay valid
    // through posix_spawn.
    variables.push_back(std::string(freshProcessVariable) + "=1");
    std::vector<char*> environment;
    // Pointers to the parent's entries come first; the added variables follow.
    for (char** e = environ; *e != nullptr; ++e)
        environment.push_back(*e);
    for (std::string& variable : variables)
        environment.push_back(&variable[0]);
    environment.push_back(nullptr);
    char self[4096];
    // readlink does not terminate the text, so one byte is kept free and the terminator is written
    // after a successful read.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    self[n] = '\0';
    std::string filter = "--gtest_filter=" + test;
    // The only argument is the filter, so the child runs just that one test.
    char* arguments[] = {self, &filter[0], nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, self, nullptr, nullptr, arguments, environment.data()) != 0)
        return -1;
    int status = -1;
    // Retries only when a signal interrupts the wait. A status of 0 means the child exited with 0,
    // meaning its test passed.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

// Before anything is primed, a walk inside a fault takes the user name from
// the environment; one exactly as long as its buffer is cut to fit.
TEST(StackWalkerWalk, AUserNameAsLongAsItsBufferIsCutToFitAndTerminated)
{
    // 256 characters; the expected line keeps only the first 255.
    const std::string user(256, 'u');
    // In the parent, this test only runs itself in a child with USER set and checks its exit
    // status.
    if (std::getenv(freshProcessVariable) == nullptr) {
        EXPECT_EQ(0, runAloneInAFreshProcess("StackWalkerWalk.AUserNameAsLongAsItsBufferIsCutToFitAndTerminated",
                                             {"USER=" + user}));
        return;
    }
    CollectingWalker walker;
    walker.setAsyncSignalSafe(true);
    // Loading the symbols writes the SymInit line, which carries the user name.
    ASSERT_TRUE(walker.loadModuleSymbols());
    ASSERT_FALSE(walker.lines.empty());
    EXPECT_TRUE(endsWith(walker.lines[0], ", UserName: '" + user.substr(0, 255) + "'\n")) << walker.lines[0];
}

TEST(StackWalkerWalk, LoadsSymbolsOnceAndReusesThemOnLaterWalks)
{
    CollectingWalker walker;
    ASSERT_TRUE(walkFromHere(walker));
    size_t first = walker.lines.size();
    walker.lines.clear();
    ASSERT_TRUE(walkFromHere(walker));
    // The second walk prints no header or module lines again, so only frame lines remain.
    EXPECT_LT(walker.lines.size(), first);
    EXPECT_EQ(walker.lines.size(), walker.frameLines().size());
}

TEST(StackWalkerWalk, AStackDeeperThanTheCaptureEndsWithAnErrorLine)
{
    CollectingWalker walker;
    // 20 levels deeper than the capture holds; 1 means the walk still succeeded.
    ASSERT_EQ(1, recurse(StackWalker::maxFrames + 20, walker));
    std::vector<std::string> frames = walker.frameLines();
    // All captured frames but those of an interposed unwinder.
    EXPECT_LE(frames.size(), static_cast<size_t>(StackWalker::maxFrames));
    // Up to four frames may drop out, those of an interposed unwinder.
    EXPECT_GE(frames.size(), static_cast<size_t>(StackWalker::maxFrames - 4));
    EXPECT_TRUE(std::regex_match(walker.lines.back(),
                                 std::regex("^ERROR: backtrace, GetLastError: 0 \\(Address: [0-9A-F]{16}\\)\n$")))
        << walker.lines.back();
}

TEST(StackWalkerWalk, AnotherProcessCannotBeServed)
{
    // The parent's process id, not this process.
    CollectingWalker walker(getppid());
    EXPECT_FALSE(walker.walkStack(pthread_self()));
    ASSERT_EQ(1u, walker.lines.size());
    // Exactly one error line, with address 0, and no frames.
    EXPECT_EQ("ERROR: Error while initializing the symbol layer, GetLastError: 0 (Address: 0000000000000000)\n",
              walker.lines[0]);
}

TEST(StackWalkerWalk, AnotherThreadNeedsAContextAndAContextStartsAtItsProgramCounter)
{
    ucontext_t context;
    pthread_t other = pthread_self();
    std::thread peer([&] {
        other = pthread_self();
        // Saves the peer's registers while it runs; the thread ends right after.
        getcontext(&context);
    });
    peer.join();

    CollectingWalker walker;
    // Without a context, another thread's stack cannot be walked.
    EXPECT_FALSE(walker.walkStack(other));
    EXPECT_EQ(0u, walker.frameLines().size());

    walker.lines.clear();
    // With the saved context the walk starts at its program counter.
    ASSERT_TRUE(walker.walkStack(other, &context));
    std::vector<std::string> frames = walker.frameLines();
    // The one frame is the context's own: its program counter is where
    // getcontext returns to, in the thread's body above.
    ASSERT_EQ(1u, frames.size());
    EXPECT_TRUE(startsWith(frames[0], std::string(__FILE__) + " (")) << frames[0];
    EXPECT_NE(std::string::npos, frames[0].find("AnotherThreadNeedsAContext")) << frames[0];
}

TEST(StackWalkerSearchPath, IsBuiltOnlyWithTheOptionAndStartsWithTheGivenPath)
{
    struct Case {
        UINT32 options;
        const char* path;
        const char* head;  // null: no path at all
    };
    // A null head means the path must come out empty.
    const Case cases[] = {
        {StackWalker::optionsAll, nullptr, ".;"},
        {StackWalker::optionsAll, "/srv/symbols", "/srv/symbols;.;"},
        {StackWalker::optionsAll & ~StackWalker::optionBuildSymbolPath, nullptr, nullptr},
        // A given path switches the option on.
        {StackWalker::optionsAll & ~StackWalker::optionBuildSymbolPath, "/srv/symbols", "/srv/symbols;.;"},
    };
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // Set so the environment's part must appear in the built path; it is removed after the loop.
    setenv("_NT_SYMBOL_PATH", "/from/environment", 1);
    for (const Case& c : cases) {
        CollectingWalker walker(c.options, c.path);
        ASSERT_TRUE(walker.loadModuleSymbols());
        std::string path = walker.searchPath();
        if (c.head == nullptr) {
            EXPECT_EQ("", path);
            continue;
        }
        EXPECT_TRUE(startsWith(path, c.head)) << path;
        // The working directory appears as a part of its own, between ';' separators.
        EXPECT_NE(std::string::npos, path.find(std::string(";") + cwd + ";")) << path;
        EXPECT_NE(std::string::npos, path.find(";/from/environment;")) << path;
        // The path ends with an entry of the form SRV*<part>*<part>;.
        EXPECT_TRUE(std::regex_search(path, std::regex(";SRV\\*[^;*]+\\*[^;]+;$"))) << path;
    }
    unsetenv("_NT_SYMBOL_PATH");
}

TEST(StackWalkerSearchPath, APartThatDoesNotFitIsLeftOutWhole)
{
    // A run of '#' no real directory name in the path holds, wherever the
    // tree is checked out.
    std::string huge(StackWalkerDbgHelp::searchPathSize, '#');
    // A path as long as the whole buffer cannot fit, so it is left out and the path begins with
    // ".;".
    CollectingWalker walker(StackWalker::optionsAll, huge.c_str());
    ASSERT_TRUE(walker.loadModuleSymbols());
    std::string path = walker.searchPath();
    EXPECT_TRUE(startsWith(path, ".;")) << path.substr(0, 40);
    EXPECT_EQ(std::string::npos, path.find("########")) << path.substr(0, 80);
}

TEST(StackWalkerText, FrameLinesFallBackToPlaceholders)
{
    struct Case {
        const char* name;
        const char* undecorated;
        const char* full;
        const char* file;
        UINT32 line;
        const char* module;
        const char* expected;
    };
    const Case cases[] = {
        {"", "", "", "", 0, "", "000000000040100A ((module-name not available)): (filename not available): "
                                "(function-name not available)\n"},
        {"_Z1fv", "", "", "", 0, "libx.so", "000000000040100A (libx.so): (filename not available): _Z1fv\n"},
        {"_Z1fv", "f", "", "", 0, "libx.so", "000000000040100A (libx.so): (filename not available): f\n"},
        {"_Z1fv", "f", "f()", "", 0, "libx.so", "000000000040100A (libx.so): (filename not available): f()\n"},
        {"_Z1fv", "f", "f()", "src/f.cpp", 42, "libx.so", "src/f.cpp (42): f()\n"},
    };
    for (const Case& c : cases) {
        CollectingWalker walker;
        StackWalkerFrame frame;
        frame.clear();
        // Printed as 16 uppercase hex digits: 000000000040100A.
        frame.address = 0x40100A;
        std::strcpy(frame.name, c.name);
        std::strcpy(frame.undecoratedName, c.undecorated);
        std::strcpy(frame.fullUndecoratedName, c.full);
        std::strcpy(frame.lineFileName, c.file);
        frame.lineNumber = c.line;
        std::strcpy(frame.moduleName, c.module);
        // nextEntry is an ordinary frame, so exactly one line is printed.
        walker.reportFrame(nextEntry, frame);
        ASSERT_EQ(1u, walker.lines.size());
        EXPECT_EQ(c.expected, walker.lines[0]);
    }
}

TEST(StackWalkerText, EndMarkerAndAddressZeroPrintNothing)
{
    CollectingWalker walker;
    StackWalkerFrame frame;
    frame.clear();
    // A firstEntry frame at address 0 prints nothing.
    walker.reportFrame(firstEntry, frame);
    frame.address = 0x1000;
    // The lastEntry marker prints nothing, even with a nonzero address.
    walker.reportFrame(lastEntry, frame);
    EXPECT_TRUE(walker.lines.empty());
}

TEST(StackWalkerText, ModuleLinesShowTheFileVersionOnlyWhenThereIsOne)
{
    CollectingWalker walker;
    // The version holds four 16-bit parts, highest first: 0x0001000200030004 prints as 1.2.3.4.
    walker.reportModuleLoad("/usr/lib/libx.so.1", "libx.so.1", 0x7F0000001000ULL, 8192, 0, "-exported-",
                            "/usr/lib/libx.so.1", 0x0001000200030004ULL);
    // A version of 0 leaves out the fileVersion part.
    walker.reportModuleLoad("/usr/lib/liby.so", "liby.so", 0x7F0000002000ULL, 4096, 0, "-unknown-", "", 0);
    ASSERT_EQ(2u, walker.lines.size());
    EXPECT_EQ("/usr/lib/libx.so.1:libx.so.1 (00007F0000001000), size: 8192 (result: 0), SymType: '-exported-', "
              "PDB: '/usr/lib/libx.so.1', fileVersion: 1.2.3.4\n",
              walker.lines[0]);
    EXPECT_EQ("/usr/lib/liby.so:liby.so (00007F0000002000), size: 4096 (result: 0), SymType: '-unknown-', PDB: ''\n",
              walker.lines[1]);
}

TEST(StackWalkerText, ErrorLinesAndOverlongLinesKeepTheirLineEnd)
{
    CollectingWalker walker;
    // 0xDEADBEEF is printed padded to 16 digits: 00000000DEADBEEF.
    walker.reportDbgHelpError("dladdr", 22, 0xDEADBEEFULL);
    // Far longer than a line, so the text is cut to lineSize - 1 characters, the closing "\n"
    // included.
    std::string longName(3 * StackWalker::lineSize, 'n');
    walker.reportDbgHelpError(longName.c_str(), 1, 0);
    ASSERT_EQ(2u, walker.lines.size());
    EXPECT_EQ("ERROR: dladdr, GetLastError: 22 (Address: 00000000DEADBEEF)\n", walker.lines[0]);
    EXPECT_EQ(StackWalker::lineSize - 1, walker.lines[1].size());
    EXPECT_TRUE(startsWith(walker.lines[1], "ERROR: nnn"));
    EXPECT_TRUE(endsWith(walker.lines[1], "nnn\n"));
}

TEST(StackWalkerText, SymbolTypeNamesAndVersionsFromFileNames)
{
    EXPECT_STREQ("-nosymbols-", StackWalker::symbolTypeName(0));
    EXPECT_STREQ("DIA", StackWalker::symbolTypeName(7));
    EXPECT_STREQ("Virtual", StackWalker::symbolTypeName(8));
    // 9 is past the last named type, so the result is null.
    EXPECT_EQ(nullptr, StackWalker::symbolTypeName(9));

    struct Case {
        const char* path;
        UINT64 version;
    };
    // Each number after ".so." fills 16 bits, first part highest. For example, "6.0.30" gives 6 <<
    // 48 | 30 << 16. More than four parts, a part over 65535 or a non-digit gives 0.
    const Case cases[] = {
        {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", 0x0006000000000000ULL | (30ULL << 16)},
        {"libx.so.1.2.3.4", 0x0001000200030004ULL},
        {"libx.so.7", 0x0007000000000000ULL},
        {"libx.so", 0},
        {"/lib/libx.so.1.2.3.4.5", 0},
        {"libx.so.65535", 0xFFFF000000000000ULL},  // the widest part that fits
        {"libx.so.1.2.3.65535", 0x000100020003FFFFULL},
        {"libx.so.70000", 0},  // a part wider than 16 bits
        {"libx.so.1.65536", 0},
        {"libx.so.1a", 0},
        {"/a.so.1/libx", 0},   // only the file name counts
        {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.version, StackWalker::versionFromFileName(c.path)) << (c.path ? c.path : "null");
}

TEST(StackWalkerMemory, ReadsThroughTheCallbackOfTheLastWalkElseFailsCleanlyOnBadAddresses)
{
    const char source[] = "stack";
    char buffer[sizeof source] = {};
    UINT32 count = 0;
    // Copies straight from this process and sets count to the bytes read.
    EXPECT_TRUE(StackWalkerDbgHelp::readMemory(getpid(), reinterpret_cast<UINT64>(source), buffer, sizeof source,
                                               &count));
    EXPECT_EQ(sizeof source, count);
    EXPECT_STREQ("stack", buffer);
    // A failed read leaves count at 0.
    EXPECT_FALSE(StackWalkerDbgHelp::readMemory(getpid(), 8, buffer, sizeof buffer, &count));
    EXPECT_EQ(0u, count);

    struct Seen {
        UINT64 address = 0;
        void* userData = nullptr;
    } seen;
    // Records the address and user data it gets and reports success with nothing read.
    auto callback = [](pid_t, UINT64 address, void*, UINT32, UINT32* read, void* userData) {
        static_cast<Seen*>(userData)->address = address;
        static_cast<Seen*>(userData)->userData = userData;
        *read = 0;
        return true;
    };
    CollectingWalker walker;
    // A walk given a callback keeps it, so the later readMemory goes through it with the user
    // data.
    ASSERT_TRUE(walker.walkStack(pthread_self(), nullptr, callback, &seen));
    EXPECT_TRUE(StackWalkerDbgHelp::readMemory(getpid(), 0x1234, buffer, 1, &count));
    EXPECT_EQ(0x1234u, seen.address);
    EXPECT_EQ(&seen, seen.userData);
    ASSERT_TRUE(walker.walkStack(pthread_self()));  // clears the callback again
}

TEST(StackWalkerLibrary, TheSymbolAndDemanglerLibrariesStayOutOfItsInterface)
{
    Dl_info library;
    // dladdr finds the shared object holding primeForFaults; RTLD_NOLOAD only returns a handle if
    // it is already loaded.
    ASSERT_NE(0, dladdr(reinterpret_cast<void*>(&StackWalker::primeForFaults), &library));
    void* handle = dlopen(library.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, handle) << library.dli_fname;
    // The mangled name of StackWalker::primeForFaults() must be visible.
    EXPECT_NE(nullptr, dlsym(handle, "_ZN11StackWalker14primeForFaultsEv"));
    // dlsym on this handle also searches the library's dependencies, so none of them may expose
    // these names.
    for (const char* hidden : {"backtrace_create_state", "backtrace_pcinfo", "cplus_demangle_v3_callback"})
        EXPECT_EQ(nullptr, dlsym(handle, hidden)) << hidden;
    dlclose(handle);
}
