// velmora-box: shows one SDL message box and prints the pressed button's id.
// The SDL host starts it (beside the running program) for every box, so that
// a box from any thread is a fresh single-threaded process of its own: SDL's
// own box would fork the whole multi-threaded player to draw it.
//
//   velmora-box information|warning|error TITLE TEXT ID LABEL [ID LABEL]...
//
// The first button is the Return key's, the last one the Escape key's (and
// closing the box counts as it). Exit code 0 once the id is printed; 1 when
// no box can be shown, with SDL's reason on standard error; 2 on bad usage.
#include <SDL.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
#ifdef __SANITIZE_ADDRESS__
    // The X libraries keep what the box allocated; this process ends with it.
    __lsan_disable();
#endif
    if (argc < 6 || (argc - 4) % 2 != 0) {
        fprintf(stderr, "usage: velmora-box information|warning|error TITLE TEXT ID LABEL [ID LABEL]...\n");
        return 2;
    }
    Uint32 kind = SDL_MESSAGEBOX_INFORMATION;
    if (strcmp(argv[1], "warning") == 0) kind = SDL_MESSAGEBOX_WARNING;
    if (strcmp(argv[1], "error") == 0) kind = SDL_MESSAGEBOX_ERROR;

    std::vector<SDL_MessageBoxButtonData> buttons;
    for (int i = 4; i + 1 < argc; i += 2) buttons.push_back({0, atoi(argv[i]), argv[i + 1]});
    buttons.front().flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
    buttons.back().flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;

    SDL_MessageBoxData box = {};
    box.flags = kind | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
    box.title = argv[2];
    box.message = argv[3];
    box.numbuttons = (int)buttons.size();
    box.buttons = buttons.data();
    // With its video started, SDL draws the box for the display it found
    // (X11 or Wayland) instead of trying each one in turn.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) fprintf(stderr, "velmora-box: %s\n", SDL_GetError());
    int pressed = -1;
    if (SDL_ShowMessageBox(&box, &pressed) != 0) {
        fprintf(stderr, "velmora-box: %s\n", SDL_GetError());
        return 1;
    }
    // Closing the box without a button counts as its escape button.
    printf("%d\n", pressed < 0 ? buttons.back().buttonid : pressed);
    int code = fflush(stdout) == 0 ? 0 : 1;
    SDL_Quit();
    return code;
}
