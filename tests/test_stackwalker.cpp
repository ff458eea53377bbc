#include "stackwalker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

namespace {

// Keeps every text the walker writes, one entry per call.
class CollectingWalker : public StackWalker {
public:
    explicit CollectingWalker(pid_t process = getpid()) : StackWalker(process) {}
    CollectingWalker(UINT32 options, const char* path) : StackWalker(options, path, getpid()) {}

    using StackWalker::reportDbgHelpError;
    using StackWalker::reportModuleLoad;

    std::vector<std::string> lines;
    // The name forms each reported frame carried: name, name only, full.
    std::vector<std::vector<std::string>> names;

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
        if (lines.empty() || lines[0].compare(0, head.size(), head) != 0)
            return "<no SymInit line>";
        size_t end = lines[0].find("', symOptions: ");
        return lines[0].substr(head.size(), end - head.size());
    }

    void reportFrame(StackWalkerEntryType type, StackWalkerFrame& frame) override
    {
        if (type != lastEntry)
            names.push_back({frame.name, frame.undecoratedName, frame.fullUndecoratedName});
        StackWalker::reportFrame(type, frame);
    }

protected:
    void writeText(const char* text) override { lines.emplace_back(text); }
};

int g_walkLine = 0;

__attribute__((noinline)) bool walkFromHere(CollectingWalker& walker)
{
    g_walkLine = __LINE__ + 1;
    bool walked = walker.walkStack(pthread_self());
    asm volatile("");  // keeps the call from becoming a tail call
    return walked;
}

int g_lastCallLine = 0;

[[noreturn]] __attribute__((noinline)) void walkAndThrow(CollectingWalker& walker)
{
    walker.walkStack(pthread_self());
    throw std::runtime_error("walked");
}

// The call is this function's last instruction (the callee never returns),
// so its return address is the first byte after the function.
__attribute__((noinline)) void callAsLastInstruction(CollectingWalker& walker)
{
    g_lastCallLine = __LINE__ + 1;
    walkAndThrow(walker);
}

__attribute__((noinline)) int followsInTheFile(int value)
{
    return value * 3 + 1;
}

__attribute__((noinline)) int recurse(int depth, CollectingWalker& walker)
{
    if (depth == 0)
        return walker.walkStack(pthread_self()) ? 1 : 0;
    int result = recurse(depth - 1, walker);
    asm volatile("");
    return result;
}

}  // namespace

namespace outer {
namespace {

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

namespace {

bool startsWith(const std::string& text, const std::string& head)
{
    return text.compare(0, head.size(), head) == 0;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(StackWalkerWalk, CallingThreadTraceHasHeaderModulesAndFramesFromTheWalkerOutward)
{
    CollectingWalker walker;
    ASSERT_TRUE(walkFromHere(walker));
    ASSERT_GE(walker.lines.size(), 4u);
    for (const std::string& line : walker.lines) {
        EXPECT_TRUE(endsWith(line, "\n")) << line;
        EXPECT_LT(line.size(), StackWalker::lineSize) << line;
    }
    EXPECT_TRUE(std::regex_match(walker.lines[0],
                                 std::regex("^SymInit: Symbol-SearchPath: '\\.;.*', symOptions: 18, UserName: '.*'\n$")))
        << walker.lines[0];
    EXPECT_TRUE(std::regex_match(walker.lines[1], std::regex("^OS-Version: \\d+\\.\\d+\\.\\d+ \\(Linux .*\\) 0x0-0x0\n$")))
        << walker.lines[1];

    static const std::regex moduleLine(
        "^(.*):([^:]*) \\([0-9A-F]{16}\\), size: \\d+ \\(result: 0\\), SymType: '-deferred-', PDB: '(.*)'"
        "(, fileVersion: \\d+\\.\\d+\\.\\d+\\.\\d+)?\n$");
    bool libraryListed = false;
    bool programListed = false;
    for (const std::string& line : walker.lines) {
        std::smatch parts;
        if (!std::regex_match(line, parts, moduleLine))
            continue;
        EXPECT_EQ(parts[1].str(), parts[3].str()) << line;
        if (startsWith(parts[2].str(), "libvyrsystem.so"))
            libraryListed = true;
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
    EXPECT_EQ(std::string(__FILE__) + " (" + std::to_string(g_walkLine) +
                  "): (anonymous namespace)::walkFromHere((anonymous namespace)::CollectingWalker&)\n",
              frames[1]);
    EXPECT_NE(std::string::npos, frames[2].find(": StackWalkerWalk_CallingThreadTraceHasHeaderModulesAndFrames"))
        << frames[2];
    // The frame hands on the symbol's name, its name alone and its full form.
    ASSERT_GE(walker.names.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{"_ZN12_GLOBAL__N_112walkFromHereERNS_16CollectingWalkerE",
                                        "(anonymous namespace)::walkFromHere",
                                        "(anonymous namespace)::walkFromHere((anonymous namespace)::CollectingWalker&)"}),
              walker.names[1]);
    // The frames come after the header and the module lines.
    EXPECT_EQ(frames[0], walker.lines[walker.lines.size() - frames.size()]);
}

TEST(StackWalkerWalk, AsyncSignalSafeModeNamesFilesLinesAndDemangledFunctionsFromPrimedTables)
{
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
    ASSERT_EQ(4, followsInTheFile(1));
    CollectingWalker walker;
    EXPECT_THROW(callAsLastInstruction(walker), std::runtime_error);
    std::vector<std::string> frames = walker.frameLines();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_NE(std::string::npos, frames[1].find("(anonymous namespace)::walkAndThrow(")) << frames[1];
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

TEST(StackWalkerWalk, LoadsSymbolsOnceAndReusesThemOnLaterWalks)
{
    CollectingWalker walker;
    ASSERT_TRUE(walkFromHere(walker));
    size_t first = walker.lines.size();
    walker.lines.clear();
    ASSERT_TRUE(walkFromHere(walker));
    EXPECT_LT(walker.lines.size(), first);
    EXPECT_EQ(walker.lines.size(), walker.frameLines().size());
}

TEST(StackWalkerWalk, AStackDeeperThanTheCaptureEndsWithAnErrorLine)
{
    CollectingWalker walker;
    ASSERT_EQ(1, recurse(StackWalker::maxFrames + 20, walker));
    std::vector<std::string> frames = walker.frameLines();
    // All captured frames but those of an interposed unwinder.
    EXPECT_LE(frames.size(), static_cast<size_t>(StackWalker::maxFrames));
    EXPECT_GE(frames.size(), static_cast<size_t>(StackWalker::maxFrames - 4));
    EXPECT_TRUE(std::regex_match(walker.lines.back(),
                                 std::regex("^ERROR: backtrace, GetLastError: 0 \\(Address: [0-9A-F]{16}\\)\n$")))
        << walker.lines.back();
}

TEST(StackWalkerWalk, AnotherProcessCannotBeServed)
{
    CollectingWalker walker(getppid());
    EXPECT_FALSE(walker.walkStack(pthread_self()));
    ASSERT_EQ(1u, walker.lines.size());
    EXPECT_EQ("ERROR: Error while initializing the symbol layer, GetLastError: 0 (Address: 0000000000000000)\n",
              walker.lines[0]);
}

TEST(StackWalkerWalk, AnotherThreadNeedsAContextAndAContextStartsAtItsProgramCounter)
{
    ucontext_t context;
    pthread_t other = pthread_self();
    std::thread peer([&] {
        other = pthread_self();
        getcontext(&context);
    });
    peer.join();

    CollectingWalker walker;
    EXPECT_FALSE(walker.walkStack(other));
    EXPECT_EQ(0u, walker.frameLines().size());

    walker.lines.clear();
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
    const Case cases[] = {
        {StackWalker::optionsAll, nullptr, ".;"},
        {StackWalker::optionsAll, "/srv/symbols", "/srv/symbols;.;"},
        {StackWalker::optionsAll & ~StackWalker::optionBuildSymbolPath, nullptr, nullptr},
        // A given path switches the option on.
        {StackWalker::optionsAll & ~StackWalker::optionBuildSymbolPath, "/srv/symbols", "/srv/symbols;.;"},
    };
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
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
        EXPECT_NE(std::string::npos, path.find(std::string(";") + cwd + ";")) << path;
        EXPECT_NE(std::string::npos, path.find(";/from/environment;")) << path;
        EXPECT_TRUE(std::regex_search(path, std::regex(";SRV\\*[^;*]+\\*[^;]+;$"))) << path;
    }
    unsetenv("_NT_SYMBOL_PATH");
}

TEST(StackWalkerSearchPath, APartThatDoesNotFitIsLeftOutWhole)
{
    // A run of '#' no real directory name in the path holds, wherever the
    // tree is checked out.
    std::string huge(StackWalkerDbgHelp::searchPathSize, '#');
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
        frame.address = 0x40100A;
        std::strcpy(frame.name, c.name);
        std::strcpy(frame.undecoratedName, c.undecorated);
        std::strcpy(frame.fullUndecoratedName, c.full);
        std::strcpy(frame.lineFileName, c.file);
        frame.lineNumber = c.line;
        std::strcpy(frame.moduleName, c.module);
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
    walker.reportFrame(firstEntry, frame);
    frame.address = 0x1000;
    walker.reportFrame(lastEntry, frame);
    EXPECT_TRUE(walker.lines.empty());
}

TEST(StackWalkerText, ModuleLinesShowTheFileVersionOnlyWhenThereIsOne)
{
    CollectingWalker walker;
    walker.reportModuleLoad("/usr/lib/libx.so.1", "libx.so.1", 0x7F0000001000ULL, 8192, 0, "-exported-",
                            "/usr/lib/libx.so.1", 0x0001000200030004ULL);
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
    walker.reportDbgHelpError("dladdr", 22, 0xDEADBEEFULL);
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
    EXPECT_EQ(nullptr, StackWalker::symbolTypeName(9));

    struct Case {
        const char* path;
        UINT64 version;
    };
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
    EXPECT_TRUE(StackWalkerDbgHelp::readMemory(getpid(), reinterpret_cast<UINT64>(source), buffer, sizeof source,
                                               &count));
    EXPECT_EQ(sizeof source, count);
    EXPECT_STREQ("stack", buffer);
    EXPECT_FALSE(StackWalkerDbgHelp::readMemory(getpid(), 8, buffer, sizeof buffer, &count));
    EXPECT_EQ(0u, count);

    struct Seen {
        UINT64 address = 0;
        void* userData = nullptr;
    } seen;
    auto callback = [](pid_t, UINT64 address, void*, UINT32, UINT32* read, void* userData) {
        static_cast<Seen*>(userData)->address = address;
        static_cast<Seen*>(userData)->userData = userData;
        *read = 0;
        return true;
    };
    CollectingWalker walker;
    ASSERT_TRUE(walker.walkStack(pthread_self(), nullptr, callback, &seen));
    EXPECT_TRUE(StackWalkerDbgHelp::readMemory(getpid(), 0x1234, buffer, 1, &count));
    EXPECT_EQ(0x1234u, seen.address);
    EXPECT_EQ(&seen, seen.userData);
    ASSERT_TRUE(walker.walkStack(pthread_self()));  // clears the callback again
}

TEST(StackWalkerLibrary, TheSymbolAndDemanglerLibrariesStayOutOfItsInterface)
{
    Dl_info library;
    ASSERT_NE(0, dladdr(reinterpret_cast<void*>(&StackWalker::primeForFaults), &library));
    void* handle = dlopen(library.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, handle) << library.dli_fname;
    EXPECT_NE(nullptr, dlsym(handle, "_ZN11StackWalker14primeForFaultsEv"));
    for (const char* hidden : {"backtrace_create_state", "backtrace_pcinfo", "cplus_demangle_v3_callback"})
        EXPECT_EQ(nullptr, dlsym(handle, hidden)) << hidden;
    dlclose(handle);
}
