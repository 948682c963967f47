// Host window and screen: the program's main window (user/) and the
// exclusive 8-bit display mode that DirectDraw (ddraw/) shows in it.
// Contract: window calls run on the window thread (see HostScreen for the
// screen's).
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

// The screen behind DirectDraw's exclusive mode. Contract: SetMode and
// RestoreMode run on the window thread; Present, SetPalette, ShowDesktop and
// the loss queries may be called from any thread, return quickly and copy what
// they are given before they return.
class HostScreen {
public:
    virtual ~HostScreen() = default;

    // Exclusive display mode: the screen becomes width x height at 8 bits per
    // pixel, all index 0 through an all-black palette. False when the host
    // can't show that mode. RestoreMode gives the desktop back; the last
    // picture of the mode is kept for the captures.
    virtual bool SetMode(int width, int height, int bitsPerPixel) = 0;
    virtual void RestoreMode() = 0;
    // A new picture of the whole screen: height rows of width 8-bit pixels,
    // `pitch` bytes apart, shown through the screen's current palette.
    virtual void Present(const uint8_t* pixels, int pitch, int width, int height) = 0;
    // New colours for the screen; they show at once on the picture as it stands.
    virtual void SetPalette(const ScreenColor palette[256]) = 0;
    // Makes the desktop (and so a message box) visible over the exclusive mode.
    virtual void ShowDesktop() = 0;

    // How many times the desktop has taken the exclusive screen away since the
    // host started: surfaces made before a loss are lost. A lost surface can
    // be restored once CanRestore is true again.
    virtual uint32_t LossCount() = 0;
    virtual bool CanRestore() = 0;
};

}  // namespace host
