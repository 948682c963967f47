// The host: what the layer needs from the machine it runs on, behind one
// small table of interfaces (screen, sound device, keys, message boxes, file
// dialog; the clock is shared, see clock.h). Two hosts fill it: sdl/ for a
// desktop, headless/ for terminals, tests and CI.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "host/dialogs.h"
#include "host/input.h"
#include "host/screen.h"
#include "host/sound.h"

namespace host {

// Every setting of the layer, read once at start-up (see docs/headless.md).
struct HostOptions {
    std::string host;       // VELMORA_HOST: "sdl", "headless" or empty (choose)
    int screenWidth = 800;  // VELMORA_SCREEN=WxH (headless screen size)
    int screenHeight = 600;
    uint32_t winverMajor = 4;  // VELMORA_WINVER=MAJOR.MINOR
    uint32_t winverMinor = 0;
    std::string keys;           // VELMORA_KEYS=esc@1500,f12@3000
    bool virtualClock = false;  // VELMORA_CLOCK=virtual
    std::string present;        // VELMORA_PRESENT=renderer|surface (SDL host); empty: chosen by the GPU
    std::string captureDir;     // VELMORA_CAPTURE=DIR
    int captureEvery = 0;       // VELMORA_CAPTURE_EVERY=N
    std::string fail;           // VELMORA_FAIL=CALL[:CODE][@N],...
    int soundPpm = 0;           // VELMORA_SOUND_PPM=N (headless device clock error)
    // The headless device's reading ahead, as a sound server's: it holds up
    // to soundReadAheadMs of taken sound not yet heard (VELMORA_SOUND_READAHEAD),
    // takes it soundBurstMs at a time (VELMORA_SOUND_BURST), and what it takes
    // first after a start is heard soundLatencyMs later (VELMORA_SOUND_LATENCY).
    int soundReadAheadMs = 10;
    int soundBurstMs = 10;
    int soundLatencyMs = 0;
    std::string debug;  // VELMORA_DEBUG=channel,...
    // The file named on the command line (not the environment): the answer
    // of the first open-file dialog, given without showing one.
    std::string openFile;
};

// Reads the options from the environment. False with a message on a bad value.
bool HostOptionsFromEnvironment(HostOptions* options, std::string* error);

struct Host {
    const char* name;  // "sdl" or "headless"
    HostWindow* window;
    HostScreen* screen;
    HostSound* sound;
    HostInput* input;
    HostDialogs* dialogs;
};

// Starts the clock, chooses and opens the host, registers every area's
// failable calls and applies VELMORA_FAIL. False with a message on failure.
bool PlatformStart(const HostOptions& options, std::string* error);
// Runs the stop hooks (newest first: captures are written there), closes the
// host and stops the clock.
void PlatformStop();
// Registers work for PlatformStop, such as writing an area's capture files.
void AtPlatformStop(std::function<void()> hook);
// Work for PlatformStart once the host is open, such as starting an area's
// capture files. An area registers it with a static object, so that the
// host, below the areas, never names them.
struct AtPlatformStart {
    explicit AtPlatformStart(void (*start)(const HostOptions& options));
};

Host& CurrentHost();
const HostOptions& CurrentOptions();

// Host constructors, one per folder.
Host* CreateHeadlessHost(const HostOptions& options);
Host* CreateSdlHost(const HostOptions& options);  // null when no display can be opened

}  // namespace host
