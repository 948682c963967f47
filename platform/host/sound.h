// Host sound device: plays what the layer's mixer (dsound/) hands it.
//
// Contract: the mixer opens the device when the first sound device object is
// made and closes it when the last one goes (any clock thread). The device
// calls `pull` on its own thread, one period at a time, and the mixer fills
// exactly `period.frames` frames in `period.format`. Follow, Resume, Pause and
// Note are called with the mixer's lock held, which `pull` takes too: they
// must never wait for the device's thread. Close may wait for it, and is
// called without that lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

namespace host {

struct SoundFormat {
    int rate;      // frames per second
    int channels;  // 1 or 2
    int bits;      // 8 (unsigned) or 16 (signed, little-endian)

    int FrameBytes() const { return channels * bits / 8; }
    bool operator==(const SoundFormat&) const = default;
};

// One period of the device: the frames to fill, their format, and the host
// times (clock.h) at which the first of them and the one after the last are
// heard. A period that `rejoins` is the first of a device opened again after
// the last was lost: each buffer plays on from where its play cursor is at
// `startUs`, as if the periods in between had been heard, and as if those
// pulled for after `startUs` had not been.
struct SoundPeriod {
    SoundFormat format;
    size_t frames;
    int64_t startUs;
    int64_t endUs;
    bool rejoins = false;
};

using SoundPull = std::function<void(const SoundPeriod& period, uint8_t* out)>;

class HostSound {
public:
    virtual ~HostSound() = default;
    // Opens the device, paused. False when there is no device to play on.
    virtual bool Open(SoundPull pull) = 0;
    // Asks the device to play `format` as it is from now on. A device that
    // takes its source's format (headless) does and returns true; a device of
    // fixed format (SDL) returns false, and the mixer converts.
    virtual bool Follow(const SoundFormat& format) = 0;
    // Starts and stops the pulls: the mixer pauses the device while nothing
    // plays.
    virtual void Resume() = 0;
    virtual void Pause() = 0;
    // One event of the layer (play, stop, frequency), for the device's log.
    virtual void Note(const std::string& event) = 0;
    virtual void Close() = 0;
};

}  // namespace host
