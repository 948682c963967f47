// Leaks on every way a run can go: a whole playback, a playback ended by
// Esc, and each refusal and failure path of the set-up. The player runs
// under valgrind's leak checker in a plain build, and under its own
// LeakSanitizer in the sanitizer build (valgrind can't run those binaries);
// either way a leak, an invalid access or a use of uninitialised memory fails
// the run. scripts/leakcheck runs just these.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "robustness/hostile_fixtures.h"
#include "robustness/hostile_run.h"

namespace {

// Frames of the file the Esc case plays: long enough that Esc comes first.
constexpr int kLongFileFrames = 60;
// Host time of that Esc: well inside the file's four seconds.
constexpr int kEscapeAtMs = 1500;

struct LeakCase {
    const char* name;
    // which input: "raw", "long", "silent", "too-large", "no-codec", "no-frames", "top-down",
    // "b-frames" (made by ffmpeg), "not-avi", "none"
    const char* file;
    std::map<std::string, std::string> environment;
    bool plays;  // pictures are shown
};

void PrintTo(const LeakCase& c, std::ostream* out) {
    *out << c.name;
}

avi_writer::File FileFor(const std::string& which) {
    avi_writer::File file = hostile::RawFile();
    if (which == "long") {
        for (int i = 5; i < kLongFileFrames; i++) {
            file.movi.push_back(
                avi_writer::Chunk(avi_writer::ChunkId(0, "db"), hostile::RawFrame(16, 8, 1, i)));
            file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(1, "wb"), hostile::Sound(100, i)));
        }
    } else if (which == "silent") {
        file.streams.pop_back();
        std::vector<avi_writer::Item> video;
        for (const avi_writer::Item& item : file.movi)
            if (item.id == avi_writer::ChunkId(0, "db")) video.push_back(item);
        file.movi = video;
    } else if (which == "too-large") {
        file.streams[0].format = avi_writer::VideoFormat(801, 8, 8, 0, 256);
    } else if (which == "no-codec") {
        file.streams[0].format = avi_writer::VideoFormat(16, 8, 8, avi_writer::Fcc("QQZZ"));
    } else if (which == "no-frames") {
        file.movi.clear();
    } else if (which == "top-down") {
        file.streams[0].format = avi_writer::VideoFormat(16, -8, 8, 0, 256);
    }
    return file;
}

const LeakCase kCases[] = {
    {"WholePlayback", "raw", {}, true},
    {"EscDuringPlayback", "long", {{"VELMORA_KEYS", "esc@" + std::to_string(kEscapeAtMs)}}, true},
    {"PlaybackWithoutSound", "silent", {}, true},
    {"NoSoundDevice", "raw", {{"VELMORA_FAIL", "DirectSoundCreate"}}, true},
    {"NoSoundBuffer", "raw", {{"VELMORA_FAIL", "IDirectSound::CreateSoundBuffer"}}, true},
    {"NoTimer", "raw", {{"VELMORA_FAIL", "timeSetEvent"}}, false},
    {"DialogCancelled", "none", {}, false},
    {"SystemVersionRefused", "raw", {{"VELMORA_WINVER", "5.1"}}, false},
    {"NoWindow", "raw", {{"VELMORA_FAIL", "CreateWindowExA"}}, false},
    {"NotAnAviFile", "not-avi", {}, false},
    {"PictureTooLarge", "too-large", {}, false},
    {"NoDecompressor", "no-codec", {}, false},
    {"NoPictures", "no-frames", {}, false},
    {"TopDownPlayback", "top-down", {}, true},
    // The decompressor reads ahead and keeps pictures a decoder gave early.
    {"BFramePlayback", "b-frames", {}, true},
    {"DisplayModeRefused", "raw", {{"VELMORA_FAIL", "IDirectDraw::SetDisplayMode"}}, false},
    // The second surface is the off-screen one, made when playback starts.
    {"OffscreenSurfaceRefused", "raw", {{"VELMORA_FAIL", "IDirectDraw::CreateSurface@2"}}, false},
};

class Leaks : public testing::TestWithParam<LeakCase> {};

TEST_P(Leaks, NothingIsLostOrMisused) {
    const LeakCase& c = GetParam();
    std::string dir = testing_support::MakeTempDir("leaks");
    std::string path;
    std::string typed;
    if (std::string(c.file) == "none")
        typed = "\n";  // an empty line cancels the dialog
    else if (std::string(c.file) == "b-frames") {
        path = dir + "/b-frames.avi";
        ASSERT_EQ(system(("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=32x16:rate=15 -frames:v 12 "
                          "-c:v mpeg4 -bf 2 '" +
                          path + "'")
                             .c_str()),
                  0);
    } else if (std::string(c.file) == "not-avi")
        path = hostile::WriteBytes(dir, "text.avi", {'n', 'o', 't', ' ', 'a', 'v', 'i'});
    else
        path = hostile::WriteBytes(dir, std::string(c.file) + ".avi", avi_writer::Build(FileFor(c.file)));

    hostile::RunOptions options;
    options.environment = c.environment;
    options.dialogInput = typed;
    if (hostile::BuiltWithAddressSanitizer()) {
        const char* given = getenv("ASAN_OPTIONS");
        options.environment["ASAN_OPTIONS"] =
            std::string(given && *given ? std::string(given) + ":" : "") + "detect_leaks=1";
    } else {
        options.prefix = {"valgrind",
                          "--leak-check=full",
                          "--errors-for-leak-kinds=definite,indirect",
                          "--show-leak-kinds=definite,indirect",
                          "--error-exitcode=99",
                          "--quiet"};
    }
    hostile::Run run = hostile::RunOn(path, options);
    EXPECT_EQ(hostile::ProcessViolations(run), "") << hostile::Describe(run);
    EXPECT_EQ(!run.pictureTimesMs.empty(), c.plays) << hostile::Describe(run);
}

INSTANTIATE_TEST_SUITE_P(EveryPath, Leaks, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LeakCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
