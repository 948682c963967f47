// The headless host's keys: the VELMORA_KEYS script at host-clock times after
// the main window is shown; Esc, F12 and other keys typed at the terminal
// when standard input is one; and, when standard input is not a terminal,
// Esc once the script is used up and the program has been idle for
// kIdleEscapeUs of host time (no multimedia timer alive and nothing in the
// message queue), so that every headless run ends by itself.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "host/clock.h"
#include "host/headless/headless_host.h"
#include "host/keys.h"
#include "support/trace.h"
#include "winmm/winmm.h"  // up: the idle end waits, as a user would, while a film's timer runs

namespace host {
namespace {

// Idle time after which the headless host presses Esc by itself.
const int64_t kIdleEscapeUs = 1000 * 1000;
// How often idleness is looked at again while a multimedia timer is alive.
const int64_t kTimerPollUs = 100 * 1000;
// A lone Esc byte is the Esc key when no sequence byte follows this soon.
const int kEscapeSequenceMs = 30;
// The terminal reader's poll period, so that it notices when it is disarmed.
const int kReaderPollMs = 20;

// Terminal escape sequences of the keys a terminal sends as sequences.
struct Sequence {
    const char* text;  // after the Esc byte
    uint32_t virtualKey;
};
const Sequence kSequences[] = {
    {"[A", VK_UP},    {"[B", VK_DOWN},    {"[C", VK_RIGHT},   {"[D", VK_LEFT},   {"[H", VK_HOME},
    {"[F", VK_END},   {"[2~", VK_INSERT}, {"[3~", VK_DELETE}, {"[5~", VK_PRIOR}, {"[6~", VK_NEXT},
    {"OP", VK_F1},    {"OQ", VK_F2},      {"OR", VK_F3},      {"OS", VK_F4},     {"[11~", VK_F1},
    {"[12~", VK_F2},  {"[13~", VK_F3},    {"[14~", VK_F4},    {"[15~", VK_F5},   {"[17~", VK_F6},
    {"[18~", VK_F7},  {"[19~", VK_F8},    {"[20~", VK_F9},    {"[21~", VK_F10},  {"[23~", VK_F11},
    {"[24~", VK_F12},
};

uint32_t KeyFromByte(unsigned char c) {
    if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return c;
    if (c == '\r' || c == '\n') return VK_RETURN;
    if (c == ' ') return VK_SPACE;
    if (c == '\t') return VK_TAB;
    if (c == 0x7F || c == 0x08) return VK_BACK;
    return 0;
}

bool ReadyWithin(int ms) {
    pollfd p = {STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
}

// The terminal's own settings, put back when a signal ends the process while
// the terminal is in key mode.
termios terminalAtStart;
bool terminalSaved = false;

void RestoreTerminalAndDie(int signalNumber) {
    if (terminalSaved) tcsetattr(STDIN_FILENO, TCSANOW, &terminalAtStart);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

// Reads keys from the terminal while the window thread waits for input
// ("armed"); at other times the terminal is left to the dialog and the boxes,
// in its normal mode.
class TerminalReader {
public:
    TerminalReader() : thread_([this] { Run(); }) {
        if (tcgetattr(STDIN_FILENO, &terminalAtStart) == 0) {
            terminalSaved = true;
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(s, RestoreTerminalAndDie);
        }
    }
    ~TerminalReader() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
        Restore();
    }

    void Arm(ClockEvent* wake) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!raw_ && tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios raw = saved_;
            raw.c_lflag &= ~(ICANON | ECHO);
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            raw_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        }
        wake_ = wake;
        armed_ = true;
        changed_.notify_all();
    }

    void Disarm() {
        std::lock_guard<std::mutex> guard(mutex_);
        armed_ = false;
        wake_ = nullptr;
        RestoreLocked();
    }

    bool Take(HostInputEvent* event) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (keys_.empty()) return false;
        *event = keys_.front();
        keys_.pop_front();
        return true;
    }

    // Blocks until a key has arrived (the virtual clock's idle handler).
    void WaitForKey() {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait(lock, [this] { return !keys_.empty() || quit_; });
    }

    void Restore() {
        std::lock_guard<std::mutex> guard(mutex_);
        RestoreLocked();
    }

private:
    void RestoreLocked() {
        if (raw_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        raw_ = false;
    }

    void Run() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return armed_ || quit_; });
                if (quit_) return;
            }
            if (!ReadyWithin(kReaderPollMs)) continue;
            std::unique_lock<std::mutex> lock(mutex_);
            if (!armed_ || !ReadyWithin(0)) continue;
            unsigned char c;
            if (read(STDIN_FILENO, &c, 1) != 1) continue;
            uint32_t key = c == 0x1B ? ReadSequence() : KeyFromByte(c);
            if (!key) continue;
            keys_.push_back({HostInputEvent::key_down, key});
            if (wake_) wake_->Set();
            arrived_.notify_all();
        }
    }

    // After an Esc byte: a lone Esc, or one of the known sequences.
    uint32_t ReadSequence() {
        std::string text;
        while (text.size() < 8 && ReadyWithin(kEscapeSequenceMs)) {
            char c;
            if (read(STDIN_FILENO, &c, 1) != 1) break;
            text += c;
            if (text.size() >= 2 && ((c >= 'A' && c <= 'Z') || c == '~' || (text[0] == 'O'))) break;
        }
        if (text.empty()) return VK_ESCAPE;
        for (const Sequence& s : kSequences)
            if (text == s.text) return s.virtualKey;
        return 0;
    }

    std::mutex mutex_;
    std::condition_variable changed_, arrived_;
    std::deque<HostInputEvent> keys_;
    ClockEvent* wake_ = nullptr;
    bool armed_ = false, quit_ = false, raw_ = false;
    termios saved_{};
    std::thread thread_;
};

class HeadlessInput : public HostInput {
public:
    HeadlessInput(std::vector<ScriptedKey> keys, bool terminal) : script_(std::move(keys)) {
        if (terminal) {
            terminal_ = new TerminalReader;
            AtPlatformStop([this] { terminal_->Restore(); });
            TerminalReader* reader = terminal_;
            // On the virtual clock a wait without a deadline ends with a key.
            ClockSetIdleHandler([reader] {
                reader->WaitForKey();
                return true;
            });
        }
    }

    void Wait(ClockEvent& wake, int64_t deadlineUs) override {
        int64_t now = ClockNowUs();
        if (lastActivityUs_ < 0 || worked_) lastActivityUs_ = now;
        worked_ = false;
        int64_t until = std::min(deadlineUs, script_.NextDueUs(HeadlessWindowShownAtUs()));
        if (!terminal_ && script_.Exhausted()) {
            if (winmm::TimerAlive()) {
                lastActivityUs_ = now;
                until = std::min(until, now + kTimerPollUs);
            } else if (now >= lastActivityUs_ + kIdleEscapeUs) {
                TRACE("host", "idle for %lld ms: Esc", (long long)(now - lastActivityUs_) / 1000);
                pending_.push_back({HostInputEvent::key_down, VK_ESCAPE});
                return;
            } else {
                until = std::min(until, lastActivityUs_ + kIdleEscapeUs);
            }
        }
        if (terminal_) terminal_->Arm(&wake);
        if (wake.WaitUntil(until)) worked_ = true;
        if (terminal_) terminal_->Disarm();
    }

    bool Poll(HostInputEvent* event) override {
        bool got = false;
        if (!pending_.empty()) {
            *event = pending_.front();
            pending_.pop_front();
            got = true;
        } else if (terminal_ && terminal_->Take(event)) {
            got = true;
        } else {
            got = script_.TakeDue(HeadlessWindowShownAtUs(), ClockNowUs(), event);
        }
        if (got) {
            worked_ = true;
            TRACE("host", "input: %s 0x%02x", event->kind == HostInputEvent::close ? "close" : "key",
                  event->virtualKey);
        }
        return got;
    }

    // The queue's event is set by the poster; nothing else to do here.
    void Wake() override {}

private:
    KeyScript script_;
    TerminalReader* terminal_ = nullptr;  // lives until the process ends
    std::deque<HostInputEvent> pending_;
    int64_t lastActivityUs_ = -1;
    bool worked_ = false;
};

}  // namespace

HostInput* CreateHeadlessInput(const HostOptions& options) {
    std::vector<ScriptedKey> keys;
    std::string error;
    if (!ParseKeyScript(options.keys, &keys, &error)) keys.clear();  // PlatformStart has refused it already
    return new HeadlessInput(std::move(keys), isatty(STDIN_FILENO));
}

}  // namespace host
