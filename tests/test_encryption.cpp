#include "encryption.h"
#include "errdefs.h"
#include "error_code.h"
#include "hex_bytes.h"
#include "memory.h"
#include "sanitized_build.h"

#include <gtest/gtest.h>

#include <cstring>
#include <malloc.h>
#include <string>
#include <vector>

using namespace VyrSystem;

namespace {

boost::shared_ptr<Mem> memOf(const std::string& bytes) {
  boost::shared_ptr<Mem> mem = Mem::newMem(bytes.size());
  std::memcpy(mem->rawPtr(), bytes.data(), bytes.size());
  return mem;
}

std::string bytesOf(const boost::shared_ptr<Mem>& mem) {
  return std::string(static_cast<const char*>(mem->rawPtr()), mem->size());
}

std::string encrypt(EncryptDecrypt& cipher, const std::string& plain) {
  boost::shared_ptr<Mem> buffer = memOf(plain);
  cipher.Encrypt_Block(buffer);
  return bytesOf(buffer);
}

std::string decrypt(EncryptDecrypt& cipher, const std::string& sealed) {
  boost::shared_ptr<Mem> buffer = memOf(sealed);
  cipher.Decrypt_Block(buffer);
  return bytesOf(buffer);
}

CFB_Blowfish keyed(const std::string& passphrase) {
  CFB_Blowfish cipher;
  cipher.SetKey(cstring(passphrase.c_str()));
  return cipher;
}

// ------------------------------------------------------------ published vectors

struct BlockVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Blowfish on single blocks, the published vectors of the cipher's reference
// set. CFB64 over one zero block yields the block cipher applied to the
// initialisation vector, so each vector runs through the library's own CFB path.
TEST(BlowfishVectors, PublishedBlockVectorsThroughCFB) {
  const BlockVector vectors[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"1111111111111111", "0123456789abcdef", "7d0cc630afda1ec7"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
  };
  for (const BlockVector& v : vectors) {
    const std::vector<BYTE> key = fromHex(v.key);
    const std::vector<BYTE> iv = fromHex(v.plain);
    BYTE block[8] = {0};
    testonly::BlowfishCFB64(key.data(), static_cast<UINT32>(key.size()), iv.data(), block, 8, true);
    EXPECT_EQ(toHex(block, 8), v.cipher) << "key " << v.key;
  }
}

// The reference set's key-schedule vectors: keys of 1 to 24 bytes, the
// prefixes of one 24-byte key, over one fixed block. They pin down how key
// length enters the schedule, which the passphrase form depends on.
TEST(BlowfishVectors, PublishedKeyLengthVectors) {
  const std::vector<BYTE> key = fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677");
  const std::vector<BYTE> iv = fromHex("fedcba9876543210");
  const char* const expected[24] = {
      "f9ad597c49db005e", "e91d21c1d961a6d6", "e9c2b70a1bc65cf3", "be1e639408640f05",
      "b39e44481bdb1e6e", "9457aa83b1928c0d", "8bb77032f960629d", "e87a244e2cc85e82",
      "15750e7a4f4ec577", "122ba70b3ab64ae0", "3a833c9affc537f6", "9409da87a90f6bf2",
      "884f80625060b8b4", "1f85031c19e11968", "79d9373a714ca34f", "93142887ee3be15c",
      "03429e838ce2d14b", "a4299e27469ff67b", "afd5aed1c1bc96a8", "10851c0e3858da9f",
      "e6f51ed79b9db21f", "64a6e14afd36b46f", "80c7d7d45a5479ad", "05044b62fa52d080"};
  for (UINT32 length = 1; length <= 24; ++length) {
    BYTE block[8] = {0};
    testonly::BlowfishCFB64(key.data(), length, iv.data(), block, 8, true);
    EXPECT_EQ(toHex(block, 8), expected[length - 1]) << "key length " << length;
  }
}

// The reference set's CFB64 vector: 29 bytes, so the feedback position runs
// through three blocks and stops inside the fourth.
TEST(BlowfishVectors, PublishedCFB64VectorBothWays) {
  const std::vector<BYTE> key = fromHex("0123456789abcdeff0e1d2c3b4a59687");
  const std::vector<BYTE> iv = fromHex("fedcba9876543210");
  const std::string plain("7654321 Now is the time for \0", 29);
  const std::string sealed = "e73214a2822139caf26ecf6d2eb9e76e3da3de04d1517200519d57a6c3";

  std::string buffer = plain;
  testonly::BlowfishCFB64(key.data(), 16, iv.data(), &buffer[0], 29, true);
  EXPECT_EQ(toHex(buffer.data(), buffer.size()), sealed);
  testonly::BlowfishCFB64(key.data(), 16, iv.data(), &buffer[0], 29, false);
  EXPECT_EQ(buffer, plain);
}

// ------------------------------------------------------------ the passphrase cipher

// Computed independently with the command-line tool of the same library:
// openssl enc -bf-cfb -provider legacy -provider default
//   -K <hex of passphrase, then the suffix byte a5> -iv 3c915e07d268b41f
// A 15-byte passphrase makes a 16-byte key, the tool's key size. These pin
// the store format's constants: a change to either breaks every store.
TEST(CFBBlowfish, MatchesTheFormatVectors) {
  struct Case {
    std::string plain;
    const char* sealed;
  };
  const Case cases[] = {
      {std::string("VyrData\0", 8), "eb4aba6799fa2bdd"},
      {std::string("<secret kind=\"db\">open sesame</secret>\0", 39),
       "8140ad408aeb3efdea10da19e1d241c2563558a6ef603e06fb5350b5f6c68edc39b7a0ef710431"},
      {"The quick brown fox jumps over the lazy dog, then sits down for a while to watch the key "
       "stores.",
       "e95bad0389fb23bec45c020d8105fe2c85f6367aac82de7bdcf1cc2de6c265500320481ee9c104c53ed77effe9"
       "4b8924bec2e168f31df046e633ec5f517123b2c43dd7f1bdefaf7aced7e16ee76bbeca808b3a51b9294b3f4b39"
       "eba17ee8a14e"},
  };
  CFB_Blowfish cipher = keyed("Vyr passphrase!");
  for (const Case& c : cases) {
    const std::string sealed = encrypt(cipher, c.plain);
    EXPECT_EQ(toHex(sealed.data(), sealed.size()), c.sealed);
    EXPECT_EQ(decrypt(cipher, sealed), c.plain);
  }
}

TEST(CFBBlowfish, EveryCallStartsAfreshAndKeepsTheLength) {
  CFB_Blowfish cipher = keyed("a passphrase");
  const std::string plain = "seventeen bytes!!";
  const std::string sealed = encrypt(cipher, plain);
  EXPECT_EQ(encrypt(cipher, plain), sealed) << "equal plaintexts, equal ciphertexts";
  EXPECT_NE(sealed, plain);
  // A stream mode: a prefix encrypts to the prefix of the whole, from 1 byte
  // (a 3-byte buffer stays 3 bytes) to just past a block boundary.
  for (size_t length : {1u, 3u, 7u, 8u, 9u, 16u}) {
    const std::string part = encrypt(cipher, plain.substr(0, length));
    EXPECT_EQ(part.size(), length);
    EXPECT_EQ(part, sealed.substr(0, length)) << length;
    EXPECT_EQ(decrypt(cipher, part), plain.substr(0, length)) << length;
  }
}

TEST(CFBBlowfish, WhichPassphrasesMakeTheSameKey) {
  const std::string long80(80, 'k');
  std::string long80b = long80;
  long80b[75] = 'x';
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"passphrase", "passphrase", true},
      {"passphrase", "passphrasf", false},
      {"pass", "passphrase", false},
      // Blowfish reads 72 key bytes at most: beyond them nothing counts.
      {long80, long80b, true},
      {long80, long80.substr(0, 72), true},
      // Up to 71 bytes the suffix byte still follows the passphrase.
      {long80.substr(0, 71), long80.substr(0, 72), false},
  };
  const std::string plain = "same key, same bytes";
  for (const Case& c : cases) {
    CFB_Blowfish a = keyed(c.a);
    CFB_Blowfish b = keyed(c.b);
    EXPECT_EQ(encrypt(a, plain) == encrypt(b, plain), c.same) << c.a << " / " << c.b;
  }
}

TEST(CFBBlowfish, CopiesCarryTheirOwnSchedule) {
  CFB_Blowfish original = keyed("first");
  const std::string plain = "copied schedule";
  const std::string underFirst = encrypt(original, plain);

  CFB_Blowfish copy(original);
  EXPECT_EQ(encrypt(copy, plain), underFirst);
  copy.SetKey("second");
  EXPECT_NE(encrypt(copy, plain), underFirst);
  EXPECT_EQ(encrypt(original, plain), underFirst) << "rekeying a copy leaves the original alone";

  CFB_Blowfish assigned;
  assigned = copy;
  EXPECT_EQ(encrypt(assigned, plain), encrypt(copy, plain));
  assigned = CFB_Blowfish();
  EXPECT_EQ(errorCodeOf<EncryptionException>([&] { encrypt(assigned, plain); }), -1) << "assigning an unkeyed cipher";
}

// Each new key frees the schedule it replaces. The sanitizers keep their own
// heap, where the leak checker finds a schedule left behind instead.
TEST(CFBBlowfish, RekeyingKeepsMemoryFlat) {
  CFB_Blowfish cipher = keyed("warm-up");
  malloc_trim(0);
  const size_t before = mallinfo2().uordblks;
  const int keys = 20000;
  for (int i = 0; i < keys; ++i) cipher.SetKey(cstring(std::to_string(i).c_str()));
  malloc_trim(0);
  const size_t after = mallinfo2().uordblks;
  EXPECT_EQ(decrypt(cipher, encrypt(cipher, "still keyed")), "still keyed");
  if (!underSanitizer()) {
    EXPECT_LT(after, before + 1024 * 1024) << before << " -> " << after << " bytes after " << keys << " keys";
  }
}

TEST(CFBBlowfish, RefusalsAndTheirCodes) {
  CFB_Blowfish unkeyed;
  boost::shared_ptr<Mem> some = memOf("abc");
  EXPECT_EQ(errorCodeOf<EncryptionException>([&] { unkeyed.Encrypt_Block(some); }), -1);
  EXPECT_EQ(errorCodeOf<EncryptionException>([&] { unkeyed.Decrypt_Block(some); }), -1);

  CFB_Blowfish cipher = keyed("key");
  boost::shared_ptr<Mem> none;
  boost::shared_ptr<Mem> empty = Mem::newMem(0);
  EXPECT_EQ(errorCodeOf<EncryptionException>([&] { cipher.Encrypt_Block(none); }), 2);
  EXPECT_EQ(errorCodeOf<EncryptionException>([&] { cipher.Decrypt_Block(none); }), 2);
  EXPECT_EQ(errorCodeOf<EncryptionException>([&] { cipher.Encrypt_Block(empty); }), 2);
  EXPECT_EQ(errorCodeOf<EncryptionException>([&] { cipher.Decrypt_Block(empty); }), 2);

  // A refused passphrase keeps the key in force.
  const std::string underKey = encrypt(cipher, "payload");
  EXPECT_EQ(errorCodeOf<EncryptionException>([&] { cipher.SetKey(cstring("")); }), 2);
  EXPECT_EQ(encrypt(cipher, "payload"), underKey);

  BYTE iv[8] = {0};
  BYTE data[8] = {0};
  EXPECT_EQ(errorCodeOf<EncryptionException>([&] { testonly::BlowfishCFB64(data, 0, iv, data, 8, true); }), 2);
  EXPECT_EQ(errorCodeOf<EncryptionException>([&] { testonly::BlowfishCFB64(data, 73, iv, data, 8, true); }), 2);
  EXPECT_EQ(errorCodeOf<EncryptionException>([&] { testonly::BlowfishCFB64(data, 8, iv, data, 0, true); }), 2);
}

TEST(CFBBlowfish, SharedPointerOwnsTheConcreteCipher) {
  boost::shared_ptr<EncryptDecrypt> cipher = CFB_Blowfish::newEncryptDecryptPtr();
  ASSERT_TRUE(cipher);
  EXPECT_NE(dynamic_cast<CFB_Blowfish*>(cipher.get()), nullptr);
  cipher->SetKey("through the interface");
  const std::string sealed = encrypt(*cipher, "interface");
  EXPECT_EQ(decrypt(*cipher, sealed), "interface");
}

}  // namespace
