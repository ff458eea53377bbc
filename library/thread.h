// Worker threads, events, semaphores, a reader-writer lock and a timing
// variant of the critical section.
//
// Threads end cooperatively: a worker loops while workerRun() is true and its
// owner asks it to stop. There is no safe way to end a thread by force here,
// so an owner that gives up waiting logs the fact and then waits for the
// thread to finish rather than freeing memory the thread still uses.
#ifndef VYRSYSTEM_THREAD_H
#define VYRSYSTEM_THREAD_H

#include "cstring.h"
#include "thread_common.h"
#include "types.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>

namespace VyrSystem {

// Error codes of this area, thrown as ThreadException.
const short THREAD_TERMINATE_FAILED = 202;
const short SEMAPHORE_CREATE_FAILED = 306;
const short EVENT_CREATE_FAILED = 401;
const short READ_UNLOCK_NOT_HELD = 501;
const short WRITE_UNLOCK_NOT_HELD = 502;

enum THREADSTATUS {
    THREAD_NOT_STARTED = 0,
    THREAD_RUNNING = 1,
    THREAD_STOP_REQUESTED = 2,
    THREAD_ENDED = 3,
};

// The system thread behind a Thread object; implemented by the platform
// layer. Used only by the owner's threads, never by the thread itself. A
// copy names the same thread: only one copy may be joined or detached.
class VYR_API NativeThread {
public:
    typedef void* (*Entry)(void*);

    // False when the system refuses to create the thread.
    bool create(Entry entry, void* argument);
    // Waits for the thread to end and releases it; false when the system
    // refuses (the thread is the caller, or there is none).
    bool join();
    // Lets the thread release itself when it ends.
    void detach();
    bool exists() const { return valid; }
    // True when called on this very thread.
    bool isCurrent() const;

    // The system id of the calling thread.
    static UINT32 currentId();
    // Best effort: applies a priority (-15 idle .. 15 time-critical, 0
    // normal) to the calling thread; a refusal is ignored.
    static void setCurrentPriority(int priority);

private:
    pthread_t handle{};
    bool valid = false;
};

struct ThreadControl;

class VYR_API Thread {
public:
    Thread();
    // Last resort only: an owner stops its thread in its own destructor,
    // before the members the worker uses are gone. Here a running thread is
    // given 2 seconds to stop and is then waited for; a destructor that runs
    // on the thread itself lets the thread go on alone.
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // False, changing nothing, while the previous thread still runs, and
    // when the system refuses to create one. Of two concurrent starts one
    // creates the worker and the other returns false at once.
    bool start(int priority);
    // Asks the worker to end, and wakes it from Thread::sleep; does not wait.
    void stop();
    // Asks the worker to end and waits up to ms milliseconds for it. On a
    // time-out logs "Warning thread did not exit" and returns false. Called
    // on the worker itself it only asks, and returns false at once.
    bool stop(UINT32 ms);
    // A thread cannot be ended by force safely: this logs a warning when the
    // thread still runs and waits for it to end. Throws ThreadException 202
    // when the system refuses the wait. On the thread itself it only asks
    // the worker to end; the thread runs on, and counts as running, until
    // its worker returns.
    void terminate(UINT32 exitCode);
    THREADSTATUS status();
    UINT64 threadID() const { return id; }

    // Sleeps ms milliseconds; on a worker thread a stop request ends the
    // sleep at once.
    static void sleep(UINT32 ms);

protected:
    virtual void worker() = 0;
    bool workerRun();
    void workerExit() {}

private:
    static void* staticWorker(void* startRequest);
    bool isRunning();
    // True when called by this object's own worker.
    bool _onOwnWorker() const;
    // The handle, leaving none behind, for a wait outside the lock.
    NativeThread _takeHandle();

    std::shared_ptr<ThreadControl> control;
    UINT64 id;
    std::atomic<UINT32> started;
};

// The calling thread's system id.
VYR_API UINT32 getNativeThreadID();

// A critical section that measures how long it is held. Only the outermost
// hold entered with enter() is counted and timed; tryEnter is not. The
// figures are written as a debug line when the section is destroyed.
class VYR_API ProfileCriticalSection : public CriticalSection {
public:
    explicit ProfileCriticalSection(const cstring& name);
    ~ProfileCriticalSection() override;

    void enter() override;
    void leave() override;

private:
    UINT64 enterTime;
    UINT32 averageMs;
    UINT32 count;
    cstring name;
    bool timing;
};

// An event that threads wait for. An auto-reset event lets one waiter
// through per signal; a manual-reset event stays signalled until reset.
class VYR_API EventSingle {
public:
    EventSingle(bool manualReset, bool initialState);
    ~EventSingle();

    EventSingle(const EventSingle&) = delete;
    EventSingle& operator=(const EventSingle&) = delete;

    void wait();
    // True when the event was signalled within ms milliseconds.
    bool wait(UINT32 ms);
    void signal();
    void reset();

private:
    bool _take();

    std::mutex lock;
    std::condition_variable changed;
    const bool manualReset;
    bool signalled;
};

// A counting semaphore whose initial and maximum count are both n.
class VYR_API Semaphore {
public:
    // Throws ThreadException 306 for n = 0.
    explicit Semaphore(UINT32 n);
    ~Semaphore();

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void wait();
    // Returns one unit; false, changing nothing, when every unit is already
    // back (the count never exceeds its maximum).
    bool release();

private:
    std::mutex lock;
    std::condition_variable available;
    UINT32 units;
    const UINT32 maximum;
};

// Many readers or one writer. A waiting writer can be overtaken by new
// readers.
class VYR_API ReadWriteLock {
public:
    ReadWriteLock();
    ~ReadWriteLock();

    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;

    void readLock();
    // Throws ThreadException 501 when no reader holds the lock.
    void readUnlock();
    void writeLock();
    // Throws ThreadException 502 when no writer holds the lock.
    void writeUnlock();

private:
    CriticalSection section;
    EventSingle unlocked;
    EventSingle noWriter;
    UINT32 writers;
    UINT32 readers;
};

} // namespace VyrSystem

#endif
