// The private X server of the desktop tests: see x_server.h.
#include "helpers/desktop/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace desktop {

namespace {

// How long Xvfb may take to accept clients.
constexpr int kStartLimitMs = 20000;

}  // namespace

std::string ReadAll(FILE* file) {
    std::string out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    return out;
}

bool Installed(const char* program) {
    const char* variable = getenv("PATH");
    std::string path = variable ? variable : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

XServer::XServer(int width, int height) : width_(width), height_(height) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = fork();
    if (pid_ == 0) {
        // The server goes with the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int fd = dup(ready[1]);  // without close-on-exec
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::string number = std::to_string(fd);
        // A desktop's X server always has its session's clients. This one
        // often has none but the test's own short-lived tools (xwininfo,
        // xdotool), and an X server resets each time its last client goes:
        // a client that connects meanwhile, the player among them, has its
        // connection dropped before it is set up, and can't open the display.
        execlp("Xvfb", "Xvfb", "-displayfd", number.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
               "tcp", "-noreset", (char*)nullptr);
        _exit(127);
    }
    close(ready[1]);
    if (pid_ < 0) {
        close(ready[0]);
        return;
    }
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    pollfd p = {ready[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, kStartLimitMs) > 0 && read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    close(ready[0]);
    if (!number.empty()) name_ = ":" + number;
}

XServer::~XServer() {
    if (windowManagerPid_ > 0) {
        kill(windowManagerPid_, SIGTERM);
        waitpid(windowManagerPid_, nullptr, 0);
    }
    if (!windowManagerCache_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(windowManagerCache_, ignored);
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

const char* WindowManagerProgram(WindowManager manager) {
    return manager == WindowManager::i3 ? "i3" : "openbox";
}

bool XServer::StartWindowManager(WindowManager manager) {
    if (!Started() || windowManagerPid_ > 0) return false;
    const char* tmp = getenv("TMPDIR");
    std::string cache = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-wm-XXXXXX";
    if (!mkdtemp(cache.data())) return false;
    windowManagerCache_ = cache;
    // i3 as it comes, less what a user's own configuration would add: no
    // bar (it would take a strip of the screen) and its control socket here.
    std::string i3Config = cache + "/i3.config", i3Socket = cache + "/i3.socket";
    if (manager == WindowManager::i3) {
        FILE* f = fopen(i3Config.c_str(), "w");
        if (!f) return false;
        fprintf(f, "font fixed\nipc-socket %s\n", i3Socket.c_str());
        fclose(f);
    }
    windowManagerPid_ = fork();
    if (windowManagerPid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        setenv("DISPLAY", name_.c_str(), 1);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        if (manager == WindowManager::i3)
            execlp("i3", "i3", "-c", i3Config.c_str(), (char*)nullptr);
        else
            execlp("openbox", "openbox", "--sm-disable", (char*)nullptr);
        _exit(127);
    }
    if (windowManagerPid_ < 0) return false;
    // A window manager names its check window on the root as it starts, and
    // the desktop's work area once it manages windows (i3 sets none: it
    // answers on its socket then): a window mapped in between can wait for
    // ever to be shown.
    bool ended = false;
    auto managing = [&] {
        if (manager == WindowManager::i3)
            return Run("i3-msg -s " + i3Socket + " -t get_version").find("\"major\"") != std::string::npos;
        return Run("xprop -root _NET_WORKAREA").find(" = ") != std::string::npos;
    };
    bool running = WaitFor(
        [&] {
            ended = waitpid(windowManagerPid_, nullptr, WNOHANG) == windowManagerPid_;
            return ended ||
                   (Run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id #") != std::string::npos &&
                    managing());
        },
        std::chrono::milliseconds(kStartLimitMs));
    if (running && !ended) return true;
    if (!ended) {
        kill(windowManagerPid_, SIGTERM);
        waitpid(windowManagerPid_, nullptr, 0);
    }
    windowManagerPid_ = -1;
    return false;
}

void XServer::UseInThisProcess() const {
    setenv("DISPLAY", name_.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
}

std::string XServer::Run(const std::string& command) const {
    FILE* pipe = popen(("DISPLAY=" + name_ + " " + command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return "";
    std::string out = ReadAll(pipe);
    pclose(pipe);
    return out;
}

bool XServer::FindWindow(const std::string& title, WindowGeometry* geometry) const {
    // A line of the tree: 0x200007 "Open": ("gtk" "Velmora")  600x400+212+184  +212+184
    // whose last pair is the position on the root window.
    std::string tree = Run("xwininfo -root -tree");
    std::string quoted = "\"" + title + "\":";
    for (size_t at = tree.find(quoted); at != std::string::npos; at = tree.find(quoted, at + 1)) {
        size_t lineEnd = tree.find('\n', at);
        std::string line = tree.substr(at, lineEnd == std::string::npos ? std::string::npos : lineEnd - at);
        size_t size = line.rfind(")  ");
        if (size == std::string::npos) continue;
        WindowGeometry g;
        size_t idStart = tree.rfind('\n', at);
        idStart = idStart == std::string::npos ? 0 : idStart + 1;
        std::istringstream(tree.substr(idStart, at - idStart)) >> g.id;
        // A position left of or above the root's corner reads "+-2".
        std::string numbers = line.substr(size + 3);
        for (size_t sign = numbers.find("+-"); sign != std::string::npos; sign = numbers.find("+-"))
            numbers.erase(sign, 1);
        int relativeX, relativeY;
        if (sscanf(numbers.c_str(), "%dx%d%d%d %d%d", &g.width, &g.height, &relativeX, &relativeY, &g.x,
                   &g.y) == 6) {
            *geometry = g;
            return true;
        }
    }
    return false;
}

bool XServer::Shoot(Screenshot* shot) const {
    FILE* pipe = popen(("DISPLAY=" + name_ + " import -window root -depth 8 ppm:- 2>/dev/null").c_str(), "r");
    if (!pipe) return false;
    std::string data = ReadAll(pipe);
    if (pclose(pipe) != 0) return false;
    return ReadPpm(data, shot);
}

bool ReadPpm(const std::string& data, Screenshot* shot) {
    int maxValue = 0, consumed = 0;
    if (sscanf(data.c_str(), "P6 %d %d %d%n", &shot->width, &shot->height, &maxValue, &consumed) != 3 ||
        maxValue != 255)
        return false;
    size_t start = (size_t)consumed + 1;  // one whitespace byte ends the header
    size_t bytes = (size_t)shot->width * shot->height * 3;
    if (data.size() < start + bytes) return false;
    shot->rgb.assign(data.begin() + (long)start, data.begin() + (long)(start + bytes));
    return true;
}

double ProcessCpuSeconds(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char line[1024] = {};
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = 0;
    // The fields after the command's closing parenthesis; utime and stime are
    // the 14th and 15th of the whole line.
    const char* p = strrchr(line, ')');
    if (!p) return 0;
    unsigned long user = 0, system = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2) return 0;
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

double XServer::CpuSeconds() const {
    return ProcessCpuSeconds(pid_);
}

}  // namespace desktop
