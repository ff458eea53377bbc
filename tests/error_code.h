// The error code a library call throws, for tests that check which error a
// failure reports.
#ifndef VYRSYSTEM_TESTS_ERROR_CODE_H
#define VYRSYSTEM_TESTS_ERROR_CODE_H

#include <utility>

// The code of the E that call throws, or 0 when it returns. Any other
// exception passes through and fails the test.
template <typename E, typename Call> short errorCodeOf(Call&& call)
{
    try {
        std::forward<Call>(call)();
    } catch (const E& e) {
        return e.getErrorCode();
    }
    return 0;
}

#endif
