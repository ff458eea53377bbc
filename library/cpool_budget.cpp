// The memory that partly received frame bodies hold, shared by every pool
// of the process, and the sets that wait for some of it to be given back.
#include "cpool_internal.h"

#include <mutex>
#include <set>

namespace VyrSystem {
namespace cpool_detail {

namespace {

// Constant-initialised: any pool of any translation unit may count bytes
// before or after the registry below exists.
std::atomic<UINT64> nextTicket{0};
std::atomic<UINT64> oldestTicket{0};
std::atomic<bool> setsWaiting{false};

// The admitted bodies in order and the sets waiting for room; built on first
// use and never destroyed.
struct BudgetRegistry {
    std::mutex lock;
    std::set<UINT64> admitted;
    std::vector<SocketSet*> waiting;
};

BudgetRegistry& registry()
{
    static BudgetRegistry* made = new BudgetRegistry();
    return *made;
}

}  // namespace

bool ReceiveBudget::mayRead(UINT64 ticket)
{
    // A connection with no body partly received needs no room: what one
    // read-ahead brings either completes and is handed on, or leaves a body
    // that is charged for it and takes its place in line. So a full budget
    // holds back only bodies, never a connection's small frames, and costs
    // at most one read-ahead per connection beyond it.
    if (ticket == 0)
        return true;
    const UINT64 used = receiveInUse.load();
    // Sequentially consistent like the use: a set that looks again after
    // registering sees a new size, or the resize sees the set.
    const UINT64 budget = receiveBudget.load();
    if (used <= budget && budget - used >= FrameInputBuffer::CAPACITY)
        return true;
    // The oldest body is always read, so a full budget never stops every
    // body: it completes and gives its room back.
    return ticket != 0 && ticket == oldestTicket.load();
}

UINT64 ReceiveBudget::admit()
{
    BudgetRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    const UINT64 ticket = ++nextTicket;
    r.admitted.insert(ticket);
    oldestTicket.store(*r.admitted.begin());
    return ticket;
}

void ReceiveBudget::retire(UINT64 ticket)
{
    if (ticket == 0)
        return;
    BudgetRegistry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        r.admitted.erase(ticket);
        oldestTicket.store(r.admitted.empty() ? 0 : *r.admitted.begin());
    }
    _wakeWaiting();
}

void ReceiveBudget::charge(UINT64 bytes)
{
    receiveInUse.fetch_add(bytes);
}

void ReceiveBudget::release(UINT64 bytes)
{
    if (bytes == 0)
        return;
    receiveInUse.fetch_sub(bytes);
    _wakeWaiting();
}

void ReceiveBudget::resize(UINT64 bytes)
{
    receiveBudget.store(bytes);
    _wakeWaiting();
}

void ReceiveBudget::waitFor(SocketSet* set)
{
    BudgetRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (SocketSet* s : r.waiting)
        if (s == set)
            return;
    r.waiting.push_back(set);
    setsWaiting.store(true);
}

void ReceiveBudget::forget(SocketSet* set)
{
    BudgetRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (size_t i = 0; i < r.waiting.size(); ++i) {
        if (r.waiting[i] == set) {
            r.waiting.erase(r.waiting.begin() + long(i));
            break;
        }
    }
    setsWaiting.store(!r.waiting.empty());
}

// Sequentially consistent with a set's register-then-look-again: either the
// set sees the room, or this sees the set.
void ReceiveBudget::_wakeWaiting()
{
    if (!setsWaiting.load())
        return;
    BudgetRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Woken under the lock: a set leaves the list in its destructor, so it
    // cannot go while it is signalled. Each looks again and waits anew when
    // it still has no room.
    for (SocketSet* set : r.waiting)
        set->sendSignal();
    r.waiting.clear();
    setsWaiting.store(false);
}

}  // namespace cpool_detail
}  // namespace VyrSystem
