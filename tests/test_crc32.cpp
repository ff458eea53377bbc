/*
 * Tests the running CRC-32 class and the MD5, SHA-1 and X.509 helpers from crc32.h. CRC32 results
 * are checked against fixed values and against zlib's crc32 over random buffers cut into random
 * pieces, which shows that successive update calls chain into one value. The digest tests compare
 * upper-case hex text from both the pointer-and-length form and the cstring form. All certificate
 * tests share one key pair that GeneratedPair creates once per binary, in a fresh temporary
 * directory, over files that were filled beforehand. The tests that expect a refusal write only to
 * other paths, so they leave that pair alone. Failures are checked by the error code of the thrown
 * EncryptionException and, where a message is printed, by the captured stderr text.
 */
#include "crc32.h"
#include "errdefs.h"
#include "error_code.h"
#include "hex_bytes.h"
#include "output_capture.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace VyrSystem;

namespace {

// Runs the whole text through one update call on a fresh CRC32, so any result here is for a single
// piece.
UINT32 crcOf(const std::string& text)
{
    CRC32 crc;
    crc.update(text.data(), static_cast<UINT32>(text.size()));
    return crc.CRC();
}

// ---------------------------------------------------------------- CRC32

struct KnownCRC {
    const char* text;
    UINT32 crc;
};

TEST(CRC32Test, KnownValuesOfTheStandardCRC)
{
    // The four inputs cover a nine-digit string, one byte, three bytes and a longer sentence. The
    // pieces test below covers lengths up to 70000 bytes.
    const KnownCRC cases[] = {
        {"123456789", 0xCBF43926u},
        {"a", 0xE8B7BE43u},
        {"abc", 0x352441C2u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const KnownCRC& c : cases)
        EXPECT_EQ(crcOf(c.text), c.crc) << c.text;
}

TEST(CRC32Test, PiecesGiveTheValueOfTheWholeAgainstZlib)
{
    // A fixed seed makes every round reproducible: a failing round number in the message names the
    // same buffer on every run.
    std::mt19937 rng(20261212);
    for (int round = 0; round < 200; ++round) {
        std::vector<char> buffer(std::uniform_int_distribution<size_t>(1, 70000)(rng));
        for (char& b : buffer)
            b = static_cast<char>(rng());
        // zlib's crc32 started from 0 is the reference value for the whole buffer in one call.
        const UINT32 expected = static_cast<UINT32>(
            crc32(0L, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(buffer.size())));

        // Split at random points, with empty pieces allowed.
        CRC32 crc;
        size_t pos = 0;
        while (pos < buffer.size()) {
            // A piece runs from 0 to everything that is left, so empty updates and single
            // whole-buffer updates both occur. The loop ends once a piece reaches the end of the
            // buffer.
            size_t piece = std::uniform_int_distribution<size_t>(0, buffer.size() - pos)(rng);
            crc.update(buffer.data() + pos, static_cast<UINT32>(piece));
            pos += piece;
        }
        // ASSERT stops at the first bad round, so one fault does not flood the output with up to
        // 200 failures.
        ASSERT_EQ(crc.CRC(), expected) << "round " << round << ", " << buffer.size() << " bytes";
    }
}

TEST(CRC32Test, ResetEmptyUpdateAndNullData)
{
    CRC32 crc;
    // A fresh object already reports 0, the same value that reset gives back later.
    EXPECT_EQ(crc.CRC(), 0u);
    crc.update("123456789", 9);
    // A zero length is a no-op even with a non-null pointer: the value stays that of "123456789".
    crc.update("ignored", 0);
    EXPECT_EQ(crc.CRC(), 0xCBF43926u);
    // A null pointer with a non-zero length is rejected with code 2, and the value from before the
    // call is kept.
    EXPECT_EQ(errorCodeOf<EncryptionException>([&] { crc.update(nullptr, 4); }), 2);
    EXPECT_EQ(crc.CRC(), 0xCBF43926u);
    crc.reset();
    EXPECT_EQ(crc.CRC(), 0u);
    crc.update("abc", 3);
    EXPECT_EQ(crc.CRC(), 0x352441C2u);
}

TEST(CRC32Test, CopiesAreIndependentValues)
{
    // Copying carries the running state along. The copy continues from "1234", so adding "56789"
    // yields the value for "123456789".
    CRC32 first;
    first.update("1234", 4);
    CRC32 second(first);
    second.update("56789", 5);
    EXPECT_EQ(second.CRC(), 0xCBF43926u);
    CRC32 third;
    third.update("abc", 3);
    // Assignment replaces third's own "abc" state completely, not merging it.
    third = second;
    EXPECT_EQ(third.CRC(), 0xCBF43926u);
    // Resetting the assigned object must not touch second, and first is still at "1234" after
    // second's updates.
    third.reset();
    EXPECT_EQ(second.CRC(), 0xCBF43926u);
    first.update("56789", 5);
    EXPECT_EQ(first.CRC(), 0xCBF43926u);
}

// ---------------------------------------------------------------- digests

struct KnownDigest {
    std::string text;
    const char* md5;
    const char* sha1;
};

TEST(DigestTest, KnownDigestsInUpperCaseHex)
{
    // MD5 gives 32 hex digits and SHA-1 gives 40, both expected in upper case.
    const KnownDigest cases[] = {
        {"abc", "900150983CD24FB0D6963F7D28E17F72", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215EF0796A20BCAAAE116D3876C664A",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        // Bytes after a zero byte are part of the input of the pointer forms.
        {std::string("a\0b", 3), "70350F6027BCE3713F6B76473084309B", "4A3DEC2D1F8245280855C42DB0EE4239F917FDB8"},
    };
    for (const KnownDigest& c : cases) {
        const UINT32 n = static_cast<UINT32>(c.text.size());
        EXPECT_STREQ(GenerateMD5Digest(c.text.data(), n).c_str(), c.md5) << c.text;
        EXPECT_STREQ(GenerateSHA1Digest(c.text.data(), n).c_str(), c.sha1) << c.text;
        // cstring(text, 0) stops at the first zero byte, so the cstring forms are compared only
        // for texts that hold no zero byte.
        if (c.text.find('\0') == std::string::npos) {
            cstring text(c.text.c_str(), 0);
            EXPECT_STREQ(GenerateMD5Digest(text).c_str(), c.md5) << c.text;
            EXPECT_STREQ(GenerateSHA1Digest(text).c_str(), c.sha1) << c.text;
        }
    }
}

TEST(DigestTest, EmptyOrNullInputThrowsTwo)
{
    // A default cstring, a null pointer and a zero length all count as empty input and throw code
    // 2. No digest of empty data is produced.
    const cstring empty;
    EXPECT_EQ(errorCodeOf<EncryptionException>([&] { GenerateMD5Digest(empty); }), 2);
    EXPECT_EQ(errorCodeOf<EncryptionException>([&] { GenerateSHA1Digest(empty); }), 2);
    EXPECT_EQ(errorCodeOf<EncryptionException>([] { GenerateMD5Digest(nullptr, 3); }), 2);
    EXPECT_EQ(errorCodeOf<EncryptionException>([] { GenerateSHA1Digest(nullptr, 3); }), 2);
    EXPECT_EQ(errorCodeOf<EncryptionException>([] { GenerateMD5Digest("abc", 0); }), 2);
    EXPECT_EQ(errorCodeOf<EncryptionException>([] { GenerateSHA1Digest("abc", 0); }), 2);
}

// ---------------------------------------------------------------- certificates

struct X509Free {
    // Deleters let unique_ptr release OpenSSL objects on every return path of the tests.
    void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> readCertificate(const std::string& path)
{
    // Returns null both when the file cannot be opened and when it holds no PEM certificate, so
    // callers cannot tell the two apart.
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return nullptr;
    // The parsed certificate does not depend on the FILE, so the file is closed before the pointer
    // is returned.
    std::unique_ptr<X509, X509Free> cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

std::unique_ptr<EVP_PKEY, PKeyFree> readPrivateKey(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return nullptr;
    std::unique_ptr<EVP_PKEY, PKeyFree> key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return key;
}

std::string nameEntry(X509_NAME* name, int nid)
{
    char text[256] = {0};
    // A name without that entry gives a negative result and the marker text, so a failed check
    // shows "<missing>" rather than an empty string.
    if (X509_NAME_get_text_by_NID(name, nid, text, sizeof text) < 0)
        return "<missing>";
    return text;
}

// Generating a 2048-bit key takes a noticeable time, so the whole binary
// shares one pair, written into a fresh directory.
class GeneratedPair : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the six X's in place, so the array must be writable and is read back as
        // the directory name.
        char pattern[] = "/tmp/vyr_crc32_XXXXXX";
        // ASSERT inside this static function only ends the setup early. The suite's tests then
        // fail when they cannot read the files.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        certPath = directory + "/x509.pem";
        keyPath = directory + "/privkey.pem";
        // Both files exist already, each longer than what replaces it. A key
        // file left world-readable by someone else must not stay so.
        std::ofstream(keyPath) << oldContent();
        std::ofstream(certPath) << oldContent();
        // The key file starts out 0644, so the 0600 check later shows that generation tightens an
        // existing file's mode.
        ASSERT_EQ(chmod(keyPath.c_str(), 0644), 0);
        // The key pair is generated only once, here. Every test of the suite reads these two
        // paths.
        X509GenerateFiles(cstring(certPath.c_str(), 0), cstring(keyPath.c_str(), 0));
    }

    static void TearDownTestSuite()
    {
        std::remove(certPath.c_str());
        std::remove(keyPath.c_str());
        // other.pem is the key written by the /dev/full case, and empty.pem comes from the
        // certificate-less test. rmdir succeeds only once all of these are gone.
        std::remove((directory + "/other.pem").c_str());
        std::remove((directory + "/empty.pem").c_str());
        rmdir(directory.c_str());
    }

    // Far longer than a 2048-bit key or certificate in PEM.
    static std::string oldContent()
    {
        std::string text;
        // Whole 12-byte lines are added until the size reaches 16384, which gives 1366 lines or
        // 16392 bytes.
        while (text.size() < 16384)
            text += "old content\n";
        return text;
    }

    static std::string wholeFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        // Reads in binary so the footer and size checks see the exact bytes on disk.
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static std::string directory;
    static std::string certPath;
    static std::string keyPath;
};

// Static members need one definition outside the class. They are empty until SetUpTestSuite fills
// them.
std::string GeneratedPair::directory;
std::string GeneratedPair::certPath;
std::string GeneratedPair::keyPath;

TEST_F(GeneratedPair, CertificateFields)
{
    auto cert = readCertificate(certPath);
    ASSERT_TRUE(cert);
    // X509_get_version counts from zero, so 2 is a version 3 certificate.
    EXPECT_EQ(X509_get_version(cert.get()), 2);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 0);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    EXPECT_EQ(nameEntry(subject, NID_countryName), "UN");
    EXPECT_EQ(nameEntry(subject, NID_commonName), "Unknown");
    // Equal subject and issuer names mark the certificate as issued by itself.
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
    // A result of -1 means notAfter lies before the current time.
    EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(cert.get()), nullptr), -1);
    int days = -1, seconds = -1;
    // A zero difference in days and seconds means notBefore and notAfter are the same instant.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
    EXPECT_EQ(days, 0);
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha1WithRSAEncryption);

    // The get0 call keeps ownership with the certificate, so this key is not freed here, unlike
    // the exponent below.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    BIGNUM* exponent = nullptr;
    // EVP_PKEY_get_bn_param allocates the BIGNUM, which is why BN_free follows the check.
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    BN_free(exponent);
    // Self-signed: the certificate verifies under its own key.
    EXPECT_EQ(X509_verify(cert.get(), key), 1);
}

TEST_F(GeneratedPair, KeyMatchesCertificateAndIsPrivate)
{
    auto cert = readCertificate(certPath);
    auto key = readPrivateKey(keyPath);
    ASSERT_TRUE(cert);
    ASSERT_TRUE(key);
    // A result of 1 shows that the key file holds the private half of the certificate's key.
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

    struct stat info;
    ASSERT_EQ(stat(keyPath.c_str(), &info), 0);
    // The mode was set to 0644 before generation, so 0600 here shows the existing file was
    // restricted.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(GeneratedPair, LongerFilesWrittenOverEndAtTheNewPEMFooter)
{
    // The paths are references to the static members, which SetUpTestSuite has filled before any
    // test runs.
    const struct {
        const std::string& path;
        const char* footer;
    } files[] = {
        {keyPath, "-----END PRIVATE KEY-----\n"},
        {certPath, "-----END CERTIFICATE-----\n"},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        const std::string text = wholeFile(file.path);
        // Guards the substr below, which would throw on a file shorter than the footer.
        ASSERT_GE(text.size(), std::strlen(file.footer));
        EXPECT_EQ(text.substr(text.size() - std::strlen(file.footer)), file.footer);
        // The old content was over 16000 bytes, longer than either new file, so any remaining
        // trace would show the file was not truncated.
        EXPECT_EQ(text.find("old content"), std::string::npos);
    }
}

TEST_F(GeneratedPair, PublicKeyTextIsTheDEROfTheRSAKey)
{
    cstring text = X509PublicKey(cstring(certPath.c_str(), 0));
    // 540 characters are two hex digits for each of the 270 DER bytes checked below.
    ASSERT_EQ(text.length(), 540u);
    EXPECT_EQ(std::string(text.c_str()).substr(0, 16), "3082010A02820101");

    // The same bytes OpenSSL encodes from the certificate itself.
    auto cert = readCertificate(certPath);
    ASSERT_TRUE(cert);
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_PublicKey allocates the buffer itself. It is released with
    // OPENSSL_free after conversion.
    int length = i2d_PublicKey(X509_get0_pubkey(cert.get()), &der);
    ASSERT_EQ(length, 270);
    const std::string expected = toHex(der, static_cast<size_t>(length), true);
    OPENSSL_free(der);
    EXPECT_EQ(std::string(text.c_str()), expected);
}

TEST_F(GeneratedPair, PublicKeyOfFilesWithoutACertificate)
{
    const std::string noCertificate = directory + "/empty.pem";
    std::ofstream(noCertificate) << "not a certificate\n";
    // A readable file with no certificate gives empty text rather than an exception.
    EXPECT_TRUE(X509PublicKey(cstring(noCertificate.c_str(), 0)).empty());
    // The private key file is PEM, but holds no certificate.
    EXPECT_TRUE(X509PublicKey(cstring(keyPath.c_str(), 0)).empty());

    const std::string missing = directory + "/missing.pem";
    // A file that cannot be opened gives 1105, while an empty path is rejected with 2 below.
    EXPECT_EQ(errorCodeOf<EncryptionException>([&] { X509PublicKey(cstring(missing.c_str(), 0)); }), 1105);
    EXPECT_EQ(errorCodeOf<EncryptionException>([] { X509PublicKey(cstring()); }), 2);
}

TEST_F(GeneratedPair, EmptyPathsThrowTwoBeforeAnyWork)
{
    const cstring path((directory + "/other.pem").c_str(), 0);
    EXPECT_EQ(errorCodeOf<EncryptionException>([&] { X509GenerateFiles(cstring(), path); }), 2);
    EXPECT_EQ(errorCodeOf<EncryptionException>([&] { X509GenerateFiles(path, cstring()); }), 2);
    // other.pem must still be absent, which shows that the empty-path check runs before any file
    // is created.
    EXPECT_NE(access((directory + "/other.pem").c_str(), F_OK), 0);
}

TEST_F(GeneratedPair, AKeyPathThatNamesNoRegularFileIsRefusedAndLeftAsItWas)
{
    const std::string fifo = directory + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // A reader, so that the pipe would take a key written into it.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string link = directory + "/null-link";
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    const std::string cert = directory + "/refused.pem";

    // /dev/null, a symlink to it, and a FIFO all exist, but none of them is a regular file.
    for (const std::string& key : {std::string("/dev/null"), link, fifo}) {
        SCOPED_TRACE(key);
        struct stat before;
        ASSERT_EQ(stat(key.c_str(), &before), 0);
        OutputCapture capture(stderr);
        EXPECT_EQ(errorCodeOf<EncryptionException>([&] {
            X509GenerateFiles(cstring(cert.c_str(), 0), cstring(key.c_str(), 0));
        }),
            1105);
        // The message names the path and the system error text, followed by the code and a CRLF
        // ending.
        EXPECT_EQ("X509GenerateFiles :: Cannot write the private key file " + key + ": Invalid argument [1105] \r\n",
                  capture.finish());
        struct stat after;
        ASSERT_EQ(stat(key.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // If the call did change the mode, it is put back so that the next path and the rest of
        // the system start as before.
        if (after.st_mode != before.st_mode)
            chmod(key.c_str(), before.st_mode & 07777);
        EXPECT_NE(access(cert.c_str(), F_OK), 0) << "nothing is written after a refused key";
    }
    char byte;
    // Zero bytes at end of file, or -1 with no data on the non-blocking pipe, both mean no key
    // bytes reached the FIFO.
    EXPECT_LE(read(reader, &byte, 1), 0) << "no key went into the pipe";
    close(reader);
    std::remove(fifo.c_str());
    std::remove(link.c_str());
    std::remove(cert.c_str());
}

TEST_F(GeneratedPair, UnwritableFilesThrow1105AndSayWhichAndWhy)
{
    // Key file in a missing directory: nothing is written at all.
    const std::string missingKey = directory + "/no/such/key.pem";
    const std::string otherCert = directory + "/other.pem";
    {
        OutputCapture capture(stderr);
        EXPECT_EQ(errorCodeOf<EncryptionException>([&] {
            X509GenerateFiles(cstring(otherCert.c_str(), 0), cstring(missingKey.c_str(), 0));
        }),
            1105);
        EXPECT_EQ("X509GenerateFiles :: Cannot write the private key file " + missingKey +
                      ": No such file or directory [1105] \r\n",
                  capture.finish());
    }
    // The key is written first, so its failure leaves the certificate path uncreated.
    EXPECT_NE(access(otherCert.c_str(), F_OK), 0);

    // A certificate that cannot be written out (the device is full) is
    // reported, not lost at close.
    if (access("/dev/full", W_OK) == 0) {
        // This is the same other.pem path that TearDownTestSuite removes.
        const std::string otherKey = directory + "/other.pem";
        OutputCapture capture(stderr);
        EXPECT_EQ(errorCodeOf<EncryptionException>([&] {
            X509GenerateFiles(cstring("/dev/full"), cstring(otherKey.c_str(), 0));
        }),
            1105);
        EXPECT_EQ("X509GenerateFiles :: Cannot write the certificate file /dev/full: No space left on device [1105] \r\n",
                  capture.finish());
        // The key was written before the certificate.
        EXPECT_TRUE(readPrivateKey(otherKey));
    }
}

}  // namespace
