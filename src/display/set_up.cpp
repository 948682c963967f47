// The full-screen display: DirectDraw's exclusive 800 x 600 x 8 mode with a
// primary surface and one back buffer, the one report of a display failure,
// and the release of every DirectX object at the end.
#include <string.h>

#include "shell/player.h"

// The one mode the player shows its pictures in.
#define DISPLAY_WIDTH 800
#define DISPLAY_HEIGHT 600
#define DISPLAY_BITS 8

BOOL SetUpDisplay() {
    if (DirectDrawCreate(NULL, &player.directDraw, NULL) != 0) return FailDisplaySetup(player.mainWindow);
    if (player.directDraw->SetCooperativeLevel(player.mainWindow, DDSCL_EXCLUSIVE | DDSCL_FULLSCREEN) != 0)
        return FailDisplaySetup(player.mainWindow);
    if (player.directDraw->SetDisplayMode(DISPLAY_WIDTH, DISPLAY_HEIGHT, DISPLAY_BITS) != 0)
        return FailDisplaySetup(player.mainWindow);

    DDSURFACEDESC description;
    memset(&description, 0, sizeof(description));
    description.dwSize = sizeof(DDSURFACEDESC);
    description.dwFlags = DDSD_CAPS | DDSD_BACKBUFFERCOUNT;
    description.dwBackBufferCount = 1;
    description.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE | DDSCAPS_FLIP | DDSCAPS_COMPLEX;
    if (player.directDraw->CreateSurface(&description, &player.primarySurface, NULL) != 0)
        return FailDisplaySetup(player.mainWindow);

    DDSCAPS caps;
    caps.dwCaps = DDSCAPS_BACKBUFFER;
    if (player.primarySurface->GetAttachedSurface(&caps, &player.backSurface) != 0)
        return FailDisplaySetup(player.mainWindow);

    // paletteEntries are still all zero: the screen stays black until
    // playback loads the decompressor's colours.
    player.directDraw->CreatePalette(DDPCAPS_8BIT, player.paletteEntries, &player.palette, NULL);
    if (player.palette) player.primarySurface->SetPalette(player.palette);
    return TRUE;
}

BOOL FailDisplaySetup(HWND window) {
    // DirectDraw goes first, so the box shows on the desktop.
    ReleaseDirectX();
    MessageBoxA(window, "DirectDraw Init FAILED", "Velmora for 800x600 and smaller AVI's", MB_OK);
    if (window) DestroyWindow(window);
    return FALSE;
}

void ReleaseDirectX() {
    if (player.directDraw) {
        if (player.offscreenSurface) {
            player.offscreenSurface->Release();
            player.offscreenSurface = NULL;
        }
        // The back buffer goes with the primary surface; backSurface is left as it is.
        if (player.primarySurface) {
            player.primarySurface->Release();
            player.primarySurface = NULL;
        }
        if (player.palette) {
            player.palette->Release();
            player.palette = NULL;
        }
        // Releasing the device gives the desktop its own mode back.
        player.directDraw->Release();
        player.directDraw = NULL;
    }
    ReleaseSound();
}
