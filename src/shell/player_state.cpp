// The one instance of the player's state, zero-filled at process start, and
// the record layouts the program relies on.
#include "shell/player.h"

#include <stddef.h>

PlayerState player;

// Records without pointers have one layout everywhere.
static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA");
static_assert(sizeof(AVISTREAMINFOA) == 140, "AVISTREAMINFOA");
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER");
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX");
static_assert(sizeof(PALETTEENTRY) == 4 && sizeof(player.paletteEntries) == 1024, "PALETTEENTRY");
static_assert(sizeof(player.fileName) == 260 && sizeof(player.messageText) == 256, "shell buffers");

#ifdef _WIN32
// The 32-bit platform's records, as the first generation of its interfaces
// knew them: their sizes are their versions.
// (OPENFILENAME_SIZE_VERSION_400A is not a constant expression in every SDK.)
static_assert(offsetof(OPENFILENAMEA, lpTemplateName) + sizeof(LPCSTR) == 76, "OPENFILENAMEA, version 4");
static_assert(sizeof(DDSURFACEDESC) == 108, "DDSURFACEDESC");
static_assert(sizeof(DSBUFFERDESC1) == 20, "DSBUFFERDESC1");
#endif
