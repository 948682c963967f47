// The sound device: made at set-up for the main window, released after the
// display objects when the window is shut down.
#include "shell/player.h"

void InitSound() {
    if (DirectSoundCreate(NULL, &player.directSound, NULL) != 0) {
        // Without a device every later step passes the sound over.
        player.directSound = NULL;
        ReportMessage("234237");
        return;
    }
    HRESULT result = player.directSound->SetCooperativeLevel(player.mainWindow, DSSCL_NORMAL);
    if (result != 0) {
        switch (result) {
            case DSERR_UNSUPPORTED:
                ReportMessage("234230");
                break;
            case DSERR_INVALIDPARAM:
                ReportMessage("234238");
                break;
            case DSERR_ALLOCATED:
                ReportMessage("234237");
                break;
            case DSERR_UNINITIALIZED:
                ReportMessage("234239");
                break;
        }
        ReportMessage("%d", (int)result);
    }
}

void ReleaseSound() {
    if (player.soundBuffer) {
        player.soundBuffer->Release();
        player.soundBuffer = NULL;
    }
    if (player.directSound) {
        player.directSound->Release();
        player.directSound = NULL;
    }
}
