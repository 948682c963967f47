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

}  // namespace host
