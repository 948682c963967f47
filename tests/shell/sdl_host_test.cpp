// The SDL host on a virtual X display (Xvfb; skipped when it is not
// installed): the desktop-sized black window, keys arriving as Windows
// virtual keys, and a post from another thread waking the loop.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "host/clock.h"
#include "shell_fixture.h"

namespace {

const int kScreenWidth = 1024;
const int kScreenHeight = 768;

bool Installed(const char* program) {
    std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

// Output of a shell command on this display.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

class SdlHostTest : public testing::Test {
protected:
    void SetUp() override {
        if (!Installed("Xvfb") || !Installed("xdotool") || !Installed("import") || !Installed("xdpyinfo"))
            GTEST_SKIP() << "Xvfb, xdotool or ImageMagick is not installed";
        // A display number of this process's own (tests run side by side),
        // the next one when it is taken.
        for (int attempt = 0; attempt < 20 && display_.empty(); attempt++) {
            int number = 300 + (int)((getpid() + attempt * 7919) % 600);
            std::string name = ":" + std::to_string(number);
            std::string screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
            pid_t pid = fork();
            if (pid == 0) {
                int devnull = open("/dev/null", O_WRONLY);
                dup2(devnull, STDERR_FILENO);
                execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                       (char*)nullptr);
                _exit(127);
            }
            std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            for (int i = 0; i < 200; i++) {
                if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // taken: it gave up
                struct stat st;
                // Answering, and still ours: a server of someone else's on the
                // same number makes ours give up at once.
                if (stat(socket.c_str(), &st) == 0 &&
                    Shell("DISPLAY=" + name + " xdpyinfo >/dev/null 2>&1 && echo up") == "up") {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
                    server_ = pid;
                    display_ = name;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            if (display_.empty() && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
        setenv("DISPLAY", display_.c_str(), 1);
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

    void TearDown() override {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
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

    // Runs a command on the display, as a user's desktop tool would.
    std::string OnDisplay(const std::string& command) {
        return Shell("DISPLAY=" + display_ + " " + command);
    }

    pid_t server_ = -1;
    std::string display_;
    std::string capture_;
};

TEST_F(SdlHostTest, WindowIsABlackBorderlessWindowOverTheWholeDesktop) {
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

TEST_F(SdlHostTest, KeysArriveAsVirtualKeysAtTheMainWindow) {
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

TEST_F(SdlHostTest, PostFromAnotherThreadWakesTheWaitingLoop) {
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

}  // namespace
