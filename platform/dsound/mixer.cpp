// The mixer: every playing buffer, read from its play position, resampled
// from its frequency to the device's rate, converted to the device's format
// and summed into each period the host's sound device pulls.
//
// A buffer that plays alone on a device that follows its format (the
// headless device) steps exactly one frame per device frame, so the device
// hears the buffer's bytes unchanged.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "dsound/dsound_private.h"
#include "host/clock.h"
#include "host/host.h"

namespace dsound {
namespace {

struct Mixer {
    // Orders the opening and closing of the device. Held across Close, which
    // waits for the device's thread on the clock; never taken under `lock`.
    host::ClockMutex attach;
    int users = 0;    // device objects, under `attach`
    std::mutex lock;  // everything below; taken by Pull on the device's thread
    host::HostSound* device = nullptr;
    std::vector<Voice*> voices;
    Voice* lead = nullptr;   // the voice whose format the device was asked to follow
    bool following = false;  // and it does
    std::vector<int32_t> sum;
};

struct Attaching {
    explicit Attaching(host::ClockMutex& m) : mutex(m) { mutex.Lock(); }
    ~Attaching() { mutex.Unlock(); }
    host::ClockMutex& mutex;
};

Mixer& TheMixer() {
    static Mixer* mixer = new Mixer;  // never destroyed: device threads may outlive statics
    return *mixer;
}

int32_t ReadSample(const uint8_t* p, int bits) {
    if (bits == 8) return (int32_t(p[0]) - 128) << 8;
    return int16_t(uint16_t(p[0] | (p[1] << 8)));
}

// Adds `frames` device frames of `voice` into `sum` and moves its position on.
void MixVoice(Voice* v, const host::SoundPeriod& period, int32_t* sum) {
    const int outChannels = period.format.channels;
    const int inChannels = v->format.channels;
    const int bits = v->format.bits;
    const int sampleBytes = bits / 8;
    const uint64_t step = (uint64_t(v->frequency) << 32) / uint64_t(period.format.rate);
    const uint64_t length = uint64_t(v->frames) << 32;
    const uint8_t* data = v->samples.data();

    if (period.rejoins && v->pullsCount > 0) {
        // The buffer is heard at its place: what would have been heard
        // between the last pull and this one is passed over, and what the
        // last pulls took for the time this one is heard from (they went to
        // no one) is taken again.
        const Voice::Pull& last = v->pulls[v->pullsNewest];
        int64_t gapUs = period.startUs - last.endUs;
        uint64_t frames = uint64_t(gapUs < 0 ? -gapUs : gapUs) * uint64_t(period.format.rate) / 1000000;
        unsigned __int128 moved = ((unsigned __int128)step * frames) % length;
        if (gapUs >= 0) {
            unsigned __int128 pos = moved + v->position;
            if (pos >= length && !v->looping) {
                v->playing = false;
                v->position = 0;
                return;
            }
            v->position = uint64_t(pos % length);
        } else if (v->looping) {
            v->position = uint64_t((v->position + length - uint64_t(moved)) % length);
        } else {
            v->position = v->position > uint64_t(moved) ? v->position - uint64_t(moved) : 0;
        }
    }
    v->pullsNewest = (v->pullsNewest + 1) % Voice::kPullsKept;
    if (v->pullsCount < Voice::kPullsKept) v->pullsCount++;
    Voice::Pull& record = v->pulls[v->pullsNewest];
    record.position = v->position;
    record.step = step;
    record.startUs = period.startUs;
    record.endUs = period.endUs;
    record.frames = period.frames;

    uint64_t pos = v->position;
    for (size_t i = 0; i < period.frames; i++) {
        uint32_t index = uint32_t(pos >> 32);
        uint32_t fraction = uint32_t(pos);
        uint32_t next = index + 1 < v->frames ? index + 1 : (v->looping ? 0 : index);
        const uint8_t* a = data + size_t(index) * v->blockAlign;
        const uint8_t* b = data + size_t(next) * v->blockAlign;
        int32_t value[2];
        for (int c = 0; c < inChannels; c++) {
            int32_t x = ReadSample(a + c * sampleBytes, bits);
            if (fraction) {
                int32_t y = ReadSample(b + c * sampleBytes, bits);
                x += int32_t((int64_t(y - x) * fraction) >> 32);
            }
            value[c] = x;
        }
        int32_t* out = sum + i * outChannels;
        if (inChannels == outChannels) {
            for (int c = 0; c < outChannels; c++) out[c] += value[c];
        } else if (inChannels == 1) {
            out[0] += value[0];
            out[1] += value[0];
        } else {
            out[0] += (value[0] + value[1]) >> 1;
        }
        pos += step;
        if (pos >= length) {
            if (!v->looping) {
                // A one-shot buffer ends here and rewinds.
                v->playing = false;
                record.frames = i + 1;
                pos = 0;
                break;
            }
            pos %= length;
        }
    }
    v->position = pos;
}

void WriteOut(const host::SoundPeriod& period, const int32_t* sum, uint8_t* out) {
    size_t count = period.frames * period.format.channels;
    if (period.format.bits == 8) {
        for (size_t i = 0; i < count; i++) out[i] = uint8_t((std::clamp(sum[i], -32768, 32767) >> 8) + 128);
    } else {
        for (size_t i = 0; i < count; i++) {
            int32_t v = std::clamp(sum[i], -32768, 32767);
            out[2 * i] = uint8_t(v);
            out[2 * i + 1] = uint8_t(uint32_t(v) >> 8);
        }
    }
}

void Pull(const host::SoundPeriod& period, uint8_t* out) {
    Mixer& m = TheMixer();
    std::lock_guard<std::mutex> guard(m.lock);
    m.sum.assign(period.frames * period.format.channels, 0);
    bool anyPlaying = false;
    for (Voice* v : m.voices) {
        if (!v->playing) continue;
        MixVoice(v, period, m.sum.data());
        anyPlaying = anyPlaying || v->playing;
    }
    WriteOut(period, m.sum.data(), out);
    if (!anyPlaying && m.device) {
        // The last one-shot buffer ended: nothing is left to hear.
        m.lead = nullptr;
        m.device->Pause();
    }
}

bool AnyPlaying(const Mixer& m) {
    for (Voice* v : m.voices)
        if (v->playing) return true;
    return false;
}

host::SoundFormat PlayedFormat(const Voice* v) {
    return {int(v->frequency), v->format.channels, v->format.bits};
}

void Note(Mixer& m, const char* event, const Voice* v, DWORD cursor) {
    if (!m.device) return;
    char line[128];
    snprintf(line, sizeof line, "%s\tbuffer=%d\tcursor=%u\tfrequency=%u", event, v->id, unsigned(cursor),
             unsigned(v->frequency));
    m.device->Note(line);
}

// Cursors in frames, 32.32: the frame being heard now and the next to mix.
// Before the first pull is heard (a device's output latency) the play cursor
// waits where play began.
uint64_t HeardPosition(const Voice* v) {
    if (!v->playing || v->pullsCount == 0) return v->position;
    int64_t now = host::ClockNowUs();
    // The newest pull that has begun to be heard; the oldest kept when none has.
    int index = v->pullsNewest;
    for (int k = 0; k < v->pullsCount; k++) {
        index = (v->pullsNewest - k + Voice::kPullsKept) % Voice::kPullsKept;
        if (v->pulls[index].startUs <= now) break;
    }
    const Voice::Pull& p = v->pulls[index];
    uint64_t heard;
    if (now <= p.startUs) {
        heard = 0;
    } else if (now >= p.endUs || p.endUs <= p.startUs) {
        heard = p.frames;
    } else {
        heard = p.frames * uint64_t(now - p.startUs) / uint64_t(p.endUs - p.startUs);
    }
    unsigned __int128 pos = (unsigned __int128)p.step * heard + p.position;
    return uint64_t(pos % ((unsigned __int128)v->frames << 32));
}

DWORD Bytes(const Voice* v, uint64_t position) {
    return DWORD(position >> 32) * DWORD(v->blockAlign);
}

}  // namespace

bool MixerAttach() {
    Mixer& m = TheMixer();
    Attaching attaching(m.attach);
    if (m.users == 0) {
        // Opened without the mixer's lock: a device may call Pull at once,
        // from a thread that holds the device's own lock meanwhile.
        host::HostSound* device = host::CurrentHost().sound;
        if (!device || !device->Open(Pull)) return false;
        std::lock_guard<std::mutex> guard(m.lock);
        m.device = device;
    }
    m.users++;
    return true;
}

void MixerDetach() {
    Mixer& m = TheMixer();
    Attaching attaching(m.attach);
    if (--m.users > 0) return;
    host::HostSound* closing;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        closing = m.device;
        m.device = nullptr;
        m.lead = nullptr;
    }
    // Closing waits for the device's thread, which takes the lock in Pull.
    if (closing) closing->Close();
}

void MixerAdd(Voice* voice) {
    Mixer& m = TheMixer();
    std::lock_guard<std::mutex> guard(m.lock);
    m.voices.push_back(voice);
}

void MixerRemove(Voice* voice) {
    Mixer& m = TheMixer();
    std::lock_guard<std::mutex> guard(m.lock);
    m.voices.erase(std::remove(m.voices.begin(), m.voices.end(), voice), m.voices.end());
    if (m.lead == voice) m.lead = nullptr;
    if (voice->playing) {
        voice->playing = false;
        if (!AnyPlaying(m) && m.device) m.device->Pause();
    }
}

void MixerCommit(Voice* voice, uint32_t offset, const uint8_t* bytes, uint32_t count) {
    Mixer& m = TheMixer();
    std::lock_guard<std::mutex> guard(m.lock);
    memcpy(voice->samples.data() + offset, bytes, count);
}

void MixerPlay(Voice* v, bool looping) {
    Mixer& m = TheMixer();
    std::lock_guard<std::mutex> guard(m.lock);
    v->looping = looping;
    if (!v->playing) {
        bool first = !AnyPlaying(m);
        v->playing = true;
        v->pullsCount = 0;
        if (first && m.device) {
            m.lead = v;
            m.following = m.device->Follow(PlayedFormat(v));
            m.device->Resume();
        }
    }
    Note(m, "play", v, Bytes(v, v->position));
}

void MixerStop(Voice* v) {
    Mixer& m = TheMixer();
    std::lock_guard<std::mutex> guard(m.lock);
    if (v->playing) {
        // What the device has taken already plays out: the cursor stays after
        // it, so a later Play goes on without repeating a byte.
        v->playing = false;
        v->pullsCount = 0;
        if (m.lead == v) m.lead = nullptr;
        if (!AnyPlaying(m) && m.device) m.device->Pause();
    }
    Note(m, "stop", v, Bytes(v, v->position));
}

void MixerSetFrequency(Voice* v, DWORD frequency) {
    Mixer& m = TheMixer();
    std::lock_guard<std::mutex> guard(m.lock);
    // The pulls' records keep the old step: their frames were mixed with it,
    // so the play cursor stays right; the next pull takes the new one.
    v->frequency = frequency;
    if (m.lead == v && m.following && m.device) m.following = m.device->Follow(PlayedFormat(v));
    Note(m, "frequency", v, Bytes(v, HeardPosition(v)));
}

DWORD MixerFrequency(Voice* v) {
    Mixer& m = TheMixer();
    std::lock_guard<std::mutex> guard(m.lock);
    return v->frequency;
}

void MixerPosition(Voice* v, DWORD* play, DWORD* write) {
    Mixer& m = TheMixer();
    std::lock_guard<std::mutex> guard(m.lock);
    if (play) *play = Bytes(v, HeardPosition(v));
    if (write) *write = Bytes(v, v->position);
}

void MixerSetPosition(Voice* v, DWORD position) {
    Mixer& m = TheMixer();
    std::lock_guard<std::mutex> guard(m.lock);
    v->position = uint64_t(position / DWORD(v->blockAlign)) << 32;
    v->pullsCount = 0;
}

bool MixerIsPlaying(Voice* v, bool* looping) {
    Mixer& m = TheMixer();
    std::lock_guard<std::mutex> guard(m.lock);
    *looping = v->looping;
    return v->playing;
}

}  // namespace dsound
