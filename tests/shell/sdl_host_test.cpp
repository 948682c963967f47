// The SDL host on a virtual X display (Xvfb; skipped when it is not
// installed): the desktop-sized black window, keys arriving as Windows
// virtual keys, a post from another thread waking the loop, and boxes from
// the timer thread while the window thread waits.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <memory>
#include <thread>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "helpers/desktop/boxes.h"
#include "helpers/desktop/x_server.h"
#include "host/clock.h"
#include "shell_fixture.h"

namespace {

const int kScreenWidth = 1024;
const int kScreenHeight = 768;

// Boxes shown by the timer-thread test; VELMORA_TEST_BOX_RUNS=N shows N to
// look for a hang that comes once in many boxes.
const int kBoxRuns = 4;

std::string ExecutableOf(const std::string& pid) {
    char target[PATH_MAX];
    ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, (size_t)n) : std::string();
}

// The programs this process's children run, from every thread's list.
std::vector<std::string> ChildPrograms() {
    std::vector<std::string> programs;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return programs;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::string children =
            testing_support::ReadFile(std::string("/proc/self/task/") + task->d_name + "/children");
        size_t start = 0;
        while ((start = children.find_first_not_of(' ', start)) != std::string::npos) {
            size_t end = children.find(' ', start);
            programs.push_back(ExecutableOf(children.substr(start, end - start)));
            start = end;
        }
    }
    closedir(tasks);
    return programs;
}

// Each case on a bare X server and under a window manager (openbox).
class SdlHostTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!desktop::Installed("Xvfb") || !desktop::Installed("xdotool") || !desktop::Installed("import") ||
            !desktop::Installed("xwininfo"))
            GTEST_SKIP() << "Xvfb, xdotool, xwininfo or ImageMagick is not installed";
        if (Managed() && (!desktop::Installed("openbox") || !desktop::Installed("xprop")))
            GTEST_SKIP() << "openbox and xprop come with scripts/setup";
        server_ = std::make_unique<desktop::XServer>(kScreenWidth, kScreenHeight);
        ASSERT_TRUE(server_->Started()) << "Xvfb did not start";
        if (Managed()) {
            ASSERT_TRUE(server_->StartWindowManager()) << "openbox did not start";
        }
        server_->UseInThisProcess();
        setenv("SDL_AUDIODRIVER", "dummy", 1);

        host::HostOptions options;
        options.host = "sdl";
        options.captureDir = testing_support::MakeTempDir("capture");
        capture_ = options.captureDir;
#ifdef __SANITIZE_ADDRESS__
        // SDL's start connects to the session bus, whose library keeps what it
        // allocates then for the life of the process.
        __lsan_disable();
#endif
        testing_support::StartHeadless(options);  // with host "sdl": the SDL host or an error
#ifdef __SANITIZE_ADDRESS__
        __lsan_enable();
#endif
        ASSERT_STREQ(host::CurrentHost().name, "sdl");
    }

    HWND MakeWindow() {
        WNDCLASSA c = {};
        c.lpfnWndProc = DefWindowProcA;
        c.hInstance = GetModuleHandleA(NULL);
        c.hbrBackground = (HBRUSH)GetStockObject(BLACK_BRUSH);
        c.lpszClassName = "SdlHostTest";
        RegisterClassA(&c);
        HWND window = CreateWindowExA(0, "SdlHostTest", "Velmora SDL test", WS_POPUP, 0, 0,
                                      GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), NULL,
                                      NULL, GetModuleHandleA(NULL), NULL);
        ShowWindow(window, SW_SHOWDEFAULT);
        UpdateWindow(window);
        return window;
    }

    bool Managed() const {
        return GetParam();
    }

    // Runs a command on the display, as a user's desktop tool would.
    std::string OnDisplay(const std::string& command) {
        return desktop::Trimmed(server_->Run(command));
    }

    std::unique_ptr<desktop::XServer> server_;
    std::string capture_;
};

TEST_P(SdlHostTest, WindowIsABlackBorderlessWindowOverTheWholeDesktop) {
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), kScreenWidth);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), kScreenHeight);
    HWND window = MakeWindow();
    ASSERT_NE(window, nullptr);
    MSG m;
    PeekMessageA(&m, NULL, 0, 0, PM_NOREMOVE);  // let the host handle its window events

    std::string geometry = OnDisplay("xdotool search --name 'Velmora SDL test' getwindowgeometry --shell");
    EXPECT_NE(geometry.find("WIDTH=1024"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("HEIGHT=768"), std::string::npos) << geometry;
    // The brightest pixel of the whole screen is black.
    EXPECT_EQ(OnDisplay("import -window root -colorspace gray -format '%[max]' info:"), "0");
}

TEST_P(SdlHostTest, KeysArriveAsVirtualKeysAtTheMainWindow) {
    HWND window = MakeWindow();
    std::string id = OnDisplay("xdotool search --name 'Velmora SDL test' | head -1");
    ASSERT_FALSE(id.empty());
    OnDisplay("xdotool windowfocus --sync " + id + " key Escape F12 a 7 Left F1");

    const WPARAM expected[] = {VK_ESCAPE, VK_F12, 'A', '7', VK_LEFT, VK_F1};
    for (WPARAM key : expected) {
        MSG m;
        do {
            ASSERT_TRUE(GetMessageA(&m, NULL, 0, 0));
        } while (m.message != WM_KEYDOWN);
        EXPECT_EQ(m.hwnd, window);
        EXPECT_EQ(m.wParam, key);
    }
}

TEST_P(SdlHostTest, PostFromAnotherThreadWakesTheWaitingLoop) {
    HWND window = MakeWindow();
    host::ClockThread* poster = host::ClockStartThread("timer", [window] {
        host::ClockSleepFor(200 * 1000);
        PostMessageA(window, WM_USER + 9, 9, 0);
    });
    MSG m;
    do {
        ASSERT_TRUE(GetMessageA(&m, NULL, 0, 0));
    } while (m.message != WM_USER + 9);
    EXPECT_EQ(m.wParam, 9u);
    host::ClockJoinThread(poster);
}

// Boxes from the timer thread while the window thread waits for messages, as
// the tick shows them: each is on the screen, shown by a program of its own
// (never a copy of this process), answers with the button the user pressed,
// and is recorded in boxes.tsv under the timer thread's name.
TEST_P(SdlHostTest, BoxesFromTheTimerThreadAnswerWithThePressedButton) {
    HWND window = MakeWindow();
    const char* wanted = getenv("VELMORA_TEST_BOX_RUNS");
    const int runs = wanted && atoi(wanted) > 0 ? atoi(wanted) : kBoxRuns;
    struct Case {
        UINT style;
        const char* key;
        int answer;
    };
    const Case cases[] = {
        {MB_YESNO, "Return", IDYES},
        {MB_YESNO | MB_ICONWARNING, "Escape", IDNO},
        {MB_OKCANCEL | MB_ICONERROR, "Escape", IDCANCEL},
        {MB_OK, "Return", IDOK},
    };
    const int kDone = WM_USER + 3;
    auto caption = [](int run) { return "Velmora box test " + std::to_string(run); };

    std::vector<int> answers((size_t)runs, 0);
    host::ClockThread* timer = host::ClockStartThread("timer", [&] {
        for (int run = 0; run < runs; run++)
            answers[(size_t)run] =
                MessageBoxA(NULL, "box from the timer", caption(run).c_str(), cases[run % 4].style);
        PostMessageA(window, kDone, 0, 0);
    });

    std::string self = ExecutableOf("self");
    std::atomic<int> closed{0};
    std::vector<std::string> copies, helpers;
    std::thread user([&] {
        for (int run = 0; run < runs; run++) {
            desktop::WindowGeometry box;
            if (!desktop::WaitForBox(*server_, caption(run), &box)) break;
            for (const std::string& program : ChildPrograms()) {
                if (program == self) copies.push_back(program);
                if (program.size() >= 12 && program.compare(program.size() - 12, 12, "/velmora-box") == 0)
                    helpers.push_back(program);
            }
            // A window manager gives the box the keyboard; without one it is
            // given it as a click on it would.
            bool gone = Managed()
                            ? desktop::CloseFocusedBoxWithKey(*server_, caption(run), cases[run % 4].key)
                            : desktop::CloseBoxWithKey(*server_, caption(run), cases[run % 4].key);
            if (!gone) break;
            closed++;
        }
    });
    MSG m;
    do {
        ASSERT_TRUE(GetMessageA(&m, NULL, 0, 0));
    } while (m.message != (UINT)kDone);
    user.join();
    host::ClockJoinThread(timer);

    EXPECT_EQ(closed.load(), runs) << "boxes closed on the screen";
    EXPECT_TRUE(copies.empty()) << "a box was shown by a copy of this process";
    EXPECT_FALSE(helpers.empty()) << "no box was shown by velmora-box";
    std::vector<shell_test::Box> boxes = shell_test::ReadBoxes(capture_);
    ASSERT_EQ(boxes.size(), (size_t)runs);
    for (int run = 0; run < runs; run++) {
        SCOPED_TRACE("box " + std::to_string(run));
        EXPECT_EQ(answers[(size_t)run], cases[run % 4].answer) << cases[run % 4].key;
        EXPECT_EQ(boxes[(size_t)run].thread, "timer");
        EXPECT_EQ(boxes[(size_t)run].caption, caption(run));
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, SdlHostTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Openbox" : "NoWindowManager");
                         });

}  // namespace
