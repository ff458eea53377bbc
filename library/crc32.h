// Frame checksums, hexadecimal digests, and the self-signed certificate and
// key files the TLS layer loads.
#ifndef VYRSYSTEM_CRC32_H
#define VYRSYSTEM_CRC32_H

#include "types.h"
#include "cstring.h"

struct ssl_st;

namespace VyrSystem {

// CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320), the checksum of
// every frame body. Each update() conditions the value on the way in and out,
// so a buffer fed in pieces gives the same value as the buffer fed whole.
class VYR_API CRC32 {
public:
    CRC32();
    ~CRC32();
    CRC32(const CRC32& other) = default;
    CRC32& operator=(const CRC32& other);

    void reset();
    // Throws EncryptionException 2 for null data; a count of 0 changes nothing.
    void update(const char* data, UINT32 n);
    UINT32 CRC() const;

private:
    UINT32 crc;
};

// Upper-case hexadecimal digests. Null data or a count of 0 throws
// EncryptionException 2.
VYR_API cstring GenerateMD5Digest(const char* data, UINT32 n);
VYR_API cstring GenerateMD5Digest(const cstring& text);
VYR_API cstring GenerateSHA1Digest(const cstring& text);
VYR_API cstring GenerateSHA1Digest(const char* data, UINT32 n);

// Writes a new 2048-bit RSA key (mode 0600, unencrypted PEM) to keyPath, then
// a self-signed certificate for it to certPath. Throws EncryptionException:
// 2 for an empty path, 1101..1104 for the key and certificate steps, 1105
// when a file cannot be written (after one error line naming the file and
// the system's reason).
VYR_API void X509GenerateFiles(const cstring& certPath, const cstring& keyPath);

// Upper-case hexadecimal DER (PKCS#1 RSAPublicKey) of the RSA key in a PEM
// certificate file; the empty text when the file holds no certificate or its
// key is not RSA. Throws EncryptionException 2 for an empty path, 1105 when
// the file cannot be opened.
VYR_API cstring X509PublicKey(const cstring& certPath);

// The same for the certificate the peer of a TLS connection presented; the
// empty text when it presented none.
VYR_API cstring SSLExtractRSAPubkey(ssl_st* ssl);

}  // namespace VyrSystem

#endif
