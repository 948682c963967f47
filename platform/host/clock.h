// The host clock: every timer, wait and device of the layer keeps time here.
// On the real clock waits are real waits. On the virtual clock the threads
// that the layer knows ("clock threads") run one at a time, and time jumps to
// the next deadline whenever every clock thread is waiting, so a run is as
// fast as the machine allows and gives the same results every time.
//
// Contract: a thread that waits on the clock must be a clock thread: the main
// thread is one from ClockStart, the others are made by ClockStartThread. A
// clock thread must not block on anything but ClockEvent, ClockSleepUntil and
// ClockJoinThread while another clock thread may need to run; locks that are
// held across a clock wait must be ClockMutex.
#pragma once

#include <stdint.h>

#include <functional>
#include <thread>

namespace host {

enum class ClockKind { real, virtual_ };

// Starts the clock and makes the calling thread a clock thread. Host time
// starts at 0.
void ClockStart(ClockKind kind);
void ClockStop();
ClockKind CurrentClockKind();
// The machine's steady clock (CLOCK_MONOTONIC) at host time 0, in
// microseconds: it puts the host's times on the same line as other
// programs' (a sound server's) on the real clock.
int64_t ClockStartSteadyUs();

// Host time in microseconds since ClockStart.
int64_t ClockNowUs();
inline int64_t ClockNowMs() {
    return ClockNowUs() / 1000;
}
void ClockSleepUntil(int64_t deadlineUs);
inline void ClockSleepFor(int64_t us) {
    ClockSleepUntil(ClockNowUs() + us);
}

constexpr int64_t kClockForever = INT64_MAX;

// An event that one or more clock threads wait for. Set wakes every waiter and
// stays set until a waiter takes it (auto-reset: a successful wait clears it).
// Set may be called from any thread, clock thread or not.
class ClockEvent {
public:
    ClockEvent();
    ~ClockEvent();
    ClockEvent(const ClockEvent&) = delete;
    ClockEvent& operator=(const ClockEvent&) = delete;

    void Set();
    // True when the event was set before the deadline (and is now cleared).
    bool WaitUntil(int64_t deadlineUs);

    struct State;
    State* state;
};

// A recursive lock that may be held across a clock wait.
class ClockMutex {
public:
    ClockMutex();
    ~ClockMutex();
    ClockMutex(const ClockMutex&) = delete;
    ClockMutex& operator=(const ClockMutex&) = delete;
    void Lock();
    bool TryLock();
    void Unlock();

private:
    struct State;
    State* state;
};

// A clock thread. Join it with ClockJoinThread, never with join() directly.
struct ClockThread {
    std::thread thread;
    ClockEvent* finished = nullptr;
};
ClockThread* ClockStartThread(const char* name, std::function<void()> body);
void ClockJoinThread(ClockThread* thread);  // also deletes it

// Called on the virtual clock when every clock thread waits with no deadline
// and nothing else can wake one: the host may deliver input (it returns true)
// or give up (false), which ends the process with a diagnostic.
void ClockSetIdleHandler(std::function<bool()> handler);

// Name of the calling thread for traces and captures ("main", "timer", ...).
const char* ClockThreadName();

}  // namespace host
