// Whole runs of 8-bit films whose palette changes between frames: every
// presented screen shows its picture through that picture's own colours,
// the ones ffmpeg decodes the same file to, and keeps its palette indices.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "e2e/run_capture.h"
#include "helpers/avi_writer.h"
#include "helpers/platform.h"

namespace {

using namespace e2e;
using testing_support::PlayerRun;
using testing_support::ReadFile;
using testing_support::RunPlayer;

constexpr int kBlock = 4;             // MS Video 1 codes the picture in blocks of 4 x 4
constexpr uint8_t kFillBlock = 0x80;  // MS Video 1: the block's second byte for "one colour"

// Picture k's palette indices: the top half 10 + k, the bottom half 100 + k,
// so that every frame, and a picture shown upside down, is told apart.
uint8_t IndexAt(int frame, int y) {
    return uint8_t(y < kHeight / 2 ? 10 + frame : 100 + frame);
}

// Bottom-up 8-bit rows of frame k.
std::vector<uint8_t> RawPicture(int frame) {
    std::vector<uint8_t> rows(kWidth * kHeight);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            rows[size_t(kHeight - 1 - y) * kWidth + size_t(x)] = IndexAt(frame, y);
    return rows;
}

// The same picture as 8-bit MS Video 1: one fill block per 4 x 4 block, the
// blocks from the bottom row of blocks up, each row left to right.
std::vector<uint8_t> Video1Picture(int frame) {
    std::vector<uint8_t> code;
    for (int by = kHeight / kBlock - 1; by >= 0; by--)
        for (int bx = 0; bx < kWidth / kBlock; bx++) {
            code.push_back(IndexAt(frame, by * kBlock));
            code.push_back(kFillBlock);
        }
    return code;
}

// A colour for palette change `change` of entry `entry`, far from the grey
// of the table and from every other change's.
uint32_t ChangeColour(int change, int entry) {
    return uint32_t((40 + 50 * change) % 256) << 16 | uint32_t((entry * 7 + change * 90) % 256) << 8 |
           uint32_t((255 - entry * 3) % 256);
}

struct Film {
    bool video1 = false;  // MS Video 1, else uncompressed rows
    int frames = 8;
    std::vector<int> changesAt;  // a palette change chunk before each of these frames
    bool whole = false;          // each change sets all 256 entries, else those the pictures use
};

std::string WriteFilm(const Film& film) {
    using namespace avi_writer;
    File file;
    file.main.width = kWidth;
    file.main.height = kHeight;
    Stream video = VideoStream(film.video1 ? Fcc("CRAM") : 0, kWidth, kHeight, 15, 1);
    video.header.flags = 0x10000;  // AVISF_VIDEO_PALCHANGES
    video.format = VideoFormat(kWidth, kHeight, 8, film.video1 ? Fcc("CRAM") : 0 /* BI_RGB */, 256);
    file.streams.push_back(video);
    file.streams.push_back(AudioStream(1, kAudioBytesPerSecond, 8));
    int changes = 0;
    for (int k = 0; k < film.frames; k++) {
        for (int at : film.changesAt) {
            if (at != k) continue;
            std::vector<uint32_t> colours;
            // Only the entries of this frame and after it: a change that also
            // recoloured the earlier pictures' entries would hide a late one.
            int first = film.whole ? 0 : 10 + k;
            int count = film.whole ? 256 : film.frames - k;
            for (int i = 0; i < count; i++) colours.push_back(ChangeColour(changes, first + i));
            file.movi.push_back(
                PaletteChangeChunk(0, PaletteChange(uint8_t(first), uint8_t(count), colours)));
            if (!film.whole) {
                // The bottom half's entries too.
                colours.clear();
                for (int i = 0; i < count; i++) colours.push_back(ChangeColour(changes, 100 + k + i));
                file.movi.push_back(
                    PaletteChangeChunk(0, PaletteChange(uint8_t(100 + k), uint8_t(count), colours)));
            }
            changes++;
        }
        file.movi.push_back(
            Chunk(ChunkId(0, film.video1 ? "dc" : "db"), film.video1 ? Video1Picture(k) : RawPicture(k)));
        file.movi.push_back(Chunk(ChunkId(1, "wb"), std::vector<uint8_t>(100, SoundMarker(k))));
    }
    std::string path = testing_support::MakeTempDir("palette") + "/film.avi";
    EXPECT_TRUE(WriteFile(file, path));
    return path;
}

// The screen's palette indices with frame k at the top left.
uint32_t IndexCrc(int frame) {
    std::vector<uint8_t> screen(kScreenWidth * kScreenHeight, 0);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) screen[size_t(y) * kScreenWidth + size_t(x)] = IndexAt(frame, y);
    return host::ScreenCrc32(screen.data(), screen.size());
}

TEST(PaletteChangeRun, EveryPictureShowsThroughItsOwnColours) {
    struct Case {
        const char* name;
        Film film;
    };
    const Case cases[] = {
        {"uncompressed, changes before frames 3 and 6", {false, 8, {3, 6}, false}},
        {"uncompressed, a change before frame 0 and one before the last frame", {false, 8, {0, 7}, false}},
        {"uncompressed, a change before the first frame shown", {false, 6, {1}, false}},
        {"uncompressed, every entry changed before every second frame", {false, 9, {2, 4, 6, 8}, true}},
        {"MS Video 1, changes before frames 2 and 5", {true, 8, {2, 5}, false}},
        {"MS Video 1, a change before frame 0 and one before the last frame", {true, 6, {0, 5}, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = WriteFilm(c.film);
        std::vector<std::string> expected = FfmpegPictures(path);
        ASSERT_EQ(expected.size(), size_t(c.film.frames)) << "ffmpeg's pictures of " << path;
        // The table is a grey ramp and the changes are colours: ffmpeg's
        // pictures are grey exactly until the first change.
        for (int k = 0; k < c.film.frames; k++) {
            bool changed = false;
            for (int at : c.film.changesAt) changed |= at <= k;
            const std::string& p = expected[size_t(k)];
            EXPECT_EQ(p[0] == p[1] && p[1] == p[2], !changed) << "ffmpeg's frame " << k;
        }

        PlayerRun run = RunPlayer({{"VELMORA_CAPTURE_EVERY", "1"}}, path + "\n");
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        // Ticks 1 .. frames - 1 show frames 1 .. frames - 1 (frame 0 is
        // decoded at the start and never shown), indices as the file has them.
        std::vector<Presentation> shown = Presentations(run);
        ASSERT_EQ(shown.size(), size_t(c.film.frames - 1));
        for (int k = 1; k < c.film.frames; k++) {
            SCOPED_TRACE("frame " + std::to_string(k));
            EXPECT_EQ(shown[size_t(k) - 1].crc, IndexCrc(k)) << "the indices changed";
            EXPECT_TRUE(ShownPicture(run, k) == expected[size_t(k)]) << "shown through other colours";
        }
    }
}

// A codec that carries its palette in its own bitstream (ZMBV, a new
// palette made for every picture by ffmpeg): each picture shows through the
// colours it came with.
TEST(PaletteChangeRun, ColoursTheCodecCarriesShowWithTheirPicture) {
    const int frames = 6;
    std::string path = testing_support::MakeTempDir("zmbv") + "/film.avi";
    std::string make =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(kWidth) + "x" +
        std::to_string(kHeight) + ":rate=15 -frames:v " + std::to_string(frames) +
        " -vf 'split[a][b];[a]palettegen=stats_mode=single:max_colors=16[p];[b][p]paletteuse=new=1'"
        " -c:v zmbv '" +
        path + "'";
    ASSERT_EQ(system(make.c_str()), 0) << make;
    std::vector<std::string> expected = FfmpegPictures(path);
    ASSERT_EQ(expected.size(), size_t(frames));
    PlayerRun run = RunPlayer({{"VELMORA_CAPTURE_EVERY", "1"}}, path + "\n");
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    ASSERT_EQ(Presentations(run).size(), size_t(frames - 1));
    for (int k = 1; k < frames; k++)
        EXPECT_TRUE(ShownPicture(run, k) == expected[size_t(k)])
            << "frame " << k << " shown through other colours";
}

}  // namespace
