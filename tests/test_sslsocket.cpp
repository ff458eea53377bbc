/*
 * Tests the TLS socket layer over real loopback TCP connections: server and client handshakes
 * (blocking, timed and step-wise), data and file transfer, how the peer's way of ending a
 * connection maps to SocketException codes, argument checks, context file errors and the library's
 * start and end log lines. A global environment makes a temporary data directory holding a
 * generated certificate and key, and initialises the socket and SSL libraries once for the whole
 * binary. Each SSLLayer test gets a fresh helper. The other end is either the library itself
 * (TLSPair) or plain OpenSSL run on a second thread (runPeer, clientWithoutCertificate), and that
 * thread is always joined before results are checked.
 */
#include "sslsocket.h"
#include "error_code.h"

#include "client_hello.h"
#include "crc32.h"
#include "descriptor_support.h"
#include "errdefs.h"
#include "files.h"
#include "hex_bytes.h"
#include "output_capture.h"
#include "process_usage.h"
#include "socket.h"
#include "util.h"
#include "verbose.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

using namespace VyrSystem;

namespace {

// A steady clock, so that the elapsed-time checks are not upset by changes to the wall clock.
typedef std::chrono::steady_clock Clock;

// Whole milliseconds since start, truncated: 1.9 ms elapsed gives 1.
long long millisSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs fn and returns the code of any SocketException it throws, or 0 when it returns normally.
// Other exception types pass through. A SocketException carrying code 0 cannot be told apart from
// success.
template <typename Fn>
short socketCodeOf(Fn fn)
{
    try {
        fn();
    } catch (SocketException& e) {
        return e.getErrorCode();
    }
    return 0;
}

// The key pair and data directory every test of this binary shares.
class TLSEnvironment : public ::testing::Environment {
public:
    // mkdtemp rewrites the XXXXXX of pattern in place, so pattern then holds the new directory's
    // name. The certificate and key are written into that directory before it becomes the data
    // path, so helpers made by the tests find them there.
    void SetUp() override
    {
        char pattern[] = "/tmp/vyr_tls_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        X509GenerateFiles(cstring((directory + "/x509.pem").c_str(), 0),
            cstring((directory + "/privkey.pem").c_str(), 0));
        ASSERT_TRUE(CommonDataPathInit(cstring(directory.c_str(), 0)));
        SocketLibInit();
        SSLLibInit();
    }

    // Removes the two generated files by name. rmdir only succeeds on an empty directory, so any
    // test that adds files here must remove them itself.
    void TearDown() override
    {
        SSLLibExit();
        std::remove((directory + "/x509.pem").c_str());
        std::remove((directory + "/privkey.pem").c_str());
        rmdir(directory.c_str());
    }

    // Static so tests can build paths into the shared directory without a pointer to the
    // environment.
    static std::string directory;
};

std::string TLSEnvironment::directory;

::testing::Environment* const tlsEnvironment = ::testing::AddGlobalTestEnvironment(new TLSEnvironment);

// A connected loopback TCP pair (port 0), both ends blocking.
struct TcpPair {
    // -1 means "no socket". The close helpers reset a field to -1 so that the destructor never
    // closes the same descriptor twice.
    int client = -1;
    int server = -1;

    // Binding to port 0 lets the kernel pick a free port, and getsockname writes that port back
    // into address for connect. A blocking connect completes against the listen backlog before
    // accept is called, so both ends can be set up on one thread. On failure, ADD_FAILURE records
    // a non-fatal failure and the affected ends stay -1.
    TcpPair()
    {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener, 1) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
            return;
        }
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "loopback connect: " << std::strerror(errno);
        // The accepted socket is blocking. Several tests rely on that starting mode.
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }

    ~TcpPair()
    {
        closeClient();
        closeServer();
    }

    void closeClient()
    {
        if (client >= 0)
            ::close(client);
        client = -1;
    }

    void closeServer()
    {
        if (server >= 0)
            ::close(server);
        server = -1;
    }

    // Copies are deleted, so two objects can never close the same descriptors.
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
};

// ORs O_NONBLOCK into the current status flags, so the socket's other flags are kept.
void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool isNonBlocking(int fd)
{
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// A TLS connection made by the library on both ends.
struct TLSPair {
    // Members are destroyed in reverse order, so server and client are released while tcp still
    // holds both sockets open.
    TcpPair tcp;
    boost::shared_ptr<SSLHANDLE> client;
    boost::shared_ptr<SSLHANDLE> server;

    // The accept runs on its own thread because each blocking handshake waits for the other side,
    // and both get 5000 ms. Afterwards both sockets are made non-blocking, so later reads and
    // writes return at once instead of waiting. Either handle may be null if its handshake failed;
    // callers check.
    explicit TLSPair(const boost::shared_ptr<SSLHelper>& helper)
    {
        std::thread accepting([&] { server = helper->newSSLAccept(tcp.server, 5000); });
        client = helper->newSSLConnect(tcp.client, 5000);
        accepting.join();
        setNonBlocking(tcp.client);
        setNonBlocking(tcp.server);
    }
};

class SSLLayer : public ::testing::Test {
protected:
    // A new helper per test, so no state carries over from an earlier test.
    void SetUp() override { helper = SSLHelper::newSSLHelper(); }

    boost::shared_ptr<SSLHelper> helper;
};

// ---------------------------------------------------------------- handshakes

struct ClientContextFree {
    // Deleter used for every SSL_CTX owned in this file, client or server.
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// A client that offers no certificate of its own.
void clientWithoutCertificate(int fd)
{
    // A plain OpenSSL client context with no certificate loaded, so it has nothing to send when
    // the server asks for one. The 5 s receive timeout bounds both blocking calls if the server
    // never answers. Their results are ignored; each case is judged on the server side.
    std::unique_ptr<SSL_CTX, ClientContextFree> ctx(SSL_CTX_new(TLS_client_method()));
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    timeval limit = {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_connect(ssl);
    // Wait for the server's verdict so the connection is not torn down first.
    char byte;
    SSL_read(ssl, &byte, 1);
    SSL_free(ssl);
}

// serverMs is the limit passed to newSSLAccept; accepted is whether a handle is expected; minMs
// and maxMs bound the measured accept time.
struct HandshakeCase {
    const char* name;
    std::function<void(int fd, SSLHelper& helper)> client;
    unsigned short serverMs;
    bool accepted;
    long long minMs;
    long long maxMs;
};

TEST_F(SSLLayer, ServerHandshakeMatrix)
{
    // For the silent client, the server must wait out its whole 400 ms limit, so elapsed must be
    // at least 390 ms and under 2500 ms. Each other failing case must end well before its 5000 ms
    // limit.
    const HandshakeCase cases[] = {
        {"both sides with certificates", [](int fd, SSLHelper& h) { h.newSSLConnect(fd, 5000); }, 5000, true, 0,
            4000},
        {"client without a certificate", [](int fd, SSLHelper&) { clientWithoutCertificate(fd); }, 5000, false, 0,
            4000},
        {"silent client", [](int, SSLHelper&) {}, 400, false, 390, 2500},
        {"garbage bytes",
            [](int fd, SSLHelper&) {
                const char garbage[] = "GET / HTTP/1.0\r\n\r\n";
                // A failed ASSERT here only returns from the lambda on the client thread. It still
                // records a failure.
                ASSERT_GT(::send(fd, garbage, sizeof garbage - 1, MSG_NOSIGNAL), 0);
            },
            5000, false, 0, 2000},
    };
    for (const HandshakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own connection, so one case's leftover bytes cannot reach the next.
        TcpPair tcp;
        std::thread client([&] { c.client(tcp.client, *helper); });
        const Clock::time_point start = Clock::now();
        boost::shared_ptr<SSLHANDLE> handle = helper->newSSLAccept(tcp.server, c.serverMs);
        const long long elapsed = millisSince(start);
        // Joined before anything is checked, so the client thread never outlives tcp.
        client.join();
        EXPECT_EQ(static_cast<bool>(handle), c.accepted);
        EXPECT_GE(elapsed, c.minMs);
        EXPECT_LE(elapsed, c.maxMs);
        // The accepted socket was blocking and stays so.
        EXPECT_FALSE(isNonBlocking(tcp.server));
        // A failed handshake leaves nothing on this thread's error queue.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(SSLLayer, ServerContextRefusesAClientWithoutACertificate)
{
    // Through the plain calls rather than the helper, which would also refuse
    // such a client for showing no RSA key: only the context's own demand for
    // a certificate can refuse it here.
    const std::string cert = TLSEnvironment::directory + "/x509.pem";
    const std::string key = TLSEnvironment::directory + "/privkey.pem";
    struct Case {
        const char* name;
        std::function<void(int fd, SSLHelper& helper)> client;
        short code;  // 0: accepted
    };
    const Case cases[] = {
        {"client with a certificate", [](int fd, SSLHelper& h) { h.newSSLConnect(fd, 5000); }, 0},
        {"client without a certificate", [](int fd, SSLHelper&) { clientWithoutCertificate(fd); }, 637},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds and frees its own context and SSL object, so nothing a failed handshake
        // left behind reaches the next case.
        ssl_ctx_st* ctx = SSLNewContextServer(cstring(cert.c_str()), cstring(key.c_str()));
        TcpPair tcp;
        ssl_st* ssl = SSLCreate(ctx, static_cast<unsigned int>(tcp.server));
        std::thread client([&] { c.client(tcp.client, *helper); });
        const short code = errorCodeOf<SocketException>([&] { SSLAccept(ssl, 5000); });
        // Tell the client it is over.
        ::shutdown(tcp.server, SHUT_RDWR);
        client.join();
        EXPECT_EQ(c.code, code);
        SSLFree(ssl);
        SSLCTXFree(ctx);
        // Clears whatever the refused handshake left on this thread's OpenSSL error queue.
        ERR_clear_error();
    }
}

struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};

// A context whose self-signed certificate carries the given key.
std::unique_ptr<SSL_CTX, ClientContextFree> contextWithKey(const SSL_METHOD* method,
    std::unique_ptr<EVP_PKEY, PKeyFree> key)
{
    // Builds a self-signed certificate: version field 2, valid from now for 3600 s, subject CN
    // "peer", issuer set to the subject, signed with the given key and SHA-256. The context takes
    // its own references to the certificate and key, so both unique_ptrs can free theirs when the
    // function returns.
    std::unique_ptr<X509, X509Free> cert(X509_new());
    X509_set_version(cert.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>("peer"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    std::unique_ptr<SSL_CTX, ClientContextFree> ctx(SSL_CTX_new(method));
    SSL_CTX_use_certificate(ctx.get(), cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), key.get());
    return ctx;
}

// A context whose certificate carries an elliptic-curve key, not RSA.
std::unique_ptr<SSL_CTX, ClientContextFree> nonRSAContext(const SSL_METHOD* method)
{
    // A P-256 key, so the peer's certificate has no RSA key at all.
    return contextWithKey(method,
        std::unique_ptr<EVP_PKEY, PKeyFree>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")));
}

// The other end of the connection, run by plain OpenSSL on a blocking socket.
void runPeer(SSL_CTX* ctx, int fd, bool server)
{
    // The 5 s receive timeout bounds the blocking handshake and read. After a successful handshake
    // the peer waits for one byte. That wait ends when the library's side shuts the socket down,
    // so the library's end finishes with a live peer.
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    timeval limit = {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if ((server ? SSL_accept(ssl) : SSL_connect(ssl)) == 1) {
        char byte;
        SSL_read(ssl, &byte, 1);
    }
    SSL_free(ssl);
    // The OpenSSL error queue is per thread, so this clears only the peer thread's errors.
    ERR_clear_error();
}

// The step-wise server handshake a listener moves on beside its other
// clients: the handle, and whether the socket was back in its mode of before
// as soon as handOver returned.
struct StepWiseAccept {
    // Null when the handshake failed, timed out, or could not be started.
    boost::shared_ptr<SSLHANDLE> handle;
    // Sampled right after handOver returns, before any later code could change the socket's mode.
    bool modeRestoredByHandOver = false;
};

// Calls step() until it reports done or failed, or 5000 ms pass. Between steps it polls up to 100
// ms in the direction the step asked for, so the loop does not spin. A null handshake gives an
// empty result at once.
StepWiseAccept acceptStepWise(SSLHelper& helper, int fd)
{
    StepWiseAccept result;
    boost::shared_ptr<SSLServerHandshake> handshake = helper.newSSLAcceptSteps(static_cast<unsigned int>(fd));
    if (!handshake)
        return result;
    const Clock::time_point start = Clock::now();
    while (millisSince(start) < 5000) {
        const SSLServerHandshake::Progress progress = handshake->step();
        if (progress == SSLServerHandshake::HANDSHAKE_DONE) {
            result.handle = handshake->handOver();
            result.modeRestoredByHandOver = !isNonBlocking(fd);
            break;
        }
        if (progress == SSLServerHandshake::HANDSHAKE_FAILED)
            break;
        // Polls for writability only on WANT_WRITE; any other pending state waits for input.
        pollfd entry = {fd, short(progress == SSLServerHandshake::HANDSHAKE_WANT_WRITE ? POLLOUT : POLLIN), 0};
        ::poll(&entry, 1, 100);
    }
    return result;
}

TEST_F(SSLLayer, AServerHandshakeAdvancesOnAWholeHelloNotOnItsBytes)
{
    // A listener tells a handshake that is getting somewhere from one that
    // only trickles bytes: a hello sent a byte at a time moves it on with
    // its last byte only, as a hello sent whole does at once, with the reply.
    std::unique_ptr<SSL_CTX, ClientContextFree> ctx(SSL_CTX_new(TLS_client_method()));
    const std::string hello = clientHelloOf(ctx.get());
    // The hello must be longer than a 5-byte TLS record header, so the byte-at-a-time case also
    // splits the header from the record body.
    ASSERT_GT(hello.size(), 5u);
    struct Case {
        const char* name;
        size_t chunk;
    };
    // With a chunk of the hello's full size, the send loop runs exactly once.
    const Case cases[] = {{"a byte at a time", 1}, {"whole", hello.size()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair;
        boost::shared_ptr<SSLServerHandshake> handshake =
            helper->newSSLAcceptSteps(static_cast<unsigned int>(pair.server));
        ASSERT_TRUE(handshake);
        // Before any byte arrives, a step must want input and must not count as an advance.
        EXPECT_EQ(handshake->step(), SSLServerHandshake::HANDSHAKE_WANT_READ);
        EXPECT_EQ(handshake->advances(), 0u);
        for (size_t sent = 0; sent < hello.size();) {
            const size_t count = std::min(c.chunk, hello.size() - sent);
            ASSERT_EQ(::send(pair.client, hello.data() + sent, count, MSG_NOSIGNAL), ssize_t(count));
            sent += count;
            ASSERT_TRUE(readableWithin(pair.server, 1000));
            const SSLServerHandshake::Progress progress = handshake->step();
            // Only partial hellos are checked inside the loop. After the last byte, advances()
            // must have reached exactly 1 (checked below).
            if (sent < hello.size()) {
                ASSERT_EQ(progress, SSLServerHandshake::HANDSHAKE_WANT_READ);
                ASSERT_EQ(handshake->advances(), 0u) << "moved on by " << sent << " bytes of " << hello.size();
            }
        }
        EXPECT_EQ(handshake->advances(), 1u);
        EXPECT_TRUE(readableWithin(pair.client, 1000)) << "no reply to the hello";
        // Nothing more from the client: nothing more moves.
        EXPECT_EQ(handshake->step(), SSLServerHandshake::HANDSHAKE_WANT_READ);
        EXPECT_EQ(handshake->advances(), 1u);
    }
}

TEST_F(SSLLayer, APeerWithoutAnRSAKeyIsRefused)
{
    // ACCEPTS and ACCEPTS_STEP_WISE put the library on the server side; CONNECTS puts it on the
    // client side.
    enum Role { ACCEPTS, ACCEPTS_STEP_WISE, CONNECTS };
    const struct {
        const char* name;
        Role role;
    } cases[] = {
        {"library accepts", ACCEPTS},
        {"library accepts step by step", ACCEPTS_STEP_WISE},
        {"library connects", CONNECTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool libraryIsServer = c.role != CONNECTS;
        // The peer takes the opposite role from the library, with an EC certificate in either
        // case.
        auto ctx = nonRSAContext(libraryIsServer ? TLS_client_method() : TLS_server_method());
        ASSERT_TRUE(ctx);
        TcpPair tcp;
        const int ourEnd = libraryIsServer ? tcp.server : tcp.client;
        std::thread peer([&] {
            // The last argument is true when the peer is the server, which is the CONNECTS case.
            runPeer(ctx.get(), libraryIsServer ? tcp.client : tcp.server, !libraryIsServer);
        });
        boost::shared_ptr<SSLHANDLE> handle;
        if (c.role == ACCEPTS_STEP_WISE) {
            StepWiseAccept stepWise = acceptStepWise(*helper, ourEnd);
            handle = stepWise.handle;
            // Checked only on the step-wise path, since only it has a handOver.
            EXPECT_TRUE(stepWise.modeRestoredByHandOver) << "the refused socket was handed back non-blocking";
        } else {
            handle = c.role == ACCEPTS ? helper->newSSLAccept(ourEnd, 5000) : helper->newSSLConnect(ourEnd, 5000);
        }
        // The socket was blocking and stays so.
        EXPECT_FALSE(isNonBlocking(ourEnd));
        // Tell the peer it is over.
        ::shutdown(ourEnd, SHUT_RDWR);
        peer.join();
        EXPECT_FALSE(handle);
    }
}

// A listener may give up on a handshake before it ends (the peer stayed
// silent, the listener shuts down): the socket is then back in its mode of
// before, without ever being handed over.
TEST_F(SSLLayer, AStepWiseHandshakeGivenUpLeavesTheSocketInItsMode)
{
    // Both starting modes are tried. The first step switches the socket to non-blocking, and
    // dropping the handshake without handOver must put back whichever mode it had before.
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        TcpPair tcp;
        if (!blocking)
            setNonBlocking(tcp.server);
        boost::shared_ptr<SSLServerHandshake> handshake =
            helper->newSSLAcceptSteps(static_cast<unsigned int>(tcp.server));
        ASSERT_TRUE(handshake);
        EXPECT_EQ(handshake->step(), SSLServerHandshake::HANDSHAKE_WANT_READ);
        EXPECT_TRUE(isNonBlocking(tcp.server));
        handshake.reset();
        EXPECT_EQ(isNonBlocking(tcp.server), !blocking);
    }
}

// The peer chooses its key size: a key longer than the library's own is read
// whole, both by the handshake and by SSLExtractRSAPubkey.
TEST_F(SSLLayer, APeerKeyLongerThanOursIsReadWhole)
{
    // A 3072-bit RSA key. Its DER public key is well over 270 bytes, so a reader sized for a
    // shorter key would cut it off.
    std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(3072)));
    ASSERT_TRUE(key);
    unsigned char* der = nullptr;
    const int length = i2d_PublicKey(key.get(), &der);
    ASSERT_GT(length, 270);
    const std::string expected = toHex(der, static_cast<size_t>(length), true);
    OPENSSL_free(der);
    auto ctx = contextWithKey(TLS_client_method(), std::move(key));
    ASSERT_TRUE(ctx);
    TcpPair tcp;
    std::thread peer([&] { runPeer(ctx.get(), tcp.client, false); });
    boost::shared_ptr<SSLHANDLE> handle = helper->newSSLAccept(tcp.server, 5000);
    // Read while the handle is alive. An empty string stands in when the handshake failed, so the
    // comparison below still runs.
    const std::string extracted = handle ? SSLExtractRSAPubkey(handle->getSSL()).c_str() : "";
    ::shutdown(tcp.server, SHUT_RDWR);
    peer.join();
    // The ASSERT comes after the join, so a failure never leaves the peer thread running.
    ASSERT_TRUE(handle);
    EXPECT_EQ(extracted, expected);
}

TEST_F(SSLLayer, ClientHandshakeAgainstASilentServerEndsOnTime)
{
    TcpPair tcp;
    // The client starts out non-blocking and the server end never answers. The handshake must give
    // up near its 300 ms limit and leave the socket non-blocking as it found it.
    setNonBlocking(tcp.client);
    const Clock::time_point start = Clock::now();
    boost::shared_ptr<SSLHANDLE> handle = helper->newSSLConnect(tcp.client, 300);
    const long long elapsed = millisSince(start);
    EXPECT_FALSE(handle);
    // 290 rather than 300 allows for clock granularity.
    EXPECT_GE(elapsed, 290);
    EXPECT_LE(elapsed, 2500);
    EXPECT_TRUE(isNonBlocking(tcp.client));
}

// A wait that polls for the wrong direction spins and burns the process's
// CPU time, where a real wait uses next to none.
TEST_F(SSLLayer, AHandshakeWithASilentPeerWaitsWithoutSpinning)
{
    // With a 600 ms limit, a handshake that really waits must spend under 150 ms of CPU (600 / 4).
    // A loop that polls in the wrong direction would burn most of the 600 ms.
    const unsigned short limitMs = 600;
    for (bool libraryIsServer : {true, false}) {
        SCOPED_TRACE(libraryIsServer ? "library accepts" : "library connects");
        TcpPair tcp;
        // processCpuTime counts the whole process, so any other busy thread would count against
        // the handshake too. This test starts none.
        const auto cpuBefore = processCpuTime();
        const Clock::time_point start = Clock::now();
        boost::shared_ptr<SSLHANDLE> handle = libraryIsServer ? helper->newSSLAccept(tcp.server, limitMs)
                                                              : helper->newSSLConnect(tcp.client, limitMs);
        const long long wallMs = millisSince(start);
        const long long cpuMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(processCpuTime() - cpuBefore).count();
        EXPECT_FALSE(handle);
        // 600 - 10 = 590 ms, allowing for clock granularity.
        EXPECT_GE(wallMs, limitMs - 10);
        EXPECT_LT(cpuMs, limitMs / 4) << "CPU time of a handshake that waited " << wallMs << " ms";
    }
}

// Only TLS 1.2 or later is agreed, by the library's own minimum: the peer and
// the library's context are both lowered to security level 0, at which
// OpenSSL itself would still speak TLS 1.0 and 1.1.
TEST_F(SSLLayer, NoVersionBelowTLS12IsAgreedEvenAtSecurityLevelZero)
{
    struct VersionCase {
        const char* name;
        int peerMaximum;
        bool agreed;
    };
    const VersionCase cases[] = {
        {"peer offers TLS 1.0 only", TLS1_VERSION, false},
        {"peer offers TLS 1.1 at most", TLS1_1_VERSION, false},
        {"peer offers TLS 1.2 at most", TLS1_2_VERSION, true},
    };
    const cstring certPath((TLSEnvironment::directory + "/x509.pem").c_str());
    const cstring keyPath((TLSEnvironment::directory + "/privkey.pem").c_str());
    for (const VersionCase& c : cases) {
        for (bool libraryIsServer : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (libraryIsServer ? ", library accepts" : ", library connects"));
            auto peer = contextWithKey(libraryIsServer ? TLS_client_method() : TLS_server_method(),
                std::unique_ptr<EVP_PKEY, PKeyFree>(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))));
            ASSERT_TRUE(peer);
            // Level 0 plus a range from TLS 1.0 up to peerMaximum lets the peer offer the old
            // versions.
            SSL_CTX_set_security_level(peer.get(), 0);
            SSL_CTX_set_min_proto_version(peer.get(), TLS1_VERSION);
            SSL_CTX_set_max_proto_version(peer.get(), c.peerMaximum);
            std::unique_ptr<SSL_CTX, ClientContextFree> ours(
                libraryIsServer ? SSLNewContextServer(certPath, keyPath) : SSLNewContextClient(certPath, keyPath));
            // The library's context is lowered to level 0 as well, so only the library's own
            // minimum version can refuse the old versions.
            SSL_CTX_set_security_level(ours.get(), 0);

            TcpPair tcp;
            const int ourEnd = libraryIsServer ? tcp.server : tcp.client;
            std::thread peerThread([&] {
                runPeer(peer.get(), libraryIsServer ? tcp.client : tcp.server, !libraryIsServer);
            });
            // A raw SSL object on the library's context, so the case exercises SSLAccept and
            // SSLConnect directly rather than the helper.
            ssl_st* ssl = SSLCreate(ours.get(), static_cast<unsigned int>(ourEnd));
            const short code = socketCodeOf([&] {
                if (libraryIsServer)
                    SSLAccept(ssl, 5000);
                else
                    SSLConnect(ssl, 5000);
            });
            // Read before SSLFree, while the session still exists.
            const int version = code == 0 ? SSL_version(ssl) : 0;
            ::shutdown(ourEnd, SHUT_RDWR);
            peerThread.join();
            SSLFree(ssl);
            EXPECT_EQ(code == 0, c.agreed) << "code " << code;
            if (c.agreed)
                EXPECT_EQ(version, TLS1_2_VERSION);
            else
                EXPECT_EQ(code, libraryIsServer ? 637 : 636);
        }
    }
}

TEST_F(SSLLayer, EstablishedPairCarriesDataAndKnowsThePeersKey)
{
    TLSPair pair(helper);
    ASSERT_TRUE(pair.client);
    ASSERT_TRUE(pair.server);

    // Both ends load the same certificate from the data directory, so each end's view of its
    // peer's key equals the library's own key.
    const cstring ownKey = X509PublicKey(CommonX509PEMPath());
    EXPECT_STREQ(SSLExtractRSAPubkey(pair.client->getSSL()).c_str(), ownKey.c_str());
    EXPECT_STREQ(SSLExtractRSAPubkey(pair.server->getSSL()).c_str(), ownKey.c_str());

    char buffer[64] = {0};
    // Nothing has been sent yet, so a read on the non-blocking socket returns 0 instead of
    // waiting.
    EXPECT_EQ(SSLSocketRecvEx(pair.server->getSSL(), buffer, sizeof buffer), 0);
    // Nothing to send is no failure, as on a plain socket.
    EXPECT_EQ(SSLSocketSendEx(pair.client->getSSL(), "hello", 0), 0);
    ASSERT_EQ(SSLSocketSendEx(pair.client->getSSL(), "hello", 5), 5);
    unsigned short got = 0;
    const Clock::time_point start = Clock::now();
    // Retries for up to 5 s, waiting up to 100 ms each time, until the 5 bytes have arrived.
    while (got == 0 && millisSince(start) < 5000) {
        readableWithin(pair.tcp.server, 100);
        got = SSLSocketRecvEx(pair.server->getSSL(), buffer, sizeof buffer);
    }
    ASSERT_EQ(got, 5);
    EXPECT_EQ(std::string(buffer, got), "hello");
}

// ---------------------------------------------------------------- results

// Reads until something other than "would block" happens; the code of the
// exception that ends it, or 0 when data arrived or nothing happened in time.
short readOutcome(int fd, ssl_st* ssl)
{
    // Each pass waits up to 100 ms. A read that returns 0, meaning it would block, simply loops
    // again.
    char buffer[256];
    const Clock::time_point start = Clock::now();
    while (millisSince(start) < 5000) {
        readableWithin(fd, 100);
        try {
            if (SSLSocketRecvEx(ssl, buffer, sizeof buffer) > 0)
                return 0;
        } catch (SocketException& e) {
            return e.getErrorCode();
        }
    }
    return 0;
}

// peerAction ends the connection from the client's side; code is the exception code the server's
// next read must produce.
struct CloseCase {
    const char* name;
    std::function<void(TLSPair&)> peerAction;
    short code;
};

TEST_F(SSLLayer, HowThePeerEndsTheConnectionMapsToResults)
{
    // One case releases the client handle; the other closes the client's socket with no TLS-level
    // close at all. Both must give the server the same code.
    const CloseCase cases[] = {
        {"close_notify", [](TLSPair& p) { p.client.reset(); }, 623},
        {"bare close", [](TLSPair& p) { p.tcp.closeClient(); }, 623},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        TLSPair pair(helper);
        ASSERT_TRUE(pair.client && pair.server);
        c.peerAction(pair);
        EXPECT_EQ(readOutcome(pair.tcp.server, pair.server->getSSL()), c.code);
        // Mapping the end of the connection to a code must leave nothing on the thread's error
        // queue.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// Whoever closes a socket ends its session first; a copy of the handle kept
// elsewhere may be used or destroyed after the number went to another socket.
TEST_F(SSLLayer, AClosedHandleSendsItsCloseNoticeAndThenNeverTouchesItsSocket)
{
    TLSPair pair(helper);
    ASSERT_TRUE(pair.client && pair.server);
    // A second close must be harmless; the checks below show nothing further was written.
    pair.server->close();
    pair.server->close();  // once
    char notice[256];
    ASSERT_TRUE(readableWithin(pair.tcp.client, 5000));
    EXPECT_GT(::recv(pair.tcp.client, notice, sizeof notice, MSG_DONTWAIT), 0) << "no close notice";

    // Stray bytes from the client. Later reads through the closed handle must leave all 5 unread,
    // and later writes must put nothing on the wire.
    ASSERT_EQ(::send(pair.tcp.client, "stray", 5, MSG_NOSIGNAL), 5);
    char buffer[16];
    // Reads and writes on the closed handle, twice over. Any exception they throw is ignored; only
    // their effect on the socket is checked.
    for (int i = 0; i < 2; ++i) {
        try {
            SSLSocketRecvEx(pair.server->getSSL(), buffer, sizeof buffer);
        } catch (SocketException&) {
        }
        try {
            SSLSocketSendEx(pair.server->getSSL(), "late", 4);
        } catch (SocketException&) {
        }
    }
    // Destroying the handle must not close the descriptor, which tcp still owns.
    pair.server.reset();
    ERR_clear_error();
    // The socket is the owner's, open, with nothing read from it...
    EXPECT_NE(::fcntl(pair.tcp.server, F_GETFD), -1);
    EXPECT_EQ(::recv(pair.tcp.server, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT), 5);
    // ... and nothing written to it after the notice.
    EXPECT_FALSE(readableWithin(pair.tcp.client, 0));
}

TEST_F(SSLLayer, FatalAlertFromThePeerIsAReadFailure)
{
    TLSPair pair(helper);
    ASSERT_TRUE(pair.client && pair.server);
    // A 5-byte header followed by 48 bytes the initializer leaves at zero, sent straight onto the
    // socket outside the client's session.
    unsigned char record[5 + 48] = {0x17, 0x03, 0x03, 0x00, 48};
    ASSERT_EQ(::send(pair.tcp.client, record, sizeof record, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof record));
    EXPECT_EQ(readOutcome(pair.tcp.server, pair.server->getSSL()), 639);
    // The server's alert reaches the client, whose own state is intact.
    EXPECT_EQ(readOutcome(pair.tcp.client, pair.client->getSSL()), 639);
}

TEST_F(SSLLayer, WritingToAVanishedPeerFails)
{
    TLSPair pair(helper);
    ASSERT_TRUE(pair.client && pair.server);
    // A linger of on with zero timeout makes close reset the connection rather than end it
    // normally.
    linger hard = {1, 0};
    ::setsockopt(pair.tcp.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    pair.tcp.closeClient();
    // Waits for the reset to reach the server end before writing.
    ASSERT_TRUE(readableWithin(pair.tcp.server, 5000));
    // 16384 bytes fits the unsigned short count. Writes repeat for up to 5 s, because the first
    // writes may still be accepted into buffers before the failure shows.
    std::vector<char> data(16384, 'x');
    short code = 0;
    const Clock::time_point start = Clock::now();
    while (code == 0 && millisSince(start) < 5000) {
        try {
            SSLSocketSendEx(pair.server->getSSL(), data.data(), static_cast<unsigned short>(data.size()));
        } catch (SocketException& e) {
            code = e.getErrorCode();
        }
    }
    EXPECT_EQ(code, 638);
}

TEST_F(SSLLayer, AStaleErrorDoesNotTurnWouldBlockIntoFailure)
{
    TLSPair pair(helper);
    ASSERT_TRUE(pair.client && pair.server);
    char buffer[16];
    // Another connection of this thread left an error behind.
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET_LENGTH);
    EXPECT_EQ(SSLSocketRecvEx(pair.server->getSSL(), buffer, sizeof buffer), 0);
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET_LENGTH);
    EXPECT_EQ(SSLSocketSendEx(pair.server->getSSL(), "ok", 2), 2);
}

// 100,000 bytes through a small send buffer: every write that would block is
// repeated later with the same pointer and length, and all bytes arrive in
// order.
TEST_F(SSLLayer, BulkTransferRetriesWritesThatWouldBlock)
{
    TLSPair pair(helper);
    ASSERT_TRUE(pair.client && pair.server);
    // A 4096-byte send buffer on the client fills quickly, so writes start to block long before
    // 100000 bytes are sent. The kernel may adjust the size it actually uses.
    const int small = 4096;
    ::setsockopt(pair.tcp.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    std::vector<char> sent(100000);
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>((i * 131) ^ (i >> 8));

    std::mutex lock;
    std::condition_variable changed;
    // blocked is guarded by lock. received is touched only by the reader until it is joined.
    bool blocked = false;
    std::vector<char> received;
    std::thread reader([&] {
        {
            // Start reading only once the writer has been told to wait.
            std::unique_lock<std::mutex> guard(lock);
            // Waits up to 10 s for the first would-block, so the writer fills all the buffers
            // while nobody is reading.
            changed.wait_for(guard, std::chrono::seconds(10), [&] { return blocked; });
        }
        char buffer[8192];
        const Clock::time_point start = Clock::now();
        while (received.size() < sent.size() && millisSince(start) < 10000) {
            readableWithin(pair.tcp.server, 100);
            unsigned short n = SSLSocketRecvEx(pair.server->getSSL(), buffer, sizeof buffer);
            received.insert(received.end(), buffer, buffer + n);
        }
    });

    size_t offset = 0;
    int wouldBlock = 0;
    const Clock::time_point start = Clock::now();
    while (offset < sent.size() && millisSince(start) < 10000) {
        // Chunks of at most 30000 bytes, which fit the unsigned short length. The last one is
        // 100000 - 90000 = 10000.
        const unsigned short length = static_cast<unsigned short>(std::min<size_t>(30000, sent.size() - offset));
        const unsigned short n = SSLSocketSendEx(pair.client->getSSL(), sent.data() + offset, length);
        // 0 means the write would block. The loop goes round again without moving offset, so the
        // retry uses the same pointer and length, as OpenSSL requires when a write is retried.
        if (n == 0) {
            ++wouldBlock;
            {
                std::lock_guard<std::mutex> guard(lock);
                blocked = true;
            }
            changed.notify_all();
            pollfd entry = {pair.tcp.client, POLLOUT, 0};
            ::poll(&entry, 1, 100);
            continue;
        }
        // Once a write goes through, the whole chunk must have been taken.
        EXPECT_EQ(n, length);
        offset += n;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        blocked = true;
    }
    changed.notify_all();
    reader.join();
    EXPECT_GT(wouldBlock, 0);
    EXPECT_EQ(offset, sent.size());
    EXPECT_TRUE(received == sent);
}

TEST_F(SSLLayer, FileFormsCarryAFileAcrossTheConnection)
{
    TLSPair pair(helper);
    ASSERT_TRUE(pair.client && pair.server);
    const std::string sourcePath = TLSEnvironment::directory + "/source.bin";
    const std::string targetPath = TLSEnvironment::directory + "/target.bin";
    // 20000 bytes in a position-dependent pattern, written to the source file before it is opened.
    std::string content(20000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + (i >> 9));
    std::ofstream(sourcePath, std::ios::binary) << content;

    File source;
    source.open(cstring(sourcePath.c_str(), 0), File::OpenExisting, File::Read);
    File target;
    target.open(cstring(targetPath.c_str(), 0), File::CreateAlways, File::Write);
    char sendBuffer[4096];
    char receiveBuffer[4096];
    UINT64 sent = 0;
    UINT64 received = 0;
    const Clock::time_point start = Clock::now();
    while (received < content.size() && millisSince(start) < 5000) {
        if (sent < content.size()) {
            const unsigned short count =
                static_cast<unsigned short>(std::min<UINT64>(sizeof sendBuffer, content.size() - sent));
            const unsigned short n =
                SSLSocketSendExFromFile(pair.client->getSSL(), &source, sendBuffer, sizeof sendBuffer, count);
            sent += n;
            // Bytes read for a write that would block are read again.
            source.setOffset(sent);
        }
        readableWithin(pair.tcp.server, 10);
        // Receives on every pass, whether or not anything was sent on this pass.
        received += SSLSocketRecvExToFile(pair.server->getSSL(), &target, receiveBuffer, sizeof receiveBuffer,
            sizeof receiveBuffer);
    }
    source.close();
    target.close();
    EXPECT_EQ(received, content.size());
    std::ifstream copy(targetPath, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(copy), std::istreambuf_iterator<char>()) == content);
    std::remove(sourcePath.c_str());
    std::remove(targetPath.c_str());
}

// ---------------------------------------------------------------- arguments

TEST_F(SSLLayer, NullObjectsAndOversizedCountsAreRefused)
{
    // The null object calls expect code 2. The file forms are given a count of 9 for an 8-byte
    // buffer, along with null objects, and expect codes 625 and 626.
    char buffer[8];
    const struct {
        const char* name;
        std::function<void()> call;
        short code;
    } cases[] = {
        {"SSLCreate", [] { SSLCreate(nullptr, 5); }, 2},
        {"SSLFree", [] { SSLFree(nullptr); }, 2},
        {"SSLCTXFree", [] { SSLCTXFree(nullptr); }, 2},
        {"SSLConnect", [] { SSLConnect(nullptr, 10); }, 2},
        {"SSLAccept", [] { SSLAccept(nullptr, 10); }, 2},
        {"SSLSocketRecvExToFile", [&] { SSLSocketRecvExToFile(nullptr, nullptr, buffer, 8, 9); }, 625},
        {"SSLSocketSendExFromFile", [&] { SSLSocketSendExFromFile(nullptr, nullptr, buffer, 8, 9); }, 626},
    };
    for (const auto& c : cases)
        EXPECT_EQ(socketCodeOf(c.call), c.code) << c.name;
    // Called outside socketCodeOf: it must return normally on null, because any exception here
    // fails the test.
    SSLShutdown(nullptr);
    // Checked at compile time: neither type may be copied.
    static_assert(!std::is_copy_constructible<SSLHANDLE>::value, "a handle owns its connection");
    static_assert(!std::is_copy_constructible<SSLHelper>::value, "a helper owns its contexts");
}

TEST_F(SSLLayer, HandleZeroIsNoSocket)
{
    // Descriptor 0 is prepared by StandardInputWithData. input.waiting() must still report 1 at
    // the end, which shows that no call below read from descriptor 0.
    StandardInputWithData input;
    ASSERT_TRUE(input.active);
    std::unique_ptr<SSL_CTX, ClientContextFree> ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(ctx);
    ssl_st* made = nullptr;
    // SSLCreate with descriptor 0 must throw 635. If it returns an object anyway, that object is
    // freed.
    EXPECT_EQ(socketCodeOf([&] { made = SSLCreate(ctx.get(), 0); }), 635);
    if (made != nullptr)
        SSLFree(made);
    EXPECT_FALSE(helper->newSSLConnect(0, 200));
    EXPECT_FALSE(helper->newSSLAccept(0, 200));
    EXPECT_EQ(input.waiting(), 1) << "the standard input was read";
}

// Each refusal keeps its code and names the file and OpenSSL's reason in one
// line, which the host sees even without an errors file loaded.
TEST_F(SSLLayer, ContextsRefuseMissingOrMismatchedFilesAndSayWhich)
{
    const cstring cert = CommonX509PEMPath();
    const cstring key = CommonPrivateKeyPEMPath();
    const std::string missing = TLSEnvironment::directory + "/missing.pem";
    const cstring missingPath(missing.c_str(), 0);
    const std::string otherCert = TLSEnvironment::directory + "/other-x509.pem";
    const std::string otherKey = TLSEnvironment::directory + "/other-privkey.pem";
    // A second certificate and key pair, whose key does not match the shared certificate.
    X509GenerateFiles(cstring(otherCert.c_str(), 0), cstring(otherKey.c_str(), 0));
    const cstring otherKeyPath(otherKey.c_str(), 0);
    const std::string certLine = "SSLHelper :: Cannot use the certificate file ";
    const std::string keyLine = "SSLHelper :: Cannot use the private key file ";
    const struct {
        const char* name;
        std::function<ssl_ctx_st*()> make;
        std::string line;
    } cases[] = {
        {"server, missing certificate", [&] { return SSLNewContextServer(missingPath, key); },
         certLine + missing + ": No such file or directory"},
        {"server, missing key", [&] { return SSLNewContextServer(cert, missingPath); },
         keyLine + missing + ": No such file or directory"},
        {"client, missing certificate", [&] { return SSLNewContextClient(missingPath, key); },
         certLine + missing + ": No such file or directory"},
        {"client, key file given as certificate", [&] { return SSLNewContextClient(key, key); },
         certLine + std::string(key.c_str()) + ": no start line"},
        {"server, another pair's key", [&] { return SSLNewContextServer(cert, otherKeyPath); },
         keyLine + otherKey + ": key values mismatch"},
    };
    for (const auto& c : cases) {
        // Captures stderr for one case. The expected line is the case's text followed by " [-1]
        // \r\n".
        OutputCapture capture(stderr);
        EXPECT_EQ(socketCodeOf(c.make), -1) << c.name;
        EXPECT_EQ(capture.finish(), c.line + " [-1] \r\n") << c.name;
    }
    // No refusal may leave anything on the thread's error queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
    std::remove(otherCert.c_str());
    std::remove(otherKey.c_str());
}

TEST_F(SSLLayer, HelperNeedsTheFilesInTheDataDirectory)
{
    // With the data path pointed at an empty directory, making a helper must throw -1.
    char pattern[] = "/tmp/vyr_tls_empty_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    ASSERT_TRUE(CommonDataPathInit(cstring(pattern)));
    EXPECT_EQ(socketCodeOf([] { SSLHelper::newSSLHelper(); }), -1);
    // The shared directory is restored before the test ends, so later tests still find the
    // certificate and key.
    ASSERT_TRUE(CommonDataPathInit(cstring(TLSEnvironment::directory.c_str(), 0)));
    rmdir(pattern);
}

TEST(SSLLibLog, StartAndEndLines)
{
    // Debug output is switched on so the start and end lines appear. SSLLibInit and SSLLibExit run
    // here a second time, inside the global environment's own init and exit.
    console()->enableDebug(true);
    ::testing::internal::CaptureStdout();
    SSLLibInit();
    SSLLibExit();
    // Flushed before the capture ends, so buffered lines are not lost.
    std::fflush(stdout);
    const std::string output = ::testing::internal::GetCapturedStdout();
    console()->enableDebug(false);
    EXPECT_EQ(output,
        "SSLLibInit :: Multi-threaded support enabled\r\n"
        "SSLLibInit :: Setting up multi-threading for 1 entities\r\n"
        "SSLLibExit :: Cleaning up multi-threading entities\r\n");
}

}  // namespace
