// The sound layer's private parts: the objects behind the two interfaces
// (device.cpp, buffer.cpp) and the mixer that plays every buffer into the
// host's sound device (mixer.cpp).
#pragma once

#include <dsound.h>

#include <stdint.h>

#include <memory>
#include <mutex>
#include <vector>

#include "host/sound.h"

namespace dsound {

// The mixer's side of one buffer: the bytes it plays and where it plays them.
// The fields before `samples` are fixed when the buffer is made; `samples`
// and every field after it are the mixer's, under the mixer's lock.
struct Voice {
    int id = 0;                  // for traces and the device's log
    host::SoundFormat format{};  // the buffer's format at its original frequency
    int blockAlign = 0;
    uint32_t frames = 0;  // length of the buffer in frames
    bool controlsFrequency = false;
    std::vector<uint8_t> samples;  // what the device hears: the bytes committed by Unlock

    DWORD frequency = 0;
    bool playing = false;
    bool looping = false;
    // The next frame to mix, 32.32 fixed point (the fraction is the
    // resampler's phase). This is the write cursor: a device that reads ahead
    // has taken everything before it.
    uint64_t position = 0;
    // The latest pulls that took frames from this voice, oldest first in
    // ring order: where each began, the step per device frame, how many
    // device frames it took, and when those are heard. A device that reads
    // ahead holds several pulls not yet heard; the play cursor is
    // interpolated in the one being heard now.
    struct Pull {
        uint64_t position = 0;
        uint64_t step = 0;
        uint64_t frames = 0;
        int64_t startUs = 0;
        int64_t endUs = 0;
    };
    // More than a device's read-ahead holds: 250 ms in 10 ms pulls is 25.
    static constexpr int kPullsKept = 64;
    Pull pulls[kPullsKept];
    int pullsNewest = 0;  // index of the newest pull
    int pullsCount = 0;   // 0: nothing taken since play began
};

// ---- mixer.cpp. Every call takes the mixer's lock; any thread.

// A device object is made: the first opens the host's device. False when
// there is none.
bool MixerAttach();
// A device object is gone: after the last one the host's device is closed.
void MixerDetach();
void MixerAdd(Voice* voice);
// Stops the voice and forgets it: the device never reads it after this.
void MixerRemove(Voice* voice);
// Copies `count` bytes at `offset` into what the device hears.
void MixerCommit(Voice* voice, uint32_t offset, const uint8_t* bytes, uint32_t count);
void MixerPlay(Voice* voice, bool looping);
void MixerStop(Voice* voice);
void MixerSetFrequency(Voice* voice, DWORD frequency);
DWORD MixerFrequency(Voice* voice);
// Play and write cursors in bytes.
void MixerPosition(Voice* voice, DWORD* play, DWORD* write);
void MixerSetPosition(Voice* voice, DWORD position);
bool MixerIsPlaying(Voice* voice, bool* looping);

// What a device object and the buffers it made share: the buffers still
// alive, which fall silent when the device is released, and whether it is.
// A buffer may outlive its device object; the last holder frees this.
struct DeviceShare {
    std::mutex lock;             // guards the fields below
    std::vector<Voice*> voices;  // of the buffers still alive
    bool released = false;
};

// ---- buffer.cpp
HRESULT CreateBuffer(std::shared_ptr<DeviceShare> owner, LPCDSBUFFERDESC description,
                     LPDIRECTSOUNDBUFFER* buffer);
// Checks a buffer format: PCM, 8 or 16 bits, 1 or 2 channels, a block of
// one frame, DSBFREQUENCY_MIN to DSBFREQUENCY_MAX frames per second.
bool IsPlayableFormat(const WAVEFORMATEX& format);

}  // namespace dsound
