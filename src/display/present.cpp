// The presentation of a decoded frame: copied row by row, unscaled and
// upright, into the top-left corner of the primary surface, with the
// colours it was decoded with.
#include <string.h>

#include "shell/player.h"

void PresentFrame() {
    if (!player.primarySurface) return;
    DDSURFACEDESC description;
    memset(&description, 0, sizeof(description));
    description.dwSize = sizeof(DDSURFACEDESC);
    HRESULT locked = player.primarySurface->Lock(NULL, &description, DDLOCK_WAIT, NULL);
    if (locked == DDERR_SURFACELOST) {
        // The desktop had the screen for a while: get the surface back now
        // and draw again from the next frame on.
        player.primarySurface->Restore();
        return;
    }
    if (locked != 0) return;

    // decodedFrame holds bottom-up rows padded to 4 bytes each; its last row
    // is the top line of the picture.
    LONG height = player.outputFormat->biHeight;
    DWORD stride = player.frameStride;
    // Never more than the surface holds (the media refuses larger pictures).
    DWORD copyBytes = player.rowBytes < description.dwWidth ? player.rowBytes : description.dwWidth;
    LONG rows = height < (LONG)description.dwHeight ? height : (LONG)description.dwHeight;
    BYTE* destination = (BYTE*)description.lpSurface;

    EnterCriticalSection(&player.frameLock);
    if (rows > 0) {
        const BYTE* source = player.decodedFrame + (size_t)(height - 1) * stride;
        for (LONG row = 0; row < rows; row++) {
            memcpy(destination, source, copyBytes);
            destination += description.lPitch;
            source -= stride;
        }
    }
    // The screen shows the new pixels at the unlock: their colours go to the
    // display just before, so that no picture shows through another's.
    LoadChangedPalette(player.outputFormat);
    LeaveCriticalSection(&player.frameLock);
    player.primarySurface->Unlock(&description);
}
