// The audio stream, the chunk plan and the streaming buffer: the buffer is
// at most one second of sound, one chunk of one frame's sound per whole video
// frame per second.
#include <stdlib.h>
#include <string.h>

#include "shell/player.h"

// Where the audio stream starts, in video frames, rounded up; 0 when its
// header gives no time scale.
static DWORD AudioStartInVideoFrames(DWORD audioStart, DWORD audioScale, DWORD audioRate) {
    if (audioScale == 0 || audioRate == 0) return 0;
    // audioStart * audioScale / audioRate seconds, times videoRate / videoScale.
    ULONGLONG numerator = (ULONGLONG)audioStart * audioScale;
    ULONGLONG denominator = (ULONGLONG)audioRate * player.videoScale;
    if (numerator <= ~(ULONGLONG)0 / player.videoRate) {
        numerator *= player.videoRate;
        ULONGLONG frames = numerator / denominator + (numerator % denominator ? 1 : 0);
        return frames > 0xFFFFFFFF ? 0xFFFFFFFF : (DWORD)frames;
    }
    double frames = (double)numerator * player.videoRate / (double)denominator;
    return frames >= 4294967295.0 ? 0xFFFFFFFF : (DWORD)frames + 1;
}

void OpenSoundStream() {
    if (AVIStreamOpenFromFileA(&player.audioStream, player.fileName, streamtypeAUDIO, 0, OF_READ, NULL) !=
        0) {
        player.audioStream = NULL;
        ReportMessage("234234");
    }

    BOOL haveInfo = FALSE;
    if (player.audioStream) {
        if (AVIStreamReadFormat(player.audioStream, 0, NULL, &player.formatSize) != 0)
            ReportMessage("234235");
        // Never fewer bytes than one whole WAVEFORMATEX, so that a short
        // format still reads as zero where it ends.
        LONG bytes = player.formatSize;
        if (bytes < (LONG)sizeof(WAVEFORMATEX)) bytes = sizeof(WAVEFORMATEX);
        player.audioFormat = (WAVEFORMATEX*)calloc(1, bytes);
        if (player.audioFormat &&
            AVIStreamReadFormat(player.audioStream, 0, player.audioFormat, &player.formatSize) != 0)
            ReportMessage("4532452");
        if (AVIStreamInfoA(player.audioStream, &player.streamInfo, sizeof(AVISTREAMINFOA)) != 0)
            ReportMessage("4532453");
        else
            haveInfo = TRUE;
    }

    // The picture waits for the sound when the video stream starts later
    // than the audio stream: the difference of their start times, in whole
    // video frames, never negative.
    DWORD audioStart = 0;
    if (haveInfo)
        audioStart = AudioStartInVideoFrames(player.streamInfo.dwStart, player.streamInfo.dwScale,
                                             player.streamInfo.dwRate);
    player.frameDelay = player.videoStart > audioStart ? player.videoStart - audioStart : 0;

    // One chunk is the sound of one real frame (videoScale / videoRate
    // seconds, not 1 / framesPerSecond: at 29.97 frames a second that would
    // be 3 % too much), in whole blocks, so that every chunk starts on a
    // sample. For whole frame rates it is a frame's share of a second.
    player.chunkBytes = 0;
    player.soundFrame = 0;
    player.soundFrequency = 0;
    if (player.audioFormat && player.framesPerSecond && player.videoRate) {
        DWORD block = player.audioFormat->nBlockAlign ? player.audioFormat->nBlockAlign : 1;
        // A damaged header can claim far more bytes a second than its
        // samples hold (and every tick would then fill a chunk of tens of
        // megabytes); the samples' own figure bounds what a chunk needs.
        ULONGLONG bytesPerSecond = player.audioFormat->nAvgBytesPerSec;
        ULONGLONG sampleBytes = (ULONGLONG)player.audioFormat->nSamplesPerSec * block;
        if (sampleBytes && sampleBytes < bytesPerSecond) bytesPerSecond = sampleBytes;
        ULONGLONG bytes = bytesPerSecond * player.videoScale / player.videoRate;
        // At most nAvgBytesPerSec: a frame lasts no more than a second here.
        player.chunkBytes = (DWORD)(bytes - bytes % block);
    }
    ReportMessage("%d", (int)player.chunkBytes);

    DSBUFFERDESC description;
    memset(&description, 0, sizeof description);
    description.dwSize = sizeof(DSBUFFERDESC1);
    description.dwFlags = DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME;
    description.dwBufferBytes = player.framesPerSecond * player.chunkBytes;
    description.dwReserved = 0;
    description.lpwfxFormat = player.audioFormat;
    if (!player.directSound)
        ReportMessage("234236");
    else if (player.audioFormat)
        player.directSound->CreateSoundBuffer(&description, &player.soundBuffer, NULL);
}
