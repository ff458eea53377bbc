/*
 * Times file I/O through File: writing a file of a given size and reading it back, copying a file,
 * and opening and closing an existing file. Each case uses scratch files under /tmp whose names
 * include the process id, so separate runs do not share paths, and unlinks them after its loop.
 */
#include "files.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace VyrSystem;

namespace {

std::string scratchPath(const char* name)
{
    return std::string("/tmp/vyr_bench_") + std::to_string(getpid()) + "_" + name;
}

// Writes a file of range(0) bytes in 64 KiB pieces, then reads it back.
void BM_FileWriteRead(benchmark::State& state)
{
    const std::string path = scratchPath("rw");
    const size_t total = static_cast<size_t>(state.range(0));
    std::vector<char> piece(64 * 1024, 'v');
    for (auto _ : state) {
        File file;
        file.open(cstring(path), File::CreateAlways, File::ReadWrite);
        // The loop advances a whole piece at a time, so a size that is not a multiple of 64 KiB is
        // rounded up; both sizes used, 1 MiB and 16 MiB, are exact (16 and 256 pieces).
        for (size_t done = 0; done < total; done += piece.size()) {
            file.write(piece.data(), static_cast<UINT32>(piece.size()));
        }
        // Rewinding to the start is needed so the reads cover what was just written.
        file.setOffset(0);
        for (size_t done = 0; done < total; done += piece.size()) {
            file.read(piece.data(), static_cast<UINT32>(piece.size()));
        }
        file.close();
    }
    // The factor 2 counts each byte once written and once read.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
    unlink(path.c_str());
}
BENCHMARK(BM_FileWriteRead)->Arg(1 << 20)->Arg(16 << 20);

void BM_CopyToFile(benchmark::State& state)
{
    const std::string src = scratchPath("src");
    const std::string dst = scratchPath("dst");
    // The source file is written once, before the loop, so only the copy is timed.
    File::cstringToFile(cstring(src), cstring(std::string(static_cast<size_t>(state.range(0)), 'c')), true);
    for (auto _ : state) File::copyToFile(cstring(src), cstring(dst), true);
    state.SetBytesProcessed(state.iterations() * state.range(0));
    unlink(src.c_str());
    unlink(dst.c_str());
}
BENCHMARK(BM_CopyToFile)->Arg(1 << 20);

void BM_OpenClose(benchmark::State& state)
{
    const std::string path = scratchPath("oc");
    // A one-byte file is created first so OpenExisting has something to open; the loop times only
    // opening and closing it.
    File::cstringToFile(cstring(path), cstring("x"), true);
    for (auto _ : state) {
        File file;
        file.open(cstring(path), File::OpenExisting, File::Read);
        file.close();
    }
    unlink(path.c_str());
}
BENCHMARK(BM_OpenClose);

} // namespace
