// Whole runs of the player, from the open-file dialog (standard input) to the
// exit code, on the headless host and the virtual clock, checked through the
// capture: the boxes in order, every presented picture and its time, the
// picture left on the screen, and when the sound played and stopped.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_capture.h"
#include "helpers/packed_bframes.h"
#include "helpers/platform.h"

namespace {

using namespace e2e;
using testing_support::PlayerRun;
using testing_support::ReadFile;
using testing_support::RunPlayer;

// The start waits for the device to be heard, looking every millisecond: the
// simulated device is heard from the Play on, but only the look 1 ms later
// sees it, so the ticks run from then.
constexpr long long kTicksStartMs = 1;

struct RunCase {
    const char* name;
    Fixture fixture;
    std::string keys;        // VELMORA_KEYS; empty: the run ends by itself
    std::vector<int> shown;  // the frame shown by ticks 1, 2, ... (-1: the zero-filled picture)
    long long stopMs;        // when the sound stops
};

TEST(PlaybackRun, TicksShowTheirFramesAndTheLastPictureStays) {
    const long long p = 67;  // the frame period at 15 frames per second, in ms
    const long long s = kTicksStartMs;
    const RunCase cases[] = {
        {"five frames: ticks 1 to 4 show frames 1 to 4, tick 5 stops",
         {5, 15, 0},
         "",
         {1, 2, 3, 4},
         s + 6 * p},
        {"one frame shows nothing", {1, 15, 0}, "", {}, s + 2 * p},
        {"a delay of two frames shows the empty picture first", {6, 15, 2}, "", {-1, 0, 1, 2, 3}, s + 7 * p},
        {"Esc during playback", {30, 15, 0}, "esc@240", {1, 2, 3}, 240 + p},
        {"F12 during playback", {30, 15, 0}, "f12@140", {1, 2}, 140 + p},
        {"Esc after the end", {4, 15, 0}, "esc@600", {1, 2, 3}, s + 5 * p},
        {"Esc while the stop at the end waits", {4, 15, 0}, "esc@300", {1, 2, 3}, s + 5 * p},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = WriteFixture(c.fixture, "run.avi");
        PlayerRun run = RunPlayer({{"VELMORA_KEYS", c.keys}}, path + "\n");
        ASSERT_EQ(run.exitCode, 0) << run.standardError;

        std::vector<Presentation> expected;
        for (size_t i = 0; i < c.shown.size(); i++)
            expected.push_back({s + (long long)(i + 1) * p, ScreenCrc(c.shown[i])});
        EXPECT_EQ(Presentations(run), expected);

        EXPECT_EQ(BoxTexts(run), (std::vector<std::string>{"Velmora with AVI's: 100"}));

        EXPECT_EQ(SoundEvents(run),
                  (std::vector<std::string>{"play@0", "stop@" + std::to_string(c.stopMs * 1000)}));
        // Frame 0's sound is heard first, then the chunk of every tick that
        // showed a picture and the one the last tick wrote ahead of the
        // device (when the file has it), and nothing is played after the stop.
        std::vector<int> chunks;
        for (size_t i = 0; i <= c.shown.size() + 1 && i < (size_t)c.fixture.frames; i++)
            chunks.push_back((int)i);
        EXPECT_EQ(ChunksHeard(run), chunks);
        // Nothing is taken after the stop (a pull due at its very
        // microsecond may come first).
        EXPECT_LE(LastPullUs(run), c.stopMs * 1000);

        // The last picture stays on the screen to the end of the run.
        EXPECT_TRUE(ScreenShows(run, c.shown.empty() ? -1 : c.shown.back()));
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
        EXPECT_EQ(shown[i].ms, kTicksStartMs + (long long)(i + 1) * 100);
        if (i > 0)
            EXPECT_NE(shown[i].crc, shown[i - 1].crc) << "tick " << i + 1 << " showed the same picture";
    }
    EXPECT_EQ(SoundEvents(run), (std::vector<std::string>{"play@0", "stop@1101000"}));
}

// A still picture in true colour, shown through the 8-bit palette, gives
// the same screen on every tick: the dither does not crawl. The source is
// unchanging (raw pixels, and MPEG-4 of key frames only, whose every frame
// decodes to the same picture), a fractal full of gradients that need the
// dither.
TEST(PlaybackRun, AStillPictureGivesOneScreenOnEveryTick) {
    const struct {
        const char* name;
        const char* arguments;
    } sources[] = {
        {"raw", "-vf loop=loop=-1:size=1,vflip,format=bgr24 -c:v rawvideo -flipped_raw_rgb 1"},
        {"mpeg4", "-vf loop=loop=-1:size=1 -c:v mpeg4 -g 1 -q:v 3"},
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        std::string path = testing_support::MakeTempDir("still") + "/" + source.name + ".avi";
        ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i mandelbrot=size=160x120:rate=10 -frames:v 15 " +
                          std::string(source.arguments) + " '" + path + "'"));
        PlayerRun run = RunPlayer({}, path + "\n");
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        std::vector<Presentation> shown = Presentations(run);
        ASSERT_GE(shown.size(), 14u);
        for (size_t i = 1; i < shown.size(); i++)
            EXPECT_EQ(shown[i].crc, shown[0].crc) << "tick " << i + 1 << " showed another screen";
    }
}

TEST(PlaybackRun, NoTickRunsWhenTheStartCannotGoOn) {
    struct Case {
        const char* name;
        std::string fail;
        std::vector<std::string> boxes;
        std::vector<std::string> sound;
        long long lastPullUs;  // -1: the device played nothing
    };
    const Case cases[] = {
        // PreparePalette's off-screen surface (the second surface made) fails:
        // everything DirectX, the playing buffer too, is released at once.
        {"off-screen surface fails",
         "IDirectDraw::CreateSurface@2",
         {"Velmora with AVI's: 100", "Velmora for 800x600 and smaller AVI's: DirectDraw Init FAILED"},
         {"play@0"},
         -1},
        // No timer: the buffer stops as soon as it is heard instead of
        // looping the lead.
        {"no timer", "timeSetEvent", {"Velmora with AVI's: 100"}, {"play@0", "stop@1000"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = WriteFixture(Fixture{5, 15, 0}, "start.avi");
        PlayerRun run = RunPlayer({{"VELMORA_FAIL", c.fail}}, path + "\n");
        ASSERT_EQ(run.exitCode, 0) << run.standardError;  // the idle Esc of the headless host ends it
        EXPECT_EQ(BoxTexts(run), c.boxes);
        EXPECT_TRUE(Presentations(run).empty());
        EXPECT_EQ(SoundEvents(run), c.sound);
        EXPECT_EQ(LastPullUs(run), c.lastPullUs);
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

namespace {

TEST(PlaybackRun, TicksComeEveryFramePeriodRoundedToTheMillisecond) {
    struct Case {
        const char* name;
        uint32_t rate, scale;
        long long periodMs;
    };
    const Case cases[] = {
        {"15 fps", 15, 1, 67},          {"12.5 fps", 25, 2, 80}, {"24 fps", 24, 1, 42},
        {"29.97 fps", 30000, 1001, 33}, {"30 fps", 30, 1, 33},   {"5 fps", 5, 1, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int frames = 6;
        std::string path = WriteFixture(Fixture{frames, c.rate, 0, c.scale}, "rate.avi");
        PlayerRun run = RunPlayer({}, path + "\n");
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        std::vector<Presentation> expected;
        for (int n = 1; n < frames; n++) expected.push_back({kTicksStartMs + n * c.periodMs, ScreenCrc(n)});
        EXPECT_EQ(Presentations(run), expected);
        // The stop at tick 6 waits one period before the sound stops.
        std::vector<std::string> sound = SoundEvents(run);
        ASSERT_EQ(sound.size(), 2u);
        EXPECT_EQ(sound[1], "stop@" + std::to_string((kTicksStartMs + (frames + 1) * c.periodMs) * 1000));
    }
}

TEST(PlaybackRun, TheDemoPlaysToItsLastFrame) {
    // samples/demo.avi, which the build writes: 150 frames at 15 fps, 8-bit
    // mono sound at 11025 Hz (735 bytes a frame).
    std::string demo = std::string(VELMORA_SOURCE_DIR) + "/samples/demo.avi";
    ASSERT_FALSE(ReadFile(demo).empty()) << demo << " was not built";
    PlayerRun run = RunPlayer({}, demo + "\n");
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(BoxTexts(run), (std::vector<std::string>{"Velmora with AVI's: 735"}));
    std::vector<Presentation> shown = Presentations(run);
    ASSERT_EQ(shown.size(), 149u);
    for (size_t i = 0; i < shown.size(); i++) {
        EXPECT_EQ(shown[i].ms, kTicksStartMs + (long long)(i + 1) * 67);
        if (i > 0) EXPECT_NE(shown[i].crc, shown[i - 1].crc) << "the animation stood still at tick " << i + 1;
    }
    EXPECT_EQ(SoundEvents(run), (std::vector<std::string>{"play@0", "stop@10118000"}));
}

}  // namespace

namespace {

// Mean squared difference of two pictures of three bytes a pixel, as PSNR.
double Psnr(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double error = 0;
    for (size_t i = 0; i < a.size(); i++) {
        double d = double(uint8_t(a[i])) - uint8_t(b[i]);
        error += d * d;
    }
    return error == 0 ? 99 : 10 * log10(255.0 * 255.0 * double(a.size()) / error);
}

// MPEG-4 with packed B-frames (helpers/packed_bframes.h): ending on a
// P-frame of its own, whose picture the decoder gives only when drained at
// the end of the stream, and ending on the placeholder after a packed pair.
// Every entry's picture is shown on its tick, the last one's at its time:
// each presented picture is nearest to ffmpeg's picture of its own frame.
TEST(PlaybackRun, PackedBFramesShowEveryEntrysPicture) {
    const int width = 160, height = 120;
    const struct {
        const char* name;
        const char* bFrames;
        int frames;
        char last;          // the last chunk's first picture: 'P' alone, or 'N' the placeholder
        bool layerControl;  // the layer header says that pictures are held back
    } cases[] = {
        {"ending on a P-frame of its own", "1", 16, 'P', true},
        {"ending on the placeholder of a packed pair", "1", 15, 'N', true},
        {"two B-frames, ending on a P-frame of its own", "2", 14, 'P', true},
        {"two B-frames, ending on a P-frame of its own after two", "2", 16, 'P', true},
        {"two B-frames, ending on the placeholder", "2", 13, 'N', true},
        // The decoder takes the stream to hold nothing back until its first
        // B-frame: it gives the P-frame after the first B-frames early, for tick 1
        // (as ffmpeg shows it too), and again after the B-frame, and keeps
        // the last P-frame's picture back to the end.
        {"no delay said, ending on a P-frame of its own", "1", 16, 'P', false},
        {"no delay said, ending on the placeholder", "1", 15, 'N', false},
        {"no delay said, two B-frames, ending on a P-frame of its own", "2", 14, 'P', false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = testing_support::MakeTempDir("packed");
        std::string coded = dir + "/coded.avi", path = dir + "/packed.avi";
        // One B-frame between anchors, always: the encoder codes the last
        // frame of an even count as a P-frame of its own. The time base of
        // 1/15 s takes 4 bits.
        ASSERT_TRUE(Shell("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=160x120:rate=15 -frames:v " +
                          std::to_string(c.frames) + " -c:v mpeg4 -q:v 3 -bf " + c.bFrames +
                          " -b_strategy 0 -vtag DX50 '" + coded + "'"));
        ASSERT_TRUE(packed_bframes::WritePacked(coded, path, 4, c.layerControl));
        avi_writer::VideoChunks chunks;
        ASSERT_TRUE(avi_writer::ReadVideoChunks(path, &chunks));
        ASSERT_EQ(chunks.data.size(), size_t(c.frames));
        const std::vector<uint8_t>& last = chunks.data.back();
        EXPECT_EQ(c.last == 'N' ? last.size() < 20 : packed_bframes::PictureType(last) == 'P', true);

        // ffmpeg's pictures of the frames, from the file as the encoder wrote it.
        std::vector<std::string> expected = FfmpegPictures(coded, width, height);
        ASSERT_EQ(expected.size(), size_t(c.frames));
        PlayerRun run = RunPlayer({{"VELMORA_CAPTURE_EVERY", "1"}}, path + "\n");
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        std::vector<Presentation> shown = Presentations(run);
        ASSERT_EQ(shown.size(), size_t(c.frames - 1)) << "ticks 1 to L - 1 show a picture";
        EXPECT_EQ(shown.back().ms, (long long)(c.frames - 1) * 67);
        for (int k = 1; k < c.frames; k++) {
            std::string picture = ShownPicture(run, k, width, height);
            int nearest = 0;
            for (int f = 1; f < c.frames; f++)
                if (Psnr(picture, expected[size_t(f)]) > Psnr(picture, expected[size_t(nearest)]))
                    nearest = f;
            const int frame = k == 1 && !c.layerControl ? 1 + atoi(c.bFrames) : k;
            EXPECT_EQ(nearest, frame) << "tick " << k;
            EXPECT_GE(Psnr(picture, expected[size_t(frame)]), 25.0) << "tick " << k;
        }
    }
}

}  // namespace
