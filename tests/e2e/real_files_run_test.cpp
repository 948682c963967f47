// Whole runs of the real files in tests/fixtures/real, as a user plays them:
// every presented picture is the frame due at its tick, as close to ffmpeg's
// picture of that frame as ffmpeg's own best 8-bit path comes, and the film
// gets a palette of its own colours. Ground truth is ffmpeg's decoding of
// the same file (tests/helpers/real_files.h says how its pictures are
// matched to frames). A file of the folder that no test here covers fails.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>
#include <vfw.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e/run_capture.h"
#include "helpers/platform.h"
#include "helpers/real_files.h"

namespace {

using namespace e2e;
using real_files::RealFile;

std::string FolderOfRealFiles() {
    return std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/real";
}

std::string PathOf(const RealFile& file) {
    return FolderOfRealFiles() + "/" + file.name;
}

// Two frames are told apart where ffmpeg's pictures of them differ by this
// many levels in a channel: more than the 8-bit dither moves a pixel on
// these files, so there the picture shown is nearer the frame it is.
constexpr int kTellingApart = 16;
// Frames whose pictures differ at fewer pixels than this are the same
// picture to the eye, and are not told apart.
constexpr long kFewestTelling = 20;
// Of the pixels that tell two frames apart, the share at which the picture
// shown must be nearer the frame due (the dither leaves a few nearer the
// other).
constexpr double kNearerShare = 0.9;

struct Telling {
    long pixels = 0;   // pixels where a and b differ by kTellingApart
    long nearerA = 0;  // of them, those where the picture is nearer a
};

Telling TellApart(const std::string& picture, const std::string& a, const std::string& b) {
    Telling t;
    for (size_t i = 0; i + 3 <= picture.size(); i += 3) {
        int apart = 0, toA = 0, toB = 0;
        for (int c = 0; c < 3; c++) {
            int pa = (uint8_t)a[i + c], pb = (uint8_t)b[i + c], p = (uint8_t)picture[i + c];
            apart = std::max(apart, abs(pa - pb));
            toA += abs(p - pa);
            toB += abs(p - pb);
        }
        if (apart < kTellingApart) continue;
        t.pixels++;
        if (toA < toB) t.nearerA++;
    }
    return t;
}

bool OneColour(const std::string& picture) {
    for (size_t i = 3; i + 3 <= picture.size(); i += 3)
        if (picture.compare(i, 3, picture, 0, 3) != 0) return false;
    return true;
}

TEST(RealFilesRun, EveryPictureIsItsFrameAtItsTick) {
    for (const RealFile& file : real_files::kFiles) {
        SCOPED_TRACE(file.name);
        const std::string path = PathOf(file);
        const std::string work = testing_support::MakeTempDir("real");
        real_files::Pictures truth = real_files::FfmpegPictures(file, path, work);
        real_files::Pictures bayer = real_files::FfmpegPictures(file, path, work, real_files::kBayerFilters);
        ASSERT_TRUE(truth.error.empty()) << truth.error;
        ASSERT_TRUE(bayer.error.empty()) << bayer.error;
        ASSERT_EQ(truth.byFrame.size(), bayer.byFrame.size());
        long long frames = 0;
        double periodMs = 0;
        ASSERT_TRUE(real_files::FfmpegTiming(path, &frames, &periodMs));

        PlayerRun run = RunPlayer({{"VELMORA_CAPTURE_EVERY", "1"}}, path + "\n");
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        // Ticks 1 .. frames - 1 each present frame k; frame 0 is decoded at
        // the start and never shown. One frame period apart (the timer's
        // whole milliseconds).
        std::vector<Presentation> shown = Presentations(run);
        ASSERT_EQ(shown.size(), size_t(frames - 1));
        for (size_t n = 1; n < shown.size(); n++)
            EXPECT_NEAR(double(shown[n].ms - shown[n - 1].ms), periodMs, 1.0) << "tick " << n + 1;

        bool pictureSeen = false;
        for (int k = 1; k < frames; k++) {
            SCOPED_TRACE("tick " + std::to_string(k));
            std::string picture = ShownPicture(run, k, file.width, file.height);
            auto due = truth.byFrame.find(k);
            if (due == truth.byFrame.end()) {
                // A frame the file has no picture for (an empty chunk):
                // before the first picture the screen keeps one colour, after
                // it the picture before stays.
                if (!pictureSeen)
                    EXPECT_TRUE(OneColour(picture)) << "something shown before the film's first picture";
                else
                    EXPECT_EQ(picture, ShownPicture(run, k - 1, file.width, file.height));
                continue;
            }
            pictureSeen = true;
            // Told apart from every other frame where the two differ: the
            // frame it is least told apart from is reported.
            int worst = -1;
            Telling worstTelling;
            for (const auto& [j, other] : truth.byFrame) {
                if (j == k) continue;
                Telling t = TellApart(picture, due->second, other);
                if (t.pixels >= kFewestTelling &&
                    (worst < 0 || double(t.nearerA) / double(t.pixels) <
                                      double(worstTelling.nearerA) / double(worstTelling.pixels))) {
                    worst = j;
                    worstTelling = t;
                }
            }
            if (worst >= 0)
                EXPECT_GE(double(worstTelling.nearerA), kNearerShare * double(worstTelling.pixels))
                    << "frame " << k << " is nearer frame " << worst << " at "
                    << worstTelling.pixels - worstTelling.nearerA << " of the " << worstTelling.pixels
                    << " pixels that tell the two apart";
            double ours = real_files::Psnr(picture, due->second);
            double theirs = real_files::Psnr(bayer.byFrame[k], due->second);
            EXPECT_GE(ours, theirs) << "frame " << k << ": " << ours << " dB, ffmpeg's Bayer 8-bit path "
                                    << theirs << " dB";
        }
        EXPECT_TRUE(pictureSeen) << "no frame of the film has a picture of ffmpeg's";
    }
}

// The palette the decompressor hands over for the film, as the player's
// set-up asks for it (the format read from the stream, then ICLocate and
// ICM_DECOMPRESS_GET_PALETTE): what the screen is set to.
TEST(RealFilesRun, TheFilmsPaletteHasItsColours) {
    testing_support::StartHeadless();
    for (const RealFile& file : real_files::kFiles) {
        if (file.fewestPaletteEntries == 0) continue;
        SCOPED_TRACE(file.name);
        AVIFileInit();
        PAVISTREAM stream = nullptr;
        ASSERT_EQ(AVIStreamOpenFromFileA(&stream, PathOf(file).c_str(), streamtypeVIDEO, 0, OF_READ, nullptr),
                  0);
        LONG size = 0;
        AVIStreamReadFormat(stream, 0, nullptr, &size);
        ASSERT_GE(size, 40);
        std::vector<uint8_t> input(size_t(size) + 1024), output(size_t(size) + 1024);
        ASSERT_EQ(AVIStreamReadFormat(stream, 0, input.data(), &size), 0);
        memcpy(output.data(), input.data(), size_t(size));
        BITMAPINFOHEADER* in = (BITMAPINFOHEADER*)input.data();
        BITMAPINFOHEADER* out = (BITMAPINFOHEADER*)output.data();
        out->biBitCount = 8;
        out->biCompression = BI_RGB;
        out->biSizeImage = DWORD(out->biWidth * out->biHeight);
        AVISTREAMINFOA info = {};
        ASSERT_EQ(AVIStreamInfoA(stream, &info, sizeof info), 0);
        HIC decompressor = ICLocate(ICTYPE_VIDEO, info.fccHandler, in, out, ICMODE_DECOMPRESS);
        ASSERT_NE(decompressor, nullptr);
        ASSERT_EQ(ICSendMessage(decompressor, ICM_DECOMPRESS_GET_PALETTE, (DWORD_PTR)in, (DWORD_PTR)out),
                  ICERR_OK);
        const RGBQUAD* table = (const RGBQUAD*)(output.data() + 40);
        std::set<uint32_t> colours;
        for (int i = 0; i < 256; i++)
            colours.insert(uint32_t(table[i].rgbRed) << 16 | uint32_t(table[i].rgbGreen) << 8 |
                           table[i].rgbBlue);
        EXPECT_GE(int(colours.size()), file.fewestPaletteEntries)
            << "ffmpeg's palettegen makes " << real_files::FfmpegPaletteEntries(PathOf(file));
        ICClose(decompressor);
        AVIStreamRelease(stream);
        AVIFileExit();
    }
    host::PlatformStop();
}

// Each file of the folder has its row in the table of covered files and
// says in the folder's README where it came from; a row without its file is
// stale.
TEST(RealFilesRun, EveryFileOfTheFolderIsCovered) {
    std::set<std::string> covered;
    for (const RealFile& file : real_files::kFiles) covered.insert(file.name);
    const std::string readme = testing_support::ReadFile(FolderOfRealFiles() + "/README.md");
    std::set<std::string> present;
    for (const auto& entry : std::filesystem::directory_iterator(FolderOfRealFiles())) {
        std::string name = entry.path().filename().string();
        if (name == "README.md") continue;
        present.insert(name);
        EXPECT_TRUE(covered.count(name)) << "no test covers " << name;
        EXPECT_NE(readme.find("`" + name + "`"), std::string::npos)
            << "the README does not say where " << name << " came from";
    }
    for (const std::string& name : covered)
        EXPECT_TRUE(present.count(name)) << name << " is not in the folder";
}

}  // namespace
