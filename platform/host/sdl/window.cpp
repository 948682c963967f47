// The SDL host's window: a borderless window the size of the desktop, with a
// renderer, painted black until the screen (screen.cpp) draws into it.
#include <atomic>

#include "host/clock.h"
#include "host/sdl/sdl_host.h"
#include "support/trace.h"

namespace host {
namespace {

SDL_Window* mainWindow = nullptr;
std::atomic<int64_t> shownAtUs{-1};

// The desktop size used when SDL can't tell it.
const int kFallbackWidth = 800;
const int kFallbackHeight = 600;

class SdlWindow : public HostWindow {
public:
    void DesktopSize(int* width, int* height) override {
        SDL_DisplayMode mode;
        if (SDL_GetDesktopDisplayMode(0, &mode) == 0) {
            *width = mode.w;
            *height = mode.h;
        } else {
            *width = kFallbackWidth;
            *height = kFallbackHeight;
        }
    }

    bool OpenWindow(int x, int y, int width, int height, const char* title) override {
        if (mainWindow) return false;
        mainWindow = SDL_CreateWindow(title, x, y, width, height, SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN);
        if (!mainWindow) {
            WARN("host", "SDL_CreateWindow: %s", SDL_GetError());
            return false;
        }
        if (!SDL_CreateRenderer(mainWindow, -1, 0) &&
            !SDL_CreateRenderer(mainWindow, -1, SDL_RENDERER_SOFTWARE)) {
            WARN("host", "SDL_CreateRenderer: %s", SDL_GetError());
            SDL_DestroyWindow(mainWindow);
            mainWindow = nullptr;
            return false;
        }
        TRACE("host", "SDL window \"%s\" at %d,%d, %d x %d", title, x, y, width, height);
        return true;
    }

    void ShowWindow(bool visible) override {
        if (!mainWindow) return;
        if (visible) {
            SDL_ShowWindow(mainWindow);
            SDL_RaiseWindow(mainWindow);
            SdlPaintWindowBackground();
            if (shownAtUs.load() < 0) shownAtUs.store(ClockNowUs());
        } else {
            SDL_HideWindow(mainWindow);
        }
    }

    void CloseWindow() override {
        if (!mainWindow) return;
        if (SDL_Renderer* renderer = SDL_GetRenderer(mainWindow)) SDL_DestroyRenderer(renderer);
        SDL_DestroyWindow(mainWindow);
        mainWindow = nullptr;
    }
};

}  // namespace

HostWindow* CreateSdlWindow(const HostOptions& options) {
    shownAtUs.store(-1);
    return new SdlWindow;
}

SDL_Window* SdlMainWindow() {
    return mainWindow;
}

int64_t SdlWindowShownAtUs() {
    return shownAtUs.load();
}

void SdlPaintWindowBackground() {
    if (!mainWindow) return;
    SDL_Renderer* renderer = SDL_GetRenderer(mainWindow);
    if (!renderer) return;
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    SDL_RenderPresent(renderer);
}

}  // namespace host
