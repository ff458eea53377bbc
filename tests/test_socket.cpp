// Sockets over loopback TCP, the select sets, and the interface list.
#include "socket.h"

#include "descriptor_support.h"
#include "errdefs.h"
#include "error_code.h"
#include "files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VyrSystem;

namespace {

// A steady clock, so the elapsed-time checks below are unaffected by changes to the wall clock.
typedef std::chrono::steady_clock Clock;

bool isOpen(int fd)
{
    // F_GETFD returns -1 for a descriptor that is not open, so this tests openness without
    // changing anything.
    return fcntl(fd, F_GETFD) != -1;
}

// Returns the bound port as a decimal string in host byte order, the form SocketConnect and
// SocketListener take, or an empty string when getsockname fails.
std::string localPortOf(SOCKET s)
{
    sockaddr_in address;
    socklen_t length = sizeof(address);
    if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::string();
    }
    return std::to_string(ntohs(address.sin_port));
}

// A port on loopback where nothing listens (it was just free).
std::string closedPort()
{
    // Port "0" lets the kernel choose a free port. Closing the listener leaves that port with
    // nothing listening, so a connect to it is refused.
    SOCKET probe = SocketListener("127.0.0.1", "0");
    const std::string port = localPortOf(probe);
    SocketClose(probe);
    return port;
}

// Handle 0 is "no socket" throughout the library (see HandleZeroIsNoSocketAnywhere). Setting the
// handle to 0 marks an end as closed, so the destructor does not close it twice.
void closeIfOpen(SOCKET& s)
{
    if (s != 0) {
        close(static_cast<int>(s));
        s = 0;
    }
}

// A connected loopback pair made with the library's own calls.
class LoopbackPair {
public:
    // The listener is closed once the connection is accepted. The accepted connection does not
    // depend on it.
    LoopbackPair()
    {
        SOCKET listener = SocketListener("127.0.0.1", "0");
        client = SocketConnect("127.0.0.1", localPortOf(listener).c_str());
        server = SocketAccept(listener);
        SocketClose(listener);
    }
    ~LoopbackPair()
    {
        closeIfOpen(client);
        closeIfOpen(server);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    // Closes the server end with an RST instead of a FIN.
    void resetServer()
    {
        // l_onoff 1 with l_linger 0 makes close() send an RST and drop unsent data, instead of an
        // orderly FIN.
        linger abort = {1, 0};
        setsockopt(static_cast<int>(server), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        closeIfOpen(server);
    }

    SOCKET client = 0;
    SOCKET server = 0;
};

class SocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SocketLibInit(); }
};

// ---- the result convention ------------------------------------------------

enum class PeerAction { Nothing, Close, Reset };
enum class Operation { RecvEx, Recv, SendEx, SendExAfterRecv };

struct ConventionCase {
    const char* name;
    PeerAction peer;
    Operation operation;
    // A non-zero value is the SocketException code the operation must throw.
    short expectedCode;  // 0: the call returns 0 (would block)
};

// In short: an orderly close gives 623, a reset seen by a receive gives 615, and a send to a reset
// peer gives 614. With no data, a non-blocking receive returns 0.
const ConventionCase conventionCases[] = {
    {"no data, non-blocking receive would block", PeerAction::Nothing, Operation::RecvEx, 0},
    {"orderly close, non-blocking receive", PeerAction::Close, Operation::RecvEx, 623},
    {"orderly close, blocking receive", PeerAction::Close, Operation::Recv, 623},
    {"reset, non-blocking receive", PeerAction::Reset, Operation::RecvEx, 615},
    {"reset, blocking receive", PeerAction::Reset, Operation::Recv, 615},
    {"reset peer, non-blocking send", PeerAction::Reset, Operation::SendEx, 614},
    // Once a receive has reported the reset, a send fails with EPIPE, the
    // error that raises SIGPIPE.
    {"reset already reported, non-blocking send", PeerAction::Reset, Operation::SendExAfterRecv, 614},
};

TEST_F(SocketTest, ResultConventionOverLoopbackPairs)
{
    // Default SIGPIPE: a send that raised it would end this process.
    struct sigaction saved;
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof(byDefault));
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &byDefault, &saved);

    for (const ConventionCase& c : conventionCases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        // The Recv case keeps the client blocking. The peer has already closed or reset, so that
        // receive returns at once.
        if (c.operation != Operation::Recv) {
            SocketSetNonBlocking(pair.client, true);
        }
        if (c.peer == PeerAction::Close) {
            closeIfOpen(pair.server);
        } else if (c.peer == PeerAction::Reset) {
            pair.resetServer();
        }
        if (c.peer != PeerAction::Nothing) {
            // Waits until the FIN or RST has reached the client, so the operation sees the peer's
            // action and not a race with it.
            ASSERT_TRUE(readableWithin(pair.client, 5000));
        }
        char buffer[64] = "payload";
        // Starts at 1, so a would-block return of 0 is seen as written by the call.
        unsigned short result = 1;
        const short code = errorCodeOf<SocketException>([&] {
            switch (c.operation) {
            case Operation::RecvEx: result = SocketRecvEx(pair.client, buffer, sizeof(buffer)); break;
            case Operation::Recv: result = SocketRecv(pair.client, buffer, sizeof(buffer)); break;
            case Operation::SendEx: result = SocketSendEx(pair.client, buffer, sizeof(buffer)); break;
            case Operation::SendExAfterRecv:
                EXPECT_EQ(615, errorCodeOf<SocketException>([&] { SocketRecvEx(pair.client, buffer, sizeof(buffer)); }));
                result = SocketSendEx(pair.client, buffer, sizeof(buffer));
                break;
            }
        });
        EXPECT_EQ(c.expectedCode, code);
        // The returned value is only meaningful when no exception was thrown.
        if (c.expectedCode == 0) {
            EXPECT_EQ(0, result);
        }
    }
    sigaction(SIGPIPE, &saved, nullptr);
}

TEST_F(SocketTest, NonBlockingTransferMovesEveryByteAndReportsAFullBufferAsZero)
{
    LoopbackPair pair;
    SocketSetNonBlocking(pair.client, true);
    SocketSetNonBlocking(pair.server, true);

    // Send until the kernel takes nothing more.
    std::vector<unsigned char> chunk(60000);
    std::size_t sent = 0;
    bool sawWouldBlock = false;
    // The round cap bounds the loop even if a full buffer never shows up as 0.
    for (int round = 0; round < 10000 && !sawWouldBlock; ++round) {
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            // Each byte is its absolute stream offset mod 251. A lost, repeated or reordered byte
            // therefore fails at the first wrong offset on the receiving side.
            chunk[i] = static_cast<unsigned char>((sent + i) % 251);
        }
        const unsigned short n = SocketSendEx(pair.client, chunk.data(),
                                              static_cast<unsigned short>(chunk.size()));
        sent += n;
        // A partial send returns the count the kernel took. Only a return of 0 means the buffer
        // was full.
        sawWouldBlock = (n == 0);
    }
    ASSERT_TRUE(sawWouldBlock);

    std::size_t received = 0;
    std::vector<unsigned char> buffer(65000);
    while (received < sent) {
        ASSERT_TRUE(readableWithin(pair.server, 5000));
        const unsigned short n = SocketRecvEx(pair.server, buffer.data(),
                                              static_cast<unsigned short>(buffer.size()));
        for (unsigned short i = 0; i < n; ++i) {
            ASSERT_EQ((received + i) % 251, buffer[i]) << "at byte " << received + i;
        }
        received += n;
    }
    EXPECT_EQ(sent, received);
    // Once everything is read, an empty non-blocking receive returns 0 instead of throwing, the
    // same way a full buffer does for sends.
    EXPECT_EQ(0, SocketRecvEx(pair.server, buffer.data(), 100));
}

TEST_F(SocketTest, ZeroLengthTransfersMoveNothingAndNeverReadAsAClosedPeer)
{
    LoopbackPair pair;
    SocketSetNonBlocking(pair.server, true);
    // Three bytes wait on the server first, so a zero-length receive that read as a closed peer,
    // or that consumed data, would show up in the checks below.
    ASSERT_EQ(3, SocketSend(pair.client, "abc", 3));
    ASSERT_TRUE(readableWithin(pair.server, 5000));
    char buffer[8] = {0};

    EXPECT_EQ(0, SocketSendEx(pair.client, "x", 0));
    EXPECT_EQ(0, SocketSend(pair.client, "x", 0));
    EXPECT_EQ(0, SocketRecvEx(pair.server, buffer, 0));
    EXPECT_EQ(0, SocketRecv(pair.server, buffer, 0));

    // The zero-length calls took nothing: the full "abc" is still there.
    EXPECT_EQ(3, SocketRecvEx(pair.server, buffer, sizeof(buffer)));
    EXPECT_STREQ("abc", buffer);
}

// A count of 17 against a 16-byte buffer is refused with 626 on send and 625 on receive.
TEST_F(SocketTest, FileFormsRefuseACountLargerThanTheBufferBeforeTouchingTheFile)
{
    LoopbackPair pair;
    File unopened;
    char buffer[16];
    // The unopened file would throw a FileException if it were touched.
    EXPECT_EQ(626, errorCodeOf<SocketException>([&] { SocketSendExFromFile(pair.client, &unopened, buffer, 16, 17); }));
    EXPECT_EQ(625, errorCodeOf<SocketException>([&] { SocketRecvExToFile(pair.client, &unopened, buffer, 16, 17); }));
}

// A temporary directory removed with its files at the end of a test.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        char pattern[] = "/tmp/vyr_socket_XXXXXX";
        // mkdtemp fills in the XXXXXX in the array itself and returns null on failure. An empty
        // path then signals the failure, which the test checks before using it.
        path = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~TemporaryDirectory()
    {
        // Removes only the files registered through file(), then the directory. rmdir fails if
        // anything else is left in it.
        for (const std::string& file : files) {
            unlink(file.c_str());
        }
        rmdir(path.c_str());
    }
    // Only records the path for removal and returns it. The file itself is created by the caller.
    std::string file(const char* name)
    {
        files.push_back(path + "/" + name);
        return files.back();
    }

    std::string path;

private:
    std::vector<std::string> files;
};

TEST_F(SocketTest, FileFormsCarryAFileAcrossAConnection)
{
    TemporaryDirectory dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string sourcePath = dir.file("source");
    const std::string targetPath = dir.file("target");
    std::string content;
    // 5000 bytes cycling through a to z give a content whose copy can be compared byte for byte.
    for (int i = 0; i < 5000; ++i) {
        content += static_cast<char>('a' + i % 26);
    }
    ASSERT_TRUE(File::cstringToFile(cstring(sourcePath.c_str()), cstring(content.c_str()), true));

    LoopbackPair pair;
    SocketSetNonBlocking(pair.client, true);
    SocketSetNonBlocking(pair.server, true);
    File source;
    source.open(cstring(sourcePath.c_str()), File::OpenExisting, File::Read);
    File target;
    target.open(cstring(targetPath.c_str()), File::CreateAlways, File::Write);
    char sendBuffer[1024];
    char receiveBuffer[700];

    std::size_t sent = 0;
    std::size_t received = 0;
    while (received < content.size()) {
        if (sent < content.size()) {
            // With 5000 bytes and a 1024-byte buffer the pieces are 1024 four times, then 904.
            const unsigned short piece = static_cast<unsigned short>(
                std::min<std::size_t>(sizeof(sendBuffer), content.size() - sent));
            // Loopback takes these small pieces at once, so no read is lost
            // to a would-block result.
            ASSERT_EQ(piece, SocketSendExFromFile(pair.client, &source, sendBuffer,
                                                  sizeof(sendBuffer), piece));
            sent += piece;
        }
        ASSERT_TRUE(readableWithin(pair.server, 5000));
        // The receiving side takes at most 700 bytes a call, so one sent piece can take several
        // turns of the loop. The loop ends on received bytes, not on pieces sent.
        received += SocketRecvExToFile(pair.server, &target, receiveBuffer, sizeof(receiveBuffer),
                                       sizeof(receiveBuffer));
    }
    EXPECT_EQ(content.size(), received);
    // With the stream drained, a receive returns 0 and writes nothing to the target.
    EXPECT_EQ(0, SocketRecvExToFile(pair.server, &target, receiveBuffer, sizeof(receiveBuffer), 10));
    target.close();
    source.close();

    File check;
    check.open(cstring(targetPath.c_str()), File::OpenExisting, File::Read);
    // Reopens the target after both files are closed, so the comparison reads what actually
    // reached the file.
    ASSERT_EQ(content.size(), check.fileSize());
    std::string copy(content.size(), '\0');
    check.read(&copy[0], static_cast<UINT32>(copy.size()));
    check.close();
    EXPECT_EQ(content, copy);
}

// ---- connect, listen, accept, close -----------------------------------------

TEST_F(SocketTest, TimedConnectReturnsAConnectedNonBlockingSocket)
{
    SOCKET listener = SocketListener("127.0.0.1", "0");
    // The third argument is the time-out in milliseconds. Per the checks below, this form leaves
    // the socket non-blocking.
    SOCKET s = SocketConnect("127.0.0.1", localPortOf(listener).c_str(), 2000);
    EXPECT_NE(0, fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ("127.0.0.1", std::string(SocketGetPeerIPAddress(s).c_str()));
    SocketClose(s);
    SocketClose(listener);
}

TEST_F(SocketTest, TimedConnectToAClosedPortFailsAtOnceWith613)
{
    // No one listens on this port, so the connect must be refused long before the 5000 ms
    // time-out.
    const std::string port = closedPort();
    const int before = openDescriptorCount();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(613, errorCodeOf<SocketException>([&] { SocketConnect("127.0.0.1", port.c_str(), 5000); }));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    // A failed timed connect must close the socket it made.
    EXPECT_EQ(before, openDescriptorCount());
}

TEST_F(SocketTest, TimedConnectThatCannotCompleteTimesOutWith613AndLeaksNothing)
{
    // A listener with a backlog of 0 that never accepts: once its queue holds
    // one connection the kernel drops further handshakes, so a connect hangs.
    const int raw = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(raw, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(raw, 0));
    const std::string port = localPortOf(static_cast<SOCKET>(raw));

    std::vector<SOCKET> queued;
    bool hanging = false;
    // Each connect either completes into the queue (code 0) or times out after 200 ms (613). The
    // completed sockets are kept open in queued, so the queue stays full for the measured attempt.
    for (int attempt = 0; attempt < 16 && !hanging; ++attempt) {
        SOCKET s = 0;
        const short code = errorCodeOf<SocketException>([&] { s = SocketConnect("127.0.0.1", port.c_str(), 200); });
        ASSERT_TRUE(code == 0 || code == 613) << code;
        if (code == 0) {
            queued.push_back(s);
        }
        hanging = (code == 613);
    }
    ASSERT_TRUE(hanging) << "the listener's queue never filled";

    const int before = openDescriptorCount();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(613, errorCodeOf<SocketException>([&] { SocketConnect("127.0.0.1", port.c_str(), 400); }));
    const auto elapsed = Clock::now() - start;
    // At least the 400 ms time-out, less 20 ms of clock slack, and well under the 3000 ms limit.
    EXPECT_GE(elapsed, std::chrono::milliseconds(380));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    EXPECT_EQ(before, openDescriptorCount());

    for (SOCKET s : queued) {
        SocketClose(s);
    }
    // The queued client sockets are closed first, then the raw listener, which is not a library
    // socket.
    close(raw);
}

struct ArgumentCase {
    const char* name;
    std::function<void()> call;
    short expectedCode;
};

TEST_F(SocketTest, ConnectAndListenFailuresGiveTheirCodesAndLeakNothing)
{
    SOCKET busy = SocketListener("127.0.0.1", "0");
    const std::string busyPort = localPortOf(busy);
    const std::string refusedPort = closedPort();
    // 2 for a missing host or port, 608 for an unknown service, 612 for a refused blocking
    // connect, 609 when bind fails and 611 for accept on a socket that is not listening.
    const std::vector<ArgumentCase> cases = {
        {"connect without host", [] { SocketConnect(nullptr, "80"); }, 2},
        {"connect without port", [] { SocketConnect("127.0.0.1", nullptr); }, 2},
        {"timed connect without host", [] { SocketConnect(nullptr, "80", 100); }, 2},
        {"listener without port", [] { SocketListener("127.0.0.1", nullptr); }, 2},
        {"unknown service", [] { SocketConnect("127.0.0.1", "no-such-service-here"); }, 608},
        {"listener on unknown service", [] { SocketListener("127.0.0.1", "no-such-service-here"); }, 608},
        {"refused blocking connect", [&] { SocketConnect("127.0.0.1", refusedPort.c_str()); }, 612},
        {"listener on a busy port", [&] { SocketListener("127.0.0.1", busyPort.c_str()); }, 609},
        {"listener on a foreign address", [] { SocketListener("192.0.2.1", "0"); }, 609},
        {"accept on a non-listener", [] { SOCKET s = SocketCreate(); try { SocketAccept(s); } catch (...) { SocketClose(s); throw; } }, 611},
    };
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting descriptors around each call shows that no failure path leaves a socket open.
        const int before = openDescriptorCount();
        EXPECT_EQ(c.expectedCode, errorCodeOf<SocketException>(c.call));
        EXPECT_EQ(before, openDescriptorCount());
    }
    SocketClose(busy);
}

TEST_F(SocketTest, NewDescriptorsAreCloseOnExecAndNeverAStandardStream)
{
    // With standard input closed, a new socket would get descriptor 0.
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    // With 0 closed, it is the lowest free descriptor, the one socket() would hand out next. That
    // handle would read as "no socket".
    close(0);
    SOCKET created = 0;
    const short code = errorCodeOf<SocketException>([&] { created = SocketCreate(); });
    // Checked before stdin is restored: nothing the library made may be left holding descriptor 0.
    const bool zeroStayedFree = !isOpen(0);
    // Restored before any ASSERT can end the test, so later tests keep their standard input.
    dup2(savedStdin, 0);
    close(savedStdin);
    ASSERT_EQ(0, code);
    EXPECT_GE(created, 3u);
    EXPECT_TRUE(zeroStayedFree);

    SOCKET listener = SocketListener("127.0.0.1", "0");
    SOCKET client = SocketConnect("127.0.0.1", localPortOf(listener).c_str());
    SOCKET accepted = SocketAccept(listener);
    // Each way of making a descriptor (create, listen, connect, accept) must give one at 3 or
    // above with FD_CLOEXEC set.
    for (SOCKET s : {created, listener, client, accepted}) {
        EXPECT_GE(s, 3u);
        EXPECT_NE(0, fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC) << s;
        SocketClose(s);
    }
}

TEST_F(SocketTest, CloseRefusesTheNoSocketHandleAndAClosedDescriptor)
{
    const bool stdinOpen = isOpen(0);
    EXPECT_EQ(606, errorCodeOf<SocketException>([] { SocketClose(0); }));
    // The refusal must not close the process's standard input.
    EXPECT_EQ(stdinOpen, isOpen(0));
    SOCKET s = SocketCreate();
    SocketClose(s);
    // A second close of the same handle is refused in the same way as handle 0.
    EXPECT_EQ(606, errorCodeOf<SocketException>([&] { SocketClose(s); }));
}

TEST_F(SocketTest, HandleZeroIsNoSocketAnywhere)
{
    StandardInputWithData input;
    ASSERT_TRUE(input.active);
    const int flags = fcntl(0, F_GETFL);
    char buffer[4] = {};
    File file;
    cstring host;
    cstring port;
    // The handle is written into the set by hand, because SOCKETSETAdd refuses 0 (checked at the
    // end of this test).
    const auto selectOnZero = [](bool timed) {
        SOCKETSET set;
        SOCKETSETClear(&set);
        set.read.handles[0] = 0;
        set.read.count = 1;
        if (timed) {
            SocketSelectBlock(&set, 100);
        } else {
            SocketSelectBlock(&set);
        }
    };
    struct ZeroCase {
        const char* name;
        short code;
        std::function<void()> call;
    };
    const std::vector<ZeroCase> cases = {
        {"SocketSetNonBlocking(true)", 624, [] { SocketSetNonBlocking(0, true); }},
        {"SocketSetNonBlocking(false)", 624, [] { SocketSetNonBlocking(0, false); }},
        {"SocketSelectBlock", 613, [&] { selectOnZero(false); }},
        {"SocketSelectBlock timed", 613, [&] { selectOnZero(true); }},
        {"SocketAccept", 611, [] { SocketAccept(0); }},
        {"SocketClose", 606, [] { SocketClose(0); }},
        {"SocketSend", 614, [&] { SocketSend(0, buffer, 1); }},
        {"SocketSendEx", 614, [&] { SocketSendEx(0, buffer, 1); }},
        {"SocketRecv", 615, [&] { SocketRecv(0, buffer, 1); }},
        {"SocketRecvEx", 615, [&] { SocketRecvEx(0, buffer, 1); }},
        {"SocketRecvExToFile", 615, [&] { SocketRecvExToFile(0, &file, buffer, 4, 1); }},
        {"SocketSetOptionTTL", 631, [] { SocketSetOptionTTL(0, 5); }},
        {"SocketSetLinger", 632, [] { SocketSetLinger(0, true); }},
        {"SocketGetPeerName", 627, [] { SocketGetPeerName(0); }},
        {"SocketGetPeerIPAddress", 627, [] { SocketGetPeerIPAddress(0); }},
        {"SocketGetPeerNamePort", 627, [&] { SocketGetPeerNamePort(0, host, port); }},
        {"SocketGetLocalName", 629, [] { SocketGetLocalName(0); }},
        {"SignalLibSendSignal", 614, [] { SignalLibSendSignal(0); }},
        {"SignalLibAcceptSignal", 615, [] { SignalLibAcceptSignal(0); }},
    };
    for (const ZeroCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.code, errorCodeOf<SocketException>(c.call));
        // No call may change the flags of standard input, for example by making it non-blocking.
        EXPECT_EQ(flags, fcntl(0, F_GETFL));
        // The one waiting byte must still be unread after every call.
        EXPECT_EQ(1, input.waiting()) << "the standard input was read";
    }

    SOCKETSET set;
    SOCKETSETClear(&set);
    // Handle 0 is refused for either list and leaves both counts at 0.
    EXPECT_FALSE(SOCKETSETAdd(0, SOCKETSET_READ, &set));
    EXPECT_FALSE(SOCKETSETAdd(0, SOCKETSET_WRITE, &set));
    EXPECT_EQ(0, SOCKETSETCount(&set, SOCKETSET_READ));
    EXPECT_EQ(0, SOCKETSETCount(&set, SOCKETSET_WRITE));
}

TEST_F(SocketTest, ListenersAllowRebindingWhileOldConnectionsLinger)
{
    SOCKET listener = SocketListener("127.0.0.1", "0");
    const std::string port = localPortOf(listener);
    {
        LoopbackPair unused;  // unrelated traffic must not matter
    }
    SOCKET client = SocketConnect("127.0.0.1", port.c_str());
    SOCKET accepted = SocketAccept(listener);
    // The server side closes first, so its port sits in TIME_WAIT.
    SocketClose(accepted);
    SocketClose(listener);
    // Waits until the client has seen the server's close before closing the client, so the server
    // side is the one left in TIME_WAIT.
    ASSERT_TRUE(readableWithin(client, 5000));
    SocketClose(client);
    SOCKET again = 0;
    // A new listener on the same port must bind even though that port still has a connection in
    // TIME_WAIT.
    EXPECT_EQ(0, errorCodeOf<SocketException>([&] { again = SocketListener("127.0.0.1", port.c_str()); }));
    if (again != 0) {
        SocketClose(again);
    }
}

// ---- options and names -----------------------------------------------------

TEST_F(SocketTest, OptionsReachTheSocket)
{
    SOCKET s = SocketCreate();
    SocketSetOptionTTL(s, 17);
    int ttl = 0;
    socklen_t length = sizeof(ttl);
    // Reads the option back from the kernel, so the check does not depend on what the library
    // reports.
    getsockopt(static_cast<int>(s), IPPROTO_IP, IP_TTL, &ttl, &length);
    EXPECT_EQ(17, ttl);

    SocketSetLinger(s, true);
    linger value = {0, 0};
    length = sizeof(value);
    getsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &value, &length);
    EXPECT_EQ(1, value.l_onoff);
    // SocketSetLinger(true) turns lingering on with a time of 20, in seconds as SO_LINGER counts
    // it.
    EXPECT_EQ(20, value.l_linger);

    SocketSetNonBlocking(s, true);
    EXPECT_NE(0, fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK);
    SocketSetNonBlocking(s, false);
    EXPECT_EQ(0, fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK);
    SocketClose(s);

    // After the close, each setter reports its own code: 624, 631 or 632.
    EXPECT_EQ(624, errorCodeOf<SocketException>([&] { SocketSetNonBlocking(s, true); }));
    EXPECT_EQ(631, errorCodeOf<SocketException>([&] { SocketSetOptionTTL(s, 17); }));
    EXPECT_EQ(632, errorCodeOf<SocketException>([&] { SocketSetLinger(s, true); }));
}

TEST_F(SocketTest, NamesOfALoopbackConnection)
{
    LoopbackPair pair;
    EXPECT_EQ("127.0.0.1", std::string(SocketGetPeerIPAddress(pair.client).c_str()));
    cstring host;
    cstring port;
    SocketGetPeerNamePort(pair.server, host, port);
    EXPECT_FALSE(host.empty());
    // The peer port seen from the server end is the client's local port.
    EXPECT_EQ(localPortOf(pair.client), std::string(port.c_str()));
    EXPECT_FALSE(SocketGetLocalName(pair.client).empty());
    EXPECT_FALSE(SocketGetPeerName(pair.client).empty());

    EXPECT_EQ("127.0.0.1", std::string(GetIPAddress(cstring("127.0.0.1")).c_str()));
    EXPECT_FALSE(GetHostname().empty());

    SOCKET unconnected = SocketCreate();
    EXPECT_EQ(627, errorCodeOf<SocketException>([&] { SocketGetPeerIPAddress(unconnected); }));
    EXPECT_EQ(627, errorCodeOf<SocketException>([&] { SocketGetPeerName(unconnected); }));
    SocketClose(unconnected);
    // On a closed handle, getting the local name fails with 629. The peer calls above give 627 on
    // the still-open, unconnected socket.
    EXPECT_EQ(629, errorCodeOf<SocketException>([&] { SocketGetLocalName(unconnected); }));
}

TEST_F(SocketTest, LibInitIgnoresSigpipeOnlyWhenItIsAtItsDefault)
{
    struct sigaction saved;
    sigaction(SIGPIPE, nullptr, &saved);

    struct sigaction custom;
    std::memset(&custom, 0, sizeof(custom));
    // A lambda with no captures converts to the plain function pointer that sa_handler needs.
    custom.sa_handler = [](int) {};
    sigaction(SIGPIPE, &custom, nullptr);
    SocketLibInit();
    struct sigaction now;
    sigaction(SIGPIPE, nullptr, &now);
    // A handler the program installed must be left alone.
    EXPECT_EQ(custom.sa_handler, now.sa_handler);

    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof(byDefault));
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &byDefault, nullptr);
    SocketLibInit();
    sigaction(SIGPIPE, nullptr, &now);
    // Only the default handler is replaced with SIG_IGN, so a send to a reset peer returns an
    // error instead of ending the process.
    EXPECT_EQ(SIG_IGN, now.sa_handler);

    sigaction(SIGPIPE, &saved, nullptr);
}

// ---- select ----------------------------------------------------------------

// Raises the descriptor limit when needed, so that descriptors of 1024 and
// more can be made; false when the hard limit does not allow it.
bool allowDescriptorsUpTo(rlim_t highest)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    // The soft limit already allows descriptor numbers up to highest.
    if (limit.rlim_cur > highest) {
        return true;
    }
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= highest) {
        return false;
    }
    // For highest 4200 the soft limit becomes 4201, so descriptors 0 to 4200 can exist.
    limit.rlim_cur = highest + 1;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A descriptor copy of s at or above floor.
SOCKET highCopy(SOCKET s, int floor)
{
    // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above floor, with close-on-exec
    // set.
    return static_cast<SOCKET>(fcntl(static_cast<int>(s), F_DUPFD_CLOEXEC, floor));
}

TEST_F(SocketTest, SelectWorksWithDescriptorsAbove1024AndKeepsReadyListsInOrder)
{
    ASSERT_TRUE(allowDescriptorsUpTo(4200)) << "descriptor limit too low";
    const int pairCount = 5;
    LoopbackPair pairs[pairCount];
    std::vector<SOCKET> high;  // high copies of the server ends, in list order
    for (int i = 0; i < pairCount; ++i) {
        // The floors 1030, 1730, 2430, 3130 and 3830 all lie above 1024, the size of a plain
        // fd_set, and below the 4200 allowed above.
        high.push_back(highCopy(pairs[i].server, 1030 + 700 * i));
        ASSERT_GE(high.back(), 1024u);
    }
    // Data waits on pairs 1, 3 and 4 only.
    for (int i : {3, 1, 4}) {
        ASSERT_EQ(1, SocketSend(pairs[i].client, "x", 1));
    }
    for (int i : {1, 3, 4}) {
        ASSERT_TRUE(readableWithin(pairs[i].server, 5000));
    }

    SOCKETSET set;
    SOCKETSETClear(&set);
    for (SOCKET s : high) {
        ASSERT_TRUE(SOCKETSETAdd(s, SOCKETSET_READ, &set));
    }
    // Every connected socket is writable.
    for (int i = pairCount - 1; i >= 0; --i) {
        ASSERT_TRUE(SOCKETSETAdd(high[i], SOCKETSET_WRITE, &set));
    }
    SocketSelectBlock(&set, 2000);

    // After the call each list holds only its ready handles, packed from slot 0.
    ASSERT_EQ(3, SOCKETSETCount(&set, SOCKETSET_READ));
    EXPECT_EQ(high[1], set.read.handles[0]);
    EXPECT_EQ(high[3], set.read.handles[1]);
    EXPECT_EQ(high[4], set.read.handles[2]);
    ASSERT_EQ(pairCount, SOCKETSETCount(&set, SOCKETSET_WRITE));
    for (int i = 0; i < pairCount; ++i) {
        EXPECT_EQ(high[pairCount - 1 - i], set.write.handles[i]);
    }
    EXPECT_FALSE(SOCKETSETIsSet(high[0], SOCKETSET_READ, &set));
    EXPECT_TRUE(SOCKETSETIsSet(high[3], SOCKETSET_READ, &set));

    // Closes only the high copies. Each pair's destructor closes its own original descriptors.
    for (SOCKET s : high) {
        SocketClose(s);
    }
}

TEST_F(SocketTest, SelectWithoutATimeOutWaitsForTheFirstReadySocket)
{
    LoopbackPair pair;
    SOCKETSET set;
    SOCKETSETClear(&set);
    SOCKETSETAdd(pair.server, SOCKETSET_READ, &set);
    std::thread sender([&] { SocketSend(pair.client, "x", 1); });
    // Without a time-out the call blocks until the sender thread's byte arrives.
    SocketSelectBlock(&set);
    sender.join();
    EXPECT_EQ(1, SOCKETSETCount(&set, SOCKETSET_READ));
}

TEST_F(SocketTest, SelectCountsAHangUpAsReady)
{
    LoopbackPair pair;
    closeIfOpen(pair.client);
    SOCKETSET set;
    SOCKETSETClear(&set);
    SOCKETSETAdd(pair.server, SOCKETSET_READ, &set);
    SocketSelectBlock(&set, 5000);
    // The peer's close makes the server end readable, and the receive that follows reports it as
    // 623.
    ASSERT_EQ(1, SOCKETSETCount(&set, SOCKETSET_READ));
    char buffer[4];
    EXPECT_EQ(623, errorCodeOf<SocketException>([&] { SocketRecv(pair.server, buffer, sizeof(buffer)); }));
}

TEST_F(SocketTest, SelectFailuresGive613)
{
    LoopbackPair idle;
    SOCKET closed = SocketCreate();
    SocketClose(closed);
    struct SelectCase {
        const char* name;
        std::function<void(SOCKETSET*)> fill;
        bool nullSet;
        bool timed;
        int minimumMs;
    };
    // With a null set, empty lists, a closed descriptor or a handle that is no descriptor, the
    // call fails at once. With an idle socket and a 150 ms time-out it fails after about that
    // long: 140 allows 10 ms of slack.
    const std::vector<SelectCase> cases = {
        {"null set", nullptr, true, false, 0},
        {"null set, timed", nullptr, true, true, 0},
        {"empty lists", [](SOCKETSET*) {}, false, false, 0},
        {"empty lists, timed", [](SOCKETSET*) {}, false, true, 0},
        {"nothing ready before the time-out", [&](SOCKETSET* s) { SOCKETSETAdd(idle.server, SOCKETSET_READ, s); }, false, true, 140},
        {"closed descriptor", [&](SOCKETSET* s) { SOCKETSETAdd(closed, SOCKETSET_READ, s); }, false, false, 0},
        {"handle beyond any descriptor", [](SOCKETSET* s) { SOCKETSETAdd(0xFFFFFFF0u, SOCKETSET_READ, s); }, false, false, 0},
    };
    for (const SelectCase& c : cases) {
        SCOPED_TRACE(c.name);
        SOCKETSET set;
        SOCKETSETClear(&set);
        if (c.fill) {
            c.fill(&set);
        }
        SOCKETSET* target = c.nullSet ? nullptr : &set;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(613, errorCodeOf<SocketException>([&] {
            if (c.timed) {
                SocketSelectBlock(target, 150);
            } else {
                SocketSelectBlock(target);
            }
        }));
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(c.minimumMs));
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    }
}

// ---- select-set helpers ----------------------------------------------------

TEST(SocketSetTest, AddKeepsOneEntryPerSocketAndRefusesThe65th)
{
    SOCKETSET set;
    SOCKETSETClear(&set);
    // Handles 100 to 163 fill all 64 write slots.
    for (SOCKET s = 100; s < 164; ++s) {
        ASSERT_TRUE(SOCKETSETAdd(s, SOCKETSET_WRITE, &set));
    }
    // Adding a handle that is already listed succeeds without taking a slot.
    EXPECT_TRUE(SOCKETSETAdd(130, SOCKETSET_WRITE, &set));
    EXPECT_EQ(64, SOCKETSETCount(&set, SOCKETSET_WRITE));
    EXPECT_FALSE(SOCKETSETAdd(500, SOCKETSET_WRITE, &set));
    EXPECT_EQ(0, SOCKETSETCount(&set, SOCKETSET_READ));
}

TEST(SocketSetTest, RemoveKeepsTheOrderOfTheRest)
{
    SOCKETSET set;
    SOCKETSETClear(&set);
    for (SOCKET s : {7u, 9u, 11u, 13u}) {
        SOCKETSETAdd(s, SOCKETSET_READ, &set);
    }
    // Removing a handle keeps the rest in order. Removing 99, which is absent, still returns true
    // while the list holds entries.
    EXPECT_TRUE(SOCKETSETRemove(9, SOCKETSET_READ, &set));
    EXPECT_TRUE(SOCKETSETRemove(99, SOCKETSET_READ, &set));
    EXPECT_TRUE(SOCKETSETRemove(13, SOCKETSET_READ, &set));

    SOCKETSETIterator it(SOCKETSET_READ, false);
    ASSERT_TRUE(it.begin(&set));
    EXPECT_EQ(7u, it.next());
    EXPECT_EQ(11u, it.next());
    // Past the end, next() returns 0 and keeps returning 0.
    EXPECT_EQ(0u, it.next());
    EXPECT_EQ(0u, it.next());

    SOCKETSETRemove(7, SOCKETSET_READ, &set);
    SOCKETSETRemove(11, SOCKETSET_READ, &set);
    // With the list empty, a remove returns false.
    EXPECT_FALSE(SOCKETSETRemove(7, SOCKETSET_READ, &set));
}

TEST(SocketSetTest, BadArgumentsAreRefused)
{
    SOCKETSET set;
    SOCKETSETClear(&set);
    SOCKETSETAdd(5, SOCKETSET_READ, &set);
    // 2 is neither the read nor the write list, and every call refuses it.
    const UINT32 badWhich = 2;

    EXPECT_FALSE(SOCKETSETClear(nullptr));
    EXPECT_FALSE(SOCKETSETAdd(5, SOCKETSET_READ, nullptr));
    EXPECT_FALSE(SOCKETSETAdd(5, badWhich, &set));
    EXPECT_FALSE(SOCKETSETRemove(5, badWhich, &set));
    EXPECT_FALSE(SOCKETSETIsSet(5, badWhich, &set));
    EXPECT_FALSE(SOCKETSETIsSet(5, SOCKETSET_WRITE, &set));
    EXPECT_TRUE(SOCKETSETIsSet(5, SOCKETSET_READ, &set));
    EXPECT_FALSE(SOCKETSETCopy(nullptr, &set));
    EXPECT_FALSE(SOCKETSETCopy(&set, nullptr));
    EXPECT_EQ(0, SOCKETSETCount(nullptr, SOCKETSET_READ));
    EXPECT_EQ(0, SOCKETSETCount(&set, badWhich));

    SOCKETSETIterator unattached(SOCKETSET_READ, true);
    EXPECT_FALSE(unattached.begin(nullptr));
    // An iterator whose begin() failed returns 0 from next().
    EXPECT_EQ(0u, unattached.next());
    SOCKETSETIterator wrongList(badWhich, false);
    ASSERT_TRUE(wrongList.begin(&set));
    EXPECT_EQ(0u, wrongList.next());

    // A damaged count never walks past the 64 slots.
    set.read.count = 1000;
    // The reported count is capped at the 64 slots even when the stored count is larger.
    EXPECT_EQ(64, SOCKETSETCount(&set, SOCKETSET_READ));
    EXPECT_FALSE(SOCKETSETIsSet(0xDEAD, SOCKETSET_READ, &set));
}

TEST(SocketSetTest, CopyTakesBothListsWhole)
{
    SOCKETSET from;
    SOCKETSETClear(&from);
    SOCKETSETAdd(3, SOCKETSET_READ, &from);
    SOCKETSETAdd(4, SOCKETSET_WRITE, &from);
    SOCKETSETAdd(5, SOCKETSET_WRITE, &from);
    SOCKETSET to;
    SOCKETSETClear(&to);
    SOCKETSETAdd(9, SOCKETSET_READ, &to);
    ASSERT_TRUE(SOCKETSETCopy(&to, &from));
    // to's earlier entry 9 is gone. Both lists are replaced, not merged, so the whole struct
    // equals the source.
    EXPECT_EQ(0, std::memcmp(&to, &from, sizeof(SOCKETSET)));
}

// ---- interfaces ------------------------------------------------------------

TEST(NetworkInterfaceTest, LoopbackIsListedWithItsMaskAndFlags)
{
    NetworkInterfaceEnum interfaces;
    interfaces.initialize();
    bool found = false;
    // begin() rewinds the cursor, hasMore() tells whether it points at an interface, and next()
    // steps to the next one.
    for (interfaces.begin(); interfaces.hasMore(); interfaces.next()) {
        if (std::string(interfaces.getIPAddress().c_str()) == "127.0.0.1") {
            found = true;
            EXPECT_EQ("255.0.0.0", std::string(interfaces.getNetMask().c_str()));
            EXPECT_TRUE(interfaces.getIFFUp());
            EXPECT_TRUE(interfaces.getIFFLoopback());
            // Loopback has no broadcast address.
            EXPECT_EQ("0.0.0.0", std::string(interfaces.getBCAddress().c_str()));
        } else {
            EXPECT_FALSE(interfaces.getIFFLoopback());
        }
    }
    EXPECT_TRUE(found);
}

TEST(NetworkInterfaceTest, CursorAndRepeatedInitialisation)
{
    NetworkInterfaceEnum interfaces;
    // Before initialize() the list is empty: no entries, no cursor and an empty address.
    EXPECT_EQ(0, interfaces.count());
    EXPECT_FALSE(interfaces.hasMore());
    EXPECT_TRUE(interfaces.getIPAddress().empty());

    interfaces.initialize();
    const unsigned char count = interfaces.count();
    ASSERT_GE(count, 1);
    // A second initialize() rebuilds the list instead of adding to it, so the count stays the
    // same.
    interfaces.initialize();
    EXPECT_EQ(count, interfaces.count());

    interfaces.begin();
    interfaces.next();
    // The copy keeps the original's cursor, one step past the start, so count - 1 interfaces
    // remain to walk.
    NetworkInterfaceEnum copy(interfaces);
    int left = 0;
    for (; copy.hasMore(); copy.next()) {
        ++left;
    }
    EXPECT_EQ(count - 1, left);

    // Stepping past the end leaves every accessor returning an empty string or false.
    copy.next();
    EXPECT_FALSE(copy.hasMore());
    EXPECT_TRUE(copy.getIPAddress().empty());
    EXPECT_TRUE(copy.getBCAddress().empty());
    EXPECT_TRUE(copy.getNetMask().empty());
    EXPECT_FALSE(copy.getIFFUp());
    EXPECT_FALSE(copy.getIFFLoopback());
    // Moving the copy's cursor does not move the original's, unless the list held only one
    // interface.
    EXPECT_TRUE(interfaces.hasMore() || count == 1);
}

}  // namespace
