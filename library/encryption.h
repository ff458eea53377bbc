// Symmetric encryption of byte buffers in place: a small interface and its one
// implementation, Blowfish in 64-bit cipher-feedback mode.
//
// CFB_Blowfish turns a passphrase into a Blowfish key (the passphrase's bytes
// followed by one fixed suffix byte) and encrypts every buffer from the same
// fixed 8-byte initialisation vector with the feedback position at 0. Each
// call therefore stands alone: equal plaintexts under one key give equal
// ciphertexts, and a buffer keeps its length (a stream mode, no padding).
// Both constants are part of the key store format: changing either makes
// every existing store unreadable.
//
// As with every Blowfish key, only the first 72 bytes of passphrase + suffix
// shape the key: passphrases that agree in their first 72 bytes are the same
// key, and the suffix counts only for passphrases of at most 71 bytes.
//
// The cipher itself comes from OpenSSL's legacy provider (Debian's libssl3
// ships it), loaded into a library context of its own so that the process's
// default OpenSSL context is left exactly as the host configured it.
#ifndef VYRSYSTEM_ENCRYPTION_H
#define VYRSYSTEM_ENCRYPTION_H

#include "cstring.h"
#include "types.h"

#include <boost/shared_ptr.hpp>

struct evp_cipher_ctx_st;

namespace VyrSystem {

class Mem;

// A keyed transformation of whole buffers in place. Always held by a
// boost::shared_ptr<EncryptDecrypt> made from the concrete type.
//
// Implementations used by a key store must make SetKey all-or-nothing: when
// it throws, the previous key stays in force.
class VYR_API EncryptDecrypt {
 public:
  virtual void SetKey(const cstring& passphrase) = 0;
  virtual void Encrypt_Block(boost::shared_ptr<Mem>& buffer) = 0;
  virtual void Decrypt_Block(boost::shared_ptr<Mem>& buffer) = 0;
  virtual ~EncryptDecrypt();
};

// Blowfish-CFB64 with a key made from a passphrase. One thread at a time.
class VYR_API CFB_Blowfish : public EncryptDecrypt {
 public:
  // The byte appended to the passphrase before the key schedule is built.
  static const BYTE KeySuffix;
  // The initialisation vector every call starts from.
  static const BYTE InitialisationVector[8];

  // No key yet: Encrypt_Block / Decrypt_Block throw until SetKey succeeds.
  CFB_Blowfish();
  // Copies carry their own copy of the key schedule.
  CFB_Blowfish(const CFB_Blowfish& other);
  CFB_Blowfish& operator=(const CFB_Blowfish& other);
  // The key schedule is wiped as it is released.
  ~CFB_Blowfish() override;

  static boost::shared_ptr<EncryptDecrypt> newEncryptDecryptPtr();

  // Builds the key schedule from passphrase + KeySuffix. EncryptionException
  // 2 for an empty passphrase, -1 when OpenSSL cannot provide the cipher; in
  // both cases the previous key stays in force.
  void SetKey(const cstring& passphrase) override;
  // The whole buffer, in place. EncryptionException 2 for a null or empty
  // buffer, -1 before any key was set or when OpenSSL fails.
  void Encrypt_Block(boost::shared_ptr<Mem>& buffer) override;
  void Decrypt_Block(boost::shared_ptr<Mem>& buffer) override;

 private:
  void _crypt(boost::shared_ptr<Mem>& buffer, bool encrypt);

  // The keyed OpenSSL context: the Blowfish key schedule lives inside it.
  evp_cipher_ctx_st* m_keyed;
};

// TEST USE ONLY: Blowfish-CFB64 over length bytes at data, in place, under a
// raw key of 1 to 72 bytes and the given initialisation vector, with the
// feedback position at 0. It lets tests check the cipher against published
// vectors whose keys and vectors are not of the passphrase form. Throws
// EncryptionException as CFB_Blowfish does.
namespace testonly {
VYR_API void BlowfishCFB64(const void* key, UINT32 keyLength, const BYTE iv[8], void* data,
                           UINT32 length, bool encrypt);
}  // namespace testonly

}  // namespace VyrSystem

#endif
