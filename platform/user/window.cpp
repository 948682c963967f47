// Window classes and windows: registration, creation, showing, painting,
// destruction, default handling and the queries the player and its tests make.
// One top-level window at a time is shown in the host's window; the desktop
// window is a fixed handle that exists from the start.
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "host/host.h"
#include "support/fault.h"
#include "support/trace.h"
#include "user/user.h"
#include "user/user_private.h"

namespace user {
namespace {

// Keeps the tables of window classes and windows and carries out the window calls on them. A class
// is registered first; CreateWindowExA looks it up and copies its procedure into a new record, and
// showing, painting and destroying then change that record and send messages through
// CallWindowProcedure. tableLock guards the tables, the counters and hostWindowOpen. It is
// released before a window procedure or the host runs, because procedures call back into these
// functions and the mutex is not recursive. A record may be gone after such a call, so it is
// looked up again by handle.
const support::FaultCall kFaultCalls[] = {
    {"RegisterClassA", ERROR_NOT_ENOUGH_MEMORY},
    {"CreateWindowExA", ERROR_NOT_ENOUGH_MEMORY},
};
// Built with the file's statics, so both names are registered before the setting is parsed at
// platform start.
const support::FaultRegistration faults(kFaultCalls);

// The desktop has no record in `windows`, so functions that accept it compare with this handle
// before they look in the table.
HWND const kDesktopWindow = reinterpret_cast<HWND>(0x10010);
// Window handles are small even numbers above the desktop's, never reused.
const uintptr_t kFirstWindowHandle = 0x10020;
// Class atoms of registered classes start here, as on the platform.
const ATOM kFirstClassAtom = 0xC000;
// Default size of a window made with CW_USEDEFAULT: this share of the desktop.
const int kDefaultSizeDivisor = 2;

std::mutex tableLock;
// Held by pointer so that a record keeps its address when the vector grows: windows point to their
// class, and a class's fields point into its own strings.
std::vector<std::unique_ptr<WindowClass>> classes;
// Ordered by handle, and handles only grow, so a walk meets the oldest window first.
std::map<HWND, std::unique_ptr<Window>> windows;
uintptr_t nextHandle = kFirstWindowHandle;
ATOM nextAtom = kFirstClassAtom;
// Set once the host's window is open and cleared when the window shown in it is destroyed. A
// top-level window created in between gets a record but is not shown by the host.
bool hostWindowOpen = false;

// Returns a literal, the name itself or `buffer`, which is written only for an atom and must
// outlive the result. Atom 0xC000 gives "#49152".
const char* ClassNameForTrace(LPCSTR name, char* buffer, size_t size) {
    if (!name) return "(null)";
    if (IS_INTRESOURCE(name)) {
        snprintf(buffer, size, "#%u", (unsigned)(uintptr_t)name);
        return buffer;
    }
    return name;
}

// Local classes of `instance` only, by name (case-insensitive) or by atom.
WindowClass* FindClassLocked(LPCSTR name, HINSTANCE instance) {
    for (auto& c : classes) {
        if (c->fields.hInstance != instance) continue;
        // An atom comes as a pointer value below 0x10000, so it must be told apart before
        // strcasecmp, which would read that value as an address.
        if (IS_INTRESOURCE(name) ? c->atom == (ATOM)(uintptr_t)name : strcasecmp(c->name.c_str(), name) == 0)
            return c.get();
    }
    return nullptr;
}

}  // namespace

std::mutex& TableLock() {
    return tableLock;
}

// The pointer holds only while the lock does, since DestroyWindow erases the record.
Window* FindWindowLocked(HWND handle) {
    auto found = windows.find(handle);
    return found == windows.end() ? nullptr : found->second.get();
}

// Takes the lock itself, so it must not be called with the lock held. The desktop gives false
// here; IsWindow is the test that accepts it.
bool IsWindowHandle(HWND handle) {
    std::lock_guard<std::mutex> guard(tableLock);
    return FindWindowLocked(handle) != nullptr;
}

LRESULT CallWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC procedure = nullptr;
    {
        std::lock_guard<std::mutex> guard(tableLock);
        // Only the procedure's address leaves the lock, so the call below stays possible even if
        // the procedure destroys its own window and the record goes.
        if (Window* w = FindWindowLocked(window)) procedure = w->procedure;
    }
    if (!procedure) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return procedure(window, message, wParam, lParam);
}

// Skips a window that is being destroyed, so no input is addressed to it while its WM_DESTROY
// runs.
HWND KeyWindow() {
    std::lock_guard<std::mutex> guard(tableLock);
    for (auto& [handle, w] : windows)
        if (w->hostWindow && !w->destroying) return handle;
    return nullptr;
}

std::string OwnerName(HWND window) {
    if (!window) return "none";
    if (window == kDesktopWindow) return "desktop";
    // KeyWindow takes tableLock, so the caller must not hold it.
    if (window == KeyWindow()) return "main";
    char text[32];
    snprintf(text, sizeof(text), "0x%lx", (unsigned long)(uintptr_t)window);
    return text;
}

// Leaves needsPaint set: the same window is returned again until DefWindowProcA handles its
// WM_PAINT, or it is hidden or destroyed. Windows of other threads are passed over, and with
// several waiting the lowest handle goes first.
HWND TakeWindowNeedingPaint() {
    std::lock_guard<std::mutex> guard(tableLock);
    for (auto& [handle, w] : windows)
        if (w->needsPaint && (w->style & WS_VISIBLE) && w->thread == std::this_thread::get_id())
            return handle;
    return nullptr;
}

}  // namespace user

using namespace user;

extern "C" {

ATOM WINAPI RegisterClassA(const WNDCLASSA* windowClass) {
    char name[16];
    TRACE("user", "RegisterClassA(%p: %s)", (const void*)windowClass,
          windowClass ? ClassNameForTrace(windowClass->lpszClassName, name, sizeof(name)) : "-");
    // Asked before the arguments are checked, so a call with a bad class counts towards the
    // setting's call number too.
    if (LONG code = support::FaultCheck("RegisterClassA")) {
        WARN("user", "RegisterClassA: injected failure %ld", (long)code);
        SetLastError((DWORD)code);
        return 0;
    }
    if (!windowClass || !windowClass->lpszClassName || IS_INTRESOURCE(windowClass->lpszClassName) ||
        !windowClass->lpfnWndProc || windowClass->cbClsExtra < 0 || windowClass->cbWndExtra < 0) {
        WARN("user", "RegisterClassA: invalid class");
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Held from the search for a duplicate to push_back, so two threads can't both add the same
    // name. Names compare without case: "Player" and "PLAYER" clash within one instance but not
    // across two.
    std::lock_guard<std::mutex> guard(tableLock);
    if (FindClassLocked(windowClass->lpszClassName, windowClass->hInstance)) {
        WARN("user", "RegisterClassA: \"%s\" exists", windowClass->lpszClassName);
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto c = std::make_unique<WindowClass>();
    c->atom = nextAtom++;
    c->name = windowClass->lpszClassName;
    // Copies the caller's pointers as well. The string ones are replaced below by pointers into
    // this record, so the caller may free its strings after the call.
    c->fields = *windowClass;
    c->hasMenuName = windowClass->lpszMenuName != nullptr;
    // A menu given by resource number is kept as that number.
    if (c->hasMenuName && !IS_INTRESOURCE(windowClass->lpszMenuName)) c->menuName = windowClass->lpszMenuName;
    c->fields.lpszClassName = c->name.c_str();
    if (c->hasMenuName && !IS_INTRESOURCE(windowClass->lpszMenuName))
        c->fields.lpszMenuName = c->menuName.c_str();
    ATOM atom = c->atom;
    classes.push_back(std::move(c));
    TRACE("user", "RegisterClassA: atom 0x%04x", atom);
    return atom;
}

BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE instance) {
    char name[16];
    TRACE("user", "UnregisterClassA(%s, %p)", ClassNameForTrace(className, name, sizeof(name)),
          (void*)instance);
    std::lock_guard<std::mutex> guard(tableLock);
    WindowClass* c = className ? FindClassLocked(className, instance) : nullptr;
    if (!c) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // Windows hold a plain pointer to their class, so the class must stay as long as one of them
    // exists.
    for (auto& [handle, w] : windows)
        if (w->windowClass == c) {
            WARN("user", "UnregisterClassA: a window of the class exists");
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);  // the platform's "class has windows" is not needed
            return FALSE;
        }
    for (auto it = classes.begin(); it != classes.end(); ++it)
        if (it->get() == c) {
            classes.erase(it);
            break;
        }
    return TRUE;
}

// The name pointers handed out point into the class record, so they hold only until the class is
// unregistered.
BOOL WINAPI GetClassInfoA(HINSTANCE instance, LPCSTR className, LPWNDCLASSA windowClass) {
    char name[16];
    TRACE("user", "GetClassInfoA(%p, %s)", (void*)instance, ClassNameForTrace(className, name, sizeof(name)));
    std::lock_guard<std::mutex> guard(tableLock);
    WindowClass* c = className ? FindClassLocked(className, instance) : nullptr;
    if (!c || !windowClass) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    *windowClass = c->fields;
    return TRUE;
}

int WINAPI GetClassNameA(HWND window, LPSTR className, int maxCount) {
    std::lock_guard<std::mutex> guard(tableLock);
    Window* w = FindWindowLocked(window);
    if (!w || !className || maxCount <= 0) {
        SetLastError(w ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // One byte is kept for the terminator: a name of 6 characters with maxCount 4 gives 3
    // characters, a zero, and the result 3.
    int length = (int)std::min<size_t>(w->windowClass->name.size(), (size_t)maxCount - 1);
    memcpy(className, w->windowClass->name.data(), length);
    className[length] = '\0';
    return length;
}

// Adds the record, opens the host's window if it is free, sends WM_NCCREATE and WM_CREATE, and
// shows the window last if asked to. The messages run on the calling thread, which becomes the
// window's owner.
HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                            int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                            LPVOID param) {
    char name[16];
    TRACE("user", "CreateWindowExA(0x%lx, %s, \"%s\", 0x%08lx, %d, %d, %d, %d, %p, %p, %p, %p)",
          (unsigned long)exStyle, ClassNameForTrace(className, name, sizeof(name)),
          windowName ? windowName : "", (unsigned long)style, x, y, width, height, (void*)parent, (void*)menu,
          (void*)instance, param);
    if (LONG code = support::FaultCheck("CreateWindowExA")) {
        WARN("user", "CreateWindowExA: injected failure %ld", (long)code);
        SetLastError((DWORD)code);
        return nullptr;
    }
    if (parent && parent != kDesktopWindow && !IsWindowHandle(parent)) {
        WARN("user", "CreateWindowExA: no parent window %p", (void*)parent);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // No menu resources exist, so a menu can't be given by handle or class.
    if (menu) {
        WARN("user", "CreateWindowExA: no menu %p", (void*)menu);
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return nullptr;
    }
    // The default in x replaces y too, and the default in width replaces height too, whatever the
    // caller gave for them. On a 1024x768 desktop the default size is 512x384.
    if (x == CW_USEDEFAULT || width == CW_USEDEFAULT) {
        int desktopWidth, desktopHeight;
        host::CurrentHost().window->DesktopSize(&desktopWidth, &desktopHeight);
        if (x == CW_USEDEFAULT) x = y = 0;
        if (width == CW_USEDEFAULT) {
            width = desktopWidth / kDefaultSizeDivisor;
            height = desktopHeight / kDefaultSizeDivisor;
        }
    }
    HWND handle;
    bool topLevel = !parent || parent == kDesktopWindow;
    bool useHostWindow;
    {
        // Covers both the class lookup and the insertion, so the class can't be unregistered
        // before the window that refers to it is in the table.
        std::lock_guard<std::mutex> guard(tableLock);
        WindowClass* c = className ? FindClassLocked(className, instance) : nullptr;
        if (!c) {
            WARN("user", "CreateWindowExA: no class %s", ClassNameForTrace(className, name, sizeof(name)));
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        handle = reinterpret_cast<HWND>(nextHandle);
        // Handles stay even: 0x10020, 0x10022 and so on. A number is used up even if the creation
        // fails later.
        nextHandle += 2;
        auto w = std::make_unique<Window>();
        w->handle = handle;
        w->windowClass = c;
        w->procedure = c->fields.lpfnWndProc;
        w->title = windowName ? windowName : "";
        w->style = style & ~WS_VISIBLE;  // WS_VISIBLE is set by showing it below
        w->exStyle = exStyle;
        w->rect = {x, y, x + width, y + height};
        // The desktop as parent is stored as null, the same as no parent.
        w->parent = topLevel ? nullptr : parent;
        w->menu = nullptr;
        w->instance = instance;
        w->thread = std::this_thread::get_id();
        useHostWindow = topLevel && !hostWindowOpen;
        w->hostWindow = false;
        w->needsPaint = false;
        w->destroying = false;
        // The record must be in the table before the messages below, because CallWindowProcedure
        // finds the procedure through it.
        windows[handle] = std::move(w);
    }
    if (useHostWindow) {
        if (!host::CurrentHost().window->OpenWindow(x, y, width, height, windowName ? windowName : "")) {
            WARN("user", "CreateWindowExA: the host can't open a window");
            std::lock_guard<std::mutex> guard(tableLock);
            // No message has been sent yet, so the record is dropped directly, without the
            // WM_DESTROY that DestroyWindow would send.
            windows.erase(handle);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        std::lock_guard<std::mutex> guard(tableLock);
        hostWindowOpen = true;
        FindWindowLocked(handle)->hostWindow = true;
    }
    // Carries the position and size after the defaults were filled in, but the style as the caller
    // gave it, WS_VISIBLE included, although the record does not have that bit yet.
    CREATESTRUCTA create = {param, instance, menu,        parent,     height,    width,
                            y,     x,        (LONG)style, windowName, className, exStyle};
    // Zero refuses the window. DefWindowProcA answers TRUE, so a procedure that passes the message
    // on lets the creation continue.
    if (!CallWindowProcedure(handle, WM_NCCREATE, 0, (LPARAM)&create)) {
        WARN("user", "CreateWindowExA: WM_NCCREATE refused");
        DestroyWindow(handle);
        // Set after DestroyWindow, whose messages run the window's procedure and could change the
        // last error.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Here only -1 refuses; 0, which DefWindowProcA returns, means success.
    if (CallWindowProcedure(handle, WM_CREATE, 0, (LPARAM)&create) == -1) {
        WARN("user", "CreateWindowExA: WM_CREATE refused");
        DestroyWindow(handle);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (style & WS_VISIBLE) ShowWindow(handle, SW_SHOW);
    TRACE("user", "CreateWindowExA: window %p", (void*)handle);
    return handle;
}

// Returns whether the window was visible before, not whether the call worked: the first showing of
// a hidden window gives FALSE.
BOOL WINAPI ShowWindow(HWND window, int showCommand) {
    TRACE("user", "ShowWindow(%p, %d)", (void*)window, showCommand);
    bool show = showCommand != SW_HIDE;
    bool wasVisible, hostWindow;
    {
        std::lock_guard<std::mutex> guard(tableLock);
        Window* w = FindWindowLocked(window);
        if (!w) {
            WARN("user", "ShowWindow: no window %p", (void*)window);
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        wasVisible = (w->style & WS_VISIBLE) != 0;
        hostWindow = w->hostWindow;
    }
    // Nothing changes, so no WM_SHOWWINDOW is sent and no new paint is requested.
    if (wasVisible == show) return wasVisible;
    CallWindowProcedure(window, WM_SHOWWINDOW, show, 0);
    {
        std::lock_guard<std::mutex> guard(tableLock);
        Window* w = FindWindowLocked(window);
        // The procedure may have destroyed the window during WM_SHOWWINDOW, so the earlier pointer
        // can't be used.
        if (!w) return wasVisible;
        if (show) {
            w->style |= WS_VISIBLE;
            // Requests the paint that the message queue later finds through
            // TakeWindowNeedingPaint, or that UpdateWindow sends at once.
            w->needsPaint = true;
        } else {
            w->style &= ~WS_VISIBLE;
            w->needsPaint = false;
        }
    }
    if (hostWindow) host::CurrentHost().window->ShowWindow(show);
    return wasVisible;
}

BOOL WINAPI UpdateWindow(HWND window) {
    TRACE("user", "UpdateWindow(%p)", (void*)window);
    bool paint;
    {
        std::lock_guard<std::mutex> guard(tableLock);
        Window* w = FindWindowLocked(window);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        paint = w->needsPaint && (w->style & WS_VISIBLE);
    }
    // Goes straight to the procedure on the calling thread, ahead of whatever waits in the queue.
    // With no paint pending nothing is sent, and the result is still TRUE.
    if (paint) CallWindowProcedure(window, WM_PAINT, 0, 0);
    return TRUE;
}

// Marks the record, hides the window, sends WM_DESTROY and WM_NCDESTROY, and only then erases the
// record, since both messages need it to find the procedure.
BOOL WINAPI DestroyWindow(HWND window) {
    TRACE("user", "DestroyWindow(%p)", (void*)window);
    bool hostWindow, visible;
    {
        std::lock_guard<std::mutex> guard(tableLock);
        Window* w = FindWindowLocked(window);
        if (!w) {
            WARN("user", "DestroyWindow: no window %p", (void*)window);
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (w->thread != std::this_thread::get_id()) {
            WARN("user", "DestroyWindow: window %p belongs to another thread", (void*)window);
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (w->destroying) return TRUE;  // called again from its own WM_DESTROY
        // Set in the same locked section as the test above, so a nested call returns early instead
        // of sending the messages twice.
        w->destroying = true;
        hostWindow = w->hostWindow;
        visible = (w->style & WS_VISIBLE) != 0;
        w->style &= ~WS_VISIBLE;
        w->needsPaint = false;
    }
    if (visible && hostWindow) host::CurrentHost().window->ShowWindow(false);
    CallWindowProcedure(window, WM_DESTROY, 0, 0);
    CallWindowProcedure(window, WM_NCDESTROY, 0, 0);
    if (hostWindow) host::CurrentHost().window->CloseWindow();
    std::lock_guard<std::mutex> guard(tableLock);
    windows.erase(window);
    // From here on the next top-level window created can take the host's window.
    if (hostWindow) hostWindowOpen = false;
    return TRUE;
}

BOOL WINAPI IsWindow(HWND window) {
    return window == kDesktopWindow || IsWindowHandle(window);
}

BOOL WINAPI IsWindowVisible(HWND window) {
    if (window == kDesktopWindow) return TRUE;
    std::lock_guard<std::mutex> guard(tableLock);
    Window* w = FindWindowLocked(window);
    return w && (w->style & WS_VISIBLE);
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND window, int index) {
    std::lock_guard<std::mutex> guard(tableLock);
    Window* w = FindWindowLocked(window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (index) {
        case GWL_STYLE:
            // The cast through LONG extends the sign: a style with the top bit set, such as
            // WS_POPUP, comes back negative where LONG_PTR has 64 bits.
            return (LONG_PTR)(LONG)w->style;
        case GWL_EXSTYLE:
            return (LONG_PTR)(LONG)w->exStyle;
        case GWLP_WNDPROC:
            return (LONG_PTR)w->procedure;
        case GWLP_HINSTANCE:
            return (LONG_PTR)w->instance;
        case GWLP_ID:
            return 0;
    }
    SetLastError(ERROR_INVALID_PARAMETER);  // no window has extra bytes
    return 0;
}

LONG WINAPI GetWindowLongA(HWND window, int index) {
    // Keeps the low 32 bits, so where pointers are wider, a procedure or instance should be read
    // with GetWindowLongPtrA.
    return (LONG)GetWindowLongPtrA(window, index);
}

BOOL WINAPI GetWindowRect(HWND window, LPRECT rect) {
    if (!rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The desktop has no record; its size is asked from the host, without the lock.
    if (window == kDesktopWindow) {
        int width, height;
        host::CurrentHost().window->DesktopSize(&width, &height);
        *rect = {0, 0, width, height};
        return TRUE;
    }
    std::lock_guard<std::mutex> guard(tableLock);
    Window* w = FindWindowLocked(window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *rect = w->rect;
    return TRUE;
}

int WINAPI GetWindowTextA(HWND window, LPSTR text, int maxCount) {
    // Leaves before text[0] is written below, since there may be no room even for the terminator.
    if (!text || maxCount <= 0) return 0;
    std::lock_guard<std::mutex> guard(tableLock);
    Window* w = FindWindowLocked(window);
    if (!w) {
        text[0] = '\0';
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    int length = (int)std::min<size_t>(w->title.size(), (size_t)maxCount - 1);
    memcpy(text, w->title.data(), length);
    text[length] = '\0';
    return length;
}

HMENU WINAPI GetMenu(HWND window) {
    std::lock_guard<std::mutex> guard(tableLock);
    Window* w = FindWindowLocked(window);
    return w ? w->menu : nullptr;
}

HWND WINAPI GetDesktopWindow(void) {
    return kDesktopWindow;
}

// Knows the two screen sizes; every other index gives 0.
int WINAPI GetSystemMetrics(int index) {
    int width, height;
    host::CurrentHost().window->DesktopSize(&width, &height);
    int value = 0;
    if (index == SM_CXSCREEN) value = width;
    if (index == SM_CYSCREEN) value = height;
    TRACE("user", "GetSystemMetrics(%d) = %d", index, value);
    return value;
}

// Messages without a case here are accepted with 0 and have no effect.
LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_NCCREATE:
            return TRUE;
        case WM_CLOSE:
            // Closing destroys the window by default; a procedure that wants to keep it open must
            // not pass WM_CLOSE on.
            DestroyWindow(window);
            return 0;
        case WM_PAINT: {
            // The host paints the window with its black background; painting
            // validates the window.
            std::lock_guard<std::mutex> guard(tableLock);
            // Without this the queue would produce WM_PAINT for the window again and again.
            if (Window* w = FindWindowLocked(window)) w->needsPaint = false;
            return 0;
        }
        case WM_ERASEBKGND:
            // Nonzero tells the sender that the background is already erased.
            return 1;
    }
    return 0;
}

}  // extern "C"
