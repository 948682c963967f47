// Sound and picture in step when the sound is compressed. The fixtures are
// those of avsync_capture.h with their sound re-encoded by the ffmpeg
// command line (the picture copied as it is). A codec that loses detail
// blurs the levels that carry the frame number, so a chunk heard is known
// instead by where it matches ffmpeg's own decode of the same file: chunk j
// is right when it is the decoded sound from frame j's first sample on, and
// a chunk found elsewhere tells which sound was heard instead (stale, early,
// shifted). Shared by the test (tests/avsync) and the benchmark.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "avsync/avsync_capture.h"

namespace avsync {

enum class Store {
    kMuxed,     // the ffmpeg AVI muxer's layout (MP3: one frame per chunk)
    kCbrBytes,  // MP3 as the tools of the time stored constant bit rates:
                // one byte a sample, a frame period of bytes per chunk
};

struct Compression {
    const char* name;
    const char* options;  // ffmpeg's audio encoding options
    Store store = Store::kMuxed;
    uint32_t kbps = 0;  // kCbrBytes: the bit rate
};

inline bool Shell(const std::string& command) {
    return system(command.c_str()) == 0;
}

inline std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

// The CBR layout: the MP3 stream's bytes cut into one chunk per video frame,
// chunk n holding bytes n x B x scale / rate on (B the bytes per second).
inline bool WriteCbrFixture(const Timing& t, const std::string& mp3Path, uint32_t kbps,
                            const std::string& path) {
    std::string mp3 = ReadWhole(mp3Path);
    if (mp3.empty()) return false;
    const uint32_t bytesPerSecond = kbps * 1000 / 8;
    avi_writer::File file = RawVideoFile(t);
    avi_writer::Stream audio;
    audio.header.fccType = avi_writer::Fcc("auds");
    audio.header.scale = 1;
    audio.header.rate = bytesPerSecond;
    audio.header.sampleSize = 1;
    audio.format = avi_writer::AudioFormat(0x0055, t.channels, t.samplesPerSec, 0);
    avi_writer::PutU32(audio.format, 8, bytesPerSecond);  // nAvgBytesPerSec
    avi_writer::PutU16(audio.format, 12, 1);              // nBlockAlign
    file.streams.push_back(audio);
    const uint32_t frames = t.Frames();
    for (uint32_t n = 0; n < frames; n++) {
        std::vector<uint8_t> rows(kWidth * kHeight);
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++) rows[y * kWidth + x] = BarColour(n, x);
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(0, "db"), std::move(rows)));
        size_t from = std::min<size_t>(mp3.size(), uint64_t(n) * bytesPerSecond * t.scale / t.rate);
        size_t to = n + 1 == frames
                        ? mp3.size()
                        : std::min<size_t>(mp3.size(), uint64_t(n + 1) * bytesPerSecond * t.scale / t.rate);
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(1, "wb"),
                                              std::vector<uint8_t>(mp3.begin() + from, mp3.begin() + to)));
    }
    return avi_writer::WriteFile(file, path);
}

// Writes the fixture of `t` with its sound compressed as `c` to `path`, in
// `dir` (which takes the intermediate files). False when ffmpeg fails.
inline bool WriteCompressedFixture(const Timing& t, const Compression& c, const std::string& dir,
                                   const std::string& path) {
    std::string pcm = dir + "/pcm.avi";
    if (!WriteFixture(t, pcm)) return false;
    const std::string ffmpeg = "ffmpeg -v error -nostdin -y -i " + Quoted(pcm) + " ";
    // The muxer would otherwise move the picture later by the encoder's
    // priming (an empty chunk as frame 1, so that tick n shows frame n - 1);
    // the fixture keeps the stored timing of its source, both streams from 0.
    if (c.store == Store::kMuxed)
        return Shell(ffmpeg + "-c:v copy -avoid_negative_ts disabled " + c.options + " " + Quoted(path));
    std::string mp3 = dir + "/sound.mp3";
    return Shell(ffmpeg + "-map 0:a " + c.options + " -b:a " + std::to_string(c.kbps) +
                 "k -write_xing 0 -id3v2_version 0 -f mp3 " + Quoted(mp3)) &&
           WriteCbrFixture(t, mp3, c.kbps, path);
}

// ffmpeg's decode of the file's sound as 16-bit PCM of `channels` channels.
inline std::vector<int16_t> FfmpegDecode(const std::string& path, int channels, const std::string& dir) {
    std::string raw = dir + "/decoded.raw";
    std::vector<int16_t> out;
    if (!Shell("ffmpeg -v error -nostdin -y -i " + Quoted(path) + " -map 0:a:0 -ac " +
               std::to_string(channels) + " -f s16le " + Quoted(raw)))
        return out;
    std::string bytes = ReadWhole(raw);
    out.resize(bytes.size() / 2);
    memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// The codec's own delay, in samples: its encoder priming, which ffmpeg's
// decode keeps as the player does, so a listener hears it on top of any
// offset measured against that decode. Found with a probe of its own, a
// second of noise encoded with the same options (the fixture's sound repeats
// too nearly from frame to frame to tell a lag of a few frames), as the lag
// of the largest correlation up to a fifth of a second; -1 when ffmpeg fails.
inline long CodecDelay(const Timing& t, const Compression& c, const std::string& dir) {
    const uint32_t rate = t.samplesPerSec, frames = rate;
    std::vector<uint8_t> wav(kWaveHeaderBytes, 0);
    uint32_t seed = 12345;
    std::vector<int16_t> noise(frames);
    for (int16_t& v : noise) {
        seed = seed * 1103515245u + 12345u;
        v = int16_t(int(seed >> 16 & 0xFFFF) / 2 - 16384);
        PutSample(wav, t, v);
    }
    const uint32_t dataBytes = uint32_t(wav.size() - kWaveHeaderBytes);
    auto put32 = [&](size_t at, uint32_t v) { memcpy(&wav[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { memcpy(&wav[at], &v, 2); };
    memcpy(&wav[0], "RIFF", 4), put32(4, 36 + dataBytes), memcpy(&wav[8], "WAVEfmt ", 8), put32(16, 16);
    put16(20, 1), put16(22, t.channels), put32(24, rate), put32(28, rate * t.Block()), put16(32, t.Block());
    put16(34, t.bits), memcpy(&wav[36], "data", 4), put32(40, dataBytes);
    std::string probe = dir + "/probe.wav", encoded = dir + "/probe.avi", raw = dir + "/probe.raw";
    FILE* f = fopen(probe.c_str(), "wb");
    if (!f) return -1;
    bool written = fwrite(wav.data(), 1, wav.size(), f) == wav.size();
    if (fclose(f) != 0 || !written) return -1;
    std::string options = c.options;
    if (c.store == Store::kCbrBytes) options += " -b:a " + std::to_string(c.kbps) + "k";
    if (!Shell("ffmpeg -v error -nostdin -y -i " + Quoted(probe) + " " + options + " " + Quoted(encoded)) ||
        !Shell("ffmpeg -v error -nostdin -y -i " + Quoted(encoded) + " -ac 1 -f s16le " + Quoted(raw)))
        return -1;
    std::string bytes = ReadWhole(raw);
    std::vector<int16_t> decoded(bytes.size() / 2);
    memcpy(decoded.data(), bytes.data(), decoded.size() * 2);
    const long most = long(rate / 5), window = long(frames) / 2;
    if (long(decoded.size()) < most + window) return -1;
    long best = -1;
    double bestSum = 0;
    for (long lag = 0; lag <= most; lag++) {
        double sum = 0;
        for (long i = 0; i < window; i++) sum += double(noise[size_t(i)]) * decoded[size_t(i + lag)];
        if (best < 0 || sum > bestSum) best = lag, bestSum = sum;
    }
    return best;
}

// A capture chunk matches the decoded sound at a place when no sample
// differs by more than this: the player's decoders are ffmpeg's own, and a
// float decoder may round one step differently after a jump.
constexpr int kMatchSteps = 2;

// The capture of a run of a compressed fixture, judged against `decoded`
// (ffmpeg's decode of the file, with the fixture's channels): the box, the
// pictures and the pitch as ReadCapture judges them (the decoded stream has
// the source's rate), the chunk counts and offsets by where each chunk
// heard matches `decoded`.
inline Measure ReadCompressedCapture(const std::string& captureDir, const Timing& t, int ppm,
                                     const std::vector<int16_t>& decoded) {
    Measure m = ReadCapture(captureDir, t, ppm);
    if (!m.error.empty()) return m;
    m.earliestMs = m.latestMs = 0;
    m.chunksHeard = m.chunksWrong = m.chunksSilent = m.framesUnheard = 0;
    const int channels = t.channels;
    const uint32_t frames = t.Frames();

    std::vector<Pull> pulls = ReadPulls(captureDir);

    // When tick n's picture was shown (tick n shows frame n), or -1.
    std::vector<double> pictureMs(frames, -1);
    ScreenCrcs crcs;
    std::istringstream shown(ReadWhole(captureDir + "/frames.tsv"));
    uint32_t presented = 0;
    for (std::string line; std::getline(shown, line);) {
        std::vector<std::string> f = Fields(line);
        if (f.size() < 2) continue;
        uint32_t n = ++presented;
        if (n < frames && uint32_t(strtoul(f[1].c_str(), nullptr, 16)) == crcs.Of(n))
            pictureMs[n] = double(atoll(f[0].c_str()));
    }

    std::string wav = ReadWhole(captureDir + "/sound.wav");
    uint16_t wavChannels = 0, wavBits = 0;
    if (wav.size() >= kWaveHeaderBytes) {
        memcpy(&wavChannels, &wav[22], 2);
        memcpy(&wavBits, &wav[34], 2);
    }
    if (wavChannels != channels || wavBits != 16) {
        m.error = "sound.wav is not 16-bit sound of the fixture's channels";
        return m;
    }
    const int16_t* heard = reinterpret_cast<const int16_t*>(wav.data() + kWaveHeaderBytes);
    const size_t heardFrames = (wav.size() - kWaveHeaderBytes) / (2 * channels);
    const size_t decodedFrames = decoded.size() / channels;
    const size_t chunk = m.chunkBytes / (2 * channels);

    // How far `count` heard sample frames from `at` are from the decoded
    // sound from `place` on, which is silence where the stream has ended:
    // the largest difference (or a little more).
    auto distance = [&](size_t at, size_t count, int64_t place) {
        if (place < 0) return INT32_MAX;
        const size_t there =
            size_t(place) >= decodedFrames ? 0 : std::min(count, decodedFrames - size_t(place)) * channels;
        int worst = 0;
        const int16_t *h = heard + at * channels, *d = decoded.data() + size_t(place) * channels;
        for (size_t i = 0; i < count * channels && worst <= kMatchSteps; i++)
            worst = std::max(worst, abs(int(h[i]) - (i < there ? int(d[i]) : 0)));
        return worst;
    };
    auto silent = [&](size_t at, size_t count, const int16_t* p) {
        for (size_t i = 0; i < count * channels; i++)
            if (p[at * channels + i] != 0) return false;
        return true;
    };

    // Searches off the frames' starts are costly; a few tell the story.
    int farSearches = 64;
    const uint32_t bufferChunks = (t.rate + t.scale - 1) / t.scale + 2;
    std::vector<bool> heardFrame(frames, false);
    bool any = false;
    for (size_t j = 0; j * chunk < heardFrames; j++) {
        // The last chunk may be cut by the stop; a short tail is judged on
        // what there is of it, and a very short one not at all.
        const size_t at = j * chunk, count = std::min(chunk, heardFrames - at);
        if (count < std::min<size_t>(chunk, 32)) break;
        m.chunksHeard++;
        const int64_t own = int64_t(t.FrameSample(j));
        // Silence where the stream has sound; past the last frame that is
        // the lead of the last tick, which the stream can't fill.
        if (silent(at, count, heard) &&
            !(size_t(own) + count <= decodedFrames && silent(size_t(own), count, decoded.data()))) {
            if (j >= 1 && j < frames) m.chunksSilent++;
            continue;
        }
        // Where this chunk's sound is in the decoded stream: its own frame's
        // start first, then the starts of the frames a buffer around it, then
        // (for a few chunks) every place in that span.
        int64_t place = -1;
        if (distance(at, count, own) <= kMatchSteps) {
            place = own;
        } else {
            int64_t first = std::max<int64_t>(0, int64_t(j) - bufferChunks), last = int64_t(j) + 2;
            for (int64_t k = first; k <= last && place < 0; k++)
                if (distance(at, count, int64_t(t.FrameSample(k))) <= kMatchSteps)
                    place = int64_t(t.FrameSample(k));
            if (place < 0 && farSearches > 0) {
                farSearches--;
                for (int64_t p = int64_t(t.FrameSample(first));
                     p <= int64_t(t.FrameSample(last)) && place < 0; p++)
                    if (distance(at, count, p) <= kMatchSteps) place = p;
            }
        }
        if (place < 0) {
            if (j >= 1 && j < frames) m.chunksSilent++;  // sound that is no place of the stream
            continue;
        }
        if (j >= 1 && place != own) m.chunksWrong++;
        // The frame whose sound this is, and when the decoded sound's sample
        // `place` belongs: that frame's picture time, plus the way into it.
        uint64_t n = uint64_t(place) * t.rate / (uint64_t(t.samplesPerSec) * t.scale);
        while (n + 1 < frames && int64_t(t.FrameSample(n + 1)) <= place) n++;
        while (n > 0 && int64_t(t.FrameSample(n)) > place) n--;
        if (n >= frames || heardFrame[n]) continue;
        heardFrame[n] = true;
        double heardUs = HeardAtUs(pulls, (long long)(at * channels * 2), channels * 2);
        if (pictureMs[n] < 0 || heardUs < 0) continue;
        double offsetMs =
            heardUs / 1000.0 -
            (pictureMs[n] + 1000.0 * double(place - int64_t(t.FrameSample(n))) / t.samplesPerSec);
        if (!any || offsetMs < m.earliestMs) m.earliestMs = offsetMs;
        if (!any || offsetMs > m.latestMs) m.latestMs = offsetMs;
        any = true;
    }
    for (uint32_t n = 1; n < frames; n++)
        if (!heardFrame[n]) m.framesUnheard++;
    return m;
}

}  // namespace avsync
