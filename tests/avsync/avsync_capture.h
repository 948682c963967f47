// Sound and picture in step, as a listener would judge it: AVI fixtures whose
// picture and sound both carry the frame number, and the reading of a
// headless run's capture (boxes.tsv, frames.tsv, sound.tsv, sound.wav) into
// how far the sound heard was from the picture shown. Shared by the test
// (tests/avsync) and the benchmark (bench/avsync).
//
// Picture of frame n: 64 x 2 pixels, a bar code of 32 bars two pixels wide,
// bar i light when bit i of n is set. Sound of frame n: its samples from
// n x samplesPerSec x scale / rate on begin with a code (n's eight nibbles as
// levels, then two marker levels, the same in every channel), then a quiet
// 440 Hz tone carries on to the next frame's code.
#pragma once

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/avi_writer.h"

namespace avsync {

// A fixture: the video's frame rate as rate / scale and the sound's format.
struct Timing {
    uint32_t rate = 15, scale = 1;
    uint16_t channels = 1, bits = 8;
    uint32_t samplesPerSec = 11025;
    double seconds = 20;

    uint32_t Frames() const { return uint32_t(seconds * rate / scale); }
    uint32_t Block() const { return uint32_t(channels) * bits / 8; }
    // The first sample of frame n's sound.
    uint64_t FrameSample(uint64_t n) const { return n * samplesPerSec * scale / rate; }
    // The timer's period: the frame period in whole milliseconds.
    uint32_t PeriodMs() const { return (rate / 2 + scale * 1000) / rate; }
};

// How the simulated sound device reads ahead (the headless host's
// VELMORA_SOUND_READAHEAD, _BURST and _LATENCY): a sound card of the time,
// and sound servers as desktops have them.
struct Device {
    const char* name;
    int readAheadMs, burstMs, latencyMs;

    std::map<std::string, std::string> Environment() const {
        return {{"VELMORA_SOUND_READAHEAD", std::to_string(readAheadMs)},
                {"VELMORA_SOUND_BURST", std::to_string(burstMs)},
                {"VELMORA_SOUND_LATENCY", std::to_string(latencyMs)}};
    }
};

inline const std::vector<Device>& Devices() {
    static const std::vector<Device> devices = {
        {"10 ms ahead in 10 ms periods", 10, 10, 0},
        {"50 ms ahead in 20 ms bursts, heard 20 ms late", 50, 20, 20},
        {"250 ms ahead in 50 ms bursts, heard 100 ms late", 250, 50, 100},
    };
    return devices;
}

constexpr int kWidth = 64;
constexpr int kHeight = 2;
constexpr int kScreenWidth = 800;
constexpr int kScreenHeight = 600;
constexpr size_t kWaveHeaderBytes = 44;

inline uint8_t BarColour(uint32_t frame, int x) {
    return (frame >> (x / 2)) & 1 ? 255 : 16;
}

// Levels in 16-bit terms, all multiples of 256 so that 8-bit sound carries
// them exactly.
inline int16_t NibbleLevel(int nibble) {
    return int16_t(-28672 + nibble * 3584);
}
constexpr int16_t kMarkHigh = 30720;
constexpr int16_t kMarkLow = -30720;
constexpr int kCodeSamples = 10;

inline void PutSample(std::vector<uint8_t>& out, const Timing& t, int16_t v) {
    for (int c = 0; c < t.channels; c++) {
        if (t.bits == 8) {
            out.push_back(uint8_t((v >> 8) + 128));
        } else {
            out.push_back(uint8_t(v));
            out.push_back(uint8_t(uint16_t(v) >> 8));
        }
    }
}

inline int16_t GetSample(const uint8_t* p, int bits) {
    if (bits == 8) return int16_t((int(p[0]) - 128) * 256);
    return int16_t(uint16_t(p[0] | (p[1] << 8)));
}

// The frame number coded at `p`, or -1 for silence, a tone or anything else.
inline int64_t DecodeFrame(const uint8_t* p, size_t available, const Timing& t) {
    const size_t block = t.Block(), sampleBytes = t.bits / 8;
    if (available < kCodeSamples * block) return -1;
    int16_t level[kCodeSamples];
    for (int i = 0; i < kCodeSamples; i++) {
        level[i] = GetSample(p + i * block, t.bits);
        for (int c = 1; c < t.channels; c++)
            if (GetSample(p + i * block + c * sampleBytes, t.bits) != level[i]) return -1;
    }
    if (level[8] != kMarkHigh || level[9] != kMarkLow) return -1;
    uint32_t n = 0;
    for (int i = 0; i < 8; i++) {
        int nibble = (level[i] + 28672) / 3584;
        if (nibble < 0 || nibble > 15 || NibbleLevel(nibble) != level[i]) return -1;
        n |= uint32_t(nibble) << (4 * i);
    }
    return n;
}

// The sound of frame n: exactly its own samples.
inline void AppendFrameSound(std::vector<uint8_t>& out, const Timing& t, uint32_t n) {
    uint64_t first = t.FrameSample(n), end = t.FrameSample(n + 1);
    for (uint64_t s = first; s < end; s++) {
        uint64_t i = s - first;
        int16_t v;
        if (i < 8)
            v = NibbleLevel((n >> (4 * i)) & 15);
        else if (i == 8)
            v = kMarkHigh;
        else if (i == 9)
            v = kMarkLow;
        else
            v = int16_t(3000 * sin(2 * M_PI * 440.0 * double(s) / t.samplesPerSec));
        PutSample(out, t, v);
    }
}

// A file of t's timing whose first stream is raw 8-bit video of the given
// size, with no frames yet.
inline avi_writer::File RawVideoFile(const Timing& t, int width = kWidth, int height = kHeight) {
    avi_writer::File file;
    file.main.microSecPerFrame = uint32_t(1000000ull * t.scale / t.rate);
    file.main.width = uint32_t(width);
    file.main.height = uint32_t(height);
    avi_writer::Stream video = avi_writer::VideoStream(0, width, height, t.rate, t.scale);
    video.format = avi_writer::VideoFormat(width, height, 8, 0 /* BI_RGB */, 256);
    file.streams.push_back(video);
    return file;
}

// Frame n's bars and, from `frameSound`, its sound (AppendFrameSound's marks
// unless another is given).
using FrameSound = void (*)(std::vector<uint8_t>& out, const Timing& t, uint32_t n);

inline bool WriteFixture(const Timing& t, const std::string& path, FrameSound frameSound = AppendFrameSound) {
    avi_writer::File file = RawVideoFile(t);
    file.streams.push_back(avi_writer::AudioStream(t.channels, t.samplesPerSec, t.bits));
    const uint32_t frames = t.Frames();
    file.movi.reserve(2 * size_t(frames));
    for (uint32_t n = 0; n < frames; n++) {
        std::vector<uint8_t> rows(kWidth * kHeight);
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++) rows[y * kWidth + x] = BarColour(n, x);
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(0, "db"), std::move(rows)));
        std::vector<uint8_t> sound;
        frameSound(sound, t, n);
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(1, "wb"), std::move(sound)));
    }
    return avi_writer::WriteFile(file, path);
}

// CRC-32 of the whole 8-bit screen with frame n's picture at the top left:
// the picture's rows, then zeros, whose CRC is combined in.
class ScreenCrcs {
public:
    ScreenCrcs() {
        std::vector<uint8_t> zeros(TailBytes(), 0);
        tailCrc = crc32(crc32(0L, Z_NULL, 0), zeros.data(), uInt(zeros.size()));
    }
    uint32_t Of(uint32_t frame) const {
        std::vector<uint8_t> head(HeadBytes(), 0);
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++) head[y * kScreenWidth + x] = BarColour(frame, x);
        uLong crc = crc32(crc32(0L, Z_NULL, 0), head.data(), uInt(head.size()));
        return uint32_t(crc32_combine(crc, tailCrc, z_off_t(TailBytes())));
    }

private:
    static size_t HeadBytes() { return size_t(kScreenWidth) * (kHeight - 1) + kWidth; }
    static size_t TailBytes() { return size_t(kScreenWidth) * kScreenHeight - HeadBytes(); }
    uLong tailCrc;
};

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    return fields;
}

// The number after "name=" in a field.
inline bool Value(const std::string& field, const char* name, long long* value) {
    std::string prefix = std::string(name) + "=";
    if (field.compare(0, prefix.size(), prefix) != 0) return false;
    *value = atoll(field.c_str() + prefix.size());
    return true;
}

// What a run did, judged from its capture.
struct Measure {
    std::string error;           // the capture could not be read; nothing else holds
    uint32_t chunkBytes = 0;     // the "%d" box
    size_t presented = 0;        // pictures shown
    size_t picturesUnknown = 0;  // pictures that are no frame of the file, or not the tick's own
    long long firstUnknownTick = -1, firstUnknownShown = -1;  // the first such: its tick, the frame it showed
    double earliestMs = 0;     // the sound of a frame heard before its picture (negative) ...
    double latestMs = 0;       // ... or after it: the extremes over every picture shown
    size_t chunksHeard = 0;    // chunks the device played, the last one at least up to its code
    size_t chunksWrong = 0;    // chunks from 1 on heard with another frame's sound: stale, twice, early
    size_t chunksSilent = 0;   // chunks 1 to frames - 1 heard as silence (or sound without a code)
    size_t framesUnheard = 0;  // frames 1 to frames - 1 whose sound the device never played
    double pitchLow = 0, pitchHigh = 0;  // frequency heard / the sound's own, with the device's clock
    std::vector<long long> frequencies;  // every SetFrequency, in order

    double LargestOffsetMs() const { return std::max(-earliestMs, latestMs); }
};

struct Pull {
    long long us, offset, bytes, rate;
};

// The device's pulls from a capture's sound.tsv, and its SetFrequency values
// when `frequencies` is given.
inline std::vector<Pull> ReadPulls(const std::string& dir, std::vector<long long>* frequencies = nullptr) {
    std::vector<Pull> pulls;
    std::istringstream tsv(ReadWhole(dir + "/sound.tsv"));
    for (std::string line; std::getline(tsv, line);) {
        std::vector<std::string> f = Fields(line);
        long long v;
        if (f.size() >= 5 && f[1] == "pull") {
            Pull p{atoll(f[0].c_str()), 0, 0, 0};
            Value(f[2], "offset", &p.offset);
            Value(f[3], "bytes", &p.bytes);
            Value(f[4], "rate", &p.rate);
            pulls.push_back(p);
        } else if (frequencies && f.size() >= 5 && f[1] == "frequency" && Value(f[4], "frequency", &v)) {
            frequencies->push_back(v);
        }
    }
    return pulls;
}

// Host time (us) at which byte k of the capture is heard; -1 when it never is.
// A pull's bytes are heard up to the next pull's time, or for as long as
// they last (`frameBytes` to a frame) when none follows at once.
inline double HeardAtUs(const std::vector<Pull>& pulls, long long k, int frameBytes) {
    auto it = std::upper_bound(pulls.begin(), pulls.end(), k,
                               [](long long k, const Pull& p) { return k < p.offset; });
    if (it == pulls.begin()) return -1;
    const Pull& p = *(it - 1);
    if (k >= p.offset + p.bytes || p.bytes == 0) return -1;
    double span = it != pulls.end() && it->offset == p.offset + p.bytes
                      ? double(it->us - p.us)
                      : double(p.bytes) / frameBytes * 1e6 / double(p.rate ? p.rate : 1);
    return double(p.us) + double(k - p.offset) * span / double(p.bytes);
}

// Which frame the `presented`-th picture shown (counted from 1) is, given
// the screen's checksum; -1 when it is none.
using PictureReader = std::function<int64_t(size_t presented, uint32_t crc)>;

inline Measure ReadCapture(const std::string& dir, const Timing& t, int ppm, PictureReader reader = nullptr) {
    Measure m;
    const uint32_t frames = t.Frames();

    // The chunk size, as the box showed it.
    std::istringstream boxes(ReadWhole(dir + "/boxes.tsv"));
    for (std::string line; std::getline(boxes, line);) {
        std::vector<std::string> f = Fields(line);
        if (f.size() >= 6 && !f[5].empty() && f[5].find_first_not_of("0123456789") == std::string::npos) {
            m.chunkBytes = uint32_t(atoll(f[5].c_str()));
            break;
        }
    }
    if (m.chunkBytes == 0) {
        m.error = "no chunk size box";
        return m;
    }

    std::vector<Pull> pulls = ReadPulls(dir, &m.frequencies);
    if (pulls.empty()) {
        m.error = "no sound was played";
        return m;
    }
    const double correction = 1 + ppm * 1e-6;
    m.pitchLow = m.pitchHigh = double(pulls[0].rate) * correction / t.samplesPerSec;
    for (const Pull& p : pulls) {
        double pitch = double(p.rate) * correction / t.samplesPerSec;
        m.pitchLow = std::min(m.pitchLow, pitch);
        m.pitchHigh = std::max(m.pitchHigh, pitch);
    }

    // The chunks in the order heard: play starts at the buffer's start, so
    // chunk j of the capture begins at byte j x chunkBytes.
    std::string wav = ReadWhole(dir + "/sound.wav");
    if (wav.size() < kWaveHeaderBytes) {
        m.error = "no sound.wav";
        return m;
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(wav.data()) + kWaveHeaderBytes;
    const size_t dataBytes = wav.size() - kWaveHeaderBytes;
    std::vector<double> firstHeardUs(frames, -1);
    const size_t codeBytes = kCodeSamples * t.Block();
    for (size_t j = 0; j * size_t(m.chunkBytes) + codeBytes <= dataBytes; j++) {
        m.chunksHeard++;
        int64_t n = DecodeFrame(data + j * m.chunkBytes, dataBytes - j * m.chunkBytes, t);
        if (j >= 1 && n >= 0 && n != int64_t(j)) m.chunksWrong++;
        if (j >= 1 && j < frames && n < 0) m.chunksSilent++;
        if (n >= 0 && n < int64_t(frames) && firstHeardUs[n] < 0)
            firstHeardUs[n] = HeardAtUs(pulls, (long long)(j * m.chunkBytes), int(t.Block()));
    }
    for (uint32_t n = 1; n < frames; n++)
        if (firstHeardUs[n] < 0) m.framesUnheard++;

    // Tick n shows frame n (the fixtures have no frame delay).
    ScreenCrcs crcs;
    if (!reader)
        reader = [&](size_t n, uint32_t crc) { return crc == crcs.Of(uint32_t(n)) ? int64_t(n) : -1; };
    std::istringstream shown(ReadWhole(dir + "/frames.tsv"));
    bool any = false;
    for (std::string line; std::getline(shown, line);) {
        std::vector<std::string> f = Fields(line);
        if (f.size() < 2) continue;
        m.presented++;
        long long ms = atoll(f[0].c_str());
        uint32_t crc = uint32_t(strtoul(f[1].c_str(), nullptr, 16));
        uint32_t n = uint32_t(m.presented);
        int64_t shownFrame = n < frames ? reader(m.presented, crc) : -1;
        if (shownFrame != int64_t(n)) {
            if (m.picturesUnknown == 0) m.firstUnknownTick = n, m.firstUnknownShown = shownFrame;
            m.picturesUnknown++;
            continue;
        }
        if (firstHeardUs[n] < 0) continue;  // counted as unheard
        double offsetMs = firstHeardUs[n] / 1000.0 - double(ms);
        if (!any || offsetMs < m.earliestMs) m.earliestMs = offsetMs;
        if (!any || offsetMs > m.latestMs) m.latestMs = offsetMs;
        any = true;
    }
    if (m.presented == 0) m.error = "no picture was shown";
    return m;
}

}  // namespace avsync
