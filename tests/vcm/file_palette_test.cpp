// The palette a decompressor makes for the file its stream comes from, as
// the player's set-up locates it: films made by ffmpeg come out close to
// their true colours, every picture as on its own, and a film with a bad
// start still gets its colours.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "colour/colour_private.h"
#include "helpers/bad_start.h"
#include "helpers/platform.h"
#include "vcm/vcm.h"

namespace {

class FilePaletteOfFile : public ::testing::Test {
protected:
    void SetUp() override { testing_support::StartHeadless(); }
    void TearDown() override { host::PlatformStop(); }
};

bool Shell(const std::string& command) {
    return system(command.c_str()) == 0;
}

// A decompressor for a file's video stream to 8 bits, located as the
// player's set-up has it: the format is read into `input`, so ICLocate knows
// its stream and samples it for the palette, and the stream's handler goes
// with it.
struct Located {
    std::vector<uint8_t> input = std::vector<uint8_t>(4096), output = std::vector<uint8_t>(4096);
    HIC hic = nullptr;
    BITMAPINFOHEADER* in() { return (BITMAPINFOHEADER*)input.data(); }
    BITMAPINFOHEADER* out() { return (BITMAPINFOHEADER*)output.data(); }
    void Locate(PAVISTREAM stream) {
        LONG size = (LONG)input.size();
        ASSERT_EQ(AVIStreamReadFormat(stream, 0, input.data(), &size), 0);
        memcpy(output.data(), input.data(), 40);
        out()->biSize = 40;
        out()->biBitCount = 8;
        out()->biCompression = BI_RGB;
        // The stream's handler, as the player passes it.
        AVISTREAMINFOA info = {};
        ASSERT_EQ(AVIStreamInfoA(stream, &info, sizeof info), 0);
        hic = ICLocate(ICTYPE_VIDEO, info.fccHandler, in(), out(), ICMODE_DECOMPRESS);
        ASSERT_NE(hic, nullptr);
        ASSERT_NE(hic->filePalette, nullptr);
        ASSERT_EQ(ICSendMessage(hic, ICM_DECOMPRESS_GET_PALETTE, (DWORD_PTR)in(), (DWORD_PTR)out()),
                  ICERR_OK);
    }
    ~Located() {
        if (hic) ICClose(hic);
    }
};

// A fractal zoom made by ffmpeg in MPEG-4, sampled for its palette by
// ICLocate as the player's set-up has it: its pictures through the palette stay within a
// fixed distance of ffmpeg's own true-colour pictures (PSNR), well past what
// the fixed palette reaches on it (about 25 dB), and the palette keeps
// entry 0 black.
TEST_F(FilePaletteOfFile, AFilmComesOutCloseToItsTrueColours) {
    const int width = 320, height = 240, frames = 40;
    // Above the fixed palette by more than any noise of the measure.
    constexpr double kLeastPsnr = 33.0;
    std::string dir = testing_support::MakeTempDir("palette");
    std::string path = dir + "/zoom.avi", truthPath = dir + "/zoom.rgb";
    ASSERT_TRUE(Shell("ffmpeg -nostdin -v error -y -f lavfi -i mandelbrot=size=320x240:rate=25 -frames:v " +
                      std::to_string(frames) + " -c:v mpeg4 -q:v 3 -bf 1 '" + path + "'"));
    ASSERT_TRUE(Shell("ffmpeg -nostdin -v error -y -i '" + path + "' -f rawvideo -pix_fmt rgb24 '" +
                      truthPath + "'"));
    std::string truth = testing_support::ReadFile(truthPath);
    const size_t frameBytes = (size_t)width * height * 3;
    ASSERT_EQ(truth.size(), frameBytes * frames);

    AVIFileInit();
    PAVISTREAM stream = nullptr;
    ASSERT_EQ(AVIStreamOpenFromFileA(&stream, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr), 0);
    Located located;
    ASSERT_NO_FATAL_FAILURE(located.Locate(stream));
    HIC hic = located.hic;
    BITMAPINFOHEADER *in = located.in(), *out = located.out();
    const RGBQUAD* table = (const RGBQUAD*)(located.output.data() + 40);
    EXPECT_EQ(table[0].rgbRed | table[0].rgbGreen | table[0].rgbBlue, 0);

    std::vector<uint8_t> compressed(AVIStreamLength(stream) ? 1 << 20 : 0), bits((size_t)width * height);
    double error = 0;
    int compared = 0;
    for (LONG k = 0; k < AVIStreamLength(stream); k++) {
        ASSERT_EQ(AVIStreamRead(stream, k, 1, compressed.data(), (LONG)compressed.size(), nullptr, nullptr),
                  0);
        // The decoder holds one picture back: pictures are compared in the
        // order they come out.
        if (ICDecompress(hic, 0, in, compressed.data(), out, bits.data()) != ICERR_OK) continue;
        const uint8_t* want = (const uint8_t*)truth.data() + compared * frameBytes;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const RGBQUAD& q = table[bits[(size_t)(height - 1 - y) * width + x]];
                const uint8_t* w = want + ((size_t)y * width + x) * 3;
                double dr = q.rgbRed - w[0], dg = q.rgbGreen - w[1], db = q.rgbBlue - w[2];
                error += dr * dr + dg * dg + db * db;
            }
        compared++;
    }
    ASSERT_GE(compared, frames - 2);
    double psnr = 10 * log10(255.0 * 255.0 / (error / (double(compared) * frameBytes)));
    EXPECT_GE(psnr, kLeastPsnr);
    AVIStreamRelease(stream);
    AVIFileExit();
}

// Each picture of a film whose background stands still while things move
// on it (MPEG-4 with B-frames, so that pictures are held back and let go
// out of order) comes out of a decompressor that played every frame before
// it, each twice over, exactly as out of one that decodes that frame alone;
// and so do frames played again after a jump back, which starts the decoder
// over (its pictures' buffers go back to the decoder's pool), and every
// frame played from the last to the first, B-frames shown before the key
// frame they follow among them (their pictures need the group before).
TEST_F(FilePaletteOfFile, EveryPictureComesOutAsOnItsOwn) {
    const int width = 160, height = 120, frames = 24;
    std::string dir = testing_support::MakeTempDir("palette");
    std::string path = dir + "/still.avi";
    ASSERT_TRUE(Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v " +
                      std::to_string(frames) + " -c:v mpeg4 -q:v 4 -bf 2 -g 10 '" + path + "'"));
    AVIFileInit();
    PAVISTREAM stream = nullptr;
    ASSERT_EQ(AVIStreamOpenFromFileA(&stream, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr), 0);
    ASSERT_EQ(AVIStreamLength(stream), frames);
    std::vector<uint8_t> compressed(1 << 20);
    // The picture of frame k out of `located`, or empty when none came.
    auto picture = [&](Located& located, LONG k) {
        std::vector<uint8_t> bits((size_t)width * height);
        EXPECT_EQ(AVIStreamRead(stream, k, 1, compressed.data(), (LONG)compressed.size(), nullptr, nullptr),
                  0);
        if (ICDecompress(located.hic, 0, located.in(), compressed.data(), located.out(), bits.data()) !=
            ICERR_OK)
            bits.clear();
        return bits;
    };
    std::vector<std::vector<uint8_t>> forward(frames), again(frames);
    {
        Located located;
        ASSERT_NO_FATAL_FAILURE(located.Locate(stream));
        for (LONG k = 0; k < frames; k++) {
            forward[k] = picture(located, k);
            again[k] = picture(located, k);
        }
        for (LONG k = 4; k < 9; k++)
            EXPECT_EQ(picture(located, k), forward[k]) << "after the jump back, " << k;
        // Every frame from the last to the first: each a jump back, some
        // onto pictures shown before the key frame they follow.
        for (LONG k = frames - 1; k >= 0; k--)
            EXPECT_EQ(picture(located, k), forward[k]) << "backwards, " << k;
    }
    int moved = 0;
    for (LONG k = 0; k < frames; k++) {
        SCOPED_TRACE(k);
        ASSERT_FALSE(forward[k].empty());
        EXPECT_EQ(again[k], forward[k]);
        if (k > 0 && forward[k] != forward[k - 1]) moved++;
        if (k % 5 == 3) {
            Located alone;
            ASSERT_NO_FATAL_FAILURE(alone.Locate(stream));
            EXPECT_EQ(picture(alone, k), forward[k]);
        }
    }
    EXPECT_GT(moved, frames / 2) << "the film stands still";
    AVIStreamRelease(stream);
    AVIFileExit();
}

}  // namespace

namespace {

double Psnr(double squaredError, double samples) {
    return 10 * log10(255.0 * 255.0 / (squaredError / samples));
}

// Squared error of pictures of packed RGB against `truth`'s.
double SquaredError(const std::string& pictures, const std::string& truth) {
    double error = 0;
    for (size_t i = 0; i < pictures.size() && i < truth.size(); i++) {
        double d = double(uint8_t(pictures[i])) - uint8_t(truth[i]);
        error += d * d;
    }
    return error;
}

// An H.264 film with a bad start (helpers/bad_start.h), whose first second
// is black and whose colours turn with time, coded with one key frame and
// then recovery points of intra refresh, which the decoder gives no picture
// for on their own: the palette made for it still has the colours of its
// pictures, at least 200 distinct entries shown, and its pictures through
// it are as close to ffmpeg's true colours as ffmpeg's own palette for the
// whole file with an ordered dither gets.
TEST_F(FilePaletteOfFile, AFilmWithABadStartGetsItsColours) {
    const int width = 320, height = 240, frames = 120;
    const size_t frameBytes = (size_t)width * height * 3;
    std::string dir = testing_support::MakeTempDir("badstart");
    std::string coded = dir + "/coded.avi", path = dir + "/film.avi";
    ASSERT_TRUE(Shell(
        "ffmpeg -nostdin -v error -y -f lavfi -i 'color=black:size=320x240:rate=25:duration=1[a];"
        "testsrc2=size=320x240:rate=25,hue=H=2*PI*t/4[b];[a][b]concat' -frames:v " +
        std::to_string(frames) +
        " -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -x264-params intra-refresh=1:scenecut=0 '" +
        coded + "'"));
    ASSERT_TRUE(bad_start::Write(coded, path, avi_writer::Fcc("H264")));

    // ffmpeg's true colours, and its best 8-bit pictures, of the film's pictures.
    std::string truthPath = dir + "/truth.rgb", theirsPath = dir + "/theirs.rgb";
    ASSERT_TRUE(Shell("ffmpeg -nostdin -v error -y -i '" + coded +
                      "' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 '" + truthPath + "'"));
    ASSERT_TRUE(Shell("ffmpeg -nostdin -v error -y -i '" + coded +
                      "' -lavfi 'split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse=dither=bayer'"
                      " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 '" +
                      theirsPath + "'"));
    std::string truth = testing_support::ReadFile(truthPath), theirs = testing_support::ReadFile(theirsPath);
    ASSERT_EQ(truth.size(), frameBytes * frames);
    ASSERT_EQ(theirs.size(), truth.size());

    AVIFileInit();
    PAVISTREAM stream = nullptr;
    ASSERT_EQ(AVIStreamOpenFromFileA(&stream, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr), 0);
    {
        Located located;
        ASSERT_NO_FATAL_FAILURE(located.Locate(stream));
        const RGBQUAD* table = (const RGBQUAD*)(located.output.data() + 40);
        std::set<uint32_t> distinct;
        for (int i = 0; i < 256; i++)
            distinct.insert(uint32_t(table[i].rgbRed) << 16 | table[i].rgbGreen << 8 | table[i].rgbBlue);
        EXPECT_GE(distinct.size(), 200u);
        EXPECT_FALSE(located.hic->filePalette->grey);
        std::set<uint32_t> used;

        std::vector<uint8_t> compressed(1 << 20), bits((size_t)width * height);
        std::string ours;
        for (LONG k = bad_start::kBadChunks; k < AVIStreamLength(stream); k++) {
            ASSERT_EQ(
                AVIStreamRead(stream, k, 1, compressed.data(), (LONG)compressed.size(), nullptr, nullptr), 0);
            ASSERT_EQ(
                ICDecompress(located.hic, 0, located.in(), compressed.data(), located.out(), bits.data()),
                (DWORD)ICERR_OK)
                << "entry " << k;
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++) {
                    const RGBQUAD& q = table[bits[(size_t)(height - 1 - y) * width + x]];
                    used.insert(uint32_t(q.rgbRed) << 16 | q.rgbGreen << 8 | q.rgbBlue);
                    ours.push_back(char(q.rgbRed));
                    ours.push_back(char(q.rgbGreen));
                    ours.push_back(char(q.rgbBlue));
                }
        }
        ASSERT_EQ(ours.size(), truth.size());
        double mine = Psnr(SquaredError(ours, truth), double(truth.size()));
        double best = Psnr(SquaredError(theirs, truth), double(truth.size()));
        printf("palette of %zu distinct entries, %zu of them shown: %.2f dB, ffmpeg's %.2f dB\n",
               distinct.size(), used.size(), mine, best);
        EXPECT_GE(used.size(), 200u) << "the pictures show as many";
        EXPECT_GE(mine, best);
    }
    AVIStreamRelease(stream);
    AVIFileExit();
}

}  // namespace
