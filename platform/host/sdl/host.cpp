// The SDL host, for a desktop: SDL for the window, the screen, the sound,
// the keys and the message boxes, GTK 3 for the open-file dialog.
#include "host/sdl/sdl_host.h"

#include "support/trace.h"

namespace host {

Host* CreateSdlHost(const HostOptions& options) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        TRACE("host", "SDL video: %s", SDL_GetError());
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
