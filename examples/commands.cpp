/*
 * Carries out the keys, serve and call subcommands, each returning the exit status: keys writes a
 * fresh certificate and key, serve runs an echo service until SIGINT or SIGTERM, and call sends
 * one text request and prints the echo. Each run* function keeps an ErrorTexts object alive across
 * its try block, turns VyrSystem::Exception into one line through describe, and returns
 * EXIT_FAILED after a complaint. serve must block its stop signals before the library starts any
 * thread, and both serve and call build the library, then the manager, then the objects that hold
 * the manager, tearing them down in the reverse order.
 */
#include "commands.h"

#include "echo.h"
#include "host_library.h"
#include "listen_failure.h"
#include "output.h"

#include <vyrsystem/crc32.h>

#include <boost/make_shared.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace VyrEcho {

using VyrSystem::BinXML;

namespace {

// True only when stat succeeds; a path that stat cannot reach for any reason counts as absent.
bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Keeps the fraction, so 1500 microseconds gives 1.5.
double milliseconds(std::chrono::microseconds duration)
{
    return static_cast<double>(duration.count()) / 1000.0;
}

}  // namespace

// ------------------------------------------------------------------- keys

void writeKeyFiles(const std::string& directory)
{
    // EEXIST is accepted so an existing directory is reused; the 0700 mode applies only to a
    // directory made here.
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot make " + directory + ": " + std::strerror(errno));
    }
    std::string cert = directory + "/x509.pem";
    std::string key = directory + "/privkey.pem";
    // Both paths are checked before anything is generated, so an existing file is never
    // overwritten and no half-made pair is left behind.
    for (const std::string& path : {cert, key}) {
        if (exists(path)) throw std::runtime_error(path + " already exists; remove it to make new keys");
    }
    VyrSystem::X509GenerateFiles(cert.c_str(), key.c_str());
}

// Times the whole write and reports it in whole milliseconds; library errors go through describe,
// any other std::exception through what(), and both end in EXIT_FAILED.
int runKeys(const Options& options)
{
    ErrorTexts texts;
    try {
        auto start = std::chrono::steady_clock::now();
        writeKeyFiles(options.dataDir);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        say("wrote %s/x509.pem and %s/privkey.pem (2048-bit RSA, self-signed) in %lld ms",
            options.dataDir.c_str(), options.dataDir.c_str(), static_cast<long long>(took.count()));
        return EXIT_OK;
    } catch (const VyrSystem::Exception& e) {
        complain("keys: %s", describe(e).c_str());
    } catch (const std::exception& e) {
        complain("keys: %s", e.what());
    }
    return EXIT_FAILED;
}

// ------------------------------------------------------------------ serve

namespace {

// An address given with --bind that does not resolve or is not this
// machine's is a bad argument, found before anything starts.
void checkBindAddress(const Options& options)
{
    // Only an explicit --bind is probed; the default host is left for createListener to report.
    if (!options.bindGiven) return;
    // Port "0" is passed and only the BadAddress kind is acted on, so any other probe result lets
    // serve go on.
    ListenFailure why = probeListen(options.host, "0");
    if (why.kind == ListenFailure::BadAddress) {
        throw UsageError("bad --bind '" + options.host + "': " + why.reason, "serve");
    }
}

int serveUntilSignalled(const Options& options, const sigset_t& stopSignals)
{
    // The inner block makes the manager, service and listener end before "stopped" is printed and
    // before the library itself goes.
    HostLibrary library(options.dataDir, options.tls, options.verbose);
    {
        auto manager = boost::make_shared<EchoManager>("vyr-echo-server", library.ssl(), true);
        // Destroyed on every way out of the block, including the early return when the listener is
        // refused.
        ManagerShutdown stopManager(manager);
        // Login is switched on only when a user was given, and exactly that one user is added.
        if (options.hasUser) {
            manager->authEnable(true);
            manager->authUserAdd(options.user.c_str(), options.password.c_str());
        }
        auto service = boost::make_shared<EchoService>(manager, true);
        registerObject(manager, service, ECHO_NAMESPACE);

        EchoListener listener(library.ssl(), manager);
        listener.setSSL(options.tls);
        // A listener id of 0 means the listen was refused.
        UINT64 id = listener.createListener(options.host.c_str(), options.port.c_str());
        // Refused: the library's one line has said where and why.
        if (id == 0) return EXIT_FAILED;
        // The port comes from listenerPort rather than the options, so a requested port "0" prints
        // the port actually bound; the demo reads this exact line with portOf.
        say("listening on %s:%u (%s, %s)", options.host.c_str(), static_cast<unsigned>(listener.listenerPort(id)),
            options.tls ? "TLS" : "plain TCP", options.hasUser ? "login required" : "no login");

        // Returns only for SIGINT or SIGTERM, which stay pending instead of killing the process
        // because runServe blocked them.
        int signal = 0;
        sigwait(&stopSignals, &signal);
        say("stopping (%s)", strsignal(signal));
        // Accept nothing more, then close the connections; the manager goes
        // with its last owner, after the objects that hold it.
        listener.shutdown();
        manager->shutdown();
    }
    say("stopped");
    return EXIT_OK;
}

}  // namespace

// checkBindAddress runs outside the try block, so its UsageError leaves runServe for the caller to
// handle.
int runServe(const Options& options)
{
    checkBindAddress(options);
    // Blocked before the library starts any thread, so every thread
    // inherits the mask and the signals wait for sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Setting the mask on the calling thread before serveUntilSignalled creates the library is
    // what lets every later thread inherit it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ErrorTexts texts;
    try {
        return serveUntilSignalled(options, stopSignals);
    } catch (const VyrSystem::Exception& e) {
        complain("serve: %s", describe(e).c_str());
    }
    return EXIT_FAILED;
}

// ------------------------------------------------------------------- call

namespace {

// The manager guard is declared after the caller is registered, so it is the first of these locals
// destroyed on every return.
int callOnce(const Options& options)
{
    HostLibrary library(options.dataDir, options.tls, options.verbose);
    auto manager = boost::make_shared<EchoManager>("vyr-echo-client", library.ssl(), false);
    auto caller = boost::make_shared<EchoCaller>(manager);
    registerObject(manager, caller, "caller");
    ManagerShutdown stopManager(manager);

    std::string where = options.host + ":" + options.port;
    UINT64 conn = manager->connectionOpen(options.host.c_str(), options.port.c_str(), options.tls,
                                          CONNECT_TIMEOUT_MS, options.user.c_str(), options.password.c_str());
    // The second argument tells the wait whether a login was asked for.
    LoginOutcome outcome = manager->waitForLogin(conn, options.hasUser, HANDSHAKE_TIMEOUT);
    if (outcome != LoginOutcome::Usable) {
        manager->connectionClose(conn);
        if (outcome == LoginOutcome::Refused) {
            complain("call: %s refused the login of user %s (wrong user name or password)", where.c_str(),
                     options.user.c_str());
        } else {
            // A TLS server drops a plain client at its first bytes.
            const char* hint = outcome == LoginOutcome::Closed && !options.tls
                                   ? " (does the server run with --tls? then call with --tls)"
                                   : "";
            complain("call: %s: %s%s", where.c_str(), describe(outcome), hint);
        }
        // A rejected password and a server demanding a login both give EXIT_REFUSED; a close,
        // timeout or other outcome gives EXIT_FAILED.
        bool refused = outcome == LoginOutcome::Refused || outcome == LoginOutcome::LoginRequired;
        return refused ? EXIT_REFUSED : EXIT_FAILED;
    }

    // The request is a "Data" element holding one "text" child.
    BinXML::Ptr data = BinXML::newBinXML("Data");
    data->appendChild("text", cstring(options.text));
    EchoCaller::Reply reply;
    int status = EXIT_FAILED;
    // A false return means the request never went out; otherwise the reply is checked for arrival
    // within REPLY_TIMEOUT, then for an error answer.
    if (!caller->call(conn, data, REPLY_TIMEOUT, reply)) {
        complain("call: the connection to %s closed before the request was sent", where.c_str());
    } else if (!reply.received) {
        complain("call: no answer from %s within %lld ms", where.c_str(),
                 static_cast<long long>(REPLY_TIMEOUT.count()));
    } else if (reply.error) {
        complain("call: %s answered with an error: %s", where.c_str(), reply.errorText.c_str());
    } else {
        // A reply with no data prints an empty line of text rather than failing.
        cstring text = reply.data ? reply.data->getValueString("text") : cstring();
        say("%s (round trip %.2f ms)", text.c_str(), milliseconds(reply.roundTrip));
        status = EXIT_OK;
    }
    // The connection is closed whichever branch set the status.
    manager->connectionClose(conn);
    return status;
}

}  // namespace

int runCall(const Options& options)
{
    ErrorTexts texts;
    try {
        return callOnce(options);
    } catch (const VyrSystem::Exception& e) {
        // A failed TLS handshake is the one failure the library reports
        // with its generic code.
        std::string why = e.getErrorCode() == -1 && options.tls
                              ? "the TLS handshake failed (does the server run with --tls?)"
                              : describe(e);
        complain("call: %s:%s: %s", options.host.c_str(), options.port.c_str(), why.c_str());
    }
    return EXIT_FAILED;
}

}  // namespace VyrEcho
