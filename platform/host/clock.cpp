// The host clock, real or virtual. See clock.h for the contract; the virtual
// clock is a small cooperative scheduler: exactly one clock thread holds the
// baton and runs, all others wait in a ClockEvent, a sleep or a join.
#include "host/clock.h"

#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace host {
namespace {

struct ClockThreadState {
    const char* name = "main";
    // Counts the times this thread was given the baton; it sleeps on the
    // count's futex until the count moves.
    std::atomic<uint32_t> handOvers{0};
    bool waiting = false;
    bool ready = false;     // may run: its event was set or its deadline reached
    uint64_t readySeq = 0;  // order in which waiting threads became ready
    ClockEvent::State* event = nullptr;
    int64_t deadline = kClockForever;
    bool woken = false;  // the event (not the deadline) ended the wait
};

ClockKind kind = ClockKind::real;
std::chrono::steady_clock::time_point realStart;

// Virtual clock state, all under `scheduler`.
std::mutex scheduler;
std::atomic<int64_t> virtualNow{0};
std::vector<ClockThreadState*> threads;  // in registration order
ClockThreadState* running = nullptr;
uint64_t readySeq = 0;
std::function<bool()> idleHandler;
// The states of clock threads that ended, kept to be used again: the thread
// that handed one the baton may still be waking it after it ran to its end.
// Never destroyed, so that they stay reachable to the end of the process.
std::vector<ClockThreadState*>& retired = *new std::vector<ClockThreadState*>;

thread_local ClockThreadState* self = nullptr;
thread_local const char* threadName = "main";

}  // namespace

struct ClockEvent::State {
    bool signalled = false;
    // Real clock only.
    std::mutex mutex;
    std::condition_variable changed;
};

namespace {

void MarkReady(ClockThreadState* t) {
    if (!t->ready) {
        t->ready = true;
        t->readySeq = ++readySeq;
    }
}

// Hands the baton to the next thread. Returns false when no thread can run and
// none has a deadline. Called with `scheduler` held and no baton holder.
bool Dispatch() {
    int64_t now = virtualNow.load();
    for (ClockThreadState* t : threads)
        if (t->waiting && t->deadline <= now) MarkReady(t);
    ClockThreadState* next = nullptr;
    for (ClockThreadState* t : threads)
        if (t->waiting && t->ready && (!next || t->readySeq < next->readySeq)) next = t;
    if (!next) {
        int64_t earliest = kClockForever;
        for (ClockThreadState* t : threads)
            if (t->waiting) earliest = std::min(earliest, t->deadline);
        if (earliest == kClockForever) return false;
        virtualNow.store(earliest);
        for (ClockThreadState* t : threads)
            if (t->waiting && t->deadline <= earliest) MarkReady(t);
        for (ClockThreadState* t : threads)
            if (t->waiting && t->ready && (!next || t->readySeq < next->readySeq)) next = t;
    }
    running = next;
    return true;
}

// Wakes `chosen` (from Dispatch) once the scheduler is released: woken
// under the lock, it would wake only to wait for the lock again, a second
// trip through the kernel on every hand-over.
void Wake(ClockThreadState* chosen) {
    if (!chosen || chosen == self) return;
    chosen->handOvers.fetch_add(1);
    syscall(SYS_futex, &chosen->handOvers, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Waits until `me` holds the baton. Called with `scheduler` held through
// `lock`; returns with it held. `chosen` is woken once the lock is let go.
void AwaitBaton(std::unique_lock<std::mutex>& lock, ClockThreadState* me, ClockThreadState* chosen) {
    while (running != me) {
        uint32_t seen = me->handOvers.load();
        lock.unlock();
        Wake(chosen);
        chosen = nullptr;
        // Returns at once when the count moved since it was read.
        syscall(SYS_futex, &me->handOvers, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        lock.lock();
    }
}

// Only clock threads may wait or hold clock locks on the virtual clock: any
// other thread would run beside the baton holder.
void RequireClockThread(const char* what) {
    if (!self) {
        fprintf(stderr, "velmora: virtual clock: a thread that is not a clock thread %s\n", what);
        abort();
    }
}

// Hands the baton on, asking the host for input for as long as no clock
// thread can run. Called with `scheduler` held through `lock` and no baton
// holder; returns with someone chosen to run, the thread to wake once the
// lock is let go (none when the host's input woke it already).
ClockThreadState* DispatchOrIdle(std::unique_lock<std::mutex>& lock) {
    while (!Dispatch()) {
        // Every clock thread waits forever: ask the host for input.
        std::function<bool()> handler = idleHandler;
        lock.unlock();
        bool delivered = handler && handler();
        lock.lock();
        if (running) return nullptr;  // the handler's input woke someone
        if (!delivered) {
            fprintf(stderr, "velmora: virtual clock: every thread waits and nothing can wake one\n");
            fflush(stderr);
            _Exit(3);
        }
    }
    return running;
}

// Gives up the baton until this thread is chosen again. Returns true when its
// event woke it. Called with `scheduler` held through `lock`.
bool YieldBaton(std::unique_lock<std::mutex>& lock) {
    RequireClockThread("waits");
    ClockThreadState* me = self;
    me->waiting = true;
    me->woken = false;
    running = nullptr;
    ClockThreadState* chosen = DispatchOrIdle(lock);
    AwaitBaton(lock, me, chosen);
    me->waiting = false;
    me->ready = false;
    me->event = nullptr;
    me->deadline = kClockForever;
    return me->woken;
}

}  // namespace

void ClockStart(ClockKind k) {
    kind = k;
    realStart = std::chrono::steady_clock::now();
    virtualNow.store(0);
    if (kind == ClockKind::virtual_) {
        std::lock_guard<std::mutex> guard(scheduler);
        self = new ClockThreadState();
        threads.push_back(self);
        running = self;
    }
}

void ClockStop() {
    if (kind == ClockKind::virtual_) {
        std::lock_guard<std::mutex> guard(scheduler);
        threads.erase(std::remove(threads.begin(), threads.end(), self), threads.end());
    }
}

ClockKind CurrentClockKind() {
    return kind;
}

int64_t ClockStartSteadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(realStart.time_since_epoch()).count();
}

int64_t ClockNowUs() {
    if (kind == ClockKind::virtual_) return virtualNow.load();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - realStart)
        .count();
}

void ClockSleepUntil(int64_t deadlineUs) {
    if (kind == ClockKind::real) {
        // Sleeping to the absolute time keeps a series of sleeps free of drift.
        if (deadlineUs == kClockForever) {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
        }
        if (deadlineUs <= ClockNowUs()) {
            std::this_thread::yield();
            return;
        }
        std::this_thread::sleep_until(realStart + std::chrono::microseconds(deadlineUs));
        return;
    }
    RequireClockThread("sleeps");
    std::unique_lock<std::mutex> lock(scheduler);
    self->event = nullptr;
    self->deadline = deadlineUs;
    YieldBaton(lock);
}

ClockEvent::ClockEvent() : state(new State) {}
ClockEvent::~ClockEvent() {
    delete state;
}

void ClockEvent::Set() {
    if (kind == ClockKind::real) {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->signalled = true;
        state->changed.notify_all();
        return;
    }
    std::unique_lock<std::mutex> lock(scheduler);
    state->signalled = true;
    for (ClockThreadState* t : threads)
        if (t->waiting && t->event == state) {
            t->woken = true;
            MarkReady(t);
        }
    if (running || threads.empty() || !Dispatch()) return;
    ClockThreadState* chosen = running;
    lock.unlock();
    Wake(chosen);
}

bool ClockEvent::WaitUntil(int64_t deadlineUs) {
    if (kind == ClockKind::real) {
        std::unique_lock<std::mutex> lock(state->mutex);
        auto isSet = [this] { return state->signalled; };
        if (deadlineUs == kClockForever) {
            state->changed.wait(lock, isSet);
        } else {
            auto until = realStart + std::chrono::microseconds(deadlineUs);
            if (!state->changed.wait_until(lock, until, isSet)) return false;
        }
        state->signalled = false;
        return true;
    }
    std::unique_lock<std::mutex> lock(scheduler);
    if (state->signalled) {
        state->signalled = false;
        return true;
    }
    self->event = state;
    self->deadline = deadlineUs;
    if (!YieldBaton(lock)) return false;
    state->signalled = false;
    return true;
}

struct ClockMutex::State {
    std::recursive_mutex real;
    // Virtual clock: ownership is tracked here and waiters wait on `released`.
    std::mutex guard;
    ClockThreadState* owner = nullptr;
    int depth = 0;
    ClockEvent released;
};

ClockMutex::ClockMutex() : state(new State) {}
ClockMutex::~ClockMutex() {
    delete state;
}

bool ClockMutex::TryLock() {
    if (kind == ClockKind::real) return state->real.try_lock();
    RequireClockThread("takes a clock lock");
    std::lock_guard<std::mutex> guard(state->guard);
    if (state->owner && state->owner != self) return false;
    state->owner = self;
    state->depth++;
    return true;
}

void ClockMutex::Lock() {
    if (kind == ClockKind::real) {
        state->real.lock();
        return;
    }
    while (!TryLock()) state->released.WaitUntil(kClockForever);
}

void ClockMutex::Unlock() {
    if (kind == ClockKind::real) {
        state->real.unlock();
        return;
    }
    bool free;
    {
        std::lock_guard<std::mutex> guard(state->guard);
        free = --state->depth == 0;
        if (free) state->owner = nullptr;
    }
    if (free) state->released.Set();
}

ClockThread* ClockStartThread(const char* name, std::function<void()> body) {
    auto* t = new ClockThread;
    t->finished = new ClockEvent;
    ClockEvent* finished = t->finished;
    if (kind == ClockKind::real) {
        t->thread = std::thread([name, body = std::move(body), finished] {
            threadName = name;
            body();
            finished->Set();
        });
        return t;
    }
    ClockThreadState* state;
    {
        std::lock_guard<std::mutex> guard(scheduler);
        if (retired.empty()) {
            state = new ClockThreadState;
        } else {
            state = retired.back();
            retired.pop_back();
            state->ready = false;
            state->event = nullptr;
            state->deadline = kClockForever;
            state->woken = false;
        }
        state->name = name;
        state->waiting = true;
        MarkReady(state);
        threads.push_back(state);
    }
    t->thread = std::thread([state, name, body = std::move(body), finished] {
        threadName = name;
        self = state;
        {
            std::unique_lock<std::mutex> lock(scheduler);
            AwaitBaton(lock, state, nullptr);
            state->waiting = false;
            state->ready = false;
        }
        body();
        std::unique_lock<std::mutex> lock(scheduler);
        threads.erase(std::remove(threads.begin(), threads.end(), state), threads.end());
        finished->state->signalled = true;
        for (ClockThreadState* w : threads)
            if (w->waiting && w->event == finished->state) {
                w->woken = true;
                MarkReady(w);
            }
        running = nullptr;
        // The last waiters may all wait without a deadline: the host is asked
        // for input here, as it would be by a waiting thread.
        ClockThreadState* chosen = threads.empty() ? nullptr : DispatchOrIdle(lock);
        retired.push_back(state);
        lock.unlock();
        Wake(chosen);
    });
    return t;
}

void ClockJoinThread(ClockThread* t) {
    if (!t) return;
    if (kind == ClockKind::virtual_) t->finished->WaitUntil(kClockForever);
    t->thread.join();
    delete t->finished;
    delete t;
}

void ClockSetIdleHandler(std::function<bool()> handler) {
    std::lock_guard<std::mutex> guard(scheduler);
    idleHandler = std::move(handler);
}

const char* ClockThreadName() {
    return threadName;
}

}  // namespace host
