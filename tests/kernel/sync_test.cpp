// The kernel's critical section, Sleep, tick count and interlocked calls:
// exclusion across a Sleep on the virtual clock, recursion, misuse stopped
// with a diagnostic, exact sleeps, and atomic updates under real threads.
#include <windows.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"

namespace {

// Shared by the tests below, so each one that uses it clears it first. It has no lock of its own:
// two threads must not call Note at the same moment.
std::vector<std::string> events;
// Adds the virtual time in milliseconds, as in "a in@0", so that one comparison checks both order
// and timing.
void Note(const std::string& what) {
    events.push_back(what + "@" + std::to_string(host::ClockNowMs()));
}

TEST(CriticalSection, KeepsOtherThreadsOutWhileItsHolderSleeps) {
    host::ClockStart(host::ClockKind::virtual_);
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    events.clear();
    // The lambda holds `lock` by reference, so both threads must be joined before the section is
    // deleted or goes out of scope.
    auto worker = [&lock](const char* name, DWORD startMs) {
        return host::ClockStartThread(name, [&lock, name, startMs] {
            Sleep(startMs);
            for (int round = 0; round < 2; round++) {
                EnterCriticalSection(&lock);
                Note(std::string(name) + " in");
                Sleep(10);
                Note(std::string(name) + " out");
                LeaveCriticalSection(&lock);
                // Steps back for 1 ms so that the waiting thread gets its turn. Thread a leaves at
                // 10 and asks again at 11, by which time b is in until 20.
                Sleep(1);
            }
        });
    };
    host::ClockThread* a = worker("a", 0);
    host::ClockThread* b = worker("b", 3);
    host::ClockJoinThread(a);
    host::ClockJoinThread(b);
    DeleteCriticalSection(&lock);
    // b asks at 3 but gets in at 10, when a leaves. The two then alternate in turns of 10 ms,
    // without a gap or an overlap.
    EXPECT_EQ(events, (std::vector<std::string>{"a in@0", "a out@10", "b in@10", "b out@20", "a in@20",
                                                "a out@30", "b in@30", "b out@40"}));
}

TEST(CriticalSection, IsRecursiveForItsOwner) {
    host::ClockStart(host::ClockKind::virtual_);
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    events.clear();
    EnterCriticalSection(&lock);
    EnterCriticalSection(&lock);
    EXPECT_EQ(lock.RecursionCount, 2);
    // Starts while the section is held twice, so its Enter has to wait until both holds are given
    // up.
    host::ClockThread* other = host::ClockStartThread("other", [&lock] {
        EnterCriticalSection(&lock);
        Note("other in");
        LeaveCriticalSection(&lock);
    });
    Sleep(5);
    // Takes the count from 2 to 1. If this already freed the section, the other thread would note
    // "other in@5".
    LeaveCriticalSection(&lock);
    Sleep(5);  // still held once
    // Noted before the last Leave, so it comes ahead of the other thread's note even though both
    // carry the time 10.
    Note("main leaves");
    LeaveCriticalSection(&lock);
    host::ClockJoinThread(other);
    EXPECT_EQ(events, (std::vector<std::string>{"main leaves@10", "other in@10"}));
    DeleteCriticalSection(&lock);
    EXPECT_EQ(lock.LockImplementation, nullptr);
}

TEST(CriticalSectionDeathTest, MisuseStopsWithADiagnostic) {
    // In this style the child process runs the test program anew up to the death test, instead of
    // going on from a bare fork, which is unreliable once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*misuse)();
        // Matched as a regular expression against what the child writes to standard error.
        const char* message;
    };
    const Case cases[] = {
        {"enter after delete",
         [] {
             CRITICAL_SECTION lock;
             InitializeCriticalSection(&lock);
             DeleteCriticalSection(&lock);
             EnterCriticalSection(&lock);
         },
         "EnterCriticalSection on a critical section that is not initialised"},
        {"leave by a thread that does not hold it",
         [] {
             CRITICAL_SECTION lock;
             InitializeCriticalSection(&lock);
             // Nobody holds the section here; leaving it without having entered counts as misuse
             // too.
             LeaveCriticalSection(&lock);
         },
         "LeaveCriticalSection by a thread that does not hold it"},
        {"delete while another thread holds it",
         [] {
             CRITICAL_SECTION lock;
             InitializeCriticalSection(&lock);
             host::ClockThread* holder = host::ClockStartThread("holder", [&lock] {
                 EnterCriticalSection(&lock);
                 Sleep(100);
             });
             // Lets the holder get in. It keeps the section until 100 ms have passed, so the
             // delete at 1 ms finds it held.
             Sleep(1);
             DeleteCriticalSection(&lock);
             host::ClockJoinThread(holder);
         },
         "DeleteCriticalSection while another thread holds it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                host::ClockStart(host::ClockKind::virtual_);
                c.misuse();
            },
            c.message);
    }
}

TEST(Sleep, WaitsExactlyItsTimeOnTheVirtualClock) {
    host::ClockStart(host::ClockKind::virtual_);
    // Zero comes last and must not move the clock at all.
    for (DWORD ms : {1u, 67u, 1000u, 0u}) {
        SCOPED_TRACE(ms);
        DWORD before = GetTickCount();
        Sleep(ms);
        // Unsigned subtraction gives the right span even if the tick count wraps in between.
        EXPECT_EQ(GetTickCount() - before, ms);
        EXPECT_EQ(GetTickCount(), timeGetTime());
    }
}

TEST(Sleep, ZeroLetsAReadyThreadRunFirst) {
    host::ClockStart(host::ClockKind::virtual_);
    events.clear();
    host::ClockThread* other = host::ClockStartThread("other", [] { Note("other"); });
    // Gives up the turn without moving the clock. Both notes therefore carry time 0, and just
    // their order shows who ran first.
    Sleep(0);
    Note("main");
    host::ClockJoinThread(other);
    EXPECT_EQ(events, (std::vector<std::string>{"other@0", "main@0"}));
}

TEST(Sleep, InfiniteNeverReturnsOnItsOwn) {
    // On the virtual clock a thread that sleeps for ever while nothing else can
    // run leaves only the idle handler, which here gives up.
    host::ClockStart(host::ClockKind::virtual_);
    host::ClockSetIdleHandler([] { return false; });
    // The child must end by itself with status 3 and print the message; death by a signal would
    // not pass.
    EXPECT_EXIT(Sleep(INFINITE), testing::ExitedWithCode(3), "nothing can wake one");
}

TEST(Interlocked, EachCallReturnsWhatThePlatformSays) {
    // `returned` and `after` are checked separately because the calls differ: exchange on 5
    // returns the old 5 and leaves 7, while increment on -1 returns the new 0.
    struct Case {
        const char* name;
        LONG start;
        LONG (*call)(LONG volatile*);
        LONG returned;
        LONG after;
    };
    const Case cases[] = {
        {"exchange returns the old value", 5, [](LONG volatile* v) { return InterlockedExchange(v, 7); }, 5,
         7},
        {"compare-exchange on a match", 3,
         [](LONG volatile* v) { return InterlockedCompareExchange(v, 9, 3); }, 3, 9},
        {"compare-exchange on a mismatch", 4,
         [](LONG volatile* v) { return InterlockedCompareExchange(v, 9, 3); }, 4, 4},
        {"increment returns the new value", -1, [](LONG volatile* v) { return InterlockedIncrement(v); }, 0,
         0},
        {"decrement returns the new value", 0, [](LONG volatile* v) { return InterlockedDecrement(v); }, -1,
         -1},
        {"increment wraps", INT32_MAX, [](LONG volatile* v) { return InterlockedIncrement(v); }, INT32_MIN,
         INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh variable for each case, so no result carries over to the next.
        LONG volatile value = c.start;
        EXPECT_EQ(c.call(&value), c.returned);
        EXPECT_EQ(value, c.after);
    }
}

TEST(Interlocked, UpdatesFromManyThreadsAreNeverLost) {
    constexpr int kThreads = 8, kRounds = 100000;
    LONG volatile counter = 0, claimed = 0, winners = 0;
    // Real threads, not clock threads, so that the calls can truly overlap.
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&] {
            // The first thread to swap in 1 gets 0 back and counts itself as winner; the other
            // seven get 1.
            if (InterlockedExchange(&claimed, 1) == 0) InterlockedIncrement(&winners);
            // Up, down, up: each round adds 1 net, so 8 threads of 100000 rounds must end at
            // 800000. A single lost update would change the sum.
            for (int r = 0; r < kRounds; r++) {
                InterlockedIncrement(&counter);
                InterlockedDecrement(&counter);
                InterlockedIncrement(&counter);
            }
        });
    // The threads use the counters by reference, so they must all have ended before the values are
    // read.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_EQ(winners, 1);
}

}  // namespace
