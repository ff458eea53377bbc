/*
 * Tests the process-wide console: the exact text each output call writes to stdout or stderr under
 * every mix of the time-stamp and debug flags and module names. It also covers signed error codes,
 * null formats, the debug switch, copying of that switch by assignment, and the shape and value of
 * time stamps. Output is checked for whole lines under concurrent writers, including when stdout
 * and stderr share one file. The `ConsoleTest` fixture resets both flags and captures each stream
 * separately, while `JoinedStreams` points both descriptors at one temporary file so their
 * interleaving can be read back.
 */
#include "verbose.h"
#include "output_capture.h"

#include <gtest/gtest.h>

#include <stdio_ext.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using VyrSystem::console;
using VyrSystem::ConsoleInterface;

namespace {

// The five output calls the matrix test drives; only `DebugOut` and `DebugOutLn` are gated by the
// debug flag.
enum class Operation { Out, OutLn, DebugOut, DebugOutLn, Error };

const char* operationName(Operation op)
{
    switch (op) {
    case Operation::Out: return "out";
    case Operation::OutLn: return "outLn";
    case Operation::DebugOut: return "debugOut";
    case Operation::DebugOutLn: return "debugOutLn";
    case Operation::Error: return "error";
    }
    // Reached only for a value outside the enumerators, since the switch handles all five.
    return "?";
}

bool isDebugForm(Operation op)
{
    return op == Operation::DebugOut || op == Operation::DebugOutLn;
}

struct Written {
    std::string out;
    std::string err;
};

// The console's flags are process-wide; every test starts and ends with both
// of them off.
class ConsoleTest : public testing::Test {
protected:
    void SetUp() override { _reset(); }
    void TearDown() override { _reset(); }

    // Runs the call against the process console while both streams are captured, returning each
    // stream's text separately so a test can check one stream got the piece and the other got
    // nothing.
    template <typename Call> static Written capture(Call call)
    {
        OutputCapture err(stderr);
        OutputCapture out(stdout);
        call(*console());
        Written w;
        w.out = out.finish();
        w.err = err.finish();
        return w;
    }

    // Every operation uses the same format and arguments, so the body is always "value 42 of
    // text"; the error call adds code -7, which appears as " [-7] \r\n".
    static void perform(ConsoleInterface& c, Operation op, const char* module)
    {
        switch (op) {
        case Operation::Out: c.out(module, "value %d of %s", 42, "text"); break;
        case Operation::OutLn: c.outLn(module, "value %d of %s", 42, "text"); break;
        case Operation::DebugOut: c.debugOut(module, "value %d of %s", 42, "text"); break;
        case Operation::DebugOutLn: c.debugOutLn(module, "value %d of %s", 42, "text"); break;
        case Operation::Error: c.error(module, -7, "value %d of %s", 42, "text"); break;
        }
    }

    // Removes a leading "<MM/DD hh:mm:ss> " after checking its shape.
    static std::string stripTimeStamp(const std::string& piece)
    {
        // Compiled once; the groups are month, day, hour, minute and second, and the range checks
        // allow second 60 for a leap second.
        static const std::regex stamp("^<(\\d\\d)/(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d)> ");
        std::smatch m;
        if (!std::regex_search(piece, m, stamp)) {
            ADD_FAILURE() << "no time stamp at the start of \"" << piece << "\"";
            // Returning the piece unchanged makes the caller's comparison fail too, showing the
            // whole text.
            return piece;
        }
        EXPECT_GE(std::stoi(m[1]), 1);
        EXPECT_LE(std::stoi(m[1]), 12);
        EXPECT_GE(std::stoi(m[2]), 1);
        EXPECT_LE(std::stoi(m[2]), 31);
        EXPECT_LE(std::stoi(m[3]), 23);
        EXPECT_LE(std::stoi(m[4]), 59);
        EXPECT_LE(std::stoi(m[5]), 60);
        return m.suffix();
    }

private:
    // `console()` returns one object for the whole process, so a flag left on by one test would
    // change the output of later ones.
    static void _reset()
    {
        console()->enableTimeStamp(false);
        console()->enableDebug(false);
    }
};

} // namespace

TEST_F(ConsoleTest, EveryOperationWritesTheExactPieceToItsStream)
{
    const Operation operations[] = {Operation::Out, Operation::OutLn, Operation::DebugOut,
                                    Operation::DebugOutLn, Operation::Error};
    const char* const modules[] = {nullptr, "", "Mod"};
    // 2 × 2 × 3 × 5 = 60 combinations, each traced with its settings.
    for (bool timeStamp : {false, true}) {
        for (bool debug : {false, true}) {
            for (const char* module : modules) {
                for (Operation op : operations) {
                    SCOPED_TRACE(testing::Message()
                                 << operationName(op) << " timeStamp=" << timeStamp
                                 << " debug=" << debug << " module="
                                 << (module ? '"' + std::string(module) + '"' : "null"));
                    console()->enableTimeStamp(timeStamp);
                    console()->enableDebug(debug);
                    Written w = capture([&](ConsoleInterface& c) { perform(c, op, module); });

                    std::string expected;
                    // A debug form writes nothing while debug is off. A module prefix appears only
                    // for a non-null, non-empty name; for example, Error with "Mod" expects "Mod
                    // :: value 42 of text [-7] \r\n".
                    if (!isDebugForm(op) || debug) {
                        if (module != nullptr && module[0] != '\0')
                            expected = std::string(module) + " :: ";
                        expected += "value 42 of text";
                        if (op == Operation::OutLn || op == Operation::DebugOutLn)
                            expected += "\r\n";
                        if (op == Operation::Error)
                            expected += " [-7] \r\n";
                    }
                    std::string& target = op == Operation::Error ? w.err : w.out;
                    std::string& other = op == Operation::Error ? w.out : w.err;
                    EXPECT_EQ("", other);
                    // When nothing is expected, no time stamp is written either, so the text is
                    // compared directly.
                    if (timeStamp && !expected.empty())
                        EXPECT_EQ(expected, stripTimeStamp(target));
                    else
                        EXPECT_EQ(expected, target);
                }
            }
        }
    }
}

TEST_F(ConsoleTest, ErrorCodeIsWrittenAsASignedNumber)
{
    // The extremes of `short` check that the code is written as a signed number at both ends.
    const struct {
        short code;
        const char* line;
    } cases[] = {
        {-1, "Thread :: Warning thread did not exit [-1] \r\n"},
        {0, "Thread :: Warning thread did not exit [0] \r\n"},
        {305, "Thread :: Warning thread did not exit [305] \r\n"},
        {-32768, "Thread :: Warning thread did not exit [-32768] \r\n"},
        {32767, "Thread :: Warning thread did not exit [32767] \r\n"},
    };
    for (const auto& c : cases) {
        Written w = capture([&](ConsoleInterface& con) {
            con.error("Thread", c.code, "Warning thread did not exit");
        });
        EXPECT_EQ(c.line, w.err);
        EXPECT_EQ("", w.out);
    }
}

TEST_F(ConsoleTest, NullFormatWritesNothing)
{
    console()->enableDebug(true);
    console()->enableTimeStamp(true);
    // All five calls get a null format with debug and time stamps on, and neither stream may
    // receive anything, not even a stamp.
    Written w = capture([](ConsoleInterface& c) {
        // A null format is what the check is about, so the compiler's
        // objection to a non-literal format is silenced here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        const char* none = nullptr;
        c.out("Mod", none);
        c.outLn("Mod", none);
        c.debugOut("Mod", none);
        c.debugOutLn("Mod", none);
        c.error("Mod", 3, none);
#pragma GCC diagnostic pop
    });
    EXPECT_EQ("", w.out);
    EXPECT_EQ("", w.err);
}

TEST_F(ConsoleTest, DebugLinesAppearOnlyAfterDebugIsEnabled)
{
    Written before = capture([](ConsoleInterface& c) { c.debugOutLn("Dbg", "hidden"); });
    console()->enableDebug(true);
    Written during = capture([](ConsoleInterface& c) { c.debugOutLn("Dbg", "shown"); });
    console()->enableDebug(false);
    Written after = capture([](ConsoleInterface& c) { c.debugOutLn("Dbg", "hidden again"); });
    EXPECT_EQ("", before.out);
    EXPECT_EQ("Dbg :: shown\r\n", during.out);
    EXPECT_EQ("", after.out);
}

TEST_F(ConsoleTest, AnAssignedConsoleTakesTheDebugSwitchAlong)
{
    // `assigned` is not the process console; it writes debug lines only if copy assignment carried
    // the debug flag across.
    VyrSystem::Console debugging;
    debugging.enableDebug(true);
    VyrSystem::Console assigned;
    assigned = debugging;
    OutputCapture out(stdout);
    assigned.debugOutLn("Dbg", "shown");
    EXPECT_EQ("Dbg :: shown\r\n", out.finish());
}

TEST_F(ConsoleTest, EveryPieceWithoutLineEndCarriesItsOwnTimeStamp)
{
    console()->enableTimeStamp(true);
    Written w = capture([](ConsoleInterface& c) {
        c.out("", "first");
        c.out(nullptr, "second");
    });
    // "first" is five characters, so `rest.substr(5)` must begin with a second stamp: a piece
    // without a line end does not suppress the next piece's stamp.
    std::string rest = stripTimeStamp(w.out);
    ASSERT_EQ(0u, rest.find("first"));
    EXPECT_EQ("second", stripTimeStamp(rest.substr(5)));
}

TEST_F(ConsoleTest, TimeStampIsTheLocalTimeOfTheWrite)
{
    console()->enableTimeStamp(true);
    const std::time_t before = std::time(nullptr);
    Written w = capture([](ConsoleInterface& c) { c.out("", "now"); });
    const std::time_t after = std::time(nullptr);
    // Any second the write may have read its clock in; the C library's own
    // calendar, not the console's, says what each one looks like.
    std::vector<std::string> stamps;
    // Covers every second between the two clock reads, usually one or two, since the write may
    // fall in any of them.
    for (std::time_t moment = before; moment <= after; ++moment) {
        std::tm local{};
        ASSERT_NE(nullptr, localtime_r(&moment, &local));
        char text[32];
        ASSERT_NE(0u, std::strftime(text, sizeof text, "<%m/%d %H:%M:%S> ", &local));
        stamps.push_back(text);
    }
    // The stamp runs up to and including "> "; the last check then requires nothing but "now"
    // after it.
    const std::string stamp = w.out.substr(0, w.out.find("> ") + 2);
    EXPECT_NE(stamps.end(), std::find(stamps.begin(), stamps.end(), stamp))
        << "\"" << stamp << "\" is none of " << testing::PrintToString(stamps);
    EXPECT_EQ(stamp + "now", w.out);
}

TEST_F(ConsoleTest, ConcurrentWritersProduceOnlyWholeLines)
{
    const int linesPerThread = 1000;
    const char* const names[] = {"A", "B"};
    Written w = capture([&](ConsoleInterface& c) {
        std::vector<std::thread> writers;
        for (const char* name : names)
            writers.emplace_back([&c, name] {
                for (int i = 0; i < linesPerThread; ++i)
                    c.outLn(name, "line %d of a longer text that makes a torn line likely", i);
            });
        for (std::thread& t : writers)
            t.join();
    });

    // Each line ends with '\r' because `getline` splits at '\n' and keeps the carriage return of
    // "\r\n".
    const std::regex whole("^([AB]) :: line (\\d+) of a longer text that makes a torn line likely\r$");
    int next[2] = {0, 0};
    int lines = 0;
    std::istringstream in(w.out);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << "torn line: " << line;
        int writer = m[1] == "A" ? 0 : 1;
        // Each writer's numbers must arrive in order with none missing, while the two writers may
        // interleave freely.
        EXPECT_EQ(next[writer], std::stoi(m[2]));
        next[writer] = std::stoi(m[2]) + 1;
        ++lines;
    }
    EXPECT_EQ(2 * linesPerThread, lines);
}

namespace {

// Standard output and standard error joined in one file, the way a service
// manager or "host > log 2>&1" joins them, with standard output fully
// buffered as it is whenever it is not a terminal.
class JoinedStreams {
public:
    // Flushes both streams first so text buffered earlier does not land in the file. It records
    // whether stdout was line-buffered so that mode can be restored, then forces full buffering
    // and redirects descriptors 1 and 2 to the temporary file.
    JoinedStreams()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        lineBuffered = __flbf(stdout) != 0;
        std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        temp = std::tmpfile();
        savedOut = dup(1);
        savedErr = dup(2);
        if (temp == nullptr || savedOut < 0 || savedErr < 0 || dup2(fileno(temp), 1) < 0 ||
            dup2(fileno(temp), 2) < 0)
            throw std::runtime_error("cannot join the streams");
    }
    ~JoinedStreams()
    {
        _restore();
        if (temp != nullptr)
            std::fclose(temp);
    }
    JoinedStreams(const JoinedStreams&) = delete;
    JoinedStreams& operator=(const JoinedStreams&) = delete;

    // Restores first, which flushes stdout's buffer into the file, then reads the whole file from
    // its start.
    std::string finish()
    {
        _restore();
        std::string text;
        std::rewind(temp);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, temp)) > 0)
            text.append(buffer, n);
        return text;
    }

private:
    // A negative `savedOut` means the streams are already restored, so `finish` followed by the
    // destructor restores only once.
    void _restore()
    {
        if (savedOut < 0)
            return;
        // Flushed before the descriptors move back, so buffered text still goes to the file and
        // not to the real stdout.
        std::fflush(stdout);
        dup2(savedOut, 1);
        dup2(savedErr, 2);
        close(savedOut);
        close(savedErr);
        savedOut = savedErr = -1;
        std::setvbuf(stdout, nullptr, lineBuffered ? _IOLBF : _IOFBF, BUFSIZ);
    }

    FILE* temp = nullptr;
    int savedOut = -1;
    int savedErr = -1;
    bool lineBuffered = false;
};

} // namespace

TEST_F(ConsoleTest, NormalAndErrorLinesInOneFileStayWholeAndInCallOrder)
{
    // Each thread alternates normal and error lines under one running
    // number, so an error line that overtakes an earlier normal line of its
    // thread shows as a number out of order.
    const int linesPerThread = 600;
    const char* const names[] = {"A", "B"};
    JoinedStreams joined;
    std::vector<std::thread> writers;
    for (const char* name : names)
        writers.emplace_back([name] {
            for (int i = 0; i < linesPerThread; ++i) {
                if (i % 2 == 0)
                    console()->outLn(name, "normal line %d of a text long enough to tear", i);
                else
                    console()->error(name, 5, "error line %d of a text long enough to tear", i);
            }
        });
    for (std::thread& t : writers)
        t.join();
    const std::string text = joined.finish();

    // Group 4 is the " [5] " suffix, which must be present exactly on the odd-numbered error
    // lines.
    const std::regex whole("^([AB]) :: (normal|error) line (\\d+) of a text long enough to tear( \\[5\\] )?\r$");
    int next[2] = {0, 0};
    int lines = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << "torn line: " << line;
        const int writer = m[1] == "A" ? 0 : 1;
        const int number = std::stoi(m[3]);
        EXPECT_EQ(number % 2 == 0 ? "normal" : "error", m[2].str());
        EXPECT_EQ(number % 2 == 1, m[4].matched);
        // Stops at the first line out of order, since every later line of that writer would also
        // mismatch.
        ASSERT_EQ(next[writer], number) << "line out of order: " << line;
        next[writer] = number + 1;
        ++lines;
    }
    EXPECT_EQ(2 * linesPerThread, lines);
}

TEST(ConsoleInstance, IsOneObjectForTheWholeProcess)
{
    // `console()` hands out a shared pointer, and the same object must come back when it is called
    // from another thread.
    boost::shared_ptr<ConsoleInterface> first = console();
    ASSERT_TRUE(first);
    boost::shared_ptr<ConsoleInterface> fromOtherThread;
    std::thread other([&] { fromOtherThread = console(); });
    other.join();
    EXPECT_EQ(first.get(), fromOtherThread.get());
}
