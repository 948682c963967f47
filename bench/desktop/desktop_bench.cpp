// Benchmark of the player on a desktop without 3D acceleration: CPU seconds
// of 10 s of 800 x 600 MPEG-4 played on the SDL host under a private Xvfb
// (1024 x 768, the mode scaled into it), against ffplay playing the same file
// on a server of its own, windowed (800 x 600) and full-screen (scaled like
// ours). The player's seconds count from the moment its chunk box is closed
// (the dialog's and the box's start-up are not playback); ffplay's are its
// whole run. Each is shown alone and with the X server's own seconds added.
// Sound goes to SDL's dummy device in both.
//
//     velmora_bench_desktop [RUNS]
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "helpers/desktop/boxes.h"
#include "helpers/desktop/x_server.h"

namespace {

// Both sides are 1.28 times the clip's 800 x 600, so the picture keeps its shape when it is scaled
// to the whole desktop.
constexpr int kDesktopWidth = 1024;
constexpr int kDesktopHeight = 768;
// Sets the length of the clip, the wait while the player plays it and, three times over, ffplay's
// time limit, so these change together.
constexpr int kSeconds = 10;
// After the file's last frame, before Esc: the last ticks and the stop.
constexpr auto kEndMargin = std::chrono::milliseconds(700);

// User and system time together. The microsecond parts are added before dividing, so no carry is
// needed: 3 s + 1 s and 600000 + 700000 us give 4 + 1.3 = 5.3 s.
double Seconds(const rusage& usage) {
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Forks and runs argv in `folder`, which lets callers name clip.avi without a path. The caller has
// to reap the returned pid. A failed chdir or exec shows only as exit status 126 or 127 of the
// child.
pid_t Start(const std::vector<std::string>& argv, const std::string& folder, const std::string& display,
            const std::vector<std::string>& env) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        setenv("DISPLAY", display.c_str(), 1);
        // With this set, a client could open its window on the user's own Wayland session instead
        // of the private X server.
        unsetenv("WAYLAND_DISPLAY");
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // Comes after the settings above, so a caller's entry wins over them. putenv keeps the
        // pointer it is given, hence the copy.
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(strdup(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// `ok` stays false until a run has gone through to its end; the seconds mean nothing before that.
struct Cost {
    bool ok = false;
    double client = 0, server = 0;
};

// Drives the player by keystrokes: name the file in the dialog, close the box, let the clip play,
// press Escape. The CPU readings at the box's closing are the baseline for both costs.
Cost Velmora(const std::string& folder) {
    Cost cost;
    desktop::XServer x(kDesktopWidth, kDesktopHeight);
    if (!x.Started()) return cost;
    // A home inside the run's folder, so what the player writes there goes with the folder at the
    // end.
    std::string home = folder + "/home-velmora";
    std::filesystem::create_directories(home);
    pid_t pid = Start({VELMORA_BINARY}, folder, x.Name(), {"VELMORA_HOST=sdl", "HOME=" + home});
    desktop::WindowGeometry dialog;
    if (!desktop::WaitForBox(x, "Open", &dialog, std::chrono::seconds(30))) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        fprintf(stderr, "no dialog\n");
        return cost;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // keys before the dialog listens are lost
    // The pointer goes over the dialog first because, without a window manager to assign focus, X
    // gives keys to the window under it.
    x.Run("xdotool mousemove " + std::to_string(dialog.CentreX()) + " " + std::to_string(dialog.CentreY()) +
          " type --delay 20 clip.avi");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    x.Run("xdotool key Return");
    bool closed = desktop::CloseBoxWithKey(x, "Velmora with AVI's", "Return", std::chrono::seconds(30));
    double clientStart = desktop::ProcessCpuSeconds(pid), serverStart = x.CpuSeconds();
    // Skipped when the box never closed, but the player is still asked to quit and reaped below.
    if (closed) std::this_thread::sleep_for(std::chrono::seconds(kSeconds) + kEndMargin);
    // Read before Escape, so the server's work on closing the window isn't counted.
    double serverEnd = x.CpuSeconds();
    x.Run("xdotool mousemove 100 100 key Escape");
    int status = 0;
    rusage usage = {};
    // wait4 returns 0 while the player runs and its pid once, when it reaps it and fills `usage`
    // with the totals of its whole life. After that the pid must not be signalled or waited for
    // again.
    bool ended = desktop::WaitFor([&] { return wait4(pid, &status, WNOHANG, &usage) == pid; },
                                  std::chrono::seconds(10));
    if (!ended) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
    }
    if (!closed || !ended) {
        fprintf(stderr, "the player's run went wrong (box closed %d, ended %d)\n", closed, ended);
        return cost;
    }
    cost.ok = true;
    // A total of 6.2 s with 1.5 s used before the box closed gives 4.7 s of playback.
    cost.client = Seconds(usage) - clientStart;
    cost.server = serverEnd - serverStart;
    return cost;
}

// Needs no keystrokes: -autoexit ends ffplay after the last frame, and without it each run would
// last until the time limit and fail.
Cost Ffplay(const std::string& folder, bool fullScreen) {
    Cost cost;
    desktop::XServer x(kDesktopWidth, kDesktopHeight);
    if (!x.Started()) return cost;
    std::vector<std::string> argv = {"ffplay", "-autoexit", "-loglevel", "error"};
    if (fullScreen) argv.push_back("-fs");
    argv.push_back("clip.avi");
    double serverStart = x.CpuSeconds();
    pid_t pid = Start(argv, folder, x.Name(), {});
    int status = 0;
    rusage usage = {};
    bool ended = desktop::WaitFor([&] { return wait4(pid, &status, WNOHANG, &usage) == pid; },
                                  std::chrono::seconds(kSeconds * 3));
    if (!ended) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
        fprintf(stderr, "ffplay did not end\n");
        return cost;
    }
    // Also turns down a child that never became ffplay (126 or 127) or that died by a signal.
    cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    cost.client = Seconds(usage);
    cost.server = x.CpuSeconds() - serverStart;
    return cost;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 1;
    for (const char* tool : {"Xvfb", "xdotool", "xwininfo", "ffmpeg", "ffplay"})
        if (!desktop::Installed(tool)) {
            fprintf(stderr, "velmora_bench_desktop needs %s\n", tool);
            return 2;
        }
    const char* base = getenv("TMPDIR");
    std::string folderPattern = std::string(base && *base ? base : "/tmp") + "/velmora-bench-desktop-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(folderPattern.begin(), folderPattern.end());
    buffer.push_back(0);
    if (!mkdtemp(buffer.data())) return 2;
    std::string folder = buffer.data();
    // Both generated inputs are endless; -t stands after them and so limits the output, to 250
    // frames at 25 fps.
    std::string make = "cd '" + folder +
                       "' && ffmpeg -v error -y -f lavfi -i testsrc=size=800x600:rate=25 -f lavfi -i "
                       "sine=frequency=440:sample_rate=22050 -t " +
                       std::to_string(kSeconds) + " -c:v mpeg4 -q:v 4 -c:a pcm_s16le -ac 1 clip.avi";
    if (system(make.c_str()) != 0) {
        fprintf(stderr, "ffmpeg could not make the file\n");
        return 2;
    }
    printf("CPU seconds for %d s of 800 x 600 MPEG-4 at 25 fps on Xvfb %d x %d (client / with the server)\n",
           kSeconds, kDesktopWidth, kDesktopHeight);
    for (int run = 0; run < runs; run++) {
        Cost ours = Velmora(folder);
        Cost windowed = Ffplay(folder, false);
        Cost full = Ffplay(folder, true);
        // The ratios need all three costs, so one failure drops the whole run, and the next one
        // still goes ahead.
        if (!ours.ok || !windowed.ok || !full.ok) {
            fprintf(stderr, "run %d failed\n", run + 1);
            continue;
        }
        printf("run %d: velmora %.2f / %.2f   ffplay %.2f / %.2f   ffplay -fs %.2f / %.2f\n", run + 1,
               ours.client, ours.client + ours.server, windowed.client, windowed.client + windowed.server,
               full.client, full.client + full.server);
        // Below 1 the player is the cheaper one: 3 s against ffplay's 4 s is 0.75, and with 1 s
        // and 4 s of server time added, 4 / 8 = 0.50.
        printf("       ratio to ffplay %.2f x (%.2f x with the server), to ffplay -fs %.2f x (%.2f x)\n",
               ours.client / windowed.client,
               (ours.client + ours.server) / (windowed.client + windowed.server), ours.client / full.client,
               (ours.client + ours.server) / (full.client + full.server));
    }
    std::filesystem::remove_all(folder);
    return 0;
}
