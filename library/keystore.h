// Encrypted key stores: named XML fragments kept in one BinXML document, each
// encrypted under one passphrase, with a check value that tells a right
// passphrase from a wrong one.
//
// The document (and the whole content of its file, in the BinXML byte form):
//   "KeyStore"               the root, no value
//     "litmus"               the check value: the 8 bytes "VyrData\0"
//                            encrypted, held as a string up to (not including)
//                            the first zero byte among them
//     "Key" ...              one per stored key, in the order they were added
//       "key"    string      the key's name
//       "value"  binary      the key node's XML text and its zero byte,
//                            encrypted (same length)
//
// A check value whose first seven encrypted bytes hold a zero byte could not
// be told from a cut-short one as a string, and its store would never open
// again; for such a key the "litmus" node is binary and holds all 8 encrypted
// bytes. Both forms are read.
//
// Every operation reports failure by its result (false, or an empty pointer)
// and lets no exception out. A store is closed until newKeyStore or fromFile
// succeeds. Changes live in memory until tofile, which replaces the file
// atomically (a failure leaves the previous file intact); a new file is
// created readable and writable by its owner only, and a replaced one keeps
// its permission bits.
//
// The store's own plaintext buffers (decrypted values, the XML texts it
// encrypts or parses) are wiped before they are released; the working
// buffers libxml2 uses to print and parse a node are beyond its reach. The
// XML node that keyFind returns is the secret itself: its owner decides how
// long it lives.
//
// Not synchronised: one thread at a time. Copies of a store share its cipher
// and its document, so they count as the same store.
#ifndef VYRSYSTEM_KEYSTORE_H
#define VYRSYSTEM_KEYSTORE_H

#include "binxml.h"
#include "cstring.h"
#include "encryption.h"
#include "types.h"
#include "xml.h"

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>

namespace VyrSystem {

class VYR_API BaseKeyStore {
 public:
  // Closed, no path, no cipher, no document.
  BaseKeyStore();
  BaseKeyStore(const BaseKeyStore& other) = default;
  BaseKeyStore& operator=(const BaseKeyStore& other) = default;
  virtual ~BaseKeyStore();

  // A new, empty store under cipher, with no file of its own (tofile() then
  // needs a path). False without a cipher or when encryption fails; the store
  // is then closed.
  bool newKeyStore(const boost::shared_ptr<EncryptDecrypt>& cipher);
  // Reads the store in path and checks that cipher's key is the store's.
  // False (store closed) for an empty path, no cipher, a missing or malformed
  // file, and a wrong key alike.
  bool fromFile(const cstring& path, const boost::shared_ptr<EncryptDecrypt>& cipher);
  // Writes the store to path, replacing any file there. The kept path does
  // not change.
  bool tofile(const cstring& path);
  // Writes the store to the file it was read from; false when it was made
  // new.
  bool tofile();

  // Stores node's XML under name: the first entry of that name is replaced
  // in place; with none, a new entry goes after all others when create is
  // set, else false. False for an empty name or no node.
  bool keyUpdate(const cstring& name, const boost::intrusive_ptr<XMLNode>& node, bool create);
  // The root node of a fresh document parsed from the first entry of that
  // name; empty when there is none or it cannot be decrypted and parsed.
  boost::intrusive_ptr<XMLNode> keyFind(const cstring& name);
  // Removes the first entry of that name; false when there is none.
  bool keyRemove(const cstring& name);
  // Re-encrypts every entry and the check value under a new passphrase, in
  // memory (call tofile to keep it). False, with nothing changed, when the
  // store is closed, passphrase is empty, the check value does not match the
  // current key or an entry has no encrypted value. Should re-encryption fail
  // after the cipher took the new key (the cipher or the heap gave out), the
  // store closes: its document no longer matches any key the cipher holds.
  bool passphraseChange(const cstring& passphrase);

 private:
  bool _litmusMatches(const BinXML::Ptr& root);
  void _appendLitmus(const BinXML::Ptr& root);
  BinXML::Ptr _findEntry(const cstring& name) const;
  void _reset() noexcept;
  // Opens the store on the document made with cipher (already the store's
  // cipher when it runs), kept for path; a document that is missing or
  // throws leaves the store closed and empty.
  bool _open(const cstring& path, const boost::shared_ptr<EncryptDecrypt>& cipher,
             const std::function<BinXML::Ptr()>& document);

  bool m_open;
  cstring m_path;
  boost::shared_ptr<EncryptDecrypt> m_cipher;
  BinXML::Ptr m_document;
};

// A key store with its own Blowfish cipher, keyed from a passphrase.
class VYR_API BlowFishKeyStore {
 public:
  BlowFishKeyStore();
  virtual ~BlowFishKeyStore();

  // newKeyStore / fromFile of BaseKeyStore under a cipher keyed from
  // passphrase; false for an empty passphrase. Each takes a freshly keyed
  // cipher, so a copy of this store made earlier keeps the key that matches
  // its document, and a wrong passphrase disturbs no one.
  bool newKeyStore(const cstring& passphrase);
  bool fromFile(const cstring& path, const cstring& passphrase);

  bool tofile();
  bool tofile(const cstring& path);
  bool keyUpdate(const cstring& name, const boost::intrusive_ptr<XMLNode>& node, bool create);
  boost::intrusive_ptr<XMLNode> keyFind(const cstring& name);
  bool keyRemove(const cstring& name);
  bool passphraseChange(const cstring& passphrase);

 private:
  boost::shared_ptr<EncryptDecrypt> _keyedCipher(const cstring& passphrase);

  boost::shared_ptr<EncryptDecrypt> m_cipher;
  BaseKeyStore m_store;
};

}  // namespace VyrSystem

#endif
