// SPDX-License-Identifier: MIT
/* The run loop and its timers: schedules on the virtual clock, and real
 * sleeping on the system clock. */
#include <ObelCoreFoundation/OBHolder.hpp>
#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <ObelCoreFoundation/OBTest.h>

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/time.h>

namespace {

// Drives the run loop and checks when, in what order and how often timers fire. TimerRecorder
// creates timers, adds them to the current loop and logs each callback as a Fire, which the tests
// compare with computed schedules. Most tests run on a virtual clock that starts at kStart, so
// times can be compared exactly; the last group really sleeps on the system clock. The run loop is
// shared by the whole process, so both fixtures clear their recorder at teardown.
constexpr OBAbsoluteTime kStart = 700000000.0;

struct Fire {
    int id;
    // The clock as read inside the callback, not the date the timer was due; the two differ for an
    // overdue timer.
    OBAbsoluteTime at;
};

using Action = std::function<void(OBRunLoopTimerRef)>;

/* Timers that record every fire (id and clock time) and then run an
 * optional action.  Everything made is invalidated and released at the
 * end, so the process's one run loop is empty for the next test. */
class TimerRecorder {
public:
    // The creation reference stays in timers_, so the returned pointer is borrowed and good until
    // Clear(). An interval of 0 makes a one-shot timer.
    OBRunLoopTimerRef Add(int id, OBAbsoluteTime firstFire, OBTimeInterval interval, Action action = {},
                          OBIndex order = 0)
    {
        // The probe must be in its final place before its address goes into the context. The
        // context has no retain or release callback, because probes_ owns the probe.
        probes_.push_back(Probe{this, id, std::move(action)});
        OBRunLoopTimerContext context = {0, &probes_.back(), nullptr, nullptr, nullptr};
        OBRunLoopTimerRef timer = OBRunLoopTimerCreate(nullptr, firstFire, interval, 0, order, Callback, &context);
        EXPECT_NE(timer, nullptr);
        OBRunLoopAddTimer(OBRunLoopGetCurrent(), timer, kOBRunLoopCommonModes);
        timers_.emplace_back(timer);
        return timer;
    }

    // The order matters: once invalidated, no timer can fire, and only then may the probes that
    // their info points to be destroyed.
    void Clear()
    {
        for (auto &timer : timers_)
            OBRunLoopTimerInvalidate(timer.get());
        timers_.clear();
        probes_.clear();
    }

    std::vector<Fire> fires;

private:
    struct Probe {
        TimerRecorder *recorder;
        int id;
        Action action;
    };

    static void Callback(OBRunLoopTimerRef timer, void *info)
    {
        auto *probe = static_cast<Probe *>(info);
        // Logged before the action runs, so an action that tests for a size of 3 acts within the
        // third fire, and the time is read before an action can move the clock.
        probe->recorder->fires.push_back({probe->id, OBAbsoluteTimeGetCurrent()});
        // Calling an empty std::function would throw.
        if (probe->action)
            probe->action(timer);
    }

    // A callback may add a timer while its own action is still running; push_back on a deque
    // leaves existing elements where they are, which a vector does not promise.
    std::deque<Probe> probes_; /* stable addresses for the timers' info */
    std::vector<OBHolder<OBRunLoopTimerRef>> timers_;
};

std::vector<OBAbsoluteTime> FireTimes(const std::vector<Fire> &fires, int id)
{
    std::vector<OBAbsoluteTime> times;
    for (const Fire &fire : fires) {
        if (fire.id == id)
            times.push_back(fire.at);
    }
    return times;
}

std::vector<int> FireIds(const std::vector<Fire> &fires)
{
    std::vector<int> ids;
    for (const Fire &fire : fires)
        ids.push_back(fire.id);
    return ids;
}

/* Virtual clock from kStart, a leak-checking default allocator. */
class VirtualRunLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        OBTestClockInstall(kStart);
        allocator_ = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
        OBAllocatorSetDefault(allocator_);
    }

    // The recorder goes first, because its timers live on the counted allocator and would be
    // reported as open. The system allocator becomes the default again before the counted one is
    // released.
    void TearDown() override
    {
        recorder_.Clear();
        OBAllocatorSetDefault(kOBAllocatorSystemDefault);
        EXPECT_EQ(OBTestAllocatorCheckOpenAllocations(0, allocator_), 0);
        OBRelease(allocator_);
        OBTestClockUninstall();
    }

    OBRunLoopTimerRef AddTimer(int id, OBAbsoluteTime firstFire, OBTimeInterval interval, Action action = {},
                               OBIndex order = 0)
    {
        return recorder_.Add(id, firstFire, interval, std::move(action), order);
    }

    const std::vector<Fire> &Fires() const { return recorder_.fires; }

    // Timers are added in the common modes, which are the same mode as the default one here. With
    // returnAfterSourceHandled the run ends after the first timer it handles.
    static OBRunLoopRunResult RunFor(OBTimeInterval seconds, bool returnAfterSourceHandled = false)
    {
        return OBRunLoopRunInMode(kOBRunLoopDefaultMode, seconds, returnAfterSourceHandled);
    }

    OBAllocatorRef allocator_ = nullptr;
    TimerRecorder recorder_;
};

TEST_F(VirtualRunLoopTest, RepeatingTimerFiresExactlyOnItsPhaseWithoutDrift)
{
    OBRunLoopTimerRef timer = AddTimer(0, kStart, 0.02);
    EXPECT_EQ(RunFor(10.0), kOBRunLoopRunTimedOut);

    std::vector<OBAbsoluteTime> times = FireTimes(Fires(), 0);
    // 10 s at 0.02 s gives fires 0 to 499. The one at exactly 10 s lies outside the run and
    // remains as the next fire date.
    ASSERT_EQ(times.size(), 500u);
    // Exact equality on purpose: each date must be worked out as start + k * interval. Adding 0.02
    // to the previous date again and again would pile up rounding errors.
    for (size_t k = 0; k < times.size(); k++)
        ASSERT_EQ(times[k], kStart + double(k) * 0.02) << "fire " << k;
    EXPECT_EQ(OBRunLoopTimerGetNextFireDate(timer), kStart + 500.0 * 0.02);
    EXPECT_EQ(OBAbsoluteTimeGetCurrent(), kStart + 10.0);
}

TEST_F(VirtualRunLoopTest, IntervalBelowTheClockResolutionIsRaisedToTheMinimum)
{
    // Near kStart neighbouring doubles are about 1.2e-7 apart, so adding 1e-12 would not move the
    // date at all.
    OBRunLoopTimerRef timer = AddTimer(0, kStart, 1e-12);
    EXPECT_EQ(OBRunLoopTimerGetInterval(timer), 0.0001);
    EXPECT_EQ(RunFor(0.001), kOBRunLoopRunTimedOut);
    EXPECT_EQ(Fires().size(), 10u);
}

TEST_F(VirtualRunLoopTest, FiresMissedDuringALongCallbackAreSkippedOnPhase)
{
    /* The third callback holds the loop up for 3.5 intervals. */
    AddTimer(0, kStart, 1.0, [this](OBRunLoopTimerRef) {
        // The fire at 2.0 moves the clock to 5.5. The phases 3, 4 and 5 are past by then and are
        // dropped, so the next fire is at 6.0.
        if (Fires().size() == 3)
            OBTestClockAdvance(3.5);
    });
    EXPECT_EQ(RunFor(10.0), kOBRunLoopRunTimedOut);

    std::vector<OBAbsoluteTime> expected;
    for (double offset : {0.0, 1.0, 2.0, 6.0, 7.0, 8.0, 9.0})
        expected.push_back(kStart + offset);
    EXPECT_EQ(FireTimes(Fires(), 0), expected);
}

TEST_F(VirtualRunLoopTest, OverdueTimerFiresOnceThenKeepsItsPhase)
{
    // The phases fall on -10.5, -9.5 and so on to -0.5, 0.5, 1.5. All missed ones shrink to a
    // single fire at kStart, and the next comes at 0.5, not at 1.0.
    AddTimer(0, kStart - 10.5, 1.0);
    EXPECT_EQ(RunFor(3.0), kOBRunLoopRunTimedOut);

    std::vector<OBAbsoluteTime> expected = {kStart, kStart + 0.5, kStart + 1.5, kStart + 2.5};
    EXPECT_EQ(FireTimes(Fires(), 0), expected);
}

TEST_F(VirtualRunLoopTest, ServiceScheduleFiresEachTimerItsCountInOrder)
{
    /* Signals window, 20 ms status, 1 s and 2 s timers, all due at start. */
    const double intervals[] = {1.0, 0.02, 1.0, 2.0};
    // Insertion order equals id order, which the check on simultaneous fires below relies on.
    for (int id = 0; id < 4; id++)
        AddTimer(id, OBAbsoluteTimeGetCurrent(), intervals[id]);

    EXPECT_EQ(RunFor(60.0), kOBRunLoopRunTimedOut);
    EXPECT_EQ(OBAbsoluteTimeGetCurrent(), kStart + 60.0);

    // The run length divided by each interval: 60 / 0.02 = 3000 and 60 / 2 = 30.
    const size_t expectedCounts[] = {60, 3000, 60, 30};
    for (int id = 0; id < 4; id++) {
        std::vector<OBAbsoluteTime> times = FireTimes(Fires(), id);
        ASSERT_EQ(times.size(), expectedCounts[id]) << "timer " << id;
        for (size_t k = 0; k < times.size(); k++)
            ASSERT_EQ(times[k], kStart + double(k) * intervals[id]) << "timer " << id << " fire " << k;
    }
    /* In time order; timers due together fire in the order they were added. */
    for (size_t i = 1; i < Fires().size(); i++) {
        const Fire &before = Fires()[i - 1];
        const Fire &after = Fires()[i];
        ASSERT_LE(before.at, after.at) << "fire " << i;
        // All four timers are due together at kStart. The strict comparison also rules out one
        // timer firing twice in a row at the same time.
        if (before.at == after.at) {
            ASSERT_LT(before.id, after.id) << "fire " << i;
        }
    }
}

TEST_F(VirtualRunLoopTest, TimersDueTogetherFireByOrderThenByInsertion)
{
    // The last argument is the order. Timer 3 has the largest but is due earliest, and time comes
    // first. At 1.0, order 1 goes before the two with order 5, which keep their insertion order:
    // 3, 1, 0, 2.
    AddTimer(0, kStart + 1.0, 0.0, {}, 5);
    AddTimer(1, kStart + 1.0, 0.0, {}, 1);
    AddTimer(2, kStart + 1.0, 0.0, {}, 5);
    AddTimer(3, kStart + 0.5, 0.0, {}, 9);
    OBRunLoopRun(); /* returns once the one-shot timers are used up */

    EXPECT_EQ(FireIds(Fires()), (std::vector<int>{3, 1, 0, 2}));
}

TEST_F(VirtualRunLoopTest, StopFromACallbackReturnsRightAfterIt)
{
    AddTimer(0, kStart, 1.0, [](OBRunLoopTimerRef) { OBRunLoopStop(OBRunLoopGetCurrent()); });
    AddTimer(1, kStart, 1.0);

    OBRunLoopRun();
    EXPECT_EQ(FireIds(Fires()), std::vector<int>{0});
    EXPECT_EQ(OBAbsoluteTimeGetCurrent(), kStart);

    /* The other timer is still due; the next stop comes a second later. */
    EXPECT_EQ(RunFor(10.0), kOBRunLoopRunStopped);
    // Timer 1 first gets its fire left over from kStart. At 1.0 timer 0 is ahead again and stops
    // the run before timer 1 has its turn.
    EXPECT_EQ(FireIds(Fires()), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(OBAbsoluteTimeGetCurrent(), kStart + 1.0);
}

TEST_F(VirtualRunLoopTest, StopWhileNotRunningDoesNotEndALaterRun)
{
    // No run is active, so the stop must not be remembered; the run below has to last its full 2
    // s, with fires at 0 and 1.
    OBRunLoopStop(OBRunLoopGetCurrent());
    AddTimer(0, kStart, 1.0);
    EXPECT_EQ(RunFor(2.0), kOBRunLoopRunTimedOut);
    EXPECT_EQ(Fires().size(), 2u);
}

TEST_F(VirtualRunLoopTest, TimerInvalidatingItselfLeavesTheLoop)
{
    OBRunLoopTimerRef timer = AddTimer(0, kStart, 1.0, [this](OBRunLoopTimerRef self) {
        if (Fires().size() == 3)
            OBRunLoopTimerInvalidate(self);
    });
    // This call has no time limit, so it would not come back if the timer stayed on the loop.
    OBRunLoopRun(); /* returns when no timer is left */

    EXPECT_EQ(Fires().size(), 3u);
    EXPECT_FALSE(OBRunLoopTimerIsValid(timer));
    EXPECT_EQ(OBGetRetainCount(timer), 1); /* only the test's own reference */
}

TEST_F(VirtualRunLoopTest, TimerInvalidatedByAnotherCallbackNeverFires)
{
    // Captured by reference, because the second timer does not exist yet when the lambda is made;
    // it is set before the loop runs.
    OBRunLoopTimerRef other = nullptr;
    AddTimer(0, kStart, 1.0, [&other](OBRunLoopTimerRef) { OBRunLoopTimerInvalidate(other); });
    other = AddTimer(1, kStart, 1.0); /* due at the same time, but added later */

    EXPECT_EQ(RunFor(3.0), kOBRunLoopRunTimedOut);
    EXPECT_EQ(FireIds(Fires()), (std::vector<int>{0, 0, 0}));
    EXPECT_FALSE(OBRunLoopTimerIsValid(other));
    EXPECT_EQ(OBGetRetainCount(other), 1);
}

TEST_F(VirtualRunLoopTest, CallbackCanAddATimer)
{
    // The loop gains a timer while it is firing another. It must go on to the new one at 0.25 and
    // not end with the used-up first.
    OBRunLoopTimerRef first =
        AddTimer(0, kStart, 0.0, [this](OBRunLoopTimerRef) { AddTimer(1, OBAbsoluteTimeGetCurrent() + 0.25, 0.0); });
    OBRunLoopRun();

    ASSERT_EQ(Fires().size(), 2u);
    EXPECT_EQ(Fires()[1].id, 1);
    EXPECT_EQ(Fires()[1].at, kStart + 0.25);
    EXPECT_FALSE(OBRunLoopTimerIsValid(first)); /* a one-shot timer is used up */
    EXPECT_EQ(OBGetRetainCount(first), 1);
}

TEST_F(VirtualRunLoopTest, RemovedTimerStaysValidAndCanComeBack)
{
    OBRunLoopRef loop = OBRunLoopGetCurrent();
    OBRunLoopTimerRef timer = AddTimer(0, kStart + 1.0, 1.0);
    // Removal drops the loop's reference but does not invalidate the timer, so it can be added
    // again.
    OBRunLoopRemoveTimer(loop, timer, kOBRunLoopDefaultMode);
    EXPECT_EQ(RunFor(5.0), kOBRunLoopRunFinished);
    EXPECT_TRUE(OBRunLoopTimerIsValid(timer));
    EXPECT_EQ(OBGetRetainCount(timer), 1);

    // The empty run above took no time, so the clock is still at kStart and the timer's date of
    // 1.0 lies ahead.
    OBRunLoopAddTimer(loop, timer, kOBRunLoopDefaultMode);
    EXPECT_EQ(RunFor(2.0, true), kOBRunLoopRunHandledSource);
    EXPECT_EQ(Fires().size(), 1u);
}

TEST_F(VirtualRunLoopTest, RunInModeEndings)
{
    /* Nothing to run: finished at once, time unchanged. */
    EXPECT_EQ(RunFor(5.0), kOBRunLoopRunFinished);
    EXPECT_EQ(OBAbsoluteTimeGetCurrent(), kStart);

    /* A timer due at the very end does not fire: a run covers [start, end). */
    AddTimer(0, kStart + 5.0, 0.0);
    EXPECT_EQ(RunFor(5.0), kOBRunLoopRunTimedOut);
    EXPECT_EQ(OBAbsoluteTimeGetCurrent(), kStart + 5.0);
    EXPECT_TRUE(Fires().empty());

    AddTimer(1, kStart + 6.0, 0.0);
    // Timer 0 is due exactly at this run's start, so it fires at once and ends the run; timer 1 is
    // left for the next one.
    EXPECT_EQ(RunFor(10.0, true), kOBRunLoopRunHandledSource);
    EXPECT_EQ(FireIds(Fires()), std::vector<int>{0});
    EXPECT_EQ(OBAbsoluteTimeGetCurrent(), kStart + 5.0);

    /* The common modes and a mode named by its text are the same mode. */
    EXPECT_EQ(OBRunLoopRunInMode(kOBRunLoopCommonModes, 10.0, true), kOBRunLoopRunHandledSource);
    EXPECT_EQ(Fires().size(), 2u);
    EXPECT_EQ(OBRunLoopRunInMode(OBSTR("kOBRunLoopDefaultMode"), 1.0, false), kOBRunLoopRunFinished);
}

TEST_F(VirtualRunLoopTest, UnknownModeRunsNothing)
{
    AddTimer(0, kStart, 1.0);
    // The pending timer belongs to another mode, so this one has nothing to wait for: it finishes
    // at once and the clock stands still.
    EXPECT_EQ(OBRunLoopRunInMode(OBSTR("SomeOtherMode"), 5.0, false), kOBRunLoopRunFinished);
    EXPECT_TRUE(Fires().empty());
    EXPECT_EQ(OBAbsoluteTimeGetCurrent(), kStart);
}

/* ---- A wall clock that is set while timers run ---- */

struct WallStep {
    // Also used as the test name suffix, so it must be unique and free of spaces and punctuation.
    const char *name;
    double seconds;
};

// GoogleTest finds this overload through the argument's namespace and shows the step by name when
// a case fails.
void PrintTo(const WallStep &step, std::ostream *out)
{
    *out << step.name;
}

class WallClockStepTest : public VirtualRunLoopTest, public ::testing::WithParamInterface<WallStep> {};

/* The service's four timers run 10 s; 3.5 s in, a callback of the 1 s
 * timer sets the wall clock.  Measured on the monotonic clock, every timer
 * fires at its interval throughout: no pause, no burst, no catch-up. */
TEST_P(WallClockStepTest, TimersKeepTheirIntervalsAcrossTheStep)
{
    const double step = GetParam().seconds;
    const double intervals[] = {1.0, 0.02, 1.0, 2.0};
    // Kept apart from the recorder, whose wall-clock times jump with the step and so cannot show
    // even spacing.
    std::vector<std::vector<double>> monotonicFires(4);
    bool stepped = false;
    for (int id = 0; id < 4; id++) {
        // id is captured by value, since the loop variable is gone when the callback runs; the
        // other captured variables outlive the run.
        AddTimer(id, kStart, intervals[id],
                 [&, id](OBRunLoopTimerRef) { monotonicFires[id].push_back(OBClockGetMonotonicTime()); });
    }
    OBRunLoopTimerRef stepper = AddTimer(4, kStart + 3.5, 0.0, [&](OBRunLoopTimerRef) {
        OBTestClockSetTime(OBAbsoluteTimeGetCurrent() + step);
        stepped = true;
    });
    const double monotonicStart = OBClockGetMonotonicTime();

    EXPECT_EQ(RunFor(10.0), kOBRunLoopRunTimedOut);
    EXPECT_TRUE(stepped);
    EXPECT_FALSE(OBRunLoopTimerIsValid(stepper));
    EXPECT_EQ(OBClockGetMonotonicTime(), monotonicStart + 10.0);
    // The tolerance leaves room for rounding, as doubles near kStart are about 1.2e-7 apart.
    EXPECT_NEAR(OBAbsoluteTimeGetCurrent(), kStart + 10.0 + step, 1e-6);

    const size_t expectedCounts[] = {10, 500, 10, 5};
    for (int id = 0; id < 4; id++) {
        const std::vector<double> &fires = monotonicFires[id];
        ASSERT_EQ(fires.size(), expectedCounts[id]) << "timer " << id;
        for (size_t k = 0; k < fires.size(); k++)
            ASSERT_NEAR(fires[k], monotonicStart + double(k) * intervals[id], 1e-6) << "timer " << id << " fire " << k;
    }

    /* The wall-clock times of the fires jump with the clock, once. */
    std::vector<OBAbsoluteTime> wall = FireTimes(Fires(), 2);
    // Timer 2 fires once a second, so index 3 is its last fire before the step at 3.5 s and index
    // 4 its first after it.
    ASSERT_EQ(wall.size(), 10u);
    EXPECT_NEAR(wall[3], kStart + 3.0, 1e-6);
    EXPECT_NEAR(wall[4], kStart + 4.0 + step, 1e-6);
}

TEST_P(WallClockStepTest, NextFireDateFollowsTheWallClock)
{
    const double step = GetParam().seconds;
    OBRunLoopTimerRef timer = AddTimer(0, kStart + 1.0, 1.0);
    EXPECT_EQ(OBRunLoopTimerGetNextFireDate(timer), kStart + 1.0);
    // The remaining wait of 1 s is kept, so the same moment reads as 1.0 + step on the new wall
    // clock.
    OBTestClockSetTime(kStart + step);
    EXPECT_NEAR(OBRunLoopTimerGetNextFireDate(timer), kStart + 1.0 + step, 1e-6);

    /* A timer made after the step is due as its fire date says on the new
     * wall clock. */
    AddTimer(1, OBAbsoluteTimeGetCurrent() + 0.5, 0.0);
    EXPECT_EQ(RunFor(1.5), kOBRunLoopRunTimedOut);
    // Timer 1 is 0.5 s away and timer 0 still 1.0 s, so the later addition fires first. Timer 0's
    // second fire, at 2.0, lies beyond the 1.5 s run.
    EXPECT_EQ(FireIds(Fires()), (std::vector<int>{1, 0}));
    EXPECT_NEAR(Fires()[0].at, kStart + step + 0.5, 1e-6);
    EXPECT_NEAR(Fires()[1].at, kStart + step + 1.0, 1e-6);
}

// Each step is far longer than the runs, so a timer tied to the wall clock would fall silent or be
// long overdue.
INSTANTIATE_TEST_SUITE_P(Steps, WallClockStepTest,
                         ::testing::Values(WallStep{"BackTenMinutes", -600.0}, WallStep{"BackOneHour", -3600.0},
                                           WallStep{"ForwardOneHour", 3600.0}),
                         [](const ::testing::TestParamInfo<WallStep> &info) { return std::string(info.param.name); });

// Lives on the test's stack, so its retain and release callbacks only count and free nothing.
struct CountedInfo {
    int retains = 0;
    int releases = 0;
    int fires = 0;
};

const void *RetainInfo(const void *info)
{
    static_cast<CountedInfo *>(const_cast<void *>(info))->retains++;
    return info;
}

void ReleaseInfo(const void *info)
{
    static_cast<CountedInfo *>(const_cast<void *>(info))->releases++;
}

// Invalidating at the third fire empties the loop, which is what lets OBRunLoopRun return.
void CountAndStopAtThree(OBRunLoopTimerRef timer, void *info)
{
    if (++static_cast<CountedInfo *>(info)->fires == 3)
        OBRunLoopTimerInvalidate(timer);
}

TEST_F(VirtualRunLoopTest, LoopOwnsAddedTimerAndContextInfoIsRetainedOnce)
{
    CountedInfo counted;
    OBRunLoopTimerContext context = {0, &counted, RetainInfo, ReleaseInfo, nullptr};
    OBRunLoopTimerRef timer = OBRunLoopTimerCreate(nullptr, kStart, 0.5, 0, 0, CountAndStopAtThree, &context);
    ASSERT_NE(timer, nullptr);
    context.info = nullptr; /* the timer keeps its own copy */
    OBRunLoopAddTimer(OBRunLoopGetCurrent(), timer, kOBRunLoopCommonModes);
    OBRelease(timer); /* as the service does: the loop's reference keeps it */
    // The one open allocation is the timer: adding it to the loop took nothing more from this
    // allocator.
    EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(allocator_), 1);

    OBRunLoopRun();
    EXPECT_EQ(counted.fires, 3);
    // Creating, adding and firing the timer together cost one retain of the info, matched by one
    // release when the timer goes away.
    EXPECT_EQ(counted.retains, 1);
    EXPECT_EQ(counted.releases, 1);
    EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(allocator_), 0);
}

// The timer is still used after the removal, to add it back. That relies on the loop keeping a
// timer alive until its callback has returned.
void TakeSelfOff(OBRunLoopTimerRef timer, void *info)
{
    auto *counted = static_cast<CountedInfo *>(info);
    counted->fires++;
    OBRunLoopRemoveTimer(OBRunLoopGetCurrent(), timer, kOBRunLoopDefaultMode);
    if (counted->fires == 1) /* the first time it comes straight back */
        OBRunLoopAddTimer(OBRunLoopGetCurrent(), timer, kOBRunLoopDefaultMode);
}

/* The loop's reference is the timer's last: the timer its own callback
 * takes off the loop lives until that callback has returned, and is freed
 * then; one added back by the same callback stays. */
TEST_F(VirtualRunLoopTest, TimerTakenOffByItsOwnCallbackLeavesOnceItReturns)
{
    CountedInfo counted;
    OBRunLoopTimerContext context = {0, &counted, nullptr, nullptr, nullptr};
    OBRunLoopTimerRef timer = OBRunLoopTimerCreate(nullptr, kStart, 1.0, 0, 0, TakeSelfOff, &context);
    OBRunLoopAddTimer(OBRunLoopGetCurrent(), timer, kOBRunLoopCommonModes);
    // From here on the loop may free the timer, so the pointer is not used again; the open
    // allocation count tells its fate.
    OBRelease(timer);

    // It fires at 0, comes back, fires at 1.0 and stays off. The empty loop then finishes there
    // and does not wait out the 10 s.
    EXPECT_EQ(RunFor(10.0), kOBRunLoopRunFinished);
    EXPECT_EQ(counted.fires, 2);
    EXPECT_EQ(OBAbsoluteTimeGetCurrent(), kStart + 1.0);
    EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(allocator_), 0);
}

TEST_F(VirtualRunLoopTest, TimerAddedInAnUnknownModeIsNotScheduled)
{
    CountedInfo counted;
    OBRunLoopTimerContext context = {0, &counted, nullptr, nullptr, nullptr};
    OBRunLoopTimerRef timer = OBRunLoopTimerCreate(nullptr, kStart, 0.0, 0, 0, CountAndStopAtThree, &context);
    OBRunLoopAddTimer(OBRunLoopGetCurrent(), timer, OBSTR("SomeOtherMode"));
    // The loop took no reference, so the release at the end is the last one.
    EXPECT_EQ(OBGetRetainCount(timer), 1);
    EXPECT_EQ(RunFor(1.0), kOBRunLoopRunFinished);
    EXPECT_EQ(counted.fires, 0);
    OBRelease(timer);
}

/* ---- The system clock: real sleeping ---- */

double MonotonicSeconds()
{
    timespec now{};
    // Read straight from the system, so the sleep is measured independently of the library's own
    // clock.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double ProcessCPUSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &tv) { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; };
    // User and system time are added, because a polling loop could spend its time in either.
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class RealClockRunLoopTest : public ::testing::Test {
protected:
    // Null selects the system clock, whatever clock was set before.
    void SetUp() override { OBClockSet(nullptr); }
    void TearDown() override { recorder_.Clear(); }

    TimerRecorder recorder_;
};

TEST_F(RealClockRunLoopTest, OneShotTimerFiresNoEarlierThanItsDate)
{
    // Read before the due date is computed, so the gap between the two readings can only lengthen
    // the measured delay.
    double started = MonotonicSeconds();
    OBAbsoluteTime due = OBAbsoluteTimeGetCurrent() + 0.05;
    double firedAfter = 0.0;
    OBRunLoopTimerRef timer =
        recorder_.Add(0, due, 0.0, [&](OBRunLoopTimerRef) { firedAfter = MonotonicSeconds() - started; });
    OBRunLoopRun();

    ASSERT_EQ(recorder_.fires.size(), 1u);
    EXPECT_GE(recorder_.fires[0].at, due);
    EXPECT_GE(firedAfter, 0.049); /* the two clocks may differ by a slew */
    EXPECT_FALSE(OBRunLoopTimerIsValid(timer));
}

TEST_F(RealClockRunLoopTest, LoopSleepsBetweenTimersInsteadOfPolling)
{
    recorder_.Add(0, OBAbsoluteTimeGetCurrent() + 0.1, 0.1);
    double cpuBefore = ProcessCPUSeconds();
    double wallBefore = MonotonicSeconds();
    EXPECT_EQ(OBRunLoopRunInMode(kOBRunLoopDefaultMode, 0.3, false), kOBRunLoopRunTimedOut);
    double wall = MonotonicSeconds() - wallBefore;
    double cpu = ProcessCPUSeconds() - cpuBefore;

    // Fires are due at 0.1 and 0.2 s; the one at 0.3 s falls too close to the end to count on.
    EXPECT_GE(recorder_.fires.size(), 2u);
    EXPECT_GE(wall, 0.29);
    // A polling loop would use close to the full wall time, so a fifth of it leaves ample room for
    // the real work.
    EXPECT_LT(cpu, 0.2 * wall) << "the loop used " << cpu << " s of processor time in " << wall << " s";
}

// The type that a signal handler may share with the code it interrupts.
volatile sig_atomic_t gAlarms;

void CountAlarm(int)
{
    gAlarms = gAlarms + 1;
}

TEST_F(RealClockRunLoopTest, SignalsDuringTheSleepDoNotWakeTheTimerEarly)
{
    struct sigaction action {
    }, previous{};
    // The flags stay zero from the initializer above, which is what leaves SA_RESTART out.
    action.sa_handler = CountAlarm; /* no SA_RESTART: the sleep ends with EINTR */
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval every5ms = {{0, 5000}, {0, 5000}}, off{};
    gAlarms = 0;
    // Started only once the handler is in place, because the default action of SIGALRM ends the
    // process. Ticks come every 5 ms from then on.
    setitimer(ITIMER_REAL, &every5ms, nullptr);

    OBAbsoluteTime due = OBAbsoluteTimeGetCurrent() + 0.1;
    recorder_.Add(0, due, 0.0);
    OBRunLoopRun();

    // The ticks are switched off before the old handler returns, so that a late one cannot reach
    // the default action.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    // About 20 ticks fit into 0.1 s; asking for more than 5 shows that signals did arrive and
    // still allows for a slow machine.
    EXPECT_GT(gAlarms, 5);
    ASSERT_EQ(recorder_.fires.size(), 1u);
    EXPECT_GE(recorder_.fires[0].at, due);
}

} // namespace
