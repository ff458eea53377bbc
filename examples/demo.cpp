// "vyr-echo demo": both sides of the echo service on loopback, one line per
// step. The server is this same program run as "vyr-echo serve" in a second
// process; the client is this process.
#include "commands.h"

#include "echo.h"
#include "host_library.h"
#include "output.h"
#include "server_process.h"

#include <boost/make_shared.hpp>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

namespace VyrEcho {

using VyrSystem::BinXML;

namespace {

// The user name is fixed, while the password is made fresh for each run by randomPassword.
const char* const DEMO_USER = "demo";
const std::chrono::milliseconds SERVER_START_TIMEOUT(15000);
const std::chrono::milliseconds SERVER_STOP_TIMEOUT(10000);

// A step that did not do what it should; the text says what happened.
class DemoFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Turns a false check into a DemoFailure carrying the text, which stops Demo::run at that step.
void expect(bool condition, const std::string& failure)
{
    if (!condition) throw DemoFailure(failure);
}

double milliseconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// A fresh private directory, removed with everything in it at the end.
class TemporaryDirectory {
public:
    // TMPDIR is used only when set and non-empty; mkdtemp rewrites the trailing XXXXXX in place,
    // which is why the name is copied into a writable, NUL-terminated buffer.
    TemporaryDirectory()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vyr-echo-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) {
            throw std::runtime_error("cannot make a directory " + pattern + ": " + std::strerror(errno));
        }
        m_path = name.data();
    }
    // Errors from removal are dropped here; runDemo calls remove itself so it can report a
    // failure.
    ~TemporaryDirectory() { remove(); }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return m_path; }
    // The path is cleared only after a successful remove_all, so a failed removal can be retried,
    // and a second call after success returns true at once.
    bool remove()
    {
        if (m_path.empty()) return true;
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
        if (!error) m_path.clear();
        return !error;
    }

private:
    std::string m_path;
};

// Sixteen characters, each one of the 16 hex digits picked from std::random_device.
std::string randomPassword()
{
    std::random_device source;
    static const char digits[] = "0123456789abcdef";
    std::string password;
    for (int i = 0; i < 16; ++i) password += digits[source() % 16];
    return password;
}

// The fixed seed makes every call with the same size produce the same bytes; each byte keeps the
// low eight bits of one generator output.
std::vector<BYTE> patternBytes(size_t size)
{
    std::mt19937 generator(12345);
    std::vector<BYTE> bytes(size);
    for (BYTE& byte : bytes) byte = static_cast<BYTE>(generator());
    return bytes;
}

// The port at the end of the server's "listening on ADDR:PORT (...)" line.
std::string portOf(const std::string& listeningLine)
{
    std::string address = listeningLine.substr(std::strlen("listening on "));
    address = address.substr(0, address.find(' '));
    std::string::size_type colon = address.rfind(':');
    return colon == std::string::npos ? std::string() : address.substr(colon + 1);
}

class Demo {
public:
    Demo(const Options& options, const std::string& directory, ServerProcess& server)
        : m_options(options), m_directory(directory), m_server(server), m_password(randomPassword())
    {
    }

    // Every step in order; throws DemoFailure (or the library's exception)
    // at the first that goes wrong.
    void run();

    void step(const char* format, ...) VYR_ECHO_PRINTF(2, 3);

private:
    void _startServer();
    UINT64 _login(EchoManager& manager, const std::string& user, const std::string& password,
                  LoginOutcome expected);
    void _showHandshake(EchoManager& manager, UINT64 conn);
    void _echoText(EchoCaller& caller, UINT64 conn, const std::string& text);
    void _echoBytes(EchoCaller& caller, UINT64 conn, size_t size, const char* sizeText);
    void _refusedWithoutLogin(EchoManager& manager, EchoCaller& caller);
    void _refusedWrongPassword(EchoManager& manager);

    const Options& m_options;
    std::string m_directory;
    ServerProcess& m_server;
    std::string m_password;
    std::string m_port;
    // Counts printed steps; runDemo's closing step continues the same numbering.
    int m_steps = 0;
};

// Text longer than 511 characters is cut by vsnprintf; the counter is raised before printing, so
// the first step is 1.
void Demo::step(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    say("%2d. %s", ++m_steps, text);
}

void Demo::run()
{
    step("library set up (sockets, signal listener, TLS) with a temporary data directory:");
    // The library is set up without TLS first, because the key files it needs are written only on
    // the next lines.
    HostLibrary library(m_directory, false, m_options.verbose);

    auto start = std::chrono::steady_clock::now();
    writeKeyFiles(m_directory);
    // Comes after writeKeyFiles, so the TLS contexts are made once x509.pem and privkey.pem exist
    // in the directory.
    library.makeTlsContexts();
    step("new 2048-bit RSA key and self-signed certificate written (x509.pem, privkey.pem) in %.0f ms",
         milliseconds(std::chrono::steady_clock::now() - start));

    // The server is started only after the keys exist, since it runs with --tls on the same data
    // directory.
    _startServer();

    auto manager = boost::make_shared<EchoManager>("vyr-echo-demo", library.ssl(), false);
    auto caller = boost::make_shared<EchoCaller>(manager);
    registerObject(manager, caller, "caller");
    ManagerShutdown stopManager(manager);

    // The good connection is made and used first; the two refusal steps open their own connections
    // and close them.
    UINT64 conn = _login(*manager, DEMO_USER, m_password, LoginOutcome::Usable);
    _showHandshake(*manager, conn);
    _echoText(*caller, conn, "hello, vyr");
    _echoBytes(*caller, conn, 64 * 1024, "64 KiB");
    _echoBytes(*caller, conn, 1024 * 1024, "1 MiB");
    _refusedWithoutLogin(*manager, *caller);
    _refusedWrongPassword(*manager);

    // The connection is closed and the manager shut down before the server is stopped; a status
    // other than 0 fails the demo.
    manager->connectionClose(conn);
    manager->shutdown();
    int status = m_server.stop(SERVER_STOP_TIMEOUT);
    expect(status == 0, "the server ended with status " + std::to_string(status));
    step("connection closed, server stopped by SIGTERM (exit status 0)");
}

void Demo::_startServer()
{
    // The server is this same executable; port "0" leaves the choice of port to it, and the login
    // is passed as "user:password".
    std::string program = ownExecutable();
    std::vector<std::string> args = {program, "serve", "--data", m_directory, "--port", "0",
                                     "--tls", "--user", std::string(DEMO_USER) + ":" + m_password};
    if (m_options.verbose) args.push_back("--verbose");
    m_server.start(program, args);
    std::string line;
    // When the line never comes, runDemo prints the server output after the failure message.
    expect(m_server.waitForLine("listening on ", SERVER_START_TIMEOUT, line),
           "the server did not start listening (its output follows)");
    m_port = portOf(line);
    // A missing port or a port still "0" means the line did not report the bound port.
    expect(!m_port.empty() && m_port != "0", "the server's line gives no port: " + line);
    step("server started as process %d with \"vyr-echo serve --port 0\": %s", static_cast<int>(m_server.pid()),
         line.c_str());
}

UINT64 Demo::_login(EchoManager& manager, const std::string& user, const std::string& password,
                    LoginOutcome expected)
{
    auto start = std::chrono::steady_clock::now();
    UINT64 conn = manager.connectionOpen("127.0.0.1", m_port.c_str(), true, CONNECT_TIMEOUT_MS, user.c_str(),
                                         password.c_str());
    // A login is waited for only when a user name was given, so the empty user of
    // _refusedWithoutLogin expects LoginRequired.
    LoginOutcome outcome = manager.waitForLogin(conn, !user.empty(), HANDSHAKE_TIMEOUT);
    expect(outcome == expected, std::string("login: expected \"") + describe(expected) + "\", got \"" +
                                    describe(outcome) + "\"");
    // Only a usable login prints a step; the refusal steps print their own after closing their
    // connections.
    if (expected == LoginOutcome::Usable) {
        step("connected over TLS to 127.0.0.1:%s and logged in as \"%s\" in %.1f ms (connection %llu)",
             m_port.c_str(), user.c_str(), milliseconds(std::chrono::steady_clock::now() - start),
             static_cast<unsigned long long>(conn));
    }
    return conn;
}

void Demo::_showHandshake(EchoManager& manager, UINT64 conn)
{
    // Each child of the properties is shown as name=value, joined by commas; no properties, or
    // none with children, fails the step.
    BinXML::Ptr properties = manager.connectionGetProperties(conn);
    std::string shown;
    for (BinXML::Ptr child = properties ? properties->firstChild() : BinXML::Ptr(); child;
         child = child->nextSibling()) {
        if (!shown.empty()) shown += ", ";
        shown += std::string(child->name().c_str()) + "=" + child->getValueString().c_str();
    }
    expect(!shown.empty(), "the connection has no handshake properties");
    step("handshake properties: %s", shown.c_str());
}

void Demo::_echoText(EchoCaller& caller, UINT64 conn, const std::string& text)
{
    BinXML::Ptr data = BinXML::newBinXML("Data");
    data->appendChild("text", cstring(text));
    EchoCaller::Reply reply;
    expect(caller.call(conn, data, REPLY_TIMEOUT, reply), "the connection is gone");
    expect(reply.received, "no answer to the echo request");
    expect(!reply.error, "the echo request was answered with an error: " + reply.errorText);
    // A reply without data compares as an empty string, which fails unless the text sent was
    // empty.
    std::string echoed = reply.data ? reply.data->getValueString("text").c_str() : "";
    expect(echoed == text, "the echo came back as \"" + echoed + "\"");
    step("echo \"%s\": answered \"%s\" in %.2f ms", text.c_str(), echoed.c_str(),
         std::chrono::duration<double, std::milli>(reply.roundTrip).count());
}

void Demo::_echoBytes(EchoCaller& caller, UINT64 conn, size_t size, const char* sizeText)
{
    std::vector<BYTE> bytes = patternBytes(size);
    BinXML::Ptr data = BinXML::newBinXML("Data");
    // The bytes go as one binary child whose length must fit in UINT32.
    data->appendChild("bytes", bytes.data(), static_cast<UINT32>(bytes.size()));
    EchoCaller::Reply reply;
    expect(caller.call(conn, data, REPLY_TIMEOUT, reply), "the connection is gone");
    expect(reply.received, std::string("no answer to the echo of ") + sizeText);
    expect(!reply.error, "the echo was answered with an error: " + reply.errorText);
    UINT32 length = 0;
    // getValueBinary fills length; a reply without data leaves the pointer null and length 0,
    // which fails the check below.
    const void* echoed = reply.data ? reply.data->getValueBinary("bytes", length) : nullptr;
    // Pointer, length and every byte must match the pattern that was sent.
    expect(echoed && length == size && std::memcmp(echoed, bytes.data(), size) == 0,
           std::string("the echo of ") + sizeText + " came back different");
    step("echo of %s: all %zu bytes came back identical in %.2f ms", sizeText, size,
         std::chrono::duration<double, std::milli>(reply.roundTrip).count());
}

void Demo::_refusedWithoutLogin(EchoManager& manager, EchoCaller& caller)
{
    // With no user the connection is still usable for sending, so the request is made and must
    // come back as an error answer.
    UINT64 conn = _login(manager, "", "", LoginOutcome::LoginRequired);
    BinXML::Ptr data = BinXML::newBinXML("Data");
    data->appendChild("text", cstring("let me in"));
    EchoCaller::Reply reply;
    expect(caller.call(conn, data, REPLY_TIMEOUT, reply), "the connection without a login is gone");
    expect(reply.received && reply.error, "a request without a login was not refused");
    manager.connectionClose(conn);
    step("request on a second connection without a login: refused (\"%s\")", reply.errorText.c_str());
}

void Demo::_refusedWrongPassword(EchoManager& manager)
{
    // The "not-" prefix guarantees the password differs from the real one.
    UINT64 conn = _login(manager, DEMO_USER, "not-" + m_password, LoginOutcome::Refused);
    manager.connectionClose(conn);
    step("login as \"%s\" with a wrong password on a third connection: refused", DEMO_USER);
}

// Prints every line captured from the server, each indented behind a bar.
void showServerOutput(ServerProcess& server)
{
    say("server output:");
    for (const std::string& line : server.lines()) say("    | %s", line.c_str());
}

}  // namespace

// The inner try catches step failures so the cleanup below always runs; the outer one catches
// failures to make the directory, the server object or the demo, and anything thrown during
// cleanup.
int runDemo(const Options& options)
{
    say("vyr-echo demo: an echo server and its client, two processes on loopback");
    ErrorTexts texts;
    int status = EXIT_FAILED;
    try {
        TemporaryDirectory directory;
        ServerProcess server;
        Demo demo(options, directory.path(), server);
        try {
            demo.run();
            status = EXIT_OK;
        } catch (const DemoFailure& e) {
            complain("demo: %s", e.what());
        } catch (const VyrSystem::Exception& e) {
            complain("demo: %s", describe(e).c_str());
        } catch (const std::exception& e) {
            complain("demo: %s", e.what());
        }
        // Stops the server only when pid() reports a process, as after a failed step.
        if (server.pid() > 0) server.stop(SERVER_STOP_TIMEOUT);
        // The server output is shown on success as well as failure.
        showServerOutput(server);
        // The path is copied first because a successful remove clears it.
        std::string path = directory.path();
        if (!directory.remove()) {
            complain("demo: cannot remove %s", path.c_str());
            status = EXIT_FAILED;
        } else {
            // Reported as a numbered step, continuing the count from Demo::run.
            demo.step("temporary data directory removed");
        }
    } catch (const std::exception& e) {
        complain("demo: %s", e.what());
        status = EXIT_FAILED;
    }
    say(status == EXIT_OK ? "demo passed: every step did what it should" : "demo FAILED");
    return status;
}

}  // namespace VyrEcho
