// The message queue of the window thread: posted messages (from any thread),
// messages sent from other threads, the quit flag, host input turned into
// keyboard and close messages, and paint requests. Retrieval order is the
// platform's: sent, posted, quit, input, paint. The layer has one queue, that
// of the thread that runs the message loop; the program has one such thread.
#include <windows.h>

#include <deque>
#include <mutex>

#include "host/clock.h"
#include "host/host.h"
#include "support/trace.h"
#include "user/user.h"
#include "user/user_private.h"

namespace user {
namespace {

// A message sent from another thread, waiting for the window thread.
struct SentMessage {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    host::ClockEvent done;
};

// Scan code in bits 16-23 of a key message's lParam, repeat count 1.
const LPARAM kKeyRepeatCount = 1;

struct Queue {
    std::mutex mutex;
    std::deque<MSG> posted;
    std::deque<MSG> input;  // host input already turned into messages
    std::deque<SentMessage*> sent;
    bool quit = false;
    int quitCode = 0;
    std::thread::id owner;  // the thread that retrieves; set at the first retrieval
    bool ownerKnown = false;
};

Queue& TheQueue() {
    static Queue* queue = new Queue;  // outlives every thread that may still post
    return *queue;
}

host::ClockEvent& QueueEvent() {
    static host::ClockEvent* event = new host::ClockEvent;
    return *event;
}

void WakeQueue() {
    QueueEvent().Set();
    host::CurrentHost().input->Wake();
}

bool Matches(const MSG& m, HWND window, UINT filterMin, UINT filterMax) {
    if (window && m.hwnd != window) return false;
    if (filterMin == 0 && filterMax == 0) return true;
    return m.message >= filterMin && m.message <= filterMax;
}

MSG MakeMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG m = {};
    m.hwnd = window;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = (DWORD)host::ClockNowMs();
    return m;
}

// Runs every message sent from another thread; the window thread only.
void DeliverSentMessages() {
    Queue& q = TheQueue();
    for (;;) {
        SentMessage* s;
        {
            std::lock_guard<std::mutex> guard(q.mutex);
            if (q.sent.empty()) return;
            s = q.sent.front();
            q.sent.pop_front();
        }
        s->result = CallWindowProcedure(s->window, s->message, s->wParam, s->lParam);
        s->done.Set();
    }
}

// Turns what the host has into messages for the key window.
void PollHostInput() {
    host::HostInputEvent event;
    while (host::CurrentHost().input->Poll(&event)) {
        HWND window = KeyWindow();
        if (!window) {
            TRACE("user", "input without a window dropped");
            continue;
        }
        MSG m = event.kind == host::HostInputEvent::key_down
                    ? MakeMessage(window, WM_KEYDOWN, event.virtualKey, kKeyRepeatCount)
                    : MakeMessage(window, WM_CLOSE, 0, 0);
        std::lock_guard<std::mutex> guard(TheQueue().mutex);
        TheQueue().input.push_back(m);
    }
}

bool TakeFrom(std::deque<MSG>& from, MSG* message, HWND window, UINT filterMin, UINT filterMax, bool remove) {
    for (auto it = from.begin(); it != from.end(); ++it) {
        if (!Matches(*it, window, filterMin, filterMax)) continue;
        *message = *it;
        if (remove) from.erase(it);
        return true;
    }
    return false;
}

// One look at the queue in the platform's order. True when *message is filled.
bool LookOnce(MSG* message, HWND window, UINT filterMin, UINT filterMax, bool remove) {
    Queue& q = TheQueue();
    DeliverSentMessages();
    {
        std::lock_guard<std::mutex> guard(q.mutex);
        if (!q.ownerKnown) {
            q.owner = std::this_thread::get_id();
            q.ownerKnown = true;
        }
        if (TakeFrom(q.posted, message, window, filterMin, filterMax, remove)) return true;
        if (q.quit) {
            *message = MakeMessage(nullptr, WM_QUIT, (WPARAM)q.quitCode, 0);
            if (remove) q.quit = false;
            return true;
        }
    }
    PollHostInput();
    {
        std::lock_guard<std::mutex> guard(q.mutex);
        if (TakeFrom(q.input, message, window, filterMin, filterMax, remove)) return true;
    }
    if (HWND paint = TakeWindowNeedingPaint()) {
        MSG m = MakeMessage(paint, WM_PAINT, 0, 0);
        if (Matches(m, window, filterMin, filterMax)) {
            *message = m;
            return true;
        }
    }
    return false;
}

bool OnQueueThread() {
    Queue& q = TheQueue();
    std::lock_guard<std::mutex> guard(q.mutex);
    return !q.ownerKnown || q.owner == std::this_thread::get_id();
}

}  // namespace
}  // namespace user

using namespace user;

extern "C" {

BOOL WINAPI GetMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax) {
    if (!message) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (window && !IsWindowHandle(window)) {
        WARN("user", "GetMessageA: no window %p", (void*)window);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    while (!LookOnce(message, window, filterMin, filterMax, true))
        host::CurrentHost().input->Wait(QueueEvent(), host::kClockForever);
    TRACE("user", "GetMessageA: %p 0x%04x %lu %ld", (void*)message->hwnd, message->message,
          (unsigned long)message->wParam, (long)message->lParam);
    return message->message != WM_QUIT;
}

BOOL WINAPI PeekMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (!message) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return LookOnce(message, window, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0);
}

BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    TRACE("user", "PostMessageA(%p, 0x%04x, %lu, %ld)", (void*)window, message, (unsigned long)wParam,
          (long)lParam);
    if (window && !IsWindowHandle(window)) {
        WARN("user", "PostMessageA: no window %p", (void*)window);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(TheQueue().mutex);
        TheQueue().posted.push_back(MakeMessage(window, message, wParam, lParam));
    }
    WakeQueue();
    return TRUE;
}

LRESULT WINAPI SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    TRACE("user", "SendMessageA(%p, 0x%04x, %lu, %ld)", (void*)window, message, (unsigned long)wParam,
          (long)lParam);
    if (!IsWindowHandle(window)) {
        WARN("user", "SendMessageA: no window %p", (void*)window);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (OnQueueThread()) return CallWindowProcedure(window, message, wParam, lParam);
    // Another thread: the window thread runs the procedure when it next looks
    // at its queue, and this thread waits for the result.
    SentMessage sent;
    sent.window = window;
    sent.message = message;
    sent.wParam = wParam;
    sent.lParam = lParam;
    {
        std::lock_guard<std::mutex> guard(TheQueue().mutex);
        TheQueue().sent.push_back(&sent);
    }
    WakeQueue();
    sent.done.WaitUntil(host::kClockForever);
    return sent.result;
}

void WINAPI PostQuitMessage(int exitCode) {
    TRACE("user", "PostQuitMessage(%d)", exitCode);
    {
        std::lock_guard<std::mutex> guard(TheQueue().mutex);
        TheQueue().quit = true;
        TheQueue().quitCode = exitCode;
    }
    WakeQueue();
}

LRESULT WINAPI DispatchMessageA(const MSG* message) {
    if (!message) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!message->hwnd) return 0;  // a thread message has no procedure
    if (!IsWindowHandle(message->hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return CallWindowProcedure(message->hwnd, message->message, message->wParam, message->lParam);
}

BOOL WINAPI TranslateMessage(const MSG* message) {
    if (!message || message->message != WM_KEYDOWN) return FALSE;
    // Keys that type a character also post it (no shift state is known).
    UINT key = (UINT)message->wParam;
    CHAR character = 0;
    if (key >= 'A' && key <= 'Z') character = (CHAR)(key - 'A' + 'a');
    if (key >= '0' && key <= '9') character = (CHAR)key;
    if (key == VK_SPACE || key == VK_RETURN || key == VK_ESCAPE || key == VK_BACK || key == VK_TAB)
        character = (CHAR)key;
    if (!character) return FALSE;
    PostMessageA(message->hwnd, WM_CHAR, (WPARAM)(BYTE)character, message->lParam);
    return TRUE;
}

}  // extern "C"
