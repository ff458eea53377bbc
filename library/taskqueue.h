// Tasks and the worker threads that run them, the process-wide registry of
// queues with its status reports, and the application-wide queue.
//
// A TaskQueue runs its tasks one at a time on its own thread, in queue order.
// Producers never touch the live queue: add and remove append change records
// that the worker applies between two tasks, so a producer never waits for a
// running task or for a readiness poll.
//
// Lock order, wherever several are held: the registry lock, then a queue's
// queue lock, then its running-task lock, then its pending lock. Task
// overrides called under these locks (isReady, getName, operator==, toXML)
// must return quickly and must not call back into the queue or the registry.
#ifndef VYRSYSTEM_TASKQUEUE_H
#define VYRSYSTEM_TASKQUEUE_H

#include "cstring.h"
#include "thread.h"
#include "thread_common.h"
#include "types.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace VyrSystem {

class BinXML;

// Thrown as ThreadException by AppGlobalTaskQueue while the application-wide
// queue is not started.
const short APP_TASK_QUEUE_NOT_STARTED = 204;

// A unit of work for a TaskQueue, always held by boost::shared_ptr<Task>.
class VYR_API Task {
public:
    Task() = default;
    Task(const Task&) = default;
    Task& operator=(const Task&) = default;
    virtual ~Task();

    // True when the task may run now. Called on the worker under the queue
    // lock, once per pass, until some queued task answers true.
    virtual bool isReady() = 0;
    // Does the work, or one step of it, on the worker with no lock held.
    // True: finished, the queue lets go of the task. False: not finished,
    // the task goes back to the front of the queue.
    virtual bool run() = 0;
    // Used by every look-up by name and by the status reports.
    virtual cstring getName() = 0;
    // The task's own entry in its queue's status report; an empty pointer
    // lists the task by its name. The returned tree is moved into the report.
    virtual boost::shared_ptr<BinXML> toXML();
    // Asked by TaskQueue::cancelRunning to stop the running task.
    virtual bool cancel();
    // Whether the task answers to name; byte-exact getName() by default.
    virtual bool operator==(const cstring& name);
    // Progress of a running task, for TaskQueue::getRunningTaskStatus.
    virtual boost::shared_ptr<BinXML> getStatus();
};

// One producer request waiting for the worker.
struct PendingTaskChange {
    bool isAdd;  // true: add, false: remove
    boost::shared_ptr<Task> task;
};

// A worker thread that runs tasks. Every queue is listed in the process-wide
// registry from its first start until its worker ends or it is shut down; a
// walk of the registry calls its virtual operations, which only a whole
// object can answer. The registry keeps the queues in construction order.
//
// A task may destroy its own queue (release the last reference to it) from
// run(): the worker then touches nothing of the queue any more and ends.
//
// A subclass whose overrides the worker or the registry may call (getName,
// shouldIncludeInQueueList, the hooks) must call shutdown() first thing in
// its own destructor, so that no thread reaches a half-destroyed object.
class VYR_API TaskQueue : public Thread {
public:
    TaskQueue();
    ~TaskQueue() override;

    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    virtual cstring getName() = 0;
    // False leaves the queue out of getAllQueueNamesXML.
    virtual bool shouldIncludeInQueueList();

    // Queued behind every queued task at the worker's next updateQueue.
    // An empty pointer is ignored.
    void add(boost::shared_ptr<Task> task);
    // Removes the first queued entry of this very task object at the next
    // updateQueue; a running task is not put back whatever it returns. The
    // worker may still take the task once in the pass under way.
    void remove(boost::shared_ptr<Task> task);
    // Withdraws pending adds, queued entries and the running task that
    // answer to name, as remove(task) does for each.
    void remove(const cstring& name);
    // Applies the pending records; true when the task deque changed.
    bool updateQueue();

    // Queued tasks + pending records of either kind + 1 for a running task.
    UINT32 count();
    // A queued task or a pending add answers to name (not the running task).
    bool isInQueue(const cstring& name);
    bool isRunning(const cstring& name);
    // The running task's cancel(); false when none runs or cancel() throws.
    bool cancelRunning();
    boost::shared_ptr<BinXML> getRunningTaskStatus();
    // Empties the queue and the pending records; a running task completes
    // its run() and is then dropped.
    void clearAllTasks();

    // Lists the queue in the registry the first time, then starts the worker
    // as Thread::start does. Called through a Thread reference the queue
    // stays unlisted.
    bool start(int priority);

    // Thread's stop requests, which also cut short the worker's idle wait.
    void stop();
    bool stop(UINT32 ms);

    // Leaves the registry, stops the worker and waits for its thread to end.
    // Idempotent. A subclass calls it first in its destructor. Called from a
    // task on the worker itself it only asks the worker to end, which it
    // does once the task has returned.
    void shutdown();

    // --- status reports ---
    // "Queue": "name", then "Adding", "Removing", "Queued", "Running".
    boost::shared_ptr<BinXML> getQueueXML();
    // "Queues" holding the "Queue" tree of every registered queue.
    static boost::shared_ptr<BinXML> getAllQueueXML();
    // Appends a string "queue" per listed queue to root; false for an empty
    // root.
    static bool getAllQueueNamesXML(boost::shared_ptr<BinXML>& root);
    static boost::shared_ptr<BinXML> getAllQueueNamesXML();
    // The first registered queue with this exact name; empty when none.
    static boost::shared_ptr<BinXML> getQueueXMLByName(const cstring& name);

protected:
    void worker() override;

    // Called with the task whose run() returned true: lets go of it.
    virtual void taskReturnedTrue(boost::shared_ptr<Task> task);
    // Called with the task whose run() returned false: puts it back at the
    // front of the queue unless it is to be dropped.
    virtual void taskReturnedFalse(boost::shared_ptr<Task> task);
    // Called after updateQueue changed the task deque.
    virtual void queueUpdated();
    // True when the running task is to be dropped rather than put back.
    bool shouldDeleteRunningTask();

    static std::deque<TaskQueue*>& staticQList();
    static CriticalSection& staticCSQList();

private:
    void _workLoop(const std::atomic<bool>& gone);
    boost::shared_ptr<Task> _takeReadyTask();
    void _runTask(const boost::shared_ptr<Task>& task, const std::atomic<bool>& gone);
    void _idleWait();
    void _wakeWorker();
    boost::shared_ptr<Task> _runningTask();
    void _dropIfRunning(const boost::shared_ptr<Task>& task);
    void _register();
    void _unregister();
    void threadExiting();

    CriticalSection queueLock;
    // Guards the running task and the drop flag together: a check of one and
    // a change of the other never straddle the worker's switch to a new task.
    CriticalSection runningLock;
    CriticalSection pendingLock;
    boost::shared_ptr<Task> running;
    std::deque<boost::shared_ptr<Task>> tasks;
    std::deque<PendingTaskChange> pending;
    bool dropRunning;

    // Set by the destructor. The worker holds its own reference, so that it
    // can tell, after a task's run(), whether the task destroyed the queue.
    std::shared_ptr<std::atomic<bool>> destroyed;
    // Place in the registry, which keeps the construction order.
    const UINT64 constructionOrder;
    // Guarded by the registry lock: false once the queue was listed or shut
    // down, so that it is listed at most once and never after shutdown.
    bool listable;

    // The worker's idle wait, cut short by add and by a stop request.
    std::mutex wakeLock;
    std::condition_variable wakeUp;
    bool wakeRequested;
};

// A task queue that carries its name as data: the application-wide queue.
class GenericTaskQueue : public TaskQueue {
public:
    GenericTaskQueue();
    ~GenericTaskQueue() override;

    cstring getName() override;
    void setName(const cstring& name);

private:
    std::mutex nameLock;
    cstring name;
};

// The application-wide queue; ThreadException 204 unless it was started by
// StartAppGlobalTaskQueue and not stopped since.
VYR_API TaskQueue& AppGlobalTaskQueue();
// Names the application-wide queue and starts its worker; false when the
// worker could not be started (also when it already runs).
VYR_API bool StartAppGlobalTaskQueue(const cstring& name);
// Stops the application-wide queue's worker and waits for it.
VYR_API void StopAppGlobalTaskQueue();

} // namespace VyrSystem

#endif
