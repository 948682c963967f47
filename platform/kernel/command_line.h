// The player's command line, read before the layer starts: the file to open
// (which answers the program's open-file dialog), --help and --version.
#pragma once

#include <stdio.h>

#include <string>

namespace kernel {

struct CommandLine {
    enum class Action { play, help, version, usage } action = Action::play;
    bool fileNamed = false;  // false: the dialog asks
    std::string file;
    std::string error;  // what was wrong with the command line (Action::usage)
};

// Reads argv the way users of GNU programs expect: options may come after the
// file, "--" ends them, and a lone "-" is a file name.
CommandLine ParseCommandLine(int argc, char** argv);

// The usage line, and the help that --help prints.
void PrintUsage(FILE* out);
void PrintHelp(FILE* out);

// Exit statuses of the process beside WinMain's own (0).
constexpr int kExitFileUnreadable = 1;
constexpr int kExitUsage = 2;

// Opens `path` for reading as the player will and closes it again. False with
// the system's reason ("No such file or directory") when it can't be read.
bool CheckReadable(const std::string& path, std::string* reason);

}  // namespace kernel
