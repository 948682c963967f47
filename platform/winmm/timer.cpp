// The multimedia timer: periodic and one-shot timers whose callbacks all run
// on one timer thread of the host clock, one at a time, so that a run on the
// virtual clock ticks exactly as it would on the real one.
//
// Schedule: tick k of a timer is due at its start + k x its delay. A tick that
// fires late does not move the ticks after it; ticks of a timer that come due
// while its own callback is still running are dropped, and several ticks that
// another callback held up fire once, late, rather than in a burst.
#include <mmsystem.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "host/clock.h"
#include "host/host.h"
#include "support/fault.h"
#include "support/trace.h"
#include "winmm/winmm.h"

namespace winmm {
namespace {

const support::FaultCall kFaultCalls[] = {
    {"timeSetEvent", MMSYSERR_ERROR},
};
const support::FaultRegistration faultRegistration(kFaultCalls);

// The range of delays the platform's timer serves (what its device
// capabilities give as the shortest and longest period).
constexpr UINT kShortestDelayMs = 1;
constexpr UINT kLongestDelayMs = 1000000;

// Flags this timer serves: a function callback, periodic or one-shot, and the
// promise that no callback starts after timeKillEvent (always kept here).
constexpr UINT kTimeKillSynchronous = 0x0100;
constexpr UINT kServedFlags = TIME_PERIODIC | kTimeKillSynchronous;

struct Timer {
    UINT id;
    bool periodic;
    int64_t startUs;   // when timeSetEvent made it
    int64_t periodUs;  // the delay
    int64_t nextTick;  // number of the next tick to fire, from 1
    LPTIMECALLBACK callback;
    DWORD_PTR user;

    int64_t DueUs() const { return startUs + nextTick * periodUs; }
};

// Everything the timers share. Made once and never destroyed, so that the
// timer thread never outlives it at process exit.
struct TimerService {
    std::mutex table;  // guards the fields below; never held across a clock wait
    std::vector<Timer> timers;
    UINT lastId = 0;
    bool quitting = false;
    host::ClockThread* thread = nullptr;
    host::ClockEvent wake;  // the table changed
};

TimerService& Service() {
    static TimerService* service = new TimerService;
    return *service;
}

Timer* FindTimer(TimerService& s, UINT id) {
    for (Timer& t : s.timers)
        if (t.id == id) return &t;
    return nullptr;
}

// The earliest tick of all timers; ties go to the older timer.
Timer* NextDue(TimerService& s) {
    Timer* next = nullptr;
    for (Timer& t : s.timers)
        if (!next || t.DueUs() < next->DueUs()) next = &t;
    return next;
}

int64_t CeilDiv(int64_t a, int64_t b) {
    return a <= 0 ? 0 : (a + b - 1) / b;
}

void RunTimerThread() {
    TimerService& s = Service();
    std::unique_lock<std::mutex> lock(s.table);
    while (!s.quitting) {
        Timer* due = NextDue(s);
        int64_t dueUs = due ? due->DueUs() : host::kClockForever;
        int64_t now = host::ClockNowUs();
        if (now < dueUs) {
            lock.unlock();
            s.wake.WaitUntil(dueUs);
            lock.lock();
            continue;
        }
        // Fire the latest tick that is due; earlier ones that were held up
        // are not fired on top of it.
        Timer fired = *due;
        int64_t latest = std::max(due->nextTick, (now - due->startUs) / due->periodUs);
        if (due->periodic) {
            due->nextTick = latest + 1;
        } else {
            s.timers.erase(s.timers.begin() + (due - s.timers.data()));
        }
        lock.unlock();
        fired.callback(fired.id, 0, fired.user, 0, 0);
        lock.lock();
        // Ticks of this timer that came due while its callback ran are dropped.
        if (Timer* t = FindTimer(s, fired.id)) {
            int64_t end = host::ClockNowUs();
            t->nextTick = std::max(t->nextTick, CeilDiv(end - t->startUs, t->periodUs));
        }
    }
}

void StopTimerThread() {
    TimerService& s = Service();
    host::ClockThread* thread;
    {
        std::lock_guard<std::mutex> guard(s.table);
        thread = s.thread;
        s.thread = nullptr;
        s.quitting = true;
        s.timers.clear();
    }
    s.wake.Set();
    host::ClockJoinThread(thread);
    std::lock_guard<std::mutex> guard(s.table);
    s.quitting = false;
}

}  // namespace

bool TimerAlive() {
    TimerService& s = Service();
    std::lock_guard<std::mutex> guard(s.table);
    return !s.timers.empty();
}

}  // namespace winmm

using winmm::Service;
using winmm::TimerService;

extern "C" MMRESULT WINAPI timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user,
                                        UINT flags) {
    TRACE("winmm", "timeSetEvent(%u, %u, %p, %#lx, %#x)", delay, resolution, (void*)callback,
          (unsigned long)user, flags);
    if (LONG code = support::FaultCheck("timeSetEvent")) {
        WARN("winmm", "timeSetEvent: failing as asked (%ld)", (long)code);
        return 0;
    }
    if (delay < winmm::kShortestDelayMs || delay > winmm::kLongestDelayMs) {
        WARN("winmm", "timeSetEvent: delay %u ms is outside %u..%u", delay, winmm::kShortestDelayMs,
             winmm::kLongestDelayMs);
        return 0;
    }
    if (!callback || (flags & ~winmm::kServedFlags)) {
        WARN("winmm", "timeSetEvent: no callback function, or flags %#x name another kind of callback",
             flags);
        return 0;
    }
    // The resolution only allows the platform to be late by that much; this
    // timer always aims at the exact time, so every resolution is accepted.
    (void)resolution;

    TimerService& s = Service();
    bool startThread;
    UINT id;
    {
        std::lock_guard<std::mutex> guard(s.table);
        do id = ++s.lastId;
        while (id == 0 || winmm::FindTimer(s, id));
        winmm::Timer t;
        t.id = id;
        t.periodic = (flags & TIME_PERIODIC) != 0;
        t.startUs = host::ClockNowUs();
        t.periodUs = (int64_t)delay * 1000;
        t.nextTick = 1;
        t.callback = callback;
        t.user = user;
        s.timers.push_back(t);
        startThread = !s.thread;
        if (startThread) s.thread = host::ClockStartThread("timer", winmm::RunTimerThread);
    }
    if (startThread) host::AtPlatformStop(winmm::StopTimerThread);
    s.wake.Set();
    TRACE("winmm", "timeSetEvent: timer %u", id);
    return id;
}

extern "C" MMRESULT WINAPI timeKillEvent(UINT timerId) {
    TRACE("winmm", "timeKillEvent(%u)", timerId);
    TimerService& s = Service();
    {
        std::lock_guard<std::mutex> guard(s.table);
        winmm::Timer* t = winmm::FindTimer(s, timerId);
        if (!t) {
            WARN("winmm", "timeKillEvent: no timer %u", timerId);
            return MMSYSERR_INVALPARAM;
        }
        s.timers.erase(s.timers.begin() + (t - s.timers.data()));
    }
    s.wake.Set();
    return TIMERR_NOERROR;
}

extern "C" DWORD WINAPI timeGetTime(void) {
    return (DWORD)host::ClockNowMs();
}
