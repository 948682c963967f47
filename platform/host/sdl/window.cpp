// The SDL host's window: a borderless window the size of the desktop, in the
// desktop's full-screen state (the window manager's or the compositor's, so
// that every desktop gives it the whole output with no frame or bar), painted
// black until the screen (screen.cpp) draws into it. It draws through SDL's
// renderer where that has a GPU behind it; where the renderer is a software
// rasteriser (Mesa's llvmpipe under GL, as on a virtual X server), through
// the window's own surface, which costs a fraction of that rasteriser's work.
#include <string.h>

#include <atomic>
#include <string>

#include "host/clock.h"
#include "host/sdl/sdl_host.h"
#include "support/trace.h"

namespace host {
namespace {

SDL_Window* mainWindow = nullptr;
bool drawsOnSurface = false;
std::string presentSetting;  // VELMORA_PRESENT
std::atomic<int64_t> shownAtUs{-1};
SDL_threadID windowThread = 0;

// The desktop size used when SDL can't tell it.
const int kFallbackWidth = 800;
const int kFallbackHeight = 600;

// GL's name for the renderer string (glGetString); GL's own headers aren't
// needed for one query.
constexpr unsigned kGlRenderer = 0x1F01;

// Names in GL_RENDERER of Mesa's rasterisers that run on the CPU.
const char* const kSoftwareRasterisers[] = {"llvmpipe", "softpipe", "swrast", "Software Rasterizer"};

// True when `renderer` draws on the CPU: SDL's own software renderer, or a GL
// one on a software rasteriser. The GL context is the renderer's, current on
// this thread since its creation.
bool DrawsOnTheCpu(SDL_Renderer* renderer) {
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(renderer, &info) != 0) return false;
    TRACE("host", "SDL renderer \"%s\"%s", info.name,
          info.flags & SDL_RENDERER_ACCELERATED ? ", accelerated" : "");
    if (!(info.flags & SDL_RENDERER_ACCELERATED)) return true;
    if (strncmp(info.name, "opengl", 6) != 0 || !SDL_GL_GetCurrentContext()) return false;
    using GetString = const unsigned char* (*)(unsigned);
    auto getString = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    const char* name = getString ? reinterpret_cast<const char*>(getString(kGlRenderer)) : nullptr;
    if (!name) return false;
    TRACE("host", "GL renderer \"%s\"", name);
    for (const char* rasteriser : kSoftwareRasterisers)
        if (strstr(name, rasteriser)) return true;
    return false;
}

// Gives up the renderer for the window's surface; false (the renderer kept)
// when SDL can't give the surface.
bool DrawOnSurface(SDL_Window* window, SDL_Renderer* renderer) {
    SDL_DestroyRenderer(renderer);
    // Else SDL would put the surface on a texture of a renderer of its own:
    // the same rasteriser again.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (SDL_GetWindowSurface(window)) return true;
    WARN("host", "SDL_GetWindowSurface: %s; drawing through the renderer", SDL_GetError());
    return false;
}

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
        // A window that loses the keyboard to one of its own boxes stays
        // where it is.
        SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
        // The desktop's full-screen state: SDL asks for it with the EWMH
        // state on X11 and the shell's full-screen request on Wayland, and
        // keeps the desktop's own mode.
        mainWindow =
            SDL_CreateWindow(title, x, y, width, height,
                             SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN | SDL_WINDOW_FULLSCREEN_DESKTOP);
        if (!mainWindow) {
            WARN("host", "SDL_CreateWindow: %s", SDL_GetError());
            return false;
        }
        SDL_Renderer* renderer = SDL_CreateRenderer(mainWindow, -1, 0);
        if (!renderer) renderer = SDL_CreateRenderer(mainWindow, -1, SDL_RENDERER_SOFTWARE);
        if (!renderer) {
            WARN("host", "SDL_CreateRenderer: %s", SDL_GetError());
            SDL_DestroyWindow(mainWindow);
            mainWindow = nullptr;
            return false;
        }
        bool onSurface = presentSetting.empty() ? DrawsOnTheCpu(renderer) : presentSetting == "surface";
        // The screen converts straight into 32-bit pixels; other desktops
        // keep the renderer, which converts for them.
        if (onSurface && SDL_BYTESPERPIXEL(SDL_GetWindowPixelFormat(mainWindow)) != 4) {
            TRACE("host", "SDL window: %s pixels, drawn by the renderer",
                  SDL_GetPixelFormatName(SDL_GetWindowPixelFormat(mainWindow)));
            onSurface = false;
        }
        drawsOnSurface = onSurface && DrawOnSurface(mainWindow, renderer);
        if (!drawsOnSurface && !SDL_GetRenderer(mainWindow) && !SDL_CreateRenderer(mainWindow, -1, 0)) {
            WARN("host", "SDL_CreateRenderer: %s", SDL_GetError());
            SDL_DestroyWindow(mainWindow);
            mainWindow = nullptr;
            return false;
        }
        TRACE("host", "SDL window \"%s\" at %d,%d, %d x %d, drawn %s", title, x, y, width, height,
              drawsOnSurface ? "on its surface" : "by the renderer");
        return true;
    }

    void ShowWindow(bool visible) override {
        if (!mainWindow) return;
        if (visible) {
            SDL_ShowWindow(mainWindow);
            SDL_RaiseWindow(mainWindow);
            SdlExportWindow(mainWindow);
            SdlPaintWindowBackground();
            if (shownAtUs.load() < 0) shownAtUs.store(ClockNowUs());
        } else {
            SDL_HideWindow(mainWindow);
        }
    }

    void CloseWindow() override {
        if (!mainWindow) return;
        SdlUnexportWindow();
        if (SDL_Renderer* renderer = SDL_GetRenderer(mainWindow)) SDL_DestroyRenderer(renderer);
        SDL_DestroyWindow(mainWindow);
        mainWindow = nullptr;
        drawsOnSurface = false;
    }
};

}  // namespace

HostWindow* CreateSdlWindow(const HostOptions& options) {
    shownAtUs.store(-1);
    presentSetting = options.present;
    windowThread = SDL_ThreadID();
    return new SdlWindow;
}

SDL_Window* SdlMainWindow() {
    return mainWindow;
}

int64_t SdlWindowShownAtUs() {
    return shownAtUs.load();
}

bool SdlOnWindowThread() {
    return SDL_ThreadID() == windowThread;
}

bool SdlWindowDrawsOnSurface() {
    return drawsOnSurface;
}

void SdlPaintWindowBackground() {
    if (!mainWindow) return;
    if (drawsOnSurface) {
        if (SDL_Surface* surface = SDL_GetWindowSurface(mainWindow)) {
            SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));
            SDL_UpdateWindowSurface(mainWindow);
        }
        return;
    }
    SDL_Renderer* renderer = SDL_GetRenderer(mainWindow);
    if (!renderer) return;
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    SDL_RenderPresent(renderer);
}

}  // namespace host
