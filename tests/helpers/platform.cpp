// Test helpers for the platform and the player binary: see platform.h.
#include "helpers/platform.h"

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
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace testing_support {

// Starts the platform on its headless host, makes temporary folders and files, and runs shell
// commands and the player as child processes. A player run goes from StartPlayer, which prepares
// files and environment and forks, to FinishPlayer, which reaps the child and reads back its
// output; RunPlayer does both. Input and output pass through files in the run's own temporary
// root, so no pipe has to be drained while the player runs. Those roots are noted in one list for
// the whole process and removed when it exits normally.
host::HostOptions VirtualHeadless() {
    host::HostOptions options;
    options.host = "headless";
    options.virtualClock = true;
    return options;
}

void StartHeadless(host::HostOptions options) {
    // A failed ASSERT returns from this function only, so the calling test goes on unless it
    // checks for a fatal failure.
    std::string error;
    ASSERT_TRUE(host::PlatformStart(options, &error)) << error;
}

namespace {

// The folders MakeTempDir made; they go when the test program ends, unless
// VELMORA_KEEP_TEST_FILES is set (to look at them after). A child forked
// without exec that exits leaves them to its parent.
struct TempDirs {
    std::mutex lock;
    std::vector<std::string> roots;
    // Taken when the list is first used, so the process that makes the first folder is the one
    // that cleans up.
    const pid_t owner = getpid();

    ~TempDirs() {
        if (getpid() != owner || getenv("VELMORA_KEEP_TEST_FILES")) return;
        for (const std::string& root : roots) {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }
};

TempDirs& MadeTempDirs() {
    // Built on first use and destroyed at normal exit; a process that ends by _exit or a signal
    // leaves its folders behind.
    static TempDirs dirs;
    return dirs;
}

}  // namespace

std::string MakeTempDir(const std::string& name) {
    const char* base = getenv("TMPDIR");
    std::string root = std::string(base && *base ? base : "/tmp") + "/velmora-test-XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buffer(root.begin(), root.end());
    buffer.push_back('\0');
    TempDirs& made = MadeTempDirs();
    if (!mkdtemp(buffer.data())) return "";
    {
        std::lock_guard<std::mutex> guard(made.lock);
        made.roots.push_back(buffer.data());
    }
    // The named folder lies one level below the unique root, so equal names never collide and a
    // caller can put other files beside it.
    std::string dir = std::string(buffer.data()) + "/" + name;
    mkdir(dir.c_str(), 0755);
    return dir;
}

std::string WriteTempFile(const std::string& dirName, const std::vector<uint8_t>& bytes) {
    std::string path = MakeTempDir(dirName) + "/f.avi";
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_TRUE(f != nullptr) << path;
    if (f) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int RunShell(const std::string& command, std::string* output) {
    output->clear();
    // The redirection is appended to the text, so in "a; b" it covers only b.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) output->append(buffer, n);
    int status = pclose(p);
    // A command that exits with 3 gives 3; -1 means the shell could not be started or did not exit
    // normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::string OutputPath(const PlayerRun& run, const char* name) {
    // With captureDir /tmp/velmora-test-abc/capture, "stdin.txt" ends up in /tmp/velmora-test-abc,
    // outside the captures but removed with them.
    return run.captureDir + "/../" + name;
}

}  // namespace

PlayerRun StartPlayer(const std::map<std::string, std::string>& environment, const std::string& input,
                      const PlayerCommand& command) {
    PlayerRun run;
    run.captureDir = MakeTempDir("capture");
    std::string inPath = OutputPath(run, "stdin.txt");
    std::string outPath = OutputPath(run, "stdout.txt");
    std::string errPath = OutputPath(run, "stderr.txt");
    {
        // The inner scope closes the stream, so the input is on disk before the child opens it.
        std::ofstream in(inPath, std::ios::binary);
        in << input;
    }
    std::map<std::string, std::string> env = {
        {"VELMORA_HOST", "headless"}, {"VELMORA_CLOCK", "virtual"}, {"VELMORA_CAPTURE", run.captureDir}};
    // The caller's values replace these defaults, and an empty value removes the variable from the
    // child's environment.
    for (auto& [k, v] : environment) env[k] = v;
    std::vector<std::string> argv = {command.program};
    argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());

    run.pid = fork();
    if (run.pid == 0) {
        int inFd = open(inPath.c_str(), O_RDONLY);
        int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(inFd, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        // The program is executed after this, so a relative program path is resolved from the new
        // folder. Exit code 126 means the folder could not be entered, 127 that the program could
        // not be executed.
        if (!command.folder.empty() && chdir(command.folder.c_str()) != 0) _exit(126);
        // Settings inherited from the tester's shell go first; the loop below can then set any of
        // them again for this run.
        for (const char* name :
             {"VELMORA_SCREEN", "VELMORA_WINVER", "VELMORA_KEYS", "VELMORA_FAIL", "VELMORA_CAPTURE_EVERY",
              "VELMORA_SOUND_PPM", "VELMORA_SOUND_READAHEAD", "VELMORA_SOUND_BURST", "VELMORA_SOUND_LATENCY",
              "VELMORA_DEBUG", "DISPLAY", "WAYLAND_DISPLAY"})
            unsetenv(name);
        for (auto& [k, v] : env) {
            if (v.empty())
                unsetenv(k.c_str());
            else
                setenv(k.c_str(), v.c_str(), 1);
        }
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails; _exit keeps the forked copy from running the test
        // program's exit handlers.
        _exit(127);
    }
    return run;
}

void FinishPlayer(PlayerRun* run, int timeLimitSeconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimitSeconds);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(run->pid, &status, WNOHANG);
        if (done == run->pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(run->pid, SIGKILL);
            waitpid(run->pid, &status, 0);
            ADD_FAILURE() << "the player did not end within " << timeLimitSeconds << " s";
            // Marks a killed run, so that exitCode below keeps the value it had; death by a signal
            // leaves it alone too.
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run->pid = -1;
    if (status != -1 && WIFEXITED(status)) run->exitCode = WEXITSTATUS(status);
    // Read only after the child has been reaped, so what it wrote is complete; a run that timed
    // out still hands over its partial output.
    run->standardOutput = ReadFile(OutputPath(*run, "stdout.txt"));
    run->standardError = ReadFile(OutputPath(*run, "stderr.txt"));
}

bool PlayerEnded(const PlayerRun& run) {
    siginfo_t info = {};
    // WNOWAIT leaves the ended child to be reaped by FinishPlayer. While it still runs, WNOHANG
    // makes the call succeed with si_pid 0, hence the second test.
    return waitid(P_PID, (id_t)run.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == run.pid;
}

PlayerRun RunPlayer(const std::map<std::string, std::string>& environment, const std::string& input,
                    const PlayerCommand& command, int timeLimitSeconds) {
    PlayerRun run = StartPlayer(environment, input, command);
    FinishPlayer(&run, timeLimitSeconds);
    return run;
}

PlayerRun RunPlayer(const std::map<std::string, std::string>& environment, const std::string& input,
                    int timeLimitSeconds) {
    return RunPlayer(environment, input, PlayerCommand(), timeLimitSeconds);
}

}  // namespace testing_support
