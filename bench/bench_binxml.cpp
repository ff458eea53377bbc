// Serialising and parsing BinXML blocks: the cost every message pays on the
// way out and on the way in, beside a plain copy of the same block.
//
//   build with -DVYR_BUILD_BENCH=ON, then: bench/bench_binxml
//
// Each case reports bytes per second over the block and the time per node.
// The envelope round trip is also measured beside msgpack-c encoding and
// decoding the same fields, batch for batch in one iteration; "ratio" is the
// library's time over msgpack-c's (the target is 3 or less).
#include "binxml.h"
#include "memory.h"

#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <chrono>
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

// --- the envelope beside msgpack-c -------------------------------------------

const char kToNamespace[] = "inventory.service";
const char kRequest[] = "lookupItem";
const UINT64 kMoid = 42;
const UINT64 kMid = 1234567;

void packString(msgpack_packer* packer, const char* text, size_t length) {
  msgpack_pack_str(packer, length);
  msgpack_pack_str_body(packer, text, length);
}

// The same five fields under the same root name, as a map in a map.
void packEnvelope(msgpack_sbuffer* buffer, const std::vector<unsigned char>& payload) {
  msgpack_packer packer;
  msgpack_packer_init(&packer, buffer, msgpack_sbuffer_write);
  msgpack_pack_map(&packer, 1);
  packString(&packer, "VyrRequest", 10);
  msgpack_pack_map(&packer, 5);
  packString(&packer, "toNamespace", 11);
  packString(&packer, kToNamespace, sizeof kToNamespace - 1);
  packString(&packer, "request", 7);
  packString(&packer, kRequest, sizeof kRequest - 1);
  packString(&packer, "moid", 4);
  msgpack_pack_uint64(&packer, kMoid);
  packString(&packer, "mid", 3);
  msgpack_pack_uint64(&packer, kMid);
  packString(&packer, "Data", 4);
  msgpack_pack_bin(&packer, payload.size());
  msgpack_pack_bin_body(&packer, payload.data(), payload.size());
}

// Decodes the block and reads every field back out, as a receiver would.
UINT64 unpackEnvelope(const msgpack_sbuffer& buffer) {
  msgpack_unpacked message;
  msgpack_unpacked_init(&message);
  UINT64 sum = 0;
  if (msgpack_unpack_next(&message, buffer.data, buffer.size, nullptr) == MSGPACK_UNPACK_SUCCESS &&
      message.data.type == MSGPACK_OBJECT_MAP && message.data.via.map.size == 1) {
    const msgpack_object& fields = message.data.via.map.ptr[0].val;
    for (uint32_t i = 0; fields.type == MSGPACK_OBJECT_MAP && i < fields.via.map.size; ++i) {
      const msgpack_object& value = fields.via.map.ptr[i].val;
      switch (value.type) {
        case MSGPACK_OBJECT_STR: sum += value.via.str.size; break;
        case MSGPACK_OBJECT_BIN: sum += value.via.bin.size; break;
        case MSGPACK_OBJECT_POSITIVE_INTEGER: sum += value.via.u64; break;
        default: break;
      }
    }
  }
  msgpack_unpacked_destroy(&message);
  return sum;
}

// What the messaging layer does per request: the tree to bytes, the bytes
// back to a tree (whose fields are then at hand), and both released.
UINT64 binxmlRoundTrip(const BinXML::Ptr& tree) {
  boost::shared_ptr<Mem> block = tree->toBinary();
  BinXML::Ptr parsed = BinXML::fromBinary(block);
  return block->size() + static_cast<UINT64>(parsed->type());
}

UINT64 msgpackRoundTrip(const std::vector<unsigned char>& payload) {
  msgpack_sbuffer buffer;
  msgpack_sbuffer_init(&buffer);
  packEnvelope(&buffer, payload);
  const UINT64 sum = unpackEnvelope(buffer);
  msgpack_sbuffer_destroy(&buffer);
  return sum;
}

// Each iteration runs a batch through the library and one through msgpack-c,
// so both see the same machine state; "ratio" = library time / msgpack time.
void BM_EnvelopeAgainstMsgpack(benchmark::State& state) {
  const size_t payloadBytes = static_cast<size_t>(state.range(0));
  const BinXML::Ptr tree = envelope(payloadBytes);
  const std::vector<unsigned char> payload(payloadBytes, 0xA5);
  const int batch = 200;
  typedef std::chrono::steady_clock Clock;
  Clock::duration library{};
  Clock::duration baseline{};
  UINT64 sink = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < batch; ++i) sink += binxmlRoundTrip(tree);
    const Clock::time_point middle = Clock::now();
    for (int i = 0; i < batch; ++i) sink += msgpackRoundTrip(payload);
    baseline += Clock::now() - middle;
    library += middle - start;
  }
  benchmark::DoNotOptimize(sink);
  const double rounds = static_cast<double>(state.iterations()) * batch;
  const double libraryNs = std::chrono::duration<double, std::nano>(library).count() / rounds;
  const double baselineNs = std::chrono::duration<double, std::nano>(baseline).count() / rounds;
  state.counters["binxml_ns"] = libraryNs;
  state.counters["msgpack_ns"] = baselineNs;
  state.counters["ratio"] = baselineNs > 0 ? libraryNs / baselineNs : 0;
  state.SetLabel("envelope round trip, payload bytes = arg");
}

}  // namespace

BENCHMARK(BM_EnvelopeAgainstMsgpack)->Arg(100)->Arg(1024);
BENCHMARK(BM_ToBinary)->DenseRange(0, 2);
BENCHMARK(BM_FromBinary)->DenseRange(0, 2);
BENCHMARK(BM_RoundTrip)->DenseRange(0, 2);
BENCHMARK(BM_MemcpyOfBlock)->DenseRange(0, 2);
