// The display's palette: the decompressor's colours, loaded when playback
// starts and again whenever a decoded picture brings new ones, and the
// off-screen surface made with them.
#include <string.h>

#include "shell/player.h"

// A video format block: a 40-byte header, then a 256-entry colour table.
#define FORMAT_HEADER_BYTES 40
#define PALETTE_COLORS 256

void ConvertColorTable(const BITMAPINFOHEADER* format) {
    if (!format) return;
    // The table is always read as 256 entries right after a 40-byte header,
    // whatever the header's own size and colour count say.
    const BYTE* table = (const BYTE*)format + FORMAT_HEADER_BYTES;
    for (int i = 0; i < PALETTE_COLORS; i++) {
        RGBQUAD color;
        memcpy(&color, table + 4 * i, sizeof(color));
        player.paletteEntries[i].peRed = color.rgbRed;
        player.paletteEntries[i].peGreen = color.rgbGreen;
        player.paletteEntries[i].peBlue = color.rgbBlue;
        player.paletteEntries[i].peFlags = 0;
    }
}

// The decompressor rewrites the output format's colour table on the decode
// that brings new colours (a palette change of the file, or colours the
// codec carries), so the picture and its colours stand side by side there.
// Each presentation compares the two tables, 256 entries and no allocation.
void LoadChangedPalette(const BITMAPINFOHEADER* format) {
    if (!format) return;
    const BYTE* table = (const BYTE*)format + FORMAT_HEADER_BYTES;
    for (int i = 0; i < PALETTE_COLORS; i++) {
        RGBQUAD color;
        memcpy(&color, table + 4 * i, sizeof(color));
        const PALETTEENTRY& entry = player.paletteEntries[i];
        if (color.rgbRed != entry.peRed || color.rgbGreen != entry.peGreen || color.rgbBlue != entry.peBlue) {
            ConvertColorTable(format);
            if (player.palette) player.palette->SetEntries(0, 0, PALETTE_COLORS, player.paletteEntries);
            return;
        }
    }
}

BOOL PreparePalette(const BITMAPINFOHEADER* format) {
    ConvertColorTable(format);
    player.videoWidth = format->biWidth;
    player.offscreenHeight = format->biHeight - 1;
    if (player.palette) player.palette->SetEntries(0, 0, PALETTE_COLORS, player.paletteEntries);

    // Without a display there is nothing to make the surface on; that ends
    // the same way as a surface that can't be made.
    if (!player.directDraw) return FailDisplaySetup(NULL);
    DDSURFACEDESC description;
    memset(&description, 0, sizeof(description));
    description.dwSize = sizeof(DDSURFACEDESC);
    description.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH;
    description.dwHeight = (DWORD)player.offscreenHeight;
    description.dwWidth = (DWORD)player.videoWidth;
    description.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
    // Every DirectX object is released then, the playing sound buffer too,
    // and playback must not start; the window stays.
    if (player.directDraw->CreateSurface(&description, &player.offscreenSurface, NULL) != 0)
        return FailDisplaySetup(NULL);
    return TRUE;
}
