// Closing the player's boxes on a private X server: see boxes.h.
#include "helpers/desktop/boxes.h"

namespace desktop {

namespace {

// The middle of an SDL box's single button, above the box's bottom edge.
constexpr int kButtonAboveBottom = 28;
// How long a key or click is given to close the box before the next one.
constexpr auto kCloseWait = std::chrono::milliseconds(150);

// Runs `act` over the box until it has gone.
template <typename Act>
bool ActUntilGone(const XServer& server, const std::string& title, std::chrono::milliseconds limit, Act act) {
    WindowGeometry box;
    if (!WaitForBox(server, title, &box, limit)) return false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (server.FindWindow(title, &box)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        server.Run(act(box));
        std::this_thread::sleep_for(kCloseWait);
    }
    return true;
}

std::string MoveTo(int x, int y) {
    return "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y);
}

}  // namespace

bool WaitForBox(const XServer& server, const std::string& title, WindowGeometry* geometry,
                std::chrono::milliseconds limit) {
    // A window manager may place the box only when it maps it: its place is
    // the one it has once it is shown.
    return WaitFor(
        [&] {
            return server.FindWindow(title, geometry) &&
                   server.Run("xwininfo -id " + geometry->id).find("IsViewable") != std::string::npos &&
                   server.FindWindow(title, geometry);
        },
        limit);
}

bool CloseBoxWithKey(const XServer& server, const std::string& title, const std::string& key,
                     std::chrono::milliseconds limit) {
    return ActUntilGone(server, title, limit, [&](const WindowGeometry& box) {
        // A window shown since may hold the keyboard's focus: the box takes it
        // as it would from a click on its title.
        return MoveTo(box.CentreX(), box.CentreY()) + " windowfocus " + box.id + " key " + key;
    });
}

bool CloseFocusedBoxWithKey(const XServer& server, const std::string& title, const std::string& key,
                            std::chrono::milliseconds limit) {
    return ActUntilGone(server, title, limit, [&](const WindowGeometry&) { return "xdotool key " + key; });
}

bool ClickOnlyButton(const XServer& server, const std::string& title, std::chrono::milliseconds limit) {
    return ActUntilGone(server, title, limit, [&](const WindowGeometry& box) {
        return MoveTo(box.CentreX(), box.y + box.height - kButtonAboveBottom) + " click 1";
    });
}

}  // namespace desktop
