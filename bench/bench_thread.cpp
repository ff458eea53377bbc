// Costs of the locks, events and thread hand-offs that every other area
// builds on.
#include "thread.h"
#include "verbose.h"

#include <benchmark/benchmark.h>

#include <thread>

using namespace VyrSystem;

namespace {

void BM_CriticalSectionEnterLeave(benchmark::State& state)
{
    static CriticalSection cs;
    for (auto _ : state) {
        LocalCriticalSection guard(cs);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CriticalSectionEnterLeave)->Threads(1)->Threads(4)->UseRealTime();

void BM_ProfileCriticalSectionEnterLeave(benchmark::State& state)
{
    ProfileCriticalSection cs(cstring("bench"));
    for (auto _ : state) {
        LocalCriticalSection guard(cs);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ProfileCriticalSectionEnterLeave);

// A debug line while debug output is off must cost next to nothing: it is
// left in hot paths of every area.
void BM_DisabledDebugLine(benchmark::State& state)
{
    console()->enableDebug(false);
    boost::shared_ptr<ConsoleInterface> log = console();
    int i = 0;
    for (auto _ : state)
        log->debugOutLn("Bench", "value %d", ++i);
}
BENCHMARK(BM_DisabledDebugLine);

// Round trip of a signal to another thread and its answer.
void BM_EventPingPong(benchmark::State& state)
{
    EventSingle ping(false, false);
    EventSingle pong(false, false);
    std::atomic<bool> done{false};
    std::thread partner([&] {
        for (;;) {
            ping.wait();
            if (done)
                return;
            pong.signal();
        }
    });
    for (auto _ : state) {
        ping.signal();
        pong.wait();
    }
    done = true;
    ping.signal();
    partner.join();
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

class SleepingWorker : public Thread {
public:
    ~SleepingWorker() override { stop(10000); }

protected:
    void worker() override
    {
        while (workerRun())
            Thread::sleep(60000);
    }
};

// Start a worker that sleeps until it is stopped, then stop it and wait for
// its end: the time a pool or queue needs to shut a worker down.
void BM_ThreadStartAndStop(benchmark::State& state)
{
    SleepingWorker worker;
    for (auto _ : state) {
        if (!worker.start(0) || !worker.stop(10000))
            state.SkipWithError("worker did not start or stop");
    }
}
BENCHMARK(BM_ThreadStartAndStop)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReadLockUnlock(benchmark::State& state)
{
    static ReadWriteLock lock;
    for (auto _ : state) {
        lock.readLock();
        lock.readUnlock();
    }
}
BENCHMARK(BM_ReadLockUnlock)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
