// Blowfish-CFB64 through the library's cipher against the same cipher called
// straight through OpenSSL's EVP interface with one keyed context, and the
// cost of the key store's read path (decrypt and parse one entry) and of
// keying a cipher from a passphrase.
#include "encryption.h"
#include "keystore.h"
#include "memory.h"
#include "xml.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <string>

using namespace VyrSystem;

namespace {

const BYTE kIv[8] = {0x3C, 0x91, 0x5E, 0x07, 0xD2, 0x68, 0xB4, 0x1F};

void BM_LibraryCFBBlowfish(benchmark::State& state) {
  // The key is set once, outside the loop, so only encryption is timed; keying cost is measured
  // separately in BM_SetKey.
  CFB_Blowfish cipher;
  cipher.SetKey("benchmark passphrase");
  boost::shared_ptr<Mem> buffer = Mem::newMem(static_cast<unsigned long>(state.range(0)));
  std::memset(buffer->rawPtr(), 'x', buffer->size());
  for (auto _ : state) {
    // The buffer is encrypted in place, so each pass works on the previous pass's output; the
    // size, and so the work, stays the same.
    cipher.Encrypt_Block(buffer);
    benchmark::DoNotOptimize(buffer->rawPtr());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The baseline: one keyed EVP context, the vector reset for every buffer.
void BM_EVPCFBBlowfish(benchmark::State& state) {
  OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
  // In OpenSSL 3, Blowfish is only available through the legacy provider; if that or any later
  // setup step fails, the case is skipped instead of timed.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(context, "legacy");
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(context, "BF-CFB", nullptr);
  EVP_CIPHER_CTX* keyed = EVP_CIPHER_CTX_new();
  // The key is the passphrase plus one byte, 21 bytes in all.
  const std::string key = std::string("benchmark passphrase") + '\xA5';
  if (!legacy || !cipher || !keyed ||
      EVP_CipherInit_ex2(keyed, cipher, nullptr, nullptr, 1, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(keyed, static_cast<int>(key.size())) != 1 ||
      EVP_CipherInit_ex2(keyed, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         nullptr, 1, nullptr) != 1) {
    state.SkipWithError("no Blowfish in this OpenSSL");
    return;
  }
  std::string buffer(static_cast<size_t>(state.range(0)), 'x');
  unsigned char* data = reinterpret_cast<unsigned char*>(&buffer[0]);
  for (auto _ : state) {
    int produced = 0;
    // The IV is reset before every buffer so each pass starts a new CFB stream, as with the
    // library's cipher; otherwise the stream would carry on from the last pass.
    EVP_CipherInit_ex2(keyed, nullptr, nullptr, kIv, 1, nullptr);
    EVP_CipherUpdate(keyed, data, &produced, data, static_cast<int>(buffer.size()));
    benchmark::DoNotOptimize(produced);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  EVP_CIPHER_CTX_free(keyed);
  EVP_CIPHER_free(cipher);
  OSSL_PROVIDER_unload(legacy);
  OSSL_LIB_CTX_free(context);
}

void BM_SetKey(benchmark::State& state) {
  CFB_Blowfish cipher;
  for (auto _ : state) cipher.SetKey("benchmark passphrase");
}

void BM_KeyFind(benchmark::State& state) {
  BlowFishKeyStore store;
  store.newKeyStore("benchmark passphrase");
  for (int i = 0; i < state.range(0); ++i) {
    const std::string name = "key" + std::to_string(i);
    store.keyUpdate(name.c_str(),
                    XMLDoc::newFromString("<db user=\"app\"><password>s3cret</password></db>")->rootNode(),
                    true);
  }
  // The key looked up is the last one stored, e.g. "key99" for range 100 and "key0" for range 1.
  const cstring last = ("key" + std::to_string(state.range(0) - 1)).c_str();
  for (auto _ : state) benchmark::DoNotOptimize(store.keyFind(last));
}

}  // namespace

BENCHMARK(BM_LibraryCFBBlowfish)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_EVPCFBBlowfish)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_SetKey);
BENCHMARK(BM_KeyFind)->Arg(1)->Arg(100);
