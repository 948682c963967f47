// What the window manager tells the rest of the layer (hosts, dialogs).
// Calls are safe from any thread unless a comment says otherwise.
#pragma once

#include <windows.h>

#include <string>

#include "host/host.h"

namespace user {

// The window that receives keys: the top-level window shown in the host's
// window, or null.
HWND KeyWindow();

// How boxes.tsv names an owner window: "none", "desktop", "main" for the key
// window, or the handle in hex.
std::string OwnerName(HWND window);

}  // namespace user
