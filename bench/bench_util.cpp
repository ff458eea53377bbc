/*
 * Times small helpers: ids from one shared generator on 1 and 8 threads, hex encoding and decoding
 * at 20 and 4096 bytes, a 64-bit byte-order round trip, splitting 100 comma-separated tokens, and
 * reading the millisecond clock.
 */
#include "util.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace VyrSystem;

namespace {

// One generator for every thread, so the 8-thread run has all threads contending on it.
SUIDGenerator sharedIds;

void BM_GenerateId(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(sharedIds.generate());
}
BENCHMARK(BM_GenerateId)->Threads(1)->Threads(8);

void BM_HexEncode(benchmark::State& state)
{
    std::vector<unsigned char> bytes(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    for (auto _ : state) {
        cstring text = HexEncode(bytes.data(), static_cast<UINT32>(bytes.size()));
        benchmark::DoNotOptimize(text.c_str());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HexEncode)->Arg(20)->Arg(4096);

void BM_HexDecode(benchmark::State& state)
{
    std::string hex;
    // Each "A7" pair is one byte, so the text has twice range(0) characters and decodes to
    // range(0) bytes, which is the count reported.
    for (int i = 0; i < state.range(0); ++i) hex += "A7";
    const cstring text(hex);
    for (auto _ : state) {
        cstring bytes = HexDecode(text);
        benchmark::DoNotOptimize(bytes.c_str());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HexDecode)->Arg(20)->Arg(4096);

void BM_ByteOrder64(benchmark::State& state)
{
    UINT64 v = 0x0123456789ABCDEFull;
    for (auto _ : state) {
        // Feeding each result into the next call chains the iterations, so the conversions cannot
        // be hoisted out of the loop.
        v = NtoUINT64(UINT64toN(v) + 1);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ByteOrder64);

void BM_Tokenize(benchmark::State& state)
{
    std::string text;
    // Builds "token0,token1,...,token99," with a trailing comma after the last token.
    for (int i = 0; i < 100; ++i) text += "token" + std::to_string(i) + ",";
    for (auto _ : state) {
        StringTokenizer tokens;
        tokens.tokenize(text.c_str(), ',');
        std::string token;
        size_t count = 0;
        while (tokens.nextToken(token)) ++count;
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_Tokenize);

void BM_SystemClockMillisecond(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(GetSystemClockMillisecond());
}
BENCHMARK(BM_SystemClockMillisecond);

} // namespace
