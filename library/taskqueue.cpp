#include "taskqueue.h"

#include "binxml.h"
#include "errdefs.h"
#include "verbose.h"
#include "xml.h"

#include <algorithm>
#include <chrono>

namespace VyrSystem {

namespace {

const char TASKQUEUE_MODULE[] = "TaskQueue";
// The longest the worker stays idle before it asks its tasks again whether
// they are ready; an add or a stop request ends the wait at once.
const UINT32 IDLE_WAIT_MS = 800;
// How long shutdown waits for a worker before it logs that it still waits.
const UINT32 SHUTDOWN_STOP_MS = 5000;
const UINT32 APP_QUEUE_STOP_MS = 2000;

bool hasMarkup(const cstring& text)
{
    const char* c = text.c_str();
    for (; *c != '\0'; ++c) {
        if (*c == '<' || *c == '&')
            return true;
    }
    return false;
}

// A task's entry when the task gives no tree of its own: its name wrapped in
// an "item" element and read as XML, so that a name made of markup shows as
// that markup's elements. A name that does not parse, or that holds no
// element (plain text loses its text in the conversion), is listed as a
// string "item" holding the name unchanged.
void appendNamedEntry(const boost::shared_ptr<BinXML>& section, Task& task)
{
    cstring name = task.getName();
    if (hasMarkup(name)) {
        try {
            cstring text("<item>");
            text += name;
            text += "</item>";
            boost::shared_ptr<XMLDoc> doc = XMLDoc::newFromString(text);
            if (!doc)
                throw XMLException(0);
            boost::shared_ptr<BinXML> entry = doc->toBinXML();
            if (entry && entry->firstChild()) {
                section->graft(entry);
                return;
            }
        } catch (const XMLException&) {
            // Falls through to the plain entry.
        }
    }
    section->appendChild("item", name);
}

void appendEntry(const boost::shared_ptr<BinXML>& section, const boost::shared_ptr<Task>& task)
{
    boost::shared_ptr<BinXML> own = task->toXML();
    if (own)
        section->graft(own);
    else
        appendNamedEntry(section, *task);
}

void logWorkerEnd(const cstring& name, const Exception* e)
{
    boost::shared_ptr<ConsoleInterface> log = console();
    if (!log)
        return;
    if (e != nullptr)
        log->error(TASKQUEUE_MODULE, e->getErrorCode(), "Thread will not stop for %s; %s",
                   name.c_str(), e->getErrorMessage().c_str());
    else
        log->error(TASKQUEUE_MODULE, -1, "Fatal error, Thread will not stop for %s", name.c_str());
}

} // namespace

// ---------------------------------------------------------------- Task

Task::~Task() = default;

boost::shared_ptr<BinXML> Task::toXML()
{
    return boost::shared_ptr<BinXML>();
}

bool Task::cancel()
{
    return false;
}

bool Task::operator==(const cstring& name)
{
    return getName() == name;
}

boost::shared_ptr<BinXML> Task::getStatus()
{
    return boost::shared_ptr<BinXML>();
}

// ---------------------------------------------------------------- TaskQueue

namespace {

std::atomic<UINT64> queuesConstructed{0};

} // namespace

TaskQueue::TaskQueue()
    : dropRunning(false), destroyed(std::make_shared<std::atomic<bool>>(false)),
      constructionOrder(++queuesConstructed), listable(true), wakeRequested(false)
{
}

TaskQueue::~TaskQueue()
{
    // A subclass should have shut down already; this is the last resort for
    // one that did not, so that neither the registry nor the worker is left
    // holding a freed queue.
    shutdown();
    // Seen by a worker whose task is destroying the queue right now; any
    // other worker has ended by this time.
    *destroyed = true;
}

bool TaskQueue::start(int priority)
{
    // Listed before the worker exists, so that a worker that ends at once
    // finds its entry to take out.
    _register();
    return Thread::start(priority);
}

bool TaskQueue::shouldIncludeInQueueList()
{
    return true;
}

void TaskQueue::add(boost::shared_ptr<Task> task)
{
    if (!task)
        return;
    {
        LocalCriticalSection guard(pendingLock);
        pending.push_back(PendingTaskChange{true, task});
    }
    _wakeWorker();
}

void TaskQueue::remove(boost::shared_ptr<Task> task)
{
    if (!task)
        return;
    // The record is appended while the running task cannot change: if the
    // worker puts this task back before it sees the drop flag, the record is
    // already there for the updateQueue that follows.
    LocalCriticalSection guard(runningLock);
    if (running == task)
        dropRunning = true;
    LocalCriticalSection pendingGuard(pendingLock);
    pending.push_back(PendingTaskChange{false, task});
}

void TaskQueue::remove(const cstring& name)
{
    {
        LocalCriticalSection guard(pendingLock);
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [&name](const PendingTaskChange& change) {
                                         return change.isAdd && change.task &&
                                                (*change.task == name);
                                     }),
                      pending.end());
    }
    LocalCriticalSection guard(queueLock);
    for (const boost::shared_ptr<Task>& task : tasks) {
        if (*task == name)
            remove(task);
    }
    boost::shared_ptr<Task> current = _runningTask();
    if (current && (*current == name))
        _dropIfRunning(current);
}

bool TaskQueue::updateQueue()
{
    bool changed = false;
    {
        LocalCriticalSection guard(queueLock);
        LocalCriticalSection pendingGuard(pendingLock);
        for (const PendingTaskChange& change : pending) {
            if (change.isAdd) {
                tasks.push_back(change.task);
                changed = true;
                continue;
            }
            auto found = std::find(tasks.begin(), tasks.end(), change.task);
            if (found != tasks.end()) {
                tasks.erase(found);
                changed = true;
            }
        }
        pending.clear();
    }
    if (changed)
        queueUpdated();
    return changed;
}

UINT32 TaskQueue::count()
{
    LocalCriticalSection guard(queueLock);
    size_t total = tasks.size();
    if (_runningTask())
        ++total;
    LocalCriticalSection pendingGuard(pendingLock);
    total += pending.size();
    return static_cast<UINT32>(std::min<size_t>(total, UINT32(~0u)));
}

bool TaskQueue::isInQueue(const cstring& name)
{
    LocalCriticalSection guard(queueLock);
    for (const boost::shared_ptr<Task>& task : tasks) {
        if (*task == name)
            return true;
    }
    LocalCriticalSection pendingGuard(pendingLock);
    for (const PendingTaskChange& change : pending) {
        if (change.isAdd && (*change.task == name))
            return true;
    }
    return false;
}

bool TaskQueue::isRunning(const cstring& name)
{
    boost::shared_ptr<Task> current = _runningTask();
    return current && (*current == name);
}

bool TaskQueue::cancelRunning()
{
    boost::shared_ptr<Task> current = _runningTask();
    if (!current)
        return false;
    try {
        return current->cancel();
    } catch (...) {
        return false;
    }
}

boost::shared_ptr<BinXML> TaskQueue::getRunningTaskStatus()
{
    boost::shared_ptr<Task> current = _runningTask();
    if (!current)
        return boost::shared_ptr<BinXML>();
    return current->getStatus();
}

void TaskQueue::clearAllTasks()
{
    LocalCriticalSection guard(queueLock);
    {
        LocalCriticalSection runningGuard(runningLock);
        dropRunning = true;
    }
    LocalCriticalSection pendingGuard(pendingLock);
    pending.clear();
    tasks.clear();
}

void TaskQueue::stop()
{
    Thread::stop();
    _wakeWorker();
}

bool TaskQueue::stop(UINT32 ms)
{
    stop();
    return Thread::stop(ms);
}

void TaskQueue::shutdown()
{
    _unregister();
    if (status() == THREAD_NOT_STARTED)
        return;
    try {
        // stop(ms) logs when the worker is slow to end; terminate then waits
        // for it (a thread is never ended by force) and collects it.
        stop(SHUTDOWN_STOP_MS);
        Thread::terminate(0);
    } catch (const Exception&) {
        // The system refused to wait for the thread: nothing is left to undo.
    }
}

bool TaskQueue::shouldDeleteRunningTask()
{
    LocalCriticalSection guard(runningLock);
    return dropRunning;
}

void TaskQueue::taskReturnedTrue(boost::shared_ptr<Task> /*task*/)
{
}

void TaskQueue::taskReturnedFalse(boost::shared_ptr<Task> task)
{
    LocalCriticalSection guard(queueLock);
    if (!shouldDeleteRunningTask())
        tasks.push_front(task);
}

void TaskQueue::queueUpdated()
{
}

// ---------------------------------------------------------------- worker

void TaskQueue::worker()
{
    // Held on the worker's own stack: it outlives a queue that one of its
    // tasks destroys.
    std::shared_ptr<std::atomic<bool>> gone = destroyed;
    cstring name = getName();
    try {
        _workLoop(*gone);
    } catch (const Exception& e) {
        logWorkerEnd(name, &e);
    } catch (...) {
        logWorkerEnd(name, nullptr);
    }
    if (*gone)
        return;
    threadExiting();
    workerExit();
}

void TaskQueue::_workLoop(const std::atomic<bool>& gone)
{
    while (workerRun()) {
        boost::shared_ptr<Task> task = _takeReadyTask();
        if (task)
            _runTask(task, gone);
        else
            _idleWait();
        if (gone)
            return;
        updateQueue();
        if (gone)
            return;
    }
    updateQueue();
}

boost::shared_ptr<Task> TaskQueue::_takeReadyTask()
{
    LocalCriticalSection guard(queueLock);
    for (auto it = tasks.begin(); it != tasks.end(); ++it) {
        if (!(*it)->isReady())
            continue;
        boost::shared_ptr<Task> task = *it;
        {
            LocalCriticalSection runningGuard(runningLock);
            running = task;
            dropRunning = false;
        }
        tasks.erase(it);
        return task;
    }
    return boost::shared_ptr<Task>();
}

void TaskQueue::_runTask(const boost::shared_ptr<Task>& task, const std::atomic<bool>& gone)
{
    // A run() that throws leaves the task recorded as running: the worker
    // ends, and the status report still shows which task it was.
    const bool finished = task->run();
    if (gone)
        return;
    if (finished)
        taskReturnedTrue(task);
    else
        taskReturnedFalse(task);
    if (gone)
        return;
    LocalCriticalSection guard(runningLock);
    running.reset();
}

void TaskQueue::_idleWait()
{
    std::unique_lock<std::mutex> guard(wakeLock);
    wakeUp.wait_for(guard, std::chrono::milliseconds(IDLE_WAIT_MS),
                    [this] { return wakeRequested || !workerRun(); });
    wakeRequested = false;
}

void TaskQueue::_wakeWorker()
{
    std::lock_guard<std::mutex> guard(wakeLock);
    wakeRequested = true;
    wakeUp.notify_one();
}

boost::shared_ptr<Task> TaskQueue::_runningTask()
{
    LocalCriticalSection guard(runningLock);
    return running;
}

void TaskQueue::_dropIfRunning(const boost::shared_ptr<Task>& task)
{
    LocalCriticalSection guard(runningLock);
    if (running == task)
        dropRunning = true;
}

void TaskQueue::threadExiting()
{
    _unregister();
}

// ---------------------------------------------------------------- registry

std::deque<TaskQueue*>& TaskQueue::staticQList()
{
    // Never destroyed: a queue that dies during the process's own exit can
    // still leave a registry that exists.
    static std::deque<TaskQueue*>* list = new std::deque<TaskQueue*>();
    return *list;
}

CriticalSection& TaskQueue::staticCSQList()
{
    static CriticalSection* lock = new CriticalSection();
    return *lock;
}

void TaskQueue::_register()
{
    LocalCriticalSection guard(staticCSQList());
    if (!listable)
        return;
    listable = false;
    std::deque<TaskQueue*>& list = staticQList();
    auto later = std::find_if(list.begin(), list.end(), [this](const TaskQueue* queue) {
        return queue->constructionOrder > constructionOrder;
    });
    list.insert(later, this);
}

void TaskQueue::_unregister()
{
    LocalCriticalSection guard(staticCSQList());
    listable = false;
    std::deque<TaskQueue*>& list = staticQList();
    auto found = std::find(list.begin(), list.end(), this);
    if (found != list.end())
        list.erase(found);
}

boost::shared_ptr<BinXML> TaskQueue::getQueueXML()
{
    boost::shared_ptr<BinXML> root = BinXML::newBinXML("Queue");
    LocalCriticalSection guard(queueLock);
    // Copied rather than held: the running-task lock is never held while a
    // task's own code runs.
    boost::shared_ptr<Task> current = _runningTask();
    LocalCriticalSection pendingGuard(pendingLock);
    root->appendChild("name", getName());
    boost::shared_ptr<BinXML> adding = root->appendChild("Adding");
    boost::shared_ptr<BinXML> removing = root->appendChild("Removing");
    boost::shared_ptr<BinXML> queued = root->appendChild("Queued");
    boost::shared_ptr<BinXML> runningSection = root->appendChild("Running");
    if (current)
        appendEntry(runningSection, current);
    for (const PendingTaskChange& change : pending)
        appendEntry(change.isAdd ? adding : removing, change.task);
    for (const boost::shared_ptr<Task>& task : tasks)
        appendEntry(queued, task);
    return root;
}

boost::shared_ptr<BinXML> TaskQueue::getAllQueueXML()
{
    boost::shared_ptr<BinXML> root = BinXML::newBinXML("Queues");
    LocalCriticalSection guard(staticCSQList());
    for (TaskQueue* queue : staticQList()) {
        boost::shared_ptr<BinXML> tree = queue->getQueueXML();
        root->graft(tree);
    }
    return root;
}

bool TaskQueue::getAllQueueNamesXML(boost::shared_ptr<BinXML>& root)
{
    if (!root)
        return false;
    LocalCriticalSection guard(staticCSQList());
    for (TaskQueue* queue : staticQList()) {
        if (queue->shouldIncludeInQueueList())
            root->appendChild("queue", queue->getName());
    }
    return true;
}

boost::shared_ptr<BinXML> TaskQueue::getAllQueueNamesXML()
{
    boost::shared_ptr<BinXML> root = BinXML::newBinXML("Queues");
    if (!getAllQueueNamesXML(root))
        return boost::shared_ptr<BinXML>();
    return root;
}

boost::shared_ptr<BinXML> TaskQueue::getQueueXMLByName(const cstring& name)
{
    LocalCriticalSection guard(staticCSQList());
    for (TaskQueue* queue : staticQList()) {
        if (queue->getName() == name)
            return queue->getQueueXML();
    }
    return boost::shared_ptr<BinXML>();
}

// ---------------------------------------------------------------- GenericTaskQueue

GenericTaskQueue::GenericTaskQueue() = default;

GenericTaskQueue::~GenericTaskQueue()
{
    shutdown();
}

cstring GenericTaskQueue::getName()
{
    std::lock_guard<std::mutex> guard(nameLock);
    return name;
}

void GenericTaskQueue::setName(const cstring& newName)
{
    std::lock_guard<std::mutex> guard(nameLock);
    name = newName;
}

// ---------------------------------------------------------------- application-wide queue

namespace {

std::atomic<bool> appQueueStarted{false};

GenericTaskQueue& appQueueInstance()
{
    // Destroyed when the library is unloaded; its destructor stops and
    // waits for the worker first.
    static GenericTaskQueue AppGlobalTaskQueueInstance;
    return AppGlobalTaskQueueInstance;
}

} // namespace

TaskQueue& AppGlobalTaskQueue()
{
    if (!appQueueStarted)
        throw ThreadException(APP_TASK_QUEUE_NOT_STARTED);
    return appQueueInstance();
}

bool StartAppGlobalTaskQueue(const cstring& name)
{
    GenericTaskQueue& queue = appQueueInstance();
    queue.setName(name);
    bool started = queue.start(0);
    appQueueStarted = started;
    return started;
}

void StopAppGlobalTaskQueue()
{
    appQueueStarted = false;
    GenericTaskQueue& queue = appQueueInstance();
    if (!queue.stop(APP_QUEUE_STOP_MS))
        queue.terminate(0);
}

} // namespace VyrSystem
