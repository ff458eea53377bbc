// Feeds arbitrary frame bodies to the message dispatcher: envelopes of any
// shape, wrong types, missing children, and bytes that are no tree at all.
// The manager has no connections, so whatever it answers is dropped.
#include "binxml.h"
#include "memory.h"
#include "msg.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace VyrSystem;

namespace {

class FuzzManager : public BasicMsgManager {
public:
    FuzzManager() : BasicMsgManager("fuzz", boost::shared_ptr<SSLHelper>()) {}
    ~FuzzManager() override { shutdown(); }
    void onConnectionClosed(UINT64, bool, short) override {}
    void onConnectionPropertyChanged(UINT64, const cstring&) override {}
};

class Echo : public MsgObject {
public:
    explicit Echo(boost::shared_ptr<MsgManager> manager) : MsgObject(manager, "echo") {}
    boost::shared_ptr<BinXML> processRequest(UINT64, const cstring&, const cstring&, UINT64, UINT64,
                                             boost::shared_ptr<BinXML> data) override
    {
        return data;
    }
    void processResponse(UINT64, const cstring&, const cstring&, UINT64, UINT64, boost::shared_ptr<BinXML>) override {}
    void processError(UINT64, const cstring&, const cstring&, UINT64, UINT64, const cstring&) override {}
};

struct Fixture {
    Fixture() : manager(new FuzzManager()), echo(new Echo(manager))
    {
        cstring ns("echo");
        echo->setMOID(manager->add(echo, ns));
        manager->authEnable(true);
    }
    boost::shared_ptr<FuzzManager> manager;
    boost::shared_ptr<Echo> echo;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture* fixture = new Fixture();  // lives for the whole run
    if (size == 0)
        return 0;
    boost::shared_ptr<Mem> body = Mem::newMem(size);
    std::memcpy(body->rawPtr(), data, size);
    fixture->manager->onMessageReceived(1, 1, 1, body);
    return 0;
}
