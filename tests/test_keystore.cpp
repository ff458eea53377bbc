/*
 * Tests the key store classes from outside: they create, fill, save, reopen, re-key and copy
 * stores, then check the results and the bytes written to disk. Each test runs in a private
 * temporary directory from the KeyStoreFiles fixture. Most tests use BlowFishKeyStore with
 * passphrases. Tests that must steer failures give BaseKeyStore a ScriptedCipher, which can be
 * told to throw after a set number of calls and which keeps every buffer it decrypted. Other
 * failures come from allocation failure injection and a file size limit. Hostile files are made by
 * editing the BinXML tree of a valid store before writing it back.
 */
#include "keystore.h"

#include "binxml.h"
#include "errdefs.h"
#include "file_modes.h"
#include "file_size_limit.h"
#include "files.h"
#include "hex_bytes.h"
#include "memory.h"
#include "xml.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace VyrSystem;

namespace {

typedef boost::intrusive_ptr<XMLNode> NodePtr;

// Parses the text as a whole XML document and returns its root node, which is the form keyUpdate
// takes and keyFind gives back.
NodePtr xmlNode(const char* text) { return XMLDoc::newFromString(text)->rootNode(); }

// Renders a node as XML text, or "(none)" when the pointer is null, so EXPECT_EQ can compare a
// missing result with expected text and still print something readable.
std::string xmlOf(const NodePtr& node) { return node ? std::string(node->toString().c_str()) : "(none)"; }

// Reads the whole file in binary mode. A missing or unreadable file leaves the stream failed, so
// the iterator range is empty and the result is an empty string.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A directory of its own for each test, removed afterwards.
class KeyStoreFiles : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
  // literal. If creation fails, the ASSERT stops SetUp and the test body never runs.
  void SetUp() override {
    char pattern[] = "/tmp/keystore-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    m_dir = pattern;
  }
  // Removes the directory with everything the test left in it, including subdirectories, links and
  // half-written cases.
  void TearDown() override { Directory::removeRecurse(cstring(m_dir.c_str())); }

  std::string path(const char* name) const { return m_dir + "/" + name; }
  // Same full path as path(), wrapped in the library's string type that the store and BinXML calls
  // take.
  cstring cpath(const char* name) const { return cstring(path(name).c_str()); }

  // Lists the directory's names without "." and "..", in whatever order readdir gives them. If the
  // directory cannot be opened, the list is empty.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(m_dir.c_str());
    // When opendir failed, the condition yields null without calling readdir, so the loop body
    // never runs.
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    if (dir) ::closedir(dir);
    return names;
  }

  std::string m_dir;
};

// A transparent, keyed stand-in cipher for the generic store: each byte is
// mixed with the key and its position, so a wrong key reads as garbage. It
// can be told to fail after a number of calls, to throw something outside
// the library's exception family, and it keeps every buffer it decrypted so
// a test can look at what the store left in them.
class ScriptedCipher : public EncryptDecrypt {
 public:
  // An empty passphrase throws, so scripted("") and SetKey("") both fail. Otherwise the key bytes
  // are kept and each byte position uses them in turn.
  void SetKey(const cstring& passphrase) override {
    if (passphrase.empty()) throw EncryptionException(2);
    m_key.assign(passphrase.c_str(), passphrase.length());
  }
  void Encrypt_Block(boost::shared_ptr<Mem>& buffer) override { _mix(buffer, 1); }
  // The buffer is mixed back first and only then kept. Because the vector holds its shared_ptr,
  // the buffer outlives the store's use, and a test can see what the store left in it.
  void Decrypt_Block(boost::shared_ptr<Mem>& buffer) override {
    _mix(buffer, -1);
    kept.push_back(buffer);
  }

  // Counts down once per Encrypt_Block or Decrypt_Block call. For example, 3 lets three calls pass
  // and makes the fourth throw. Once it reaches 0, every later call throws until the test sets it
  // back to -1.
  int callsBeforeFailure = -1;  // -1: never fail
  // When true, a failing call throws std::runtime_error instead of EncryptionException, to test
  // that stores also catch exceptions from outside the library's family.
  bool failWithForeignException = false;
  // Every buffer passed to Decrypt_Block since the last clear(), in call order.
  std::vector<boost::shared_ptr<Mem>> kept;

 private:
  // The failure check comes before the countdown and before the empty-buffer check, so a scripted
  // failure fires even on an empty buffer. Each byte i gets the term (key[i mod key length] + 13*i
  // + 1) added (direction 1) or subtracted (direction -1), modulo 256. The same key therefore
  // undoes the mix exactly, and a different key leaves garbage. For example, with key "k" (107),
  // byte 0 moves by 108 and byte 1 moves by 121. SetKey must run first, because the key length is
  // the modulus.
  void _mix(boost::shared_ptr<Mem>& buffer, int direction) {
    if (callsBeforeFailure == 0) {
      if (failWithForeignException) throw std::runtime_error("cipher failure");
      throw EncryptionException(-1);
    }
    if (callsBeforeFailure > 0) --callsBeforeFailure;
    if (!buffer || buffer->size() == 0) throw EncryptionException(2);
    BYTE* bytes = static_cast<BYTE*>(buffer->rawPtr());
    for (unsigned long i = 0; i < buffer->size(); ++i)
      bytes[i] = static_cast<BYTE>(bytes[i] + direction * (m_key[i % m_key.size()] + 13 * i + 1));
  }
  std::string m_key;
};

// Builds a cipher and keys it at once, so every cipher the tests hand to BaseKeyStore is ready for
// use. An empty key would throw here.
boost::shared_ptr<ScriptedCipher> scripted(const char* key) {
  boost::shared_ptr<ScriptedCipher> cipher(new ScriptedCipher());
  cipher->SetKey(key);
  return cipher;
}

// ------------------------------------------------------------ the round trip

TEST_F(KeyStoreFiles, SavedStoreReopensWithItsPassphraseOnly) {
  BlowFishKeyStore store;
  ASSERT_TRUE(store.newKeyStore("right passphrase"));
  const char* const texts[] = {"<db user=\"app\">s3cret</db>", "<token>abc</token>",
                               "<cert><pem>MIIB...</pem><pin>1234</pin></cert>"};
  const char* const names[] = {"database", "api", "tls"};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.keyUpdate(names[i], xmlNode(texts[i]), true));
  ASSERT_TRUE(store.tofile(cpath("store.bin")));

  BlowFishKeyStore reopened;
  ASSERT_TRUE(reopened.fromFile(cpath("store.bin"), "right passphrase"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(xmlOf(reopened.keyFind(names[i])), texts[i]);

  // Each wrong passphrase differs from the right one by a single character: a different word, a
  // missing last letter, or an extra trailing space. Only the exact passphrase may open the file.
  // After a refusal, the store must act as closed for finding, updating and writing.
  for (const char* wrong : {"wrong passphrase", "right passphras", "right passphrase "}) {
    BlowFishKeyStore refused;
    EXPECT_FALSE(refused.fromFile(cpath("store.bin"), wrong)) << wrong;
    EXPECT_FALSE(refused.keyFind("database")) << "a refused store stays closed";
    EXPECT_FALSE(refused.keyUpdate("x", xmlNode("<x/>"), true));
    EXPECT_FALSE(refused.tofile(cpath("other.bin")));
  }
  // The store here was opened before, yet the empty passphrase is still refused when reopening.
  EXPECT_FALSE(reopened.fromFile(cpath("store.bin"), ""));
  BlowFishKeyStore fresh;
  EXPECT_FALSE(fresh.newKeyStore("")) << "the empty passphrase is refused";
  EXPECT_FALSE(fresh.fromFile(cpath("missing.bin"), "right passphrase"));
}

TEST_F(KeyStoreFiles, EntriesKeepTheirOrderWhenUpdated) {
  BlowFishKeyStore store;
  ASSERT_TRUE(store.newKeyStore("order"));
  // With create set to false, a name that is not present is refused and nothing is added.
  EXPECT_FALSE(store.keyUpdate("a", xmlNode("<v>1</v>"), false)) << "no entry, no create";
  ASSERT_TRUE(store.keyUpdate("a", xmlNode("<v>1</v>"), true));
  ASSERT_TRUE(store.keyUpdate("b", xmlNode("<v>2</v>"), true));
  ASSERT_TRUE(store.keyUpdate("c", xmlNode("<v>3</v>"), true));
  ASSERT_TRUE(store.keyUpdate("a", xmlNode("<v>one</v>"), false));
  ASSERT_TRUE(store.keyUpdate("b", xmlNode("<v>two</v>"), true)) << "create on a present name updates";
  // The empty name and a null node are both refused, even with create set to true.
  EXPECT_FALSE(store.keyUpdate("", xmlNode("<v/>"), true));
  EXPECT_FALSE(store.keyUpdate("d", NodePtr(), true));
  ASSERT_TRUE(store.tofile(cpath("store.bin")));

  // Reads the saved file as a plain BinXML tree without decrypting it. This shows the layout: the
  // check value comes first, then one "Key" element per entry, in the order the entries were first
  // created. Updating "a" and "b" did not move them. The check value has no "key" child, so its
  // name reads as empty.
  BinXML::Ptr tree = BinXML::fromFile(cpath("store.bin"));
  ASSERT_TRUE(tree);
  std::vector<std::string> order;
  for (BinXML::Ptr child = tree->firstChild(); child; child = child->nextSibling())
    order.push_back(child->name().c_str() + std::string(":") + child->getValueString("key").c_str());
  EXPECT_EQ(order, (std::vector<std::string>{"litmus:", "Key:a", "Key:b", "Key:c"}));
  EXPECT_EQ(xmlOf(store.keyFind("a")), "<v>one</v>");
  EXPECT_EQ(xmlOf(store.keyFind("b")), "<v>two</v>");
}

TEST_F(KeyStoreFiles, MissingNamesAndRemoval) {
  BlowFishKeyStore store;
  ASSERT_TRUE(store.newKeyStore("removal"));
  ASSERT_TRUE(store.keyUpdate("keep", xmlNode("<k/>"), true));
  ASSERT_TRUE(store.keyUpdate("drop", xmlNode("<d/>"), true));
  EXPECT_FALSE(store.keyFind("absent"));
  EXPECT_FALSE(store.keyRemove("absent"));
  EXPECT_FALSE(store.keyRemove(""));
  // "Keep" differs from the stored "keep" only in case, and it is not found.
  EXPECT_FALSE(store.keyFind("Keep")) << "names match byte for byte";
  EXPECT_TRUE(store.keyRemove("drop"));
  EXPECT_FALSE(store.keyFind("drop"));
  // Removing twice fails the second time, because the first call dropped the entry.
  EXPECT_FALSE(store.keyRemove("drop"));
  EXPECT_EQ(xmlOf(store.keyFind("keep")), "<k/>");
  ASSERT_TRUE(store.tofile(cpath("store.bin")));
  BlowFishKeyStore reopened;
  ASSERT_TRUE(reopened.fromFile(cpath("store.bin"), "removal"));
  EXPECT_FALSE(reopened.keyFind("drop"));
  EXPECT_EQ(xmlOf(reopened.keyFind("keep")), "<k/>");
}

TEST_F(KeyStoreFiles, ClosedStoresRefuseEveryOperation) {
  // A default-constructed BaseKeyStore holds no cipher and no document.
  BaseKeyStore closed;
  EXPECT_FALSE(closed.tofile());
  EXPECT_FALSE(closed.tofile(cpath("x.bin")));
  EXPECT_FALSE(closed.keyUpdate("a", xmlNode("<a/>"), true));
  EXPECT_FALSE(closed.keyFind("a"));
  EXPECT_FALSE(closed.keyRemove("a"));
  EXPECT_FALSE(closed.passphraseChange("p"));
  // A null cipher is refused both for a new store and for reading a file.
  EXPECT_FALSE(closed.newKeyStore(boost::shared_ptr<EncryptDecrypt>()));
  EXPECT_FALSE(closed.fromFile(cpath("x.bin"), boost::shared_ptr<EncryptDecrypt>()));
  // An empty path is refused even with a working cipher. The check on the next line shows that no
  // call above created any file.
  EXPECT_FALSE(closed.fromFile("", scripted("k")));
  EXPECT_TRUE(entries().empty());
}

// ------------------------------------------------------------ the file format

// The bytes of a store are exactly the BinXML form of its tree, with the
// check value and the entry encrypted as the command-line tool computes them
// (see the cipher's format vectors).
TEST_F(KeyStoreFiles, FileIsExactlyTheDocumentedTree) {
  BlowFishKeyStore store;
  ASSERT_TRUE(store.newKeyStore("Vyr passphrase!"));
  ASSERT_TRUE(store.keyUpdate("db", xmlNode("<secret kind=\"db\">open sesame</secret>"), true));
  ASSERT_TRUE(store.tofile(cpath("store.bin")));

  // The expected check bytes and encrypted entry value for this passphrase, given as hex.
  const std::vector<BYTE> litmus = fromHex("eb719a16ba9c39ab");
  const std::vector<BYTE> value = fromHex(
      "8140ad408aeb3efdea10da19e1d241c2563558a6ef603e06fb5350b5f6c68edc39b7a0ef710431");
  BinXML::Ptr expected = BinXML::newBinXML("KeyStore");
  // These check bytes contain no zero, so they are stored in the string form at their full 8
  // bytes, the same as the third case of the next test.
  expected->appendChild("litmus", cstring(reinterpret_cast<const char*>(litmus.data()), 8));
  BinXML::Ptr key = expected->appendChild("Key");
  key->appendChild("key", cstring("db"));
  key->appendChild("value", value.data(), static_cast<UINT32>(value.size()));
  ASSERT_TRUE(expected->toFile(cpath("expected.bin")));

  // Both trees go through BinXML's writer, so equal bytes mean the store's tree equals the
  // hand-built one in names, types, order and values.
  EXPECT_EQ(fileBytes(path("store.bin")), fileBytes(path("expected.bin")));
}

// The check value is held as a string cut at its first encrypted zero byte.
// Found with the command-line tool: "passphrase-0216" encrypts the known text
// to 7d6b8efa46d90600 (zero only last: the string form keeps all it needs),
// "passphrase-0059" to 82e426999000f3b6 (zero at byte 5: a string would keep
// 5 bytes and the store could never be opened again).
TEST_F(KeyStoreFiles, CheckValuesWithZeroBytesStillOpen) {
  // stored is the BinXML type the check value must have. storedLength is the number of sealed
  // bytes the string form must keep, and only the string branch uses it.
  struct Case {
    const char* passphrase;
    const char* sealed;
    BinXMLType stored;
    UINT32 storedLength;
  };
  const Case cases[] = {
      {"passphrase-0216", "7dbdd0988fcf5e5c", BinXMLString, 7},
      {"passphrase-0059", "827e3feba893537a", BinXMLBinary, 8},
      {"Vyr passphrase!", "eb719a16ba9c39ab", BinXMLString, 8},
  };
  for (const Case& c : cases) {
    BlowFishKeyStore store;
    ASSERT_TRUE(store.newKeyStore(c.passphrase));
    ASSERT_TRUE(store.keyUpdate("k", xmlNode("<k>v</k>"), true));
    ASSERT_TRUE(store.tofile(cpath("store.bin")));

    BinXML::Ptr tree = BinXML::fromFile(cpath("store.bin"));
    ASSERT_TRUE(tree);
    BinXML::Ptr check = tree->firstChild();
    ASSERT_TRUE(check);
    EXPECT_EQ(std::string(check->name().c_str()), "litmus");
    EXPECT_EQ(check->type(), c.stored) << c.passphrase;
    const std::vector<BYTE> sealed = fromHex(c.sealed);
    // For the first case, the 7 kept bytes are compared with the first 7 sealed bytes, which
    // leaves out the trailing zero. For the binary case, all 8 bytes must match.
    if (c.stored == BinXMLString) {
      const cstring text = check->getValueString();
      EXPECT_EQ(std::string(text.c_str(), text.length()),
                std::string(reinterpret_cast<const char*>(sealed.data()), c.storedLength));
    } else {
      UINT32 length = 0;
      const void* bytes = check->getValueBinary(length);
      ASSERT_EQ(length, 8u);
      EXPECT_EQ(std::memcmp(bytes, sealed.data(), 8), 0);
    }

    BlowFishKeyStore reopened;
    EXPECT_TRUE(reopened.fromFile(cpath("store.bin"), c.passphrase)) << c.passphrase;
    EXPECT_EQ(xmlOf(reopened.keyFind("k")), "<k>v</k>");
    // A store under any other passphrase must still refuse the file, whichever form the check
    // value takes.
    EXPECT_FALSE(BlowFishKeyStore().fromFile(cpath("store.bin"), "another one")) << c.passphrase;
  }
}

// ------------------------------------------------------------ hostile files

// Builds a store file under "hostile" whose tree the test then edits.
BinXML::Ptr validTree(const cstring& file) {
  // Every hostile-file test opens with the passphrase "hostile". A null result means a step
  // failed, and callers assert on it.
  BlowFishKeyStore store;
  if (!store.newKeyStore("hostile") || !store.keyUpdate("good", xmlNode("<g>ok</g>"), true) ||
      !store.tofile(file))
    return BinXML::Ptr();
  return BinXML::fromFile(file);
}

// Each case writes one malformed file. A fresh store must then refuse it, hold no entry, and have
// no file of its own to write to.
TEST_F(KeyStoreFiles, MalformedFilesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> write;
  };
  // Returns a writer that puts exactly the given bytes into the target file.
  const auto rawFile = [](const std::string& bytes) {
    return [bytes](const std::string& file) {
      std::ofstream(file, std::ios::binary) << bytes;
    };
  };
  // Returns a writer that makes a valid store at source.bin, applies the edit to its tree, and
  // writes the edited tree to the target file. A failed ASSERT inside returns from this lambda
  // only, but the failure is still recorded.
  const auto editedTree = [this](std::function<void(BinXML::Ptr&)> edit) {
    return [this, edit](const std::string& file) {
      BinXML::Ptr tree = validTree(cpath("source.bin"));
      ASSERT_TRUE(tree);
      edit(tree);
      ASSERT_TRUE(tree->toFile(cstring(file.c_str())));
    };
  };
  // Drops the existing check value and lets the given step add a replacement.
  const auto replaceLitmus = [](std::function<void(BinXML::Ptr&)> add) {
    return [add](BinXML::Ptr& tree) {
      tree->find("litmus")->unlink();
      add(tree);
    };
  };
  // The store's own 8 check bytes, whichever form holds them (the string
  // form leaves out a last zero byte), kept as a binary check value of the
  // given length: longer ones go on with bytes of their own.
  const auto binaryLitmusOfLength = [](UINT32 length) {
    return [length](BinXML::Ptr& tree) {
      BinXML::Ptr litmus = tree->find("litmus");
      std::string sealed;
      if (litmus->type() == BinXMLBinary) {
        UINT32 size = 0;
        const void* bytes = litmus->getValueBinary(size);
        sealed.assign(static_cast<const char*>(bytes), size);
      } else {
        const cstring text = litmus->getValueString();
        sealed.assign(text.c_str(), text.length());
      }
      // The string form may have dropped a trailing zero (7 bytes kept), so padding with zeros
      // first restores all 8. The second resize then either adds 'x' bytes (9 gives the 8 right
      // bytes plus one 'x') or cuts bytes (7 drops the last one).
      sealed.resize(8, '\0');
      sealed.resize(length, 'x');
      litmus->unlink();
      tree->appendChild("litmus", sealed.data(), length);
    };
  };
  const Case cases[] = {
      {"empty file", rawFile("")},
      {"not a block", rawFile("this is not a key store at all")},
      {"a cut-off block", [this](const std::string& file) {
         // Truncates a valid file to half its length, so the block ends partway through.
         validTree(cpath("source.bin"));
         const std::string whole = fileBytes(path("source.bin"));
         std::ofstream(file, std::ios::binary) << whole.substr(0, whole.size() / 2);
       }},
      {"another root", editedTree([](BinXML::Ptr& tree) { tree->setName("Store"); })},
      {"no check value", editedTree([](BinXML::Ptr& tree) { tree->find("litmus")->unlink(); })},
      {"empty check value", editedTree(replaceLitmus([](BinXML::Ptr& tree) {
         tree->appendChild("litmus", cstring(""));
       }))},
      {"numeric check value", editedTree(replaceLitmus([](BinXML::Ptr& tree) {
         tree->appendChild("litmus", 12345);
       }))},
      {"short binary check value", editedTree(replaceLitmus([](BinXML::Ptr& tree) {
         tree->appendChild("litmus", "1234567", 7);
       }))},
      {"the right check bytes and one more", editedTree(binaryLitmusOfLength(9))},
      {"the right check bytes but the last", editedTree(binaryLitmusOfLength(7))},
      // Entries live beside the check value, never inside it: a store whose
      // check value holds one is refused, not read from there.
      {"an entry inside the check value", editedTree([](BinXML::Ptr& tree) {
         // Moves the "Key" entry underneath the check value, leaving no entry at the top level.
         BinXML::Ptr entry = tree->find("Key");
         entry->unlink();
         tree->find("litmus")->graftChildren(entry);
       })},
      {"an entry inside a second check value", editedTree([](BinXML::Ptr& tree) {
         // The renamed entry becomes a second "litmus" element after the real one.
         BinXML::Ptr entry = tree->find("Key");
         entry->unlink();
         entry->setName("litmus");
         tree->graft(entry);
       })},
      {"anything inside the check value", editedTree([](BinXML::Ptr& tree) {
         tree->find("litmus")->appendChild("note", cstring("x"));
       })},
      {"check value of another key", [](const std::string& file) {
         // A valid store with no entries under another passphrase. Its check value cannot match
         // "hostile".
         BlowFishKeyStore other;
         ASSERT_TRUE(other.newKeyStore("not hostile"));
         ASSERT_TRUE(other.tofile(cstring(file.c_str())));
       }},
      {"a directory", [](const std::string& file) { ASSERT_EQ(::mkdir(file.c_str(), 0700), 0); }},
  };
  int index = 0;
  for (const Case& c : cases) {
    // Each case gets its own file, case0, case1 and so on, so no case reads what an earlier one
    // wrote.
    const std::string file = path("case") + std::to_string(index++);
    c.write(file);
    BlowFishKeyStore store;
    EXPECT_FALSE(store.fromFile(cstring(file.c_str()), "hostile")) << c.what;
    EXPECT_FALSE(store.keyFind("good")) << c.what;
    EXPECT_FALSE(store.tofile()) << c.what << ": a refused file is no longer the store's";
  }
  // The check bytes those of the wrong length start from are the right ones.
  const std::string exact = path("exact");
  // An 8-byte binary check value built the same way opens. This shows that the 7-byte and 9-byte
  // refusals come from the length alone and not from rewriting the bytes.
  editedTree(binaryLitmusOfLength(8))(exact);
  EXPECT_TRUE(BlowFishKeyStore().fromFile(cstring(exact.c_str()), "hostile"));
}

TEST_F(KeyStoreFiles, MalformedEntriesGiveNothingAndBreakNothing) {
  BinXML::Ptr tree = validTree(cpath("source.bin"));
  ASSERT_TRUE(tree);
  const auto entry = [&]() { return tree->appendChild("Key"); };
  // The name as a number: typed access would render it "7".
  entry()->appendChild("key", 7)->parent()->appendChild("value", "abcd", 4);
  BinXML::Ptr noValue = entry();
  noValue->appendChild("key", cstring("no value"));
  BinXML::Ptr stringValue = entry();
  stringValue->appendChild("key", cstring("string value"));
  stringValue->appendChild("value", cstring("abcd"));
  BinXML::Ptr emptyValue = entry();
  emptyValue->appendChild("key", cstring("empty value"));
  emptyValue->appendChild("value", "", 0);
  BinXML::Ptr garbage = entry();
  garbage->appendChild("key", cstring("garbage"));
  // 34 is the exact text length, so the value carries no terminating zero.
  garbage->appendChild("value", "not encrypted xml without any zero", 34);
  ASSERT_TRUE(tree->toFile(cpath("store.bin")));

  BlowFishKeyStore store;
  // The check value is still intact, so the file opens even though several entries are broken.
  ASSERT_TRUE(store.fromFile(cpath("store.bin"), "hostile"));
  for (const char* name : {"7", "no value", "string value", "empty value", "garbage"})
    EXPECT_FALSE(store.keyFind(name)) << name;
  // These three entries cannot be updated in place, whether create is false or true. The garbage
  // entry has a proper name and a binary value, so it can be overwritten with create set to false
  // and then read back.
  EXPECT_FALSE(store.keyUpdate("7", xmlNode("<x/>"), false)) << "a number is no name";
  EXPECT_FALSE(store.keyUpdate("no value", xmlNode("<x/>"), false));
  EXPECT_FALSE(store.keyUpdate("string value", xmlNode("<x/>"), true));
  EXPECT_TRUE(store.keyUpdate("garbage", xmlNode("<fixed/>"), false));
  EXPECT_EQ(xmlOf(store.keyFind("garbage")), "<fixed/>");
  // An entry without its encrypted value cannot be re-encrypted: nothing
  // changes and the old passphrase still holds.
  EXPECT_FALSE(store.passphraseChange("new"));
  EXPECT_EQ(xmlOf(store.keyFind("good")), "<g>ok</g>");
  // tofile() with no path writes to store.bin, the file this store was read from. The file must
  // still open under the old passphrase.
  ASSERT_TRUE(store.tofile());
  EXPECT_TRUE(BlowFishKeyStore().fromFile(cpath("store.bin"), "hostile"));
}

// ------------------------------------------------------------ files on disk

TEST_F(KeyStoreFiles, NewFilesArePrivateAndReplacedFilesKeepTheirMode) {
  // With a zero umask nothing masks the permission bits, so the expected 0600 must come from the
  // store setting them itself.
  UmaskScope open(0);  // the store must not depend on the umask
  BlowFishKeyStore store;
  ASSERT_TRUE(store.newKeyStore("modes"));
  ASSERT_TRUE(store.tofile(cpath("new.bin")));
  EXPECT_EQ(modeOf(path("new.bin")), 0600u);

  // The mode is widened by hand. Rewriting the store must keep 0640 instead of resetting it to
  // 0600.
  ASSERT_EQ(::chmod(path("new.bin").c_str(), 0640), 0);
  ASSERT_TRUE(store.keyUpdate("k", xmlNode("<k/>"), true));
  ASSERT_TRUE(store.tofile(cpath("new.bin")));
  EXPECT_EQ(modeOf(path("new.bin")), 0640u);

  // A link to the store stays a link; the store behind it is replaced.
  ASSERT_EQ(::symlink(path("new.bin").c_str(), path("link.bin").c_str()), 0);
  ASSERT_TRUE(store.keyUpdate("k2", xmlNode("<k2/>"), true));
  ASSERT_TRUE(store.tofile(cpath("link.bin")));
  struct stat info;
  ASSERT_EQ(::lstat(path("link.bin").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  BlowFishKeyStore reopened;
  ASSERT_TRUE(reopened.fromFile(cpath("new.bin"), "modes"));
  EXPECT_EQ(xmlOf(reopened.keyFind("k2")), "<k2/>");
  // The two names are new.bin and the link. Any other name would be left over from writing.
  EXPECT_EQ(entries().size(), 2u) << "no temporary file is left behind";
}

TEST_F(KeyStoreFiles, AFailedWriteKeepsThePreviousStore) {
  BlowFishKeyStore store;
  ASSERT_TRUE(store.newKeyStore("durable"));
  ASSERT_TRUE(store.keyUpdate("first", xmlNode("<first/>"), true));
  ASSERT_TRUE(store.tofile(cpath("store.bin")));
  // Reopening gives the store a file of its own, so tofile() with no path has a target.
  ASSERT_TRUE(store.fromFile(cpath("store.bin"), "durable"));
  const std::string before = fileBytes(path("store.bin"));

  // The 20000-byte value takes the serialised store well past the 4096-byte limit set below.
  std::string large(20000, 'x');
  ASSERT_TRUE(store.keyUpdate("large", xmlNode(("<l>" + large + "</l>").c_str()), true));

  // The file system refuses to grow a file past 4 KiB (root included).
  bool written = true;
  {
    // The limit lasts only for this block, so later writes are not capped.
    const FileSizeLimit full(4096);
    ASSERT_TRUE(full.active());
    written = store.tofile();
  }
  EXPECT_FALSE(written);

  // The heap refuses the serialised block.
  testonly::FailNextAllocations(1);
  EXPECT_FALSE(store.tofile());
  testonly::FailNextAllocations(0);

  // After both failures the file keeps its earlier bytes, and no other file is left in the
  // directory.
  EXPECT_EQ(fileBytes(path("store.bin")), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"store.bin"});
  EXPECT_FALSE(store.tofile(cpath("no-such-dir/store.bin")));
  ASSERT_TRUE(store.tofile()) << "the store itself is still whole";
  BlowFishKeyStore reopened;
  ASSERT_TRUE(reopened.fromFile(cpath("store.bin"), "durable"));
  // The read-back text is the payload plus "<l>" and "</l>", which are 3 + 4 = 7 characters.
  EXPECT_EQ(xmlOf(reopened.keyFind("large")).size(), large.size() + 7);
}

TEST_F(KeyStoreFiles, AStoreWritesBackOnlyToTheFileItWasReadFrom) {
  BlowFishKeyStore store;
  ASSERT_TRUE(store.newKeyStore("original"));
  ASSERT_TRUE(store.keyUpdate("k", xmlNode("<k/>"), true));
  ASSERT_TRUE(store.tofile(cpath("store.bin")));
  ASSERT_TRUE(store.fromFile(cpath("store.bin"), "original"));
  // Writing to another path saves a copy but does not change which file the store writes back to.
  ASSERT_TRUE(store.tofile(cpath("copy.bin")));
  ASSERT_TRUE(store.keyUpdate("later", xmlNode("<later/>"), true));
  ASSERT_TRUE(store.tofile()) << "writing elsewhere keeps the store's own file";
  BlowFishKeyStore written;
  ASSERT_TRUE(written.fromFile(cpath("store.bin"), "original"));
  EXPECT_EQ(xmlOf(written.keyFind("later")), "<later/>");
  ASSERT_TRUE(written.fromFile(cpath("copy.bin"), "original"));
  EXPECT_FALSE(written.keyFind("later"));

  // A new store has no file: it must not write over the one read before.
  ASSERT_TRUE(store.newKeyStore("replacement"));
  EXPECT_FALSE(store.tofile()) << "a new store has no file";
  BlowFishKeyStore reopened;
  ASSERT_TRUE(reopened.fromFile(cpath("store.bin"), "original"));
  EXPECT_EQ(xmlOf(reopened.keyFind("k")), "<k/>");
}

// ------------------------------------------------------------ passphrase change

TEST_F(KeyStoreFiles, PassphraseChangeReencryptsEverything) {
  BlowFishKeyStore store;
  ASSERT_TRUE(store.newKeyStore("old passphrase"));
  ASSERT_TRUE(store.keyUpdate("a", xmlNode("<a>1</a>"), true));
  ASSERT_TRUE(store.keyUpdate("b", xmlNode("<b><c>2</c></b>"), true));
  ASSERT_TRUE(store.tofile(cpath("store.bin")));
  // Reopening gives the store a file, so the later tofile() calls with no path write store.bin.
  ASSERT_TRUE(store.fromFile(cpath("store.bin"), "old passphrase"));

  EXPECT_FALSE(store.passphraseChange(""));
  // "passphrase-0059" needs the binary form of the check value.
  ASSERT_TRUE(store.passphraseChange("passphrase-0059"));
  EXPECT_EQ(xmlOf(store.keyFind("a")), "<a>1</a>") << "usable at once under the new key";
  ASSERT_TRUE(store.tofile());
  ASSERT_TRUE(store.passphraseChange("new passphrase")) << "and back to the string form";
  ASSERT_TRUE(store.tofile());

  BlowFishKeyStore old;
  // After two changes, only the last passphrase opens the file. Both earlier ones are refused.
  EXPECT_FALSE(old.fromFile(cpath("store.bin"), "old passphrase"));
  EXPECT_FALSE(old.fromFile(cpath("store.bin"), "passphrase-0059"));
  BlowFishKeyStore reopened;
  ASSERT_TRUE(reopened.fromFile(cpath("store.bin"), "new passphrase"));
  EXPECT_EQ(xmlOf(reopened.keyFind("a")), "<a>1</a>");
  EXPECT_EQ(xmlOf(reopened.keyFind("b")), "<b><c>2</c></b>");
  BinXML::Ptr tree = BinXML::fromFile(cpath("store.bin"));
  ASSERT_TRUE(tree);
  EXPECT_EQ(std::string(tree->firstChild()->name().c_str()), "litmus");
  // The last passphrase's check bytes fit the string form again, so the check value is stored as a
  // string even though the file was binary one write before.
  EXPECT_EQ(tree->firstChild()->type(), BinXMLString);
}

TEST_F(KeyStoreFiles, CopiesOfAStoreStayOneStore) {
  // A real cipher keyed by hand, so BaseKeyStore is driven without a passphrase constructor.
  boost::shared_ptr<EncryptDecrypt> cipher = CFB_Blowfish::newEncryptDecryptPtr();
  cipher->SetKey("shared");
  BaseKeyStore first;
  ASSERT_TRUE(first.newKeyStore(cipher));
  ASSERT_TRUE(first.keyUpdate("a", xmlNode("<a/>"), true));
  // The copy shares the store with first. A change of key or an entry made through either copy is
  // seen by both.
  BaseKeyStore second(first);

  // The change made through one copy is the change of both: the other copy
  // reads and writes under the new key.
  ASSERT_TRUE(first.passphraseChange("changed"));
  EXPECT_EQ(xmlOf(second.keyFind("a")), "<a/>");
  ASSERT_TRUE(second.keyUpdate("b", xmlNode("<b/>"), true));
  // The entry added through second appears in the file written through first.
  ASSERT_TRUE(first.tofile(cpath("store.bin")));
  BlowFishKeyStore reopened;
  ASSERT_TRUE(reopened.fromFile(cpath("store.bin"), "changed"));
  EXPECT_EQ(xmlOf(reopened.keyFind("a")), "<a/>");
  EXPECT_EQ(xmlOf(reopened.keyFind("b")), "<b/>");

  // A copy of a passphrase store keeps its key when the original goes on to
  // another store or is refused a wrong passphrase.
  BlowFishKeyStore copy(reopened);
  EXPECT_FALSE(reopened.fromFile(cpath("store.bin"), "wrong"));
  ASSERT_TRUE(reopened.newKeyStore("elsewhere"));
  EXPECT_EQ(xmlOf(copy.keyFind("b")), "<b/>");
  ASSERT_TRUE(copy.keyUpdate("c", xmlNode("<c/>"), true));
  ASSERT_TRUE(copy.tofile());
  BlowFishKeyStore check;
  ASSERT_TRUE(check.fromFile(cpath("store.bin"), "changed"));
  EXPECT_EQ(xmlOf(check.keyFind("c")), "<c/>");
}

TEST_F(KeyStoreFiles, AChangeThatFailsUnderTheNewKeyClosesTheStore) {
  boost::shared_ptr<ScriptedCipher> cipher = scripted("old");
  BaseKeyStore store;
  ASSERT_TRUE(store.newKeyStore(cipher));
  ASSERT_TRUE(store.keyUpdate("a", xmlNode("<a/>"), true));
  ASSERT_TRUE(store.keyUpdate("b", xmlNode("<b/>"), true));
  ASSERT_TRUE(store.tofile(cpath("store.bin")));

  // Failing before the key changes (the check, then the decryption of an
  // entry) changes nothing.
  for (int calls : {0, 1, 2}) {
    cipher->callsBeforeFailure = calls;
    EXPECT_FALSE(store.passphraseChange("new")) << calls;
    cipher->callsBeforeFailure = -1;
    EXPECT_EQ(xmlOf(store.keyFind("a")), "<a/>") << calls;
  }

  // Check value and two decryptions pass, then the first re-encryption
  // under the new key fails: the document no longer matches the cipher, so
  // the store must not go on reading or writing it.
  cipher->callsBeforeFailure = 3;
  EXPECT_FALSE(store.passphraseChange("new"));
  cipher->callsBeforeFailure = -1;
  EXPECT_FALSE(store.keyFind("a"));
  EXPECT_FALSE(store.keyUpdate("c", xmlNode("<c/>"), true));
  EXPECT_FALSE(store.tofile());
  BaseKeyStore reopened;
  // The failed change was never written, so the file on disk still opens with the old key.
  ASSERT_TRUE(reopened.fromFile(cpath("store.bin"), scripted("old")));
  EXPECT_EQ(xmlOf(reopened.keyFind("b")), "<b/>");
}

// ------------------------------------------------------------ failures by result

TEST_F(KeyStoreFiles, NoExceptionLeavesAnOperation) {
  // The same checks run once with the library's exception and once with std::runtime_error.
  for (bool foreign : {false, true}) {
    boost::shared_ptr<ScriptedCipher> cipher = scripted("k");
    cipher->failWithForeignException = foreign;
    BaseKeyStore store;
    ASSERT_TRUE(store.newKeyStore(cipher));
    ASSERT_TRUE(store.keyUpdate("a", xmlNode("<a/>"), true));
    ASSERT_TRUE(store.tofile(cpath("store.bin")));

    // From here on every cipher call throws. Each operation must turn that into false instead of
    // letting the exception out.
    cipher->callsBeforeFailure = 0;
    EXPECT_FALSE(store.keyFind("a"));
    EXPECT_FALSE(store.keyUpdate("a", xmlNode("<changed/>"), false));
    EXPECT_FALSE(store.keyUpdate("b", xmlNode("<b/>"), true));
    EXPECT_FALSE(store.passphraseChange("other"));
    cipher->callsBeforeFailure = -1;
    // The failed create left no half-made entry behind, nor a changed one.
    EXPECT_EQ(xmlOf(store.keyFind("a")), "<a/>");
    EXPECT_FALSE(store.keyFind("b"));
    // An update with create set to false fails, which confirms that the failed create left no "b"
    // entry behind.
    EXPECT_FALSE(store.keyUpdate("b", xmlNode("<b/>"), false));

    cipher->callsBeforeFailure = 0;
    BaseKeyStore other;
    // The same failing cipher is given to a new store. Neither reading the file nor starting a
    // store may succeed.
    EXPECT_FALSE(other.fromFile(cpath("store.bin"), cipher));
    EXPECT_FALSE(other.newKeyStore(cipher));
    cipher->callsBeforeFailure = -1;
    EXPECT_FALSE(other.keyFind("a")) << "a failed start leaves the store closed";
  }

  // The heap giving out on the way is a failure like any other. Everything
  // the calls take is made before the heap is told to refuse.
  const cstring pass("heap"), a("a"), b("b");
  const NodePtr node = xmlNode("<b/>");
  BlowFishKeyStore store;
  ASSERT_TRUE(store.newKeyStore(pass));
  ASSERT_TRUE(store.keyUpdate(a, xmlNode("<a/>"), true));
  // With 1 to 4 allocations refused, the results may be either value and are not checked. The loop
  // requires only that no exception escapes and that the store can still be used afterwards.
  for (unsigned int failures : {1u, 2u, 3u, 4u}) {
    testonly::FailNextAllocations(failures);
    const NodePtr found = store.keyFind(a);
    const bool updated = store.keyUpdate(b, node, true);
    testonly::FailNextAllocations(0);
    (void)found;
    (void)updated;
  }
  BlowFishKeyStore fresh;
  testonly::FailNextAllocations(1);
  // A single refused allocation is enough to make starting a store fail.
  const bool made = fresh.newKeyStore(pass);
  testonly::FailNextAllocations(0);
  EXPECT_FALSE(made);
  // None of the refused allocations damaged the entry already in the store.
  EXPECT_EQ(xmlOf(store.keyFind(a)), "<a/>");
}

TEST_F(KeyStoreFiles, DecryptedBuffersAreWipedBeforeRelease) {
  boost::shared_ptr<ScriptedCipher> cipher = scripted("wipe");
  BaseKeyStore store;
  ASSERT_TRUE(store.newKeyStore(cipher));
  ASSERT_TRUE(store.keyUpdate("a", xmlNode("<pin>1234</pin>"), true));
  ASSERT_TRUE(store.keyUpdate("b", xmlNode("<pin>5678</pin>"), true));
  ASSERT_TRUE(store.tofile(cpath("store.bin")));

  // True when every byte of the buffer is zero, meaning the store overwrote the decrypted contents
  // before letting go of them.
  const auto allZero = [](const boost::shared_ptr<Mem>& mem) {
    const BYTE* bytes = static_cast<const BYTE*>(mem->rawPtr());
    for (unsigned long i = 0; i < mem->size(); ++i)
      if (bytes[i] != 0) return false;
    return true;
  };
  // Each step must succeed and decrypt at least one buffer. kept is cleared before each step, so
  // only that step's buffers are checked. passphraseChange runs last, because it moves the store
  // to a new key that the earlier steps do not use.
  const std::vector<std::pair<const char*, std::function<bool()>>> steps = {
      {"keyFind", [&] { return xmlOf(store.keyFind("a")) == "<pin>1234</pin>"; }},
      {"fromFile", [&] { return store.fromFile(cpath("store.bin"), cipher); }},
      {"passphraseChange", [&] { return store.passphraseChange("new key"); }},
  };
  for (const auto& step : steps) {
    cipher->kept.clear();
    ASSERT_TRUE(step.second()) << step.first;
    ASSERT_FALSE(cipher->kept.empty()) << step.first;
    for (const boost::shared_ptr<Mem>& mem : cipher->kept) EXPECT_TRUE(allZero(mem)) << step.first;
  }
}

}  // namespace
