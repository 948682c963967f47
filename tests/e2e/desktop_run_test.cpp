// Whole runs on the SDL host under a virtual X server (Xvfb), driven as a
// user would with xdotool: a path or a name is typed into the desktop's
// open-file dialog, the chunk box is closed with Enter, and Esc ends the
// program once every picture has been shown. Checked through the same capture
// as the headless runs and through screenshots, each on a bare X server and
// under a window manager (openbox), which frames the windows, gives the
// keyboard to a new one and takes a frame away after its window has gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_capture.h"
#include "helpers/desktop/boxes.h"
#include "helpers/desktop/x_server.h"
#include "helpers/platform.h"

namespace {

using namespace e2e;

// The screen of the private server: a small desktop, on which the file
// dialog must still fit.
constexpr int kDesktopWidth = 1024;
constexpr int kDesktopHeight = 768;

// How far a window manager's frame may reach out of its window.
constexpr int kFrameMargin = 40;
// How far left the dialog is moved at least to uncover the window beside it.
constexpr int kDialogMove = 20;
// How long what another window left may take to be painted.
constexpr auto kPaintLimit = std::chrono::seconds(5);
// How long the dialog may take over the keys it has been given.
constexpr auto kDialogLimit = std::chrono::seconds(20);

using desktop::Screenshot;
using desktop::WaitFor;
using desktop::WindowGeometry;

// Without a window manager keys go to the window under the pointer; with one
// the window that has the keyboard gets them wherever the pointer is.
void PressOver(const desktop::XServer& display, int x, int y, const std::string& key) {
    display.Run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " key " + key);
}

bool Inside(int x, int y, const WindowGeometry& w, int margin) {
    return x >= w.x - margin && x < w.x + w.width + margin && y >= w.y - margin &&
           y < w.y + w.height + margin;
}

// Empty when every pixel of the screen is black but those of `box` and its
// frame (when there is a box); else where it is not, and how much of it lies
// where `dialog` was.
std::string NotBlack(const Screenshot& shot, const WindowGeometry& dialog, const WindowGeometry* box) {
    int lit = 0, litWhereTheDialogWas = 0, firstX = -1, firstY = -1;
    for (int y = 0; y < shot.height; y++)
        for (int x = 0; x < shot.width; x++) {
            if ((box && Inside(x, y, *box, kFrameMargin)) || shot.At(x, y) == 0) continue;
            if (lit++ == 0) firstX = x, firstY = y;
            if (Inside(x, y, dialog, kFrameMargin)) litWhereTheDialogWas++;
        }
    if (lit == 0) return "";
    char text[160];
    snprintf(text, sizeof text, "%d pixels not black, %d where the dialog was; the first at (%d, %d): 0x%06x",
             lit, litWhereTheDialogWas, firstX, firstY, shot.At(firstX, firstY));
    return text;
}

// Screenshots until the screen is black but for `box`; the last one's
// complaint when it never is.
std::string WaitForBlack(const desktop::XServer& display, const WindowGeometry& dialog,
                         const WindowGeometry* box) {
    std::string complaint = "no screenshot";
    WaitFor(
        [&] {
            Screenshot shot;
            if (!display.Shoot(&shot)) return false;
            complaint = NotBlack(shot, dialog, box);
            return complaint.empty();
        },
        kPaintLimit);
    return complaint;
}

// The same, but for the chunk box wherever it is at each screenshot: it may
// still be being placed when it is first found.
std::string WaitForBlackButTheBox(const desktop::XServer& display, const WindowGeometry& dialog,
                                  WindowGeometry* box) {
    std::string complaint = "no screenshot";
    WaitFor(
        [&] {
            Screenshot shot;
            bool boxUp = display.FindWindow("Velmora with AVI's", box);
            if (!display.Shoot(&shot)) return false;
            complaint = NotBlack(shot, dialog, boxUp ? box : nullptr);
            return complaint.empty();
        },
        kPaintLimit);
    return complaint;
}

// The desktops the window tests run on.
enum class Desktop { bare, openbox };

std::string DesktopName(const testing::TestParamInfo<Desktop>& info) {
    return info.param == Desktop::bare ? "NoWindowManager" : "Openbox";
}

// A private X server of kDesktopWidth x kDesktopHeight, with a window manager
// when the case asks for one. Skipped when the tools are not installed.
class DesktopRun : public testing::TestWithParam<Desktop> {
protected:
    void SetUp() override {
#ifdef __SANITIZE_THREAD__
        // GTK's dialog runs GLib's own thread pool, which the sanitizer can't
        // see into: it reports GLib's internal hand-offs as races.
        GTEST_SKIP() << "the desktop dialog's GLib threads are not instrumented";
#endif
        for (const char* tool : {"Xvfb", "xdotool", "xwininfo", "import", "xprop"})
            if (!desktop::Installed(tool)) GTEST_SKIP() << tool << " comes with scripts/setup";
        if (GetParam() == Desktop::openbox && !desktop::Installed("openbox"))
            GTEST_SKIP() << "openbox comes with scripts/setup";
        server = std::make_unique<desktop::XServer>(kDesktopWidth, kDesktopHeight);
        ASSERT_TRUE(server->Started()) << "Xvfb did not start";
        if (GetParam() == Desktop::openbox) {
            ASSERT_TRUE(server->StartWindowManager()) << "openbox did not start";
        }
    }

    bool Managed() const {
        return GetParam() == Desktop::openbox;
    }

    std::unique_ptr<desktop::XServer> server;
};

// The player on the private server's desktop, started as a user would start
// it from a folder, with the capture on; killed at the end unless it ended.
struct DesktopPlayer {
    PlayerRun run;
    pid_t pid = -1;
    std::string home;  // its own HOME

    DesktopPlayer(const desktop::XServer& display, const std::string& folder) {
        run.captureDir = testing_support::MakeTempDir("capture");
        // The desktop libraries keep caches for the life of the process,
        // which the leak checker of a sanitizer build would report at exit.
        std::string suppressions = run.captureDir + "/../desktop.supp";
        FILE* f = fopen(suppressions.c_str(), "w");
        if (!f) return;
        for (const char* library :
             {"libgtk-3", "libgdk-3", "libglib-2.0", "libgobject-2.0", "libgio-2.0", "libfontconfig",
              "libpango", "libcairo", "libharfbuzz", "libX11", "libxcb", "libdbus-1", "libSDL2"})
            fprintf(f, "leak:%s\n", library);
        fclose(f);
        // A home of its own: the dialog keeps a list of recent files there,
        // which would change the next run's dialog (and the user's own list).
        home = testing_support::MakeTempDir("home");

        pid = fork();
        if (pid == 0) {
            if (chdir(folder.c_str()) != 0) _exit(126);
            setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
            setenv("HOME", home.c_str(), 1);
            for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
                unsetenv(name);
            int devNull = open("/dev/null", O_RDWR);
            int log = open(Log().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(devNull, 0);
            dup2(devNull, 1);
            dup2(log, 2);
            for (const char* name : {"VELMORA_CLOCK", "VELMORA_KEYS", "VELMORA_FAIL", "WAYLAND_DISPLAY"})
                unsetenv(name);
            // What the dialog was given and how the run went, for a failure's report.
            setenv("VELMORA_DEBUG", "host,comdlg", 1);
            setenv("DISPLAY", display.Name().c_str(), 1);
            setenv("VELMORA_HOST", "sdl", 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            setenv("VELMORA_CAPTURE", run.captureDir.c_str(), 1);
            execl(VELMORA_BINARY, VELMORA_BINARY, (char*)nullptr);
            _exit(127);
        }
    }
    // The player's standard error.
    std::string Log() const { return run.captureDir + "/../player.log"; }
    // Its standard error and, once it has ended, how; for a failure's report.
    std::string Report() {
        int status = 0;
        std::string how = "still running";
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            how = WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                    : "ended by signal " + std::to_string(WTERMSIG(status));
        }
        return "the player " + how + "; it said:\n" + ReadFile(Log());
    }
    ~DesktopPlayer() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The whole run as a user meets it, and the screen between the windows:
// black wherever the dialog was, once it has closed and while the chunk box
// is up, and the film's last picture once it has played.
TEST_P(DesktopRun, PlaysAFileChosenInTheDesktopDialogToItsLastFrame) {
    const desktop::XServer& display = *server;
    const int frames = 5;
    std::string written = WriteFixture(Fixture{frames, 15, 0}, "desktop.avi");
    DesktopPlayer player(display, testing_support::MakeTempDir("cwd"));
    ASSERT_GT(player.pid, 0);
    // The film is in the user's own folder, and its path is typed from the
    // home folder on: as the path is typed the dialog lists and watches each
    // folder on the way, and one of the machine's busiest folders (the
    // temporary files' folder, where every test and many other programs make
    // and remove entries all the time) would keep it busy with the changes.
    std::string videos = player.home + "/Videos";
    mkdir(videos.c_str(), 0755);
    std::filesystem::copy_file(written, videos + "/desktop.avi");
    const std::string path = "~/Videos/desktop.avi";
    const PlayerRun& run = player.run;
    pid_t pid = player.pid;

    // The open-file dialog: type the path into its location field.
    WindowGeometry window;
    ASSERT_TRUE(WaitFor([&] { return display.FindWindow("Open", &window); })) << "no open-file dialog";
    std::string dialog = window.id;
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    ASSERT_TRUE(WaitFor([&] {
        return display.Run("xwininfo -id " + dialog).find("IsViewable") != std::string::npos;
    })) << "the dialog is not shown";
    // The dialog moved aside: what it leaves of the window is black while the
    // dialog is still up.
    // Its place is the one it has once shown (a window manager places it only
    // then), and GTK may still be placing it: moved again until it stays.
    ASSERT_TRUE(display.FindWindow("Open", &window));
    WindowGeometry dialogPlace = window;
    ASSERT_TRUE(WaitFor(
        [&] {
            display.Run("xdotool windowmove " + dialog + " 0 0");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return display.FindWindow("Open", &window) && window.x < dialogPlace.x - kDialogMove;
        },
        kPaintLimit))
        << "the dialog did not move";
    EXPECT_EQ(WaitForBlack(display, dialogPlace, &window), "") << "where the dialog was before it moved";
    dialogPlace = window;
    // Keys that come before the dialog is ready for them are lost: the whole
    // entry is typed again, over what is there, until the dialog closes. A
    // busy machine can take seconds over keys the dialog has got, so a try
    // waits long for it to close. Each starts from the file list (clicked,
    // empty), where Ctrl+L shows the location entry and gives it the
    // keyboard; from the entry, Ctrl+L would hide it again.
    std::string list =
        std::to_string(window.x + window.width * 2 / 3) + " " + std::to_string(window.y + window.height / 2);
    for (int tries = 0; tries < 4 && display.FindWindow("Open", &window); tries++) {
        pause();
        display.Run("xdotool windowfocus --sync " + dialog + " mousemove " + list + " click 1");
        pause();
        display.Run("xdotool key --window " + dialog + " ctrl+l");
        pause();
        display.Run("xdotool key ctrl+a type --delay 5 '" + path + "'");
        pause();
        display.Run("xdotool key Return");
        WaitFor([&] { return !display.FindWindow("Open", &window); }, kDialogLimit);
    }
    ASSERT_FALSE(display.FindWindow("Open", &window))
        << "the dialog did not take the path; the dialog's window:\n"
        << display.Run("xwininfo -id " + window.id) << player.Report();

    // Nothing of the dialog is left: the window is black, but for the chunk
    // box once that is up.
    WindowGeometry box;
    EXPECT_EQ(WaitForBlackButTheBox(display, dialogPlace, &box), "") << "after the dialog closed";

    // The chunk box: the window is black around it; close it with Enter.
    ASSERT_TRUE(WaitFor([&] { return display.FindWindow("Velmora with AVI's", &box); }))
        << "no box; windows:\n"
        << display.Run("xwininfo -root -tree") << "boxes so far:\n"
        << ReadFile(run.captureDir + "/boxes.tsv") << player.Report();
    EXPECT_EQ(WaitForBlackButTheBox(display, dialogPlace, &box), "") << "while the chunk box is up";
    // A window manager gives the box the keyboard; without one the box is
    // given it as a click on it would.
    if (Managed()) {
        ASSERT_TRUE(desktop::CloseFocusedBoxWithKey(display, "Velmora with AVI's", "Return"))
            << "the box stayed: it did not take the keyboard";
    } else {
        ASSERT_TRUE(desktop::CloseBoxWithKey(display, "Velmora with AVI's", "Return")) << "the box stayed";
    }

    // Every picture is shown, then Esc over the full-screen window.
    ASSERT_TRUE(WaitFor([&] { return Presentations(run).size() >= (size_t)frames - 1; }))
        << Presentations(run).size() << " pictures shown";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the tick that stops
    // The last picture stays on the screen (the 16 x 8 picture at the top
    // left of the mode, which fills the 4:3 desktop), the rest black.
    Screenshot last;
    EXPECT_TRUE(WaitFor([&] { return display.Shoot(&last) && last.At(8, 6) != 0 && last.At(100, 100) == 0; },
                        kPaintLimit))
        << "the screen shows 0x" << std::hex << last.At(8, 6) << " in the picture, 0x" << last.At(100, 100)
        << " beside it";
    PressOver(display, 100, 100, "Escape");

    int status = -1;
    ASSERT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; })) << "the player did not end";
    player.pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(BoxTexts(run), (std::vector<std::string>{"Velmora with AVI's: 100"}));
    std::vector<Presentation> shown = Presentations(run);
    ASSERT_EQ(shown.size(), (size_t)frames - 1);
    for (size_t i = 0; i < shown.size(); i++)
        EXPECT_EQ(shown[i].crc, ScreenCrc((int)i + 1)) << "tick " << i + 1;
    EXPECT_TRUE(ScreenShows(run, frames - 1));
}

// The dialog as a user meets it on a small desktop without a window manager:
// it opens in the folder the player was started from, fits on the screen,
// centred, and a file name typed into it with Enter opens that file.
TEST_P(DesktopRun, TheDialogOpensInTheStartFolderOnTheScreenAndATypedNameOpensTheFile) {
    const desktop::XServer& display = *server;

    // The file's chunk box (100 bytes a frame) tells it from any other file.
    const int frames = 3;
    std::string path = WriteFixture(Fixture{frames, 15, 0}, "demo.avi");
    std::string folder = path.substr(0, path.rfind('/'));
    DesktopPlayer player(display, folder);
    ASSERT_GT(player.pid, 0);

    WindowGeometry dialog;
    ASSERT_TRUE(WaitFor([&] { return display.FindWindow("Open", &dialog); })) << "no open-file dialog";
    ASSERT_TRUE(WaitFor([&] {
        return display.Run("xwininfo -id " + dialog.id).find("IsViewable") != std::string::npos;
    })) << "the dialog is not shown";
    // A window manager places the dialog's frame where the dialog asks to be
    // (its own size centred), so the frame reaches out of the centre by its
    // own sides: the dialog is centred that closely, and the frame is on the
    // screen.
    int left = 0, right = 0, top = 0, bottom = 0;
    if (Managed()) {
        ASSERT_EQ(sscanf(display.Run("xprop -id " + dialog.id + " _NET_FRAME_EXTENTS").c_str(),
                         "_NET_FRAME_EXTENTS(CARDINAL) = %d, %d, %d, %d", &left, &right, &top, &bottom),
                  4);
    }
    int slackX = 1 + left + right, slackY = 1 + top + bottom;
    // GTK may create the window before it has placed it: its place is the
    // one it settles on once shown.
    auto centred = [&] {
        return display.FindWindow("Open", &dialog) && abs(dialog.CentreX() - kDesktopWidth / 2) <= slackX &&
               abs(dialog.CentreY() - kDesktopHeight / 2) <= slackY;
    };
    WaitFor(centred, std::chrono::seconds(5));
    EXPECT_LE(dialog.width, kDesktopWidth * 9 / 10);
    EXPECT_LE(dialog.height, kDesktopHeight * 9 / 10);
    EXPECT_NEAR(dialog.CentreX(), kDesktopWidth / 2, slackX) << dialog.x << "," << dialog.y;
    EXPECT_NEAR(dialog.CentreY(), kDesktopHeight / 2, slackY) << dialog.x << "," << dialog.y;
    EXPECT_GE(dialog.x - left, 0);
    EXPECT_GE(dialog.y - top, 0);
    EXPECT_LE(dialog.x + dialog.width + right, kDesktopWidth);
    EXPECT_LE(dialog.y + dialog.height + bottom, kDesktopHeight);

    // The name alone, typed over the dialog as it is, then Enter: only a
    // dialog that shows the start folder finds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // keys before the dialog listens are lost
    display.Run("xdotool mousemove " + std::to_string(dialog.CentreX()) + " " +
                std::to_string(dialog.CentreY()) + " type --delay 20 demo.avi");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    display.Run("xdotool key Return");
    ASSERT_TRUE(desktop::CloseBoxWithKey(display, "Velmora with AVI's", "Return"))
        << "no box: the typed name opened nothing; windows:\n"
        << display.Run("xwininfo -root -tree");
    EXPECT_EQ(BoxTexts(player.run), (std::vector<std::string>{"Velmora with AVI's: 100"}));

    ASSERT_TRUE(WaitFor([&] { return Presentations(player.run).size() >= (size_t)frames - 1; }))
        << Presentations(player.run).size() << " pictures shown";
    PressOver(display, 100, 100, "Escape");
    int status = -1;
    ASSERT_TRUE(WaitFor([&] { return waitpid(player.pid, &status, WNOHANG) == player.pid; }))
        << "the player did not end";
    player.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_P(DesktopRun, AQuitRequestWhileTheDialogIsOpenEndsThePlayer) {
    const desktop::XServer& display = *server;
    std::string home = testing_support::MakeTempDir("home");

    pid_t pid = fork();
    if (pid == 0) {
        // Leak checks are the other desktop run's; this one is about ending.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        setenv("HOME", home.c_str(), 1);
        int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, 0);
        dup2(devNull, 1);
        dup2(devNull, 2);
        for (const char* name : {"VELMORA_CLOCK", "VELMORA_KEYS", "VELMORA_FAIL", "VELMORA_CAPTURE",
                                 "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
            unsetenv(name);
        setenv("DISPLAY", display.Name().c_str(), 1);
        setenv("VELMORA_HOST", "sdl", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        execl(VELMORA_BINARY, VELMORA_BINARY, (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    WindowGeometry window;
    bool shown = WaitFor([&] { return display.FindWindow("Open", &window); });
    if (!shown) kill(pid, SIGKILL);
    ASSERT_TRUE(shown) << "no open-file dialog";

    // What a desktop's Ctrl-C or a session's end sends.
    kill(pid, SIGTERM);
    int status = -1;
    bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the player waited for the dialog to be closed by hand";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a quit at the dialog ends as a cancel does";
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopRun, testing::Values(Desktop::bare, Desktop::openbox), DesktopName);

}  // namespace
