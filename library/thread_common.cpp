/*
 * Wraps a recursive pthread mutex with an owner id and a depth count kept beside it, so the
 * section can tell whether the calling thread holds it and how often. enter and tryEnter take the
 * mutex first and only then record the caller through _acquired. leave checks heldByCaller before
 * dropping one level. The destructor unwinds every level the destroying thread still holds.
 * LocalCriticalSection pairs one enter with one leave over a scope.
 */
#include "thread_common.h"

#include "verbose.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace VyrSystem {

namespace {

// Takes rc rather than reading errno because the pthread calls return their error code instead of
// setting errno.
[[noreturn]] void fatalMutexFailure(const char* step, int rc)
{
    std::fprintf(stderr, "CriticalSection :: %s failed: %s\n", step, std::strerror(rc));
    std::abort();
}

} // namespace

CriticalSection::CriticalSection() : owner(pthread_t()), depth(0)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        fatalMutexFailure("pthread_mutexattr_init", rc);
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(&mutex, &attr);
    // The attribute is destroyed on every path: an initialised mutex does not depend on it
    // afterwards, and a settype failure skips init and reaches the abort below with its own code.
    pthread_mutexattr_destroy(&attr);
    if (rc != 0)
        fatalMutexFailure("pthread_mutex_init", rc);
}

CriticalSection::~CriticalSection()
{
    if (depth.load(std::memory_order_acquire) == 0) {
        pthread_mutex_destroy(&mutex);
        return;
    }
    boost::shared_ptr<ConsoleInterface> log = console();
    if (log)
        log->error("CriticalSection", CRITICAL_SECTION_DESTROYED_ENTERED,
                   "critical section destroyed while entered");
    if (!heldByCaller()) {
        // Another thread still holds it: destroying a held mutex is
        // undefined, and leaving it costs nothing but its own bytes.
        return;
    }
    // A recursive mutex stays held until it has been unlocked once per lock, so every recorded
    // level is released before the destroy.
    while (depth.load(std::memory_order_relaxed) != 0) {
        depth.fetch_sub(1, std::memory_order_relaxed);
        pthread_mutex_unlock(&mutex);
    }
    pthread_mutex_destroy(&mutex);
}

void CriticalSection::enter()
{
    int rc = pthread_mutex_lock(&mutex);
    if (rc != 0)
        fatalMutexFailure("pthread_mutex_lock", rc);
    _acquired();
}

void CriticalSection::leave()
{
    // Leaving a section the caller does not hold is ignored, so a stray
    // leave can neither release another thread's hold nor skew the count.
    if (!heldByCaller())
        return;
    depth.fetch_sub(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex);
}

bool CriticalSection::tryEnter()
{
    if (pthread_mutex_trylock(&mutex) != 0)
        return false;
    _acquired();
    return true;
}

bool CriticalSection::isLocked() const
{
    return depth.load(std::memory_order_acquire) != 0;
}

UINT32 CriticalSection::holdDepth() const
{
    return depth.load(std::memory_order_relaxed);
}

void CriticalSection::_acquired()
{
    // Runs only once the mutex is held, so a single thread writes owner and depth at any time.
    owner.store(pthread_self(), std::memory_order_relaxed);
    depth.fetch_add(1, std::memory_order_relaxed);
}

bool CriticalSection::heldByCaller() const
{
    // Both checks are needed because owner keeps the last holder's id after depth falls back to 0,
    // and depth 0 means nobody holds the section.
    return depth.load(std::memory_order_relaxed) != 0 &&
           pthread_equal(owner.load(std::memory_order_relaxed), pthread_self());
}

LocalCriticalSection::LocalCriticalSection(CriticalSection& cs) : section(&cs)
{
    section->enter();
}

LocalCriticalSection::~LocalCriticalSection()
{
    section->leave();
}

} // namespace VyrSystem
