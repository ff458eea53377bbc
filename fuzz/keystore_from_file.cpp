// Opens arbitrary bytes as a key store file, as a store read from disk is
// opened, works on every entry it names and saves it. Nothing may crash or
// throw; a store that opens must keep every key it could read across a
// passphrase change, its edits must read back, and the file it saves must
// open again under its passphrase with the same keys.
//
// The first byte chooses: its low two bits, when not both clear, let the
// harness put the right check value into a "KeyStore" block (the mutator
// cannot forge one, so nearly every input stopped there); bit 2 changes the
// passphrase before the edits; bit 3 saves to another path instead of
// replacing the file the store came from. The rest is the file.
#include "binxml.h"
#include "errdefs.h"
#include "keystore.h"
#include "memory.h"
#include "xml.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

using namespace VyrSystem;

namespace {

// The passphrase of the seed stores, so that mutations reach the entries.
const char* const kPassphrase = "fuzz passphrase";
const char* const kOtherPassphrase = "another passphrase";

const std::string& workDirectory();

void removeWorkDirectory() {
  for (const char* name : {"/store", "/saved", "/litmus"}) ::unlink((workDirectory() + name).c_str());
  ::rmdir(workDirectory().c_str());
}

// A private directory for the whole run: tmpfs when there is one, as every
// save is synced.
const std::string& workDirectory() {
  // Never destroyed: the exit handler that removes it runs after statics go.
  static const std::string* dir = [] {
    std::string pattern = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    pattern += "/vyr_keystore_fuzz_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) std::abort();
    std::atexit(removeWorkDirectory);
    return new std::string(buffer.data());
  }();
  return *dir;
}

bool writeFile(const std::string& path, const void* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, static_cast<const char*>(data) + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == size;
}

BinXML::Ptr parse(const void* data, size_t size) {
  try {
    boost::shared_ptr<Mem> block = Mem::newMem(size);
    if (size) std::memcpy(block->rawPtr(), data, size);
    return BinXML::fromBinary(block);
  } catch (const Exception&) {
    return BinXML::Ptr();
  }
}

// The check value of a new store under kPassphrase, as its file holds it.
const cstring& goodLitmus() {
  static const cstring litmus = [] {
    BlowFishKeyStore store;
    const std::string path = workDirectory() + "/litmus";
    if (!store.newKeyStore(kPassphrase) || !store.tofile(path.c_str())) std::abort();
    BinXML::Ptr root = BinXML::fromFile(path.c_str());
    ::unlink(path.c_str());
    cstring value;
    if (!root || !root->getValueString("litmus", value)) std::abort();
    return value;
  }();
  return litmus;
}

// The file's bytes with the right check value: a string "litmus" node gets
// it, a block without one gets one appended. Other blocks stay as they are.
std::vector<uint8_t> withGoodLitmus(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  BinXML::Ptr root = parse(data, size);
  if (!root || root->name() != "KeyStore") return bytes;
  BinXML::Ptr litmus = root->find("litmus");
  if (litmus && litmus->type() == BinXMLString)
    litmus->setValue(goodLitmus());
  else if (!litmus)
    root->appendChild("litmus", goodLitmus());
  try {
    boost::shared_ptr<Mem> fixed = root->toBinary();
    const uint8_t* p = static_cast<const uint8_t*>(fixed->rawPtr());
    return std::vector<uint8_t>(p, p + fixed->size());
  } catch (const Exception&) {
    return bytes;
  }
}

// The string names of the root's entries, read the way the store reads them,
// with how often each occurs.
std::map<std::string, int> entryNames(const std::vector<uint8_t>& file) {
  std::map<std::string, int> names;
  BinXML::Ptr root = parse(file.data(), file.size());
  if (!root) return names;
  size_t seen = 0;
  for (BinXML::Ptr child = root->firstChild(); child && seen < 64; child = child->nextSibling(), ++seen) {
    BinXML::Ptr key = child->find("key");
    if (key && key->type() == BinXMLString) ++names[std::string(key->getValueString().c_str())];
  }
  return names;
}

std::string textOf(const boost::intrusive_ptr<XMLNode>& node) {
  return node ? std::string(node->toString().c_str()) : std::string();
}

// What each name (of an entry that occurs once, so edits are unambiguous)
// must read as.
typedef std::map<std::string, std::string> Expected;

void expectKeys(BlowFishKeyStore& store, const Expected& expected) {
  for (const auto& entry : expected)
    if (textOf(store.keyFind(entry.first.c_str())) != entry.second) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const std::vector<uint8_t> file =
      (flags & 3) ? withGoodLitmus(data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);
  const std::string path = workDirectory() + "/store";
  const std::string savedPath = workDirectory() + "/saved";
  if (!writeFile(path, file.data(), file.size())) return 0;
  ::unlink(savedPath.c_str());

  // libFuzzer may end the process without exit handlers (a merge, a found
  // fault): the files go after every input, so at most an empty directory stays.
  struct RemoveFiles {
    const std::string& a;
    const std::string& b;
    ~RemoveFiles() {
      ::unlink(a.c_str());
      ::unlink(b.c_str());
    }
  } removeFiles{path, savedPath};

  BlowFishKeyStore store;
  if (!store.fromFile(path.c_str(), kPassphrase)) return 0;

  const std::map<std::string, int> names = entryNames(file);
  Expected expected;
  for (const auto& name : names)
    if (name.second == 1) expected[name.first] = textOf(store.keyFind(name.first.c_str()));

  const char* passphrase = kPassphrase;
  if ((flags & 4) && store.passphraseChange(kOtherPassphrase)) {
    passphrase = kOtherPassphrase;
    expectKeys(store, expected);
  }

  // Replace the first entry, remove the last, add a new one; each must read
  // back as it now is.
  boost::intrusive_ptr<XMLNode> node = XMLDoc::newXMLDoc("replacement")->rootNode();
  const std::string replaced = textOf(node);
  if (!expected.empty()) {
    const std::string first = expected.begin()->first;
    if (store.keyUpdate(first.c_str(), node, false)) expected[first] = replaced;
    const std::string last = expected.rbegin()->first;
    if (store.keyRemove(last.c_str())) expected[last] = std::string();
  }
  for (const auto& name : names)
    if (name.second > 1) store.keyRemove(name.first.c_str());
  if (!names.count("added") && store.keyUpdate("added", node, true)) expected["added"] = replaced;
  expectKeys(store, expected);

  const std::string& target = (flags & 8) ? savedPath : path;
  const bool saved = (flags & 8) ? store.tofile(savedPath.c_str()) : store.tofile();
  if (!saved) return 0;
  BlowFishKeyStore reopened;
  if (!reopened.fromFile(target.c_str(), passphrase)) std::abort();
  expectKeys(reopened, expected);
  return 0;
}
