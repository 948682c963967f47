// A private virtual X server (Xvfb) for the tests that need a real desktop,
// and the X tools run on it (xdotool, xwininfo, ImageMagick's import). Each
// server picks a free display number itself, so tests may run side by side.
// There is no window manager unless one is started (StartWindowManager:
// openbox, a stacking one, or i3, a tiling one):
// without one a key goes to the window under the pointer, with one to the
// window it has given the keyboard.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace desktop {

// True when `program` is on PATH.
bool Installed(const char* program);

// Polls `condition` every 50 ms until it holds or `limit` has passed.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Where a window is on the screen, in root coordinates.
struct WindowGeometry {
    std::string id;  // the X window, "0x..."
    int x = 0, y = 0, width = 0, height = 0;
    int CentreX() const { return x + width / 2; }
    int CentreY() const { return y + height / 2; }
};

// The root window's pixels.
struct Screenshot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top-down
    int At(int x, int y) const {
        const uint8_t* p = rgb.data() + ((size_t)y * width + x) * 3;
        return p[0] << 16 | p[1] << 8 | p[2];
    }
};

enum class WindowManager { openbox, i3 };

// The program that runs `manager`.
const char* WindowManagerProgram(WindowManager manager);

// All that is left to read of `file` (a pipe from a command, or a file).
std::string ReadAll(FILE* file);

// Reads a binary PPM (P6, 8 bits) into `shot`.
bool ReadPpm(const std::string& data, Screenshot* shot);

class XServer {
public:
    // Starts Xvfb with one screen of width x height at 24 bits. It ends with
    // this object, or with the thread that started it.
    XServer(int width, int height);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool Started() const { return !name_.empty(); }
    const std::string& Name() const { return name_; }  // ":N"
    pid_t Pid() const { return pid_; }
    int Width() const { return width_; }
    int Height() const { return height_; }

    // Starts `manager` on this server and waits until it manages the screen;
    // it ends with this object. False when it can't be started.
    bool StartWindowManager(WindowManager manager = WindowManager::openbox);
    bool HasWindowManager() const { return windowManagerPid_ > 0; }

    // Makes this process's own clients (SDL, GTK) use this server.
    void UseInThisProcess() const;
    // Standard output of a shell command run with DISPLAY set to this server
    // (its standard error is dropped).
    std::string Run(const std::string& command) const;
    // The geometry of the top-level window whose title is exactly `title`;
    // false when there is none.
    bool FindWindow(const std::string& title, WindowGeometry* geometry) const;
    // The whole screen, through ImageMagick's import.
    bool Shoot(Screenshot* shot) const;
    // The CPU time the server has used so far, in seconds.
    double CpuSeconds() const;

private:
    pid_t pid_ = -1;
    pid_t windowManagerPid_ = -1;
    std::string windowManagerCache_;  // its log and configuration go there, not into the user's home
    int width_, height_;
    std::string name_;
};

// `text` without the line breaks and spaces at its end.
std::string Trimmed(std::string text);

// The CPU time (user and system) a running process has used so far, from
// /proc; 0 when it can't be read.
double ProcessCpuSeconds(pid_t pid);

}  // namespace desktop
