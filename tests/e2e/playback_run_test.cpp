// Whole runs of the player, from the open-file dialog (standard input) to the
// exit code, on the headless host and the virtual clock, checked through the
// capture: the boxes in order, every presented picture and its time, the
// picture left on the screen, and when the sound played and stopped.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/avi_writer.h"
#include "helpers/platform.h"
#include "host/screen_capture.h"

namespace {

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
uint8_t BodyColour(int frame) {
    return uint8_t(1 + frame);
}
uint8_t TopColour(int frame) {
    return uint8_t(200 + frame);
}

// Audio of frame n: one chunk of the marker byte 0x40 + n.
uint8_t SoundMarker(int frame) {
    return uint8_t(0x40 + frame);
}

struct Fixture {
    int frames = 5;
    uint32_t framesPerSecond = 15;
    uint32_t videoStart = 0;  // the video stream's dwStart: the picture waits that many frames for the sound
};

std::string WriteFixture(const Fixture& f, const std::string& name) {
    avi_writer::File file;
    file.main.microSecPerFrame = 1000000 / f.framesPerSecond;
    file.main.width = kWidth;
    file.main.height = kHeight;
    avi_writer::Stream video = avi_writer::VideoStream(0, kWidth, kHeight, f.framesPerSecond, 1);
    video.header.start = f.videoStart;
    video.format = avi_writer::VideoFormat(kWidth, kHeight, 8, 0 /* BI_RGB */, 256);  // grey ramp
    file.streams.push_back(video);
    avi_writer::Stream audio = avi_writer::AudioStream(1, kAudioBytesPerSecond, 8);
    file.streams.push_back(audio);
    uint32_t chunkBytes = kAudioBytesPerSecond / f.framesPerSecond;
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
std::vector<uint8_t> Screen(int frame) {
    std::vector<uint8_t> screen(kScreenWidth * kScreenHeight, 0);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            screen[y * kScreenWidth + x] = frame < 0 ? 0 : y == 0 ? TopColour(frame) : BodyColour(frame);
    return screen;
}

uint32_t ScreenCrc(int frame) {
    std::vector<uint8_t> s = Screen(frame);
    return host::ScreenCrc32(s.data(), s.size());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> Fields(const std::string& line) {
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
std::ostream& operator<<(std::ostream& out, const Presentation& p) {
    return out << p.ms << " ms crc " << std::hex << p.crc << std::dec;
}

std::vector<Presentation> Presentations(const PlayerRun& run) {
    std::vector<Presentation> shown;
    for (const std::string& line : Lines(ReadFile(run.captureDir + "/frames.tsv"))) {
        std::vector<std::string> f = Fields(line);
        if (f.size() >= 2) shown.push_back({std::stoll(f[0]), (uint32_t)std::stoul(f[1], nullptr, 16)});
    }
    return shown;
}

// The texts of the boxes, in the order shown.
std::vector<std::string> BoxTexts(const PlayerRun& run) {
    std::vector<std::string> texts;
    for (const std::string& line : Lines(ReadFile(run.captureDir + "/boxes.tsv"))) {
        std::vector<std::string> f = Fields(line);
        texts.push_back(f.size() >= 6 ? f[4] + ": " + f[5] : "bad line: " + line);
    }
    return texts;
}

// Host times (us) of the sound device's play and stop events.
std::vector<std::string> SoundEvents(const PlayerRun& run) {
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
std::vector<int> ChunksHeard(const PlayerRun& run) {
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
long long LastPullUs(const PlayerRun& run) {
    long long last = -1;
    for (const std::string& line : Lines(ReadFile(run.captureDir + "/sound.tsv"))) {
        std::istringstream in(line);
        long long us;
        std::string what;
        if (in >> us >> what && what == "pull") last = us;
    }
    return last;
}

struct RunCase {
    const char* name;
    Fixture fixture;
    std::string keys;        // VELMORA_KEYS; empty: the run ends by itself
    std::vector<int> shown;  // the frame shown by ticks 1, 2, ... (-1: the zero-filled picture)
    long long stopMs;        // when the sound stops
};

TEST(PlaybackRun, TicksShowTheirFramesAndTheLastPictureStays) {
    const long long p = 67;  // the frame period at 15 frames per second, in ms
    const RunCase cases[] = {
        {"five frames: ticks 1 to 4 show frames 1 to 4, tick 5 stops", {5, 15, 0}, "", {1, 2, 3, 4}, 6 * p},
        {"one frame shows nothing", {1, 15, 0}, "", {}, 2 * p},
        {"a delay of two frames shows the empty picture first", {6, 15, 2}, "", {-1, 0, 1, 2, 3}, 7 * p},
        {"Esc during playback", {30, 15, 0}, "esc@240", {1, 2, 3}, 240 + p},
        {"F12 during playback", {30, 15, 0}, "f12@140", {1, 2}, 140 + p},
        {"Esc after the end", {4, 15, 0}, "esc@600", {1, 2, 3}, 5 * p},
        {"Esc while the stop at the end waits", {4, 15, 0}, "esc@300", {1, 2, 3}, 5 * p},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = WriteFixture(c.fixture, "run.avi");
        PlayerRun run = RunPlayer({{"VELMORA_KEYS", c.keys}}, path + "\n");
        ASSERT_EQ(run.exitCode, 0) << run.standardError;

        std::vector<Presentation> expected;
        for (size_t i = 0; i < c.shown.size(); i++)
            expected.push_back({(long long)(i + 1) * p, ScreenCrc(c.shown[i])});
        EXPECT_EQ(Presentations(run), expected);

        EXPECT_EQ(BoxTexts(run), (std::vector<std::string>{"Velmora with AVI's: 100"}));

        EXPECT_EQ(SoundEvents(run),
                  (std::vector<std::string>{"play@0", "stop@" + std::to_string(c.stopMs * 1000)}));
        // Frame 0's sound is heard first, then the chunk of every tick that
        // showed a picture, and nothing is played after the stop.
        std::vector<int> chunks;
        for (size_t i = 0; i <= c.shown.size(); i++) chunks.push_back((int)i);
        EXPECT_EQ(ChunksHeard(run), chunks);
        EXPECT_LT(LastPullUs(run), c.stopMs * 1000);

        // The last picture stays on the screen to the end of the run.
        std::vector<uint8_t> last = Screen(c.shown.empty() ? -1 : c.shown.back());
        host::ScreenColor grey[256];
        for (int i = 0; i < 256; i++) grey[i] = {uint8_t(i), uint8_t(i), uint8_t(i)};
        std::string expectedPng = run.captureDir + "/../expected.png";
        ASSERT_TRUE(
            host::WriteScreenPng(expectedPng, last.data(), kScreenWidth, kScreenWidth, kScreenHeight, grey));
        EXPECT_TRUE(ReadFile(run.captureDir + "/screen.png") == ReadFile(expectedPng))
            << "screen.png is not the last picture";
    }
}

}  // namespace

namespace {

// Runs `command` through the shell; true when it exits with 0.
bool Shell(const std::string& command) {
    return system(command.c_str()) == 0;
}

TEST(PlaybackRun, FileMadeByFfmpegPlaysToItsLastFrame) {
    // One second of a moving test picture at 10 frames per second, MPEG-4,
    // with 8-bit mono sound at 8000 Hz: 800 bytes a frame.
    std::string path = testing_support::MakeTempDir("ffmpeg") + "/testsrc.avi";
    ASSERT_TRUE(
        Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i "
              "sine=frequency=440:sample_rate=8000 -t 1 -c:v mpeg4 -c:a pcm_u8 -ac 1 -ar 8000 '" +
              path + "'"));
    PlayerRun run = RunPlayer({}, path + "\n");
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(BoxTexts(run), (std::vector<std::string>{"Velmora with AVI's: 800"}));
    std::vector<Presentation> shown = Presentations(run);
    ASSERT_EQ(shown.size(), 9u);  // 10 frames: ticks 1 to 9 show, tick 10 stops
    for (size_t i = 0; i < shown.size(); i++) {
        EXPECT_EQ(shown[i].ms, (long long)(i + 1) * 100);
        if (i > 0)
            EXPECT_NE(shown[i].crc, shown[i - 1].crc) << "tick " << i + 1 << " showed the same picture";
    }
    EXPECT_EQ(SoundEvents(run), (std::vector<std::string>{"play@0", "stop@1100000"}));
}

TEST(PlaybackRun, NoTickRunsWhenTheStartCannotGoOn) {
    struct Case {
        const char* name;
        std::string fail;
        std::vector<std::string> boxes;
        std::vector<std::string> sound;
    };
    const Case cases[] = {
        // PreparePalette's off-screen surface (the second surface made) fails:
        // everything DirectX, the playing buffer too, is released at once.
        {"off-screen surface fails",
         "IDirectDraw::CreateSurface@2",
         {"Velmora with AVI's: 100", "Velmora for 800x600 and smaller AVI's: DirectDraw Init FAILED"},
         {"play@0"}},
        // No timer: the buffer stops at once instead of looping chunk 0.
        {"no timer", "timeSetEvent", {"Velmora with AVI's: 100"}, {"play@0", "stop@0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = WriteFixture(Fixture{5, 15, 0}, "start.avi");
        PlayerRun run = RunPlayer({{"VELMORA_FAIL", c.fail}}, path + "\n");
        ASSERT_EQ(run.exitCode, 0) << run.standardError;  // the idle Esc of the headless host ends it
        EXPECT_EQ(BoxTexts(run), c.boxes);
        EXPECT_TRUE(Presentations(run).empty());
        EXPECT_EQ(SoundEvents(run), c.sound);
        EXPECT_EQ(LastPullUs(run), -1) << "the device played sound";
    }
}

TEST(PlaybackRun, RealClockShowsEveryFrameInOrder) {
    std::string path = WriteFixture(Fixture{10, 15, 0}, "real.avi");
    PlayerRun run = RunPlayer({{"VELMORA_CLOCK", "real"}}, path + "\n");
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    std::vector<Presentation> shown = Presentations(run);
    ASSERT_EQ(shown.size(), 9u);
    for (size_t i = 0; i < shown.size(); i++) {
        EXPECT_EQ(shown[i].crc, ScreenCrc((int)i + 1)) << "tick " << i + 1;
        if (i > 0) EXPECT_GT(shown[i].ms, shown[i - 1].ms);
    }
    std::vector<std::string> sound = SoundEvents(run);
    ASSERT_EQ(sound.size(), 2u);
    EXPECT_EQ(sound[0].substr(0, 5), "play@");
    EXPECT_EQ(sound[1].substr(0, 5), "stop@");
    std::vector<int> heard = ChunksHeard(run);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), 0);
}

}  // namespace
