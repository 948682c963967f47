// The SDL host's sound device: SDL's audio device (whatever SDL finds
// underneath) at the rate the hardware likes, in 16-bit stereo; the mixer
// resamples every buffer to it. Each period is stamped with when it is heard:
// on a sound server the server says (server_latency.h), elsewhere it is taken
// to be heard as SDL asks for it.
#include <string.h>

#include <atomic>

#include "host/clock.h"
#include "host/sdl/sdl_host.h"
#include "host/sdl/server_latency.h"
#include "support/trace.h"

namespace host {
namespace {

// Asked of the device; SDL may give another rate, which the mixer then uses.
constexpr int kWantedRate = 48000;
// About 11 ms per callback at 48 kHz: a refill of the program's buffer every
// frame period stays well ahead of it, and on a sound server SDL asks for
// this much at a time, so it is kept near the lowest client latency a
// desktop sets (10 ms); the server's answers about its latency (see
// server_latency.h) are also only as fine as one callback.
constexpr int kWantedFrames = 512;

class SdlSound final : public HostSound {
public:
    bool Open(SoundPull newPull) override;
    // The device's format is fixed when it opens.
    bool Follow(const SoundFormat& format) override { return false; }
    // The callback keeps running and plays silence while nothing plays: SDL's
    // own pause would wait for a callback that may be waiting for the mixer.
    void Resume() override { playing = true; }
    void Pause() override { playing = false; }
    void Note(const std::string& event) override { TRACE("sound", "%s", event.c_str()); }
    void Close() override;

private:
    static void Callback(void* self, Uint8* stream, int length);

    SoundPull pull;
    SDL_AudioDeviceID device = 0;
    SoundFormat format{};
    std::atomic<bool> playing{false};
    uint64_t handed = 0;  // frames given to SDL since the device opened; audio thread
    ServerLatency server;
};

void SdlSound::Callback(void* data, Uint8* stream, int length) {
    auto* self = static_cast<SdlSound*>(data);
    size_t frames = size_t(length) / size_t(self->format.FrameBytes());
    uint64_t index = self->handed;
    self->handed += frames;
    if (!self->playing) {
        memset(stream, 0, size_t(length));
    } else {
        SoundPeriod period;
        period.format = self->format;
        period.frames = frames;
        period.startUs = self->server.HeardAtUs(index);
        if (period.startUs < 0) period.startUs = ClockNowUs();
        period.endUs = period.startUs + int64_t(period.frames) * 1000000 / self->format.rate;
        self->pull(period, stream);
    }
    self->server.Handed(self->handed);
}

bool SdlSound::Open(SoundPull newPull) {
    if (device) return false;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        TRACE("sound", "no SDL audio: %s", SDL_GetError());
        return false;
    }
    pull = std::move(newPull);
    playing = false;
    SDL_AudioSpec wanted;
    SDL_zero(wanted);
    wanted.freq = kWantedRate;
    wanted.format = AUDIO_S16LSB;
    wanted.channels = 2;
    wanted.samples = kWantedFrames;
    wanted.callback = Callback;
    wanted.userdata = this;
    SDL_AudioSpec got;
    device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &got, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (!device) {
        TRACE("sound", "no SDL audio device: %s", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    format = {got.freq, 2, 16};
    handed = 0;
    const char* driver = SDL_GetCurrentAudioDriver();
    TRACE("sound", "SDL audio device %u (%s): %d Hz, %d frames", unsigned(device), driver, got.freq,
          int(got.samples));
    if (driver && strcmp(driver, "pulseaudio") == 0) server.Start(got.freq);
    SDL_PauseAudioDevice(device, 0);
    return true;
}

void SdlSound::Close() {
    if (!device) return;
    SDL_CloseAudioDevice(device);  // waits for a callback under way
    device = 0;
    server.Stop();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace

HostSound* CreateSdlSound(const HostOptions& options) {
    return new SdlSound;
}

}  // namespace host
