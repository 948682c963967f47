// Message reporting: every failure and value the program shows goes through
// ReportMessage; RefuseVideoFile tells why the chosen file can't be played.
#include "shell/player.h"

static const char kReportCaption[] = "Velmora with AVI's";
static const char kRefusalCaption[] = "Velmora for 800x600 and smaller AVI's";

static void ShowReport() {
    // Over the full-screen display, the desktop (and the box) must be visible.
    if (player.directDraw) player.directDraw->FlipToGDISurface();
    MessageBoxA(NULL, player.messageText, kReportCaption, MB_OK);
}

void ReportMessage(LPCSTR text) {
    // Copied as text, not used as a format: it is never misread if it holds
    // a per-cent sign, and it can't run past messageText.
    wsprintfA(player.messageText, "%.255s", text);
    ShowReport();
}

void ReportMessage(LPCSTR format, int number) {
    wsprintfA(player.messageText, format, number);
    ShowReport();
}

void RefuseVideoFile(LPCSTR reason) {
    MessageBoxA(player.mainWindow, reason, kRefusalCaption, MB_OK);
}
