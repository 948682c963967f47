// The SDL host, for a desktop: SDL for the window, the screen, the sound,
// the keys and the message boxes, GTK 3 for the open-file dialog.
#include "host/sdl/sdl_host.h"

#include <string.h>

#include "support/trace.h"

namespace host {
namespace {

// SDL's video drivers that show nothing on any screen. SDL falls back to
// its offscreen one when it can't open the display it is given (an X server
// that turns the connection away, one that isn't there): a window there is
// seen by no one and gets no keys, so the player could neither be watched
// nor stopped. Such a driver is no display.
const char* const kUnseenDrivers[] = {"offscreen", "dummy", "evdev"};

bool ShowsNothing(const char* driver) {
    if (!driver) return true;
    for (const char* unseen : kUnseenDrivers)
        if (strcmp(driver, unseen) == 0) return true;
    return false;
}

}  // namespace

Host* CreateSdlHost(const HostOptions& options) {
    // The session's end is the input's (input.cpp), whatever is up.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        TRACE("host", "SDL video: %s", SDL_GetError());
        return nullptr;
    }
    const char* driver = SDL_GetCurrentVideoDriver();
    TRACE("host", "SDL video driver %s", driver ? driver : "(none)");
    if (ShowsNothing(driver)) {
        TRACE("host", "SDL video: no display, only SDL's %s driver", driver ? driver : "(none)");
        SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
        return nullptr;
    }
    if (SDL_GetNumVideoDisplays() < 1) {
        TRACE("host", "SDL video: no display");
        SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
        return nullptr;
    }
    // Registered first, so it runs after every capture has been written.
    AtPlatformStop([] { SDL_Quit(); });
    static Host host;
    host.name = "sdl";
    host.window = CreateSdlWindow(options);
    host.screen = CreateSdlScreen(options);
    host.sound = CreateSdlSound(options);
    host.input = CreateSdlInput(options);
    host.dialogs = CreateSdlDialogs(options);
    return &host;
}

}  // namespace host
