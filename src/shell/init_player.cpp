// The set-up sequence: the window class and the full-screen pop-up window,
// the file dialog, then the sound device, the video stream, the audio stream
// and the display, in that order; playback starts from the message loop.
#include "shell/player.h"

static const char kClassName[] = "Velmora with AVI's";
static const char kWindowTitle[] = "Velmora for 800x600 and smaller AVI's";

BOOL InitPlayer(HINSTANCE instance, int showCommand) {
    WNDCLASSA windowClass;
    windowClass.style = CS_VREDRAW | CS_HREDRAW;
    windowClass.lpfnWndProc = MainWndProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = instance;
    // The program's module carries no icon, so the class gets none.
    windowClass.hIcon = LoadIconA(instance, IDI_APPLICATION);
    windowClass.hCursor = LoadCursorA(NULL, IDC_ARROW);
    windowClass.hbrBackground = (HBRUSH)GetStockObject(BLACK_BRUSH);
    // There is no menu resource of this name: the window has no menu.
    windowClass.lpszMenuName = kClassName;
    windowClass.lpszClassName = kClassName;
    RegisterClassA(&windowClass);

    player.mainWindow =
        CreateWindowExA(0, kClassName, kWindowTitle, WS_POPUP, 0, 0, GetSystemMetrics(SM_CXSCREEN),
                        GetSystemMetrics(SM_CYSCREEN), NULL, NULL, instance, NULL);
    if (!player.mainWindow) return FALSE;
    ShowWindow(player.mainWindow, showCommand);
    UpdateWindow(player.mainWindow);

    ChooseVideoFile();
    // A cancelled dialog (or a path the dialog refused) ends the program
    // quietly: nothing is opened on an absent file.
    if (player.fileName[0] == '\0') return FALSE;

    InitSound();

    int video = OpenVideoStream();
    if (video == VIDEO_TOO_LARGE) {
        MessageBoxA(player.mainWindow, "Video image outside maximum dimensions (320x240x8)!", kWindowTitle,
                    MB_OK);
        return FALSE;
    }
    if (video != 0) return FALSE;  // refused, and the reason already shown

    OpenSoundStream();

    if (!SetUpDisplay()) return FALSE;  // reported, and the window destroyed

    PostMessageA(player.mainWindow, WM_STARTPLAYBACK, 0, 0);
    return TRUE;
}
