/*
 * Computes the running CRC-32 of frame bodies through zlib, hexadecimal digests through OpenSSL's
 * one-shot EVP_Digest, and makes or reads self-signed RSA certificate and key files.
 * X509GenerateFiles creates a certificate, generates the key, fills and signs the certificate,
 * then writes the key file and the certificate file. Each file goes through writePEMFile, which
 * opens it with X509OpenFile and reports a failed open, write or close with the system's reason.
 * Every OpenSSL object and stream is held by a unique_ptr with its own deleter, so each thrown
 * EncryptionException releases what was made so far.
 */
#include "crc32.h"

#include "errdefs.h"
#include "util.h"
#include "util_internal.h"
#include "verbose.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace VyrSystem {

// Platform layer (crc32_posix.cpp).
enum class X509FileUse { Read, WriteCertificate, WritePrivateKey };
// Returns null with errno set when the file cannot be opened; writePEMFile passes that errno on to
// the error line.
__attribute__((visibility("hidden"))) FILE* X509OpenFile(const char* path, X509FileUse use);

namespace {

// The modulus size generateRSAKey asks for.
const int kRSAKeyBits = 2048;

struct PKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
struct OpenSSLBufferDeleter {
    void operator()(unsigned char* buffer) const { OPENSSL_free(buffer); }
};

// Each pointer frees through the matching OpenSSL or C call, so early returns and throws leave
// nothing allocated.
typedef std::unique_ptr<EVP_PKEY, PKeyDeleter> PKeyPtr;
typedef std::unique_ptr<X509, X509Deleter> X509Ptr;
typedef std::unique_ptr<FILE, FileCloser> FilePtr;
typedef std::unique_ptr<unsigned char, OpenSSLBufferDeleter> OpenSSLBuffer;

cstring hexDigest(const EVP_MD* type, const char* data, UINT32 n)
{
    if (data == nullptr || n == 0)
        throw EncryptionException(2);
    // EVP_MAX_MD_SIZE holds the longest digest OpenSSL makes; EVP_Digest sets length to the real
    // digest size, and only that many bytes are encoded.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, n, digest, &length, type, nullptr) != 1)
        throw EncryptionException(-1);
    return HexEncode(digest, length);
}

// Hex of the PKCS#1 encoding of an RSA key; the empty text for any other key.
// OpenSSL sizes the encoding itself: the key's owner chose its length.
cstring hexRSAPublicKey(EVP_PKEY* key)
{
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return cstring();
    unsigned char* encoded = nullptr;
    // With encoded null, i2d_PublicKey allocates the buffer itself; owner takes it at once so it
    // is freed on every return below, the failing ones included.
    int length = i2d_PublicKey(key, &encoded);
    OpenSSLBuffer owner(encoded);
    if (length <= 0 || encoded == nullptr)
        return cstring();
    return HexEncode(encoded, static_cast<UINT32>(length));
}

PKeyPtr generateRSAKey()
{
    // The bit count is passed as size_t because the RSA form of EVP_PKEY_Q_keygen reads it as a
    // variadic size_t argument.
    PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kRSAKeyBits)));
    if (!key)
        throw EncryptionException(1103);
    return key;
}

void setSelfSignedFields(X509* cert, EVP_PKEY* key)
{
    X509_NAME* name = X509_get_subject_name(cert);
    // Version 2 is X.509 v3, since versions count from 0. The issuer is set to the subject name
    // just filled in, which makes the certificate self-signed. The && chain stops at the first
    // call that fails.
    bool ok = X509_set_version(cert, 2) == 1
        && ASN1_INTEGER_set(X509_get_serialNumber(cert), 0) == 1
        // A zero-length validity: peers never verify these certificates.
        && X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr
        && X509_gmtime_adj(X509_getm_notAfter(cert), 0) != nullptr
        && X509_set_pubkey(cert, key) == 1
        && X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
               reinterpret_cast<const unsigned char*>("UN"), -1, -1, 0) == 1
        && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
               reinterpret_cast<const unsigned char*>("Unknown"), -1, -1, 0) == 1
        && X509_set_issuer_name(cert, name) == 1;
    if (!ok)
        throw EncryptionException(1102);
}

// A key or certificate file that cannot be written: one line names it and
// the system's reason, whether or not the error-code table is loaded.
[[noreturn]] void refuseOutputFile(const char* what, const cstring& path, int error)
{
    // console() may yield no logger; the exception is thrown either way. An errno of 0 is reported
    // as EIO, so the line always carries a reason.
    if (auto log = console())
        log->error("X509GenerateFiles", 1105, "Cannot write the %s file %s: %s", what, path.c_str(),
                   SystemErrorText(error != 0 ? error : EIO).c_str());
    throw EncryptionException(1105);
}

template <typename Write>
void writePEMFile(const char* what, const cstring& path, X509FileUse use, Write write)
{
    FilePtr file(X509OpenFile(path.c_str(), use));
    if (!file)
        refuseOutputFile(what, path, errno);
    // Cleared so that a write which fails without setting errno reaches refuseOutputFile as 0 and
    // is reported as EIO.
    errno = 0;
    if (!write(file.get()))
        refuseOutputFile(what, path, errno);
    // The stream is released before fclose so the FilePtr cannot close it a second time. fclose
    // flushes buffered output, so a late write error surfaces here.
    if (std::fclose(file.release()) != 0)
        refuseOutputFile(what, path, errno);
}

void writePrivateKeyFile(const cstring& path, EVP_PKEY* key)
{
    writePEMFile("private key", path, X509FileUse::WritePrivateKey, [key](FILE* file) {
        return PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

void writeCertificateFile(const cstring& path, X509* cert)
{
    writePEMFile("certificate", path, X509FileUse::WriteCertificate,
                 [cert](FILE* file) { return PEM_write_X509(file, cert) == 1; });
}

}  // namespace

// A value of 0 is zlib's starting CRC, so update() can pass crc straight to crc32_z for the first
// piece.
CRC32::CRC32() : crc(0) {}

CRC32::~CRC32() = default;

CRC32& CRC32::operator=(const CRC32& other)
{
    crc = other.crc;
    return *this;
}

void CRC32::reset()
{
    crc = 0;
}

void CRC32::update(const char* data, UINT32 n)
{
    if (data == nullptr)
        throw EncryptionException(2);
    if (n == 0)
        return;
    // zlib computes the same reflected CRC-32 with a constant, sliced table.
    crc = static_cast<UINT32>(crc32_z(crc, reinterpret_cast<const Bytef*>(data), n));
}

UINT32 CRC32::CRC() const
{
    return crc;
}

cstring GenerateMD5Digest(const char* data, UINT32 n)
{
    return hexDigest(EVP_md5(), data, n);
}

cstring GenerateMD5Digest(const cstring& text)
{
    return hexDigest(EVP_md5(), text.c_str(), text.length());
}

cstring GenerateSHA1Digest(const cstring& text)
{
    return hexDigest(EVP_sha1(), text.c_str(), text.length());
}

cstring GenerateSHA1Digest(const char* data, UINT32 n)
{
    return hexDigest(EVP_sha1(), data, n);
}

void X509GenerateFiles(const cstring& certPath, const cstring& keyPath)
{
    if (certPath.empty() || keyPath.empty())
        throw EncryptionException(2);
    X509Ptr cert(X509_new());
    if (!cert)
        throw EncryptionException(1102);
    PKeyPtr key = generateRSAKey();
    setSelfSignedFields(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha1()) == 0)
        throw EncryptionException(1104);
    // The key file is written first; when it cannot be written the call throws before the
    // certificate path is touched.
    writePrivateKeyFile(keyPath, key.get());
    writeCertificateFile(certPath, cert.get());
}

cstring X509PublicKey(const cstring& certPath)
{
    if (certPath.empty())
        throw EncryptionException(2);
    FilePtr file(X509OpenFile(certPath.c_str(), X509FileUse::Read));
    if (!file)
        throw EncryptionException(1105);
    X509Ptr cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        // A file without a certificate is an answer, not an error: leave no
        // trace on this thread's error queue.
        ERR_clear_error();
        return cstring();
    }
    // X509_get0_pubkey lends the key without a new reference, so it is used while cert still owns
    // it.
    return hexRSAPublicKey(X509_get0_pubkey(cert.get()));
}

cstring SSLExtractRSAPubkey(ssl_st* ssl)
{
    if (ssl == nullptr)
        return cstring();
    // SSL_get1_peer_certificate adds a reference, which the X509Ptr gives back.
    X509Ptr cert(SSL_get1_peer_certificate(ssl));
    if (!cert)
        return cstring();
    return hexRSAPublicKey(X509_get0_pubkey(cert.get()));
}

}  // namespace VyrSystem
