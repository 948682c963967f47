// The drift correction: a sound device's clock runs a little off the
// system's, so a buffer trimmed to the timer still slides away from the
// ticks. About once a second the play cursor is compared with where the
// schedule has it, and the frequency is nudged to bring it back.
#include "shell/player.h"

// How many checks (one a buffer's length, about a second) a correction takes
// to pull the cursor back: more than one, so that a tick that comes late
// once moves the pitch by half as much.
#define DRIFT_PULL_BACK_CHECKS 2
// The largest nudge, in thousandths of the trimmed frequency: 0.1 % is far
// below what anyone hears and corrects a clock 1000 parts per million off.
#define DRIFT_NUDGE_PER_MILLE 1

void CorrectSoundDrift() {
    if (!player.soundBuffer || !player.soundFrequency || !player.framesPerSecond || !player.chunkBytes)
        return;
    // Once per time round the buffer, at the tick that shows chunk 0's frame.
    if (player.frameCounter % player.framesPerSecond != 0) return;
    DWORD play = 0;
    if (player.soundBuffer->GetCurrentPosition(&play, NULL) != 0) return;

    // At tick n the device should be starting frame n's sound: the play
    // cursor is what is heard, and the ticks began when frame 0's was.
    LONGLONG size = (LONGLONG)player.chunkBytes * player.framesPerSecond;
    LONGLONG expected = (LONGLONG)player.chunkBytes * (player.frameCounter % player.framesPerSecond);
    LONGLONG ahead = ((LONGLONG)play - expected) % size;
    if (ahead < 0) ahead += size;
    if (ahead >= size / 2) ahead -= size;
    DWORD block = player.audioFormat->nBlockAlign ? player.audioFormat->nBlockAlign : 1;
    LONGLONG aheadSamples = ahead / (LONGLONG)block;

    // Hearing aheadSamples fewer over the next checks, each a buffer's length
    // of framesPerSecond periods.
    LONGLONG spanMs = (LONGLONG)DRIFT_PULL_BACK_CHECKS * player.framesPerSecond * player.framePeriodMs;
    LONGLONG nudge = spanMs ? -aheadSamples * 1000 / spanMs : 0;
    LONGLONG most = (LONGLONG)player.soundFrequency * DRIFT_NUDGE_PER_MILLE / 1000;
    if (nudge > most) nudge = most;
    if (nudge < -most) nudge = -most;
    DWORD frequency = (DWORD)((LONGLONG)player.soundFrequency + nudge);
    if (frequency < DSBFREQUENCY_MIN) frequency = DSBFREQUENCY_MIN;
    if (frequency > DSBFREQUENCY_MAX) frequency = DSBFREQUENCY_MAX;

    DWORD current = 0;
    if (player.soundBuffer->GetFrequency(&current) == 0 && current == frequency) return;
    player.soundBuffer->SetFrequency(frequency);
}
