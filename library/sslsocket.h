// TLS over the library's sockets: library start-up, the server and client
// contexts every process uses, bounded handshakes, and non-blocking read and
// write wrappers with the result convention of the plain sockets
// (count moved; 0 = would block; SocketException 623 = peer closed).
//
// Both contexts speak TLS 1.2 or later and load "x509.pem" and "privkey.pem"
// from the data directory. The server asks every client for a certificate
// and accepts any it is shown; the client does not verify the server.
#ifndef VYRSYSTEM_SSLSOCKET_H
#define VYRSYSTEM_SSLSOCKET_H

#include "types.h"
#include "cstring.h"

#include <boost/shared_ptr.hpp>

#include <atomic>

struct ssl_st;
struct ssl_ctx_st;

namespace VyrSystem {

class File;

VYR_API void SSLLibInit();
VYR_API void SSLLibExit();

VYR_API cstring CommonX509PEMPath();
VYR_API cstring CommonPrivateKeyPEMPath();

// Throw SocketException 634 / 633 when the context cannot be made, -1 when
// the certificate or key cannot be loaded or do not match.
VYR_API ssl_ctx_st* SSLNewContextServer(const cstring& certPath, const cstring& keyPath);
VYR_API ssl_ctx_st* SSLNewContextClient(const cstring& certPath, const cstring& keyPath);
VYR_API void SSLCTXFree(ssl_ctx_st* ctx);

VYR_API ssl_st* SSLCreate(ssl_ctx_st* ctx, unsigned int socket);
VYR_API void SSLFree(ssl_st* ssl);
// Sends close_notify once, without waiting for the peer's.
VYR_API void SSLShutdown(ssl_st* ssl);

// Handshakes that end within ms milliseconds or throw (636 client, 637
// server). The socket may be blocking or not; its mode is the same afterwards.
VYR_API void SSLConnect(ssl_st* ssl, unsigned short ms);
VYR_API void SSLAccept(ssl_st* ssl, unsigned short ms);

// A write that returned 0 (would block) must be repeated later with the same
// buffer and length. Failures: 638 write, 639 read, 623 peer closed;
// 626 / 625 when count exceeds the buffer size.
VYR_API unsigned short SSLSocketSendEx(ssl_st* ssl, const void* buffer, unsigned short length);
VYR_API unsigned short SSLSocketSendExFromFile(ssl_st* ssl, File* file, void* buffer, unsigned short size,
    unsigned short count);
VYR_API unsigned short SSLSocketRecvEx(ssl_st* ssl, void* buffer, unsigned short length);
VYR_API unsigned short SSLSocketRecvExToFile(ssl_st* ssl, File* file, void* buffer, unsigned short size,
    unsigned short count);

// One connection's TLS object. Destroying it sends close_notify, unless it
// was closed, and frees the object; the socket stays open for its owner to
// close.
class VYR_API SSLHANDLE {
public:
    explicit SSLHANDLE(ssl_st* ssl);
    virtual ~SSLHANDLE();
    SSLHANDLE(const SSLHANDLE&) = delete;
    SSLHANDLE& operator=(const SSLHANDLE&) = delete;

    ssl_st* getSSL() const;

    // Ends the session before its socket is closed: sends close_notify on
    // the socket, once, and cuts the object off from it, so that nothing
    // done with the object afterwards (its destruction by whoever lets go
    // of it last, included) reaches the descriptor number, which may by then
    // belong to another connection. Must not run beside a read or write of
    // the object on another thread.
    void close();

private:
    ssl_st* ssl;
    std::atomic<bool> closed;
};

// A server handshake moved on one step at a time by a caller that waits for
// the socket itself, so one client that never speaks holds up no other. The
// socket is non-blocking while the handshake owns it.
class VYR_API SSLServerHandshake {
public:
    enum Progress { HANDSHAKE_DONE, HANDSHAKE_WANT_READ, HANDSHAKE_WANT_WRITE, HANDSHAKE_FAILED };

    // Takes ssl, which must already be bound to socket. Throws
    // SocketException 637 when the socket's mode cannot be changed.
    SSLServerHandshake(ssl_st* ssl, unsigned int socket);
    // Frees a TLS object not handed over; the socket stays open.
    ~SSLServerHandshake();
    SSLServerHandshake(const SSLServerHandshake&) = delete;
    SSLServerHandshake& operator=(const SSLServerHandshake&) = delete;

    // Goes as far as the socket allows; what to wait for next, or the end.
    Progress step();
    // How many calls of step() moved the handshake's state on: a message of
    // the client's begun (its record whole) or a reply sent. Bytes that
    // complete no record move nothing, however many arrive, and a client has
    // only a few messages to send.
    unsigned long advances() const;
    // After HANDSHAKE_DONE: the connection's handle; empty when the peer
    // shows no RSA key or is gone. Either way the socket is back in its mode
    // of before.
    boost::shared_ptr<SSLHANDLE> handOver();

private:
    ssl_st* ssl;
    unsigned int socket;
    bool restoreBlocking;
    unsigned long advanced;
};

// The process's two contexts. Made after SSLLibInit and CommonDataPathInit,
// with the PEM files in place; shared by every manager and pool.
class VYR_API SSLHelper {
public:
    // Throws SocketException 634, 633 or -1 (see the context makers).
    static boost::shared_ptr<SSLHelper> newSSLHelper();
    virtual ~SSLHelper();
    SSLHelper(const SSLHelper&) = delete;
    SSLHelper& operator=(const SSLHelper&) = delete;

    // Handshake on a connected (or accepted) socket within ms milliseconds.
    // An empty handle on any failure, including a peer whose certificate has
    // no RSA key; the socket is left to the caller. Never throws.
    boost::shared_ptr<SSLHANDLE> newSSLConnect(unsigned int socket, unsigned short ms);
    boost::shared_ptr<SSLHANDLE> newSSLAccept(unsigned int socket, unsigned short ms);
    // The server handshake of an accepted socket, to be moved on by the
    // caller; empty when the TLS object cannot be made. Never throws.
    boost::shared_ptr<SSLServerHandshake> newSSLAcceptSteps(unsigned int socket);

protected:
    SSLHelper();

private:
    boost::shared_ptr<SSLHANDLE> _newHandle(ssl_ctx_st* ctx, unsigned int socket, unsigned short ms,
        bool server);

    ssl_ctx_st* serverContext;
    ssl_ctx_st* clientContext;
};

}  // namespace VyrSystem

#endif
