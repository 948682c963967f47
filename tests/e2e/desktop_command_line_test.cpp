// The command line on the SDL host under a virtual X server (Xvfb): the same
// table as on the headless host (command_line_cases.h), started as a user
// starts the player on a desktop. A file on the command line is played with
// no dialog shown; without one, the desktop's dialog opens.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/command_line_cases.h"
#include "helpers/desktop/boxes.h"
#include "helpers/desktop/x_server.h"

namespace {

using namespace e2e;
using desktop::WaitFor;

constexpr int kDesktopWidth = 1024;
constexpr int kDesktopHeight = 768;
constexpr const char* kBoxTitle = "Velmora with AVI's";

TEST(DesktopCommandLine, EachCommandLineIsTakenAsAPlayerIsOnTheDesktop) {
#ifdef __SANITIZE_THREAD__
    // The desktop's libraries (X, the GL rasteriser's threads, GLib) are not
    // instrumented: the sanitizer takes their own hand-offs for races.
    GTEST_SKIP() << "the desktop libraries' threads are not instrumented";
#endif
    if (!desktop::Installed("Xvfb") || !desktop::Installed("xdotool") || !desktop::Installed("xwininfo"))
        GTEST_SKIP() << "Xvfb, xdotool and xwininfo come with scripts/setup";
    desktop::XServer display(kDesktopWidth, kDesktopHeight);
    ASSERT_TRUE(display.Started()) << "Xvfb did not start";
    std::string folder = MakeFilmFolder();
    // The host is chosen as for a user: the display is named. Leak checks
    // of the desktop libraries are the desktop run tests' business.
    std::map<std::string, std::string> environment = {
        {"VELMORA_HOST", ""},
        {"VELMORA_CLOCK", ""},
        {"DISPLAY", display.Name()},
        {"SDL_AUDIODRIVER", "dummy"},
        {"ASAN_OPTIONS", "detect_leaks=0"},
        {"HOME", testing_support::MakeTempDir("home")},
    };
    for (const CommandLineCase& c : CommandLineCases()) {
        SCOPED_TRACE(c.name);
        PlayerRun run = testing_support::StartPlayer(environment, folder + "/" + kAnswer.name + "\n",
                                                     CaseCommand(c, folder));
        ASSERT_GT(run.pid, 0);
        desktop::WindowGeometry window;
        if (c.arguments.empty()) {
            // The desktop's own dialog asks; a quit request cancels it.
            bool shown = WaitFor([&] { return display.FindWindow("Open", &window); });
            EXPECT_TRUE(shown) << "no open-file dialog";
            kill(run.pid, SIGTERM);
            testing_support::FinishPlayer(&run);
            EXPECT_EQ(run.exitCode, 0);
            EXPECT_EQ(BoxTexts(run), std::vector<std::string>{});
            continue;
        }
        if (c.played) {
            // The chunk box comes with no dialog before it; Enter closes it,
            // and Esc ends the player once every picture has been shown.
            EXPECT_TRUE(desktop::WaitForBox(display, kBoxTitle, &window)) << "no box";
            EXPECT_FALSE(display.FindWindow("Open", &window)) << "a dialog was shown";
            EXPECT_TRUE(desktop::CloseBoxWithKey(display, kBoxTitle, "Return")) << "the box stayed";
            EXPECT_TRUE(WaitFor([&] { return Presentations(run).size() >= (size_t)kFilmFrames - 1; }))
                << Presentations(run).size() << " pictures shown";
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the tick that stops
            // A key that comes before the window listens is lost: again until the player has gone.
            EXPECT_TRUE(WaitFor([&] {
                display.Run("xdotool mousemove 100 100 key Escape");
                return testing_support::PlayerEnded(run);
            })) << "Esc did not end the player; windows:\n"
                << display.Run("xwininfo -root -tree");
        }
        testing_support::FinishPlayer(&run);
        ExpectCaseOutcome(c, run);
    }
}

}  // namespace
