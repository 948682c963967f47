// A host screen for tests that records what the DirectDraw layer asks of it,
// and whose desktop can take the screen away. Put in place of the host's
// screen with host::CurrentHost().screen = &screen before DirectDrawCreate.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "host/screen.h"

namespace testing_support {

struct RecordingScreen : host::HostScreen {
    int modes = 0, restores = 0, presents = 0, palettes = 0, desktops = 0;
    int lastWidth = 0, lastHeight = 0;
    std::vector<uint8_t> lastPicture;
    host::ScreenColor lastPalette[256] = {};
    uint32_t losses = 0;
    bool canRestore = true;
    std::string events;  // in order: 'f' a presented picture, 'p' a palette

    bool SetMode(int width, int height, int bits) override {
        modes++;
        lastWidth = width;
        lastHeight = height;
        return bits == 8;
    }
    void RestoreMode() override { restores++; }
    void Present(const uint8_t* pixels, int pitch, int width, int height) override {
        presents++;
        events += 'f';
        lastPicture.clear();
        for (int y = 0; y < height; y++)
            lastPicture.insert(lastPicture.end(), pixels + y * pitch, pixels + y * pitch + width);
    }
    void SetPalette(const host::ScreenColor palette[256]) override {
        palettes++;
        events += 'p';
        memcpy(lastPalette, palette, sizeof(lastPalette));
    }
    void ShowDesktop() override { desktops++; }
    uint32_t LossCount() override { return losses; }
    bool CanRestore() override { return canRestore; }
};

}  // namespace testing_support
