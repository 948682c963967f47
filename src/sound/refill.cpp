// The streaming buffer at play time: the refill that keeps the buffer written
// well ahead of the device, and the start and stop of the looping buffer.
// Without a buffer (no device, no audio stream, or a format the device
// refused) each passes the sound over.
//
// A device reads ahead of what it plays: a sound card by a few milliseconds,
// a sound server by up to a quarter of a second, in bursts. What it has read
// is out of the program's reach (past the write cursor), so every chunk must
// be written before the device comes to it, not before it is heard. The
// device reads ahead from the moment it starts, before the program can ask
// how far, so the lead is as long as the buffer allows from the start. A
// device can also start late or stop for a while (a sound server that
// resumes a sink): then the refill waits for it rather than write over
// sound it has not played yet.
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

// Chunks written ahead of the one being heard: every chunk but three, so
// that the silenced chunk after the last one written (a device that plays
// past it, when a stop ends the ticks or a tick comes very late, never hears
// the sound of one buffer earlier) stays one chunk clear of the one being
// heard, whatever the tick's jitter. With two or three chunks the lead is
// one, and with one there is no room for a lead at all.
static DWORD SoundLeadChunks() {
    if (player.framesPerSecond >= 4) return player.framesPerSecond - 3;
    return player.framesPerSecond >= 2 ? 1 : 0;
}

// Whether chunk chunkIndex, and the one after it that is silenced, lie clear
// of the chunk the device plays now. Without a cursor, or with fewer than
// three chunks (where the lead itself fills the buffer), it writes as the
// schedule says.
static BOOL NextChunkIsFree() {
    if (player.framesPerSecond < 3) return TRUE;
    DWORD play = 0;
    if (player.soundBuffer->GetCurrentPosition(&play, NULL) != 0) return TRUE;
    DWORD playing = play / player.chunkBytes;
    if (playing >= player.framesPerSecond) return TRUE;
    DWORD ahead = (player.chunkIndex + player.framesPerSecond - playing) % player.framesPerSecond;
    return ahead >= 1 && ahead <= player.framesPerSecond - 2;
}

// Writes frame soundFrame's sound into chunk chunkIndex, and silence into the
// next chunk when there is room for it, and moves both on.
static void WriteNextChunk() {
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

// At the start (frameCounter 0, nothing played yet) it writes frames 0 to
// the lead's end; each tick after that writes the one frame that keeps the
// lead whole, or, behind a device that has fallen behind, what it has made
// room for.
void RefillSoundChunk() {
    if (!player.soundBuffer || !player.audioStream || !player.audioFormat) return;
    ULONGLONG end = (ULONGLONG)player.frameCounter + SoundLeadChunks();
    while ((ULONGLONG)player.soundFrame <= end) {
        if (player.frameCounter > 0 && !NextChunkIsFree()) return;
        WriteNextChunk();
    }
}

// How long the start waits at most for the device to be heard: sound
// servers resume a sleeping sink in well under that, and one whose sink
// rendered ahead while idle plays that out first (up to two seconds) and
// then takes the stream's latency (a quarter of a second at the most a
// desktop sets); a device that takes longer is taken not to sound at all,
// and the picture goes on without it.
#define SOUND_START_WAIT_MS 4000

// Called right after Play, before the timer starts: waits until the device
// has begun to be heard (the play cursor leaves the buffer's start), so that
// the first tick comes one frame period after frame 0's sound is first heard,
// however long the device's output takes. What is left, up to the poll's
// millisecond, the drift correction takes up.
void WaitUntilSoundHeard() {
    if (!player.soundBuffer) return;
    for (DWORD waited = 0; waited < SOUND_START_WAIT_MS; waited++) {
        DWORD play = 0;
        if (player.soundBuffer->GetCurrentPosition(&play, NULL) != 0 || play != 0) return;
        Sleep(1);
    }
}

// Called right after the lead has been filled, so play starts at the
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
