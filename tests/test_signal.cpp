// Loopback signal sockets: the process-wide listener on 127.0.0.1:8888-8908
// and the wake-up pairs made through it. These tests hold the signal-port
// range (CTest RESOURCE_LOCK), so no other test program uses it meanwhile.
#include "socket.h"

#include "descriptor_support.h"
#include "errdefs.h"
#include "error_code.h"
#include "output_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

using namespace VyrSystem;

namespace {

// Two copies would close the same descriptors; a throwing destructor would
// end the process during unwinding.
static_assert(!std::is_copy_constructible<SignalSocket>::value, "pairs are not copied");
static_assert(!std::is_copy_assignable<SignalSocket>::value, "pairs are not assigned");
static_assert(std::is_nothrow_destructible<SignalSocket>::value, "closing a pair never throws");

const int FIRST_SIGNAL_PORT = 8888;
const int LAST_SIGNAL_PORT = 8908;

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// One end of s as getsockname or getpeername tells it (zeros when it fails).
sockaddr_in endOf(SOCKET s, int (*query)(int, sockaddr*, socklen_t*))
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    socklen_t length = sizeof(address);
    query(static_cast<int>(s), reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

sockaddr_in localAddress(SOCKET s)
{
    return endOf(s, getsockname);
}

sockaddr_in peerAddress(SOCKET s)
{
    return endOf(s, getpeername);
}

int pendingBytes(SOCKET s)
{
    int pending = -1;
    ioctl(static_cast<int>(s), FIONREAD, &pending);
    return pending;
}

// Waits (bounded) until the bytes in flight on loopback have all arrived.
bool pendingBytesReach(SOCKET s, int count, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pendingBytes(s) < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The pair is really one connection: the tail's peer is the head itself.
bool isOwnPair(SignalSocket& pair)
{
    return sameAddress(peerAddress(pair.getTailHandle()), localAddress(pair.getHeadHandle()));
}

// The port the process-wide listener took, read from a pair's head.
int listenerPort()
{
    SignalSocket probe;
    return ntohs(peerAddress(probe.getHeadHandle()).sin_port);
}

// A listener of the test's own on 127.0.0.1:port, or -1 when the port is busy.
// Like the library's, it ignores connections of earlier pairs still in
// TIME_WAIT on that port.
int occupyPort(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Holds ports of the signal range for the length of a test.
class PortBlocker {
public:
    ~PortBlocker()
    {
        for (int fd : held) {
            close(fd);
        }
    }
    // Takes the first free port of the range; returns it, or -1.
    int takeFirstFree()
    {
        for (int port = FIRST_SIGNAL_PORT; port <= LAST_SIGNAL_PORT; ++port) {
            const int fd = occupyPort(port);
            if (fd >= 0) {
                held.push_back(fd);
                return port;
            }
        }
        return -1;
    }
    void takeAllFree()
    {
        while (takeFirstFree() >= 0) {
        }
    }

private:
    std::vector<int> held;
};

int firstFreePortAfter(int port)
{
    for (int candidate = port + 1; candidate <= LAST_SIGNAL_PORT; ++candidate) {
        const int fd = occupyPort(candidate);
        if (fd >= 0) {
            close(fd);
            return candidate;
        }
    }
    return -1;
}

class SignalLibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SocketLibInit(); }
    void TearDown() override { SignalLibExit(); }
};

// A live listener for each test.
class SignalSocketTest : public SignalLibraryTest {
protected:
    void SetUp() override { SignalLibInit(); }
};

// ---- the listener ------------------------------------------------------------

TEST_F(SignalLibraryTest, ListenerTakesTheNextPortWhenTheFirstIsBusy)
{
    PortBlocker blocker;
    const int taken = blocker.takeFirstFree();
    ASSERT_GE(taken, 0) << "no free port in the signal range";
    const int expected = firstFreePortAfter(taken);
    ASSERT_GE(expected, 0);

    SignalLibInit();
    EXPECT_EQ(expected, listenerPort());
    // A second call keeps the listener it has.
    SignalLibInit();
    EXPECT_EQ(expected, listenerPort());
}

// The range has 21 ports: with all before it held, the listener still
// finds the last one.
TEST_F(SignalLibraryTest, ListenerReachesTheLastPortOfTheRange)
{
    PortBlocker blocker;
    for (int port = FIRST_SIGNAL_PORT; port < LAST_SIGNAL_PORT; ++port) {
        ASSERT_EQ(port, blocker.takeFirstFree()) << "port " << port << " is busy";
    }
    ASSERT_EQ(0, errorCodeOf<SocketException>([] { SignalLibInit(); }));
    EXPECT_EQ(LAST_SIGNAL_PORT, listenerPort());
}

TEST_F(SignalLibraryTest, AllPortsBusyGives622AndLeaksNothing)
{
    PortBlocker blocker;
    blocker.takeAllFree();
    const int before = openDescriptorCount();
    OutputCapture capture(stderr);
    EXPECT_EQ(622, errorCodeOf<SocketException>([] { SignalLibInit(); }));
    EXPECT_EQ("SignalLibInit :: No signal port free on 127.0.0.1 from 8888 to 8908: Address already in use [622] \r\n",
              capture.finish());
    EXPECT_EQ(before, openDescriptorCount());
    EXPECT_EQ(621, errorCodeOf<SocketException>([] { SignalSocket pair; }));
}

TEST_F(SignalLibraryTest, PairsNeedTheListener)
{
    EXPECT_EQ(621, errorCodeOf<SocketException>([] { SignalSocket pair; }));
    SignalLibInit();
    EXPECT_EQ(0, errorCodeOf<SocketException>([] { SignalSocket pair; }));
    SignalLibExit();
    SignalLibExit();
    EXPECT_EQ(621, errorCodeOf<SocketException>([] { SignalSocket pair; }));
}

// ---- pairs -------------------------------------------------------------------

TEST_F(SignalSocketTest, APairIsOneNonBlockingConnectionAndClosesBothEnds)
{
    const int before = openDescriptorCount();
    {
        SignalSocket pair;
        EXPECT_TRUE(isOwnPair(pair));
        for (SOCKET s : {pair.getHeadHandle(), pair.getTailHandle()}) {
            EXPECT_GE(s, 3u);
            EXPECT_NE(0, fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK);
            EXPECT_NE(0, fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC);
        }
        EXPECT_EQ(before + 2, openDescriptorCount());
    }
    EXPECT_EQ(before, openDescriptorCount());
}

TEST_F(SignalSocketTest, ASignalWakesTheSelectAndOneAcceptDrainsEveryPendingSignal)
{
    SignalSocket pair;
    SOCKETSET master;
    SOCKETSETClear(&master);
    SOCKETSETAdd(pair.getTailHandle(), SOCKETSET_READ, &master);
    SOCKETSET working;

    SOCKETSETCopy(&working, &master);
    EXPECT_EQ(613, errorCodeOf<SocketException>([&] { SocketSelectBlock(&working, 20); }));

    const int signals = 1000;
    for (int i = 0; i < signals; ++i) {
        pair.send();
    }
    SOCKETSETCopy(&working, &master);
    SocketSelectBlock(&working, 5000);
    EXPECT_TRUE(SOCKETSETIsSet(pair.getTailHandle(), SOCKETSET_READ, &working));
    ASSERT_TRUE(pendingBytesReach(pair.getTailHandle(), 2 * signals, 5000));

    pair.accept();
    EXPECT_EQ(0, pendingBytes(pair.getTailHandle()));
    SOCKETSETCopy(&working, &master);
    EXPECT_EQ(613, errorCodeOf<SocketException>([&] { SocketSelectBlock(&working, 20); }));
    // Nothing pending: draining again is harmless.
    EXPECT_EQ(0, errorCodeOf<SocketException>([&] { SignalLibAcceptSignal(pair.getTailHandle()); }));
}

TEST_F(SignalSocketTest, TheWakeUpIsTheTwoBytesST)
{
    SignalSocket pair;
    SignalLibSendSignal(pair.getHeadHandle());
    ASSERT_TRUE(readableWithin(pair.getTailHandle(), 5000));
    char bytes[4] = {0};
    EXPECT_EQ(2, recv(static_cast<int>(pair.getTailHandle()), bytes, sizeof(bytes), 0));
    EXPECT_STREQ("ST", bytes);
}

TEST_F(SignalSocketTest, SendingNeverBlocksWhenTheTailIsNotDrained)
{
    SignalSocket pair;
    const int small = 4096;
    setsockopt(static_cast<int>(pair.getHeadHandle()), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(static_cast<int>(pair.getTailHandle()), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));

    // Far more than both buffers hold; a blocking head would stop here.
    std::promise<short> finished;
    std::future<short> result = finished.get_future();
    std::thread sender([&pair, &finished] {
        finished.set_value(errorCodeOf<SocketException>([&pair] {
            for (int i = 0; i < 200000; ++i) {
                pair.send();
            }
        }));
    });
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        sender.detach();
        FAIL() << "send() blocked on a full buffer";
    }
    sender.join();
    EXPECT_EQ(0, result.get());

    // The wake-ups are drained in a bounded number of accepts.
    int accepts = 0;
    while (readableWithin(pair.getTailHandle(), 0) && accepts < 1000) {
        pair.accept();
        ++accepts;
    }
    EXPECT_FALSE(readableWithin(pair.getTailHandle(), 0));
}

TEST_F(SignalSocketTest, AClosedHeadReadsAsAClosedPeer)
{
    SignalSocket pair;
    shutdown(static_cast<int>(pair.getHeadHandle()), SHUT_WR);
    ASSERT_TRUE(readableWithin(pair.getTailHandle(), 5000));
    EXPECT_EQ(623, errorCodeOf<SocketException>([&] { pair.accept(); }));
}

TEST_F(SignalSocketTest, AStrangerConnectedBeforeConstructionIsRejected)
{
    const int port = listenerPort();
    const int stranger = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(stranger, reinterpret_cast<sockaddr*>(&address), sizeof(address)));

    SignalSocket pair;
    EXPECT_TRUE(isOwnPair(pair));
    pair.send();
    EXPECT_TRUE(readableWithin(pair.getTailHandle(), 5000));

    // The stranger was accepted and closed: it reads the end of its stream.
    ASSERT_TRUE(readableWithin(static_cast<SOCKET>(stranger), 5000));
    char byte;
    EXPECT_LE(recv(stranger, &byte, 1, 0), 0);
    close(stranger);
}

TEST_F(SignalSocketTest, ConcurrentConstructionsPairEveryHeadWithItsOwnTail)
{
    const int threadCount = 8;
    const int pairsPerThread = 50;
    std::atomic<int> mismatched(0);
    std::atomic<int> unwoken(0);
    std::atomic<int> failed(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < pairsPerThread; ++i) {
                try {
                    SignalSocket pair;
                    if (!isOwnPair(pair)) {
                        ++mismatched;
                    }
                    pair.send();
                    if (!readableWithin(pair.getTailHandle(), 5000)) {
                        ++unwoken;
                    }
                    pair.accept();
                } catch (SocketException&) {
                    ++failed;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, mismatched.load());
    EXPECT_EQ(0, unwoken.load());
    EXPECT_EQ(0, failed.load());
}

TEST_F(SignalSocketTest, AnotherThreadWakesASelectBlockedWithoutTimeOut)
{
    SignalSocket pair;
    SOCKETSET set;
    SOCKETSETClear(&set);
    SOCKETSETAdd(pair.getTailHandle(), SOCKETSET_READ, &set);
    std::thread waker([&] { pair.send(); });
    SocketSelectBlock(&set);
    waker.join();
    EXPECT_EQ(1, SOCKETSETCount(&set, SOCKETSET_READ));
    SignalLibAcceptSignal(pair.getTailHandle());
}

}  // namespace
