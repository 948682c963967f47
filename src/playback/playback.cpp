// The playback clock: the start message starts the sound and one periodic
// timer at the frame period; every tick plays one chunk of sound and shows
// the next picture; the stop ends both, at the last frame or at shutdown.
#include "shell/player.h"

// The timer may be up to this late; the tick keeps to its own schedule.
#define TICK_RESOLUTION_MS 5
// How often the stop looks again whether a tick that outlasted its frame
// period has ended.
#define TICK_END_POLL_MS 1

// The stop lock is made on the window thread before any timer exists, so
// that both threads find it ready.
static void PrepareStopLock() {
    if (!player.stopLockReady) {
        InitializeCriticalSection(&player.stopLock);
        player.stopLockReady = TRUE;
    }
}

// Window thread, on WM_STARTPLAYBACK.
void StartPlayback() {
    PrepareStopLock();
    // A stop that has already run has closed the media, and a second start
    // message would start a second timer: nothing to do for either.
    if (player.stopped || player.frameLockReady) return;

    InitializeCriticalSection(&player.frameLock);
    player.frameLockReady = TRUE;

    // The sound runs far ahead of the device: the lead's chunks hold frames
    // 0 onwards before play starts.
    RefillSoundChunk();
    DecodeFrame(0);
    StartSound();
    if (!PreparePalette(player.outputFormat)) {
        // The display and the sound buffer have been released: no tick may
        // run against them. The window stays until the user ends the program.
        return;
    }
    // The ticks keep time with what is heard: they start once frame 0's
    // sound is, however far ahead of it the device reads.
    WaitUntilSoundHeard();
    // Held while the id is stored: a tick that stops at once (a video of one
    // frame) must find the id of the timer it has to kill.
    EnterCriticalSection(&player.stopLock);
    player.timerId = timeSetEvent(player.framePeriodMs, TICK_RESOLUTION_MS, PlaybackTick, 0, TIME_PERIODIC);
    LeaveCriticalSection(&player.stopLock);
    if (player.timerId == 0 && player.soundBuffer) {
        // Without a timer nothing advances: keep the buffer from looping its
        // first chunk until the stop. ReleaseDirectX releases it.
        player.soundBuffer->Stop();
    }
}

// Timer thread, once per frame period.
void CALLBACK PlaybackTick(UINT timerId, UINT message, DWORD_PTR user, DWORD_PTR reserved1,
                           DWORD_PTR reserved2) {
    InterlockedIncrement(&player.tickRunning);
    if (InterlockedExchange(&player.tickBusy, TRUE)) ReportMessage("4234125");

    player.frameCounter += 1;
    if (player.frameCounter >= player.videoLength) {
        // The stop kills this timer; tickBusy stays set. A stop that is
        // already running must not wait for this tick, which waits for it.
        InterlockedDecrement(&player.tickRunning);
        StopPlayback();
        return;
    }
    // The sound of frame n + 1, then the device's clock held to the ticks.
    RefillSoundChunk();
    CorrectSoundDrift();
    DecodeFrame(player.frameCounter);
    PresentFrame();

    InterlockedExchange(&player.tickBusy, FALSE);
    InterlockedDecrement(&player.tickRunning);
}

// Timer thread at the last frame, window thread at shutdown; the body runs
// once. The second caller waits on stopLock until the first has released the
// sound buffer and closed the media, so that the destroy handler's
// ReleaseDirectX never overlaps them.
void StopPlayback() {
    PrepareStopLock();
    EnterCriticalSection(&player.stopLock);
    if (InterlockedExchange(&player.stopped, TRUE)) {
        LeaveCriticalSection(&player.stopLock);
        return;
    }

    if (player.timerId != 0) {
        timeKillEvent(player.timerId);
        // A tick that is already running has one frame period to finish; one
        // that takes longer (its thread showing a report, a slow decode) is
        // waited for, so that nothing it uses goes away under it.
        Sleep(player.framePeriodMs);
        while (InterlockedCompareExchange(&player.tickRunning, 0, 0) != 0) Sleep(TICK_END_POLL_MS);
        StopSound();
        player.timerId = 0;
    }
    if (player.frameLockReady) {
        DeleteCriticalSection(&player.frameLock);
        player.frameLockReady = FALSE;
    }
    CloseMedia();
    player.frameCounter = 0;
    player.chunkIndex = 0;

    LeaveCriticalSection(&player.stopLock);
}
