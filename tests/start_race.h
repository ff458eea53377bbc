// Two threads released together call one start function, to show that of two
// concurrent starts exactly one succeeds and neither waits for the worker.
#ifndef VYRSYSTEM_TESTS_START_RACE_H
#define VYRSYSTEM_TESTS_START_RACE_H

#include "bounded_wait.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

// How many of the two calls returned true, or -1 when a call was still
// blocked after the bounded wait. The racers then stay detached, since
// nothing can free them; the start function must keep alive what it uses.
inline int raceTwoStarts(const std::function<bool()>& start)
{
    struct Race {
        std::atomic<int> ready{0};
        std::atomic<int> returned{0};
        std::atomic<int> started{0};
    };
    // Shared with the racers, which may outlive a failed round.
    std::shared_ptr<Race> race = std::make_shared<Race>();
    auto racer = [race, start] {
        ++race->ready;
        while (race->ready < 2) {
        }
        if (start())
            ++race->started;
        ++race->returned;
    };
    std::thread first(racer);
    std::thread second(racer);
    if (!eventually([&] { return race->returned == 2; })) {
        first.detach();
        second.detach();
        return -1;
    }
    first.join();
    second.join();
    return race->started.load();
}

#endif
