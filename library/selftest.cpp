#include "selftest.h"

#include "errdefs.h"
#include "verbose.h"

#include <cxxabi.h>

namespace VyrSystem {

namespace {

const char* verdictOf(TestOutcome outcome)
{
    switch (outcome) {
    case TestFailed:
        return "FAILED";
    case TestExceptionThrown:
        return "FAILED (Exception thrown)";
    default:
        return "SUCCESS";
    }
}

// The message is formed inside a handler; if even that fails (the heap
// refuses), the outcome still says that an exception was thrown.
cstring messageOf(const Exception& e) noexcept
{
    try {
        return e.getErrorMessage();
    } catch (...) {
        return cstring(static_cast<const char*>(nullptr));
    }
}

}  // namespace

Test::Test(const cstring& name) : name(name) {}

Test::~Test() = default;

TestResult Test::run() const
{
    TestResult result{name, TestFailed, cstring()};
    try {
        result.outcome = execute() ? TestPassed : TestFailed;
    } catch (abi::__forced_unwind&) {
        // A cancelled thread must finish unwinding; swallowing this aborts
        // the whole process.
        throw;
    } catch (const Exception& e) {
        result.outcome = TestExceptionThrown;
        result.message = messageOf(e);
    } catch (...) {
        result.outcome = TestFailed;
    }
    return result;
}

void Testable::runAllTestsAndPrint()
{
    std::vector<TestResult> results;
    runAllTests(results);
    for (const TestResult& result : results) {
        if (result.outcome == TestExceptionThrown) {
            console()->outLn("Test", "%s: %s: %s", result.name.c_str(), verdictOf(result.outcome),
                             result.message.c_str());
        } else {
            console()->outLn("Test", "%s: %s", result.name.c_str(), verdictOf(result.outcome));
        }
    }
}

void Testable::runTest(const Test& test, std::vector<TestResult>& results)
{
    results.push_back(test.run());
}

}  // namespace VyrSystem
