// The headless host's parts, one file each; headless/host.cpp puts them
// into the host table.
#pragma once

#include "host/host.h"

namespace host {

HostWindow* CreateHeadlessWindow(const HostOptions& options);    // window.cpp
HostScreen* CreateHeadlessScreen(const HostOptions& options);    // screen.cpp
HostSound* CreateHeadlessSound(const HostOptions& options);      // sound.cpp
HostInput* CreateHeadlessInput(const HostOptions& options);      // input.cpp
HostDialogs* CreateHeadlessDialogs(const HostOptions& options);  // dialogs.cpp

// window.cpp: host time in microseconds at which the main window was first
// shown (scripted keys count from it), or -1 before that.
int64_t HeadlessWindowShownAtUs();
// dialogs.cpp: reads one line from standard input without buffering beyond
// it (the terminal key reader shares the descriptor). False at end of input.
bool ReadStandardInputLine(std::string* line);
// dialogs.cpp: the button a box closed at once returns for its MB_* type.
int DefaultBoxButton(unsigned style);

}  // namespace host
