// Whole runs of the player on files whose sound is compressed (re-encoded by
// the ffmpeg command line from the frame-numbered fixtures): every chunk heard
// is the decoded sound of its own frame, within one frame period of its
// picture, and the measure itself tells a stream one frame off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avsync/avsync_capture.h"
#include "avsync/avsync_compressed.h"
#include "helpers/platform.h"

namespace {

using avsync::Compression;
using avsync::Timing;

struct Case {
    const char* name;
    Compression compression;
    Timing timing;
};

const Case kCases[] = {
    {"IMA ADPCM stereo 44100 Hz at 29.97 frames a second",
     {"IMA ADPCM", "-c:a adpcm_ima_wav"},
     {30000, 1001, 2, 16, 44100, 12}},
    {"MP3 one frame per chunk, mono 22050 Hz at 15 frames a second",
     {"MP3", "-c:a libmp3lame -q:a 4"},
     {15, 1, 1, 16, 22050, 12}},
};

TEST(CompressedSync, EveryChunkIsItsOwnFramesDecodedSound) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Timing& t = c.timing;
        std::string dir = testing_support::MakeTempDir("compressed");
        std::string path = dir + "/steps.avi";
        ASSERT_TRUE(avsync::WriteCompressedFixture(t, c.compression, dir, path));
        std::vector<int16_t> decoded = avsync::FfmpegDecode(path, t.channels, dir);
        ASSERT_GT(decoded.size(), size_t(t.samplesPerSec) * t.channels);
        testing_support::PlayerRun run = testing_support::RunPlayer({}, path + "\n");
        ASSERT_EQ(run.exitCode, 0) << run.standardError;

        avsync::Measure m = avsync::ReadCompressedCapture(run.captureDir, t, 0, decoded);
        ASSERT_EQ(m.error, "");
        const uint32_t frames = t.Frames();
        const double periodMs = 1000.0 * t.scale / t.rate;
        EXPECT_EQ(m.chunkBytes, uint32_t(t.samplesPerSec * t.scale / t.rate) * 2 * t.channels);
        EXPECT_EQ(m.presented, frames - 1);
        EXPECT_EQ(m.picturesUnknown, 0u);
        EXPECT_GE(m.chunksHeard, frames);
        EXPECT_EQ(m.chunksWrong, 0u) << "chunks heard stale, twice or early, of " << m.chunksHeard;
        EXPECT_EQ(m.chunksSilent, 0u);
        EXPECT_EQ(m.framesUnheard, 0u);
        EXPECT_GE(m.earliestMs, -periodMs) << "sound ahead of the picture";
        EXPECT_LE(m.latestMs, periodMs) << "sound behind the picture";

        // Against a decode one frame late (as if the player dropped the
        // first frame's sound), every chunk is the next frame's: the measure
        // sees it.
        const size_t shift = size_t(t.FrameSample(1)) * t.channels;
        std::vector<int16_t> late(decoded.begin() + shift, decoded.end());
        avsync::Measure off = avsync::ReadCompressedCapture(run.captureDir, t, 0, late);
        ASSERT_EQ(off.error, "");
        EXPECT_GE(off.chunksWrong + off.chunksSilent, frames - 2);
        EXPECT_GT(off.LargestOffsetMs(), periodMs / 2);
    }
}

}  // namespace
