#include "keystore.h"

#include "errdefs.h"
#include "files.h"
#include "memory.h"

#include <openssl/crypto.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace VyrSystem {

namespace {

// The check value's plain text, its terminating zero included.
const char kLitmusText[8] = {'V', 'y', 'r', 'D', 'a', 't', 'a', '\0'};
const UINT32 kLitmusLength = sizeof kLitmusText;

// A byte buffer for plaintext (or what is about to become plaintext). It is
// wiped when this object lets go of it, whoever else still holds the Mem.
class SecretBuffer {
 public:
  explicit SecretBuffer(UINT32 size) : m_mem(Mem::newMem(size)) {}
  SecretBuffer(const void* data, UINT32 size) : m_mem(Mem::newMem(size)) {
    std::memcpy(m_mem->rawPtr(), data, size);
  }
  SecretBuffer(SecretBuffer&& other) noexcept : m_mem(std::move(other.m_mem)) {}
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { wipe(); }

  boost::shared_ptr<Mem>& mem() { return m_mem; }
  BYTE* bytes() const { return static_cast<BYTE*>(m_mem->rawPtr()); }
  UINT32 size() const { return static_cast<UINT32>(m_mem->size()); }

  void encrypt(EncryptDecrypt& cipher) { _apply(cipher, true); }
  void decrypt(EncryptDecrypt& cipher) { _apply(cipher, false); }

  // The bytes before the first zero byte (all of them when there is none).
  UINT32 textLength() const {
    const void* zero = std::memchr(bytes(), 0, size());
    return zero ? static_cast<UINT32>(static_cast<const BYTE*>(zero) - bytes()) : size();
  }

 private:
  void wipe() noexcept {
    if (m_mem && m_mem->rawPtr()) OPENSSL_cleanse(m_mem->rawPtr(), m_mem->size());
  }
  // The interface hands the cipher the pointer itself; a cipher that put
  // another buffer in its place must keep the length, or the result is no
  // use.
  void _apply(EncryptDecrypt& cipher, bool encrypt) {
    const boost::shared_ptr<Mem> original = m_mem;
    const unsigned long length = original->size();
    try {
      if (encrypt)
        cipher.Encrypt_Block(m_mem);
      else
        cipher.Decrypt_Block(m_mem);
    } catch (...) {
      _forget(original);
      throw;
    }
    _forget(original);
    if (!m_mem || m_mem->size() != length) throw EncryptionException(-1);
  }
  // Wipes the buffer handed to the cipher when the cipher swapped it out.
  void _forget(const boost::shared_ptr<Mem>& original) noexcept {
    if (m_mem != original) OPENSSL_cleanse(original->rawPtr(), original->size());
  }

  boost::shared_ptr<Mem> m_mem;
};

// Wipes a text that held plaintext when it goes out of scope.
class SecretText {
 public:
  explicit SecretText(cstring text) : m_text(std::move(text)) {}
  ~SecretText() {
    if (m_text.data) OPENSSL_cleanse(m_text.data, m_text.size);
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  const cstring& text() const { return m_text; }

 private:
  cstring m_text;
};

// A text and its terminating zero, encrypted.
SecretBuffer sealText(EncryptDecrypt& cipher, const cstring& text) {
  SecretBuffer sealed(text.c_str(), text.length() + 1);
  sealed.encrypt(cipher);
  return sealed;
}

// The binary "value" of an entry, or null when it has none worth decrypting.
const void* sealedValueOf(const BinXML::Ptr& entry, UINT32& length) {
  BinXML::Ptr value = entry->find("value");
  length = 0;
  const void* bytes = value ? value->getValueBinary(length) : nullptr;
  return length > 0 ? bytes : nullptr;
}

}  // namespace

// --- BaseKeyStore ------------------------------------------------------------------------

BaseKeyStore::BaseKeyStore() : m_open(false) {}

BaseKeyStore::~BaseKeyStore() {}

void BaseKeyStore::_reset() noexcept {
  m_open = false;
  m_path = cstring();
  m_cipher.reset();
  m_document.reset();
}

bool BaseKeyStore::_open(const cstring& path, const boost::shared_ptr<EncryptDecrypt>& cipher,
                         const std::function<BinXML::Ptr()>& document) {
  try {
    m_open = false;
    m_path = path;
    m_cipher = cipher;
    BinXML::Ptr opened = document();
    if (opened) {
      m_document = opened;
      m_open = true;
      return true;
    }
  } catch (...) {
  }
  _reset();
  return false;
}

bool BaseKeyStore::newKeyStore(const boost::shared_ptr<EncryptDecrypt>& cipher) {
  if (!cipher) return false;
  // A new store has no file: tofile() must not overwrite the one an earlier
  // fromFile read.
  return _open(cstring(), cipher, [this] {
    BinXML::Ptr document = BinXML::newBinXML("KeyStore");
    _appendLitmus(document);
    return document;
  });
}

bool BaseKeyStore::fromFile(const cstring& path, const boost::shared_ptr<EncryptDecrypt>& cipher) {
  if (path.empty() || !cipher) return false;
  return _open(path, cipher, [this, &path] {
    BinXML::Ptr document = BinXML::fromFile(path);
    const bool ours = document && document->name() == cstring("KeyStore") && _litmusMatches(document);
    return ours ? document : BinXML::Ptr();
  });
}

bool BaseKeyStore::tofile(const cstring& path) {
  if (!m_open || path.empty() || !m_document) return false;
  try {
    boost::shared_ptr<Mem> bytes = m_document->toBinary();
    if (!bytes || bytes->size() == 0) return false;
    // A new store is private from its first byte; a replaced one keeps its
    // owner's choice of permission bits.
    return ReplacingWriter::replace(path, bytes->rawPtr(), bytes->size(), ReplacingWriter::Private);
  } catch (...) {
    return false;
  }
}

bool BaseKeyStore::tofile() {
  try {
    const cstring path(m_path);
    return tofile(path);
  } catch (...) {
    return false;
  }
}

bool BaseKeyStore::keyUpdate(const cstring& name, const boost::intrusive_ptr<XMLNode>& node,
                             bool create) {
  if (!m_open || !m_document || !m_cipher || name.empty() || !node) return false;
  try {
    BinXML::Ptr entry = _findEntry(name);
    BinXML::Ptr value;
    if (entry) {
      value = entry->find("value");
      if (!value || value->type() != BinXMLBinary) return false;
    } else if (!create) {
      return false;
    }

    SecretText text(node->toString());
    SecretBuffer sealed = sealText(*m_cipher, text.text());
    if (value) return value->setValueBinary(sealed.bytes(), sealed.size());

    // The whole entry is built aside and linked last, so a failure on the way
    // leaves no entry without its encrypted value behind.
    BinXML::Ptr fresh = BinXML::newBinXML("Key");
    fresh->appendChild("key", name);
    fresh->appendChild("value", sealed.bytes(), sealed.size());
    return m_document->graft(fresh);
  } catch (...) {
    return false;
  }
}

boost::intrusive_ptr<XMLNode> BaseKeyStore::keyFind(const cstring& name) {
  if (!m_open || !m_document || !m_cipher) return boost::intrusive_ptr<XMLNode>();
  try {
    BinXML::Ptr entry = _findEntry(name);
    if (!entry) return boost::intrusive_ptr<XMLNode>();
    UINT32 length = 0;
    const void* sealed = sealedValueOf(entry, length);
    if (!sealed) return boost::intrusive_ptr<XMLNode>();

    SecretBuffer plain(sealed, length);
    plain.decrypt(*m_cipher);
    const UINT32 textLength = plain.textLength();
    if (textLength == 0 || textLength > cstring::MaxLength) return boost::intrusive_ptr<XMLNode>();
    SecretText text(cstring(reinterpret_cast<const char*>(plain.bytes()), textLength));
    boost::shared_ptr<XMLDoc> document = XMLDoc::newFromString(text.text());
    if (!document) return boost::intrusive_ptr<XMLNode>();
    return document->rootNode();
  } catch (...) {
    return boost::intrusive_ptr<XMLNode>();
  }
}

bool BaseKeyStore::keyRemove(const cstring& name) {
  if (!m_open || !m_document || name.empty()) return false;
  try {
    BinXML::Ptr entry = _findEntry(name);
    return entry && entry->unlink();
  } catch (...) {
    return false;
  }
}

bool BaseKeyStore::passphraseChange(const cstring& passphrase) {
  if (!m_open || !m_document || !m_cipher || passphrase.empty()) return false;

  // Everything that can fail without harm happens first, on a copy, while
  // the cipher still holds the current key: the check, and decrypting every
  // entry into wiped buffers (plaintext never enters a tree).
  struct Pending {
    BinXML::Ptr value;
    SecretBuffer plain;
  };
  std::vector<Pending> pending;
  BinXML::Ptr copy;
  BinXML::Ptr oldLitmus;
  try {
    if (!_litmusMatches(m_document)) return false;
    copy = m_document->duplicate();
    oldLitmus = copy->find("litmus");
    for (BinXML::Ptr child = copy->firstChild(); child; child = child->nextSibling()) {
      if (child == oldLitmus || !child->find("key")) continue;
      UINT32 length = 0;
      const void* sealed = sealedValueOf(child, length);
      if (!sealed) return false;
      pending.push_back(Pending{child->find("value"), SecretBuffer(sealed, length)});
      pending.back().plain.decrypt(*m_cipher);
    }
    m_cipher->SetKey(passphrase);
  } catch (...) {
    return false;
  }

  // The cipher now holds the new key; the document must follow it.
  try {
    for (Pending& entry : pending) {
      entry.plain.encrypt(*m_cipher);
      if (!entry.value->setValueBinary(entry.plain.bytes(), entry.plain.size()))
        throw EncryptionException(-1);
    }
    // A fresh root keeps the check value the first child, whichever form
    // the new one takes.
    BinXML::Ptr rebuilt = BinXML::newBinXML(copy->name());
    _appendLitmus(rebuilt);
    if (oldLitmus) oldLitmus->unlink();
    rebuilt->graftChildren(copy);

    // Commit in place: copies of this store share the document and the
    // cipher, so they must see the new entries with the new key.
    while (BinXML::Ptr child = m_document->firstChild()) child->unlink();
    m_document->graftChildren(rebuilt);
    return true;
  } catch (...) {
    m_open = false;
    return false;
  }
}

// --- BaseKeyStore internals ----------------------------------------------------------------

bool BaseKeyStore::_litmusMatches(const BinXML::Ptr& root) {
  BinXML::Ptr litmus = root->find("litmus");
  if (!litmus) return false;

  if (litmus->type() == BinXMLBinary) {
    UINT32 length = 0;
    const void* sealed = litmus->getValueBinary(length);
    if (!sealed || length != kLitmusLength) return false;
    SecretBuffer check(sealed, length);
    check.decrypt(*m_cipher);
    return std::memcmp(check.bytes(), kLitmusText, kLitmusLength) == 0;
  }

  if (litmus->type() != BinXMLString) return false;
  cstring sealed;
  litmus->getValueString(sealed);
  if (sealed.empty()) return false;
  // The stored bytes end where the first encrypted zero byte was; decrypting
  // them with a zero byte after restores the known text up to its own zero.
  SecretBuffer check(sealed.c_str(), sealed.length() + 1);
  check.decrypt(*m_cipher);
  return check.textLength() == kLitmusLength - 1 &&
         std::memcmp(check.bytes(), kLitmusText, kLitmusLength - 1) == 0;
}

void BaseKeyStore::_appendLitmus(const BinXML::Ptr& root) {
  SecretBuffer check(kLitmusText, kLitmusLength);
  check.encrypt(*m_cipher);
  if (std::memchr(check.bytes(), 0, kLitmusLength - 1) == nullptr) {
    // At most a last zero byte: the string form loses nothing.
    root->appendChild("litmus", cstring(reinterpret_cast<const char*>(check.bytes()), kLitmusLength));
  } else {
    root->appendChild("litmus", check.bytes(), kLitmusLength);
  }
}

BinXML::Ptr BaseKeyStore::_findEntry(const cstring& name) const {
  // The check value is never an entry, whatever a hostile file hangs below
  // it: a change of passphrase replaces it, and removing it would leave a
  // store that never opens again.
  const BinXML::Ptr litmus = m_document->find("litmus");
  for (BinXML::Ptr child = m_document->firstChild(); child; child = child->nextSibling()) {
    if (child == litmus) continue;
    BinXML::Ptr key = child->find("key");
    // Typed access would render a number as text; only a string is a name.
    if (key && key->type() == BinXMLString && key->getValueString() == name) return child;
  }
  return BinXML::Ptr();
}

// --- BlowFishKeyStore -------------------------------------------------------------------

BlowFishKeyStore::BlowFishKeyStore() : m_cipher(CFB_Blowfish::newEncryptDecryptPtr()) {}

BlowFishKeyStore::~BlowFishKeyStore() {}

boost::shared_ptr<EncryptDecrypt> BlowFishKeyStore::_keyedCipher(const cstring& passphrase) {
  boost::shared_ptr<EncryptDecrypt> keyed = CFB_Blowfish::newEncryptDecryptPtr();
  keyed->SetKey(passphrase);
  return keyed;
}

bool BlowFishKeyStore::newKeyStore(const cstring& passphrase) {
  try {
    m_cipher = _keyedCipher(passphrase);
    return m_store.newKeyStore(m_cipher);
  } catch (...) {
    return false;
  }
}

bool BlowFishKeyStore::fromFile(const cstring& path, const cstring& passphrase) {
  try {
    m_cipher = _keyedCipher(passphrase);
    return m_store.fromFile(path, m_cipher);
  } catch (...) {
    return false;
  }
}

bool BlowFishKeyStore::tofile() { return m_store.tofile(); }

bool BlowFishKeyStore::tofile(const cstring& path) { return m_store.tofile(path); }

bool BlowFishKeyStore::keyUpdate(const cstring& name, const boost::intrusive_ptr<XMLNode>& node,
                                 bool create) {
  return m_store.keyUpdate(name, node, create);
}

boost::intrusive_ptr<XMLNode> BlowFishKeyStore::keyFind(const cstring& name) {
  return m_store.keyFind(name);
}

bool BlowFishKeyStore::keyRemove(const cstring& name) { return m_store.keyRemove(name); }

bool BlowFishKeyStore::passphraseChange(const cstring& passphrase) {
  return m_store.passphraseChange(passphrase);
}

}  // namespace VyrSystem
