// The headless host's window: a desktop of VELMORA_SCREEN's size (800 x 600
// unless set) and one main window that exists only as a record; the screen
// (screen.cpp) keeps the pictures.
#include <atomic>

#include "host/clock.h"
#include "host/headless/headless_host.h"
#include "support/trace.h"

namespace host {
namespace {

std::atomic<int64_t> shownAtUs{-1};

class HeadlessWindow : public HostWindow {
public:
    explicit HeadlessWindow(const HostOptions& options)
        : width_(options.screenWidth), height_(options.screenHeight) {}

    void DesktopSize(int* width, int* height) override {
        *width = width_;
        *height = height_;
    }

    bool OpenWindow(int x, int y, int width, int height, const char* title) override {
        if (open_) return false;
        open_ = true;
        TRACE("host", "headless window \"%s\" at %d,%d, %d x %d", title, x, y, width, height);
        return true;
    }

    void ShowWindow(bool visible) override {
        if (visible && shownAtUs.load() < 0) shownAtUs.store(ClockNowUs());
        TRACE("host", "headless window %s", visible ? "shown" : "hidden");
    }

    void CloseWindow() override { open_ = false; }

private:
    int width_, height_;
    bool open_ = false;
};

}  // namespace

HostWindow* CreateHeadlessWindow(const HostOptions& options) {
    shownAtUs.store(-1);
    return new HeadlessWindow(options);
}

int64_t HeadlessWindowShownAtUs() {
    return shownAtUs.load();
}

}  // namespace host
