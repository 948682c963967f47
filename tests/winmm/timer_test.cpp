// The multimedia timer on the virtual clock (exact times) and, for the one
// thread rule, on the real clock: the absolute schedule, dropped and late
// ticks, killing from inside and outside the callback, one-shot timers,
// argument checks and fault injection.
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "support/fault.h"
#include "winmm/winmm.h"

namespace {

constexpr DWORD_PTR kUser = 0x5eed;

// What one timer's callbacks saw. Written on the timer thread, read by the
// test after the timer is dead.
struct Recorder {
    // Start overwrites this on each call. Record compares it with the id it is handed, so it must
    // hold the timer's id before the first tick runs.
    UINT id = 0;
    std::vector<int64_t> firedMs;
    // In milliseconds. Ticks past the end of the list take no time, so an empty list means no work
    // at all.
    std::vector<int64_t> workMs;  // how long tick i (from 0) keeps the thread busy
    // Zero means the callback never kills, so the timer must be one-shot or killed by the test.
    size_t killAfter = 0;         // the callback kills its own timer after this many ticks
    UINT badArguments = 0;
};

// The user value carries the Recorder's address, so the Recorder must outlive its timer. The time
// is noted before the simulated work, which makes firedMs a list of start times, not end times.
void CALLBACK Record(UINT id, UINT message, DWORD_PTR user, DWORD_PTR reserved1, DWORD_PTR reserved2) {
    auto* r = reinterpret_cast<Recorder*>(user);
    if (id != r->id || message != 0 || reserved1 != 0 || reserved2 != 0) r->badArguments++;
    size_t tick = r->firedMs.size();
    r->firedMs.push_back(host::ClockNowMs());
    // The clock sleeps in microseconds while workMs is in milliseconds, hence the factor of 1000.
    if (tick < r->workMs.size()) host::ClockSleepFor(r->workMs[tick] * 1000);
    // The kill comes after the work, so the last tick still keeps the thread busy for its full
    // time. Comparing for equality makes the kill happen on one tick only.
    if (r->killAfter && r->firedMs.size() == r->killAfter)
        EXPECT_EQ(timeKillEvent(id), (MMRESULT)TIMERR_NOERROR);
}

// Returns 0 when the timer could not be set, and r->id is then 0 too. The id is stored only after
// timeSetEvent returns.
UINT Start(Recorder* r, UINT delay, UINT flags = TIME_PERIODIC) {
    r->id = timeSetEvent(delay, 5, Record, reinterpret_cast<DWORD_PTR>(r), flags);
    return r->id;
}

TEST(Timer, PeriodicTicksKeepTheirAbsoluteScheduleAndDropTicksMissedDuringTheirCallback) {
    struct Case {
        const char* name;
        UINT periodMs;
        std::vector<int64_t> workMs;
        std::vector<int64_t> expectedMs;
    };
    // In the second case the tick at 20 is busy until 45, so 30 and 40 are dropped and the next is
    // 50, not 55. In the last, the tick at 33 ends at 73, past 66, so the next is 99.
    const Case cases[] = {
        {"idle ticks", 67, {}, {67, 134, 201, 268}},
        {"one long tick drops the two it covers", 10, {0, 25}, {10, 20, 50, 60}},
        {"a tick that ends on the next due time does not drop it", 10, {10, 0}, {10, 20, 30, 40}},
        {"every tick overruns: every other one is dropped, none bunch",
         33,
         {40, 40, 40, 40},
         {33, 99, 165, 231}},
    };
    host::ClockStart(host::ClockKind::virtual_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.workMs = c.workMs;
        r.killAfter = c.expectedMs.size();
        // The clock runs on from case to case, so times are made relative to the start of each
        // one.
        int64_t base = host::ClockNowMs();
        ASSERT_NE(Start(&r, c.periodMs), 0u);
        // Ten periods beyond the last expected tick give a timer that failed to stop room to show
        // extra entries.
        host::ClockSleepFor((c.expectedMs.back() + 10 * c.periodMs) * 1000);
        for (int64_t& t : r.firedMs) t -= base;
        EXPECT_EQ(r.firedMs, c.expectedMs);
        EXPECT_EQ(r.badArguments, 0u);
        EXPECT_FALSE(winmm::TimerAlive());
    }
}

// A timer's own long callback drops the ticks it covers, but a delay caused by another timer's
// callback still yields one late tick. The tick after 85 comes at 100, not 105, because the
// schedule is not moved.
TEST(Timer, TicksHeldUpByAnotherCallbackFireOnceLateAndKeepTheirSchedule) {
    host::ClockStart(host::ClockKind::virtual_);
    Recorder slow, steady;
    slow.workMs = {35};  // one-shot at 50 ms, busy until 85 ms
    steady.killAfter = 5;
    ASSERT_NE(Start(&steady, 20), 0u);
    ASSERT_NE(Start(&slow, 50, TIME_ONESHOT), 0u);
    host::ClockSleepFor(300 * 1000);
    EXPECT_EQ(slow.firedMs, (std::vector<int64_t>{50}));
    // Ticks due at 60 and 80 were held up: one fires at 85, then 100 and 120.
    EXPECT_EQ(steady.firedMs, (std::vector<int64_t>{20, 40, 85, 100, 120}));
}

TEST(Timer, KillingFromInsideTheCallbackEndsTheTimer) {
    host::ClockStart(host::ClockKind::virtual_);
    Recorder r;
    r.killAfter = 3;
    UINT id = Start(&r, 67);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(winmm::TimerAlive());
    host::ClockSleepFor(1000 * 1000);
    EXPECT_EQ(r.firedMs, (std::vector<int64_t>{67, 134, 201}));
    EXPECT_EQ(r.badArguments, 0u);
    EXPECT_FALSE(winmm::TimerAlive());
    // The id died with the kill inside the callback, so a second kill must be refused.
    EXPECT_EQ(timeKillEvent(id), (MMRESULT)MMSYSERR_INVALPARAM);
}

TEST(Timer, NoTickStartsAfterTimeKillEventReturns) {
    struct Case {
        const char* name;
        int64_t killAtUs;
        size_t ticksBefore;
    };
    // Kill times are in microseconds and the period is 10 ms. At 25000 the ticks at 10 and 20 have
    // run; at 30000 the third is due but must not start any more.
    const Case cases[] = {
        {"between ticks", 25000, 2},
        {"on a due time, before the tick ran", 30000, 2},
        {"before the first tick", 1, 0},
    };
    host::ClockStart(host::ClockKind::virtual_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        int64_t base = host::ClockNowUs();
        UINT id = Start(&r, 10);
        ASSERT_NE(id, 0u);
        // The main thread was made ready for this time before the timer thread.
        host::ClockSleepUntil(base + c.killAtUs);
        EXPECT_EQ(timeKillEvent(id), (MMRESULT)TIMERR_NOERROR);
        // The count is taken right after the kill, then compared again after 20 more periods, so a
        // late tick can't hide in the total.
        size_t killedAt = r.firedMs.size();
        host::ClockSleepFor(200 * 1000);
        EXPECT_EQ(killedAt, c.ticksBefore);
        EXPECT_EQ(r.firedMs.size(), killedAt);
        EXPECT_FALSE(winmm::TimerAlive());
    }
}

TEST(Timer, OneShotFiresOnceAndThenIsGone) {
    host::ClockStart(host::ClockKind::virtual_);
    Recorder once;
    UINT id = Start(&once, 40, TIME_ONESHOT);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(winmm::TimerAlive());
    host::ClockSleepFor(500 * 1000);
    EXPECT_EQ(once.firedMs, (std::vector<int64_t>{40}));
    EXPECT_FALSE(winmm::TimerAlive());
    // Firing ends a one-shot timer without any kill, and its id is no longer accepted afterwards.
    EXPECT_EQ(timeKillEvent(id), (MMRESULT)MMSYSERR_INVALPARAM);

    Recorder killed;
    id = Start(&killed, 40, TIME_ONESHOT);
    // Stops 1 ms short of the due time, so the kill must cancel a tick that is about to run.
    host::ClockSleepFor(39 * 1000);
    EXPECT_EQ(timeKillEvent(id), (MMRESULT)TIMERR_NOERROR);
    host::ClockSleepFor(500 * 1000);
    EXPECT_TRUE(killed.firedMs.empty());
}

// A one-shot timer that starts the next one from its callback: a chain.
struct Chain {
    // Shots still to run, counting the one about to fire.
    int left;
    std::vector<int64_t> firedMs;
};
void CALLBACK Relay(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* chain = reinterpret_cast<Chain*>(user);
    chain->firedMs.push_back(host::ClockNowMs());
    // Counts down before testing: with 3 at the start, the first two shots set a successor and the
    // third leaves 0 and ends the chain. Each new delay counts from the callback, giving 15, 30
    // and 45.
    if (--chain->left > 0) EXPECT_NE(timeSetEvent(15, 0, Relay, user, TIME_ONESHOT), 0u);
}

TEST(Timer, CallbackMaySetTheNextTimer) {
    host::ClockStart(host::ClockKind::virtual_);
    Chain chain{3, {}};
    ASSERT_NE(timeSetEvent(15, 0, Relay, reinterpret_cast<DWORD_PTR>(&chain), TIME_ONESHOT), 0u);
    host::ClockSleepFor(200 * 1000);
    EXPECT_EQ(chain.firedMs, (std::vector<int64_t>{15, 30, 45}));
}

TEST(Timer, ArgumentsOutsideWhatTheTimerServesAreRefused) {
    struct Case {
        const char* name;
        UINT delay;
        UINT resolution;
        bool callback;
        UINT flags;
        bool accepted;
    };
    // Each row changes few arguments from a valid call. The delay limits are tested on both sides:
    // 0 and 1000001 are refused, 1 and 1000000 accepted.
    const Case cases[] = {
        {"zero delay", 0, 5, true, TIME_PERIODIC, false},
        {"delay beyond the longest", 1000001, 5, true, TIME_PERIODIC, false},
        {"no callback", 10, 5, false, TIME_PERIODIC, false},
        {"event callback", 10, 5, true, TIME_PERIODIC | 0x0010, false},
        {"shortest delay", 1, 5, true, TIME_PERIODIC, true},
        {"longest delay", 1000000, 5, true, TIME_ONESHOT, true},
        {"zero resolution", 10, 0, true, TIME_PERIODIC, true},
        {"coarse resolution", 10, 1000, true, TIME_PERIODIC, true},
        {"kill synchronous", 10, 5, true, TIME_PERIODIC | 0x0100, true},
    };
    host::ClockStart(host::ClockKind::virtual_);
    Recorder r;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UINT id = timeSetEvent(c.delay, c.resolution, c.callback ? Record : nullptr,
                               reinterpret_cast<DWORD_PTR>(&r), c.flags);
        EXPECT_EQ(id != 0, c.accepted);
        // This holds for refused rows only because every accepted timer is killed before the next
        // row.
        EXPECT_EQ(winmm::TimerAlive(), c.accepted);
        if (id) EXPECT_EQ(timeKillEvent(id), (MMRESULT)TIMERR_NOERROR);
    }
    EXPECT_EQ(timeKillEvent(0), (MMRESULT)MMSYSERR_INVALPARAM);
    EXPECT_TRUE(r.firedMs.empty());
}

// Both timers fall due at the same moments, and a callback handed the other's id would count as a
// bad argument.
TEST(Timer, IdsAreDistinctAndCallbacksGetTheirOwn) {
    host::ClockStart(host::ClockKind::virtual_);
    Recorder a, b;
    a.killAfter = b.killAfter = 2;
    ASSERT_NE(Start(&a, 10), 0u);
    ASSERT_NE(Start(&b, 10), 0u);
    EXPECT_NE(a.id, b.id);
    host::ClockSleepFor(100 * 1000);
    EXPECT_EQ(a.firedMs, (std::vector<int64_t>{10, 20}));
    EXPECT_EQ(b.firedMs, (std::vector<int64_t>{10, 20}));
    EXPECT_EQ(a.badArguments + b.badArguments, 0u);
}

TEST(Timer, InjectedFaultFailsTheNamedCallOnly) {
    host::ClockStart(host::ClockKind::virtual_);
    std::string error;
    // The number picks the second call: the first and third must still succeed.
    ASSERT_TRUE(support::FaultConfigure("timeSetEvent@2", &error)) << error;
    // One Recorder serves all three calls, so its id is overwritten each time. That does no harm
    // here because the test never sleeps and expects no ticks.
    Recorder r;
    UINT first = Start(&r, 10);
    UINT second = Start(&r, 10);
    UINT third = Start(&r, 10);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(second, 0u);
    EXPECT_NE(third, 0u);
    EXPECT_EQ(timeKillEvent(first), (MMRESULT)TIMERR_NOERROR);
    EXPECT_EQ(timeKillEvent(third), (MMRESULT)TIMERR_NOERROR);
}

TEST(Timer, TimeGetTimeFollowsTheHostClock) {
    host::ClockStart(host::ClockKind::virtual_);
    // 1234567 microseconds is 1234.567 ms, and the fraction is cut off, not rounded. The expected
    // value relies on the virtual clock starting at zero.
    host::ClockSleepFor(1234567);
    EXPECT_EQ(timeGetTime(), 1234u);
}

// On the real clock: several timers, whose callbacks take a while, still run
// on one thread and never two at once.
std::atomic<int> inside{0};
std::atomic<int> mostInside{0};
std::atomic<int> calls{0};
// Set by the first callback, then compared with the thread of each later one.
std::thread::id callbackThread;
std::atomic<bool> otherThread{false};
void CALLBACK Busy(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    int now = ++inside;
    if (now > mostInside) mostInside = now;
    if (calls++ == 0) callbackThread = std::this_thread::get_id();
    if (std::this_thread::get_id() != callbackThread) otherThread = true;
    // At 1.5 ms this outlasts the shortest period of 1 ms, so due times pile up and callbacks on
    // separate threads would overlap and raise mostInside.
    host::ClockSleepFor(1500);
    --inside;
}

TEST(Timer, CallbacksRunOnOneThreadOneAtATimeOnTheRealClock) {
    host::ClockStart(host::ClockKind::real);
    UINT ids[3];
    for (UINT i = 0; i < 3; i++) ids[i] = timeSetEvent(1 + i, 1, Busy, 0, TIME_PERIODIC);
    while (calls < 60) host::ClockSleepFor(1000);
    for (UINT id : ids) EXPECT_EQ(timeKillEvent(id), (MMRESULT)TIMERR_NOERROR);
    int after = calls;
    // Gives a callback still in progress time to finish and any wrongly surviving timer time to
    // add calls.
    host::ClockSleepFor(20000);
    EXPECT_EQ(mostInside, 1);
    EXPECT_FALSE(otherThread);
    EXPECT_NE(callbackThread, std::this_thread::get_id());
    // A callback already running when the last kill returned may finish.
    EXPECT_LE(calls - after, 1);
}

}  // namespace
