// Host window and screen: the program's main window (user/) and the
// exclusive 8-bit display mode that DirectDraw (ddraw/) shows in it.
// Contract: window calls run on the window thread; Present may be called from
// any thread and must not block for long.
#pragma once

#include <stdint.h>

namespace host {

struct ScreenColor {
    uint8_t red, green, blue;
};

class HostWindow {
public:
    virtual ~HostWindow() = default;
    // The desktop's size in pixels (GetSystemMetrics).
    virtual void DesktopSize(int* width, int* height) = 0;
    // The main window, painted black; one at a time.
    virtual bool OpenWindow(int x, int y, int width, int height, const char* title) = 0;
    virtual void ShowWindow(bool visible) = 0;
    virtual void CloseWindow() = 0;
};

class HostScreen {
public:
    virtual ~HostScreen() = default;

    // Exclusive display mode: the screen becomes width x height at 8 bits per
    // pixel. RestoreMode gives the desktop back.
    virtual bool SetMode(int width, int height, int bitsPerPixel) = 0;
    virtual void RestoreMode() = 0;
    // Shows the 8-bit screen through the palette.
    virtual void Present(const uint8_t* pixels, int pitch, int width, int height,
                         const ScreenColor palette[256]) = 0;
    // Makes the desktop (and so a message box) visible over the exclusive mode.
    virtual void ShowDesktop() = 0;
};

}  // namespace host
