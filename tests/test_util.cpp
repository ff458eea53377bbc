#include "util.h"

#include "process_usage.h"
#include "bounded_wait.h"
#include "errdefs.h"
#include "error_code.h"
#include "files.h"
#include "output_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VyrSystem;

namespace {

std::string str(const cstring& s)
{
    return std::string(s.c_str(), s.length());
}

// A fresh directory under the system's temporary directory, removed again.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/vyr_util_XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        path = made;
    }
    ~TempDir()
    {
        const std::string command = "rm -rf '" + path + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
    std::string path;
};

} // namespace

// ---------------------------------------------------------------- ids

TEST(SUIDGenerator, CountsFromOne)
{
    SUIDGenerator ids;
    EXPECT_EQ(1u, ids.generate());
    EXPECT_EQ(2u, ids.generate());
    EXPECT_EQ(3u, ids.generate());
}

TEST(SUIDGenerator, ConcurrentCallersGetUniqueContiguousIds)
{
    const int threads = 8;
    const int perThread = 100000;
    SUIDGenerator ids;
    std::vector<std::vector<UINT64>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&ids, &drawn, t] {
            drawn[t].reserve(perThread);
            for (int i = 0; i < perThread; ++i) drawn[t].push_back(ids.generate());
        });
    }
    for (std::thread& w : workers) w.join();

    std::vector<UINT64> all;
    for (const auto& part : drawn) {
        // Each thread sees its own ids rising.
        EXPECT_TRUE(std::is_sorted(part.begin(), part.end()));
        all.insert(all.end(), part.begin(), part.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(static_cast<size_t>(threads) * perThread, all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(i + 1, all[i]) << "ids are not 1..n without gaps or duplicates";
    }
}

// ---------------------------------------------------------- byte order

TEST(ByteOrder, NetworkFormIsBigEndianInMemory)
{
    const UINT16 v16 = UINT16toN(0x1122);
    const UINT32 v32 = UINT32toN(0x11223344u);
    const UINT64 v64 = UINT64toN(0x1122334455667788ull);
    unsigned char bytes[8];

    std::memcpy(bytes, &v16, 2);
    EXPECT_EQ(0x11, bytes[0]);
    EXPECT_EQ(0x22, bytes[1]);

    std::memcpy(bytes, &v32, 4);
    const unsigned char expected32[] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(0, std::memcmp(bytes, expected32, 4));

    std::memcpy(bytes, &v64, 8);
    const unsigned char expected64[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(0, std::memcmp(bytes, expected64, 8));
}

TEST(ByteOrder, FromNetworkReadsBigEndianAndRoundTrips)
{
    const unsigned char wire[] = {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF};
    UINT16 r16;
    UINT32 r32;
    UINT64 r64;
    std::memcpy(&r16, wire, 2);
    std::memcpy(&r32, wire, 4);
    std::memcpy(&r64, wire, 8);
    EXPECT_EQ(0x8001u, NtoUINT16(r16));
    EXPECT_EQ(0x80010203u, NtoUINT32(r32));
    EXPECT_EQ(0x80010203040506FFull, NtoUINT64(r64));

    for (UINT64 x : {0ull, 1ull, 0xFFull, 0x0123456789ABCDEFull, ~0ull, 1ull << 63}) {
        EXPECT_EQ(x, NtoUINT64(UINT64toN(x)));
        EXPECT_EQ(static_cast<UINT32>(x), NtoUINT32(UINT32toN(static_cast<UINT32>(x))));
        EXPECT_EQ(static_cast<UINT16>(x), NtoUINT16(UINT16toN(static_cast<UINT16>(x))));
    }
}

// ------------------------------------------------------------- hex text

TEST(Hex, EncodeGivesUpperCaseDigitsHighNibbleFirst)
{
    struct Case {
        std::vector<unsigned char> bytes;
        const char* text;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x00, 0xAB}, "00AB"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "0123456789ABCDEF"},
        {{0xFF, 0x10, 0x0F}, "FF100F"},
    };
    for (const Case& c : cases) {
        static const unsigned char none = 0;
        const unsigned char* p = c.bytes.empty() ? &none : c.bytes.data();
        EXPECT_EQ(c.text, str(HexEncode(p, static_cast<UINT32>(c.bytes.size()))));
    }
    EXPECT_EQ("4A4B", str(HexEncode(cstring("JK"))));
    EXPECT_EQ("", str(HexEncode(cstring())));
}

TEST(Hex, DecodeAcceptsEitherCaseAndDropsZeroBytes)
{
    struct Case {
        const char* hex;
        const char* text;
    };
    const Case cases[] = {
        {"4a4B", "JK"}, {"00", ""}, {"", ""}, {"410042", "AB"}, {"7e7E", "~~"}, {"fF", "\xff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, str(HexDecode(cstring(c.hex)))) << c.hex;
    }
    const unsigned char raw[] = {'4', '1', '4', '2'};
    EXPECT_EQ("A", str(HexDecode(raw, 2)));
}

TEST(Hex, MalformedInputThrowsItsCode)
{
    struct Case {
        const char* hex;
        short code;
    };
    const Case cases[] = {
        {"4", 903}, {"414", 903}, {"4G", 902}, {"G4", 902}, {"41 2", 902}, {"0x", 902}, {"41-1", 902},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, errorCodeOf<UtilException>([&] { HexDecode(cstring(c.hex)); })) << c.hex;
    }
    EXPECT_EQ(2, errorCodeOf<UtilException>([] { HexDecode(nullptr, 2); }));
    EXPECT_EQ(2, errorCodeOf<UtilException>([] { HexEncode(nullptr, 2); }));
    EXPECT_EQ(2, errorCodeOf<UtilException>([] { HexEncode(nullptr, 0); }));
}

TEST(Hex, RoundTripOfEveryNonZeroByte)
{
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    const cstring text(all);
    EXPECT_EQ(all, str(HexDecode(HexEncode(text))));
}

// -------------------------------------------------------------- strings

TEST(Strings, TrimRemovesOnlyOuterBlanks)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {" \tx y\r\n", "x y"}, {"", ""}, {" \t\r\n", ""}, {"x", "x"}, {"  a\tb  ", "a\tb"}, {"\v x", "\v x"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, str(StringTrim(cstring(c.in)))) << c.in;
    EXPECT_EQ("", str(StringTrim(cstring(nullptr, 0))));
}

TEST(Strings, ReplaceContinuesAfterTheInsertedText)
{
    struct Case {
        const char* in;
        const char* what;
        const char* with;
        const char* out;
        bool replaced;
    };
    const Case cases[] = {
        {"aa", "a", "aa", "aaaa", true},
        {"", "a", "b", "", false},
        {"abc", "x", "y", "abc", false},
        {"a.b.c", ".", "", "abc", true},
        {"xxx", "xx", "y", "yx", true},
        {"path/to/file", "/", "\\\\", "path\\\\to\\\\file", true},
        {"abab", "ab", "ba", "baba", true},
        {"abc", "", "z", "abc", false},
        {"end-", "-", "+-", "end+-", true},
    };
    for (const Case& c : cases) {
        cstring s(c.in);
        EXPECT_EQ(c.replaced, StringReplace(s, cstring(c.what), cstring(c.with))) << c.in;
        EXPECT_EQ(c.out, str(s)) << c.in;

        std::string t(c.in);
        EXPECT_EQ(c.replaced, StringReplace(t, std::string(c.what), std::string(c.with))) << c.in;
        EXPECT_EQ(c.out, t) << c.in;
    }
}

TEST(Strings, ReplaceLinefeedsLeavesCarriageReturnPairsAlone)
{
    struct Case {
        const char* in;
        const char* with;
        const char* out;
        bool replaced;
    };
    const Case cases[] = {
        {"a\nb\r\nc", "\r\n", "a\r\nb\r\nc", true},
        {"abc", "\r\n", "abc", false},
        {"", "\r\n", "", false},
        {"\r\n\r\n", "<br>", "\r\n\r\n", false},
        {"\n", "<br>", "<br>", true},
        {"\n\n", "\n", "\n\n", true},
        {"x\n", "", "x", true},
        {"\r\n\n", "|", "\r\n|", true},
    };
    for (const Case& c : cases) {
        cstring s(c.in);
        EXPECT_EQ(c.replaced, StringReplaceLinefeeds(s, cstring(c.with)));
        EXPECT_EQ(c.out, str(s));

        std::string t(c.in);
        EXPECT_EQ(c.replaced, StringReplaceLinefeeds(t, std::string(c.with)));
        EXPECT_EQ(c.out, t);
    }
}

// ----------------------------------------------------------------- time

TEST(Time, SystemClockCountsFrom1601)
{
    // time() reads a coarse clock that may lag the precise one by a tick, so
    // the bracket is taken from the same clock the library reads.
    auto realtimeSeconds = [] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<UINT64>(now.tv_sec);
    };
    const UINT64 before = realtimeSeconds();
    const UINT64 ms = GetSystemClockMillisecond();
    const UINT64 seconds = GetSystemTimeInSeconds();
    const UINT64 after = realtimeSeconds();

    const UINT64 unixFromClock = ms / 1000 - 11644473600ull;
    EXPECT_GE(unixFromClock, before);
    EXPECT_LE(unixFromClock, after);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

TEST(Time, SecondCounterFollowsTheMonotonicClock)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const UINT32 counter = GetSystemSecondCounter();
    EXPECT_GE(counter, static_cast<UINT32>(now.tv_sec));
    EXPECT_LE(counter, static_cast<UINT32>(now.tv_sec) + 1);
}

class TimeText : public testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        hadTz = tz != nullptr;
        if (hadTz) savedTz = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (hadTz) setenv("TZ", savedTz.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    bool hadTz = false;
    std::string savedTz;
};

TEST_F(TimeText, LocaleDateAndTime)
{
    struct Case {
        UINT64 seconds;
        const char* text;
    };
    // The C locale's "%x %X" is "mm/dd/yy hh:mm:ss".
    const Case cases[] = {
        {0, ""},
        {1, "01/01/70 00:00:01"},
        {1000000000, "09/09/01 01:46:40"},
        // Past 2106: all 64 bits of the time count, not the low 32.
        {4294967296ull + 86400, "02/08/06 06:28:16"},
        {7258118400ull, "01/01/00 00:00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, str(TimeSecondsToString(c.seconds))) << c.seconds;
}

TEST_F(TimeText, TimesBeyondTheCalendarGiveTheEmptyText)
{
    for (UINT64 s : {~0ull, static_cast<unsigned long long>(LLONG_MAX), 1ull << 62}) {
        EXPECT_EQ("", str(TimeSecondsToString(s))) << s;
    }
}

// ------------------------------------------------------------- platform

TEST(Platform, ShortAndLongDescriptions)
{
    // Several first callers at once: every one sees the finished text.
    std::vector<std::string> seen(6);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < seen.size(); ++i) {
        callers.emplace_back([&seen, i] { seen[i] = str(GetLongPlatformString()); });
    }
    for (std::thread& t : callers) t.join();

    utsname names{};
    ASSERT_EQ(0, uname(&names));
    const std::string expectedStart = std::string(names.sysname) + " " + names.release + " ";
    for (const std::string& text : seen) {
        EXPECT_EQ(seen[0], text);
        EXPECT_EQ(0u, text.find(expectedStart)) << text;
        EXPECT_NE(std::string::npos, text.find(names.machine)) << text;
    }
    EXPECT_EQ("Linux", str(GetPlatformString()));
}

// ---------------------------------------------------- external commands

TEST(ExecuteCommand, CollectsLinesAndExitStatus)
{
    const std::string longLine(1200, 'x');
    struct Case {
        std::string command;
        bool strip;
        std::vector<std::string> lines;
        int exitCode;
    };
    const Case cases[] = {
        {"printf 'one\\ntwo\\n'", true, {"one", "two"}, 0},
        {"printf 'one\\ntwo\\n'", false, {"one\n", "two\n"}, 0},
        {"printf 'a\\r\\n\\n\\r\\nb'", true, {"a", "b"}, 0},
        {"printf 'a\\r\\n\\n'", false, {"a\r\n", "\n"}, 0},
        // A carriage return inside a line is text, not a line end.
        {"printf 'a\\rb'", true, {"a\rb"}, 0},
        {"printf 'a\\rb\\n'", true, {"a\rb"}, 0},
        {"printf 'x\\n'; exit 3", true, {"x"}, 3},
        {"true", true, {}, 0},
        {"kill -9 $$", true, {}, 128 + 9},
        {"no_such_program_here_at_all 2>/dev/null", true, {}, 127},
        // Lines longer than 511 bytes arrive in pieces of 511.
        {"printf '%s\\n' " + longLine, true,
         {std::string(511, 'x'), std::string(511, 'x'), std::string(178, 'x')}, 0},
        {"printf '%s\\n' " + longLine, false,
         {std::string(511, 'x'), std::string(511, 'x'), std::string(178, 'x') + "\n"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<cstring> lines{cstring("stale")};
        int exitCode = -12345;
        ASSERT_TRUE(executeCommand(cstring(c.command), lines, exitCode, false, false, c.strip)) << c.command;
        std::vector<std::string> got;
        for (const cstring& l : lines) got.push_back(str(l));
        EXPECT_EQ(c.lines, got) << c.command;
        EXPECT_EQ(c.exitCode, exitCode) << c.command;
    }
}

namespace {

// True once every child this process started has ended and been collected:
// a child that still runs, or a zombie, keeps it false. Only this process's
// own children are asked about (WNOWAIT leaves a zombie for its reaper), so
// processes of others that end meanwhile cannot disturb the answer, as they
// could a scan of /proc.
bool noChildLeft()
{
    siginfo_t info = {};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

} // namespace

// The program waits for a word from the test: the call has returned by then,
// and the program is collected once it ends.
TEST(ExecuteCmdLine, StartsWithoutWaitingAndLeavesNoZombie)
{
    TempDir dir;
    const std::string go = dir.path + "/go";
    const std::string marker = dir.path + "/started";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    const std::string line = "sh -c 'read word < \"" + go + "\"; echo \"it ran\" > \"" + marker + "\"'";
    ASSERT_TRUE(noChildLeft()) << "a child of an earlier test is still around";
    std::atomic<int> result{-1};
    std::thread caller([&] { result = ExecuteCmdLine(line.c_str()) ? 1 : 0; });
    const bool returned = eventually([&] { return result != -1; });
    // The word lets the program end, so a call that waits for it ends too. A
    // writer that opens without waiting is refused until the program reads.
    int writer = -1;
    EXPECT_TRUE(eventually([&] { return (writer = open(go.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
        << "the program never opened its input";
    if (writer >= 0) {
        EXPECT_EQ(write(writer, "go\n", 3), 3);
        close(writer);
    }
    caller.join();
    EXPECT_TRUE(returned) << "the call waited for the program to end";
    EXPECT_EQ(result, 1);
    // The shell creates the file before it writes the text: wait for the
    // whole line, not for the file.
    std::string text;
    EXPECT_TRUE(eventually(
        [&] {
            std::ifstream in(marker);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return text == "it ran\n";
        },
        std::chrono::seconds(10)))
        << "the file holds \"" << text << "\"";
    // The program ends by itself; nobody but the library may collect it.
    EXPECT_TRUE(eventually(noChildLeft, std::chrono::seconds(10)));
}

// How the line is cut into the program's arguments: the program writes the
// argument it was given to a file, one line.
TEST(ExecuteCmdLine, SplitsTheLineIntoArguments)
{
    struct Case {
        const char* name;
        const char* separator;
        const char* argument;  // as written on the line
        const char* received;
    };
    const Case cases[] = {
        {"tabs separate", "\t", "word", "word"},
        {"a backslash before a backslash inside double quotes", " ", "\"a\\\\b\"", "a\\b"},
        {"a backslash before another character inside double quotes", " ", "\"a\\b\"", "a\\b"},
    };
    TempDir dir;
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.path + "/argument" + std::to_string(++row);
        const std::string sep = c.separator;
        const std::string line = "sh" + sep + "-c" + sep + "'printf \"%s\\n\" \"$1\" > \"" + out + "\"'" + sep + "sh" +
                                 sep + c.argument;
        ASSERT_TRUE(ExecuteCmdLine(line.c_str())) << line;
        std::string text;
        EXPECT_TRUE(eventually([&] {
            std::ifstream in(out);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return !text.empty() && text.back() == '\n';
        })) << line;
        EXPECT_EQ(text, std::string(c.received) + "\n") << line;
    }
    EXPECT_TRUE(eventually(noChildLeft));
}

namespace {

// Run as a process of its own: starts a program while the address space has
// room for what the call needs but not for a new thread's stack, and tells
// on standard error what came of it.
[[noreturn]] void startWithNoThreadToSpare()
{
    const size_t stackSize = defaultThreadStackSize();
    if (stackSize == 0) {
        std::fprintf(stderr, "no default stack size\n");
        std::_Exit(1);
    }
    const rlim_t ceiling = addressSpaceInUse() + std::min<size_t>(1 << 20, stackSize / 2);
    const rlimit limit = {ceiling, ceiling};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        std::fprintf(stderr, "no address space limit\n");
        std::_Exit(1);
    }
    try {
        std::thread([] {}).join();
        std::fprintf(stderr, "a thread could still be started\n");
        std::_Exit(1);
    } catch (const std::system_error&) {
    }
    const bool started = ExecuteCmdLine("sh -c 'exit 0'");
    const bool childLeft = !noChildLeft();
    std::fprintf(stderr, "%s, %s\n", started ? "started" : "refused", childLeft ? "a child left" : "no child left");
    std::_Exit(0);
}

} // namespace

// A program started with no thread to collect it would stay a zombie: none
// is started, and the caller is told. A process of its own, started afresh,
// since a forked one would inherit the stacks of ended threads for reuse.
TEST(ExecuteCmdLineDeathTest, WithNoThreadToReapTheProgramNothingIsStarted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startWithNoThreadToSpare(), ::testing::ExitedWithCode(0), "^refused, no child left\n$");
}

namespace {

size_t threadsOfThisProcess()
{
    size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count;
}

} // namespace

// A refused start leaves no thread waiting for a program that never came,
// nor one that collects a child of the host's own: the host still gets its
// child's status.
TEST(ExecuteCmdLine, RefusesWhatCannotBeStarted)
{
    // A first thread makes a sanitizer start its own background thread, which
    // stays: it is part of the count before.
    std::thread([] {}).join();
    const size_t threadsBefore = threadsOfThisProcess();
    // The host's child runs until the test closes its pipe.
    int release[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t own = fork();
    ASSERT_GE(own, 0);
    if (own == 0) {
        char byte;
        close(release[1]);
        _exit(read(release[0], &byte, 1) == 0 ? 7 : 1);
    }
    close(release[0]);
    const char* lines[] = {nullptr, "", "   ", "no_such_program_here_at_all --flag", "/nonexistent/dir/prog",
                           "sh -c 'unterminated"};
    for (const char* line : lines) {
        EXPECT_FALSE(ExecuteCmdLine(line)) << (line ? line : "(null)");
    }
    EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() <= threadsBefore; }));

    close(release[1]);
    siginfo_t ended = {};
    ASSERT_EQ(waitid(P_PID, id_t(own), &ended, WEXITED | WNOWAIT), 0);
    // Nobody else collects it meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    bool kept = true;
    while (kept && std::chrono::steady_clock::now() < until) {
        siginfo_t still = {};
        kept = waitid(P_PID, id_t(own), &still, WEXITED | WNOHANG | WNOWAIT) == 0 && still.si_pid == own;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(kept) << "the host's own child was collected by someone else";
    int status = 0;
    ASSERT_EQ(waitpid(own, &status, 0), own);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

// -------------------------------------------------------- data directory

TEST(CommonDataPath, ChoosesGivenThenDataDirectoryAndKeepsEarlierChoice)
{
    // The data path is process-wide and only ever set; this test owns it.
    ASSERT_EQ("", str(CommonDataPath()));
    TempDir work;
    const std::string savedCwd = str(Directory::getWorkingDirectory());
    ASSERT_EQ(0, chdir(work.path.c_str()));

    std::string out;
    std::string errors;
    {
        OutputCapture capture(stdout);
        OutputCapture errorCapture(stderr);
        EXPECT_FALSE(CommonDataPathInit(cstring("")));
        EXPECT_FALSE(CommonDataPathInit(cstring("missing")));
        errors = errorCapture.finish();
        out = capture.finish();
    }
    EXPECT_EQ("", out);
    // Only a folder the host named is worth a word.
    EXPECT_EQ("CommonDataPathInit :: Data path missing not used: No such file or directory [-1] \r\n", errors);
    EXPECT_EQ("", str(CommonDataPath()));

    ASSERT_EQ(0, mkdir("data", 0700));
    {
        OutputCapture capture(stdout);
        EXPECT_TRUE(CommonDataPathInit(cstring("")));
        out = capture.finish();
    }
    const std::string dataPath = work.path + "/data/";
    EXPECT_EQ(dataPath, str(CommonDataPath()));
    EXPECT_EQ("Using data path: " + dataPath + "\r\n", out);

    ASSERT_EQ(0, mkdir("certs", 0700));
    EXPECT_TRUE(CommonDataPathInit(cstring("./certs//")));
    EXPECT_EQ(work.path + "/certs/", str(CommonDataPath()));
    EXPECT_EQ(work.path + "/certs/x509.pem", str(CommonDataPath(cstring("x509.pem"))));

    // An unusable directory later keeps the earlier choice, and says so.
    std::ofstream("plain") << "not a folder";
    {
        OutputCapture capture(stdout);
        OutputCapture errorCapture(stderr);
        EXPECT_TRUE(CommonDataPathInit(cstring("plain")));
        errors = errorCapture.finish();
        out = capture.finish();
    }
    EXPECT_EQ(work.path + "/certs/", str(CommonDataPath()));
    EXPECT_EQ("Using data path: " + work.path + "/certs/\r\n", out);
    EXPECT_EQ("CommonDataPathInit :: Data path plain not used: Not a directory [-1] \r\n", errors);

    ASSERT_EQ(0, chdir(savedCwd.c_str()));
}

// ------------------------------------------------------------ CPU score

namespace {

// While a test thread sets scriptedClock, this program's clock_gettime (which
// the library's calls resolve to) answers CLOCK_REALTIME from a script;
// every other call goes to the kernel.
thread_local bool scriptedClock = false;
thread_local UINT64 scriptedReadings = 0;

// Milliseconds since 1970 of reading k: the first pass steps the clock back
// five seconds between its two readings; every later pass sees a 1 ms step.
UINT64 scriptedMillisecond(UINT64 k)
{
    const UINT64 base = 1700000000000ull;
    const UINT64 pass = k / 2;
    if (pass == 0) return k == 0 ? base + 5000 : base;
    return base + pass * 10 + (k % 2);
}

} // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept
{
    if (scriptedClock && id == CLOCK_REALTIME) {
        const UINT64 ms = scriptedMillisecond(scriptedReadings++);
        ts->tv_sec = static_cast<time_t>(ms / 1000);
        ts->tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        return 0;
    }
    return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
}

TEST(CPUBench, ScoreIgnoresTheClockSteppingBack)
{
    EXPECT_EQ(0u, GetCPUBench());

    scriptedClock = true;
    DoCPUBenchmark();
    scriptedClock = false;
    // The backward step counts for nothing; then 1001 passes of 1 ms end the
    // run: 1001 ms x 0.001 x 1002 passes.
    EXPECT_EQ(1003u, GetCPUBench());
    EXPECT_EQ(2u * 1002, scriptedReadings);

    DoCPUBenchmark();
    EXPECT_GT(GetCPUBench(), 0u);
}

// ------------------------------------------------------------ tokenizer

TEST(StringTokenizer, SplitsAtEverySeparator)
{
    struct Case {
        const char* text;
        char separator;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"a,,b", ',', {"a", "", "b"}},
        {",a", ',', {"", "a"}},
        {"a,", ',', {"a"}},
        {"", ',', {}},
        {",", ',', {""}},
        {",,", ',', {"", ""}},
        {"abc", ',', {"abc"}},
        {"k=v;x=y", ';', {"k=v", "x=y"}},
        {"a b  c", ' ', {"a", "b", "", "c"}},
    };
    for (const Case& c : cases) {
        StringTokenizer std_tokens;
        StringTokenizer c_tokens;
        std_tokens.tokenize(c.text, c.separator);
        c_tokens.tokenize(c.text, c.separator);
        std::vector<std::string> viaStd;
        std::vector<std::string> viaCstring;
        std::string s;
        cstring cs;
        while (std_tokens.nextToken(s)) viaStd.push_back(s);
        while (c_tokens.nextToken(cs)) viaCstring.push_back(str(cs));
        EXPECT_EQ(c.tokens, viaStd) << c.text;
        EXPECT_EQ(c.tokens, viaCstring) << c.text;
    }
}

TEST(StringTokenizer, WithoutTextAndCopies)
{
    StringTokenizer none;
    std::string token = "kept";
    EXPECT_FALSE(none.nextToken(token));
    EXPECT_EQ("kept", token);
    none.tokenize(nullptr, ',');
    EXPECT_FALSE(none.nextToken(token));

    // A copy goes on from the same place, independently.
    const char* text = "one,two,three";
    StringTokenizer first;
    first.tokenize(text, ',');
    ASSERT_TRUE(first.nextToken(token));
    StringTokenizer second = first;
    ASSERT_TRUE(first.nextToken(token));
    EXPECT_EQ("two", token);
    ASSERT_TRUE(first.nextToken(token));
    EXPECT_EQ("three", token);
    EXPECT_FALSE(first.nextToken(token));
    ASSERT_TRUE(second.nextToken(token));
    EXPECT_EQ("two", token);
}
