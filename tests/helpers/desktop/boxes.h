// The player's message boxes on a private X server, closed as a user would:
// the pointer over the box and a key or a click, again and again until the box
// has gone (a key or click that comes before the box listens is lost).
#pragma once

#include <chrono>
#include <string>

#include "helpers/desktop/x_server.h"

namespace desktop {

// Waits until a window titled `title` is shown on the screen, and tells where.
bool WaitForBox(const XServer& server, const std::string& title, WindowGeometry* geometry,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// Presses `key` over the box ("Return" for its default button, "Escape" for
// its escape button) until the box has gone. False when no box came or it
// stayed.
bool CloseBoxWithKey(const XServer& server, const std::string& title, const std::string& key,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

// Presses `key` until the box has gone, as it comes: the pointer and the
// keyboard's focus are left alone, so the box must have the keyboard (a
// window manager gives it to a new window).
bool CloseFocusedBoxWithKey(const XServer& server, const std::string& title, const std::string& key,
                            std::chrono::milliseconds limit = std::chrono::seconds(60));

// Clicks a one-button box's button (centred near its bottom) until the box
// has gone.
bool ClickOnlyButton(const XServer& server, const std::string& title,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace desktop
