// The process entry: the system version test, the set-up, and the message
// loop that stays the program's main loop to the end.
#include "shell/player.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand) {
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    GetVersionExA(&version);
    // Only a version that is neither 4.x nor x.0 is refused.
    if (version.dwMajorVersion != 4 && version.dwMinorVersion != 0) {
        MessageBoxA(GetDesktopWindow(), "Samples is designed for Windows 95!", "Velmora with AVI's",
                    MB_ICONERROR);
        return 0;
    }

    if (!InitPlayer(instance, showCommand)) return 0;

    MSG message;
    while (GetMessageA(&message, NULL, 0, 0)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return (int)message.wParam;
}
