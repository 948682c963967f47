// The C runtime's start-up for the GUI program: read the layer's settings,
// start the platform, call WinMain and end with its exit code.
#include <windows.h>
#include <stdio.h>

#include <string>

#include "host/host.h"

int main(int argc, char** argv) {
    host::HostOptions options;
    std::string error;
    if (!host::HostOptionsFromEnvironment(&options, &error) || !host::PlatformStart(options, &error)) {
        fprintf(stderr, "velmora: %s\n", error.c_str());
        return 2;
    }
    static char commandLine[] = "";
    int code = WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOWDEFAULT);
    host::PlatformStop();
    return code;
}
