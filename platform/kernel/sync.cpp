// The kernel's critical section, Sleep, tick count and interlocked
// operations, all on the host clock: a critical section is a clock lock, so
// it may be held across Sleep on the virtual clock too.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include "host/clock.h"
#include "support/trace.h"

namespace kernel {
namespace {

// A distinct address per thread names the owner of a critical section.
thread_local char threadMark;
HANDLE CurrentThreadMark() {
    return &threadMark;
}

host::ClockMutex* LockOf(LPCRITICAL_SECTION lock, const char* call) {
    auto* mutex = lock ? static_cast<host::ClockMutex*>(lock->LockImplementation) : nullptr;
    if (!mutex) {
        // The platform would crash somewhere later; stopping here says why.
        fprintf(stderr, "velmora: %s on a critical section that is not initialised\n", call);
        abort();
    }
    return mutex;
}

HANDLE Owner(LPCRITICAL_SECTION lock) {
    return __atomic_load_n(&lock->OwningThread, __ATOMIC_RELAXED);
}

}  // namespace
}  // namespace kernel

extern "C" void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lock) {
    TRACE("kernel", "InitializeCriticalSection(%p)", (void*)lock);
    lock->LockImplementation = new host::ClockMutex;
    lock->LockCount = -1;
    lock->RecursionCount = 0;
    lock->OwningThread = nullptr;
    lock->LockSemaphore = nullptr;
    lock->SpinCount = 0;
}

extern "C" void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lock) {
    host::ClockMutex* mutex = kernel::LockOf(lock, "EnterCriticalSection");
    mutex->Lock();
    lock->RecursionCount++;
    __atomic_store_n(&lock->OwningThread, kernel::CurrentThreadMark(), __ATOMIC_RELAXED);
}

extern "C" void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lock) {
    host::ClockMutex* mutex = kernel::LockOf(lock, "LeaveCriticalSection");
    if (kernel::Owner(lock) != kernel::CurrentThreadMark()) {
        fprintf(stderr, "velmora: LeaveCriticalSection by a thread that does not hold it\n");
        abort();
    }
    if (--lock->RecursionCount == 0) __atomic_store_n(&lock->OwningThread, nullptr, __ATOMIC_RELAXED);
    mutex->Unlock();
}

extern "C" void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lock) {
    TRACE("kernel", "DeleteCriticalSection(%p)", (void*)lock);
    host::ClockMutex* mutex = kernel::LockOf(lock, "DeleteCriticalSection");
    HANDLE owner = kernel::Owner(lock);
    if (owner && owner != kernel::CurrentThreadMark()) {
        fprintf(stderr, "velmora: DeleteCriticalSection while another thread holds it\n");
        abort();
    }
    lock->LockImplementation = nullptr;
    lock->OwningThread = nullptr;
    lock->RecursionCount = 0;
    delete mutex;
}

extern "C" void WINAPI Sleep(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        host::ClockSleepUntil(host::kClockForever);
        return;
    }
    // Sleep(0) gives the rest of the time slice to any thread that can run.
    host::ClockSleepFor((int64_t)milliseconds * 1000);
}

extern "C" DWORD WINAPI GetTickCount(void) {
    return (DWORD)host::ClockNowMs();
}

extern "C" LONG WINAPI InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

extern "C" LONG WINAPI InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

extern "C" LONG WINAPI InterlockedIncrement(LONG volatile* target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}

extern "C" LONG WINAPI InterlockedDecrement(LONG volatile* target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
