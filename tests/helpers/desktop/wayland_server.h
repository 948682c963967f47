// Wayland compositors for the desktop tests, each headless with one output
// of the size asked for and run as a desktop runs them: as a plain user (sway
// refuses root; a root test uses an unprivileged account of its own, made
// when missing), in a runtime folder of their own, mutter with a session bus
// of its own. Clients (the player, the tools) connect with Environment().
// What the compositor shows and how a user's keys and clicks reach it:
//   sway:   its window tree (swaymsg), screenshots (grim), the pointer
//           (swaymsg's seat commands) and keys (velmora-virtual-keyboard);
//   mutter: keys and clicks through its remote desktop service
//           (velmora-remote-input); it shows its windows to no client, so a
//           test reads what the clients were told.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "helpers/desktop/x_server.h"

namespace desktop {

enum class Compositor { sway, mutter };

const char* CompositorProgram(Compositor compositor);

// A window as sway's tree shows it.
struct WaylandWindow {
    std::string title;
    int x = 0, y = 0, width = 0, height = 0;
    bool fullScreen = false;
    bool visible = false;  // drawn on the output (not hidden under a full-screen window)
    bool focused = false;  // has the keyboard
    int CentreX() const { return x + width / 2; }
    int CentreY() const { return y + height / 2; }
};

class WaylandServer {
public:
    WaylandServer(Compositor compositor, int width, int height);
    ~WaylandServer();
    WaylandServer(const WaylandServer&) = delete;
    WaylandServer& operator=(const WaylandServer&) = delete;

    // False when it did not start; Failure() then says why.
    bool Started() const { return started_; }
    const std::string& Failure() const { return failure_; }
    Compositor Kind() const { return compositor_; }

    // What a client of this compositor needs: WAYLAND_DISPLAY,
    // XDG_RUNTIME_DIR, SDL_VIDEODRIVER=wayland, no DISPLAY.
    std::map<std::string, std::string> Environment() const;

    // sway: the top-level windows; false when the tree can't be read.
    bool Windows(std::vector<WaylandWindow>* windows) const;
    bool FindWindow(const std::string& title, WaylandWindow* window) const;
    // sway: the output's pixels, through grim.
    bool Shoot(Screenshot* shot) const;

    // A click of the left button at (x, y) (sway), or where the pointer is
    // after moving it by (x, y) from the output's top left corner (mutter).
    bool Click(int x, int y);
    // Presses and releases a key: "Return", "Escape".
    bool Key(const std::string& key);

private:
    std::string Run(const std::string& command) const;
    bool StartSway();
    bool StartMutter();
    // Starts the keys' (and mutter's clicks') helper and waits until it is ready.
    bool StartInput(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& environment, uid_t uid, gid_t gid);
    // One command to it; true when it answers "ok".
    bool RemoteInput(const std::string& command);

    Compositor compositor_;
    int width_, height_;
    bool started_ = false;
    std::string failure_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string folder_;      // the runtime folder (XDG_RUNTIME_DIR) and home
    std::string display_;     // WAYLAND_DISPLAY
    std::string swaySocket_;  // sway's control socket
    std::string bus_;         // mutter's session bus
    pid_t pid_ = -1;          // the compositor (mutter: its session bus runner)
    pid_t inputPid_ = -1;     // the keys' helper: sway's virtual keyboard, mutter's remote input
    FILE* inputTo_ = nullptr;
    FILE* inputFrom_ = nullptr;
};

}  // namespace desktop
