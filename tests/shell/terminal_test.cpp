// The headless host at a terminal: the dialog prompts, boxes wait for Enter,
// and Esc or F12 typed at the terminal end the player.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <thread>

#include "shell_fixture.h"

namespace {

// The player with a terminal as its standard input, output and error.
using Environment = std::vector<std::pair<std::string, std::string>>;

class TerminalRun {
public:
    explicit TerminalRun(const Environment& environment) {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            for (const char* name : {"VELMORA_KEYS", "VELMORA_FAIL", "VELMORA_WINVER", "VELMORA_CAPTURE",
                                     "DISPLAY", "WAYLAND_DISPLAY"})
                unsetenv(name);
            setenv("VELMORA_HOST", "headless", 1);
            setenv("VELMORA_CLOCK", "virtual", 1);
            for (auto& [k, v] : environment) setenv(k.c_str(), v.c_str(), 1);
            execl(VELMORA_BINARY, VELMORA_BINARY, (char*)nullptr);
            _exit(127);
        }
    }
    TerminalRun(const TerminalRun&) = delete;
    ~TerminalRun() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    // Reads the terminal until `text` has appeared; false after a safety limit.
    bool WaitFor(const std::string& text) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (output_.find(text, seen_) == std::string::npos) {
            if (std::chrono::steady_clock::now() > limit) return false;
            pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[512];
            ssize_t n = read(master_, buffer, sizeof(buffer));
            if (n <= 0) return false;
            output_.append(buffer, (size_t)n);
        }
        seen_ = output_.find(text, seen_) + text.size();
        return true;
    }

    void Type(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }

    // The exit code, or -1 when the player did not end within the limit.
    int Exit() {
        for (int i = 0; i < 3000; i++) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                if (WIFSIGNALED(status)) ADD_FAILURE() << "ended by signal " << WTERMSIG(status);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            char buffer[512];
            pollfd p = {master_, POLLIN, 0};
            // Keep the terminal drained; once the player has closed it, just wait.
            if (poll(&p, 1, 10) > 0 && read(master_, buffer, sizeof(buffer)) > 0) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    const std::string& Output() const { return output_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    std::string output_;
    size_t seen_ = 0;
};

TEST(Terminal, RefusalBoxWaitsForEnter) {
    TerminalRun run(Environment{{"VELMORA_WINVER", "5.1"}});
    ASSERT_TRUE(run.WaitFor("[Velmora with AVI's] Samples is designed for Windows 95!")) << run.Output();
    run.Type("\r");
    EXPECT_EQ(run.Exit(), 0);
}

TEST(Terminal, DialogPromptsWithTheFiltersAndAnEmptyLineCancels) {
    TerminalRun run(Environment{});
    ASSERT_TRUE(run.WaitFor("Video (*.avi): *.AVI, All Files (*.*): *.*")) << run.Output();
    run.Type("\r");
    EXPECT_EQ(run.Exit(), 0);
}

const char* const kEndingKeys[] = {"\x1b", "\x1b[24~"};

TEST(Terminal, EscapeOrF12TypedDuringTheRunEndsIt) {
    std::string demo = std::string(VELMORA_SOURCE_DIR) + "/samples/demo.avi";
    for (const char* key : kEndingKeys) {
        SCOPED_TRACE(key[1] ? "F12" : "Esc");
        TerminalRun run(Environment{});
        ASSERT_TRUE(run.WaitFor("(empty line cancels)")) << run.Output();
        run.Type(demo + "\r");
        // The box of the sound bytes per frame waits for Enter.
        ASSERT_TRUE(run.WaitFor("(Enter)")) << run.Output();
        run.Type("\r");
        // Other keys first: they end nothing.
        run.Type("q ");
        run.Type(key);
        EXPECT_EQ(run.Exit(), 0) << run.Output();
    }
}

}  // namespace
