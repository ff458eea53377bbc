#include "taskqueue.h"
#include "blocked_thread.h"

#include "binxml.h"
#include "bounded_wait.h"
#include "errdefs.h"
#include "error_code.h"
#include "output_capture.h"
#include "start_race.h"
#include "thread.h"

#include <gtest/gtest.h>

#include <boost/weak_ptr.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace VyrSystem;
using Clock = std::chrono::steady_clock;

namespace {

// Bound of every wait for something that must happen.
const std::chrono::milliseconds PATIENCE(10000);
const UINT32 PATIENCE_MS = 10000;

// Which tasks ran, in order, as their labels.
class RunLog {
public:
    void record(const std::string& label)
    {
        std::lock_guard<std::mutex> guard(lock);
        runs.push_back(label);
        changed.notify_all();
    }

    bool waitFor(const std::string& label, size_t times = 1)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, PATIENCE, [&] { return _count(label) >= times; });
    }

    size_t count(const std::string& label)
    {
        std::lock_guard<std::mutex> guard(lock);
        return _count(label);
    }

    std::vector<std::string> without(const std::string& label)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> kept;
        for (const std::string& run : runs) {
            if (run != label)
                kept.push_back(run);
        }
        return kept;
    }

private:
    size_t _count(const std::string& label) const
    {
        size_t n = 0;
        for (const std::string& run : runs)
            n += run == label ? 1 : 0;
        return n;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> runs;
};

// Holds a task inside run() until the test lets it go.
class Latch {
public:
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> guard(lock);
        reached = true;
        changed.notify_all();
        changed.wait(guard, [this] { return open; });
    }

    bool waitReached()
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, PATIENCE, [this] { return reached; });
    }

    void release()
    {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;
};

enum class CancelAnswer { Yes, No, Throws };

// A task that follows a script: what each run returns (true once the script
// is used up), whether it is ready, and optionally a latch that holds its
// first run.
class ScriptedTask : public Task {
public:
    ScriptedTask(RunLog& log, std::string label, std::string name, std::vector<bool> results = {})
        : log(log), label(std::move(label)), name(std::move(name)), results(std::move(results))
    {
    }

    bool isReady() override
    {
        if (readyThrows)
            throw std::runtime_error("not today");
        return ready;
    }

    bool run() override
    {
        log.record(label);
        size_t n = runs++;
        if (n == 0 && gate != nullptr)
            gate->arriveAndWait();
        if (runThrows)
            throw ThreadException(THREAD_TERMINATE_FAILED);
        return n < results.size() ? results[n] : true;
    }

    cstring getName() override { return name; }

    boost::shared_ptr<BinXML> toXML() override
    {
        if (!ownEntry)
            return boost::shared_ptr<BinXML>();
        boost::shared_ptr<BinXML> entry = BinXML::newBinXML("job");
        entry->appendChild("id", 7);
        return entry;
    }

    bool cancel() override
    {
        if (cancelAnswer == CancelAnswer::Throws)
            throw std::runtime_error("cannot cancel");
        return cancelAnswer == CancelAnswer::Yes;
    }

    boost::shared_ptr<BinXML> getStatus() override
    {
        boost::shared_ptr<BinXML> status = BinXML::newBinXML("Progress");
        status->appendChild("of", cstring(name));
        return status;
    }

    std::atomic<bool> ready{true};
    Latch* gate = nullptr;
    bool readyThrows = false;
    bool runThrows = false;
    bool ownEntry = false;
    CancelAnswer cancelAnswer = CancelAnswer::No;

private:
    RunLog& log;
    const std::string label;
    const std::string name;
    const std::vector<bool> results;
    size_t runs = 0;
};

typedef boost::shared_ptr<ScriptedTask> TaskPtr;

// A host's own queue: shuts down first in its destructor, as every subclass
// must.
class TestQueue : public TaskQueue {
public:
    explicit TestQueue(std::string name, bool listed = true) : name(std::move(name)), listed(listed) {}
    ~TestQueue() override
    {
        destroying = true;
        shutdown();
    }

    cstring getName() override { return name; }
    bool shouldIncludeInQueueList() override { return listed; }

    std::atomic<bool> destroying{false};

private:
    const std::string name;
    const bool listed;
};

// A tree in one line, with types: an element as name[children], a string as
// name="text", any other value as name=(type)text.
std::string render(const boost::shared_ptr<BinXML>& node)
{
    if (!node)
        return "(none)";
    std::string text = node->name().c_str();
    if (node->type() == BinXMLString)
        return text + "=\"" + node->getValueString().c_str() + "\"";
    if (node->type() != BinXMLNone)
        return text + "=(" + std::to_string(int(node->type())) + ")" + node->getValueString().c_str();
    text += "[";
    for (boost::shared_ptr<BinXML> child = node->firstChild(); child; child = child->nextSibling()) {
        if (child != node->firstChild())
            text += " ";
        text += render(child);
    }
    return text + "]";
}

std::vector<std::string> listedNames()
{
    std::vector<std::string> names;
    boost::shared_ptr<BinXML> root = TaskQueue::getAllQueueNamesXML();
    for (boost::shared_ptr<BinXML> child = root->firstChild(); child; child = child->nextSibling())
        names.push_back(child->getValueString().c_str());
    return names;
}

bool isListed(const std::string& name)
{
    for (const std::string& listed : listedNames()) {
        if (listed == name)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- ordering

enum class Op { Add, Remove, RemoveName, ClearAll };

struct Step {
    Op op;
    const char* argument;  // a task's label, or a name for RemoveName
};

struct TaskSpec {
    const char* label;
    const char* name;
    std::vector<bool> results;
    bool ready;
};

struct OrderingCase {
    const char* title;
    std::vector<TaskSpec> tasks;
    std::vector<Step> before;     // applied before the worker starts
    const char* held;             // task held in its first run, or nullptr
    std::vector<Step> whileHeld;  // applied while it is held
    std::vector<std::string> expected;
};

const std::vector<OrderingCase>& orderingCases()
{
    static const std::vector<OrderingCase> cases = {
        {"AddsRunInArrivalOrder",
         {{"A", "a", {}, true}, {"B", "b", {}, true}, {"C", "c", {}, true}},
         {{Op::Add, "A"}, {Op::Add, "B"}, {Op::Add, "C"}},
         nullptr, {}, {"A", "B", "C"}},
        {"FalseRunsAgainAheadOfEveryQueuedTask",
         {{"A", "a", {false, false, true}, true}, {"B", "b", {}, true}},
         {{Op::Add, "A"}, {Op::Add, "B"}},
         nullptr, {}, {"A", "A", "A", "B"}},
        {"AddThenRemoveBeforeTheUpdateNeverRuns",
         {{"A", "a", {}, true}, {"B", "b", {}, true}},
         {{Op::Add, "A"}, {Op::Add, "B"}, {Op::Remove, "A"}},
         nullptr, {}, {"B"}},
        {"RemoveThenAddStaysQueued",
         {{"A", "a", {}, true}},
         {{Op::Remove, "A"}, {Op::Add, "A"}},
         nullptr, {}, {"A"}},
        {"AddedTwiceRunsTwice",
         {{"A", "a", {}, true}},
         {{Op::Add, "A"}, {Op::Add, "A"}},
         nullptr, {}, {"A", "A"}},
        {"OneRemoveErasesOnlyTheFirstOfTwoEntries",
         {{"A", "a", {}, true}, {"B", "b", {}, true}},
         {{Op::Add, "A"}, {Op::Add, "B"}, {Op::Add, "A"}, {Op::Remove, "A"}},
         nullptr, {}, {"B", "A"}},
        {"RemoveByNameWithdrawsEveryPendingAddOfThatName",
         {{"A1", "a", {}, true}, {"B", "b", {}, true}, {"A2", "a", {}, true}},
         {{Op::Add, "A1"}, {Op::Add, "B"}, {Op::Add, "A2"}, {Op::RemoveName, "a"}},
         nullptr, {}, {"B"}},
        {"TasksBehindOneNeverReadyStillRun",
         {{"N", "n", {}, false}, {"B", "b", {}, true}},
         {{Op::Add, "N"}, {Op::Add, "B"}},
         nullptr, {}, {"B"}},
        {"AddedDuringARunQueuesBehindEveryQueuedTask",
         {{"A", "a", {}, true}, {"B", "b", {}, true}, {"C", "c", {}, true}, {"D", "d", {}, true}},
         {{Op::Add, "A"}, {Op::Add, "B"}, {Op::Add, "C"}},
         "A", {{Op::Add, "D"}}, {"A", "B", "C", "D"}},
        {"PutBackGoesAheadOfTasksAddedDuringItsRun",
         {{"A", "a", {false, true}, true}, {"B", "b", {}, true}, {"C", "c", {}, true}},
         {{Op::Add, "A"}, {Op::Add, "B"}},
         "A", {{Op::Add, "C"}}, {"A", "A", "B", "C"}},
        {"RemoveDuringItsRunIsNotPutBack",
         {{"A", "a", {false, true}, true}, {"B", "b", {}, true}},
         {{Op::Add, "A"}, {Op::Add, "B"}},
         "A", {{Op::Remove, "A"}}, {"A", "B"}},
        {"RemoveByNameDuringItsRunIsNotPutBack",
         {{"A", "a", {false, true}, true}, {"B", "b", {}, true}},
         {{Op::Add, "A"}, {Op::Add, "B"}},
         "A", {{Op::RemoveName, "a"}}, {"A", "B"}},
        {"RemoveOfAQueuedTaskDuringAnotherRun",
         {{"A", "a", {}, true}, {"B", "b", {}, true}, {"C", "c", {}, true}},
         {{Op::Add, "A"}, {Op::Add, "B"}, {Op::Add, "C"}},
         "A", {{Op::Remove, "B"}}, {"A", "C"}},
        {"RemoveByNameDuringARunTakesQueuedAndPending",
         {{"A", "a", {}, true}, {"X1", "x", {}, true}, {"B", "b", {}, true}, {"X2", "x", {}, true}},
         {{Op::Add, "A"}, {Op::Add, "X1"}, {Op::Add, "B"}},
         "A", {{Op::Add, "X2"}, {Op::RemoveName, "x"}}, {"A", "B"}},
        {"ClearAllDuringARunDropsEverything",
         {{"A", "a", {false, true}, true}, {"B", "b", {}, true}, {"C", "c", {}, true}, {"D", "d", {}, true}},
         {{Op::Add, "A"}, {Op::Add, "B"}, {Op::Add, "C"}},
         "A", {{Op::Add, "D"}, {Op::ClearAll, ""}}, {"A"}},
    };
    return cases;
}

class TaskOrdering : public ::testing::TestWithParam<OrderingCase> {};

void apply(TaskQueue& queue, std::map<std::string, TaskPtr>& tasks, const std::vector<Step>& steps)
{
    for (const Step& step : steps) {
        switch (step.op) {
        case Op::Add:
            queue.add(tasks.at(step.argument));
            break;
        case Op::Remove:
            queue.remove(boost::shared_ptr<Task>(tasks.at(step.argument)));
            break;
        case Op::RemoveName:
            queue.remove(cstring(step.argument));
            break;
        case Op::ClearAll:
            queue.clearAllTasks();
            break;
        }
    }
}

} // namespace

TEST_P(TaskOrdering, RunsTasksInQueueOrder)
{
    const OrderingCase& c = GetParam();
    RunLog log;
    Latch latch;
    std::map<std::string, TaskPtr> tasks;
    for (const TaskSpec& spec : c.tasks) {
        TaskPtr task(new ScriptedTask(log, spec.label, spec.name, spec.results));
        task->ready = spec.ready;
        tasks[spec.label] = task;
    }
    if (c.held != nullptr)
        tasks.at(c.held)->gate = &latch;

    TestQueue queue("ordering");
    apply(queue, tasks, c.before);
    ASSERT_TRUE(queue.start(0));
    if (c.held != nullptr) {
        ASSERT_TRUE(latch.waitReached());
        apply(queue, tasks, c.whileHeld);
        latch.release();
    }
    // A last task marks the end: everything ready before it has run by then.
    queue.add(TaskPtr(new ScriptedTask(log, "end", "end")));
    ASSERT_TRUE(log.waitFor("end"));
    EXPECT_EQ(log.without("end"), c.expected);
    EXPECT_TRUE(queue.stop(PATIENCE_MS));
}

INSTANTIATE_TEST_SUITE_P(Table, TaskOrdering, ::testing::ValuesIn(orderingCases()),
                         [](const ::testing::TestParamInfo<OrderingCase>& info) {
                             return std::string(info.param.title);
                         });

// ---------------------------------------------------------------- updates

namespace {

// Notes what the queue holds each time its hook is called.
class HookedQueue : public TestQueue {
public:
    HookedQueue() : TestQueue("hooked") {}
    ~HookedQueue() override { shutdown(); }

    std::vector<std::string> seen;

protected:
    void queueUpdated() override { seen.push_back(render(getQueueXML()->find("Queued"))); }
};

struct UpdateCase {
    const char* title;
    std::vector<Step> earlier;  // applied by an update before the one watched
    std::vector<Step> steps;    // applied by the update watched
    bool changed;
    std::vector<std::string> seen;  // the queued tasks at each call of the hook
};

} // namespace

// The hook follows every update that changed the queued tasks, once, and
// sees the tasks as changed; an update that changed nothing calls no hook.
TEST(TaskQueueUpdate, TheHookFollowsEachChangeOfTheQueuedTasksOnly)
{
    const UpdateCase cases[] = {
        {"an add", {}, {{Op::Add, "A"}}, true, {"Queued[item=\"a\"]"}},
        {"nothing pending", {{Op::Add, "A"}}, {}, false, {}},
        {"removing a queued task", {{Op::Add, "A"}, {Op::Add, "B"}}, {{Op::Remove, "A"}}, true,
         {"Queued[item=\"b\"]"}},
        {"removing a task that is not queued", {{Op::Add, "A"}}, {{Op::Remove, "B"}}, false, {}},
        {"removing by a name that nothing has", {{Op::Add, "A"}}, {{Op::RemoveName, "z"}}, false, {}},
        {"removing by name", {{Op::Add, "A"}, {Op::Add, "B"}}, {{Op::RemoveName, "b"}}, true,
         {"Queued[item=\"a\"]"}},
        {"removing by name every queued task of that name", {{Op::Add, "A"}, {Op::Add, "A2"}},
         {{Op::RemoveName, "a"}}, true, {"Queued[]"}},
        {"several records", {}, {{Op::Add, "A"}, {Op::Add, "B"}, {Op::Remove, "A"}}, true,
         {"Queued[item=\"b\"]"}},
    };
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.title);
        RunLog log;
        std::map<std::string, TaskPtr> tasks = {
            {"A", TaskPtr(new ScriptedTask(log, "A", "a"))},
            {"B", TaskPtr(new ScriptedTask(log, "B", "b"))},
            {"A2", TaskPtr(new ScriptedTask(log, "A2", "a"))},
        };
        HookedQueue queue;
        apply(queue, tasks, c.earlier);
        queue.updateQueue();
        queue.seen.clear();
        apply(queue, tasks, c.steps);
        EXPECT_EQ(queue.updateQueue(), c.changed);
        EXPECT_EQ(queue.seen, c.seen);
    }
}

// ---------------------------------------------------------------- queries

TEST(TaskQueueQueries, SeeRunningQueuedAndPendingTasks)
{
    RunLog log;
    Latch latch;
    TaskPtr a(new ScriptedTask(log, "A", "a"));
    TaskPtr b(new ScriptedTask(log, "B", "b"));
    TaskPtr c(new ScriptedTask(log, "C", "c"));
    TaskPtr d(new ScriptedTask(log, "D", "d"));
    a->gate = &latch;
    TestQueue queue("queries");
    queue.add(a);
    queue.add(b);
    queue.add(c);
    EXPECT_EQ(queue.count(), 3u);
    EXPECT_FALSE(queue.isRunning("a"));
    EXPECT_FALSE(queue.getRunningTaskStatus());
    ASSERT_TRUE(queue.start(0));
    ASSERT_TRUE(latch.waitReached());

    queue.remove(boost::shared_ptr<Task>(b));
    EXPECT_EQ(queue.count(), 4u);  // running a, queued b and c, the remove record
    queue.remove(boost::shared_ptr<Task>(a));
    EXPECT_EQ(queue.count(), 5u);  // and the remove record of the running task
    queue.add(d);
    EXPECT_EQ(queue.count(), 6u);
    EXPECT_TRUE(queue.isRunning("a"));
    EXPECT_FALSE(queue.isRunning("b"));
    EXPECT_FALSE(queue.isInQueue("a"));  // running, its removal pending
    EXPECT_TRUE(queue.isInQueue("b"));   // queued; remove records are not looked at
    EXPECT_TRUE(queue.isInQueue("d"));   // only a pending add
    EXPECT_FALSE(queue.isInQueue("z"));
    EXPECT_EQ(render(queue.getRunningTaskStatus()), "Progress[of=\"a\"]");

    latch.release();
    ASSERT_TRUE(log.waitFor("D"));
    EXPECT_TRUE(eventually([&] { return queue.count() == 0; }));
    EXPECT_FALSE(queue.isRunning("a"));
    EXPECT_EQ(log.without(""), (std::vector<std::string>{"A", "C", "D"}));
}

TEST(TaskQueueQueries, CancelRunningAsksTheRunningTaskOnly)
{
    struct Row {
        const char* title;
        bool running;
        CancelAnswer answer;
        bool expected;
    };
    const Row rows[] = {
        {"nothing running", false, CancelAnswer::Yes, false},
        {"task agrees", true, CancelAnswer::Yes, true},
        {"task refuses", true, CancelAnswer::No, false},
        {"task throws", true, CancelAnswer::Throws, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        RunLog log;
        Latch latch;
        TaskPtr task(new ScriptedTask(log, "T", "t"));
        task->gate = &latch;
        task->cancelAnswer = row.answer;
        TestQueue queue("cancel");
        ASSERT_TRUE(queue.start(0));
        if (row.running) {
            queue.add(task);
            ASSERT_TRUE(latch.waitReached());
        }
        EXPECT_EQ(queue.cancelRunning(), row.expected);
        latch.release();
    }
}

TEST(TaskQueueWorker, SeesATaskThatBecomesReadyByItself)
{
    RunLog log;
    TaskPtr task(new ScriptedTask(log, "T", "t"));
    task->ready = false;
    TestQueue queue("ready-later");
    queue.add(task);
    ASSERT_TRUE(queue.start(0));
    ASSERT_TRUE(eventually([&] { return queue.isInQueue("t") && queue.count() == 1; }));
    task->ready = true;
    EXPECT_TRUE(log.waitFor("T"));
}

namespace {

// A task that is never ready and notes when the worker asks: the worker asks
// once per pass, so two asks of an idle queue lie one idle wait apart.
class ReadinessProbe : public Task {
public:
    bool isReady() override
    {
        std::lock_guard<std::mutex> guard(lock);
        asks.push_back(Clock::now());
        worker = currentKernelThreadId();
        changed.notify_all();
        return false;
    }
    bool run() override { return true; }
    cstring getName() override { return "probe"; }

    // Waits for the next ask after the ones seen so far; its time.
    bool waitNextAsk(Clock::time_point& at)
    {
        std::unique_lock<std::mutex> guard(lock);
        const size_t seen = asks.size();
        if (!changed.wait_for(guard, PATIENCE, [&] { return asks.size() > seen; }))
            return false;
        at = asks.back();
        return true;
    }

    // Waits until the worker, done asking, sleeps in its idle wait.
    bool waitIdle()
    {
        const long tid = [&] {
            std::lock_guard<std::mutex> guard(lock);
            return worker;
        }();
        return eventually([&] { return blockedInFutexWait(tid); }, PATIENCE);
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Clock::time_point> asks;
    long worker = 0;
};

} // namespace

TEST(TaskQueueWorker, AddAndStopCutAnIdleWaitShort)
{
    RunLog log;
    boost::shared_ptr<ReadinessProbe> probe(new ReadinessProbe);
    TestQueue queue("idle");
    queue.add(probe);
    ASSERT_TRUE(queue.start(0));
    // The idle wait itself, as this machine keeps it now.
    Clock::time_point first, second, asked;
    ASSERT_TRUE(probe->waitNextAsk(first));
    ASSERT_TRUE(probe->waitNextAsk(second));
    const auto idleWait = second - first;

    // A task added to the idle worker runs at once.
    ASSERT_TRUE(probe->waitNextAsk(asked));
    ASSERT_TRUE(probe->waitIdle());
    const auto addedAt = Clock::now();
    queue.add(TaskPtr(new ScriptedTask(log, "T", "t")));
    ASSERT_TRUE(log.waitFor("T"));
    const auto addToRun = Clock::now() - addedAt;
    EXPECT_LT(addToRun, idleWait / 2) << "an added task waited for the idle wait to end";

    ASSERT_TRUE(probe->waitNextAsk(asked));
    ASSERT_TRUE(probe->waitIdle());
    const auto stopAt = Clock::now();
    EXPECT_TRUE(queue.stop(PATIENCE_MS));
    const auto stopTook = Clock::now() - stopAt;
    EXPECT_LT(stopTook, idleWait / 2) << "stop waited for the idle wait to end";
}

TEST(TaskQueueWorker, RemovedRunningTaskThatReturnsFalseIsNotPutBack)
{
    RunLog log;
    Latch gate;
    TaskPtr endless(new ScriptedTask(log, "E", "endless", std::vector<bool>(1000, false)));
    endless->gate = &gate;
    TestQueue queue("remove-running");
    queue.add(endless);
    ASSERT_TRUE(queue.start(0));
    ASSERT_TRUE(gate.waitReached());
    queue.remove(endless);
    // The record is applied while the task runs, so only the drop mark can
    // keep it out when it returns.
    queue.updateQueue();
    gate.release();
    queue.add(TaskPtr(new ScriptedTask(log, "M", "marker")));
    ASSERT_TRUE(log.waitFor("M")) << "the removed task kept the queue busy";
    EXPECT_EQ(1u, log.count("E"));
    EXPECT_FALSE(queue.isInQueue("endless"));
    EXPECT_TRUE(eventually([&] { return queue.count() == 0; }));
}

TEST(TaskQueueWorker, StopAppliesThePendingRecordsAndLeavesTheRegistry)
{
    RunLog log;
    Latch latch;
    TaskPtr never(new ScriptedTask(log, "N", "never"));
    never->ready = false;
    TaskPtr held(new ScriptedTask(log, "H", "held"));
    held->gate = &latch;
    TaskPtr late(new ScriptedTask(log, "L", "late"));
    late->ready = false;
    TestQueue queue("stopping");
    queue.add(never);
    queue.add(held);
    ASSERT_TRUE(queue.start(0));
    ASSERT_TRUE(latch.waitReached());
    queue.stop();
    queue.add(late);
    latch.release();
    EXPECT_TRUE(queue.stop(PATIENCE_MS));
    EXPECT_FALSE(isListed("stopping"));
    boost::shared_ptr<BinXML> status = queue.getQueueXML();
    EXPECT_EQ(render(status->find("Queued")), "Queued[item=\"never\" item=\"late\"]");
    EXPECT_EQ(render(status->find("Adding")), "Adding[]");
    EXPECT_EQ(render(status->find("Running")), "Running[]");
}

// An exception that escapes a task ends the worker: it is logged, the queue
// leaves the registry, and what was queued or running stays where it was.
TEST(TaskQueueWorker, AnEscapingExceptionIsLoggedAndEndsTheWorker)
{
    struct Row {
        const char* title;
        bool inRun;
        const char* logged;
        const char* runningSection;
        const char* queuedSection;
    };
    const Row rows[] = {
        {"run throws a library exception", true,
         "Thread will not stop for failing; ThreadException: Unknown Error [202] [202]",
         "Running[item=\"bad\"]", "Queued[item=\"after\"]"},
        {"isReady throws something else", false, "Fatal error, Thread will not stop for failing [-1]",
         "Running[]", "Queued[item=\"bad\" item=\"after\"]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        RunLog log;
        TaskPtr bad(new ScriptedTask(log, "X", "bad"));
        bad->runThrows = row.inRun;
        bad->readyThrows = !row.inRun;
        TaskPtr after(new ScriptedTask(log, "Y", "after"));
        TestQueue queue("failing");
        queue.add(bad);
        queue.add(after);
        OutputCapture err(stderr);
        ASSERT_TRUE(queue.start(0));
        ASSERT_TRUE(eventually([&] { return queue.status() == THREAD_ENDED; }));
        std::string text = err.finish();
        EXPECT_NE(text.find(row.logged), std::string::npos) << text;
        EXPECT_FALSE(isListed("failing"));
        EXPECT_EQ(log.count("Y"), 0u);
        boost::shared_ptr<BinXML> status = queue.getQueueXML();
        EXPECT_EQ(render(status->find("Running")), row.runningSection);
        EXPECT_EQ(render(status->find("Queued")), row.queuedSection);
        EXPECT_EQ(queue.isRunning("bad"), row.inRun);
        EXPECT_EQ(queue.count(), 2u);
    }
}

// remove(t) while the worker finishes t and takes t2: the drop meant for t
// must never fall on t2, which returns false once and so must run twice.
TEST(TaskQueueConcurrency, RemoveRacingTheSwitchToTheNextTaskNeverDropsIt)
{
    // t's last run waits until the remove is under way and then ends after a
    // delay that differs from round to round, so that the remove lands on
    // every point of the worker's way from t's end to t2's start.
    struct Finishing : public ScriptedTask {
        Finishing(RunLog& log, std::atomic<bool>& ending, std::atomic<bool>& removing, int delay)
            : ScriptedTask(log, "T", "t", {false, false}), ending(ending), removing(removing),
              delay(delay)
        {
        }
        bool run() override
        {
            bool finished = ScriptedTask::run();
            if (finished) {
                ending = true;
                Clock::time_point deadline = Clock::now() + PATIENCE;
                while (!removing && Clock::now() < deadline) {
                }
                for (volatile int spin = 0; spin < delay; spin = spin + 1) {
                }
            }
            return finished;
        }
        std::atomic<bool>& ending;
        std::atomic<bool>& removing;
        const int delay;
    };
    const int rounds = 300;
    for (int round = 0; round < rounds; ++round) {
        RunLog log;
        std::atomic<bool> ending{false};
        std::atomic<bool> removing{false};
        boost::shared_ptr<Finishing> first(new Finishing(log, ending, removing, round % 50 * 10));
        TaskPtr second(new ScriptedTask(log, "T2", "t2", {false, true}));
        TestQueue queue("race");
        queue.add(first);
        queue.add(second);
        ASSERT_TRUE(queue.start(0));
        Clock::time_point deadline = Clock::now() + PATIENCE;
        while (!ending && Clock::now() < deadline) {
        }
        ASSERT_TRUE(ending);
        removing = true;
        queue.remove(boost::shared_ptr<Task>(first));
        ASSERT_TRUE(log.waitFor("T2", 2)) << "t2 was dropped in round " << round;
        EXPECT_EQ(log.count("T"), 3u);
        EXPECT_TRUE(queue.stop(PATIENCE_MS));
    }
}

// Registry walkers on one thread while queues with running workers are
// destroyed on another: a walk never reaches a queue being destroyed.
TEST(TaskQueueConcurrency, DestroyingQueuesWhileTheRegistryIsWalked)
{
    RunLog log;
    std::vector<std::unique_ptr<TestQueue>> queues;
    for (int i = 0; i < 16; ++i) {
        queues.emplace_back(new TestQueue("walked-" + std::to_string(i)));
        TaskPtr waiting(new ScriptedTask(log, "waiting", "waiting"));
        waiting->ready = false;
        queues.back()->add(waiting);
        ASSERT_TRUE(queues.back()->start(0));
    }
    std::atomic<bool> done{false};
    std::atomic<int> walks{0};
    std::thread walker([&] {
        while (!done) {
            TaskQueue::getAllQueueXML();
            TaskQueue::getAllQueueNamesXML();
            TaskQueue::getQueueXMLByName("walked-15");
            ++walks;
        }
    });
    ASSERT_TRUE(eventually([&] { return walks > 0; }));
    while (!queues.empty())
        queues.pop_back();
    done = true;
    walker.join();
    EXPECT_TRUE(listedNames().empty());
}

// A queue whose own constructor takes a while after the base part is built:
// a walk that reached it then would call a pure virtual operation.
class SlowlyBuiltQueue : public TaskQueue {
public:
    explicit SlowlyBuiltQueue(int n)
    {
        for (int i = 0; i < 20; ++i)
            std::this_thread::yield();
        name = "built-" + std::to_string(n);
    }
    ~SlowlyBuiltQueue() override { shutdown(); }
    cstring getName() override { return name; }

private:
    std::string name;
};

// Queues are built, some started, and destroyed for a few seconds while
// other threads walk the registry: a walk never meets a queue that is not
// whole.
TEST(TaskQueueConcurrency, BuildingQueuesWhileTheRegistryIsWalked)
{
    std::atomic<bool> done{false};
    std::atomic<int> walks{0};
    auto walk = [&] {
        while (!done) {
            TaskQueue::getAllQueueXML();
            TaskQueue::getAllQueueNamesXML();
            TaskQueue::getQueueXMLByName("built-1");
            ++walks;
        }
    };
    std::thread walkers[] = {std::thread(walk), std::thread(walk)};
    ASSERT_TRUE(eventually([&] { return walks > 0; }));
    const Clock::time_point end = Clock::now() + std::chrono::seconds(3);
    int built = 0;
    for (; Clock::now() < end; ++built) {
        std::unique_ptr<SlowlyBuiltQueue> queue(new SlowlyBuiltQueue(built));
        if (built % 2 == 0) {
            ASSERT_TRUE(queue->start(0));
        }
        GenericTaskQueue generic;
        generic.setName("generic");
        if (built % 3 == 0) {
            ASSERT_TRUE(generic.start(0));
        }
    }
    done = true;
    for (std::thread& walker : walkers)
        walker.join();
    EXPECT_GT(built, 10);
    EXPECT_TRUE(listedNames().empty());
}

// The application-wide queue is renamed while it runs; the registry walks
// read the name meanwhile.
TEST(TaskQueueConcurrency, RenamingWhileTheRegistryIsWalked)
{
    GenericTaskQueue queue;
    queue.setName("name-0");
    ASSERT_TRUE(queue.start(0));
    std::atomic<bool> done{false};
    std::thread walker([&] {
        while (!done) {
            TaskQueue::getAllQueueNamesXML();
            TaskQueue::getQueueXMLByName("name-1");
        }
    });
    for (int i = 0; i < 2000; ++i)
        queue.setName(cstring(("name-" + std::to_string(i % 3)).c_str()));
    done = true;
    walker.join();
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"name-1"}));
}

// A queue stopped and started again is waited for by its destructor: the
// worker never runs on a destroyed queue.
TEST(TaskQueueLifecycle, DestroyingARestartedQueueWaitsForItsWorker)
{
    RunLog log;
    Latch latch;
    std::unique_ptr<TestQueue> queue(new TestQueue("restarted"));
    ASSERT_TRUE(queue->start(0));
    ASSERT_TRUE(queue->stop(PATIENCE_MS));
    ASSERT_TRUE(queue->start(0));
    TaskPtr held(new ScriptedTask(log, "H", "held", {false}));
    held->gate = &latch;
    queue->add(held);
    ASSERT_TRUE(latch.waitReached());

    std::atomic<bool> destroyed{false};
    TestQueue* raw = queue.get();
    std::thread destroyer([&] {
        queue.reset();
        destroyed = true;
    });
    // The held task returns false, so it goes back to the queue: only once the
    // stop is requested may it return, or the worker could rightly run it again.
    ASSERT_TRUE(eventually([&] { return raw->destroying.load() && raw->status() == THREAD_STOP_REQUESTED; }));
    EXPECT_FALSE(destroyed);
    latch.release();
    destroyer.join();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(log.count("H"), 1u);
}

// A task whose run() is given by the test.
class BodyTask : public Task {
public:
    BodyTask(std::string name, std::function<bool()> body) : name(std::move(name)), body(std::move(body)) {}
    bool isReady() override { return true; }
    bool run() override { return body(); }
    cstring getName() override { return name; }

private:
    const std::string name;
    const std::function<bool()> body;
};

// The task releases the last reference to its queue from run(); the worker
// must not touch the freed queue afterwards, whatever run() returns.
TEST(TaskQueueLifecycle, ATaskMayDestroyItsOwnQueue)
{
    for (bool result : {true, false}) {
        SCOPED_TRACE(result ? "run returns true" : "run returns false");
        EventSingle destroyed(true, false);
        std::unique_ptr<TestQueue> queue(new TestQueue("self-destroyed"));
        boost::shared_ptr<Task> task(new BodyTask("destroyer", [&queue, &destroyed, result] {
            queue.reset();
            destroyed.signal();
            return result;
        }));
        boost::weak_ptr<Task> watched(task);
        queue->add(task);
        task.reset();
        ASSERT_TRUE(queue->start(0));
        ASSERT_TRUE(destroyed.wait(PATIENCE_MS));
        // The worker lets go of the task when it has ended by itself.
        EXPECT_TRUE(eventually([&] { return watched.expired(); }));
        EXPECT_FALSE(isListed("self-destroyed"));
    }
}

// shutdown() from a task cannot wait for the worker it runs on: the worker
// ends after the task, and until then the queue says it is stopping and
// refuses to start a second worker.
TEST(TaskQueueLifecycle, AShutdownFromATaskEndsTheWorkerOnceTheTaskReturns)
{
    EventSingle asked(true, false);
    EventSingle mayReturn(true, false);
    std::atomic<int> runs{0};
    TestQueue queue("shut-by-task");
    queue.add(boost::shared_ptr<Task>(new BodyTask("shutter", [&] {
        ++runs;
        queue.shutdown();
        asked.signal();
        mayReturn.wait(PATIENCE_MS);
        return false;
    })));
    ASSERT_TRUE(queue.start(0));
    ASSERT_TRUE(asked.wait(PATIENCE_MS));
    EXPECT_EQ(queue.status(), THREAD_STOP_REQUESTED);
    EXPECT_FALSE(queue.start(0));
    EXPECT_FALSE(isListed("shut-by-task"));
    mayReturn.signal();
    ASSERT_TRUE(eventually([&] { return queue.status() == THREAD_ENDED; }));
    EXPECT_EQ(runs.load(), 1);
    // The task returned false and so was queued again behind the stop.
    EXPECT_EQ(queue.count(), 1u);
}

// ---------------------------------------------------------------- status

TEST(TaskQueueStatus, IdleQueue)
{
    TestQueue queue("idle");
    EXPECT_EQ(render(queue.getQueueXML()),
              "Queue[name=\"idle\" Adding[] Removing[] Queued[] Running[]]");
}

// Tasks without a tree of their own are listed by name: a name made of
// markup as its elements, any other name as a string "item" holding it.
TEST(TaskQueueStatus, BusyQueue)
{
    RunLog log;
    Latch latch;
    TaskPtr running(new ScriptedTask(log, "R", "runner"));
    running->gate = &latch;
    TaskPtr own(new ScriptedTask(log, "O", "own"));
    own->ownEntry = true;
    TaskPtr plain(new ScriptedTask(log, "P", "plain name"));
    TaskPtr markup(new ScriptedTask(log, "M", "<b>x</b><c/>"));
    TaskPtr broken(new ScriptedTask(log, "B", "a<b"));
    TaskPtr entity(new ScriptedTask(log, "E", "e&amp;f"));
    TaskPtr later(new ScriptedTask(log, "L", "later"));
    TestQueue queue("busy");
    queue.add(running);
    queue.add(own);
    queue.add(plain);
    queue.add(markup);
    queue.add(broken);
    queue.add(entity);
    ASSERT_TRUE(queue.start(0));
    ASSERT_TRUE(latch.waitReached());
    queue.add(later);
    queue.remove(boost::shared_ptr<Task>(plain));

    EXPECT_EQ(render(queue.getQueueXML()),
              "Queue[name=\"busy\" Adding[item=\"later\"] Removing[item=\"plain name\"] "
              "Queued[job[id=(6)7] item=\"plain name\" item[b=\"x\" c[]] item=\"a<b\" "
              "item=\"e&amp;f\"] Running[item=\"runner\"]]");
    latch.release();
}

// Queues are listed once started, yet in the order they were built.
TEST(TaskQueueRegistry, ListsQueuesInConstructionOrder)
{
    EXPECT_EQ(render(TaskQueue::getAllQueueXML()), "Queues[]");
    EXPECT_EQ(render(TaskQueue::getAllQueueNamesXML()), "Queues[]");
    EXPECT_FALSE(TaskQueue::getQueueXMLByName("first"));

    RunLog log;
    TestQueue first("first");
    TestQueue hidden("hidden", false);
    TestQueue again("first");
    TaskPtr waiting(new ScriptedTask(log, "F", "in-first"));
    waiting->ready = false;
    first.add(waiting);
    ASSERT_TRUE(again.start(0));
    ASSERT_TRUE(hidden.start(0));
    ASSERT_TRUE(first.start(0));
    ASSERT_TRUE(eventually([&] { return render(first.getQueueXML()->find("Queued")) == "Queued[item=\"in-first\"]"; }));

    EXPECT_EQ(render(TaskQueue::getAllQueueNamesXML()), "Queues[queue=\"first\" queue=\"first\"]");
    boost::shared_ptr<BinXML> all = TaskQueue::getAllQueueXML();
    EXPECT_EQ(render(all),
              "Queues[Queue[name=\"first\" Adding[] Removing[] Queued[item=\"in-first\"] Running[]] "
              "Queue[name=\"hidden\" Adding[] Removing[] Queued[] Running[]] "
              "Queue[name=\"first\" Adding[] Removing[] Queued[] Running[]]]");
    EXPECT_EQ(render(TaskQueue::getQueueXMLByName("first")->find("Queued")),
              "Queued[item=\"in-first\"]");
    EXPECT_EQ(render(TaskQueue::getQueueXMLByName("hidden")->find("name")), "name=\"hidden\"");
    EXPECT_FALSE(TaskQueue::getQueueXMLByName("First"));

    boost::shared_ptr<BinXML> existing = BinXML::newBinXML("Mine");
    existing->appendChild("kept", 1);
    EXPECT_TRUE(TaskQueue::getAllQueueNamesXML(existing));
    EXPECT_EQ(render(existing), "Mine[kept=(6)1 queue=\"first\" queue=\"first\"]");
    boost::shared_ptr<BinXML> none;
    EXPECT_FALSE(TaskQueue::getAllQueueNamesXML(none));
}

// A walk of the registry calls a queue's virtual operations, so a queue is
// listed only once it is whole and started: from its first start until its
// worker ends or it is destroyed, and never again after that.
TEST(TaskQueueRegistry, AQueueIsListedFromItsStartUntilItsWorkerEndsOrItIsDestroyed)
{
    std::unique_ptr<TestQueue> destroyed(new TestQueue("destroyed"));
    TestQueue stopped("stopped");
    TestQueue neverStarted("never-started");
    EXPECT_TRUE(listedNames().empty());
    ASSERT_TRUE(stopped.start(0));
    ASSERT_TRUE(destroyed->start(0));
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"destroyed", "stopped"}));
    ASSERT_TRUE(stopped.stop(PATIENCE_MS));
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"destroyed"}));
    // Started again, it runs unlisted.
    ASSERT_TRUE(stopped.start(0));
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"destroyed"}));
    destroyed.reset();
    EXPECT_TRUE(listedNames().empty());
}

// ---------------------------------------------------------------- application-wide queue

TEST(AppGlobalTaskQueue, StartSecondStartAndStop)
{
    // The queue lives as long as the process. Its first start lists it; once
    // its worker has ended it runs unlisted, even when started again, so a
    // repeated run in the same process sees no entry.
    static bool firstInProcess = true;
    const bool listed = firstInProcess;
    firstInProcess = false;
    auto listedAs = [listed](const char* name) {
        return listed ? std::vector<std::string>{name} : std::vector<std::string>{};
    };

    // A stop before any start builds the queue, lists nothing and stops
    // nothing.
    StopAppGlobalTaskQueue();
    EXPECT_TRUE(listedNames().empty());
    EXPECT_EQ(errorCodeOf<ThreadException>([] { AppGlobalTaskQueue(); }), 204);

    ASSERT_TRUE(StartAppGlobalTaskQueue("app"));
    ASSERT_EQ(errorCodeOf<ThreadException>([] { AppGlobalTaskQueue(); }), 0);
    EXPECT_EQ(AppGlobalTaskQueue().getName(), cstring("app"));
    EXPECT_EQ(listedNames(), listedAs("app"));
    RunLog log;
    AppGlobalTaskQueue().add(TaskPtr(new ScriptedTask(log, "T", "t")));
    EXPECT_TRUE(log.waitFor("T"));

    // A second start is refused, renames the queue all the same, and leaves
    // it unreachable until a start succeeds.
    EXPECT_FALSE(StartAppGlobalTaskQueue("renamed"));
    EXPECT_EQ(errorCodeOf<ThreadException>([] { AppGlobalTaskQueue(); }), 204);
    EXPECT_EQ(listedNames(), listedAs("renamed"));

    StopAppGlobalTaskQueue();
    EXPECT_EQ(errorCodeOf<ThreadException>([] { AppGlobalTaskQueue(); }), 204);
    EXPECT_TRUE(listedNames().empty());

    ASSERT_TRUE(StartAppGlobalTaskQueue("again"));
    AppGlobalTaskQueue().add(TaskPtr(new ScriptedTask(log, "U", "u")));
    EXPECT_TRUE(log.waitFor("U"));
    StopAppGlobalTaskQueue();
    EXPECT_EQ(errorCodeOf<ThreadException>([] { AppGlobalTaskQueue(); }), 204);
}

// Two threads start the application-wide queue at once: one starts its
// worker, the other is refused at once, and neither waits for the worker.
TEST(AppGlobalTaskQueue, OfTwoConcurrentStartsOneStartsTheWorkerAndNeitherBlocks)
{
    for (int round = 0; round < 200; ++round) {
        const int started = raceTwoStarts([] { return StartAppGlobalTaskQueue("raced"); });
        ASSERT_NE(started, -1) << "a start blocked in round " << round;
        EXPECT_EQ(started, 1) << "round " << round;
        StopAppGlobalTaskQueue();
    }
}
