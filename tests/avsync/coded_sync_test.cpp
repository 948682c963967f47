// Whole runs of the player on files whose picture the ffmpeg command line
// coded with B-frames, whose decoders hold pictures back: every picture
// presented is the frame whose sound is heard at that moment, the last one
// is frame L - 1, and no chunk is heard stale or twice.
#include <gtest/gtest.h>

#include <string>

#include "avsync/avsync_coded.h"
#include "helpers/platform.h"

namespace {

using avsync::Coding;
using avsync::Measure;
using avsync::Timing;

// As in the PCM runs: the schedule is exact, the pictures' times are whole
// milliseconds.
constexpr double kMostOffsetMs = 4;

const Coding kCodings[] = {
    {"MPEG-4 with 2 B-frames", "-c:v mpeg4 -q:v 3 -bf 2"},
    {"H.264 with 3 B-frames", "-c:v libx264 -pix_fmt yuv420p -qp 12 -bf 3 -b-pyramid none"},
    {"H.264 with 3 B-frames and a pyramid", "-c:v libx264 -pix_fmt yuv420p -qp 12 -bf 3 -b-pyramid normal"},
    // Xvid's packed B-frames: a chunk holds a P-frame with the B-frame
    // before it, and a tiny placeholder stands where the P-frame is shown.
    {"MPEG-4 with packed B-frames", "-c:v libxvid -q:v 3 -bf 2", true},
    // Cut short: the packed pair waits for a placeholder, or the second
    // picture of a pair for the chunk after its own, which never come.
    {"MPEG-4 with packed B-frames, ending on a packed pair", "-c:v libxvid -q:v 3 -bf 2", true, 0},
    {"MPEG-4 with packed B-frames, ending a chunk after a packed pair", "-c:v libxvid -q:v 3 -bf 2", true, 1},
};

TEST(CodedSync, EveryPictureIsTheFrameWhoseSoundIsHeard) {
    const Timing t = {15, 1, 1, 8, 11025, 4};
    for (const Coding& c : kCodings) {
        SCOPED_TRACE(c.name);
        std::string dir = testing_support::MakeTempDir("coded");
        std::string path = dir + "/coded.avi";
        ASSERT_TRUE(avsync::WriteCodedFixture(t, c, dir, path));
        testing_support::PlayerRun run =
            testing_support::RunPlayer({{"VELMORA_CAPTURE_EVERY", "1"}}, path + "\n");
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        Measure m = avsync::ReadCodedCapture(run.captureDir, t, 0);
        ASSERT_EQ(m.error, "");
        // The packed file lost the encoder's delay: that many frames fewer.
        const uint32_t frames = c.dropEncoderDelay ? uint32_t(m.presented + 1) : t.Frames();
        if (c.dropEncoderDelay) EXPECT_GE(m.presented + 1, t.Frames() - (c.endAfterPackedPair >= 0 ? 6 : 3));
        EXPECT_EQ(m.presented, frames - 1) << "ticks 1 to L - 1 show a picture";
        EXPECT_EQ(m.picturesUnknown, 0u)
            << "tick " << m.firstUnknownTick << " showed frame " << m.firstUnknownShown;
        EXPECT_EQ(m.chunksWrong, 0u) << "chunks heard stale, twice or early, of " << m.chunksHeard;
        // Past the video's end the stop's wait of one period plays frame L's
        // sound, and the millisecond the start waited to hear the device
        // the beginning of frame L + 1's; what comes after it is never played.
        const size_t past = t.Frames() - frames;
        EXPECT_EQ(m.framesUnheard, c.dropEncoderDelay && past >= 2 ? past - 2 : 0u);
        EXPECT_GE(m.earliestMs, -kMostOffsetMs) << "sound ahead of the picture";
        EXPECT_LE(m.latestMs, kMostOffsetMs) << "sound behind the picture";
    }
}

}  // namespace
