// The time a crash trace takes: the whole walk of the calling thread (header,
// module list, frames with their functions, files and lines) as the fault
// path runs it and as a walk outside a fault runs it, and the frame part
// alone once the modules are listed.
//
//   build with -DVYR_BUILD_BENCH=ON, then: bench/bench_stackwalker
#include "stackwalker.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <unistd.h>

namespace {

class CountingWalker : public StackWalker {
public:
    CountingWalker() : StackWalker(getpid()) {}
    size_t bytes = 0;

protected:
    void writeText(const char* text) override { bytes += std::strlen(text); }
};

void walk(benchmark::State& state, bool asyncSignalSafe)
{
    StackWalker::primeForFaults();
    size_t bytes = 0;
    for (auto _ : state) {
        CountingWalker walker;
        walker.setAsyncSignalSafe(asyncSignalSafe);
        benchmark::DoNotOptimize(walker.walkStack(pthread_self()));
        bytes += walker.bytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_WholeTraceAsInAFault(benchmark::State& state)
{
    walk(state, true);
}
BENCHMARK(BM_WholeTraceAsInAFault);

void BM_WholeTraceOutsideAFault(benchmark::State& state)
{
    walk(state, false);
}
BENCHMARK(BM_WholeTraceOutsideAFault);

void BM_FramesOnlyAfterModulesLoaded(benchmark::State& state)
{
    CountingWalker walker;
    walker.setAsyncSignalSafe(true);
    walker.walkStack(pthread_self());
    for (auto _ : state)
        benchmark::DoNotOptimize(walker.walkStack(pthread_self()));
}
BENCHMARK(BM_FramesOnlyAfterModulesLoaded);

}  // namespace
