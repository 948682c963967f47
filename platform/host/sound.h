// Host sound device: plays what the layer's mixer hands it. Contract: Open
// and Close run on any clock thread; `pull` is called on the device's own
// thread and must fill exactly `bytes` bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>

namespace host {

struct SoundFormat {
    int rate;      // frames per second
    int channels;  // 1 or 2
    int bits;      // 8 (unsigned) or 16 (signed)
};

class HostSound {
public:
    virtual ~HostSound() = default;
    // False when there is no device to play on.
    virtual bool Open(const SoundFormat& format, std::function<void(uint8_t* out, size_t bytes)> pull) = 0;
    virtual void Close() = 0;
};

}  // namespace host
