// InitPlayer's whole set-up on small AVI files written in code: a playable
// file ends with the start message posted, a picture over 800 x 600 with the
// size box owned by the window, a failed display with the window destroyed;
// and WinMain runs such a file to exit code 0.
#include <stdlib.h>

#include "helpers/avi_writer.h"
#include "shell_fixture.h"

namespace {

using avi_writer::ChunkId;

// Uncompressed 8-bit frames and, unless `withAudio` is false, a second of
// 8-bit mono sound at 11025 Hz.
std::string WriteClip(int width, int height, int frames, bool withAudio = true) {
    avi_writer::File file;
    avi_writer::Stream video = avi_writer::VideoStream(0, width, height, 15, 1);
    video.format = avi_writer::VideoFormat(width, height, 8, BI_RGB, 256);
    file.streams.push_back(video);
    if (withAudio) file.streams.push_back(avi_writer::AudioStream(1, 11025, 8));
    int stride = (width + 3) & ~3;
    for (int k = 0; k < frames; k++) {
        file.movi.push_back(
            avi_writer::FilledChunk(ChunkId(0, "db"), (uint64_t)stride * abs(height), uint8_t(k + 1)));
        if (withAudio) file.movi.push_back(avi_writer::FilledChunk(ChunkId(1, "wb"), 735, 0x80));
    }
    std::string path = testing_support::MakeTempDir("clip") + "/clip.avi";
    EXPECT_TRUE(avi_writer::WriteFile(file, path));
    return path;
}

std::vector<MSG> TakePosted() {
    std::vector<MSG> posted;
    MSG m;
    while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) posted.push_back(m);
    return posted;
}

TEST(SetUp, PlayableFileEndsWithTheStartMessagePostedToTheWindow) {
    std::string capture = shell_test::StartShellHost();
    std::string clip = WriteClip(32, 16, 15);
    shell_test::StandardInputFrom(clip + "\n");

    EXPECT_TRUE(InitPlayer(GetModuleHandleA(NULL), SW_SHOWDEFAULT));

    EXPECT_EQ(std::string(player.fileName), clip);
    EXPECT_NE(player.directSound, nullptr);
    EXPECT_NE(player.videoStream, nullptr);
    EXPECT_NE(player.soundBuffer, nullptr);
    EXPECT_NE(player.directDraw, nullptr);
    std::vector<MSG> posted = TakePosted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].hwnd, player.mainWindow);
    EXPECT_EQ(posted[0].message, (UINT)WM_STARTPLAYBACK);
    EXPECT_EQ(posted[0].wParam, 0u);
    EXPECT_EQ(posted[0].lParam, 0);
    // The one box of a good file: the sound bytes per video frame.
    std::vector<shell_test::Box> boxes = shell_test::ReadBoxes(capture);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "735");
}

struct SizeCase {
    int width, height;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.width << " x " << c.height;
}

class OversizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(OversizeTest, ShowsTheSizeBoxOwnedByTheWindowAndLeavesTheWindow) {
    std::string capture = shell_test::StartShellHost();
    std::string clip = WriteClip(GetParam().width, GetParam().height, 1);
    shell_test::StandardInputFrom(clip + "\n");

    EXPECT_FALSE(InitPlayer(GetModuleHandleA(NULL), SW_SHOWDEFAULT));

    std::vector<shell_test::Box> boxes = shell_test::ReadBoxes(capture);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, "main");
    EXPECT_EQ(boxes[0].style, "0x00000000");
    EXPECT_EQ(boxes[0].caption, "Velmora for 800x600 and smaller AVI's");
    EXPECT_EQ(boxes[0].text, "Video image outside maximum dimensions (320x240x8)!");
    EXPECT_TRUE(IsWindow(player.mainWindow)) << "the window is left to the end of the process";
    EXPECT_NE(player.directSound, nullptr) << "the sound device comes before the video stream";
    EXPECT_EQ(player.audioStream, nullptr) << "nothing after the video stream runs";
    EXPECT_EQ(player.directDraw, nullptr);
    EXPECT_TRUE(TakePosted().empty());
}

// A negative height is a picture stored top-down; its size is the same.
INSTANTIATE_TEST_SUITE_P(SetUp, OversizeTest,
                         testing::Values(SizeCase{801, 600}, SizeCase{800, 601}, SizeCase{800, -601}),
                         [](const testing::TestParamInfo<SizeCase>& info) {
                             return std::to_string(info.param.width) + "x" +
                                    (info.param.height < 0 ? "minus" : "") +
                                    std::to_string(abs(info.param.height));
                         });

TEST(SetUp, FailedDisplayDestroysTheWindowAndStartsNothing) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.fail = "IDirectDraw::SetDisplayMode";
    std::string capture = shell_test::StartShellHost(options);
    std::string clip = WriteClip(32, 16, 15);
    shell_test::StandardInputFrom(clip + "\n");

    EXPECT_FALSE(InitPlayer(GetModuleHandleA(NULL), SW_SHOWDEFAULT));

    ASSERT_NE(player.mainWindow, nullptr);
    EXPECT_FALSE(IsWindow(player.mainWindow)) << "the failure path destroys the window";
    std::vector<shell_test::Box> boxes = shell_test::ReadBoxes(capture);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().text, "DirectDraw Init FAILED");
    // The destroy handler posted the quit message; no start message was posted.
    std::vector<MSG> posted = TakePosted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].message, (UINT)WM_QUIT);
}

TEST(WinMain, PlaysAFileToTheEndAndReturnsZeroOnEscape) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.keys = "esc@5000";  // after the one-second clip has ended
    std::string capture = shell_test::StartShellHost(options);
    shell_test::StandardInputFrom(WriteClip(32, 16, 15) + "\n");

    static char commandLine[] = "";
    EXPECT_EQ(WinMain(GetModuleHandleA(NULL), NULL, commandLine, SW_SHOWDEFAULT), 0);

    EXPECT_EQ(host::ClockNowMs(), 5000) << "the loop ran until the key";
    EXPECT_EQ(player.directDraw, nullptr) << "released by the destroy notification";
    EXPECT_EQ(player.directSound, nullptr);
    EXPECT_TRUE(IsWindow(player.mainWindow)) << "the system destroys it at the end of the process";
}

}  // namespace
