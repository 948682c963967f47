// The player binary as a user runs it on the headless host: the version
// refusal, a cancelled dialog, and a file played until Esc, each ending with
// exit code 0, checked through standard error and boxes.tsv.
#include <sys/stat.h>

#include "shell_fixture.h"

namespace {

TEST(PlayerRun, WrongSystemVersionIsRefusedWithTheDesktopOwnedBox) {
    testing_support::PlayerRun run = testing_support::RunPlayer({{"VELMORA_WINVER", "6.1"}}, "unused\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.standardError, "[Velmora with AVI's] Samples is designed for Windows 95!\n");
    std::vector<shell_test::Box> boxes = shell_test::ReadBoxes(run.captureDir);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, "desktop");
    EXPECT_EQ(boxes[0].style, "0x00000010");
}

TEST(PlayerRun, CancelledDialogEndsQuietly) {
    testing_support::PlayerRun run = testing_support::RunPlayer({}, "\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.standardError, "");
    EXPECT_TRUE(shell_test::ReadBoxes(run.captureDir).empty());
}

TEST(PlayerRun, PlaysTheChosenFileUntilEscape) {
    std::string demo = std::string(VELMORA_SOURCE_DIR) + "/samples/demo.avi";
    struct stat s;
    ASSERT_EQ(stat(demo.c_str(), &s), 0) << "the build makes " << demo;

    testing_support::PlayerRun run = testing_support::RunPlayer({{"VELMORA_KEYS", "esc@1500"}}, demo + "\n");

    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    // The one box of every run: the sound bytes per video frame.
    std::vector<shell_test::Box> boxes = shell_test::ReadBoxes(run.captureDir);
    ASSERT_EQ(boxes.size(), 1u) << run.standardError;
    EXPECT_EQ(boxes[0].owner, "none");
    EXPECT_EQ(boxes[0].caption, "Velmora with AVI's");
    EXPECT_FALSE(boxes[0].text.empty());
    EXPECT_EQ(boxes[0].text.find_first_not_of("0123456789"), std::string::npos) << boxes[0].text;
    EXPECT_EQ(run.standardError, "[Velmora with AVI's] " + boxes[0].text + "\n");
    // Pictures were shown, and none after the Esc at 1500 ms.
    std::string frames = testing_support::ReadFile(run.captureDir + "/frames.tsv");
    ASSERT_FALSE(frames.empty());
    std::istringstream lines(frames);
    std::string line;
    long last = -1;
    while (std::getline(lines, line)) last = std::stol(line.substr(0, line.find('\t')));
    EXPECT_LE(last, 1500);
    EXPECT_GT(last, 1000) << "playback ran until the key";
}

}  // namespace
