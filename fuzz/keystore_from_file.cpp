// Opens arbitrary bytes as a key store file, as a store read from disk is
// opened, and works on every entry it names. Nothing may crash or throw; a
// store that opens must keep every key it could read across a passphrase
// change.
#include "binxml.h"
#include "errdefs.h"
#include "keystore.h"
#include "memory.h"
#include "xml.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

using namespace VyrSystem;

namespace {

// The passphrase of the seed stores, so that mutations reach the entries.
const char* const kPassphrase = "fuzz passphrase";

// One in-memory file for the whole run, rewritten for every input.
int inputFile() {
  static const int fd = ::memfd_create("keystore", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

bool writeInput(const uint8_t* data, size_t size) {
  const int fd = inputFile();
  if (::ftruncate(fd, 0) != 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The string names of the root's entries, read the way the store reads them.
std::vector<cstring> entryNames(const uint8_t* data, size_t size) {
  std::vector<cstring> names;
  try {
    boost::shared_ptr<Mem> block = Mem::newMem(size);
    std::memcpy(block->rawPtr(), data, size);
    BinXML::Ptr root = BinXML::fromBinary(block);
    for (BinXML::Ptr child = root->firstChild(); child && names.size() < 64;
         child = child->nextSibling()) {
      BinXML::Ptr key = child->find("key");
      if (key && key->type() == BinXMLString) names.push_back(key->getValueString());
    }
  } catch (const Exception&) {
  }
  return names;
}

std::string textOf(const boost::intrusive_ptr<XMLNode>& node) {
  return node ? std::string(node->toString().c_str()) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || !writeInput(data, size)) return 0;
  const cstring path(("/proc/self/fd/" + std::to_string(inputFile())).c_str());

  BlowFishKeyStore store;
  if (!store.fromFile(path, kPassphrase)) return 0;

  const std::vector<cstring> names = entryNames(data, size);
  std::vector<std::string> before;
  for (const cstring& name : names) before.push_back(textOf(store.keyFind(name)));

  if (store.passphraseChange("another passphrase")) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (textOf(store.keyFind(names[i])) != before[i]) std::abort();
    }
  }
  boost::intrusive_ptr<XMLNode> node = XMLDoc::newXMLDoc("replacement")->rootNode();
  for (const cstring& name : names) {
    store.keyUpdate(name, node, false);
    store.keyRemove(name);
  }
  store.keyUpdate("added", node, true);
  return 0;
}
