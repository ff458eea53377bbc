// The library's own self-test framework, for hosts that want to check the
// library inside their own process.
//
// A Test is one named check whose body, execute(), returns true for a pass.
// A Testable is a group of tests: runAllTests runs each of its tests in a
// fixed order and appends one TestResult per test to the caller's vector
// (which it never clears, so several groups can share one vector).
//
// A test never lets anything escape: a body that returns false is a failure,
// one that throws a VyrSystem::Exception records the exception's message,
// and one that throws anything else is a failure too. The one exception is
// the unwinding of a cancelled thread, which is never swallowed.
#ifndef VYRSYSTEM_SELFTEST_H
#define VYRSYSTEM_SELFTEST_H

#include "cstring.h"
#include "types.h"

#include <vector>

namespace VyrSystem {

// What became of one test. A host that overrides Test::run may store other
// values: every value but TestFailed and TestExceptionThrown reads as a pass.
enum TestOutcome : UINT32 {
    TestFailed = 0,          // the body returned false or threw a non-library object
    TestPassed = 1,          // the body returned true
    TestExceptionThrown = 2  // the body threw a VyrSystem::Exception
};

struct VYR_API TestResult {
    cstring name;         // the test's name
    TestOutcome outcome;  // see TestOutcome
    cstring message;      // getErrorMessage() of the exception for outcome 2, else empty
};

class VYR_API Test {
public:
    explicit Test(const cstring& name);
    Test(const Test& other) = default;
    Test& operator=(const Test& other) = default;

    // Runs the body once and turns whatever it does into a result. Only a
    // heap refusal while the result itself is built (copying the name) can
    // leave it, as a MemoryException.
    virtual TestResult run() const;
    virtual ~Test();

    cstring name;

protected:
    // The test body: true when the test passes.
    virtual bool execute() const = 0;
};

class VYR_API Testable {
public:
    // Appends one result per test of the group, in the group's order.
    virtual void runAllTests(std::vector<TestResult>& results) = 0;
    // Runs the group and writes each test's name with its verdict to the
    // console: "SUCCESS", "FAILED" or "FAILED (Exception thrown)".
    virtual void runAllTestsAndPrint();

protected:
    Testable() = default;
    Testable(const Testable&) = default;
    Testable& operator=(const Testable&) = default;
    // Groups live as values of their own type; the destructor is protected
    // so that a group cannot be deleted through this base, which has no
    // virtual destructor.
    ~Testable() = default;

    // Appends test.run() to results.
    virtual void runTest(const Test& test, std::vector<TestResult>& results);
};

}  // namespace VyrSystem

#endif
