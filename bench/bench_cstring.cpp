// Costs of the string operations every area leans on: building messages with
// arg, growing a text piece by piece, searching and replacing.
#include "cstring.h"
#include "memory.h"

#include <benchmark/benchmark.h>

#include <string>

static void BM_ArgMessage(benchmark::State& state) {
  for (auto _ : state) {
    cstring message("connection %x to %x:%x closed after %x bytes");
    message.arg(UINT64(123456789)).arg("host.example").arg(8443).arg(UINT32(65536));
    benchmark::DoNotOptimize(message.data);
  }
}
BENCHMARK(BM_ArgMessage);

// Appending grows the buffer in place each time: this shows whether that
// stays near-linear for the text sizes the library builds.
static void BM_AppendPieces(benchmark::State& state) {
  const cstring piece("0123456789abcdef");
  for (auto _ : state) {
    cstring text;
    for (int64_t i = 0; i < state.range(0); ++i) {
      text += piece;
    }
    benchmark::DoNotOptimize(text.data);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 16);
}
BENCHMARK(BM_AppendPieces)->Arg(64)->Arg(4096)->Arg(65536);

static void BM_FindNearEnd(benchmark::State& state) {
  const cstring haystack(std::string(static_cast<size_t>(state.range(0)), 'a') + "needle");
  const cstring needle("needle");
  for (auto _ : state) {
    benchmark::DoNotOptimize(haystack.find(needle, 0));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindNearEnd)->Arg(1024)->Arg(1 << 20);

static void BM_ReplaceAllDense(benchmark::State& state) {
  const std::string source(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    cstring text(source);
    text.replaceAll("x", "yz");
    benchmark::DoNotOptimize(text.data);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReplaceAllDense)->Arg(1024)->Arg(1 << 20);

static void BM_NewMem(benchmark::State& state) {
  for (auto _ : state) {
    boost::shared_ptr<VyrSystem::Mem> block = VyrSystem::Mem::newMem(static_cast<unsigned long>(state.range(0)));
    benchmark::DoNotOptimize(block->rawPtr());
  }
}
BENCHMARK(BM_NewMem)->Arg(64)->Arg(32768);
