// CRC32 of frame bodies against zlib's crc32 over the same buffers: the
// library's class must stay within 10% of calling zlib directly.
#include "crc32.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

std::vector<char> randomBuffer(size_t size)
{
    std::vector<char> buffer(size);
    // A fixed seed gives every run, and both benchmarks, the same bytes, so the library and zlib
    // checksum identical buffers of each size.
    std::mt19937 rng(42);
    for (char& b : buffer)
        b = static_cast<char>(rng());
    return buffer;
}

void BM_LibraryCRC32(benchmark::State& state)
{
    const std::vector<char> buffer = randomBuffer(static_cast<size_t>(state.range(0)));
    VyrSystem::CRC32 crc;
    for (auto _ : state) {
        // The CRC is reset before each pass, so each one checksums the buffer alone rather than
        // carrying over the previous pass's value.
        crc.reset();
        crc.update(buffer.data(), static_cast<UINT32>(buffer.size()));
        benchmark::DoNotOptimize(crc.CRC());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ZlibCRC32(benchmark::State& state)
{
    const std::vector<char> buffer = randomBuffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Starting from 0 makes zlib begin a fresh checksum each pass, matching the library's
        // reset.
        uLong value = crc32(0L, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(buffer.size()));
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// Both cases run at 1 KiB, 32 KiB and 1 MiB, so their byte rates compare size by size.
BENCHMARK(BM_LibraryCRC32)->Arg(1 << 10)->Arg(32 << 10)->Arg(1 << 20);
BENCHMARK(BM_ZlibCRC32)->Arg(1 << 10)->Arg(32 << 10)->Arg(1 << 20);
