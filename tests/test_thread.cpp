#include "thread.h"
#include "process_usage.h"
#include "blocked_thread.h"
#include "bounded_wait.h"
#include "errdefs.h"
#include "error_code.h"
#include "output_capture.h"
#include "start_race.h"
#include "verbose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VyrSystem;
using Clock = std::chrono::steady_clock;

namespace {

const UINT32 PATIENCE_MS = 10000; // bound of every wait for something that must happen

long elapsedMs(Clock::time_point since)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A thread whose body is given by the test. Like every well-behaved owner it
// stops its thread in its own destructor, before its members go away.
class FunctionThread : public Thread {
public:
    explicit FunctionThread(std::function<void(FunctionThread&)> body) : body(std::move(body)) {}
    ~FunctionThread() override { stop(PATIENCE_MS); }

    bool keepRunning() { return workerRun(); }

protected:
    void worker() override { body(*this); }

private:
    std::function<void(FunctionThread&)> body;
};

} // namespace

TEST(Thread, GoesThroughItsLifeCycleAndStartsAgain)
{
    EventSingle entered(false, false);
    EventSingle leftLoop(false, false);
    EventSingle mayReturn(false, false);
    FunctionThread t([&](FunctionThread& self) {
        entered.signal();
        while (self.keepRunning())
            Thread::sleep(PATIENCE_MS);
        leftLoop.signal();
        mayReturn.wait(PATIENCE_MS);
    });
    const UINT64 id = t.threadID();

    EXPECT_EQ(THREAD_NOT_STARTED, t.status());
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        ASSERT_TRUE(t.start(0));
        EXPECT_EQ(THREAD_RUNNING, t.status());
        ASSERT_TRUE(entered.wait(PATIENCE_MS));
        EXPECT_FALSE(t.start(0)) << "a running thread must not be started twice";
        EXPECT_EQ(THREAD_RUNNING, t.status());

        t.stop();
        ASSERT_TRUE(leftLoop.wait(PATIENCE_MS));
        EXPECT_EQ(THREAD_STOP_REQUESTED, t.status());
        mayReturn.signal();
        ASSERT_TRUE(t.stop(PATIENCE_MS));
        EXPECT_EQ(THREAD_ENDED, t.status());
        EXPECT_EQ(id, t.threadID());
    }
}

// Each run's thread is collected before the next starts: a thread left
// uncollected keeps its whole stack mapped.
TEST(Thread, RestartsLeaveNoStacksBehind)
{
    const size_t stack = defaultThreadStackSize();
    ASSERT_GT(stack, 0u);
    FunctionThread t([](FunctionThread&) {});
    ASSERT_TRUE(t.start(0));
    ASSERT_TRUE(t.stop(PATIENCE_MS));
    const size_t before = addressSpaceInUse();
    const int runs = 100;
    for (int run = 0; run < runs; ++run) {
        ASSERT_TRUE(t.start(0)) << "run " << run;
        ASSERT_TRUE(t.stop(PATIENCE_MS)) << "run " << run;
    }
    const size_t after = addressSpaceInUse();
    EXPECT_LT(after, before + 10 * stack) << before << " -> " << after << " bytes after " << runs
                                          << " runs, stacks of " << stack;
}

TEST(Thread, EachObjectHasItsOwnIncreasingId)
{
    FunctionThread a([](FunctionThread&) {});
    FunctionThread b([](FunctionThread&) {});
    EXPECT_GT(a.threadID(), 0u);
    EXPECT_GT(b.threadID(), a.threadID());
}

TEST(Thread, StopWithATimeLimit)
{
    struct Case {
        const char* name;
        bool start;
        bool letEnd;
        UINT32 ms;
        bool result;
        const char* log;
    };
    const Case cases[] = {
        {"never started", false, false, 0, true, ""},
        {"running, no time", true, false, 0, false,
         "Thread :: Warning thread did not exit [-1] \r\n"},
        {"already ended", true, true, 0, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventSingle mayReturn(true, false);
        std::atomic<bool> returned{false};
        FunctionThread t([&](FunctionThread&) {
            mayReturn.wait(PATIENCE_MS);
            returned = true;
        });
        if (c.start) {
            ASSERT_TRUE(t.start(0));
        }
        if (c.letEnd) {
            mayReturn.signal();
            ASSERT_TRUE(eventually([&] { return t.status() == THREAD_ENDED; }));
        }
        OutputCapture err(stderr);
        bool result = t.stop(c.ms);
        std::string log = err.finish();
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.log, log);
        mayReturn.signal();
    }
}

TEST(Thread, StopWakesASleepingWorkerAtOnce)
{
    EventSingle entered(false, false);
    FunctionThread t([&](FunctionThread& self) {
        entered.signal();
        while (self.keepRunning())
            Thread::sleep(60000);
    });
    ASSERT_TRUE(t.start(0));
    ASSERT_TRUE(entered.wait(PATIENCE_MS));
    Clock::time_point asked = Clock::now();
    EXPECT_TRUE(t.stop(PATIENCE_MS));
    // Far below the worker's 60 s sleep: the stop request cut it short.
    EXPECT_LT(elapsedMs(asked), 5000);
}

TEST(Thread, StopCalledByTheWorkerItselfDoesNotWaitForItself)
{
    std::atomic<bool> result{true};
    std::atomic<long> waited{-1};
    std::atomic<bool> stopSeen{false};
    FunctionThread t([&](FunctionThread& self) {
        Clock::time_point asked = Clock::now();
        result = self.stop(PATIENCE_MS);
        waited = elapsedMs(asked);
        stopSeen = !self.keepRunning();
    });
    OutputCapture err(stderr);
    ASSERT_TRUE(t.start(0));
    ASSERT_TRUE(eventually([&] { return t.status() == THREAD_ENDED; }));
    EXPECT_EQ("", err.finish());
    EXPECT_FALSE(result);
    EXPECT_TRUE(stopSeen);
    EXPECT_LT(waited.load(), long(PATIENCE_MS) / 2);
}

TEST(Thread, StopReturnsAsSoonAsALateWorkerEnds)
{
    EventSingle entered(false, false);
    FunctionThread t([&](FunctionThread& self) {
        entered.signal();
        while (self.keepRunning())
            Thread::sleep(PATIENCE_MS);
        std::this_thread::sleep_for(std::chrono::milliseconds(120)); // winding down
    });
    ASSERT_TRUE(t.start(0));
    ASSERT_TRUE(entered.wait(PATIENCE_MS));
    Clock::time_point asked = Clock::now();
    EXPECT_TRUE(t.stop(PATIENCE_MS));
    long waited = elapsedMs(asked);
    EXPECT_GE(waited, 110);
    EXPECT_LT(waited, long(PATIENCE_MS) / 2);
    EXPECT_EQ(THREAD_ENDED, t.status());
}

namespace {

// Keeps working after a stop request until a deadline of its own, reading
// its object's state all the while; it relies on the base destructor alone.
class StubbornThread : public Thread {
public:
    StubbornThread(EventSingle& entered, std::atomic<bool>& finished,
                   std::chrono::milliseconds runFor)
        : entered(entered), finished(finished), runFor(runFor)
    {
    }

protected:
    void worker() override
    {
        // The derived members are gone once the destructor has begun; only
        // the base part stays in use, through a base reference.
        Thread& self = *this;
        std::atomic<bool>& done = finished;
        Clock::time_point end = Clock::now() + runFor;
        entered.signal();
        while (Clock::now() < end) {
            self.status();
            std::this_thread::yield();
        }
        self.status();
        done = true;
    }

private:
    EventSingle& entered;
    std::atomic<bool>& finished;
    std::chrono::milliseconds runFor;
};

} // namespace

TEST(Thread, DestructorWaitsForAWorkerThatIgnoresStop)
{
    EventSingle entered(true, false);
    std::atomic<bool> finished{false};
    auto* t = new StubbornThread(entered, finished, std::chrono::milliseconds(2300));
    ASSERT_TRUE(t->start(0));
    ASSERT_TRUE(entered.wait(PATIENCE_MS));

    OutputCapture err(stderr);
    delete t; // would free the object under its worker if it did not wait
    std::string log = err.finish();

    EXPECT_TRUE(finished);
    EXPECT_EQ("Thread :: Warning thread did not exit [-1] \r\n"
              "Thread :: Warning thread cannot be ended by force, waiting for it to exit [-1] \r\n",
              log);
}

TEST(Thread, TerminateWaitsForTheThread)
{
    EventSingle entered(true, false);
    std::atomic<bool> finished{false};
    StubbornThread t(entered, finished, std::chrono::milliseconds(150));
    EXPECT_NO_THROW(t.terminate(0)); // no thread yet: nothing to do
    ASSERT_TRUE(t.start(0));
    ASSERT_TRUE(entered.wait(PATIENCE_MS));
    OutputCapture err(stderr);
    t.terminate(0);
    err.finish();
    EXPECT_TRUE(finished);
    EXPECT_EQ(THREAD_ENDED, t.status());
}

// Two threads start one object at once: one creates the worker, the other is
// refused at once; never two workers, never a start that waits for one.
TEST(Thread, OfTwoConcurrentStartsOneCreatesTheWorkerAndTheOtherReturnsAtOnce)
{
    for (int round = 0; round < 300; ++round) {
        // Shared with the worker, which may outlive a failed round.
        auto workers = std::make_shared<std::atomic<int>>(0);
        auto* t = new FunctionThread([workers](FunctionThread& self) {
            ++*workers;
            while (self.keepRunning())
                Thread::sleep(PATIENCE_MS);
        });
        const int started = raceTwoStarts([t] { return t->start(0); });
        // A start that waits for a worker that will not end: leave it be.
        ASSERT_NE(started, -1) << "a start blocked in round " << round;
        EXPECT_EQ(started, 1) << "round " << round;
        EXPECT_TRUE(t->stop(PATIENCE_MS));
        delete t;
        EXPECT_EQ(workers->load(), 1) << "round " << round;
    }
}

// Other threads ask for the status and for a stop from before the first
// start on, while the owner starts and restarts its thread: every answer is a
// status, and (under the thread sanitizer) no access to the thread's handle
// races. The askers are counted without ordering, so that only the thread's
// own locking can order their calls against the owner's.
TEST(Thread, StatusAndStopFromOtherThreadsWhileTheOwnerRestarts)
{
    const int restarts = 1000;
    std::atomic<int> runs{0};
    FunctionThread t([&](FunctionThread&) { ++runs; });
    std::atomic<bool> done{false};
    std::atomic<bool> allValid{true};
    std::atomic<int> statusAsked{0};
    std::atomic<int> stopAsked{0};
    auto askStatus = [&] {
        while (!done) {
            if (t.status() > THREAD_ENDED)
                allValid = false;
            statusAsked.fetch_add(1, std::memory_order_relaxed);
        }
    };
    auto askStop = [&] {
        while (!done) {
            t.stop();
            stopAsked.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::thread observers[] = {std::thread(askStatus), std::thread(askStop), std::thread(askStop)};
    EXPECT_TRUE(eventually([&] {
        return statusAsked.load(std::memory_order_relaxed) > 0 && stopAsked.load(std::memory_order_relaxed) > 1;
    }));
    for (int i = 0; i < restarts; ++i) {
        if (!t.start(0) || !t.stop(PATIENCE_MS)) {
            ADD_FAILURE() << "restart " << i << " failed";
            break;
        }
    }
    done = true;
    for (std::thread& observer : observers)
        observer.join();
    EXPECT_TRUE(allValid);
    EXPECT_EQ(runs.load(), restarts);
    EXPECT_EQ(THREAD_ENDED, t.status());
}

// A worker that ends or stops itself still runs until its body returns: the
// status says so, and no second worker starts beside it.
TEST(Thread, AWorkerThatEndsItselfCountsAsRunningUntilItReturns)
{
    struct Row {
        const char* title;
        std::function<void(FunctionThread&)> endItself;
    };
    const Row rows[] = {
        {"terminate", [](FunctionThread& self) { self.terminate(0); }},
        {"stop with a time limit", [](FunctionThread& self) { self.stop(PATIENCE_MS); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        EventSingle asked(false, false);
        EventSingle mayReturn(true, false);
        std::atomic<int> active{0};
        std::atomic<int> mostActive{0};
        std::atomic<bool> stopSeen{false};
        FunctionThread t([&](FunctionThread& self) {
            int now = ++active;
            if (now > mostActive)
                mostActive = now;
            row.endItself(self);
            stopSeen = !self.keepRunning();
            asked.signal();
            mayReturn.wait(PATIENCE_MS);
            --active;
        });
        ASSERT_TRUE(t.start(0));
        ASSERT_TRUE(asked.wait(PATIENCE_MS));
        EXPECT_TRUE(stopSeen);
        EXPECT_EQ(THREAD_STOP_REQUESTED, t.status());
        EXPECT_FALSE(t.start(0));
        mayReturn.signal();
        ASSERT_TRUE(eventually([&] { return t.status() == THREAD_ENDED; }));
        // Once it has returned the object starts again, and the old thread
        // was collected, not left behind.
        ASSERT_TRUE(t.start(0));
        ASSERT_TRUE(asked.wait(PATIENCE_MS));
        EXPECT_TRUE(t.stop(PATIENCE_MS));
        EXPECT_EQ(1, mostActive.load());
    }
}

namespace {

class SelfDestroyingThread : public Thread {
public:
    explicit SelfDestroyingThread(EventSingle& done) : done(done) {}

protected:
    void worker() override
    {
        EventSingle& signalWhenGone = done;
        delete this;
        signalWhenGone.signal();
    }

private:
    EventSingle& done;
};

} // namespace

TEST(Thread, WorkerMayDestroyItsOwnObject)
{
    EventSingle done(true, false);
    auto* t = new SelfDestroyingThread(done);
    ASSERT_TRUE(t->start(0));
    EXPECT_TRUE(done.wait(PATIENCE_MS));
}

TEST(Thread, ExceptionEscapingAWorkerIsLoggedAndEndsOnlyThatThread)
{
    FunctionThread t([](FunctionThread&) { throw ThreadException(THREAD_TERMINATE_FAILED); });
    OutputCapture err(stderr);
    ASSERT_TRUE(t.start(0));
    ASSERT_TRUE(eventually([&] { return t.status() == THREAD_ENDED; }));
    std::string log = err.finish();
    EXPECT_EQ(0u, log.find("Thread :: worker ended by ThreadException")) << log;
}

TEST(Thread, PriorityIsAppliedToTheNewThreadWhereAllowed)
{
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(0, errno);
    for (int priority : {-15, -2, -1, 0, 1, 2, 15}) {
        SCOPED_TRACE(testing::Message() << "priority " << priority);
        std::atomic<int> nice{-100};
        FunctionThread t([&](FunctionThread&) {
            nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getNativeThreadID()));
        });
        ASSERT_TRUE(t.start(priority));
        ASSERT_TRUE(t.stop(PATIENCE_MS));
        const int wanted = std::clamp(base - 5 * priority, -20, 19);
        if (wanted >= base)
            EXPECT_EQ(wanted, nice.load());
        else // raising needs a privilege; without it the thread keeps the normal level
            EXPECT_TRUE(nice == wanted || nice == base) << nice.load();
    }
}

TEST(Thread, NativeThreadIdIsTheSystemIdOfTheCaller)
{
    EXPECT_EQ(UINT32(getpid()), getNativeThreadID());
    UINT32 other = 0;
    std::thread([&] { other = getNativeThreadID(); }).join();
    EXPECT_NE(0u, other);
    EXPECT_NE(getNativeThreadID(), other);
}

TEST(Thread, SleepOutsideAWorkerSleeps)
{
    Clock::time_point start = Clock::now();
    Thread::sleep(30);
    EXPECT_GE(elapsedMs(start), 30);
}

TEST(EventSingle, SignalResetAndWaitFollowTheResetMode)
{
    // S signal, R reset, + wait(0) must succeed, - wait(0) must time out.
    const struct {
        bool manualReset;
        bool initialState;
        const char* steps;
    } cases[] = {
        {false, false, "-S+-"}, {false, true, "+-"}, {false, false, "SS+-"},
        {false, true, "R-S+"},  {true, false, "-S++R-"}, {true, true, "++R-S+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "manual=" << c.manualReset << " initial="
                                        << c.initialState << " steps=" << c.steps);
        EventSingle ev(c.manualReset, c.initialState);
        for (const char* step = c.steps; *step; ++step) {
            switch (*step) {
            case 'S': ev.signal(); break;
            case 'R': ev.reset(); break;
            case '+': EXPECT_TRUE(ev.wait(0)) << "at step " << step - c.steps; break;
            case '-': EXPECT_FALSE(ev.wait(0)) << "at step " << step - c.steps; break;
            }
        }
    }
}

TEST(EventSingle, TimedWaitTimesOut)
{
    EventSingle ev(false, false);
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(ev.wait(50));
    EXPECT_GE(elapsedMs(start), 50);
}

TEST(EventSingle, SignalWakesWaitersOnOtherThreads)
{
    const int waiters = 4;
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        EventSingle ev(manual, false);
        std::atomic<int> woken{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < waiters; ++i)
            threads.emplace_back([&] {
                if (ev.wait(PATIENCE_MS))
                    ++woken;
            });
        // A manual-reset event lets every waiter through at once; an
        // auto-reset one needs a signal per waiter.
        for (int i = 0; i < (manual ? 1 : waiters); ++i) {
            const int before = woken;
            ev.signal();
            ASSERT_TRUE(eventually([&] { return woken > before; }));
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(waiters, woken.load());
        EXPECT_EQ(manual, ev.wait(0));
    }
}

TEST(EventSingle, OneSignalOfAManualResetEventWakesEveryBlockedWaiterAtOnce)
{
    const int waiters = 4;
    const UINT32 waitMs = 5000;
    EventSingle ev(true, false);
    std::atomic<long> tids[waiters];
    std::atomic<long> tookMs[waiters];
    std::atomic<bool> got[waiters];
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
        tids[i] = 0;
        tookMs[i] = -1;
        got[i] = false;
        threads.emplace_back([&, i] {
            tids[i] = currentKernelThreadId();
            const auto start = std::chrono::steady_clock::now();
            got[i] = ev.wait(waitMs);
            tookMs[i] = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start).count());
        });
    }
    // Every waiter must already be asleep in its wait: one that arrives after
    // the signal passes anyway and shows nothing.
    const bool allBlocked = eventually([&] {
        for (int i = 0; i < waiters; ++i)
            if (tids[i] == 0 || !blockedInFutexWait(tids[i]))
                return false;
        return true;
    }, std::chrono::milliseconds(3000));
    const auto signalledAt = std::chrono::steady_clock::now();
    ev.signal();
    for (std::thread& t : threads)
        t.join();
    const long sinceSignalMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalledAt).count());
    ASSERT_TRUE(allBlocked) << "the waiters never all blocked";
    for (int i = 0; i < waiters; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(got[i].load());
        EXPECT_LT(tookMs[i].load(), long(waitMs));
    }
    // Well before any waiter's own time-out would have let it go.
    EXPECT_LT(sinceSignalMs, long(waitMs) / 2);
}

TEST(Semaphore, ZeroUnitsAreRefused)
{
    EXPECT_EQ(SEMAPHORE_CREATE_FAILED, errorCodeOf<ThreadException>([] { Semaphore s(0); }));
}

TEST(Semaphore, HandsOutItsUnitsAndNeverExceedsItsMaximum)
{
    // Shared with a waiter that a failed check may have to leave behind.
    std::shared_ptr<Semaphore> shared = std::make_shared<Semaphore>(3);
    Semaphore& s = *shared;
    EventSingle threeTaken(true, false);
    std::thread taker([&] {
        for (int i = 0; i < 3; ++i)
            s.wait();
        threeTaken.signal();
    });
    bool tookAll = threeTaken.wait(PATIENCE_MS);
    if (!tookAll)
        s.release(); // unblock the taker so the test can end
    taker.join();
    ASSERT_TRUE(tookAll);

    // A fourth wait blocks until a unit comes back, and that release wakes it
    // at once.
    struct Waiter {
        std::atomic<long> tid{0};
        std::atomic<bool> returned{false};
        EventSingle returnedEvent{true, false};
    };
    std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
    std::thread fourth([shared, waiter] {
        waiter->tid = currentKernelThreadId();
        shared->wait();
        waiter->returned = true;
        waiter->returnedEvent.signal();
    });
    // Looked at only once the waiter has either returned or gone to sleep.
    EXPECT_TRUE(eventually([&] { return waiter->returned || (waiter->tid != 0 && blockedInFutexWait(waiter->tid)); }));
    EXPECT_FALSE(waiter->returned) << "wait returned with no unit left";
    const Clock::time_point releasedAt = Clock::now();
    EXPECT_TRUE(s.release());
    const bool woke = waiter->returnedEvent.wait(PATIENCE_MS);
    const long wakeMs = elapsedMs(releasedAt);
    if (!woke) {
        // Nothing can free it now: it keeps what it uses alive itself.
        fourth.detach();
        FAIL() << "the release did not wake the blocked wait";
    }
    fourth.join();
    EXPECT_LT(wakeMs, 1000) << "the release woke the wait only late";

    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(s.release()) << "release " << i;
    EXPECT_FALSE(s.release()) << "a fourth unit would exceed the maximum of 3";
}

TEST(ReadWriteLock, UnlockWithoutAHolderThrowsAndLeavesTheLockUsable)
{
    ReadWriteLock lock;
    EXPECT_EQ(READ_UNLOCK_NOT_HELD, errorCodeOf<ThreadException>([&] { lock.readUnlock(); }));
    EXPECT_EQ(WRITE_UNLOCK_NOT_HELD, errorCodeOf<ThreadException>([&] { lock.writeUnlock(); }));
    lock.writeLock();
    EXPECT_EQ(READ_UNLOCK_NOT_HELD, errorCodeOf<ThreadException>([&] { lock.readUnlock(); }));
    lock.writeUnlock();
    lock.readLock();
    EXPECT_EQ(WRITE_UNLOCK_NOT_HELD, errorCodeOf<ThreadException>([&] { lock.writeUnlock(); }));
    lock.readUnlock();
    lock.writeLock();
    lock.writeUnlock();
}

TEST(ReadWriteLock, ReadersShareAndAWriterWaitsForAllOfThem)
{
    // 256 readers wrapped a byte-sized reader count to zero and let a
    // writer in beside them.
    for (int readerCount : {2, 256, 300}) {
        SCOPED_TRACE(testing::Message() << readerCount << " readers");
        ReadWriteLock lock;
        std::atomic<int> reading{0};
        std::atomic<int> overlaps{0};
        std::atomic<bool> writing{false};
        EventSingle mayUnlock(true, false);
        EventSingle writerIn(true, false);

        std::vector<std::thread> readers;
        for (int i = 0; i < readerCount; ++i)
            readers.emplace_back([&] {
                lock.readLock();
                if (writing)
                    ++overlaps;
                ++reading;
                mayUnlock.wait(PATIENCE_MS);
                --reading;
                lock.readUnlock();
            });
        ASSERT_TRUE(eventually([&] { return reading == readerCount; }));

        std::thread writer([&] {
            lock.writeLock();
            writing = true;
            if (reading != 0)
                ++overlaps;
            writerIn.signal();
            writing = false;
            lock.writeUnlock();
        });
        EXPECT_FALSE(writerIn.wait(100)) << "the writer got in beside the readers";
        mayUnlock.signal();
        EXPECT_TRUE(writerIn.wait(PATIENCE_MS));
        writer.join();
        for (std::thread& t : readers)
            t.join();
        EXPECT_EQ(0, overlaps.load());
    }
}

TEST(ReadWriteLock, AWriterKeepsReadersAndWritersOut)
{
    ReadWriteLock lock;
    lock.writeLock();
    EventSingle readerIn(true, false);
    EventSingle writerIn(true, false);
    std::thread reader([&] {
        lock.readLock();
        readerIn.signal();
        lock.readUnlock();
    });
    std::thread writer([&] {
        lock.writeLock();
        writerIn.signal();
        lock.writeUnlock();
    });
    EXPECT_FALSE(readerIn.wait(100));
    EXPECT_FALSE(writerIn.wait(0));
    lock.writeUnlock();
    EXPECT_TRUE(readerIn.wait(PATIENCE_MS));
    EXPECT_TRUE(writerIn.wait(PATIENCE_MS));
    reader.join();
    writer.join();
}

TEST(ReadWriteLock, MixedLoadNeverLetsAWriterMeetAnyoneElse)
{
    ReadWriteLock lock;
    std::atomic<int> readersIn{0};
    std::atomic<int> writersIn{0};
    std::atomic<int> violations{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                if ((i + t) % 4 == 0) {
                    lock.writeLock();
                    if (++writersIn != 1 || readersIn != 0)
                        ++violations;
                    --writersIn;
                    lock.writeUnlock();
                } else {
                    lock.readLock();
                    ++readersIn;
                    if (writersIn != 0)
                        ++violations;
                    --readersIn;
                    lock.readUnlock();
                }
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, violations.load());
}

namespace {

// Upper bound on a plausible average hold. A hold timed from an enter time of
// 0 reads as centuries, so a loose bound still catches it without failing on a
// loaded machine.
constexpr unsigned kSaneHoldMs = 2000;

// Debug output is process-wide; the profile figures are read from the line
// a ProfileCriticalSection writes when it is destroyed.
class ProfileTest : public testing::Test {
protected:
    void SetUp() override { console()->enableDebug(true); }
    void TearDown() override { console()->enableDebug(false); }

    struct Figures {
        unsigned count = 0;
        unsigned averageMs = 0;
    };

    template <typename Use> static Figures profile(Use use)
    {
        OutputCapture out(stdout);
        {
            ProfileCriticalSection section(cstring("table"));
            use(section);
        }
        std::string line = out.finish();
        static const std::regex pattern(
            "^Timed Critical Section :: table: Locked (\\d+) times for an avg of (\\d+) ms\r\n$");
        std::smatch m;
        Figures figures;
        if (!std::regex_match(line, m, pattern)) {
            ADD_FAILURE() << "unexpected line: " << line;
            return figures;
        }
        figures.count = unsigned(std::stoul(m[1]));
        figures.averageMs = unsigned(std::stoul(m[2]));
        return figures;
    }

    static void hold(CriticalSection& cs, int ms)
    {
        LocalCriticalSection guard(cs);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

} // namespace

// The average is the mean of every hold: it rises after longer holds and
// falls after shorter ones. Each hold is at least as long as asked, and at
// most as long as the enter and leave calls around it took from outside;
// the section's whole milliseconds may round each hold up by one.
TEST_F(ProfileTest, AveragesTheHoldTimes)
{
    const struct {
        const char* order;
        std::vector<int> holdsMs;
    } cases[] = {
        {"rising", {10, 20, 30}},
        {"falling", {90, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        long askedMs = 0;
        long outsideMs = 0;
        Figures f = profile([&](CriticalSection& cs) {
            for (int ms : c.holdsMs) {
                const Clock::time_point before = Clock::now();
                hold(cs, ms);
                outsideMs += elapsedMs(before) + 1;
                askedMs += ms;
            }
        });
        const long holds = long(c.holdsMs.size());
        EXPECT_EQ(unsigned(holds), f.count);
        EXPECT_GE(long(f.averageMs), askedMs / holds - 1);
        EXPECT_LE(long(f.averageMs), outsideMs / holds + 1);
        EXPECT_LE(f.averageMs, kSaneHoldMs);
    }
}

TEST_F(ProfileTest, NestedEntersAndTryEnterDoNotDisturbTheFigures)
{
    Figures nested = profile([](CriticalSection& cs) {
        cs.enter();
        hold(cs, 20);
        cs.leave();
    });
    EXPECT_EQ(1u, nested.count);
    EXPECT_GE(nested.averageMs, 19u);
    EXPECT_LE(nested.averageMs, kSaneHoldMs);

    Figures tried = profile([](CriticalSection& cs) {
        ASSERT_TRUE(cs.tryEnter());
        cs.enter(); // nested inside an untimed hold
        cs.leave();
        cs.leave();
        hold(cs, 0);
    });
    EXPECT_EQ(1u, tried.count);
    EXPECT_LE(tried.averageMs, kSaneHoldMs);
}

TEST_F(ProfileTest, LeaveFromAThreadThatDoesNotHoldItChangesNothing)
{
    Figures f = profile([](CriticalSection& cs) {
        cs.enter();
        std::thread([&] { cs.leave(); }).join();
        EXPECT_TRUE(cs.isLocked());
        cs.leave();
    });
    EXPECT_EQ(1u, f.count);
}

TEST_F(ProfileTest, WritesNothingWhileDebugOutputIsOff)
{
    console()->enableDebug(false);
    OutputCapture out(stdout);
    {
        ProfileCriticalSection section(cstring("quiet"));
        hold(section, 0);
    }
    EXPECT_EQ("", out.finish());
}
