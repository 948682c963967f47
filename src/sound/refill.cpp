// The streaming buffer at play time: one chunk refilled per tick, and the
// start and stop of the looping buffer. Without a buffer (no device, no
// audio stream, or a format the device refused) each passes the sound over.
#include <string.h>

#include "shell/player.h"

void RefillSoundChunk() {
    if (!player.soundBuffer || !player.audioStream) return;
    LPVOID first = NULL;
    LPVOID second = NULL;
    DWORD firstBytes = 0;
    DWORD secondBytes = 0;
    HRESULT result = player.soundBuffer->Lock(player.chunkBytes * player.chunkIndex, player.chunkBytes,
                                              &first, &firstBytes, &second, &secondBytes, 0);
    if (result == DSERR_BUFFERLOST) {
        player.soundBuffer->Restore();
        ReportMessage("351532524");
    }
    if (result == 0) {
        if (second != NULL) ReportMessage("23423424");
        // The stream is read in samples of one block each: a chunk of whole
        // blocks is the sound of frame n from sample n * chunkSamples on.
        DWORD block = player.audioFormat->nBlockAlign ? player.audioFormat->nBlockAlign : 1;
        DWORD chunkSamples = player.chunkBytes / block;
        ULONGLONG start = (ULONGLONG)chunkSamples * player.frameCounter;
        if (start > 0x7FFFFFFF) start = 0x7FFFFFFF;
        // Sample numbers begin at the stream's start: what comes before it is
        // silence, not a failed read.
        LONG streamStart = AVIStreamStart(player.audioStream);
        DWORD before = 0;
        if (streamStart > 0 && start < (ULONGLONG)streamStart) {
            ULONGLONG missing = (ULONGLONG)streamStart - start;
            before = missing < chunkSamples ? (DWORD)missing : chunkSamples;
            start += before;
        }
        DWORD skipped = before * block;
        LONG bytesRead = 0;
        if (before < chunkSamples &&
            AVIStreamRead(player.audioStream, (LONG)start, (LONG)(chunkSamples - before),
                          (BYTE*)first + skipped, (LONG)(player.chunkBytes - skipped), &bytesRead,
                          NULL) != 0) {
            ReportMessage("351532523");
            bytesRead = 0;
        }
        // What the stream did not give (before its start, past its end, or a
        // failed read) is silence, not the sound of one buffer earlier.
        BYTE silence = player.audioFormat->wBitsPerSample == 8 ? 0x80 : 0;
        if (bytesRead < 0) bytesRead = 0;
        DWORD filled = skipped + (DWORD)bytesRead;
        memset(first, silence, skipped < firstBytes ? skipped : firstBytes);
        if (filled < firstBytes) memset((BYTE*)first + filled, silence, firstBytes - filled);
        player.soundBuffer->Unlock(first, firstBytes, second, secondBytes);
    }
    player.chunkIndex = (player.chunkIndex + 1) % player.framesPerSecond;
}

void StartSound() {
    if (player.soundBuffer) player.soundBuffer->Play(0, 0, DSBPLAY_LOOPING);
}

void StopSound() {
    if (!player.soundBuffer) return;
    player.soundBuffer->Stop();
    player.soundBuffer->Release();
    player.soundBuffer = NULL;
}
