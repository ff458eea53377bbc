// Serialising and parsing BinXML blocks: the cost every message pays on the
// way out and on the way in, beside a plain copy of the same block.
//
//   build with -DVYR_BUILD_BENCH=ON, then: bench/bench_binxml
//
// Each case reports bytes per second over the block and the time per node.
#include "binxml.h"
#include "memory.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

using VyrSystem::BinXML;
using VyrSystem::Mem;

namespace {

// A request envelope as the messaging layer builds it: six nodes, the
// payload carried as raw bytes in Data.
BinXML::Ptr envelope(size_t payloadBytes) {
  BinXML::Ptr root = BinXML::newBinXML("VyrRequest");
  root->appendChild("toNamespace", cstring("inventory.service"));
  root->appendChild("request", cstring("lookupItem"));
  root->appendChild("moid", UINT64(42));
  root->appendChild("mid", UINT64(1234567));
  std::vector<unsigned char> payload(payloadBytes, 0xA5);
  root->appendChild("Data", payload.data(), static_cast<UINT32>(payload.size()));
  return root;
}

// 10,000 nodes: 100 records of 99 typed fields each (and the root).
BinXML::Ptr wideTree() {
  BinXML::Ptr root = BinXML::newBinXML("Table");
  for (int r = 0; r < 100; ++r) {
    BinXML::Ptr row = root->appendChild("Row", UINT32(r));
    for (int f = 0; f < 99; ++f) {
      switch (f % 3) {
        case 0: row->appendChild("count", INT32(f * r)); break;
        case 1: row->appendChild("label", cstring("field value")); break;
        default: row->appendChild("stamp", UINT64(f) << 40); break;
      }
    }
  }
  return root;
}

BinXML::Ptr sample(int which) {
  switch (which) {
    case 0: return envelope(100);
    case 1: return envelope(1024);
    default: return wideTree();
  }
}

const char* label(int which) {
  switch (which) {
    case 0: return "envelope, 100 B payload";
    case 1: return "envelope, 1 KiB payload";
    default: return "10,000-node tree";
  }
}

size_t nodeCount(const BinXML::Ptr& top) {
  size_t n = 1;
  std::vector<BinXML::Ptr> pending{top};
  while (!pending.empty()) {
    BinXML::Ptr node = pending.back();
    pending.pop_back();
    for (BinXML::Ptr c = node->firstChild(); c; c = c->nextSibling()) {
      ++n;
      pending.push_back(c);
    }
  }
  return n;
}

void report(benchmark::State& state, size_t nodes, size_t blockBytes, int which) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blockBytes));
  state.counters["per_node"] = benchmark::Counter(
      static_cast<double>(nodes),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["block_bytes"] = static_cast<double>(blockBytes);
  state.SetLabel(label(which));
}

void BM_ToBinary(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  BinXML::Ptr tree = sample(which);
  size_t size = 0;
  for (auto _ : state) {
    boost::shared_ptr<Mem> block = tree->toBinary();
    size = block->size();
    benchmark::DoNotOptimize(block->rawPtr());
  }
  report(state, nodeCount(tree), size, which);
}

void BM_FromBinary(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  BinXML::Ptr tree = sample(which);
  boost::shared_ptr<Mem> block = tree->toBinary();
  for (auto _ : state) {
    BinXML::Ptr parsed = BinXML::fromBinary(block);
    benchmark::DoNotOptimize(parsed.get());
  }
  report(state, nodeCount(tree), block->size(), which);
}

void BM_RoundTrip(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  BinXML::Ptr tree = sample(which);
  size_t size = 0;
  for (auto _ : state) {
    boost::shared_ptr<Mem> block = tree->toBinary();
    BinXML::Ptr parsed = BinXML::fromBinary(block);
    size = block->size();
    benchmark::DoNotOptimize(parsed.get());
  }
  report(state, nodeCount(tree), size, which);
}

// The floor: copying the same block with memcpy.
void BM_MemcpyOfBlock(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  BinXML::Ptr tree = sample(which);
  boost::shared_ptr<Mem> block = tree->toBinary();
  std::vector<unsigned char> target(block->size());
  for (auto _ : state) {
    std::memcpy(target.data(), block->rawPtr(), block->size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  report(state, nodeCount(tree), block->size(), which);
}

}  // namespace

BENCHMARK(BM_ToBinary)->DenseRange(0, 2);
BENCHMARK(BM_FromBinary)->DenseRange(0, 2);
BENCHMARK(BM_RoundTrip)->DenseRange(0, 2);
BENCHMARK(BM_MemcpyOfBlock)->DenseRange(0, 2);
