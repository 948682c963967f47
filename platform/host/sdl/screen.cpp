// The SDL screen: the exclusive 8-bit mode shown in the main window, which
// already covers the desktop (window.cpp), scaled up or down with its aspect kept, nearest
// neighbour, black bars around it. The desktop's own mode is never changed.
// Pictures and palettes arrive on any thread and are kept here; the window
// thread converts and draws them (SDL's video is not thread-safe): through
// the renderer, or straight onto the window's surface where the renderer
// would draw on the CPU (window.cpp chooses), converted and scaled in one pass.
#include <math.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "host/screen_capture.h"
#include "host/sdl/sdl_host.h"
#include "support/trace.h"

namespace host {
namespace {

class SdlScreen;
SdlScreen* theScreen = nullptr;
std::atomic<bool> redrawWanted{false};

// Where a mode of width x height lands in an output of outWidth x outHeight:
// as large as fits with the aspect kept, centred.
SDL_Rect FitRect(int width, int height, int outWidth, int outHeight) {
    double scale = fmin((double)outWidth / width, (double)outHeight / height);
    SDL_Rect r;
    r.w = (int)floor(width * scale + 0.5);
    r.h = (int)floor(height * scale + 0.5);
    if (r.w > outWidth) r.w = outWidth;
    if (r.h > outHeight) r.h = outHeight;
    r.x = (outWidth - r.w) / 2;
    r.y = (outHeight - r.h) / 2;
    return r;
}

class SdlScreen final : public HostScreen {
public:
    explicit SdlScreen(const HostOptions& options) : record(options) {
        AtPlatformStop([this] { record.Finish(); });
    }

    bool SetMode(int width, int height, int bitsPerPixel) override {
        if (bitsPerPixel != 8 || width < 1 || height < 1) return false;
        {
            std::lock_guard<std::mutex> guard(lock);
            inMode = true;
            modeWidth = width;
            modeHeight = height;
            pixels.assign((size_t)width * (size_t)height, 0);
            memset(palette, 0, sizeof(palette));
            dirty = true;
        }
        record.ModeSet(width, height);
        TRACE("host", "SDL screen: exclusive mode %dx%dx%d shown in the window", width, height, bitsPerPixel);
        SdlRequestRedraw();
        return true;
    }

    void RestoreMode() override {
        {
            std::lock_guard<std::mutex> guard(lock);
            inMode = false;
            dirty = true;
        }
        TRACE("host", "SDL screen: the desktop's mode is back");
        SdlRequestRedraw();
    }

    void Present(const uint8_t* given, int pitch, int width, int height) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!inMode || width != modeWidth || height != modeHeight) return;
            for (int y = 0; y < height; y++)
                memcpy(pixels.data() + (size_t)width * (size_t)y, given + (size_t)pitch * (size_t)y,
                       (size_t)width);
            dirty = true;
        }
        record.Presented(given, pitch, width, height);
        SdlRequestRedraw();
    }

    void SetPalette(const ScreenColor given[256]) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            memcpy(palette, given, sizeof(palette));
            dirty = true;
        }
        record.PaletteChanged(given);
        SdlRequestRedraw();
    }

    void ShowDesktop() override {
        // The box that follows may be shown on this very thread and block it,
        // so on the window thread the window steps back at once.
        if (SdlOnWindowThread()) {
            StepBack();
        } else {
            stepBackWanted = true;
            SdlRequestRedraw();
        }
    }

    uint32_t LossCount() override { return losses.load(); }
    bool CanRestore() override { return !away.load(); }

    void OnWindowThread() {
        SDL_Window* window = SdlMainWindow();
        if (!window) return;
        bool gone = SDL_GetWindowFlags(window) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN);
        if (gone != away.load()) {
            // The desktop takes the screen while the window is minimised or
            // hidden: whatever was drawn for the mode is lost.
            bool shown;
            {
                std::lock_guard<std::mutex> guard(lock);
                shown = inMode;
            }
            if (gone && shown) losses++;
            away = gone;
            TRACE("host", "SDL screen: the window %s the screen", gone ? "loses" : "has");
        }
        if (stepBackWanted.exchange(false)) StepBack();
        if (!redrawWanted.exchange(false)) return;
        Draw(window);
    }

    void Repaint() {
        wholeWanted = true;
        redrawWanted = true;
        OnWindowThread();
    }

private:
    void StepBack() {
        SDL_Window* window = SdlMainWindow();
        if (!window) return;
        // Nothing may hold the window above the desktop's own windows. Its
        // full-screen state stays: the boxes that follow are its children,
        // which the desktop shows over it.
        SDL_SetWindowAlwaysOnTop(window, SDL_FALSE);
        TRACE("host", "SDL screen: the desktop shows over the mode");
    }

    void Draw(SDL_Window* window) {
        if (SdlWindowDrawsOnSurface()) {
            DrawOnSurface(window);
            return;
        }
        wholeWanted = false;  // the renderer draws the whole window every time
        SDL_Renderer* renderer = SDL_GetRenderer(window);
        if (!renderer) return;
        bool showMode;
        int width, height;
        {
            std::lock_guard<std::mutex> guard(lock);
            showMode = inMode;
            width = modeWidth;
            height = modeHeight;
            if (showMode) {
                if (dirty) {
                    // Convert here, outside SDL, so the texture upload below
                    // is one copy.
                    rgb.resize((size_t)width * (size_t)height);
                    uint32_t lookup[256];
                    for (int i = 0; i < 256; i++)
                        lookup[i] = 0xff000000u | (uint32_t)palette[i].red << 16 |
                                    (uint32_t)palette[i].green << 8 | palette[i].blue;
                    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = lookup[pixels[i]];
                }
            }
            dirty = false;
        }
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
        if (showMode) {
            if (!texture || textureWidth != width || textureHeight != height) {
                if (texture) SDL_DestroyTexture(texture);
                texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                            width, height);
                if (!texture) {
                    WARN("host", "SDL_CreateTexture: %s", SDL_GetError());
                    SDL_RenderPresent(renderer);
                    return;
                }
                SDL_SetTextureScaleMode(texture, SDL_ScaleModeNearest);
                textureWidth = width;
                textureHeight = height;
            }
            SDL_UpdateTexture(texture, nullptr, rgb.data(), width * 4);
            int outWidth = 0, outHeight = 0;
            SDL_GetRendererOutputSize(renderer, &outWidth, &outHeight);
            SDL_Rect target = FitRect(width, height, outWidth, outHeight);
            SDL_RenderCopy(renderer, texture, nullptr, &target);
        }
        SDL_RenderPresent(renderer);
    }

    // The mode onto the window's surface: each pixel of the fitted rectangle
    // through the palette from its nearest pixel of the mode, the bars left
    // black. Only the rectangle is sent to the server unless the layout has
    // changed.
    void DrawOnSurface(SDL_Window* window) {
        SDL_Surface* surface = SDL_GetWindowSurface(window);
        if (!surface) {
            WARN("host", "SDL_GetWindowSurface: %s", SDL_GetError());
            return;
        }
        int bytes = surface->format->BytesPerPixel;
        std::lock_guard<std::mutex> guard(lock);
        dirty = false;
        bool whole = std::exchange(wholeWanted, false) || !inMode || surface->w != layoutSurfaceWidth ||
                     surface->h != layoutSurfaceHeight || modeWidth != layoutModeWidth ||
                     modeHeight != layoutModeHeight;
        if (whole) {
            SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));
            layoutSurfaceWidth = surface->w;
            layoutSurfaceHeight = surface->h;
            layoutModeWidth = inMode ? modeWidth : 0;
            layoutModeHeight = inMode ? modeHeight : 0;
            if (inMode) {
                fitted = FitRect(modeWidth, modeHeight, surface->w, surface->h);
                // The mode's column nearest each column's centre.
                sourceColumn.resize((size_t)fitted.w);
                for (int x = 0; x < fitted.w; x++)
                    sourceColumn[(size_t)x] =
                        (int)(((int64_t)2 * x + 1) * modeWidth / (2 * (int64_t)fitted.w));
            }
        }
        if (inMode && bytes == 4) {
            uint32_t lookup[256];
            for (int i = 0; i < 256; i++)
                lookup[i] = SDL_MapRGB(surface->format, palette[i].red, palette[i].green, palette[i].blue);
            uint8_t* target =
                (uint8_t*)surface->pixels + (size_t)fitted.y * surface->pitch + (size_t)fitted.x * bytes;
            int previousRow = -1;
            for (int y = 0; y < fitted.h; y++, target += surface->pitch) {
                int row = (int)(((int64_t)2 * y + 1) * modeHeight / (2 * (int64_t)fitted.h));
                if (row == previousRow) {
                    memcpy(target, target - surface->pitch, (size_t)fitted.w * bytes);
                    continue;
                }
                previousRow = row;
                const uint8_t* source = pixels.data() + (size_t)row * modeWidth;
                uint32_t* out = (uint32_t*)target;
                for (int x = 0; x < fitted.w; x++) out[x] = lookup[source[sourceColumn[(size_t)x]]];
            }
        } else if (inMode) {
            // window.cpp chooses the surface only for 4 bytes a pixel.
            WARN("host", "SDL screen: a window surface of %d bytes per pixel is not drawn", bytes);
        }
        if (whole || !inMode)
            SDL_UpdateWindowSurface(window);
        else
            SDL_UpdateWindowSurfaceRects(window, &fitted, 1);
    }

    ScreenRecord record;

    std::mutex lock;  // guards the mode, the pixels, the palette and dirty
    bool inMode = false;
    int modeWidth = 0, modeHeight = 0;
    std::vector<uint8_t> pixels;
    ScreenColor palette[256] = {};
    bool dirty = false;

    std::atomic<uint32_t> losses{0};
    std::atomic<bool> away{false};
    std::atomic<bool> stepBackWanted{false};

    // Window thread only.
    bool wholeWanted = false;  // the next drawing sends the whole window, not the picture alone
    std::vector<uint32_t> rgb;
    SDL_Texture* texture = nullptr;
    int textureWidth = 0, textureHeight = 0;
    // Window thread only, on the window's surface: the layout last drawn.
    int layoutSurfaceWidth = 0, layoutSurfaceHeight = 0, layoutModeWidth = 0, layoutModeHeight = 0;
    SDL_Rect fitted = {};
    std::vector<int> sourceColumn;
};

}  // namespace

HostScreen* CreateSdlScreen(const HostOptions& options) {
    theScreen = new SdlScreen(options);
    return theScreen;
}

void SdlScreenOnWindowThread() {
    if (theScreen) theScreen->OnWindowThread();
}

void SdlScreenRepaint() {
    if (theScreen) theScreen->Repaint();
}

void SdlRequestRedraw() {
    // One wake-up is enough however many pictures arrive before the window
    // thread gets to them.
    if (!redrawWanted.exchange(true)) SdlWakeWindowThread();
}

}  // namespace host
