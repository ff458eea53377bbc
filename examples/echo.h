// The host's side of the library for vyr-echo: a message manager, a listener
// pool that hands accepted connections to it, the echo service that answers
// requests, and the caller that sends them and waits for the answers.
#ifndef VYR_ECHO_ECHO_H
#define VYR_ECHO_ECHO_H

#include <vyrsystem/binxml.h>
#include <vyrsystem/lpool.h>
#include <vyrsystem/msg.h>

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace VyrEcho {

// The namespace the echo service is registered under, and its one request.
extern const char* const ECHO_NAMESPACE;
extern const char* const ECHO_REQUEST;

// Where a connection stands after the handshake.
enum class LoginOutcome {
    Usable,          // the server wants no login, or accepted ours
    LoginRequired,   // the server wants a login and none was given
    Refused,         // the server refused the user name or password
    Closed,          // the connection ended during the handshake
    TimedOut         // the handshake did not finish in time
};

const char* describe(LoginOutcome outcome);

// One manager per process. It reports connection events on standard output
// when asked to (the server does), and lets a thread wait for the handshake
// of a connection, which the library completes on its notification thread.
class EchoManager : public VyrSystem::BasicMsgManager {
public:
    // Held by a shared pointer (boost::make_shared), as every manager is.
    EchoManager(const char* componentType, boost::shared_ptr<VyrSystem::SSLHelper> ssl, bool logEvents);
    ~EchoManager() override;

    // Waits until the handshake of conn has shown whether it may be used;
    // userSent tells whether a login was sent with the connection.
    LoginOutcome waitForLogin(UINT64 conn, bool userSent, std::chrono::milliseconds timeout);

protected:
    void onConnectionOpened(UINT64 conn) override;
    void onConnectionClosed(UINT64 conn, bool closedByPeer, short code) override;
    void onConnectionPropertyChanged(UINT64 conn, const cstring& name) override;

private:
    bool _loginDecided(UINT64 conn, bool userSent, LoginOutcome& outcome);
    void _changed();

    bool m_logEvents;
    std::mutex m_lock;
    std::condition_variable m_changedSignal;
    UINT64 m_changes = 0;
};

// Shuts a manager down when the scope that uses it ends, however it ends.
// The notification thread may still be in a handler that holds a message
// object, and through it the manager: shut down here, that thread lets go
// first, so the manager's last owner is this scope and the manager and its
// threads are gone before the library's shut-down functions run.
class ManagerShutdown {
public:
    explicit ManagerShutdown(boost::shared_ptr<EchoManager> manager) : m_manager(std::move(manager)) {}
    ~ManagerShutdown() { m_manager->shutdown(); }
    ManagerShutdown(const ManagerShutdown&) = delete;
    ManagerShutdown& operator=(const ManagerShutdown&) = delete;

private:
    boost::shared_ptr<EchoManager> m_manager;
};

// Accepts connections and hands each to the manager's pool, which reports it
// opened; from then on the manager owns it.
class EchoListener : public VyrSystem::ListenerPool {
public:
    EchoListener(boost::shared_ptr<VyrSystem::SSLHelper> ssl, boost::shared_ptr<EchoManager> manager);
    ~EchoListener() override;

protected:
    void onConnectionAccepted(UINT64 listener, VyrSystem::SOCKET s,
                              boost::shared_ptr<VyrSystem::SSLHANDLE> ssl) override;
    void onConnectionAcceptFailed(UINT64 listener, short code) override;

private:
    boost::shared_ptr<EchoManager> m_manager;
};

// The server's message object: answers "echo" with the request's own data.
class EchoService : public VyrSystem::MsgObject {
public:
    explicit EchoService(boost::shared_ptr<VyrSystem::MsgManager> manager, bool logRequests);

    boost::shared_ptr<VyrSystem::BinXML> processRequest(UINT64 conn, const cstring& toNamespace,
        const cstring& request, UINT64 moid, UINT64 mid, boost::shared_ptr<VyrSystem::BinXML> data) override;
    void processResponse(UINT64 conn, const cstring& fromNamespace, const cstring& request, UINT64 moid,
        UINT64 mid, boost::shared_ptr<VyrSystem::BinXML> data) override;
    void processError(UINT64 conn, const cstring& fromNamespace, const cstring& request, UINT64 moid,
        UINT64 mid, const cstring& error) override;

private:
    bool m_logRequests;
};

// The client's message object: sends a request and waits for its answer.
// Answers arrive on the library's notification thread, matched by mid.
class EchoCaller : public VyrSystem::MsgObject {
public:
    struct Reply {
        bool received = false;        // false: no answer in time
        bool error = false;           // the answer was an error ...
        std::string errorText;        // ... with this text
        boost::shared_ptr<VyrSystem::BinXML> data;  // the "Data" of a response
        std::chrono::microseconds roundTrip{0};
    };

    explicit EchoCaller(boost::shared_ptr<VyrSystem::MsgManager> manager);

    // Sends data (a tree named "Data") as an echo request on conn and waits
    // at most timeout for the answer. False when nothing could be sent.
    bool call(UINT64 conn, boost::shared_ptr<VyrSystem::BinXML> data, std::chrono::milliseconds timeout,
              Reply& reply);

    boost::shared_ptr<VyrSystem::BinXML> processRequest(UINT64 conn, const cstring& toNamespace,
        const cstring& request, UINT64 moid, UINT64 mid, boost::shared_ptr<VyrSystem::BinXML> data) override;
    void processResponse(UINT64 conn, const cstring& fromNamespace, const cstring& request, UINT64 moid,
        UINT64 mid, boost::shared_ptr<VyrSystem::BinXML> data) override;
    void processError(UINT64 conn, const cstring& fromNamespace, const cstring& request, UINT64 moid,
        UINT64 mid, const cstring& error) override;

private:
    struct Arrival {
        Reply reply;
        std::chrono::steady_clock::time_point at;
    };

    void _arrived(UINT64 mid, const Reply& reply);

    std::mutex m_lock;
    std::condition_variable m_arrivedSignal;
    std::map<UINT64, Arrival> m_replies;  // by mid, until the caller takes them
    std::set<UINT64> m_awaited;           // mids a call is waiting for; other answers are dropped
};

// Registers object with its manager under name and gives it its MOID.
void registerObject(const boost::shared_ptr<VyrSystem::MsgManager>& manager,
                    const boost::shared_ptr<VyrSystem::MsgObject>& object, const char* name);

}  // namespace VyrEcho

#endif
