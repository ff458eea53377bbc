#include "sslsocket.h"

#include "crc32.h"
#include "errdefs.h"
#include "files.h"
#include "socket.h"
#include "thread_common.h"
#include "util.h"
#include "util_internal.h"
#include "verbose.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <climits>
#include <memory>

namespace VyrSystem {

// Platform layer (sslsocket_posix.cpp).
__attribute__((visibility("hidden"))) bool SSLSocketMakeNonBlocking(int fd, bool& wasBlocking);
__attribute__((visibility("hidden"))) void SSLSocketRestoreBlocking(int fd);
__attribute__((visibility("hidden"))) int SSLSocketWait(int fd, bool forWrite, int timeoutMs);

namespace {

const long kSSLLockCount = 50;

typedef std::chrono::steady_clock Clock;

struct ContextDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
typedef std::unique_ptr<SSL_CTX, ContextDeleter> ContextPtr;

// OpenSSL 3 locks its own structures and no longer calls a locking callback;
// the table and its callback stay for hosts built against the older
// interface, and the start-up lines still report what OpenSSL asks for.
CriticalSection* sslLockTable()
{
    static CriticalSection* const table = new CriticalSection[kSSLLockCount];
    return table;
}

[[maybe_unused]] void sslLockingCallback(int mode, int n, const char* file, int line)
{
    const bool lock = (mode & 1) != 0;
    if (n >= 0 && n < kSSLLockCount) {
        if (lock)
            sslLockTable()[n].enter();
        else
            sslLockTable()[n].leave();
        return;
    }
    console()->error("SSLLocking", -1, lock ? "locking non existing element (%s %ld)"
                                            : "unlocking non existing element (%s %ld)",
        file != nullptr ? file : "", static_cast<long>(line));
}

// Any certificate a client presents is accepted: the peer's key, not a chain
// of trust, identifies it to the layers above.
int sslVerifyCallback(int, X509_STORE_CTX*)
{
    return 1;
}

// The first reason on this thread's OpenSSL error queue, which is emptied.
// A file that cannot be opened gives the system's reason ("No such file or
// directory"), one that is not PEM the decoder's ("no start line").
cstring takeOpenSSLReason()
{
    const unsigned long first = ERR_get_error();
    ERR_clear_error();
    if (first != 0 && ERR_SYSTEM_ERROR(first))
        return SystemErrorText(ERR_GET_REASON(first));
    const char* reason = first != 0 ? ERR_reason_error_string(first) : nullptr;
    return cstring(reason != nullptr ? reason : "no reason given");
}

// A key file the contexts cannot use: one line says which and why, whether
// or not the error-code table is loaded.
[[noreturn]] void refuseKeyFile(const char* problem, const cstring& path)
{
    const cstring reason = takeOpenSSLReason();
    if (auto log = console())
        log->error("SSLHelper", -1, "%s %s: %s", problem, path.c_str(), reason.c_str());
    throw SocketException(-1);
}

ssl_ctx_st* newContext(const SSL_METHOD* method, short failure, const cstring& certPath, const cstring& keyPath)
{
    ContextPtr ctx(SSL_CTX_new(method));
    if (!ctx) {
        ERR_clear_error();
        throw SocketException(failure);
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // A bare TCP close reads as an orderly close; no renegotiation, no
    // resumption state kept between connections.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    ERR_clear_error();
    if (SSL_CTX_use_certificate_file(ctx.get(), certPath.c_str(), SSL_FILETYPE_PEM) < 1)
        refuseKeyFile("Cannot use the certificate file", certPath);
    // A key that is not the certificate's is refused here ("key values mismatch").
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyPath.c_str(), SSL_FILETYPE_PEM) < 1
        || SSL_CTX_check_private_key(ctx.get()) == 0)
        refuseKeyFile("Cannot use the private key file", keyPath);
    return ctx.release();
}

// Switches a socket to non-blocking for the length of a handshake, so that
// every wait is a bounded poll, and puts the caller's mode back afterwards.
class NonBlockingScope {
public:
    NonBlockingScope(int fd, short failure) : fd(fd), restore(false)
    {
        if (!SSLSocketMakeNonBlocking(fd, restore))
            throw SocketException(failure);
    }
    ~NonBlockingScope()
    {
        if (restore)
            SSLSocketRestoreBlocking(fd);
    }
    NonBlockingScope(const NonBlockingScope&) = delete;
    NonBlockingScope& operator=(const NonBlockingScope&) = delete;

private:
    int fd;
    bool restore;
};

// Waits until the socket is ready in the direction OpenSSL asked for; false
// when the deadline passes first or the wait itself fails.
bool waitUntilReady(int fd, bool forWrite, Clock::time_point deadline)
{
    for (;;) {
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (remaining <= 0)
            return false;
        const int ready = SSLSocketWait(fd, forWrite, static_cast<int>(remaining));
        if (ready > 0)
            return true;
        if (ready < 0)
            return false;
    }
}

void runHandshake(ssl_st* ssl, unsigned short ms, int (*step)(SSL*), short failure)
{
    if (ssl == nullptr)
        throw SocketException(2);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    const int fd = SSL_get_fd(ssl);
    NonBlockingScope nonBlocking(fd, failure);
    for (;;) {
        ERR_clear_error();
        const int result = step(ssl);
        if (result == 1)
            return;
        const int error = SSL_get_error(ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            throw SocketException(failure);
        }
        if (!waitUntilReady(fd, error == SSL_ERROR_WANT_WRITE, deadline))
            throw SocketException(failure);
    }
}

// Throws unless the peer of a finished handshake can be used.
void checkPeer(ssl_st* ssl, unsigned int socket)
{
    // A peer must show an RSA key: the digest of an empty key text throws.
    GenerateSHA1Digest(SSLExtractRSAPubkey(ssl));
    // The peer must still be there; its numeric address never waits on DNS.
    SocketGetPeerIPAddress(socket);
}

// What one SSL_read or SSL_write result means under the library's
// convention; `retryable` says which wants count as "would block".
enum class RetryOn { ReadOrWrite, ReadOnly, WriteOnly };

unsigned short interpretResult(ssl_st* ssl, int result, RetryOn retryable, short failure)
{
    if (result > 0)
        return static_cast<unsigned short>(result);
    const int error = SSL_get_error(ssl, result);
    const bool wantRead = error == SSL_ERROR_WANT_READ;
    const bool wantWrite = error == SSL_ERROR_WANT_WRITE;
    if ((wantRead && retryable != RetryOn::WriteOnly) || (wantWrite && retryable != RetryOn::ReadOnly))
        return 0;
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN)
        throw SocketException(623);
    throw SocketException(failure);
}

unsigned short sslWrite(ssl_st* ssl, const void* buffer, unsigned short length, RetryOn retryable)
{
    if (ssl == nullptr || buffer == nullptr)
        throw SocketException(2);
    if (length == 0)
        return 0;
    ERR_clear_error();
    return interpretResult(ssl, SSL_write(ssl, buffer, length), retryable, 638);
}

unsigned short sslRead(ssl_st* ssl, void* buffer, unsigned short length, RetryOn retryable)
{
    if (ssl == nullptr || buffer == nullptr)
        throw SocketException(2);
    if (length == 0)
        return 0;
    ERR_clear_error();
    return interpretResult(ssl, SSL_read(ssl, buffer, length), retryable, 639);
}

}  // namespace

void SSLLibInit()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    sslLockTable();
    console()->debugOutLn("SSLLibInit", "Multi-threaded support enabled");
    const long locks = CRYPTO_num_locks();
    if (locks < kSSLLockCount)
        console()->debugOutLn("SSLLibInit", "Setting up multi-threading for %ld entities", locks);
    else
        console()->error("SSLLibInit", -1, "Not enough entities to support multi-threading request of %ld entities",
            locks);
}

void SSLLibExit()
{
    console()->debugOutLn("SSLLibExit", "Cleaning up multi-threading entities");
}

cstring CommonX509PEMPath()
{
    return CommonDataPath("x509.pem");
}

cstring CommonPrivateKeyPEMPath()
{
    return CommonDataPath("privkey.pem");
}

ssl_ctx_st* SSLNewContextServer(const cstring& certPath, const cstring& keyPath)
{
    ContextPtr ctx(newContext(TLS_server_method(), 634, certPath, keyPath));
    // Every client must present a certificate; any certificate will do.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, sslVerifyCallback);
    return ctx.release();
}

ssl_ctx_st* SSLNewContextClient(const cstring& certPath, const cstring& keyPath)
{
    return newContext(TLS_client_method(), 633, certPath, keyPath);
}

void SSLCTXFree(ssl_ctx_st* ctx)
{
    if (ctx == nullptr)
        throw SocketException(2);
    SSL_CTX_free(ctx);
}

ssl_st* SSLCreate(ssl_ctx_st* ctx, unsigned int socket)
{
    if (ctx == nullptr)
        throw SocketException(2);
    // Handle 0 is "no socket": OpenSSL would read and write the standard
    // input through it.
    if (socket == 0 || socket > static_cast<unsigned int>(INT_MAX))
        throw SocketException(635);
    ssl_st* ssl = SSL_new(ctx);
    if (ssl == nullptr) {
        ERR_clear_error();
        throw SocketException(635);
    }
    if (SSL_set_fd(ssl, static_cast<int>(socket)) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        throw SocketException(635);
    }
    return ssl;
}

void SSLFree(ssl_st* ssl)
{
    if (ssl == nullptr)
        throw SocketException(2);
    SSL_free(ssl);
}

void SSLShutdown(ssl_st* ssl)
{
    if (ssl == nullptr)
        return;
    ERR_clear_error();
    SSL_shutdown(ssl);
    ERR_clear_error();
}

void SSLConnect(ssl_st* ssl, unsigned short ms)
{
    runHandshake(ssl, ms, SSL_connect, 636);
}

void SSLAccept(ssl_st* ssl, unsigned short ms)
{
    runHandshake(ssl, ms, SSL_accept, 637);
}

unsigned short SSLSocketSendEx(ssl_st* ssl, const void* buffer, unsigned short length)
{
    return sslWrite(ssl, buffer, length, RetryOn::ReadOrWrite);
}

unsigned short SSLSocketSendExFromFile(ssl_st* ssl, File* file, void* buffer, unsigned short size,
    unsigned short count)
{
    if (count > size)
        throw SocketException(626);
    if (ssl == nullptr || file == nullptr || buffer == nullptr)
        throw SocketException(2);
    if (count == 0)
        return 0;
    file->read(buffer, count);
    return sslWrite(ssl, buffer, count, RetryOn::WriteOnly);
}

unsigned short SSLSocketRecvEx(ssl_st* ssl, void* buffer, unsigned short length)
{
    return sslRead(ssl, buffer, length, RetryOn::ReadOrWrite);
}

unsigned short SSLSocketRecvExToFile(ssl_st* ssl, File* file, void* buffer, unsigned short size,
    unsigned short count)
{
    if (count > size)
        throw SocketException(625);
    if (file == nullptr)
        throw SocketException(2);
    const unsigned short received = sslRead(ssl, buffer, count, RetryOn::ReadOnly);
    if (received > 0)
        file->write(buffer, received);
    return received;
}

SSLHANDLE::SSLHANDLE(ssl_st* ssl) : ssl(ssl), closed(false) {}

SSLHANDLE::~SSLHANDLE()
{
    if (ssl == nullptr)
        return;
    if (!closed.load())
        SSLShutdown(ssl);
    SSL_free(ssl);
    ssl = nullptr;
}

void SSLHANDLE::close()
{
    if (ssl == nullptr || closed.exchange(true))
        return;
    SSLShutdown(ssl);
    // The socket's BIO does not own the descriptor: replacing it leaves the
    // socket to its owner, and every later read or write goes nowhere. With
    // no memory for that BIO, no BIO at all does the same, with errors.
    BIO* nowhere = BIO_new(BIO_s_null());
    SSL_set_bio(ssl, nowhere, nowhere);
    ERR_clear_error();
}

ssl_st* SSLHANDLE::getSSL() const
{
    return ssl;
}

SSLServerHandshake::SSLServerHandshake(ssl_st* ssl, unsigned int socket)
    : ssl(ssl), socket(socket), restoreBlocking(false), advanced(0)
{
    if (!SSLSocketMakeNonBlocking(static_cast<int>(socket), restoreBlocking))
        throw SocketException(637);
}

SSLServerHandshake::~SSLServerHandshake()
{
    if (ssl != nullptr)
        SSL_free(ssl);
    if (restoreBlocking)
        SSLSocketRestoreBlocking(static_cast<int>(socket));
}

SSLServerHandshake::Progress SSLServerHandshake::step()
{
    if (ssl == nullptr)
        return HANDSHAKE_FAILED;
    ERR_clear_error();
    // The state changes only once a whole record is in and a message of it
    // begun, or a reply written: a hello dripped a byte at a time changes
    // nothing until its last byte.
    const OSSL_HANDSHAKE_STATE before = SSL_get_state(ssl);
    const int result = SSL_accept(ssl);
    if (SSL_get_state(ssl) != before)
        ++advanced;
    if (result == 1)
        return HANDSHAKE_DONE;
    const int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ)
        return HANDSHAKE_WANT_READ;
    if (error == SSL_ERROR_WANT_WRITE)
        return HANDSHAKE_WANT_WRITE;
    ERR_clear_error();
    return HANDSHAKE_FAILED;
}

unsigned long SSLServerHandshake::advances() const
{
    return advanced;
}

boost::shared_ptr<SSLHANDLE> SSLServerHandshake::handOver()
{
    if (ssl == nullptr)
        return boost::shared_ptr<SSLHANDLE>();
    // The socket goes back to the caller in its mode of before, whether the
    // peer is taken or refused.
    if (restoreBlocking) {
        SSLSocketRestoreBlocking(static_cast<int>(socket));
        restoreBlocking = false;
    }
    try {
        checkPeer(ssl, socket);
    } catch (...) {
        ERR_clear_error();
        return boost::shared_ptr<SSLHANDLE>();
    }
    boost::shared_ptr<SSLHANDLE> handle(new SSLHANDLE(ssl));
    ssl = nullptr;
    return handle;
}

boost::shared_ptr<SSLHelper> SSLHelper::newSSLHelper()
{
    return boost::shared_ptr<SSLHelper>(new SSLHelper());
}

SSLHelper::SSLHelper() : serverContext(nullptr), clientContext(nullptr)
{
    ContextPtr server(SSLNewContextServer(CommonX509PEMPath(), CommonPrivateKeyPEMPath()));
    clientContext = SSLNewContextClient(CommonX509PEMPath(), CommonPrivateKeyPEMPath());
    serverContext = server.release();
}

SSLHelper::~SSLHelper()
{
    SSL_CTX_free(serverContext);
    SSL_CTX_free(clientContext);
}

boost::shared_ptr<SSLHANDLE> SSLHelper::newSSLConnect(unsigned int socket, unsigned short ms)
{
    return _newHandle(clientContext, socket, ms, false);
}

boost::shared_ptr<SSLHANDLE> SSLHelper::newSSLAccept(unsigned int socket, unsigned short ms)
{
    return _newHandle(serverContext, socket, ms, true);
}

boost::shared_ptr<SSLServerHandshake> SSLHelper::newSSLAcceptSteps(unsigned int socket)
{
    ssl_st* ssl = nullptr;
    try {
        ssl = SSLCreate(serverContext, socket);
        boost::shared_ptr<SSLServerHandshake> handshake(new SSLServerHandshake(ssl, socket));
        return handshake;
    } catch (...) {
        if (ssl != nullptr)
            SSL_free(ssl);
        ERR_clear_error();
        return boost::shared_ptr<SSLServerHandshake>();
    }
}

boost::shared_ptr<SSLHANDLE> SSLHelper::_newHandle(ssl_ctx_st* ctx, unsigned int socket, unsigned short ms,
    bool server)
{
    ssl_st* ssl = nullptr;
    try {
        ssl = SSLCreate(ctx, socket);
        if (server)
            SSLAccept(ssl, ms);
        else
            SSLConnect(ssl, ms);
        checkPeer(ssl, socket);
        SSLHANDLE* handle = new SSLHANDLE(ssl);
        ssl = nullptr;
        return boost::shared_ptr<SSLHANDLE>(handle);
    } catch (...) {
        if (ssl != nullptr)
            SSL_free(ssl);
        ERR_clear_error();
        return boost::shared_ptr<SSLHANDLE>();
    }
}

}  // namespace VyrSystem
