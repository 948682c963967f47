// The C runtime's start-up for the GUI program: read the command line and the
// layer's settings, start the platform, call WinMain and end with its exit
// code. --help, --version and a file that can't be read end the run here,
// before the platform opens a display or a sound device.
#include <windows.h>
#include <stdio.h>

#include <string>

#include "host/host.h"
#include "kernel/command_line.h"
#include "velmora_version.h"

int main(int argc, char** argv) {
    kernel::CommandLine line = kernel::ParseCommandLine(argc, argv);
    switch (line.action) {
        case kernel::CommandLine::Action::help:
            kernel::PrintHelp(stdout);
            return 0;
        case kernel::CommandLine::Action::version:
            if (kVelmoraGitDescribe[0])
                printf("velmora %s (git %s)\n", kVelmoraVersion, kVelmoraGitDescribe);
            else
                printf("velmora %s\n", kVelmoraVersion);
            return 0;
        case kernel::CommandLine::Action::usage:
            fprintf(stderr, "velmora: %s\n", line.error.c_str());
            kernel::PrintUsage(stderr);
            fputs("Try 'velmora --help' for more information.\n", stderr);
            return kernel::kExitUsage;
        case kernel::CommandLine::Action::play:
            break;
    }

    host::HostOptions options;
    std::string error;
    if (!host::HostOptionsFromEnvironment(&options, &error)) {
        fprintf(stderr, "velmora: %s\n", error.c_str());
        return kernel::kExitUsage;
    }
    if (line.fileNamed) {
        std::string reason;
        if (!kernel::CheckReadable(line.file, &reason)) {
            fprintf(stderr, "velmora: %s: %s\n", line.file.c_str(), reason.c_str());
            return kernel::kExitFileUnreadable;
        }
        options.openFile = line.file;
    }
    if (!host::PlatformStart(options, &error)) {
        fprintf(stderr, "velmora: %s\n", error.c_str());
        return kernel::kExitUsage;
    }
    static char commandLine[] = "";
    int code = WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOWDEFAULT);
    host::PlatformStop();
    return code;
}
