// Decoding one frame on request into decodedFrame, and closing every media
// object and heap block of the run at the stop.
#include <stdlib.h>

#include "shell/player.h"

// Called with 0 at the start of playback and then with every tick's frame
// counter; frames before the sound's lead (frameDelay) and past the end are
// skipped and the last picture stays.
void DecodeFrame(DWORD frameNumber) {
    LONG k = (LONG)(frameNumber - player.frameDelay);
    if (k < 0 || (DWORD)k >= player.videoLength) return;
    if (!player.videoStream || !player.decompressor || !player.compressedFrame || !player.decodedFrame)
        return;
    // Frame numbers count from 0; the stream's samples count from its start.
    AVIStreamRead(player.videoStream, (LONG)(player.videoStart + (DWORD)k), 1, player.compressedFrame,
                  player.compressedFrameSize, NULL, NULL);
    EnterCriticalSection(&player.frameLock);
    ICDecompress(player.decompressor, 0, player.inputFormat, player.compressedFrame, player.outputFormat,
                 player.decodedFrame);
    LeaveCriticalSection(&player.frameLock);
}

void CloseMedia() {
    if (player.videoStream) {
        AVIStreamRelease(player.videoStream);
        player.videoStream = NULL;
    }
    if (player.audioStream) {
        AVIStreamRelease(player.audioStream);
        player.audioStream = NULL;
    }
    if (player.decompressor) {
        ICSendMessage(player.decompressor, ICM_DECOMPRESS_END, 0, 0);
        ICClose(player.decompressor);
        player.decompressor = NULL;
    }
    AVIFileExit();
    free(player.inputFormat);
    player.inputFormat = NULL;
    free(player.outputFormat);
    player.outputFormat = NULL;
    free(player.decodedFrame);
    player.decodedFrame = NULL;
    free(player.compressedFrame);
    player.compressedFrame = NULL;
    free(player.audioFormat);
    player.audioFormat = NULL;
}
