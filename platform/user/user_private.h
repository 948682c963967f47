// The window manager's private records: classes, windows and the message
// queue, shared by the files of platform/user.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <thread>

namespace user {

struct WindowClass {
    ATOM atom;
    std::string name;
    WNDCLASSA fields;  // lpszMenuName and lpszClassName point into the strings below
    std::string menuName;
    bool hasMenuName;
};

struct Window {
    HWND handle;
    WindowClass* windowClass;
    WNDPROC procedure;
    std::string title;
    DWORD style;
    DWORD exStyle;
    RECT rect;
    HWND parent;
    HMENU menu;
    HINSTANCE instance;
    std::thread::id thread;  // the thread that created it, whose queue it uses
    bool hostWindow;         // shown in the host's window
    bool needsPaint;
    bool destroying;
};

// Guards the tables of classes and windows. Never held while a window
// procedure or a host call runs.
std::mutex& TableLock();
// The window record, or null; call with TableLock held.
Window* FindWindowLocked(HWND handle);
bool IsWindowHandle(HWND handle);

// Calls the window's procedure on the calling thread (no lock held).
LRESULT CallWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// message.cpp: the queue forgets a destroyed window's pending paint.
HWND TakeWindowNeedingPaint();

}  // namespace user
