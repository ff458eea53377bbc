// Portable parts of the socket area: select-set lists, their iterator, the
// checks of SignalSocket and the cursor over the interface snapshot. The
// system calls live in socket_posix.cpp.
#include "socket.h"

#include "errdefs.h"

#include <cstring>

namespace VyrSystem {

namespace {

// Holds the portable bookkeeping of the socket area: fixed-capacity select lists and their
// helpers, an iterator over one list, the guard in front of SignalSocket's calls, and a cursor
// over the interface snapshot. Every list helper and the iterator reach a list through chooseList,
// so a null set or an unknown selector fails the same way everywhere. usableCount clamps a count
// to the 64 slots before any walk. The iterator keeps the raw set pointer given to begin, so that
// set must outlive the walk. NetworkInterfaceEnum's accessors all read through _current, which is
// null before initialize or past the end, so they then give empty text or false.
SOCKETLIST* chooseList(SOCKETSET* set, UINT32 which)
{
    if (set == nullptr) {
        return nullptr;
    }
    if (which == SOCKETSET_READ) {
        return &set->read;
    }
    if (which == SOCKETSET_WRITE) {
        return &set->write;
    }
    return nullptr;
}

// A list whose count was damaged must never make us read past its slots.
UINT32 usableCount(const SOCKETLIST& list)
{
    return list.count < SOCKETSET_CAPACITY ? list.count : SOCKETSET_CAPACITY;
}

bool listContains(const SOCKETLIST& list, SOCKET socket)
{
    const UINT32 count = usableCount(list);
    for (UINT32 i = 0; i < count; ++i) {
        if (list.handles[i] == socket) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- select-set helpers ----------------------------------------------------

bool SOCKETSETClear(SOCKETSET* set)
{
    if (set == nullptr) {
        return false;
    }
    set->read.count = 0;
    set->write.count = 0;
    return true;
}

bool SOCKETSETAdd(SOCKET socket, UINT32 which, SOCKETSET* set)
{
    SOCKETLIST* list = chooseList(set, which);
    // Handle 0 is "no socket", and it ends a walk with the iterator.
    if (list == nullptr || socket == 0) {
        return false;
    }
    // The duplicate test comes before the capacity test, so re-adding a socket already in a full
    // list still returns true.
    if (listContains(*list, socket)) {
        return true;
    }
    if (list->count >= SOCKETSET_CAPACITY) {
        return false;
    }
    list->handles[list->count++] = socket;
    return true;
}

bool SOCKETSETRemove(SOCKET socket, UINT32 which, SOCKETSET* set)
{
    SOCKETLIST* list = chooseList(set, which);
    if (list == nullptr || list->count == 0) {
        return false;
    }
    const UINT32 count = usableCount(*list);
    for (UINT32 i = 0; i < count; ++i) {
        if (list->handles[i] == socket) {
            // memmove because the ranges overlap; with count 4 and a match at i 1, slots 2 and 3
            // move down to 1 and 2. A match in the last slot moves zero bytes.
            std::memmove(&list->handles[i], &list->handles[i + 1],
                         (count - i - 1) * sizeof(SOCKET));
            // Stored from the clamped count, so a damaged count is also repaired here.
            list->count = count - 1;
            return true;
        }
    }
    // A socket that is not in a non-empty list still counts as success; only an empty list returns
    // false.
    return true;
}

bool SOCKETSETIsSet(SOCKET socket, UINT32 which, SOCKETSET* set)
{
    SOCKETLIST* list = chooseList(set, which);
    if (list == nullptr || list->count == 0) {
        return false;
    }
    return listContains(*list, socket);
}

bool SOCKETSETCopy(SOCKETSET* to, const SOCKETSET* from)
{
    if (to == nullptr || from == nullptr) {
        return false;
    }
    // Byte copy of both lists, unused slots included.
    std::memcpy(to, from, sizeof(SOCKETSET));
    return true;
}

unsigned short SOCKETSETCount(const SOCKETSET* set, UINT32 which)
{
    // The cast only lets chooseList be reused; the list is read, never written.
    SOCKETLIST* list = chooseList(const_cast<SOCKETSET*>(set), which);
    if (list == nullptr) {
        return 0;
    }
    return static_cast<unsigned short>(usableCount(*list));
}

SOCKETSETIterator::SOCKETSETIterator(UINT32 whichList, bool flagValue)
    : which(whichList), flag(flagValue), set(nullptr), index(0)
{
}

bool SOCKETSETIterator::begin(SOCKETSET* attached)
{
    if (attached == nullptr) {
        return false;
    }
    set = attached;
    index = 0;
    return true;
}

SOCKET SOCKETSETIterator::next()
{
    SOCKETLIST* list = chooseList(set, which);
    // Before begin, set is null and this returns 0. Add refuses handle 0, so 0 cannot be mistaken
    // for a listed socket.
    if (list == nullptr || index >= usableCount(*list)) {
        return 0;
    }
    return list->handles[index++];
}

// ---- signal sockets --------------------------------------------------------

void SignalSocket::_checkInitialised() const
{
    if (!initialised) {
        // Thrown before head or tail is used while the pair is not marked initialised.
        throw SocketException(616);
    }
}

void SignalSocket::send()
{
    _checkInitialised();
    SignalLibSendSignal(head);
}

void SignalSocket::accept()
{
    _checkInitialised();
    SignalLibAcceptSignal(tail);
}

SOCKET SignalSocket::getHeadHandle()
{
    _checkInitialised();
    return head;
}

SOCKET SignalSocket::getTailHandle()
{
    _checkInitialised();
    return tail;
}

// ---- network interfaces ----------------------------------------------------

NetworkInterfaceEnum::NetworkInterfaceEnum() : initialised(false), records(), cursor(0)
{
}

NetworkInterfaceEnum::~NetworkInterfaceEnum() = default;

unsigned char NetworkInterfaceEnum::count()
{
    // Saturates, so 300 records read as 255.
    return records.size() > 255 ? 255 : static_cast<unsigned char>(records.size());
}

void NetworkInterfaceEnum::begin()
{
    cursor = 0;
}

bool NetworkInterfaceEnum::hasMore()
{
    return _current() != nullptr;
}

void NetworkInterfaceEnum::next()
{
    // The cursor stops at the end instead of moving past it, so hasMore stays false.
    if (_current() != nullptr) {
        ++cursor;
    }
}

const NetworkInterfaceRecord* NetworkInterfaceEnum::_current() const
{
    if (!initialised || cursor >= records.size()) {
        return nullptr;
    }
    return &records[cursor];
}

cstring NetworkInterfaceEnum::getIPAddress()
{
    const NetworkInterfaceRecord* record = _current();
    return record != nullptr ? record->ipAddress : cstring();
}

cstring NetworkInterfaceEnum::getBCAddress()
{
    const NetworkInterfaceRecord* record = _current();
    return record != nullptr ? record->broadcastAddress : cstring();
}

cstring NetworkInterfaceEnum::getNetMask()
{
    const NetworkInterfaceRecord* record = _current();
    return record != nullptr ? record->netmask : cstring();
}

bool NetworkInterfaceEnum::getIFFUp()
{
    const NetworkInterfaceRecord* record = _current();
    return record != nullptr && record->up;
}

bool NetworkInterfaceEnum::getIFFLoopback()
{
    const NetworkInterfaceRecord* record = _current();
    return record != nullptr && record->loopback;
}

}  // namespace VyrSystem
