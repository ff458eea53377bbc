// How long a task added to an idle queue waits before it starts, and what a
// producer pays for an add. An idle worker waits up to 800 ms between looks
// at its tasks; an add must end that wait, so the latency is that of a
// thread wake-up, not of the idle period.
#include "taskqueue.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace VyrSystem;
using Clock = std::chrono::steady_clock;

namespace {

class BenchQueue : public TaskQueue {
public:
    ~BenchQueue() override { shutdown(); }
    cstring getName() override { return "bench"; }
};

// Notes when its run starts and tells the waiting producer.
class StampTask : public Task {
public:
    bool isReady() override { return true; }
    bool run() override
    {
        Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> guard(lock);
        startedAt = now;
        started = true;
        changed.notify_all();
        return true;
    }
    cstring getName() override { return "stamp"; }

    Clock::time_point waitStarted()
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return started; });
        return startedAt;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    Clock::time_point startedAt;
};

// One task at a time into an idle queue: from add() to the start of run().
// Reports the median and the 99th percentile of the single latencies.
void BM_AddToRunLatencyIdleQueue(benchmark::State& state)
{
    BenchQueue queue;
    queue.start(0);
    std::vector<double> latenciesUs;
    for (auto _ : state) {
        boost::shared_ptr<StampTask> task(new StampTask());
        Clock::time_point added = Clock::now();
        queue.add(task);
        Clock::time_point ran = task->waitStarted();
        double seconds = std::chrono::duration<double>(ran - added).count();
        state.SetIterationTime(seconds);
        latenciesUs.push_back(seconds * 1e6);
    }
    queue.stop(5000);
    if (latenciesUs.empty())
        return;
    std::sort(latenciesUs.begin(), latenciesUs.end());
    state.counters["median_us"] = latenciesUs[latenciesUs.size() / 2];
    state.counters["p99_us"] = latenciesUs[latenciesUs.size() * 99 / 100];
    state.counters["max_us"] = latenciesUs.back();
}
BENCHMARK(BM_AddToRunLatencyIdleQueue)->UseManualTime()->Iterations(2000);

// A stop asked of an idle queue: from stop(ms) until the worker has ended.
// The stop must end the idle wait, not wait it out.
void BM_StopIdleQueue(benchmark::State& state)
{
    for (auto _ : state) {
        BenchQueue queue;
        queue.start(0);
        boost::shared_ptr<StampTask> task(new StampTask());
        queue.add(task);
        task->waitStarted();  // the worker is past its start and about to idle
        Clock::time_point asked = Clock::now();
        queue.stop(5000);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - asked).count());
    }
}
BENCHMARK(BM_StopIdleQueue)->UseManualTime()->Iterations(200);

// The producer's side alone: one add into a queue whose worker is not
// running, so nothing competes for the pending lock.
void BM_AddPendingRecord(benchmark::State& state)
{
    BenchQueue queue;
    boost::shared_ptr<StampTask> task(new StampTask());
    size_t added = 0;
    for (auto _ : state) {
        queue.add(task);
        if (++added == 100000) {
            state.PauseTiming();
            queue.updateQueue();
            queue.clearAllTasks();
            added = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_AddPendingRecord);

} // namespace
