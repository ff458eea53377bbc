/*
 * Tests a recursive critical section and its scoped guard. A helper probes from a fresh thread
 * whether the section is free, because `tryEnter` by the holder itself succeeds. The tests cover
 * nested holds released only by the last leave, a stray leave from a non-holder being ignored, and
 * a shared counter guarded only by the section across threads. They also check release during
 * exception unwinding, dispatch through the guard to a subclass's overrides, and the stderr report
 * when a section is destroyed while entered.
 */
#include "thread_common.h"
#include "output_capture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

using VyrSystem::CriticalSection;
using VyrSystem::LocalCriticalSection;

namespace {

// Runs tryEnter on a fresh thread and reports the result, leaving the section
// again when it was entered, so the caller's hold is what is observed.
bool tryEnterFromOtherThread(CriticalSection& cs)
{
    // `entered` is written on the other thread and read only after `join`, which orders the two
    // accesses.
    bool entered = false;
    std::thread other([&] {
        entered = cs.tryEnter();
        if (entered)
            cs.leave();
    });
    other.join();
    return entered;
}

// Counts calls through the virtual `enter`/`leave`; both counters change only while the section is
// held.
class CountingSection : public CriticalSection {
public:
    void enter() override
    {
        CriticalSection::enter();
        ++enters;
    }
    void leave() override
    {
        ++leaves;
        CriticalSection::leave();
    }
    int enters = 0;
    int leaves = 0;
};

} // namespace

TEST(CriticalSection, TryEnterFailsForOtherThreadsAndSucceedsForTheHolder)
{
    CriticalSection cs;
    EXPECT_TRUE(tryEnterFromOtherThread(cs));
    cs.enter();
    EXPECT_FALSE(tryEnterFromOtherThread(cs));
    // The holder re-enters its own section, so two leaves are needed before the probe succeeds
    // again.
    EXPECT_TRUE(cs.tryEnter());
    cs.leave();
    cs.leave();
    EXPECT_TRUE(tryEnterFromOtherThread(cs));
}

TEST(CriticalSection, NestedHoldsAreReleasedOnlyByTheLastLeave)
{
    struct Case {
        int enters;
        int leaves;
        bool freeAfterwards;
    };
    // The section is free afterwards only when leaves match enters; for example, {3, 2} leaves one
    // hold, so the probe fails and `isLocked` is true.
    const Case cases[] = {
        {1, 1, true},
        {2, 1, false},
        {2, 2, true},
        {3, 2, false},
        {5, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.enters << " enters, " << c.leaves << " leaves");
        CriticalSection cs;
        for (int i = 0; i < c.enters; ++i)
            cs.enter();
        for (int i = 0; i < c.leaves; ++i)
            cs.leave();
        EXPECT_EQ(c.freeAfterwards, tryEnterFromOtherThread(cs));
        EXPECT_EQ(!c.freeAfterwards, cs.isLocked());
        // Drops the remaining holds so no section is destroyed while entered, which would write a
        // report to stderr.
        for (int i = c.leaves; i < c.enters; ++i)
            cs.leave();
    }
}

TEST(CriticalSection, LeaveByAThreadThatDoesNotHoldItIsIgnored)
{
    CriticalSection cs;
    cs.leave(); // never entered
    EXPECT_FALSE(cs.isLocked());

    cs.enter();
    // This thread never entered, so its leave changes nothing and the main thread still holds the
    // section.
    std::thread stray([&] { cs.leave(); });
    stray.join();
    EXPECT_TRUE(cs.isLocked());
    EXPECT_FALSE(tryEnterFromOtherThread(cs));
    cs.leave();
    EXPECT_TRUE(tryEnterFromOtherThread(cs));
}

TEST(CriticalSection, SerialisesThreadsThatShareData)
{
    CriticalSection cs;
    long counter = 0; // deliberately not atomic: the section is the only guard
    const int threads = 8;
    const int rounds = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                LocalCriticalSection guard(cs);
                // The second guard re-enters on the same thread; the total of 8 × 20000 = 160000
                // holds only if no increment was lost.
                LocalCriticalSection nested(cs);
                ++counter;
            }
        });
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(long(threads) * rounds, counter);
}

TEST(LocalCriticalSection, LeavesWhenItsScopeEndsByAnException)
{
    CriticalSection cs;
    try {
        LocalCriticalSection guard(cs);
        EXPECT_FALSE(tryEnterFromOtherThread(cs));
        throw std::runtime_error("leaving the scope");
    } catch (const std::runtime_error&) {
    }
    // Unwinding ran the guard's destructor, so the section is free once the catch block is done.
    EXPECT_FALSE(cs.isLocked());
    EXPECT_TRUE(tryEnterFromOtherThread(cs));
}

TEST(LocalCriticalSection, CallsTheSubclassEnterAndLeave)
{
    CountingSection cs;
    {
        LocalCriticalSection guard(cs);
        EXPECT_EQ(1, cs.enters);
        EXPECT_EQ(0, cs.leaves);
    }
    EXPECT_EQ(1, cs.leaves);
    EXPECT_TRUE(tryEnterFromOtherThread(cs));
}

TEST(CriticalSection, DestroyingAnEnteredSectionIsReportedNotThrown)
{
    // Both streams are captured so the test can check that stdout stays empty and the report goes
    // only to stderr, once, for the entered section.
    OutputCapture err(stderr);
    OutputCapture out(stdout);
    {
        CriticalSection entered;
        entered.enter();
    }
    {
        CriticalSection released;
        released.enter();
        released.leave();
    }
    EXPECT_EQ("", out.finish());
    EXPECT_EQ("CriticalSection :: critical section destroyed while entered [305] \r\n",
              err.finish());
}
