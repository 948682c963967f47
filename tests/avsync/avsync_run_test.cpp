// Whole runs of the player on the headless host and the virtual clock, for
// files whose picture and sound both carry the frame number: the sound of
// every frame is heard while its picture is shown, no chunk is heard stale
// or twice, and the pitch stays within 2 %, at whole and non-whole frame
// rates, on sound devices whose clock runs fast or slow, and on devices that
// read 10, 50 and 250 ms ahead of what is heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "avsync/avsync_capture.h"
#include "helpers/platform.h"

namespace {

using avsync::Measure;
using avsync::Timing;

// Sound and picture may differ by this much at any frame. The schedule
// itself is exact; what is left is the drift correction's pull on a device
// clock 900 parts per million off (about 2 ms) and the pictures' times in
// whole milliseconds.
constexpr double kMostOffsetMs = 4;

struct Case {
    const char* name;
    Timing timing;
    int ppm;              // VELMORA_SOUND_PPM
    uint32_t chunkBytes;  // the box: one frame's sound in whole blocks
    long long trimmed;    // the buffer's frequency that plays one chunk in the timer's period
};

TEST(AvSync, SoundAndPictureStayTogetherForTheWholeFile) {
    const Case cases[] = {
        // 1471.47 samples a frame: chunks of 1471, played in 33 ms.
        {"29.97 frames a second, 16-bit stereo 44100 Hz", {30000, 1001, 2, 16, 44100, 25}, 0, 5884, 44576},
        {"15 frames a second, 8-bit mono 11025 Hz", {15, 1, 1, 8, 11025, 25}, 0, 735, 10970},
        {"24 frames a second, 16-bit mono 22050 Hz, a device 900 ppm fast",
         {24, 1, 1, 16, 22050, 25},
         900,
         1836,
         21857},
        {"30 frames a second, 8-bit mono 11025 Hz, a device 900 ppm slow",
         {30, 1, 1, 8, 11025, 25},
         -900,
         367,
         11121},
    };
    for (const avsync::Device& device : avsync::Devices())
        for (const Case& c : cases) {
            SCOPED_TRACE(device.name);
            SCOPED_TRACE(c.name);
            std::string path = testing_support::MakeTempDir("avsync") + "/steps.avi";
            ASSERT_TRUE(avsync::WriteFixture(c.timing, path));
            std::map<std::string, std::string> env = device.Environment();
            env["VELMORA_SOUND_PPM"] = std::to_string(c.ppm);
            testing_support::PlayerRun run = testing_support::RunPlayer(env, path + "\n");
            ASSERT_EQ(run.exitCode, 0) << run.standardError;
            Measure m = avsync::ReadCapture(run.captureDir, c.timing, c.ppm);
            ASSERT_EQ(m.error, "");

            const uint32_t frames = c.timing.Frames();
            EXPECT_EQ(m.chunkBytes, c.chunkBytes);
            EXPECT_EQ(m.presented, frames - 1) << "ticks 1 to frames - 1 show a picture";
            EXPECT_EQ(m.picturesUnknown, 0u) << "a tick showed another frame than its own";
            EXPECT_EQ(m.chunksWrong, 0u) << "chunks heard stale, twice or early, of " << m.chunksHeard;
            EXPECT_EQ(m.chunksSilent, 0u);
            EXPECT_EQ(m.framesUnheard, 0u);
            EXPECT_GE(m.earliestMs, -kMostOffsetMs) << "sound ahead of the picture";
            EXPECT_LE(m.latestMs, kMostOffsetMs) << "sound behind the picture";
            EXPECT_GE(m.pitchLow, 0.98);
            EXPECT_LE(m.pitchHigh, 1.02);

            // Trimmed at the start, then nudged by at most 0.1 %, against the
            // device's error when it has one.
            ASSERT_FALSE(m.frequencies.empty());
            EXPECT_EQ(m.frequencies.front(), c.trimmed);
            bool against = c.ppm == 0;
            for (long long f : m.frequencies) {
                EXPECT_LE(std::abs(f - c.trimmed), c.trimmed / 1000) << f;
                if ((c.ppm > 0 && f < c.trimmed) || (c.ppm < 0 && f > c.trimmed)) against = true;
            }
            EXPECT_TRUE(against) << "no nudge against a device " << c.ppm << " ppm off";
        }
}

}  // namespace

namespace {

// A key stops playback while the device has read ahead into the lead: what
// it has taken plays out after the stop, and it is the sound of the frames
// that come next, in order; never silence, never the sound of one buffer
// earlier. The key comes at ten successive milliseconds, so that the
// device's last pull ends at other places of a chunk.
TEST(AvSync, AStopByKeyPlaysOnOnlyTheFramesThatComeNext) {
    const Timing timing = {15, 1, 1, 8, 11025, 10};
    std::string path = testing_support::MakeTempDir("avsync") + "/stop.avi";
    ASSERT_TRUE(avsync::WriteFixture(timing, path));
    for (const avsync::Device& device : avsync::Devices()) {
        SCOPED_TRACE(device.name);
        for (int at = 2536; at < 2546; at++) {
            SCOPED_TRACE(testing::Message() << "esc@" << at);
            std::map<std::string, std::string> env = device.Environment();
            env["VELMORA_KEYS"] = "esc@" + std::to_string(at);
            testing_support::PlayerRun run = testing_support::RunPlayer(env, path + "\n");
            ASSERT_EQ(run.exitCode, 0) << run.standardError;
            Measure m = avsync::ReadCapture(run.captureDir, timing, 0);
            ASSERT_EQ(m.error, "");
            // The ticks run 67 ms apart from when frame 0's sound is first
            // heard (and the start's look 1 ms after the Play).
            const size_t shown = size_t(at - device.latencyMs - 1) / 67;
            EXPECT_EQ(m.presented, shown);
            EXPECT_EQ(m.picturesUnknown, 0u);
            EXPECT_EQ(m.chunksWrong, 0u) << "chunks heard stale, twice or early, of " << m.chunksHeard;
            EXPECT_EQ(m.chunksSilent, 0u) << "the lead is the sound that comes next";
            // Frames 0 to `shown` were shown or begun; the stop's wait of one
            // period hears the next; a device reading ahead has taken more.
            const size_t aheadChunks = size_t(device.readAheadMs + 66) / 67;
            EXPECT_GE(m.chunksHeard, shown + 2);
            EXPECT_LE(m.chunksHeard, shown + 3 + aheadChunks);
        }
    }
}

}  // namespace
