// host.cpp: a whole host. It serves an echo service over TLS with a login, calls it
// itself on loopback, prints the answer and shuts down.
#include <vyrsystem/binxml.h>
#include <vyrsystem/crc32.h>
#include <vyrsystem/errdefs.h>
#include <vyrsystem/errorload.h>
#include <vyrsystem/files.h>
#include <vyrsystem/lpool.h>
#include <vyrsystem/msg.h>
#include <vyrsystem/socket.h>
#include <vyrsystem/sslsocket.h>
#include <vyrsystem/util.h>
#include <vyrsystem/xml.h>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <future>
using namespace VyrSystem;

// A manager: requests and responses between message objects of two processes.
class Manager : public BasicMsgManager {
public:
    explicit Manager(boost::shared_ptr<SSLHelper> t) : BasicMsgManager("my-component", t) {}
    ~Manager() override { shutdown(); }  // stop the pool's threads before this part goes
protected:
    void onConnectionClosed(UINT64, bool, short) override {}
    void onConnectionPropertyChanged(UINT64, const cstring&) override {}  // "auth", "authVerify", ...
};

// A message object: answers "echo" with the request's data. Answers to its own requests
// reach processResponse (or processError) on the pool's notification thread.
class Echo : public MsgObject {
public:
    explicit Echo(boost::shared_ptr<MsgManager> m) : MsgObject(m, "echo") {}
    std::promise<cstring> answer;  // this host sends one request
    BinXML::Ptr processRequest(UINT64, const cstring&, const cstring&, UINT64, UINT64,
                               BinXML::Ptr data) override
    { return data ? data->duplicate() : BinXML::newBinXML("Data"); }
    void processResponse(UINT64, const cstring&, const cstring&, UINT64, UINT64,
                         BinXML::Ptr data) override
    {
        cstring text;
        answer.set_value(data && data->getValueString("text", text) ? text : cstring("(none)"));
    }
    void processError(UINT64, const cstring&, const cstring&, UINT64, UINT64,
                      const cstring& error) override
    { answer.set_value("error: " + error); }
};

// A listener pool: hands each accepted socket to the manager's pool.
class Listener : public ListenerPool {
public:
    Listener(boost::shared_ptr<SSLHelper> t, boost::shared_ptr<Manager> m)
        : ListenerPool(t), m_manager(m) {}
    ~Listener() override { shutdown(); }
protected:
    void onConnectionAccepted(UINT64, SOCKET s, boost::shared_ptr<SSLHANDLE> ssl) override
    { m_manager->addSocket(s, "peer", "0", ssl, true); }  // true: onConnectionOpened follows
    void onConnectionAcceptFailed(UINT64, short) override {}
private:
    boost::shared_ptr<Manager> m_manager;
};

// One line on standard error, after what standard output holds so far.
int fail(const char* why)
{
    std::fflush(stdout);
    std::fprintf(stderr, "host: %s\n", why);
    return 1;
}

int serveAndCall(boost::shared_ptr<SSLHelper> tls)
{
    // 2. A manager that wants a login, and a message object registered under "echo".
    auto manager = boost::make_shared<Manager>(tls);
    manager->authEnable(true);
    manager->authUserAdd("alice", "s3cret");
    auto echo = boost::make_shared<Echo>(manager);  // the manager holds it weakly
    cstring ns("echo");
    echo->setMOID(manager->add(echo, ns));

    // 3. A TLS listener on a loopback port the system chooses (0: refused; the log says why).
    Listener listener(tls, manager);
    listener.setSSL(true);
    UINT64 id = listener.createListener("127.0.0.1", "0");
    if (id == 0) return fail("cannot listen");
    cstring port = cstring::number(listener.listenerPort(id));

    // 4. The client side: connect, hand-shake and log in (3 s at most), call, await the answer.
    UINT64 conn = manager->connectionOpenOnlySuccess("127.0.0.1", port, true, 3000,
                                                     "alice", "s3cret", 0);
    BinXML::Ptr data = BinXML::newBinXML("Data");
    data->appendChild("text", cstring("hello"));
    std::future<cstring> answer = echo->answer.get_future();
    if (conn == 0 || echo->request(conn, "echo", "echo", data) == 0) return fail("cannot call");
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        return fail("no answer");
    std::printf("answer: %s\n", answer.get().c_str());

    // 5. Shut-down: listener pools and managers first (their destructors would too).
    listener.shutdown();
    manager->shutdown();
    return 0;
}

int main()
{
    try {
        // 1. Set-up, once, in this order, before any pool.
        if (File::exists("errors.xml")) ErrorInit("errors.xml");  // texts of the codes (optional)
        SocketLibInit();                // ignores SIGPIPE
        SignalLibInit();                // wake-up listener on 127.0.0.1, first free of 8888-8908
        SSLLibInit();
        CommonDataPathInit(".");        // the folder of x509.pem and privkey.pem
        if (!File::exists(CommonX509PEMPath()) || !File::exists(CommonPrivateKeyPEMPath()))
            X509GenerateFiles(CommonX509PEMPath(), CommonPrivateKeyPEMPath());  // self-signed
        int status = serveAndCall(SSLHelper::newSSLHelper());
        // 5. ... then the set-up in reverse, once every pool is gone.
        SignalLibExit(); SSLLibExit(); SocketLibExit(); ErrorExit(); XmlLibraryFree();
        return status;
    } catch (Exception& e) {  // not a std::exception; declared in errdefs.h
        return fail(e.getErrorMessage().c_str());
    }
}
