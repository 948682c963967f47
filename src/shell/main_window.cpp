// The window procedure: Esc and F12 post the destroy notification to the
// window itself, the destroy notification stops and releases everything and
// ends the message loop, and the private start message starts playback.
#include "shell/player.h"

LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_DESTROY:
            StopPlayback();
            ReleaseDirectX();
            PostQuitMessage(0);
            break;
        case WM_KEYDOWN:
            // Posted, not DestroyWindow: the window lives until the process ends.
            if (wParam == VK_ESCAPE || wParam == VK_F12) PostMessageA(window, WM_DESTROY, 0, 0);
            break;
        case WM_STARTPLAYBACK:
            StartPlayback();
            break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}
