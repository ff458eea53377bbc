// The library's one lock and its scope guard.
//
// A CriticalSection may be entered again by the thread that holds it. Every
// shared table of the library is guarded by one, almost always through a
// LocalCriticalSection so that an exception cannot leave it held.
#ifndef VYRSYSTEM_THREAD_COMMON_H
#define VYRSYSTEM_THREAD_COMMON_H

#include "types.h"

#include <atomic>
#include <pthread.h>

namespace VyrSystem {

// Error code reported when a section is destroyed while it is still entered.
const short CRITICAL_SECTION_DESTROYED_ENTERED = 305;

class VYR_API CriticalSection {
public:
    // Aborts the process when the system refuses the mutex: a lock that
    // silently does nothing would corrupt every table it guards.
    CriticalSection();
    // Destroying an entered section is a caller error; it is reported on the
    // console with code 305 and never thrown.
    virtual ~CriticalSection();

    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    virtual void enter();
    virtual void leave();
    // True when the section is now held by the calling thread (also when it
    // already was); false when another thread holds it.
    virtual bool tryEnter();

    // True while some thread holds the section at least once.
    bool isLocked() const;

protected:
    // How many times the holding thread has entered the section; only
    // meaningful to the thread that holds it.
    UINT32 holdDepth() const;
    // True when the calling thread holds the section.
    bool heldByCaller() const;

private:
    void _acquired();

    pthread_mutex_t mutex;
    std::atomic<pthread_t> owner;
    std::atomic<UINT32> depth;
};

// Enters a section for the life of a scope, through the section's own
// (possibly overridden) enter and leave.
class VYR_API LocalCriticalSection {
public:
    explicit LocalCriticalSection(CriticalSection& cs);
    ~LocalCriticalSection();

    LocalCriticalSection(const LocalCriticalSection&) = delete;
    LocalCriticalSection& operator=(const LocalCriticalSection&) = delete;

private:
    CriticalSection* section;
};

} // namespace VyrSystem

#endif
