// Sound and picture in step when the picture is coded with B-frames, whose
// decoders hold pictures back. The fixtures carry the frame number in sound
// and picture as those of avsync_capture.h do, with a picture big enough to
// keep its number through a codec that loses detail: 32 bars 8 pixels wide
// and 16 high, bar i light when bit i of the frame number is set. The
// picture is coded by the ffmpeg command line (the sound copied as it is),
// and each picture the player presents is read back from the screen
// captures (VELMORA_CAPTURE_EVERY=1) by its bars. Shared by the test
// (tests/avsync) and the benchmark.
#pragma once

#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "avsync/avsync_capture.h"
#include "avsync/avsync_compressed.h"

namespace avsync {

constexpr int kBarWidth = 8;
constexpr int kCodedWidth = 32 * kBarWidth;
constexpr int kCodedHeight = 16;
// The grey levels of the bars, far apart so that coding and the dither onto
// the fixed palette can't make one look like the other.
constexpr uint8_t kDarkBar = 16;
constexpr uint8_t kLightBar = 235;

struct Coding {
    const char* name;
    const char* options;  // ffmpeg's video encoding options
    // The encoder's own delay as the ffmpeg muxer writes it: empty chunks
    // after the first, which shift the pictures later in the file's own
    // timeline. Taken out, so that chunk k holds frame k again (the tools
    // that wrote packed B-frames wrote them so).
    bool dropEncoderDelay = false;
    // With it: the file ends this many chunks after the last chunk that holds
    // a packed pair of pictures (a file cut short); -1: where ffmpeg ends it.
    int endAfterPackedPair = -1;
};

inline bool WriteCodedSource(const Timing& t, const std::string& path) {
    avi_writer::File file = RawVideoFile(t, kCodedWidth, kCodedHeight);
    file.streams.push_back(avi_writer::AudioStream(t.channels, t.samplesPerSec, t.bits));
    for (uint32_t n = 0; n < t.Frames(); n++) {
        std::vector<uint8_t> rows(size_t(kCodedWidth) * kCodedHeight);
        for (int x = 0; x < kCodedWidth; x++) {
            uint8_t level = (n >> (x / kBarWidth)) & 1 ? kLightBar : kDarkBar;
            for (int y = 0; y < kCodedHeight; y++) rows[size_t(y) * kCodedWidth + x] = level;
        }
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(0, "db"), std::move(rows)));
        std::vector<uint8_t> sound;
        AppendFrameSound(sound, t, n);
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(1, "wb"), std::move(sound)));
    }
    return avi_writer::WriteFile(file, path);
}

inline uint32_t LittleU32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

// Rewrites the ffmpeg muxer's file without the empty chunks that follow its
// first video chunk, from its idx1 (offsets from the 'movi' fourcc); the
// sound is the source's own.
inline bool DropEncoderDelay(const Timing& t, const std::string& coded, const std::string& path,
                             int endAfterPackedPair) {
    std::string bytes = ReadWhole(coded);
    size_t movi = bytes.find("movi"), idx1 = bytes.rfind("idx1");
    if (movi == std::string::npos || idx1 == std::string::npos || idx1 + 8 > bytes.size()) return false;
    struct Entry {
        uint32_t size, flags, offset;
    };
    std::vector<Entry> video;
    size_t entries = LittleU32(bytes, idx1 + 4) / 16;
    for (size_t i = 0; i < entries && idx1 + 8 + 16 * (i + 1) <= bytes.size(); i++) {
        size_t e = idx1 + 8 + 16 * i;
        if (bytes.compare(e, 4, "00dc") != 0) continue;
        video.push_back({LittleU32(bytes, e + 12), LittleU32(bytes, e + 4), LittleU32(bytes, e + 8)});
    }
    size_t first = 1;
    while (first < video.size() && video[first].size == 0) first++;
    if (endAfterPackedPair >= 0) {
        // Two picture start codes in one chunk.
        auto pair = [&](const Entry& e) {
            std::string data = bytes.substr(movi + e.offset + 8, e.size);
            size_t vop = data.find(std::string("\0\0\1\xb6", 4));
            return vop != std::string::npos &&
                   data.find(std::string("\0\0\1\xb6", 4), vop + 4) != std::string::npos;
        };
        size_t last = video.size();
        while (last > first && !pair(video[last - 1])) last--;
        if (last <= first || last + size_t(endAfterPackedPair) > video.size()) return false;
        video.resize(last + size_t(endAfterPackedPair));
    }
    avi_writer::File file;
    file.main.microSecPerFrame = uint32_t(1000000ull * t.scale / t.rate);
    avi_writer::Stream stream = avi_writer::VideoStream(0, kCodedWidth, kCodedHeight, t.rate, t.scale);
    // The coded stream's own format: its strf, the first in the file.
    size_t strf = bytes.find("strf");
    if (strf == std::string::npos) return false;
    stream.format.assign(bytes.begin() + strf + 8, bytes.begin() + strf + 8 + LittleU32(bytes, strf + 4));
    stream.header.fccHandler = LittleU32(bytes, bytes.find("vids") + 4);
    file.streams.push_back(stream);
    file.streams.push_back(avi_writer::AudioStream(t.channels, t.samplesPerSec, t.bits));
    for (size_t k = 0; k < video.size(); k++) {
        if (k >= 1 && k < first) continue;
        size_t at = movi + video[k].offset + 8;
        if (at + video[k].size > bytes.size()) return false;
        std::vector<uint8_t> data(bytes.begin() + at, bytes.begin() + at + video[k].size);
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(0, "dc"), std::move(data), video[k].flags));
    }
    for (uint32_t n = 0; n < t.Frames(); n++) {
        std::vector<uint8_t> sound;
        AppendFrameSound(sound, t, n);
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(1, "wb"), std::move(sound)));
    }
    return avi_writer::WriteFile(file, path);
}

// Writes the fixture of `t` with its picture coded as `c` to `path`, in
// `dir` (which takes the intermediate files). False when ffmpeg fails.
inline bool WriteCodedFixture(const Timing& t, const Coding& c, const std::string& dir,
                              const std::string& path) {
    std::string source = dir + "/source.avi", coded = c.dropEncoderDelay ? dir + "/coded.avi" : path;
    if (!WriteCodedSource(t, source)) return false;
    if (!Shell("ffmpeg -v error -nostdin -y -i " + Quoted(source) + " " + c.options + " -c:a copy " +
               Quoted(coded)))
        return false;
    return !c.dropEncoderDelay || DropEncoderDelay(t, coded, path, c.endAfterPackedPair);
}

// The frame number the bars of a screen capture (an 800 x 600 RGB picture
// of the host's PNG writer) show, or -1 when the file is not one.
inline int64_t FrameOfScreen(const std::string& pngPath) {
    std::string png = ReadWhole(pngPath);
    if (png.size() < 33 || png.compare(12, 4, "IHDR") != 0) return -1;
    auto big = [&](size_t at) {
        return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
               uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3]));
    };
    const uint32_t width = big(16), height = big(20);
    if (width < uint32_t(kCodedWidth) || height < uint32_t(kCodedHeight) || png[24] != 8 || png[25] != 2)
        return -1;
    std::string packed;
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t size = big(at);
        if (at + 12 + size > png.size()) return -1;
        if (png.compare(at + 4, 4, "IDAT") == 0) packed.append(png, at + 8, size);
        at += 12 + size;
    }
    // Only the rows down to the middle of the bars are needed.
    const size_t rowBytes = 1 + size_t(width) * 3, row = kCodedHeight / 2;
    std::vector<uint8_t> rows(rowBytes * (row + 1));
    z_stream z = {};
    if (inflateInit(&z) != Z_OK) return -1;
    z.next_in = reinterpret_cast<Bytef*>(&packed[0]);
    z.avail_in = uInt(packed.size());
    z.next_out = rows.data();
    z.avail_out = uInt(rows.size());
    int status = inflate(&z, Z_SYNC_FLUSH);
    inflateEnd(&z);
    if ((status != Z_OK && status != Z_STREAM_END) || z.avail_out != 0) return -1;
    const uint8_t* line = rows.data() + rowBytes * row;
    if (line[0] != 0) return -1;  // the host writes no row filters
    uint32_t n = 0;
    for (int bar = 0; bar < 32; bar++) {
        // The bar's middle, away from the coding's ringing at its edges.
        int sum = 0;
        for (int x = bar * kBarWidth + 2; x < bar * kBarWidth + kBarWidth - 2; x++)
            for (int c = 0; c < 3; c++) sum += line[1 + 3 * x + c];
        if (sum > 3 * (kBarWidth - 4) * (kDarkBar + kLightBar) / 2) n |= 1u << bar;
    }
    return n;
}

// The capture of a run of a coded fixture: ReadCapture's judgement, with the
// pictures known by their bars rather than by the screen's checksum.
inline Measure ReadCodedCapture(const std::string& dir, const Timing& t, int ppm) {
    return ReadCapture(dir, t, ppm, [&](size_t presented, uint32_t) {
        char name[32];
        snprintf(name, sizeof name, "/frame-%06zu.png", presented);
        return FrameOfScreen(dir + name);
    });
}

}  // namespace avsync
