// A bounded wait for a condition that another thread or process will make
// true: tests never sleep and hope.
#ifndef VYRSYSTEM_TESTS_BOUNDED_WAIT_H
#define VYRSYSTEM_TESTS_BOUNDED_WAIT_H

#include <chrono>
#include <thread>

// How long a test waits for something that must happen before calling it a
// failure.
constexpr std::chrono::milliseconds WAIT_PATIENCE(10000);

// True once condition holds; false when it still does not after patience.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds patience = WAIT_PATIENCE)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

#endif
