// The player's one state record and the prototypes of the program, grouped by
// the folder that defines them. Every part of the program reads and writes
// the single instance `player` directly.
#pragma once

#include <windows.h>

#include <commdlg.h>
#include <ddraw.h>
#include <dsound.h>
#include <mmsystem.h>
#include <vfw.h>

// The private message that starts playback once the message loop runs.
#define WM_STARTPLAYBACK (WM_USER + 1)

// OpenVideoStream results besides 0 (the stream is open and the plan made).
#define VIDEO_TOO_LARGE (-1)  // the picture exceeds 800 x 600; the caller reports it
#define VIDEO_REFUSED (-2)    // the file can't be played; the refusal box was shown

struct PlayerState {
    // ---- Window and user interface (shell/)
    HWND mainWindow;
    OPENFILENAMEA openFileName;
    CHAR fileName[260];
    CHAR messageText[256];

    // ---- Media source (media/)
    PAVISTREAM videoStream;
    BITMAPINFOHEADER* inputFormat;
    BITMAPINFOHEADER* outputFormat;
    LONG formatSize;
    AVISTREAMINFOA streamInfo;
    DWORD videoLength;
    HIC decompressor;
    BYTE* compressedFrame;
    LONG compressedFrameSize;
    BYTE* decodedFrame;
    DWORD rowBytes;
    // Bytes from one decoded row to the next: rowBytes rounded up to four, as
    // DIB rows are padded. decodedFrame holds frameStride x height bytes.
    DWORD frameStride;
    DWORD framePeriodMs;
    DWORD framesPerSecond;
    // The video stream's own timing, kept from its information before
    // streamInfo is reused for the audio stream.
    DWORD videoScale;
    DWORD videoRate;
    DWORD videoStart;

    // ---- Sound output (sound/)
    LPDIRECTSOUND directSound;
    PAVISTREAM audioStream;
    WAVEFORMATEX* audioFormat;
    LPDIRECTSOUNDBUFFER soundBuffer;
    DWORD chunkBytes;
    DWORD chunkIndex;
    DWORD frameDelay;
    // The frame whose sound the next refill writes. The buffer runs every
    // chunk but three ahead of the device (one with two or three chunks):
    // the start fills frames 0 to lead, tick n writes frame n + lead (later
    // behind a device that has fallen behind), so chunkIndex always equals
    // soundFrame modulo framesPerSecond.
    DWORD soundFrame;
    // The buffer's frequency that plays one chunk in exactly framePeriodMs
    // (set by StartSound); the drift correction nudges the buffer around it.
    // 0 while there is no such frequency.
    DWORD soundFrequency;

    // ---- Full-screen display (display/)
    LPDIRECTDRAW directDraw;
    LPDIRECTDRAWSURFACE primarySurface;
    LPDIRECTDRAWSURFACE backSurface;
    LPDIRECTDRAWSURFACE offscreenSurface;
    LPDIRECTDRAWPALETTE palette;
    PALETTEENTRY paletteEntries[256];
    LONG videoWidth;
    LONG offscreenHeight;

    // ---- Playback clock (playback/)
    UINT timerId;
    DWORD frameCounter;
    LONG volatile tickBusy;
    LONG volatile stopped;
    CRITICAL_SECTION frameLock;
    BOOL frameLockReady;  // StartPlayback initialised frameLock and no stop has deleted it
    // Ticks at work (outside the stop they may call): the stop waits for
    // them to end before the sound buffer, the frames and frameLock go.
    LONG volatile tickRunning;
    // Held for the whole body of the stop; a second StopPlayback takes it
    // before returning, so it returns only once the first stop has finished.
    CRITICAL_SECTION stopLock;
    BOOL stopLockReady;
};

extern PlayerState player;

// ---- shell/
BOOL InitPlayer(HINSTANCE instance, int showCommand);
LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void ChooseVideoFile();
void ReportMessage(LPCSTR text);
void ReportMessage(LPCSTR format, int number);
// Shows why the chosen file can't be played, in a box owned by mainWindow.
void RefuseVideoFile(LPCSTR reason);

// ---- media/
int OpenVideoStream();
void DecodeFrame(DWORD frameNumber);
void CloseMedia();

// ---- display/
BOOL SetUpDisplay();
BOOL FailDisplaySetup(HWND window);
void ReleaseDirectX();
void ConvertColorTable(const BITMAPINFOHEADER* format);
// FALSE when the display could not be made ready and has been released.
BOOL PreparePalette(const BITMAPINFOHEADER* format);
// Under frameLock: loads the format's colour table into the display when it
// differs from paletteEntries.
void LoadChangedPalette(const BITMAPINFOHEADER* format);
void PresentFrame();

// ---- sound/
void InitSound();
void OpenSoundStream();
void RefillSoundChunk();
void StartSound();
void WaitUntilSoundHeard();
// Timer thread, after the tick's refill: about once a second, brings the
// device's play cursor back to the schedule by a small change of frequency.
void CorrectSoundDrift();
void StopSound();
void ReleaseSound();

// ---- playback/
void StartPlayback();
void CALLBACK PlaybackTick(UINT timerId, UINT message, DWORD_PTR user, DWORD_PTR reserved1,
                           DWORD_PTR reserved2);
void StopPlayback();
