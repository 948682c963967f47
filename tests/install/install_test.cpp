// cmake --install into a staging root (DESTDIR) under a prefix of its own:
// every file where it belongs, a desktop entry that passes
// desktop-file-validate, a man page that renders without a warning, and an
// installed player that plays the installed demo and finds its box helper
// in its private folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "e2e/run_capture.h"
#include "helpers/desktop/boxes.h"
#include "helpers/desktop/x_server.h"
#include "helpers/platform.h"

namespace {

using testing_support::PlayerRun;
using testing_support::ReadFile;
using testing_support::RunShell;

// All three execute bits have to be set, so mode 0755 passes and 0744 does not. A path that
// doesn't exist gives false, not an error, which the check for a missing command relies on.
bool IsExecutableFile(const std::string& path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode) && (s.st_mode & 0111) == 0111;
}

// SetUp runs before each test, so each one installs afresh into its own staging root and can't see
// what another left there.
class InstallTest : public testing::Test {
protected:
    void SetUp() override {
        root_ = testing_support::MakeTempDir("destdir");
        installed_ = root_ + kPrefix;
        std::string output;
        // DESTDIR goes in front of the prefix, so /opt/velmora-test/bin lands in root_ +
        // /opt/velmora-test/bin and the real /opt is never written. The two macros are joined to
        // their neighbours at compile time and so must be string literals. A failed install ends
        // SetUp fatally, and the test body is then not run.
        ASSERT_EQ(RunShell("DESTDIR='" + root_ +
                               "' '" VELMORA_CMAKE "' --install '" VELMORA_BUILD_DIR "' --prefix " + kPrefix,
                           &output),
                  0)
            << output;
    }

    // Appended straight to root_ and put unquoted into the shell command, so it must start with a
    // slash and hold no spaces.
    static constexpr const char* kPrefix = "/opt/velmora-test";
    std::string root_;
    std::string installed_;  // the prefix under the staging root
};

TEST_F(InstallTest, EveryFileIsWhereItBelongs) {
    EXPECT_TRUE(IsExecutableFile(installed_ + "/bin/velmora"));
    EXPECT_TRUE(IsExecutableFile(installed_ + "/libexec/velmora/velmora-box"));
    // Passes when the file is absent as well as when it is there without its execute bits.
    EXPECT_FALSE(IsExecutableFile(installed_ + "/bin/velmora-box")) << "the helper is not a command";
    EXPECT_EQ(ReadFile(installed_ + "/share/velmora/demo.avi"),
              ReadFile(VELMORA_SOURCE_DIR "/samples/demo.avi"));
    std::string entry = ReadFile(installed_ + "/share/applications/velmora.desktop");
    // Each string carries its line end, so a longer value such as Icon=velmora-player would not
    // match.
    for (const char* line :
         {"Exec=velmora %f\n", "Icon=velmora\n", "MimeType=video/x-msvideo;video/avi;video/msvideo;\n"})
        EXPECT_NE(entry.find(line), std::string::npos) << line;
    std::string icon = ReadFile(installed_ + "/share/icons/hicolor/scalable/apps/velmora.svg");
    EXPECT_NE(icon.find("<svg"), std::string::npos);
    EXPECT_NE(ReadFile(installed_ + "/share/doc/velmora/copyright"), "");
}

TEST_F(InstallTest, TheDesktopEntryValidates) {
    if (!desktop::Installed("desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-validate comes with scripts/setup";
    std::string output;
    EXPECT_EQ(
        RunShell("desktop-file-validate '" + installed_ + "/share/applications/velmora.desktop'", &output),
        0);
    // RunShell gathers both output streams, so a mere hint, printed with exit status 0, fails
    // here.
    EXPECT_EQ(output, "");
}

TEST_F(InstallTest, TheManPageRendersWithoutAWarningAndNamesTheInstalledFiles) {
    if (!desktop::Installed("man")) GTEST_SKIP() << "man comes with scripts/setup";
    std::string page = installed_ + "/share/man/man1/velmora.1.gz";
    std::string warnings;
    // The rendered page is thrown away, which leaves just the messages on standard error in
    // `warnings`.
    EXPECT_EQ(RunShell("MANWIDTH=80 man --warnings -l '" + page + "' >/dev/null", &warnings), 0);
    EXPECT_EQ(warnings, "");
    std::string text;
    // This run keeps the page and drops the messages. col -b removes the backspace overstrikes
    // that can mark bold text and would break up the words searched for. The status is that of
    // col, the last command of the pipe, so a failing man shows up in the searches below.
    ASSERT_EQ(RunShell("MANWIDTH=80 man -l '" + page + "' 2>/dev/null | col -b", &text), 0);
    // A heading counts when it fills a line of its own from the first column; the same word inside
    // a paragraph doesn't.
    for (const char* heading : {"SYNOPSIS", "OPTIONS", "KEYS", "ENVIRONMENT", "EXIT STATUS", "FILES"})
        EXPECT_NE(text.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
    // The page is searched for the path under the prefix, without the staging root, as it would be
    // after a real install.
    EXPECT_NE(text.find(std::string(kPrefix) + "/share/velmora/demo.avi"), std::string::npos);
    EXPECT_NE(text.find(std::string(kPrefix) + "/libexec/velmora/velmora-box"), std::string::npos);
}

TEST_F(InstallTest, TheInstalledPlayerPlaysTheInstalledDemoFromItsCommandLine) {
    testing_support::PlayerCommand command;
    command.program = installed_ + "/bin/velmora";
    command.arguments = {installed_ + "/share/velmora/demo.avi"};
    // With no variables added, the run keeps the headless host and the virtual clock; `program`
    // replaces the build's own binary.
    PlayerRun run = testing_support::RunPlayer({}, "", command);
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    // Ten seconds at 15 frames a second: every picture after the first.
    EXPECT_EQ(e2e::Presentations(run).size(), 149u);
}

// Only beside the build's player is there a helper of the same name; the
// installed one finds its own, and its boxes are windows on the desktop.
TEST_F(InstallTest, TheInstalledPlayerShowsItsBoxesThroughItsOwnHelper) {
    if (!desktop::Installed("Xvfb") || !desktop::Installed("xdotool") || !desktop::Installed("xwininfo"))
        GTEST_SKIP() << "Xvfb, xdotool and xwininfo come with scripts/setup";
    desktop::XServer display(1024, 768);
    ASSERT_TRUE(display.Started()) << "Xvfb did not start";
    testing_support::PlayerCommand command;
    command.program = installed_ + "/bin/velmora";
    command.arguments = {installed_ + "/share/velmora/demo.avi"};
    // The empty VELMORA_CLOCK unsets the virtual clock that the set-up would otherwise give. The
    // dummy audio driver spares the test a sound device, and detect_leaks=0 turns off the leak
    // check of a sanitizer build.
    PlayerRun run = testing_support::StartPlayer({{"VELMORA_HOST", "sdl"},
                                                  {"VELMORA_CLOCK", ""},
                                                  {"DISPLAY", display.Name()},
                                                  {"SDL_AUDIODRIVER", "dummy"},
                                                  {"ASAN_OPTIONS", "detect_leaks=0"}},
                                                 "", command);
    // This has to stop the test before the kill below: pid starts out as -1, and kill(-1, SIGKILL)
    // would hit every process the user may signal.
    ASSERT_GT(run.pid, 0);
    desktop::WindowGeometry box;
    // The result is kept, not asserted at once, so that the player is killed and collected
    // whatever happened. Its standard error can be read after FinishPlayer.
    bool shown = desktop::WaitForBox(display, "Velmora with AVI's", &box);
    // Nobody answers the box, so the run is ended by force, and its exit code is therefore not
    // checked.
    kill(run.pid, SIGKILL);
    testing_support::FinishPlayer(&run);
    EXPECT_TRUE(shown) << run.standardError;
    // The title in brackets on standard error would mean that the box came out as text there.
    EXPECT_EQ(run.standardError.find("[Velmora with AVI's]"), std::string::npos) << run.standardError;
}

}  // namespace
