// The SDL host's keys: SDL key presses as Windows virtual keys, the desktop's
// close request as a close, and the VELMORA_KEYS script. The end of the
// session (SIGTERM and SIGHUP, as a desktop sends them at logout, and Ctrl-C's
// SIGINT) is a close too, whatever is up: a box or the file dialog on the
// window thread is taken down first (dialogs.cpp), so that the window gets it. The window thread's wait is
// SDL's event wait; a posted message wakes it with an event of our own.
#include <windows.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <deque>

#include "host/clock.h"
#include "host/keys.h"
#include "host/sdl/sdl_host.h"
#include "support/trace.h"

namespace host {
namespace {

// The longest single SDL wait, so that the clock and the script are looked at
// again even when no event comes.
const int kLongestWaitMs = 100;
// On the virtual clock SDL's queue is looked at this often (host time).
const int64_t kVirtualPumpUs = 10 * 1000;

Uint32 wakeEventType = (Uint32)-1;

// Set by the signal handler; stays set.
std::atomic<bool> terminating{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");
// The signals that end the session, and what the process had for them.
const int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT};

void OnEndSignal(int) {
    terminating.store(true);
}

struct KeyPair {
    SDL_Keycode sdl;
    uint32_t virtualKey;
};

const KeyPair kKeys[] = {
    {SDLK_ESCAPE, VK_ESCAPE}, {SDLK_RETURN, VK_RETURN},  {SDLK_KP_ENTER, VK_RETURN}, {SDLK_SPACE, VK_SPACE},
    {SDLK_TAB, VK_TAB},       {SDLK_BACKSPACE, VK_BACK}, {SDLK_LEFT, VK_LEFT},       {SDLK_RIGHT, VK_RIGHT},
    {SDLK_UP, VK_UP},         {SDLK_DOWN, VK_DOWN},      {SDLK_HOME, VK_HOME},       {SDLK_END, VK_END},
    {SDLK_PAGEUP, VK_PRIOR},  {SDLK_PAGEDOWN, VK_NEXT},  {SDLK_INSERT, VK_INSERT},   {SDLK_DELETE, VK_DELETE},
    {SDLK_PAUSE, VK_PAUSE},   {SDLK_LSHIFT, VK_SHIFT},   {SDLK_RSHIFT, VK_SHIFT},    {SDLK_LCTRL, VK_CONTROL},
    {SDLK_RCTRL, VK_CONTROL}, {SDLK_LALT, VK_MENU},      {SDLK_RALT, VK_MENU},
};

uint32_t VirtualKeyFromSdl(SDL_Keycode key) {
    if (key >= SDLK_a && key <= SDLK_z) return (uint32_t)(key - SDLK_a + 'A');
    if (key >= SDLK_0 && key <= SDLK_9) return (uint32_t)(key - SDLK_0 + '0');
    if (key >= SDLK_F1 && key <= SDLK_F12) return VK_F1 + (uint32_t)(key - SDLK_F1);
    for (const KeyPair& k : kKeys)
        if (k.sdl == key) return k.virtualKey;
    return 0;
}

// What another window left of the main window (an expose) is painted again as
// the program would see it painted; hiding and minimising are the screen's.
void OnWindowEvent(const SDL_WindowEvent& event) {
    if (event.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
        // What the desktop gave the window, as it told it (a compositor's
        // windows can be seen from no other client).
        SDL_Window* window = SdlMainWindow();
        TRACE("host", "SDL window: given %d x %d%s", event.data1, event.data2,
              window && (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) ? ", full screen" : "");
    }
    if (event.event == SDL_WINDOWEVENT_EXPOSED)
        SdlScreenRepaint();
    else
        SdlScreenOnWindowThread();
}

class SdlInput : public HostInput {
public:
    explicit SdlInput(std::vector<ScriptedKey> keys) : script_(std::move(keys)) {}

    void Wait(ClockEvent& wake, int64_t deadlineUs) override {
        for (;;) {
            // The longest wait below is short enough for a session's end to
            // be seen at once.
            if (!closeSent_ && terminating.load()) {
                closeSent_ = true;
                TRACE("host", "SDL input: the session ends; the window is closed");
                pending_.push_back({HostInputEvent::close, 0});
            }
            SdlScreenOnWindowThread();
            SDL_Event event;
            while (SDL_PollEvent(&event)) Translate(event);
            if (!pending_.empty()) return;
            int64_t until = std::min(deadlineUs, script_.NextDueUs(SdlWindowShownAtUs()));
            if (wake.WaitUntil(0)) return;  // already set: take it without waiting
            int64_t now = ClockNowUs();
            if (now >= until) return;
            if (CurrentClockKind() == ClockKind::real) {
                int64_t ms = std::clamp<int64_t>((until - now + 999) / 1000, 1, kLongestWaitMs);
                if (SDL_WaitEventTimeout(&event, (int)ms)) Translate(event);
            } else if (wake.WaitUntil(std::min(until, now + kVirtualPumpUs))) {
                return;
            }
        }
    }

    bool Poll(HostInputEvent* event) override {
        if (!pending_.empty()) {
            *event = pending_.front();
            pending_.pop_front();
            return true;
        }
        return script_.TakeDue(SdlWindowShownAtUs(), ClockNowUs(), event);
    }

    void Wake() override { SdlWakeWindowThread(); }

private:
    void Translate(const SDL_Event& event) {
        switch (event.type) {
            case SDL_KEYDOWN:
                if (uint32_t vk = VirtualKeyFromSdl(event.key.keysym.sym))
                    pending_.push_back({HostInputEvent::key_down, vk});
                break;
            case SDL_QUIT:
                pending_.push_back({HostInputEvent::close, 0});
                break;
            case SDL_WINDOWEVENT:
                OnWindowEvent(event.window);
                break;
        }
    }

    KeyScript script_;
    std::deque<HostInputEvent> pending_;
    bool closeSent_ = false;  // the session's end was given as a close
};

}  // namespace

void SdlWakeWindowThread() {
    if (wakeEventType == (Uint32)-1) return;
    SDL_Event event = {};
    event.type = wakeEventType;
    SDL_PushEvent(&event);
}

void SdlHandleWindowEvents() {
    SDL_PumpEvents();
    SDL_Event events[16];
    int n;
    while ((n = SDL_PeepEvents(events, 16, SDL_GETEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT)) > 0)
        for (int i = 0; i < n; i++) OnWindowEvent(events[i].window);
    SdlScreenOnWindowThread();
}

bool SdlTerminating() {
    return terminating.load();
}

HostInput* CreateSdlInput(const HostOptions& options) {
    wakeEventType = SDL_RegisterEvents(1);
    // SDL's own handlers are off (host.cpp): they would turn SIGTERM and
    // SIGINT into a quit event only when events are pumped, which they aren't
    // while a box is up, and leave SIGHUP to end the process at once.
    struct sigaction action = {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kEndSignals) sigaction(number, &action, nullptr);
    std::vector<ScriptedKey> keys;
    std::string error;
    if (!ParseKeyScript(options.keys, &keys, &error)) keys.clear();  // PlatformStart has refused it already
    return new SdlInput(std::move(keys));
}

}  // namespace host
