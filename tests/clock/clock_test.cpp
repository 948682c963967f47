// The host clock: the virtual clock's scheduling (time jumps to the next
// deadline, events, clock locks, joins, the idle handler) and the real clock's
// waits.
#include "host/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Stamp {
    std::string what;
    int64_t us;
    // EXPECT_EQ on two logs compares them stamp by stamp through this, so both the order of the
    // entries and their exact microseconds have to match.
    bool operator==(const Stamp& o) const { return what == o.what && us == o.us; }
};
// GoogleTest prints a mismatched log through this operator, for example t1@10000, instead of
// dumping raw bytes.
std::ostream& operator<<(std::ostream& out, const Stamp& s) {
    return out << s.what << "@" << s.us;
}

// Only one clock thread runs at a time on the virtual clock, so the log needs
// no lock there.
std::vector<Stamp> logged;
// Stamps with the absolute clock time, so a test using it expects times counted from its own
// ClockStart.
void Log(const std::string& what) {
    logged.push_back({what, host::ClockNowUs()});
}

TEST(VirtualClock, SleepersWakeAtTheirDeadlinesInTimeOrder) {
    struct Case {
        const char* name;
        std::vector<int64_t> sleepsUs;  // one thread each
        std::vector<Stamp> expected;
    };
    const Case cases[] = {
        {"three sleepers", {30000, 10000, 20000}, {{"t1", 10000}, {"t2", 20000}, {"t0", 30000}}},
        {"equal deadlines wake in start order", {5000, 5000}, {{"t0", 5000}, {"t1", 5000}}},
        {"a zero sleep runs at once", {0, 1}, {{"t0", 0}, {"t1", 1}}},
    };
    // Started once for all the cases, so time runs on from one case to the next.
    host::ClockStart(host::ClockKind::virtual_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        // Times are taken relative to this: the first case ends 30000 us in, and the second would
        // otherwise log 35000 rather than 5000.
        int64_t base = host::ClockNowUs();
        std::vector<host::ClockThread*> threads;
        for (size_t i = 0; i < c.sleepsUs.size(); i++) {
            int64_t us = c.sleepsUs[i];
            std::string name = "t" + std::to_string(i);
            // The captures are copies because us and name belong to one pass of the loop and may
            // be gone when the thread runs.
            threads.push_back(host::ClockStartThread("sleeper", [us, name, base] {
                host::ClockSleepUntil(base + us);
                logged.push_back({name, host::ClockNowUs() - base});
            }));
        }
        for (host::ClockThread* t : threads) host::ClockJoinThread(t);
        EXPECT_EQ(logged, c.expected);
    }
}

TEST(VirtualClock, EventWakesItsWaiterAtTheTimeItIsSetAndResetsItself) {
    host::ClockStart(host::ClockKind::virtual_);
    host::ClockEvent event;
    // Both start as the opposite of the result expected, so a wait that never ran cannot pass for
    // a right one.
    bool first = false, second = true;
    int64_t firstAt = -1, secondAt = -1;
    host::ClockThread* waiter = host::ClockStartThread("waiter", [&] {
        first = event.WaitUntil(host::kClockForever);
        firstAt = host::ClockNowUs();
        // The successful wait took the event: this one runs to its deadline.
        second = event.WaitUntil(host::ClockNowUs() + 4000);
        secondAt = host::ClockNowUs();
    });
    // While the main thread sleeps, the waiter reaches its first wait at time 0. The event is then
    // set at 7000, and the second wait times out at 7000 + 4000 = 11000.
    host::ClockSleepFor(7000);
    event.Set();
    host::ClockJoinThread(waiter);
    EXPECT_TRUE(first);
    EXPECT_EQ(firstAt, 7000);
    EXPECT_FALSE(second);
    EXPECT_EQ(secondAt, 11000);
}

TEST(VirtualClock, EventSetBeforeTheWaitIsKeptForIt) {
    host::ClockStart(host::ClockKind::virtual_);
    host::ClockEvent event;
    event.Set();
    event.Set();  // still one signal
    // The deadline is an absolute time. The kept signal ends this wait at 0, and with the signal
    // used up the next wait lasts until 1000.
    EXPECT_TRUE(event.WaitUntil(1000));
    EXPECT_EQ(host::ClockNowUs(), 0);
    EXPECT_FALSE(event.WaitUntil(1000));
    EXPECT_EQ(host::ClockNowUs(), 1000);
}

TEST(VirtualClock, ClockMutexHeldAcrossASleepKeepsOthersOutAndIsRecursive) {
    host::ClockStart(host::ClockKind::virtual_);
    host::ClockMutex mutex;
    logged.clear();
    host::ClockThread* holder = host::ClockStartThread("holder", [&] {
        mutex.Lock();
        mutex.Lock();
        Log("holder in");
        host::ClockSleepFor(10000);
        mutex.Unlock();
        host::ClockSleepFor(5000);  // still held once
        Log("holder out");
        mutex.Unlock();
    });
    // Gives the holder its turn, so that the mutex is already taken when TryLock is called at
    // 1000.
    host::ClockSleepFor(1000);
    EXPECT_FALSE(mutex.TryLock());
    // Waits for the second Unlock at 10000 + 5000 = 15000. If the first Unlock freed the mutex,
    // "main in" would be logged at 10000, ahead of "holder out".
    mutex.Lock();
    Log("main in");
    mutex.Unlock();
    host::ClockJoinThread(holder);
    EXPECT_EQ(logged, (std::vector<Stamp>{{"holder in", 0}, {"holder out", 15000}, {"main in", 15000}}));
}

TEST(VirtualClock, IdleHandlerIsAskedWhenEveryThreadWaitsForEver) {
    host::ClockStart(host::ClockKind::virtual_);
    host::ClockEvent input;
    int asked = 0;
    host::ClockSetIdleHandler([&] {
        asked++;
        input.Set();
        return true;
    });
    // A sleep has a deadline to jump to, so it must not call the handler. Only the endless wait
    // below may, which makes the count exactly 1 and leaves the time at 2500.
    host::ClockSleepFor(2500);
    EXPECT_TRUE(input.WaitUntil(host::kClockForever));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(host::ClockNowUs(), 2500);
}

TEST(VirtualClock, IdleHandlerIsAskedWhenTheLastRunnableThreadEnds) {
    // The main thread waits for ever while the only other thread ends: nobody
    // is left to run, and the host must be asked for input.
    host::ClockStart(host::ClockKind::virtual_);
    host::ClockEvent input;
    int asked = 0;
    host::ClockSetIdleHandler([&] {
        asked++;
        input.Set();
        return true;
    });
    // Until 3000 the worker's deadline still gives the clock somewhere to go. The handler's turn
    // comes only once the worker has ended.
    host::ClockThread* worker = host::ClockStartThread("worker", [] { host::ClockSleepFor(3000); });
    EXPECT_TRUE(input.WaitUntil(host::kClockForever));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(host::ClockNowUs(), 3000);
    host::ClockJoinThread(worker);
}

TEST(VirtualClock, ThreadNamesAreTheirOwn) {
    host::ClockStart(host::ClockKind::virtual_);
    std::string inside;
    host::ClockThread* t = host::ClockStartThread("timer", [&] { inside = host::ClockThreadName(); });
    host::ClockJoinThread(t);
    EXPECT_EQ(inside, "timer");
    EXPECT_STREQ(host::ClockThreadName(), "main");
}

TEST(VirtualClockDeathTest, AThreadOutsideTheClockMayNotTakeAClockLock) {
    // This style runs the test binary afresh for the child process, instead of forking one that
    // may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            host::ClockStart(host::ClockKind::virtual_);
            host::ClockMutex mutex;
            std::thread outsider([&] { mutex.Lock(); });
            outsider.join();
        },
        "not a clock thread takes a clock lock");
}

TEST(RealClock, WaitsEndAtTheirDeadlineOrTheirEvent) {
    host::ClockStart(host::ClockKind::real);
    int64_t deadline = host::ClockNowUs() + 2000;
    host::ClockSleepUntil(deadline);
    // Only the lower bound is checked, since the system may wake a real thread late by any amount.
    EXPECT_GE(host::ClockNowUs(), deadline);

    host::ClockEvent event;
    deadline = host::ClockNowUs() + 2000;
    EXPECT_FALSE(event.WaitUntil(deadline));
    EXPECT_GE(host::ClockNowUs(), deadline);

    bool woken = false;
    host::ClockThread* waiter =
        host::ClockStartThread("waiter", [&] { woken = event.WaitUntil(host::kClockForever); });
    // On the real clock this may run before the waiter begins to wait. The event keeps its signal,
    // so the wait succeeds in either order, and woken is read only after the join.
    event.Set();
    host::ClockJoinThread(waiter);
    EXPECT_TRUE(woken);
}

}  // namespace
