// The player's command line as a table, run on both hosts: no file (the
// dialog answers), a file, a relative path, a missing or unreadable one, two
// files, --help, --version, an unknown option and "--". Every run starts in a
// folder of films whose chunk boxes tell them apart; standard input names
// another film, so a run that plays the command line's shows it was not asked.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/run_capture.h"
#include "helpers/platform.h"

namespace e2e {

// Each film's frame rate gives its chunk box: 1500 bytes a second of sound.
struct Film {
    const char* name;
    uint32_t rate;
    const char* box;
};
constexpr int kFilmFrames = 4;
const Film kClip = {"clip.avi", 15, "Velmora with AVI's: 100"};
const Film kAnswer = {"answer.avi", 10, "Velmora with AVI's: 150"};  // the dialog's answer on standard input
const Film kDashed = {"-x.avi", 5, "Velmora with AVI's: 300"};
const char kUnreadable[] = "locked.avi";

// The folder the runs start in, with every film in it.
inline std::string MakeFilmFolder() {
    std::string folder = testing_support::MakeTempDir("films");
    for (const Film& film : {kClip, kAnswer, kDashed}) {
        std::string path = WriteFixture(Fixture{kFilmFrames, film.rate, 0}, film.name);
        EXPECT_EQ(rename(path.c_str(), (folder + "/" + film.name).c_str()), 0) << path;
    }
    std::string locked = folder + "/" + kUnreadable;
    FILE* f = fopen(locked.c_str(), "w");
    EXPECT_TRUE(f != nullptr) << locked;
    if (f) fclose(f);
    EXPECT_EQ(chmod(locked.c_str(), 0), 0);
    return folder;
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;  // "{folder}" stands for the films' folder
    int exitCode;
    const Film* played;       // the film played to its end, or none
    std::string output;       // what standard output starts with
    std::string errorOutput;  // standard error, whole (when nothing is played)
    bool unreadable = false;  // runs where root can't read every file either
};

const std::string kUsage =
    "Usage: velmora [OPTION]... [--] [FILE]\nTry 'velmora --help' for more information.\n";

inline std::vector<CommandLineCase> CommandLineCases() {
    return {
        {"no file: the dialog's answer is played", {}, 0, &kAnswer, "", ""},
        {"a file", {"{folder}/clip.avi"}, 0, &kClip, "", ""},
        {"a relative path, from the current folder", {"clip.avi"}, 0, &kClip, "", ""},
        {"a relative path through folders", {"./../films/clip.avi"}, 0, &kClip, "", ""},
        {"a missing file",
         {"missing.avi"},
         1,
         nullptr,
         "",
         "velmora: missing.avi: No such file or directory\n"},
        {"an unreadable file",
         {kUnreadable},
         1,
         nullptr,
         "",
         std::string("velmora: ") + kUnreadable + ": Permission denied\n",
         true},
        {"a folder", {"."}, 1, nullptr, "", "velmora: .: Is a directory\n"},
        {"an empty name", {""}, 1, nullptr, "", "velmora: : No such file or directory\n"},
        {"two files",
         {"clip.avi", "answer.avi"},
         2,
         nullptr,
         "",
         "velmora: one file at a time: 'answer.avi' is a second\n" + kUsage},
        {"--help", {"--help"}, 0, nullptr, "Usage: velmora [OPTION]... [--] [FILE]\nPlays an AVI file", ""},
        {"-h", {"-h"}, 0, nullptr, "Usage: velmora [OPTION]... [--] [FILE]\nPlays an AVI file", ""},
        {"--help after a file", {"missing.avi", "--help"}, 0, nullptr, "Usage: velmora", ""},
        {"--version", {"--version"}, 0, nullptr, std::string("velmora ") + VELMORA_VERSION, ""},
        {"an unknown option",
         {"--loop", "clip.avi"},
         2,
         nullptr,
         "",
         "velmora: unrecognized option '--loop'\n" + kUsage},
        {"a file that looks like an option",
         {"-x.avi"},
         2,
         nullptr,
         "",
         "velmora: invalid option -- 'x'\n" + kUsage},
        {"-- ends the options", {"--", "-x.avi"}, 0, &kDashed, "", ""},
        {"-- makes --help a file name",
         {"--", "--help"},
         1,
         nullptr,
         "",
         "velmora: --help: No such file or directory\n"},
    };
}

// The command of a case, started in `folder`. Root reads every file, so for
// an unreadable file the run goes through setpriv without the capabilities
// that let it.
inline testing_support::PlayerCommand CaseCommand(const CommandLineCase& c, const std::string& folder,
                                                  const std::string& program = VELMORA_BINARY) {
    testing_support::PlayerCommand command;
    command.folder = folder;
    command.program = program;
    for (std::string a : c.arguments) {
        if (a.rfind("{folder}", 0) == 0) a = folder + a.substr(8);
        command.arguments.push_back(a);
    }
    if (c.unreadable && geteuid() == 0) {
        command.arguments.insert(command.arguments.begin(),
                                 {"--bounding-set=-dac_override,-dac_read_search",
                                  "--inh-caps=-dac_override,-dac_read_search", "--", program});
        command.program = "/usr/bin/setpriv";
    }
    return command;
}

// What every run of a case shows when it has ended: its exit status and
// output, and the film's every picture when it plays one. A run that ends
// at its command line starts nothing: no capture file is written.
inline void ExpectCaseOutcome(const CommandLineCase& c, const PlayerRun& run) {
    EXPECT_EQ(run.exitCode, c.exitCode) << run.standardError;
    EXPECT_EQ(run.standardOutput.substr(0, c.output.size()), c.output) << run.standardOutput;
    if (c.played) {
        EXPECT_EQ(BoxTexts(run), (std::vector<std::string>{c.played->box}));
        std::vector<Presentation> shown = Presentations(run);
        EXPECT_EQ(shown.size(), (size_t)kFilmFrames - 1);
        for (size_t i = 0; i < shown.size(); i++)
            EXPECT_EQ(shown[i].crc, ScreenCrc((int)i + 1)) << "tick " << i;
        return;
    }
    EXPECT_EQ(run.standardError, c.errorOutput);
    if (c.exitCode != 0) EXPECT_EQ(run.standardOutput, "");
    struct stat s;
    EXPECT_NE(stat((run.captureDir + "/boxes.tsv").c_str(), &s), 0) << "the layer started";
}

}  // namespace e2e
