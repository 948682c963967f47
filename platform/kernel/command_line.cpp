// The player's command line: see command_line.h.
#include "kernel/command_line.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace kernel {

// Goes through the arguments once, left to right, and the first help, version or bad option
// returns at once, so the order decides: "--help --bogus" shows the help, "--bogus --help" is a
// usage error. File names are only collected here and counted after the loop.
CommandLine ParseCommandLine(int argc, char** argv) {
    CommandLine line;
    std::vector<std::string> files;
    bool optionsEnded = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // The size test lets "" and "-" through as file names, and means that arg[1] exists for
        // the option tests below.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
            continue;
        }
        // Only the first "--" gets here; in "-- --" the second is taken as a file name.
        if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "-h" || arg == "--help") {
            line.action = CommandLine::Action::help;
            return line;
        } else if (arg == "--version") {
            line.action = CommandLine::Action::version;
            return line;
        } else {
            line.action = CommandLine::Action::usage;
            // A long option is quoted whole, a short one by its first letter: "--foo" gives
            // '--foo', "-xyz" gives 'x'.
            line.error = arg[1] == '-' ? "unrecognized option '" + arg + "'"
                                       : "invalid option -- '" + arg.substr(1, 1) + "'";
            return line;
        }
    }
    // Checked after the loop, so "a b --help" still shows the help. With "a b c" the message names
    // b.
    if (files.size() > 1) {
        line.action = CommandLine::Action::usage;
        line.error = "one file at a time: '" + files[1] + "' is a second";
        return line;
    }
    if (!files.empty()) {
        // A flag of its own, because an empty FILE argument counts as named: main then fails on it
        // in CheckReadable instead of letting the dialog ask.
        line.fileNamed = true;
        line.file = files[0];
    }
    return line;
}

void PrintUsage(FILE* out) {
    fputs("Usage: velmora [OPTION]... [--] [FILE]\n", out);
}

void PrintHelp(FILE* out) {
    PrintUsage(out);
    // The exit statuses in this text are typed by hand and must stay in step with
    // kExitFileUnreadable (1) and kExitUsage (2).
    fputs(
        "Plays an AVI file full screen: its first video stream in 256 colours at the top\n"
        "left of an 800 x 600 screen, and its first audio stream. Without FILE, an\n"
        "open-file dialog asks for one. A relative FILE is taken from the current folder.\n"
        "\n"
        "Options:\n"
        "  -h, --help     show this help and exit\n"
        "      --version  show the version and exit\n"
        "  --             end the options: what follows is FILE, even when it starts with -\n"
        "\n"
        "Keys:\n"
        "  Esc, F12       end the film and quit\n"
        "  Closing the window, or Ctrl-C, quits too.\n"
        "\n"
        "Settings (environment variables):\n"
        "  VELMORA_HOST=sdl|headless        the desktop (SDL) or the headless host; unless\n"
        "                                   set, the desktop when a display can be opened\n"
        "  VELMORA_SCREEN=WxH               the headless host's desktop size (800x600)\n"
        "  VELMORA_WINVER=MAJOR.MINOR       the system version reported (4.0)\n"
        "  VELMORA_KEYS=esc@1500,...        keys pressed at those milliseconds after the\n"
        "                                   window is shown\n"
        "  VELMORA_CLOCK=virtual|real       run every timer and device on a simulated clock\n"
        "  VELMORA_PRESENT=renderer|surface how the desktop host draws the screen\n"
        "  VELMORA_CAPTURE=DIR              write what the run showed and played into DIR\n"
        "  VELMORA_CAPTURE_EVERY=N          also write every N-th screen as a picture\n"
        "  VELMORA_SOUND_PPM=N              the simulated sound device runs N ppm fast\n"
        "  VELMORA_SOUND_READAHEAD=MS       it holds up to MS ms taken and not yet heard (10)\n"
        "  VELMORA_SOUND_BURST=MS           it takes sound MS ms at a time (10)\n"
        "  VELMORA_SOUND_LATENCY=MS         what it takes at a start is heard MS ms later (0)\n"
        "  VELMORA_FAIL=CALL[:CODE][@N],... make the named platform calls fail\n"
        "  VELMORA_DEBUG=AREA,...|all       trace those areas on standard error\n"
        "\n"
        "Exit status:\n"
        "  0  the film was played, refused with a box, or the dialog was cancelled\n"
        "  1  FILE does not exist or can't be read\n"
        "  2  a usage error, a setting with a bad value, or VELMORA_HOST=sdl\n"
        "     with no display\n"
        "\n"
        "See velmora(1) for more.\n",
        out);
}

// Writes *reason only on failure. main calls it before PlatformStart, so an unreadable file ends
// the run with status 1 and no window.
bool CheckReadable(const std::string& path, std::string* reason) {
    // Non-blocking, so that a named pipe without a writer is not waited on.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *reason = strerror(errno);
        return false;
    }
    struct stat s;
    // A read-only open of a directory succeeds, so the type has to be asked for. If fstat itself
    // fails, the path passes as readable.
    bool directory = fstat(fd, &s) == 0 && S_ISDIR(s.st_mode);
    // Closed before the branch, so that both returns below release the descriptor.
    close(fd);
    if (directory) {
        *reason = strerror(EISDIR);
        return false;
    }
    return true;
}

}  // namespace kernel
