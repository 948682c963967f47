// Runs the player binary on one input file as a user would (the headless
// host, the virtual clock, the path typed into the open-file dialog) and
// checks what must hold for every file, whatever is in it: the run ends by
// itself with exit code 0, within a bounded time after its last picture; it
// shows either playback or exactly one refusal box; no sanitizer or leak
// checker reports anything; and it never holds much memory. Runs can go
// through a checker program (valgrind) given as a command prefix.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/platform.h"

namespace hostile {

constexpr char kRefusalCaption[] = "Velmora for 800x600 and smaller AVI's";
constexpr char kReportCaption[] = "Velmora with AVI's";

// The longest frame period the player accepts: it refuses fewer than one
// whole frame per second.
constexpr int64_t kLongestFramePeriodMs = 1000;
// The headless host presses Esc after this much idle time (no timer, no
// messages), and looks again this often while a timer is alive.
constexpr int64_t kIdleEscapeMs = 1000;
constexpr int64_t kIdlePollMs = 100;
// After its last picture a run ends within: the tick that stops it, the
// stop's wait of one frame period, then the idle Esc.
constexpr int64_t kEndAfterLastPictureMs = 2 * kLongestFramePeriodMs + kIdleEscapeMs + 2 * kIdlePollMs;

// The most memory a run may hold at once (resident); the files here are a
// few kilobytes, the largest picture is 800 x 600 and the largest sound
// buffer the sound layer makes is 256 MiB.
constexpr long kMostResidentKb = 640 * 1024;
// Under AddressSanitizer no single allocation may be larger than this.
constexpr int kMostAllocationMb = 300;

// Real time a run may take before it counts as a hang.
constexpr int kRunTimeLimitSeconds = 60;

struct Box {
    int64_t timeMs = 0;
    std::string thread, owner, style, caption, text;
};

struct Run {
    int exitCode = -1;  // -1: ended by a signal, or killed as hung
    int endSignal = 0;  // the signal that ended it, when one did
    bool hung = false;
    int64_t realMs = 0;   // how long it ran, by the machine's clock
    long residentKb = 0;  // the run's peak resident memory
    std::string standardError;
    std::vector<Box> boxes;
    std::vector<int64_t> pictureTimesMs;  // one per presentation (frames.tsv)
    int64_t idleEscapeMs = -1;            // when the host pressed Esc by itself; -1: never
};

inline bool BuiltWithAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

inline std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

struct RunOptions {
    std::map<std::string, std::string> environment;  // added to the run's settings
    std::vector<std::string> prefix;                 // a checker to run the player under, e.g. valgrind
    std::string dialogInput;                         // typed into the dialog instead of the path
    int user = -1;                                   // run as this user id (the caller must be root)
};

// Runs the player with `path` typed into the dialog.
inline Run RunOn(const std::string& path, const RunOptions& options = {}) {
    Run run;
    std::string dir = testing_support::MakeTempDir("run");
    std::string capture = dir + "/capture";
    mkdir(capture.c_str(), 0755);
    if (options.user >= 0) {
        // The other user writes the capture and reaches the files beside it.
        chmod(dir.substr(0, dir.rfind('/')).c_str(), 0755);
        chmod(capture.c_str(), 0777);
    }
    std::string inPath = dir + "/stdin.txt", errPath = dir + "/stderr.txt";
    {
        FILE* in = fopen(inPath.c_str(), "w");
        std::string typed = options.dialogInput.empty() ? path + "\n" : options.dialogInput;
        if (in) {
            fwrite(typed.data(), 1, typed.size(), in);
            fclose(in);
        }
    }
    std::map<std::string, std::string> env = {{"VELMORA_HOST", "headless"},
                                              {"VELMORA_CLOCK", "virtual"},
                                              {"VELMORA_CAPTURE", capture},
                                              {"VELMORA_DEBUG", "host"}};
    if (BuiltWithAddressSanitizer()) {
        const char* given = getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(given && *given ? std::string(given) + ":" : "") +
                              "max_allocation_size_mb=" + std::to_string(kMostAllocationMb) +
                              ":allocator_may_return_null=0";
    }
    for (auto& [k, v] : options.environment) env[k] = v;

    std::vector<std::string> argv = options.prefix;
    argv.push_back(VELMORA_BINARY);
    pid_t pid = fork();
    if (pid == 0) {
        int inFd = open(inPath.c_str(), O_RDONLY);
        int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(inFd, 0);
        dup2(errFd, 2);
        for (const char* name :
             {"VELMORA_SCREEN", "VELMORA_WINVER", "VELMORA_KEYS", "VELMORA_FAIL", "VELMORA_CAPTURE_EVERY",
              "VELMORA_SOUND_PPM", "VELMORA_SOUND_READAHEAD", "VELMORA_SOUND_BURST", "VELMORA_SOUND_LATENCY",
              "DISPLAY", "WAYLAND_DISPLAY"})
            unsetenv(name);
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        if (options.user >= 0 && (setgroups(0, nullptr) != 0 || setgid(gid_t(options.user)) != 0 ||
                                  setuid(uid_t(options.user)) != 0))
            _exit(126);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    auto started = std::chrono::steady_clock::now();
    auto deadline = started + std::chrono::seconds(kRunTimeLimitSeconds);
    int status = 0;
    rusage usage = {};
    for (;;) {
        if (wait4(pid, &status, WNOHANG, &usage) == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            run.hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.realMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    if (!run.hung && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (!run.hung && WIFSIGNALED(status)) run.endSignal = WTERMSIG(status);
    run.residentKb = usage.ru_maxrss;
    run.standardError = testing_support::ReadFile(errPath);

    for (const std::string& line : SplitLines(testing_support::ReadFile(capture + "/boxes.tsv"))) {
        std::vector<std::string> f = SplitTabs(line);
        if (f.size() < 6) continue;
        run.boxes.push_back({atoll(f[0].c_str()), f[1], f[2], f[3], f[4], f[5]});
    }
    for (const std::string& line : SplitLines(testing_support::ReadFile(capture + "/frames.tsv")))
        run.pictureTimesMs.push_back(atoll(line.c_str()));
    for (const std::string& line : SplitLines(run.standardError)) {
        long long at = 0, idle = 0;
        if (sscanf(line.c_str(), "[%lld ms main] host: idle for %lld ms: Esc", &at, &idle) == 2)
            run.idleEscapeMs = at;
    }
    return run;
}

inline bool IsNumber(const std::string& text) {
    size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

inline bool IsRefusal(const Box& box) {
    return box.owner == "main" && box.caption == kRefusalCaption;
}

// The display's failure when playback starts, shown without an owner. A file
// meets it when its picture is one line high: the off-screen surface is made
// one line lower than the picture, and DirectDraw refuses a surface of none.
inline bool IsDisplayFailure(const Box& box) {
    return box.owner == "none" && box.caption == kRefusalCaption && box.text == "DirectDraw Init FAILED";
}

inline std::string Describe(const Run& run) {
    std::ostringstream s;
    s << "exit code " << run.exitCode << (run.hung ? " (hung, killed)" : "");
    if (run.endSignal) s << " (ended by signal " << run.endSignal << ": " << strsignal(run.endSignal) << ")";
    s << " after " << run.realMs << " ms, " << run.boxes.size() << " boxes";
    for (const Box& b : run.boxes)
        s << "\n  box at " << b.timeMs << " ms, " << b.owner << ": [" << b.caption << "] " << b.text;
    s << "\n  " << run.pictureTimesMs.size() << " pictures";
    if (!run.pictureTimesMs.empty()) s << ", the last at " << run.pictureTimesMs.back() << " ms";
    s << "; idle Esc at " << run.idleEscapeMs << " ms; " << run.residentKb << " KiB resident";
    std::string err = run.standardError;
    if (err.size() > 4000) err = err.substr(0, 2000) + "\n...\n" + err.substr(err.size() - 2000);
    s << "\n  standard error:\n" << err;
    return s.str();
}

inline std::string Join(const std::vector<std::string>& wrong) {
    std::string out;
    for (const std::string& w : wrong) out += (out.empty() ? "" : "; ") + w;
    return out;
}

// What went wrong with the process itself, or an empty string: it ended by
// itself with exit code 0, nothing reported a fault, it held little memory.
inline std::string ProcessViolations(const Run& run) {
    std::vector<std::string> wrong;
    if (run.hung) wrong.push_back("did not end by itself");
    if (run.exitCode != 0) wrong.push_back("exit code is not 0");
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer",
                               "definitely lost", "Invalid read", "Invalid write", "uninitialised"})
        if (run.standardError.find(report) != std::string::npos)
            wrong.push_back(std::string("a checker reported: ") + report);
    if (run.residentKb > kMostResidentKb) wrong.push_back("held more memory than any file needs");
    return Join(wrong);
}

// What went wrong with a run, or an empty string: the rule that holds for
// every input file.
inline std::string Violations(const Run& run) {
    std::vector<std::string> wrong;
    std::string process = ProcessViolations(run);
    if (!process.empty()) wrong.push_back(process);

    int refusals = 0, displayFailures = 0, reports = 0, others = 0;
    for (const Box& b : run.boxes) {
        if (IsRefusal(b))
            refusals++;
        else if (IsDisplayFailure(b))
            displayFailures++;
        else if (b.caption == kReportCaption && b.owner == "none" && IsNumber(b.text))
            reports++;
        else
            others++;
    }
    if (others) wrong.push_back("a box that is neither a refusal nor one of the numbered reports");
    if (refusals + displayFailures > 1) wrong.push_back("more than one refusal");
    if (refusals == 1) {
        if (run.boxes.size() != 1) wrong.push_back("a refusal among other boxes");
        if (!run.pictureTimesMs.empty()) wrong.push_back("a refusal after pictures were shown");
    }
    if (displayFailures == 1) {
        // After the set-up's reports, and nothing is shown after it.
        if (!IsDisplayFailure(run.boxes.back())) wrong.push_back("boxes after the display failure");
        if (!run.pictureTimesMs.empty()) wrong.push_back("pictures with a display failure");
    }
    if (refusals == 0) {
        // Playback: the chunk-size report is shown on every accepted file.
        if (reports == 0) wrong.push_back("neither a refusal nor playback");
        int64_t last = 0;
        for (const Box& b : run.boxes) last = std::max(last, b.timeMs);
        if (!run.pictureTimesMs.empty()) last = std::max(last, run.pictureTimesMs.back());
        if (run.idleEscapeMs < 0)
            wrong.push_back("playback did not end with the idle Esc");
        else if (run.idleEscapeMs > last + kEndAfterLastPictureMs)
            wrong.push_back("ended " + std::to_string(run.idleEscapeMs - last) +
                            " ms after the last picture or box");
    }
    return Join(wrong);
}

inline bool Played(const Run& run) {
    for (const Box& b : run.boxes)
        if (IsRefusal(b) || IsDisplayFailure(b)) return false;
    return !run.boxes.empty();
}

inline std::string WriteBytes(const std::string& dir, const std::string& name,
                              const std::vector<uint8_t>& bytes) {
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_TRUE(f != nullptr) << path;
    if (f) {
        if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}

}  // namespace hostile
