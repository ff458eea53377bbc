#include "encryption.h"

#include "errdefs.h"
#include "memory.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace VyrSystem {

// Format constants of every key store (see encryption.h).
const BYTE CFB_Blowfish::KeySuffix = 0xA5;
const BYTE CFB_Blowfish::InitialisationVector[8] = {0x3C, 0x91, 0x5E, 0x07, 0xD2, 0x68, 0xB4, 0x1F};

namespace {

// Blowfish's key schedule reads at most this many key bytes; longer keys are
// cut here so that the length always fits OpenSSL's int.
const size_t kMaxKeyBytes = 72;
// EVP_CipherUpdate counts in int; larger buffers go through in pieces, which
// CFB continues seamlessly.
const size_t kMaxPiece = size_t(1) << 30;

[[noreturn]] void throwOpenSSLFailure() {
  // Leave nothing on this thread's error queue for an unrelated later caller
  // (the TLS layer reads it) to trip over.
  ERR_clear_error();
  throw EncryptionException(-1);
}

// Blowfish lives only in the legacy provider. It is loaded into a library
// context of the library's own, built on first use and never destroyed, so
// the default context keeps whatever providers the host chose.
const EVP_CIPHER* blowfishCFB64() {
  static const EVP_CIPHER* const cipher = []() -> const EVP_CIPHER* {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (context == nullptr) return nullptr;
    if (OSSL_PROVIDER_load(context, "legacy") == nullptr) {
      OSSL_LIB_CTX_free(context);
      return nullptr;
    }
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(context, "BF-CFB", nullptr);
    if (fetched == nullptr) OSSL_LIB_CTX_free(context);
    return fetched;
  }();
  if (cipher == nullptr) throwOpenSSLFailure();
  return cipher;
}

struct ContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
typedef std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> ContextPtr;

// A context holding the key schedule of key (1 to 72 bytes).
ContextPtr newKeyedContext(const BYTE* key, size_t keyLength) {
  const EVP_CIPHER* cipher = blowfishCFB64();
  ContextPtr context(EVP_CIPHER_CTX_new());
  if (!context ||
      EVP_CipherInit_ex2(context.get(), cipher, nullptr, nullptr, 1, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(keyLength)) != 1 ||
      EVP_CipherInit_ex2(context.get(), nullptr, key, nullptr, 1, nullptr) != 1) {
    throwOpenSSLFailure();
  }
  return context;
}

// One independent CFB64 pass: the vector is set afresh and the feedback
// position restarts at 0; the key schedule is kept.
void cryptInPlace(EVP_CIPHER_CTX* keyed, const BYTE iv[8], BYTE* data, size_t length,
                  bool encrypt) {
  if (EVP_CipherInit_ex2(keyed, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr) != 1)
    throwOpenSSLFailure();
  while (length > 0) {
    const size_t piece = std::min(length, kMaxPiece);
    int produced = 0;
    if (EVP_CipherUpdate(keyed, data, &produced, data, static_cast<int>(piece)) != 1 ||
        static_cast<size_t>(produced) != piece) {
      throwOpenSSLFailure();
    }
    data += piece;
    length -= piece;
  }
}

ContextPtr copyContext(const EVP_CIPHER_CTX* source) {
  if (source == nullptr) return ContextPtr();
  ContextPtr copy(EVP_CIPHER_CTX_new());
  if (!copy || EVP_CIPHER_CTX_copy(copy.get(), source) != 1) throwOpenSSLFailure();
  return copy;
}

// Key bytes on the stack, wiped on every way out.
class KeyBytes {
 public:
  KeyBytes() : m_length(0) {}
  ~KeyBytes() { OPENSSL_cleanse(m_bytes, sizeof m_bytes); }
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;

  // Appends what still fits; Blowfish ignores the rest anyway.
  void append(const void* data, size_t length) {
    const size_t taken = std::min(length, kMaxKeyBytes - m_length);
    std::memcpy(m_bytes + m_length, data, taken);
    m_length += taken;
  }
  const BYTE* bytes() const { return m_bytes; }
  size_t length() const { return m_length; }

 private:
  BYTE m_bytes[kMaxKeyBytes];
  size_t m_length;
};

}  // namespace

// --- EncryptDecrypt ------------------------------------------------------------------

EncryptDecrypt::~EncryptDecrypt() {}

// --- CFB_Blowfish --------------------------------------------------------------------

CFB_Blowfish::CFB_Blowfish() : m_keyed(nullptr) {}

CFB_Blowfish::CFB_Blowfish(const CFB_Blowfish& other)
    : EncryptDecrypt(other), m_keyed(copyContext(other.m_keyed).release()) {}

CFB_Blowfish& CFB_Blowfish::operator=(const CFB_Blowfish& other) {
  if (this != &other) {
    ContextPtr copy = copyContext(other.m_keyed);
    EVP_CIPHER_CTX_free(m_keyed);
    m_keyed = copy.release();
  }
  return *this;
}

CFB_Blowfish::~CFB_Blowfish() {
  // Freeing the context wipes the key schedule inside it.
  EVP_CIPHER_CTX_free(m_keyed);
}

boost::shared_ptr<EncryptDecrypt> CFB_Blowfish::newEncryptDecryptPtr() {
  return boost::shared_ptr<EncryptDecrypt>(new CFB_Blowfish());
}

void CFB_Blowfish::SetKey(const cstring& passphrase) {
  if (passphrase.empty()) throw EncryptionException(2);
  KeyBytes key;
  key.append(passphrase.c_str(), passphrase.length());
  key.append(&KeySuffix, 1);
  // The new schedule is complete before the old one goes.
  ContextPtr keyed = newKeyedContext(key.bytes(), key.length());
  EVP_CIPHER_CTX_free(m_keyed);
  m_keyed = keyed.release();
}

void CFB_Blowfish::Encrypt_Block(boost::shared_ptr<Mem>& buffer) { _crypt(buffer, true); }

void CFB_Blowfish::Decrypt_Block(boost::shared_ptr<Mem>& buffer) { _crypt(buffer, false); }

void CFB_Blowfish::_crypt(boost::shared_ptr<Mem>& buffer, bool encrypt) {
  if (!buffer || buffer->size() == 0) throw EncryptionException(2);
  if (m_keyed == nullptr) throw EncryptionException(-1);
  cryptInPlace(m_keyed, InitialisationVector, static_cast<BYTE*>(buffer->rawPtr()),
               buffer->size(), encrypt);
}

// --- test seam -------------------------------------------------------------------------

namespace testonly {

void BlowfishCFB64(const void* key, UINT32 keyLength, const BYTE iv[8], void* data,
                   UINT32 length, bool encrypt) {
  if (key == nullptr || keyLength == 0 || keyLength > kMaxKeyBytes || iv == nullptr ||
      data == nullptr || length == 0) {
    throw EncryptionException(2);
  }
  ContextPtr keyed = newKeyedContext(static_cast<const BYTE*>(key), keyLength);
  cryptInPlace(keyed.get(), iv, static_cast<BYTE*>(data), length, encrypt);
}

}  // namespace testonly

}  // namespace VyrSystem
