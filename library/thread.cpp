#include "thread.h"

#include "errdefs.h"
#include "util.h"
#include "verbose.h"

#include <chrono>
#include <exception>
#include <limits>
#include <thread>

namespace VyrSystem {

// What a Thread shares with the system thread it runs. The running thread
// holds its own reference, so a worker that destroys its owner can still
// report its end here.
struct ThreadControl {
    // Guards `running` and `native`: owners on several threads may start,
    // stop and ask for the status at once.
    std::mutex lock;
    // Signalled when the worker ends and when a stop is requested.
    std::condition_variable changed;
    // From just before the thread is created until its worker has returned.
    // The one truth about whether a worker runs: a detached or collected
    // handle says nothing about that.
    bool running = false;
    std::atomic<bool> stopRequested{false};
    NativeThread native;
};

namespace {

const char THREAD_MODULE[] = "Thread";
const UINT32 DESTRUCTOR_STOP_MS = 2000;
const UINT32 DESTRUCTOR_EXIT_CODE = 0xFFFFFFFF;

// The control block of the Thread whose worker runs on this thread, if any.
thread_local ThreadControl* currentControl = nullptr;

struct StartRequest {
    Thread* thread;
    std::shared_ptr<ThreadControl> control;
    int priority;
};

void logWarning(const char* text)
{
    boost::shared_ptr<ConsoleInterface> log = console();
    if (log)
        log->error(THREAD_MODULE, -1, "%s", text);
}

} // namespace

Thread::Thread()
    : control(std::make_shared<ThreadControl>()), id(threadIdGenerator.generate()), started(0)
{
}

Thread::~Thread()
{
    try {
        if (_onOwnWorker()) {
            // The worker is destroying its own owner: nobody is left to wait
            // for the thread, so it releases itself when it ends.
            std::lock_guard<std::mutex> guard(control->lock);
            control->stopRequested = true;
            control->native.detach();
            return;
        }
        if (isRunning() && !stop(DESTRUCTOR_STOP_MS))
            terminate(DESTRUCTOR_EXIT_CODE);
        _takeHandle().join();
    } catch (...) {
        // A destructor must not throw; a refused wait leaves nothing to undo.
    }
}

bool Thread::start(int priority)
{
    // Decided and done under one lock: of two concurrent starts one creates
    // the worker and the other sees it running, and neither ever waits for
    // a worker that runs.
    std::lock_guard<std::mutex> guard(control->lock);
    if (control->running)
        return false;
    // The previous thread has returned from its worker and touches nothing
    // of ours any more; collecting it takes no time.
    control->native.join();

    started = 0;
    control->stopRequested = false;
    control->running = true;
    StartRequest* request = new StartRequest{this, control, priority};
    // The new thread waits for this lock before its worker runs, so a worker
    // never sees a half-made handle.
    if (!control->native.create(&Thread::staticWorker, request)) {
        delete request;
        control->running = false;
        return false;
    }
    started = 1;
    return true;
}

void* Thread::staticWorker(void* startRequest)
{
    std::unique_ptr<StartRequest> request(static_cast<StartRequest*>(startRequest));
    std::shared_ptr<ThreadControl> own = request->control;
    Thread* thread = request->thread;
    NativeThread::setCurrentPriority(request->priority);
    request.reset();

    {
        std::lock_guard<std::mutex> startDone(own->lock);
    }
    currentControl = own.get();
    try {
        if (thread != nullptr)
            thread->worker();
    } catch (const Exception& e) {
        // Workers catch what their own bodies throw; one that does not
        // would otherwise take the whole process down.
        boost::shared_ptr<ConsoleInterface> log = console();
        if (log)
            log->error(THREAD_MODULE, -1, "worker ended by %s", e.getErrorMessage().c_str());
    } catch (const std::exception& e) {
        boost::shared_ptr<ConsoleInterface> log = console();
        if (log)
            log->error(THREAD_MODULE, -1, "worker ended by an exception: %s", e.what());
    } catch (...) {
        logWarning("worker ended by an unknown exception");
    }
    currentControl = nullptr;

    // `thread` may be gone by now (a worker may destroy its owner); only
    // the control block, kept alive by `own`, is touched from here on.
    {
        std::lock_guard<std::mutex> guard(own->lock);
        own->running = false;
    }
    own->changed.notify_all();
    return nullptr;
}

bool Thread::isRunning()
{
    std::lock_guard<std::mutex> guard(control->lock);
    return control->running;
}

bool Thread::_onOwnWorker() const
{
    return currentControl == control.get();
}

NativeThread Thread::_takeHandle()
{
    std::lock_guard<std::mutex> guard(control->lock);
    NativeThread taken = control->native;
    control->native = NativeThread();
    return taken;
}

bool Thread::workerRun()
{
    // On the worker itself its own control block is read: the work just
    // done may have destroyed the Thread object (an owner released on its
    // own thread), and the control block outlives it.
    ThreadControl* own = currentControl;
    if (own != nullptr)
        return !own->stopRequested;
    return !control->stopRequested;
}

void Thread::stop()
{
    {
        std::lock_guard<std::mutex> guard(control->lock);
        if (!control->running)
            return;
        control->stopRequested = true;
    }
    control->changed.notify_all();
}

bool Thread::stop(UINT32 ms)
{
    if (!isRunning())
        return true;
    stop();
    if (_onOwnWorker()) {
        // Asked on the worker itself (say, by an owner it destroys): the
        // thread cannot end while this call runs on it, so waiting is futile.
        return false;
    }
    bool ended;
    {
        std::unique_lock<std::mutex> guard(control->lock);
        ended = control->changed.wait_for(guard, std::chrono::milliseconds(ms),
                                          [this] { return !control->running; });
    }
    if (ended)
        return true;
    logWarning("Warning thread did not exit");
    return false;
}

void Thread::terminate(UINT32 /*exitCode*/)
{
    if (_onOwnWorker()) {
        // A thread cannot wait for itself. It is asked to end and keeps its
        // handle, so that status() and start() go on telling the truth and
        // the owner still collects it.
        stop();
        return;
    }
    // Taken out under the lock and waited for outside it: the worker needs
    // the lock to report its end.
    NativeThread handle = _takeHandle();
    if (!handle.exists())
        return;
    if (isRunning())
        logWarning("Warning thread cannot be ended by force, waiting for it to exit");
    if (!handle.join())
        throw ThreadException(THREAD_TERMINATE_FAILED);
}

THREADSTATUS Thread::status()
{
    if (started == 0)
        return THREAD_NOT_STARTED;
    std::lock_guard<std::mutex> guard(control->lock);
    if (!control->running)
        return THREAD_ENDED;
    return control->stopRequested ? THREAD_STOP_REQUESTED : THREAD_RUNNING;
}

void Thread::sleep(UINT32 ms)
{
    ThreadControl* own = currentControl;
    if (own == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    std::unique_lock<std::mutex> guard(own->lock);
    own->changed.wait_for(guard, std::chrono::milliseconds(ms),
                          [own] { return own->stopRequested.load(); });
}

UINT32 getNativeThreadID()
{
    return NativeThread::currentId();
}

namespace {

UINT64 monotonicMs()
{
    return static_cast<UINT64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

} // namespace

ProfileCriticalSection::ProfileCriticalSection(const cstring& sectionName)
    : enterTime(0), averageMs(0), count(0), name(sectionName), timing(false)
{
}

ProfileCriticalSection::~ProfileCriticalSection()
{
    boost::shared_ptr<ConsoleInterface> log = console();
    if (log)
        log->debugOutLn("Timed Critical Section", "%s: Locked %u times for an avg of %u ms",
                        name.c_str(), static_cast<unsigned>(count),
                        static_cast<unsigned>(averageMs));
}

void ProfileCriticalSection::enter()
{
    CriticalSection::enter();
    if (holdDepth() != 1)
        return;
    // Only the outermost hold is a hold: nested enters neither restart the
    // clock nor count again.
    enterTime = monotonicMs();
    timing = true;
    if (count < std::numeric_limits<UINT32>::max())
        ++count;
}

void ProfileCriticalSection::leave()
{
    if (heldByCaller() && holdDepth() == 1 && timing) {
        UINT64 held = monotonicMs() - enterTime;
        UINT64 total = UINT64(count - 1) * averageMs + held;
        averageMs = static_cast<UINT32>(total / count);
        enterTime = 0;
        timing = false;
    }
    CriticalSection::leave();
}

EventSingle::EventSingle(bool manualResetEvent, bool initialState)
    : manualReset(manualResetEvent), signalled(initialState)
{
}

EventSingle::~EventSingle() = default;

bool EventSingle::_take()
{
    if (!signalled)
        return false;
    if (!manualReset)
        signalled = false;
    return true;
}

void EventSingle::wait()
{
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return _take(); });
}

bool EventSingle::wait(UINT32 ms)
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return _take(); });
}

void EventSingle::signal()
{
    // Notified under the lock: a waiter may destroy the event as soon as its
    // wait returns, and it cannot return before the lock is released.
    std::lock_guard<std::mutex> guard(lock);
    signalled = true;
    if (manualReset)
        changed.notify_all();
    else
        changed.notify_one();
}

void EventSingle::reset()
{
    std::lock_guard<std::mutex> guard(lock);
    signalled = false;
}

Semaphore::Semaphore(UINT32 n) : units(n), maximum(n)
{
    if (n == 0)
        throw ThreadException(SEMAPHORE_CREATE_FAILED);
}

Semaphore::~Semaphore() = default;

void Semaphore::wait()
{
    std::unique_lock<std::mutex> guard(lock);
    available.wait(guard, [this] { return units > 0; });
    --units;
}

bool Semaphore::release()
{
    std::lock_guard<std::mutex> guard(lock); // notified under the lock, as for events
    if (units >= maximum)
        return false;
    ++units;
    available.notify_one();
    return true;
}

ReadWriteLock::ReadWriteLock() : unlocked(false, true), noWriter(true, true), writers(0), readers(0)
{
}

ReadWriteLock::~ReadWriteLock() = default;

void ReadWriteLock::writeLock()
{
    for (;;) {
        section.enter();
        if (writers == 0 && readers == 0)
            break;
        section.leave();
        unlocked.wait();
    }
    ++writers;
    noWriter.reset();
    section.leave();
}

void ReadWriteLock::readLock()
{
    section.enter();
    while (writers > 0) {
        section.leave();
        noWriter.wait();
        section.enter();
    }
    ++readers;
    section.leave();
}

void ReadWriteLock::writeUnlock()
{
    LocalCriticalSection guard(section);
    if (writers == 0)
        throw ThreadException(WRITE_UNLOCK_NOT_HELD);
    --writers;
    unlocked.signal();
    if (writers == 0)
        noWriter.signal();
}

void ReadWriteLock::readUnlock()
{
    LocalCriticalSection guard(section);
    if (readers == 0)
        throw ThreadException(READ_UNLOCK_NOT_HELD);
    --readers;
    if (readers == 0)
        unlocked.signal();
}

} // namespace VyrSystem
