// The streaming buffer at play time: one chunk refilled per tick, one chunk
// ahead of the device, and the start and stop of the looping buffer. Without
// a buffer (no device, no audio stream, or a format the device refused) each
// passes the sound over.
#include <string.h>

#include "shell/player.h"

// The first sample of frame `frame`'s sound: frame x samplesPerSec x
// videoScale / videoRate, exact, so that no rounding builds up over a long
// file. Stream positions are 32-bit; later samples read as past the end.
static LONG FrameStartSample(DWORD frame) {
    ULONGLONG q = (ULONGLONG)frame * player.audioFormat->nSamplesPerSec;  // below 2^49
    ULONGLONG rate = player.videoRate;
    // (q / rate) * scale + (q % rate) * scale / rate: no product passes 2^64.
    ULONGLONG whole = q / rate;
    if (whole > 0x7FFFFFFF) return 0x7FFFFFFF;
    ULONGLONG start = whole * player.videoScale + (q % rate) * player.videoScale / rate;
    return start > 0x7FFFFFFF ? 0x7FFFFFFF : (LONG)start;
}

// Writes the sound of `frame` into the chunk at `first`: whole blocks from
// its first sample, silence for what the stream does not give.
static void ReadFrameSound(DWORD frame, BYTE* first, DWORD chunkBytes, BYTE silence) {
    DWORD block = player.audioFormat->nBlockAlign ? player.audioFormat->nBlockAlign : 1;
    DWORD chunkSamples = chunkBytes / block;
    LONG start = FrameStartSample(frame);
    // Sample numbers begin at the stream's start: what comes before it is
    // silence, not a failed read.
    LONG streamStart = AVIStreamStart(player.audioStream);
    DWORD before = 0;
    if (streamStart > start) {
        ULONGLONG missing = (ULONGLONG)((LONGLONG)streamStart - start);
        before = missing < chunkSamples ? (DWORD)missing : chunkSamples;
        start += (LONG)before;
    }
    DWORD skipped = before * block;
    LONG bytesRead = 0;
    if (before < chunkSamples &&
        AVIStreamRead(player.audioStream, start, (LONG)(chunkSamples - before), first + skipped,
                      (LONG)(chunkBytes - skipped), &bytesRead, NULL) != 0) {
        ReportMessage("351532523");
        bytesRead = 0;
    }
    // What the stream did not give (before its start, past its end, or a
    // failed read) is silence, not the sound of one buffer earlier.
    if (bytesRead < 0) bytesRead = 0;
    DWORD filled = skipped + (DWORD)bytesRead;
    memset(first, silence, skipped);
    if (filled < chunkBytes) memset(first + filled, silence, chunkBytes - filled);
}

void RefillSoundChunk() {
    if (!player.soundBuffer || !player.audioStream || !player.audioFormat) return;
    // A chunk whose sound is still to be heard is never written over: with
    // one chunk (fewer than two frames a second) there is no room for a
    // lead, and the start's second refill waits for tick 1 instead.
    if ((ULONGLONG)player.soundFrame >= (ULONGLONG)player.frameCounter + player.framesPerSecond) return;
    // The chunk after this one is silenced too, so that the device never
    // hears the sound of one buffer earlier: not when a stop ends the ticks
    // (at the last frame or on a key, the device plays on a little past the
    // last chunk written), nor when a tick comes late. With fewer than three
    // chunks that chunk is the one playing.
    DWORD lockBytes = player.framesPerSecond >= 3 ? 2 * player.chunkBytes : player.chunkBytes;
    LPVOID first = NULL;
    LPVOID second = NULL;
    DWORD firstBytes = 0;
    DWORD secondBytes = 0;
    HRESULT result = player.soundBuffer->Lock(player.chunkBytes * player.chunkIndex, lockBytes, &first,
                                              &firstBytes, &second, &secondBytes, 0);
    if (result == DSERR_BUFFERLOST) {
        player.soundBuffer->Restore();
        ReportMessage("351532524");
    }
    if (result == 0) {
        // A buffer of whole chunks never splits a chunk; only the silenced
        // one after the last chunk goes on at the buffer's start.
        if (firstBytes < player.chunkBytes) ReportMessage("23423424");
        BYTE silence = player.audioFormat->wBitsPerSample == 8 ? 0x80 : 0;
        DWORD chunk = firstBytes < player.chunkBytes ? firstBytes : player.chunkBytes;
        ReadFrameSound(player.soundFrame, (BYTE*)first, chunk, silence);
        memset((BYTE*)first + chunk, silence, firstBytes - chunk);
        if (second) memset(second, silence, secondBytes);
        player.soundBuffer->Unlock(first, firstBytes, second, secondBytes);
    }
    // The next refill writes the next chunk with the next frame, whether or
    // not this one was written.
    player.chunkIndex = (player.chunkIndex + 1) % player.framesPerSecond;
    player.soundFrame += 1;
}

// Called right after chunks 0 and 1 have been filled, so play starts at the
// beginning of chunk 0. The frequency is trimmed first so that one chunk
// lasts exactly the timer's whole-millisecond period: the pitch moves by the
// period's rounding (0.5 % at 15 frames a second, 1 % at 30), and the device
// and the timer keep together from the first tick.
void StartSound() {
    if (!player.soundBuffer) return;
    player.soundFrequency = 0;
    DWORD block = player.audioFormat->nBlockAlign ? player.audioFormat->nBlockAlign : 1;
    ULONGLONG chunkSamples = player.chunkBytes / block;
    if (player.framePeriodMs && chunkSamples) {
        ULONGLONG frequency = (chunkSamples * 1000 + player.framePeriodMs / 2) / player.framePeriodMs;
        if (frequency < DSBFREQUENCY_MIN) frequency = DSBFREQUENCY_MIN;
        if (frequency > DSBFREQUENCY_MAX) frequency = DSBFREQUENCY_MAX;
        if (frequency == player.audioFormat->nSamplesPerSec ||
            player.soundBuffer->SetFrequency((DWORD)frequency) == 0)
            player.soundFrequency = (DWORD)frequency;
    }
    player.soundBuffer->Play(0, 0, DSBPLAY_LOOPING);
}

void StopSound() {
    if (!player.soundBuffer) return;
    player.soundBuffer->Stop();
    player.soundBuffer->Release();
    player.soundBuffer = NULL;
}
