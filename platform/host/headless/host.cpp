// The headless host: no display and no sound card needed. Every part is a
// real one: the screen and the sound device keep what is shown and played
// (and write it with VELMORA_CAPTURE), the dialogs use standard input and
// standard error, and the keys come from VELMORA_KEYS or the terminal.
#include "host/headless/headless_host.h"

namespace host {

Host* CreateHeadlessHost(const HostOptions& options) {
    static Host host;
    host.name = "headless";
    host.window = CreateHeadlessWindow(options);
    host.screen = CreateHeadlessScreen(options);
    host.sound = CreateHeadlessSound(options);
    host.input = CreateHeadlessInput(options);
    host.dialogs = CreateHeadlessDialogs(options);
    return &host;
}

}  // namespace host
