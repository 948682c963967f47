// The SDL host's parts, one file each; sdl/host.cpp puts them into the host
// table. SDL's video calls happen on the window thread only: the screen asks
// for a redraw from any thread with SdlRequestRedraw, and the input loop
// (which runs on the window thread) calls SdlScreenOnWindowThread whenever it
// wakes, and on every window event.
#pragma once

#include <SDL.h>

#include <string>

#include "host/host.h"

namespace host {

HostWindow* CreateSdlWindow(const HostOptions& options);    // window.cpp
HostScreen* CreateSdlScreen(const HostOptions& options);    // screen.cpp
HostSound* CreateSdlSound(const HostOptions& options);      // sound.cpp
HostInput* CreateSdlInput(const HostOptions& options);      // input.cpp
HostDialogs* CreateSdlDialogs(const HostOptions& options);  // dialogs.cpp (GTK file chooser)

// window.cpp: the main window, or null before OpenWindow.
SDL_Window* SdlMainWindow();
// window_parent.cpp: makes the shown main window nameable as the parent of
// other programs' windows (SdlWindowParent); window thread only.
void SdlExportWindow(SDL_Window* window);
// window_parent.cpp: the name is withdrawn before the window goes.
void SdlUnexportWindow();
// window_parent.cpp: the main window's name for a box or dialog of another
// connection: "x11:0x..." (its X window id) or "wayland:HANDLE" (its
// xdg-foreign handle); empty when it has none (not shown, or a compositor
// that exports no windows). Any thread.
std::string SdlWindowParent();
// input.cpp: true once the session ends (SIGTERM, SIGHUP or SIGINT came);
// a box or dialog up then is taken down, and the window gets a close. Any thread.
bool SdlTerminating();
// input.cpp: wakes the window thread's wait (safe from any thread).
void SdlWakeWindowThread();
// window.cpp: host time in microseconds at which the main window was first
// shown (scripted keys count from it), or -1 before that.
int64_t SdlWindowShownAtUs();
// window.cpp: true when the main window is drawn on its surface
// (SDL_GetWindowSurface) rather than by its renderer: the renderer would draw
// on the CPU.
bool SdlWindowDrawsOnSurface();
// window.cpp: paints the main window with its black background and shows
// it; window thread only. The screen draws over it once it has a picture.
void SdlPaintWindowBackground();
// window.cpp: true on the thread that started the host, the window thread.
bool SdlOnWindowThread();
// screen.cpp: draws the pending picture; window thread only.
void SdlScreenOnWindowThread();
// screen.cpp: draws the whole window again as it stands, the class's black
// until the exclusive mode is set and the mode's last picture while it is;
// window thread only. What another window left (an expose) is drawn so.
void SdlScreenRepaint();
// input.cpp: takes the window events (exposes, hiding, minimising) from SDL's
// queue and handles them, leaving every other event queued; window thread
// only. The host calls it while the window thread waits for a dialog or a
// box, so the window paints itself meanwhile.
void SdlHandleWindowEvents();
// screen.cpp: asks the window thread to redraw (safe from any thread).
void SdlRequestRedraw();

}  // namespace host
