/*
 * Carries the echo example's host side. EchoManager counts connection events so that a thread can
 * wait for a handshake's outcome, and EchoListener passes each accepted socket to that manager.
 * EchoService answers the "echo" request with a copy of its data, and EchoCaller sends that
 * request and waits for the answer with the same mid. The library's notification thread runs the
 * connection callbacks and the caller's response and error handlers. Each of them bumps a counter
 * or files a reply under a lock and then signals a condition variable; the waiting thread checks
 * again after each signal until its deadline.
 */
#include "echo.h"

#include "output.h"

#include <vyrsystem/errdefs.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace VyrEcho {

using VyrSystem::BinXML;

const char* const ECHO_NAMESPACE = "echo";
const char* const ECHO_REQUEST = "echo";

namespace {

// The numeric address of an accepted socket's peer. No name look-up: the
// listener pool's lock is held while a connection is handed over.
void peerAddress(VyrSystem::SOCKET s, cstring& host, cstring& port)
{
    // Zeroed first, so when getpeername fails the host stays "unknown" and the port prints as "0".
    sockaddr_in address = {};
    socklen_t length = sizeof address;
    char text[INET_ADDRSTRLEN] = "unknown";
    if (getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    }
    host = cstring(static_cast<const char*>(text));
    // ntohs turns the port from network byte order, so a peer on port 8080 prints as "8080".
    port = cstring(std::to_string(ntohs(address.sin_port)));
}

// Rough size of a payload, for the server's log.
UINT64 payloadBytes(const boost::shared_ptr<BinXML>& data)
{
    UINT64 bytes = 0;
    // Walks only the direct children; a null tree gives 0. A binary child adds its binary length
    // and any other child adds its string's length, so a child "abc" and a 4-byte binary child
    // give 7.
    for (BinXML::Ptr child = data ? data->firstChild() : BinXML::Ptr(); child; child = child->nextSibling()) {
        UINT32 length = 0;
        if (child->getValueBinary(length)) bytes += length;
        else bytes += child->getValueString().length();
    }
    return bytes;
}

}  // namespace

// Text for the user; the final return covers a value outside the listed cases.
const char* describe(LoginOutcome outcome)
{
    switch (outcome) {
    case LoginOutcome::Usable: return "ready";
    case LoginOutcome::LoginRequired: return "the server requires a login (--user NAME:PASSWORD)";
    case LoginOutcome::Refused: return "the server refused the user name or password";
    case LoginOutcome::Closed: return "the server closed the connection during the handshake";
    case LoginOutcome::TimedOut: return "the handshake did not finish in time";
    }
    return "unknown";
}

void registerObject(const boost::shared_ptr<VyrSystem::MsgManager>& manager,
                    const boost::shared_ptr<VyrSystem::MsgObject>& object, const char* name)
{
    // The manager's add returns the id that becomes the object's MOID.
    cstring ns(name);
    object->setMOID(manager->add(object, ns));
}

// ---------------------------------------------------------------- manager

EchoManager::EchoManager(const char* componentType, boost::shared_ptr<VyrSystem::SSLHelper> ssl,
                         bool logEvents)
    : BasicMsgManager(componentType, ssl), m_logEvents(logEvents)
{
}

EchoManager::~EchoManager()
{
    // The pool's threads call this object's operations: they stop before
    // its members go.
    shutdown();
}

void EchoManager::onConnectionOpened(UINT64 conn)
{
    cstring host;
    cstring port;
    // Logs only when the connection's address is still known; _changed runs in every case so that
    // waiters look again.
    if (m_logEvents && connectionHostnamePort(conn, host, port)) {
        say("connection %llu from %s:%s opened", static_cast<unsigned long long>(conn), host.c_str(),
            port.c_str());
    }
    _changed();
}

void EchoManager::onConnectionClosed(UINT64 conn, bool closedByPeer, short code)
{
    if (m_logEvents) {
        // A nonzero code is a library error code; getErrorMessage turns it into text.
        if (code != 0) {
            say("connection %llu failed and was closed (%s)", static_cast<unsigned long long>(conn),
                VyrSystem::Exception::getErrorMessage(code).c_str());
        } else {
            say("connection %llu closed%s", static_cast<unsigned long long>(conn),
                closedByPeer ? " by the client" : "");
        }
    }
    _changed();
}

void EchoManager::onConnectionPropertyChanged(UINT64 conn, const cstring& name)
{
    cstring value;
    // Only the authVerify property is logged; "true" means accepted and any other value means
    // refused.
    if (m_logEvents && name == cstring("authVerify") && connectionGetProperty(conn, name, value)) {
        say("connection %llu: login %s", static_cast<unsigned long long>(conn),
            value == cstring("true") ? "accepted" : "refused");
    }
    _changed();
}

// A counter rather than a flag: a waiter compares it with the value it read before checking, so a
// change between its check and its wait is not lost.
void EchoManager::_changed()
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_changes;
    m_changedSignal.notify_all();
}

// True when the outcome is settled, false to keep waiting. A connection whose address is gone
// counts as Closed, and a missing "auth" property means the handshake has not got that far yet.
bool EchoManager::_loginDecided(UINT64 conn, bool userSent, LoginOutcome& outcome)
{
    cstring host;
    cstring port;
    if (!connectionHostnamePort(conn, host, port)) {
        outcome = LoginOutcome::Closed;
        return true;
    }
    cstring auth;
    if (!connectionGetProperty(conn, "auth", auth)) return false;
    cstring verified;
    bool answered = connectionGetProperty(conn, "authVerify", verified);
    if (auth != cstring("true")) {
        // A server without logins marks the connection verified itself.
        outcome = LoginOutcome::Usable;
        return true;
    }
    // With a login required and none sent, the outcome is known without waiting for authVerify.
    if (!userSent) {
        outcome = LoginOutcome::LoginRequired;
        return true;
    }
    if (!answered) return false;
    outcome = verified == cstring("true") ? LoginOutcome::Usable : LoginOutcome::Refused;
    return true;
}

LoginOutcome EchoManager::waitForLogin(UINT64 conn, bool userSent, std::chrono::milliseconds timeout)
{
    // The deadline is fixed once, so wake-ups do not stretch the wait: with 5000 ms and a wake-up
    // after 3 s, at most 2 s remain.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        UINT64 seen;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Read before the properties, so a callback that runs after the check has already
            // moved the counter and the wait below returns at once.
            seen = m_changes;
        }
        // The properties are read without this object's lock: the pool
        // takes its own, and the callbacks above take this one.
        LoginOutcome outcome;
        if (_loginDecided(conn, userSent, outcome)) return outcome;
        std::unique_lock<std::mutex> guard(m_lock);
        // This returns false only when the deadline passed with the counter unchanged.
        if (!m_changedSignal.wait_until(guard, deadline, [&] { return m_changes != seen; })) {
            return LoginOutcome::TimedOut;
        }
    }
}

// --------------------------------------------------------------- listener

EchoListener::EchoListener(boost::shared_ptr<VyrSystem::SSLHelper> ssl, boost::shared_ptr<EchoManager> manager)
    : ListenerPool(ssl), m_manager(manager)
{
}

EchoListener::~EchoListener()
{
    shutdown();
}

void EchoListener::onConnectionAccepted(UINT64, VyrSystem::SOCKET s, boost::shared_ptr<VyrSystem::SSLHANDLE> ssl)
{
    cstring host;
    cstring port;
    peerAddress(s, host, port);
    // The pool owns the socket from here and reports it opened; should it
    // throw, the listener pool closes the socket and reports the failure.
    m_manager->addSocket(s, host, port, ssl, true);
}

void EchoListener::onConnectionAcceptFailed(UINT64, short code)
{
    // Only logs; the pool itself goes on.
    say("a connection could not be accepted (%s)", VyrSystem::Exception::getErrorMessage(code).c_str());
}

// ---------------------------------------------------------------- service

EchoService::EchoService(boost::shared_ptr<VyrSystem::MsgManager> manager, bool logRequests)
    : MsgObject(manager, ECHO_NAMESPACE), m_logRequests(logRequests)
{
}

boost::shared_ptr<BinXML> EchoService::processRequest(UINT64 conn, const cstring& toNamespace,
    const cstring& request, UINT64 moid, UINT64 mid, boost::shared_ptr<BinXML> data)
{
    // Any other request name on this namespace gets an error response.
    if (request != cstring(ECHO_REQUEST)) {
        return makeErrorResponse("unknown request", toNamespace, request, moid, mid);
    }
    // The payload is measured only when requests are logged.
    if (m_logRequests) {
        say("connection %llu: echo of %llu bytes", static_cast<unsigned long long>(conn),
            static_cast<unsigned long long>(payloadBytes(data)));
    }
    // The request's tree belongs to the dispatcher; the answer is a copy.
    return data ? data->duplicate() : BinXML::newBinXML("Data");
}

// EchoService sends no requests of its own, so answers and errors addressed to it are ignored.
void EchoService::processResponse(UINT64, const cstring&, const cstring&, UINT64, UINT64,
                                  boost::shared_ptr<BinXML>)
{
}

void EchoService::processError(UINT64, const cstring&, const cstring&, UINT64, UINT64, const cstring&)
{
}

// ----------------------------------------------------------------- caller

EchoCaller::EchoCaller(boost::shared_ptr<VyrSystem::MsgManager> manager)
    : MsgObject(manager, "caller")
{
}

bool EchoCaller::call(UINT64 conn, boost::shared_ptr<BinXML> data, std::chrono::milliseconds timeout,
                      Reply& reply)
{
    // Taken before the lock, so the timeout and the round trip both count from here.
    auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> guard(m_lock);
    // Held while the request is queued: an answer that comes at once waits
    // for the mid to be known as awaited, and any other is dropped, so a
    // server cannot fill this process with answers nobody asked for.
    UINT64 mid = request(conn, ECHO_NAMESPACE, ECHO_REQUEST, data);
    // A mid of 0 means nothing was sent; reply is left untouched.
    if (mid == 0) return false;
    m_awaited.insert(mid);
    // The lock is released while waiting so that _arrived can file the answer; the result is not
    // used, since the lookup below decides.
    m_arrivedSignal.wait_until(guard, start + timeout, [&] { return m_replies.count(mid) != 0; });
    // Removed whether or not the answer came, so a late answer for this mid is dropped in
    // _arrived.
    m_awaited.erase(mid);
    auto found = m_replies.find(mid);
    if (found == m_replies.end()) {
        // No answer in time: received is false, yet the call returns true because the request was
        // sent.
        reply = Reply();
        return true;
    }
    reply = found->second.reply;
    // Measured to the arrival stamp, not to when this thread woke: with the answer stamped at 1.2
    // ms and the wake-up at 1.5 ms, it gives 1200 µs.
    reply.roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(found->second.at - start);
    // Taken out so that the map holds only answers not yet collected.
    m_replies.erase(found);
    return true;
}

void EchoCaller::_arrived(UINT64 mid, const Reply& reply)
{
    Arrival arrival;
    // Stamped before the lock, so time spent waiting for m_lock is not counted in the round trip.
    arrival.at = std::chrono::steady_clock::now();
    arrival.reply = reply;
    arrival.reply.received = true;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_awaited.count(mid) == 0) return;  // late, repeated or never asked for
    // A second answer for a mid that is still awaited replaces the first.
    m_replies[mid] = arrival;
    m_arrivedSignal.notify_all();
}

boost::shared_ptr<BinXML> EchoCaller::processRequest(UINT64, const cstring& toNamespace, const cstring& request,
    UINT64 moid, UINT64 mid, boost::shared_ptr<BinXML>)
{
    // Every request to the caller gets an error response.
    return makeErrorResponse("a caller answers no requests", toNamespace, request, moid, mid);
}

void EchoCaller::processResponse(UINT64, const cstring&, const cstring&, UINT64, UINT64 mid,
                                 boost::shared_ptr<BinXML> data)
{
    Reply reply;
    reply.data = data;
    _arrived(mid, reply);
}

void EchoCaller::processError(UINT64, const cstring&, const cstring&, UINT64, UINT64 mid, const cstring& error)
{
    Reply reply;
    reply.error = true;
    // The text is copied into the reply's own string.
    reply.errorText = error.c_str();
    _arrived(mid, reply);
}

}  // namespace VyrEcho
