// What the end-to-end runs share: small AVI fixtures whose pictures and
// sound chunks carry their frame number, the screen each frame should give,
// and readers of a run's capture files (boxes.tsv, frames.tsv, sound.tsv,
// sound.wav).
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ddraw/png_reader.h"
#include "helpers/avi_writer.h"
#include "helpers/platform.h"
#include "host/screen_capture.h"

namespace e2e {

using testing_support::PlayerRun;
using testing_support::ReadFile;
using testing_support::RunPlayer;

constexpr int kWidth = 16;  // a whole number of 4-byte rows: no padding
constexpr int kHeight = 8;
constexpr int kScreenWidth = 800;
constexpr int kScreenHeight = 600;
constexpr uint32_t kAudioBytesPerSecond = 1500;  // 8-bit mono 1500 Hz: 100 bytes per frame at 15 fps

// Frame i: every pixel 1 + i, except the picture's top line, 200 + i, so that
// a picture shown upside down is told apart.
inline uint8_t BodyColour(int frame) {
    return uint8_t(1 + frame);
}
inline uint8_t TopColour(int frame) {
    return uint8_t(200 + frame);
}

// Audio of frame n: one chunk of the marker byte 0x40 + n.
inline uint8_t SoundMarker(int frame) {
    return uint8_t(0x40 + frame);
}

struct Fixture {
    int frames = 5;
    uint32_t rate = 15;       // the video stream's dwRate / dwScale is its frame rate
    uint32_t videoStart = 0;  // the video stream's dwStart: the picture waits that many frames for the sound
    uint32_t scale = 1;
};

inline std::string WriteFixture(const Fixture& f, const std::string& name) {
    avi_writer::File file;
    file.main.microSecPerFrame = uint32_t(1000000ull * f.scale / f.rate);
    file.main.width = kWidth;
    file.main.height = kHeight;
    avi_writer::Stream video = avi_writer::VideoStream(0, kWidth, kHeight, f.rate, f.scale);
    video.header.start = f.videoStart;
    video.format = avi_writer::VideoFormat(kWidth, kHeight, 8, 0 /* BI_RGB */, 256);  // grey ramp
    file.streams.push_back(video);
    avi_writer::Stream audio = avi_writer::AudioStream(1, kAudioBytesPerSecond, 8);
    file.streams.push_back(audio);
    uint32_t chunkBytes = kAudioBytesPerSecond / (f.rate / f.scale);  // a chunk per whole frame rate
    for (int i = 0; i < f.frames; i++) {
        std::vector<uint8_t> rows(kWidth * kHeight, BodyColour(i));
        // Bottom-up rows: the top line of the picture is the last row.
        std::fill(rows.end() - kWidth, rows.end(), TopColour(i));
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(0, "db"), rows));
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(1, "wb"),
                                              std::vector<uint8_t>(chunkBytes, SoundMarker(i))));
    }
    std::string path = testing_support::MakeTempDir("fixture") + "/" + name;
    EXPECT_TRUE(avi_writer::WriteFile(file, path));
    return path;
}

// The whole 800 x 600 screen with frame `frame` at the top left; frame -1 is
// the zero-filled picture shown before the delayed video begins.
inline std::vector<uint8_t> Screen(int frame) {
    std::vector<uint8_t> screen(kScreenWidth * kScreenHeight, 0);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            screen[y * kScreenWidth + x] = frame < 0 ? 0 : y == 0 ? TopColour(frame) : BodyColour(frame);
    return screen;
}

inline uint32_t ScreenCrc(int frame) {
    std::vector<uint8_t> s = Screen(frame);
    return host::ScreenCrc32(s.data(), s.size());
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

inline std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    return fields;
}

struct Presentation {
    long long ms;
    uint32_t crc;
    bool operator==(const Presentation& o) const { return ms == o.ms && crc == o.crc; }
};
inline std::ostream& operator<<(std::ostream& out, const Presentation& p) {
    return out << p.ms << " ms crc " << std::hex << p.crc << std::dec;
}

inline std::vector<Presentation> Presentations(const PlayerRun& run) {
    std::vector<Presentation> shown;
    for (const std::string& line : Lines(ReadFile(run.captureDir + "/frames.tsv"))) {
        std::vector<std::string> f = Fields(line);
        if (f.size() >= 2) shown.push_back({std::stoll(f[0]), (uint32_t)std::stoul(f[1], nullptr, 16)});
    }
    return shown;
}

// The texts of the boxes, in the order shown.
inline std::vector<std::string> BoxTexts(const PlayerRun& run) {
    std::vector<std::string> texts;
    for (const std::string& line : Lines(ReadFile(run.captureDir + "/boxes.tsv"))) {
        std::vector<std::string> f = Fields(line);
        texts.push_back(f.size() >= 6 ? f[4] + ": " + f[5] : "bad line: " + line);
    }
    return texts;
}

// Host times (us) of the sound device's play and stop events.
inline std::vector<std::string> SoundEvents(const PlayerRun& run) {
    std::vector<std::string> events;
    for (const std::string& line : Lines(ReadFile(run.captureDir + "/sound.tsv"))) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string w; in >> w;) f.push_back(w);
        if (f.size() >= 2 && (f[1] == "play" || f[1] == "stop")) events.push_back(f[1] + "@" + f[0]);
    }
    return events;
}

// The chunks heard, in order: the marker of each stretch of sound.wav's data,
// leaving out the 8-bit silence of chunks not written yet.
inline std::vector<int> ChunksHeard(const PlayerRun& run) {
    constexpr size_t kWaveHeader = 44;
    constexpr uint8_t kSilence = 0x80;
    std::string wav = ReadFile(run.captureDir + "/sound.wav");
    std::vector<int> heard;
    for (size_t i = kWaveHeader; i < wav.size(); i++) {
        uint8_t b = uint8_t(wav[i]);
        if (b != kSilence && (heard.empty() || heard.back() != b - SoundMarker(0)))
            heard.push_back(b - SoundMarker(0));
    }
    return heard;
}

// Host time (us) of the device's last pull of sound.
inline long long LastPullUs(const PlayerRun& run) {
    long long last = -1;
    for (const std::string& line : Lines(ReadFile(run.captureDir + "/sound.tsv"))) {
        std::istringstream in(line);
        long long us;
        std::string what;
        if (in >> us >> what && what == "pull") last = us;
    }
    return last;
}

// screen.png of the run is the whole screen with `frame` at the top left,
// through the fixtures' grey palette.
inline testing::AssertionResult ScreenShows(const PlayerRun& run, int frame) {
    std::vector<uint8_t> screen = Screen(frame);
    host::ScreenColor grey[256];
    for (int i = 0; i < 256; i++) grey[i] = {uint8_t(i), uint8_t(i), uint8_t(i)};
    std::string expected = run.captureDir + "/../expected.png";
    if (!host::WriteScreenPng(expected, screen.data(), kScreenWidth, kScreenWidth, kScreenHeight, grey))
        return testing::AssertionFailure() << "can't write " << expected;
    if (ReadFile(run.captureDir + "/screen.png") != ReadFile(expected))
        return testing::AssertionFailure() << "screen.png does not show frame " << frame;
    return testing::AssertionSuccess();
}

// ffmpeg's pictures of the file of `width` x `height`, top row first, three
// bytes a pixel.
inline std::vector<std::string> FfmpegPictures(const std::string& path, int width = kWidth,
                                               int height = kHeight) {
    std::string out = path + ".rgb";
    std::string command = "ffmpeg -v error -y -i '" + path +
                          "' -map 0:v -vsync passthrough -f rawvideo -pix_fmt rgb24 '" + out + "'";
    if (system(command.c_str()) != 0) return {};
    std::string all = ReadFile(out);
    const size_t bytes = size_t(width) * height * 3;
    std::vector<std::string> pictures;
    for (size_t at = 0; at + bytes <= all.size(); at += bytes) pictures.push_back(all.substr(at, bytes));
    return pictures;
}

// The picture of `width` x `height` at the top left of presented screen `n`
// (from 1; VELMORA_CAPTURE_EVERY=1).
inline std::string ShownPicture(const PlayerRun& run, int n, int width = kWidth, int height = kHeight) {
    char name[32];
    snprintf(name, sizeof name, "/frame-%06d.png", n);
    testing_support::RgbImage image;
    if (!testing_support::ReadRgbPng(ReadFile(run.captureDir + name), &image) || image.width < width ||
        image.height < height)
        return "no picture " + std::string(name);
    std::string picture;
    for (int y = 0; y < height; y++) picture.append((const char*)image.At(0, y), size_t(width) * 3);
    return picture;
}

}  // namespace e2e
