/*
 * Checks the library's self-test framework: how a Test's run() turns what its body returns or
 * throws into one TestResult, how a Testable group appends and prints results, and that the
 * built-in BinXML, cstring and XML groups pass. ScriptedTest, FixedOutcomeTest and ListGroup let
 * each case choose an outcome directly. The program also defines its own BinXML::fromBinary. That
 * definition forwards to the next definition the dynamic linker finds, and an atomic switch set
 * through RoundTripFault makes it alter or refuse the round trip. Expected exception messages
 * depend on the error texts that ErrorTextFor806 and ErrorTableSet install and later clear.
 */
#include "selftest.h"
#include "selftestgroups.h"

#include "binxml.h"
#include "errdefs.h"
#include "memory.h"
#include "output_capture.h"
#include "xml.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

using VyrSystem::CStringTestGroup;
using VyrSystem::BinXMLTestGroup;
using VyrSystem::Test;
using VyrSystem::Testable;
using VyrSystem::TestOutcome;
using VyrSystem::TestResult;
using VyrSystem::XMLTestGroup;

namespace {

// A test whose body the case supplies.
class ScriptedTest : public Test {
public:
    // The body is moved into the member. The base's run() reaches it through execute(), as the
    // outcome table below shows.
    ScriptedTest(const char* name, std::function<bool()> body) : Test(name), body(std::move(body)) {}

protected:
    // Whatever the body throws passes straight out of here, so run() is what sorts exceptions into
    // outcomes.
    bool execute() const override { return body(); }

private:
    std::function<bool()> body;
};

// A host's test that decides its outcome in its own run(), bypassing the body.
class FixedOutcomeTest : public Test {
public:
    FixedOutcomeTest(const char* name, TestOutcome outcome) : Test(name), outcome(outcome) {}

    // Builds the result without calling execute(): the name, the fixed outcome and an empty
    // message. This lets a group see an outcome value that no body could produce.
    TestResult run() const override { return TestResult{name, outcome, cstring()}; }

protected:
    bool execute() const override { return false; }

private:
    TestOutcome outcome;
};

// A host's group of the given tests, run in order.
class ListGroup : public Testable {
public:
    explicit ListGroup(std::vector<std::shared_ptr<Test>> tests) : tests(std::move(tests)) {}

    // Hands each test to runTest in vector order. The caller's vector is passed through as is, so
    // results pile up after whatever it already holds.
    void runAllTests(std::vector<TestResult>& results) override
    {
        for (const std::shared_ptr<Test>& test : tests)
            runTest(*test, results);
    }

private:
    std::vector<std::shared_ptr<Test>> tests;
};

// Gives code 806 a text for the lifetime of the object.
class ErrorTextFor806 {
public:
    // FileException(806) messages read "FileException: File could not be read [806]" only while
    // this text is set. The destructor clears the table again, so the text does not reach later
    // tests.
    ErrorTextFor806() { VyrSystem::ErrorTableSet(806, "File could not be read"); }
    ~ErrorTextFor806() { VyrSystem::ErrorTableClear(); }
};

// Leaves the heap refusing the next allocation once it is built, so that the
// first allocation after the throw (forming its message) fails.
class ThrownWhileHeapRefuses : public VyrSystem::FileException {
public:
    // FailNextAllocations runs in the constructor body, after the FileException base is built. The
    // exception object therefore exists, and the refusal falls on the next allocation, the one
    // run() makes for the message. The case expects TestExceptionThrown with an empty message.
    ThrownWhileHeapRefuses() : FileException(806) { VyrSystem::testonly::FailNextAllocations(1); }
};

// Copies exactly length() bytes from c_str(), so the gtest comparisons see the cstring's full
// contents as a std::string.
std::string text(const cstring& s) { return std::string(s.c_str(), s.length()); }

// --- outcome rules ---------------------------------------------------------------

struct OutcomeCase {
    const char* label;
    std::function<bool()> body;
    TestOutcome outcome;
    std::string message;
};

// Covers each path: true gives passed and false gives failed, each with an empty message. Library
// exceptions give TestExceptionThrown with a message of the form "Class: text [code]". A standard
// exception, bad_alloc or an int gives TestFailed with an empty message.
TEST(TestRun, TurnsWhatTheBodyDoesIntoOneResult)
{
    ErrorTextFor806 errorText;
    const OutcomeCase cases[] = {
        {"returns true", [] { return true; }, VyrSystem::TestPassed, ""},
        {"returns false", [] { return false; }, VyrSystem::TestFailed, ""},
        {"throws a library exception",
         []() -> bool { throw VyrSystem::FileException(806); },
         VyrSystem::TestExceptionThrown, "FileException: File could not be read [806]"},
        {"throws from the XML layer",
         [] {
             // Appending a child with an empty name throws XMLException 1216. No text is set for
             // 1216, so the expected message reads "Unknown Error".
             VyrSystem::XMLDoc::newXMLDoc("TestDoc")->rootNode()->appendChild("");
             return true;
         },
         VyrSystem::TestExceptionThrown, "XMLException: Unknown Error [1216]"},
        {"throws while the heap refuses",
         []() -> bool { throw ThrownWhileHeapRefuses(); },
         VyrSystem::TestExceptionThrown, ""},
        {"throws a standard exception", []() -> bool { throw std::runtime_error("no"); },
         VyrSystem::TestFailed, ""},
        {"throws an allocation failure", []() -> bool { throw std::bad_alloc(); },
         VyrSystem::TestFailed, ""},
        {"throws an int", []() -> bool { throw 42; }, VyrSystem::TestFailed, ""},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.label);
        const ScriptedTest test(c.label, c.body);
        // Initialised in advance so the assignment can sit inside ASSERT_NO_THROW. run() must not
        // let any of these exceptions escape.
        TestResult result{cstring(), VyrSystem::TestPassed, cstring()};
        ASSERT_NO_THROW(result = test.run());
        // Clears any allocation refusal still pending before the checks below allocate strings.
        VyrSystem::testonly::FailNextAllocations(0);
        EXPECT_EQ(text(result.name), c.label);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(text(result.message), c.message);
    }
}

TEST(TestRun, LetsTheUnwindingOfACancelledThreadThrough)
{
    // A forced unwind that is caught and not rethrown aborts the process,
    // so getting PTHREAD_CANCELED back at all is the check.
    struct Shared {
        std::atomic<bool> finishedRun{false};
    } shared;
    pthread_t thread;
    // Runs on the new thread. pause() never returns on its own, so the only way out of run() is
    // the cancellation unwinding through it. That unwinding skips the store of finishedRun.
    auto body = [](void* arg) -> void* {
        Shared* state = static_cast<Shared*>(arg);
        const ScriptedTest blocked("blocked", [] {
            for (;;)
                pause();  // a cancellation point
            // Unreachable, but it gives the lambda a bool return type, which std::function<bool()>
            // needs.
            return true;
        });
        blocked.run();
        state->finishedRun = true;
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, nullptr, body, &shared), 0);
    // If the cancel arrives before the thread reaches pause(), it stays pending until that
    // cancellation point.
    ASSERT_EQ(pthread_cancel(thread), 0);
    void* exitValue = nullptr;
    ASSERT_EQ(pthread_join(thread, &exitValue), 0);
    // PTHREAD_CANCELED shows the thread ended by cancellation, not by returning nullptr.
    EXPECT_EQ(exitValue, PTHREAD_CANCELED);
    EXPECT_FALSE(shared.finishedRun);
}

// --- groups ----------------------------------------------------------------------

TEST(Testable, AppendsToTheCallersResultsWithoutClearingThem)
{
    // Two runs into a vector that already holds "earlier" must give earlier, first, second, first,
    // second. That proves results are only ever appended.
    ListGroup group({std::make_shared<ScriptedTest>("first", [] { return true; }),
                     std::make_shared<ScriptedTest>("second", [] { return false; })});
    std::vector<TestResult> results;
    results.push_back(TestResult{cstring("earlier"), VyrSystem::TestFailed, cstring()});
    group.runAllTests(results);
    group.runAllTests(results);
    const std::vector<std::string> names = {"earlier", "first", "second", "first", "second"};
    ASSERT_EQ(results.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(text(results[i].name), names[i]) << "result " << i;
}

TEST(Testable, PrintsEachTestWithItsVerdictInOrder)
{
    ErrorTextFor806 errorText;
    ListGroup group({
        std::make_shared<ScriptedTest>("passes", [] { return true; }),
        std::make_shared<ScriptedTest>("fails", [] { return false; }),
        std::make_shared<ScriptedTest>("throws", []() -> bool { throw VyrSystem::FileException(806); }),
        std::make_shared<ScriptedTest>("throws other", []() -> bool { throw 1; }),
        std::make_shared<FixedOutcomeTest>("outcome 7", static_cast<TestOutcome>(7)),
    });
    // Captures stdout so the exact printed text, including the \r\n line ends, can be compared.
    OutputCapture capture(stdout);
    // Per the expected text, only TestExceptionThrown adds ": FAILED (Exception thrown): " and the
    // message. The int throw prints plain FAILED, and the outcome value 7 prints SUCCESS.
    group.runAllTestsAndPrint();
    const std::string output = capture.finish();
    EXPECT_EQ(output,
              "Test :: passes: SUCCESS\r\n"
              "Test :: fails: FAILED\r\n"
              "Test :: throws: FAILED (Exception thrown): FileException: File could not be read [806]\r\n"
              "Test :: throws other: FAILED\r\n"
              "Test :: outcome 7: SUCCESS\r\n");
}

struct GroupCase {
    const char* label;
    // Builds the group inside the call, so each invocation runs a fresh group object.
    std::function<void(std::vector<TestResult>&)> run;
    // The expected test names, in the order the group reports them.
    std::vector<std::string> names;
};

std::vector<GroupCase> builtInGroups()
{
    return {
        {"BinXML", [](std::vector<TestResult>& r) { BinXMLTestGroup().runAllTests(r); },
         {"child values", "node lifetime", "child creation test", "node equivalence", "get/set value",
          "to/from binary", "FindSimplePath"}},
        {"cstring", [](std::vector<TestResult>& r) { CStringTestGroup().runAllTests(r); },
         {"cstring test"}},
        {"XML", [](std::vector<TestResult>& r) { XMLTestGroup().runAllTests(r); },
         {"Root node test", "Node creation", "Remove test", "Simple path test"}},
    };
}

// Each built-in test must pass with an empty message, in the listed order.
TEST(BuiltInGroups, EveryTestPassesInItsOrder)
{
    for (const GroupCase& group : builtInGroups()) {
        SCOPED_TRACE(group.label);
        std::vector<TestResult> results;
        group.run(results);
        ASSERT_EQ(results.size(), group.names.size());
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(text(results[i].name), group.names[i]);
            EXPECT_EQ(results[i].outcome, VyrSystem::TestPassed) << group.names[i];
            EXPECT_EQ(text(results[i].message), "") << group.names[i];
        }
    }
}

// Two rounds over three groups of 7, 1 and 4 tests give 24 results. Each name is expected at the
// position its round and group put it.
TEST(BuiltInGroups, RunTwiceIntoOneVectorGiveTwiceTheResults)
{
    // Every group of the library into one vector, twice: nothing is shared
    // between runs, so the second run passes as the first did.
    std::vector<TestResult> results;
    std::vector<std::string> expected;
    for (int round = 0; round < 2; ++round) {
        for (const GroupCase& group : builtInGroups()) {
            group.run(results);
            expected.insert(expected.end(), group.names.begin(), group.names.end());
        }
    }
    ASSERT_EQ(results.size(), expected.size());
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(text(results[i].name), expected[i]);
        EXPECT_EQ(results[i].outcome, VyrSystem::TestPassed) << expected[i];
    }
}

TEST(BuiltInGroups, PrintEverySuccess)
{
    OutputCapture capture(stdout);
    XMLTestGroup xml;
    // Only the copy runs. The output then holds the XML group's four lines once, followed by the
    // cstring line.
    XMLTestGroup copy(xml);  // groups are plain values
    copy.runAllTestsAndPrint();
    CStringTestGroup().runAllTestsAndPrint();
    const std::string output = capture.finish();
    EXPECT_EQ(output,
              "Test :: Root node test: SUCCESS\r\n"
              "Test :: Node creation: SUCCESS\r\n"
              "Test :: Remove test: SUCCESS\r\n"
              "Test :: Simple path test: SUCCESS\r\n"
              "Test :: cstring test: SUCCESS\r\n");
}

}  // namespace

// The built-in tests must be able to fail. This program puts its own
// BinXML::fromBinary in front of the library's (the library reaches it
// through the dynamic linker, like any exported function), so the "to/from
// binary" test can be given a round trip that comes back altered or that
// throws.
namespace {

// faithful forwards the parse untouched, altered adds a child to the parsed result, and refused
// throws before parsing.
enum class RoundTrip { faithful, altered, refused };
std::atomic<RoundTrip> g_roundTrip{RoundTrip::faithful};
// Counts the calls that reach this program's fromBinary, so a test can prove the override was
// used.
std::atomic<int> g_roundTrips{0};

class RoundTripFault {
public:
    // The destructor restores faithful even when an ASSERT leaves the loop body early, so later
    // tests see an unaltered round trip.
    explicit RoundTripFault(RoundTrip fault) { g_roundTrip = fault; }
    ~RoundTripFault() { g_roundTrip = RoundTrip::faithful; }
};

}  // namespace

namespace VyrSystem {

// Counts the call first. In refused mode it throws BinaryXMLException 1003 without parsing.
// Otherwise it parses through the next definition, and in altered mode it appends an extra child
// to a non-null result, so the round trip no longer matches.
BinXML::Ptr BinXML::fromBinary(const boost::shared_ptr<Mem>& buffer)
{
    using Parse = BinXML::Ptr (*)(const boost::shared_ptr<Mem>&);
    // Resolved once, in a static local. RTLD_NEXT looks up the symbol in the objects loaded after
    // this program, skipping this definition.
    static const Parse library =
        reinterpret_cast<Parse>(dlsym(RTLD_NEXT, "_ZN9VyrSystem6BinXML10fromBinaryERKN5boost10shared_ptrINS_3MemEEE"));
    ++g_roundTrips;
    if (g_roundTrip == RoundTrip::refused)
        throw BinaryXMLException(1003);
    BinXML::Ptr parsed = library(buffer);
    if (g_roundTrip == RoundTrip::altered && parsed)
        parsed->appendChild("unexpected");
    return parsed;
}

}  // namespace VyrSystem

TEST(BuiltInGroups, ABuiltInTestFailsWhenItsCheckFailsAndRecordsWhatItsBodyThrew)
{
    // Gives 1003 the text that the refused case's expected message contains.
    VyrSystem::ErrorTableSet(1003, "Malformed binary data");
    struct Case {
        const char* label;
        RoundTrip fault;
        TestOutcome outcome;
        std::string message;
    };
    const Case cases[] = {
        {"faithful round trip", RoundTrip::faithful, VyrSystem::TestPassed, ""},
        {"altered round trip", RoundTrip::altered, VyrSystem::TestFailed, ""},
        {"refused round trip", RoundTrip::refused, VyrSystem::TestExceptionThrown,
         "BinXMLException: Malformed binary data [1003]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RoundTripFault fault(c.fault);
        int before = g_roundTrips;
        std::vector<TestResult> results;
        BinXMLTestGroup().runAllTests(results);
        // Without this, a fromBinary the library never called would let every case pass for the
        // wrong reason.
        ASSERT_GT(g_roundTrips, before) << "the library did not reach this program's fromBinary";
        ASSERT_EQ(results.size(), 7u);
        for (size_t i = 0; i < results.size(); ++i) {
            bool roundTripTest = text(results[i].name) == "to/from binary";
            // Only "to/from binary" depends on the fault. The other six built-in tests must still
            // pass with empty messages.
            EXPECT_EQ(results[i].outcome, roundTripTest ? c.outcome : VyrSystem::TestPassed) << text(results[i].name);
            EXPECT_EQ(text(results[i].message), roundTripTest ? c.message : "") << text(results[i].name);
        }
    }
    VyrSystem::ErrorTableClear();
}
