// The open-file dialog that asks for the AVI file.
#include "shell/player.h"

#include <string.h>

// Two entries: the video files, and every file.
static const char kFilter[] = "Video (*.avi)\0*.AVI\0All Files (*.*)\0*.*\0";

void ChooseVideoFile() {
    memset(&player.openFileName, 0, sizeof(player.openFileName));
    player.openFileName.lStructSize = OPENFILENAME_SIZE_VERSION_400A;
    player.openFileName.hwndOwner = GetDesktopWindow();
    player.openFileName.lpstrFilter = kFilter;
    player.openFileName.lpstrCustomFilter = NULL;
    player.openFileName.nFilterIndex = 1;
    player.openFileName.lpstrFile = player.fileName;
    // The buffer's real size, so that a file in a deep folder can be chosen.
    player.openFileName.nMaxFile = sizeof(player.fileName);
    player.openFileName.lpstrFileTitle = NULL;
    player.openFileName.lpstrInitialDir = NULL;
    player.openFileName.lpstrTitle = NULL;
    player.openFileName.Flags = OFN_READONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
    player.openFileName.lpstrDefExt = NULL;
    // On a cancel or a refused path the dialog may leave bytes in the buffer
    // (the size it needed); nothing was chosen.
    if (!GetOpenFileNameA(&player.openFileName)) player.fileName[0] = '\0';
}
