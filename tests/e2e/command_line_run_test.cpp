// The command line on the headless host (see command_line_cases.h), and the
// help and the manual, which name every setting the layer reads.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "e2e/command_line_cases.h"

namespace {

using namespace e2e;

TEST(CommandLineRun, EachCommandLineIsTakenAsAPlayerIsOnTheHeadlessHost) {
    std::string folder = MakeFilmFolder();
    for (const CommandLineCase& c : CommandLineCases()) {
        SCOPED_TRACE(c.name);
        PlayerRun run = RunPlayer({}, folder + "/" + kAnswer.name + "\n", CaseCommand(c, folder));
        ExpectCaseOutcome(c, run);
    }
}

// The names of the settings in `text`.
std::set<std::string> SettingsNamed(const std::string& text) {
    std::set<std::string> names;
    std::regex name("VELMORA_[A-Z_]*[A-Z]");
    for (auto m = std::sregex_iterator(text.begin(), text.end(), name); m != std::sregex_iterator(); ++m)
        names.insert(m->str());
    return names;
}

TEST(CommandLineRun, TheHelpAndTheManualNameEverySettingTheLayerReads) {
    std::set<std::string> read = SettingsNamed(ReadFile(VELMORA_SOURCE_DIR "/platform/host/host.cpp"));
    ASSERT_TRUE(read.count("VELMORA_HOST")) << "no settings found in host.cpp";
    PlayerRun help = RunPlayer({}, "", testing_support::PlayerCommand{{"--help"}});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(SettingsNamed(help.standardOutput), read);
    EXPECT_EQ(SettingsNamed(ReadFile(VELMORA_SOURCE_DIR "/dist/velmora.1.in")), read);
    for (const char* part : {"Keys:", "Esc, F12", "Exit status:", "  1  FILE does not exist", "  2  a usage error"})
        EXPECT_NE(help.standardOutput.find(part), std::string::npos) << part;
}

// The first line of a shell command's output.
std::string FirstLine(const std::string& command) {
    std::string line;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[256];
        if (fgets(buffer, sizeof buffer, p)) line = buffer;
        pclose(p);
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// The build looks the checkout up; a commit made since the last build is
// not in it yet, so the one it names need only be a commit of the checkout.
TEST(CommandLineRun, TheVersionIsTheProjectsAndTheCheckoutsCommitWhenThereIsOne) {
    PlayerRun run = RunPlayer({}, "", testing_support::PlayerCommand{{"--version"}});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.standardError, "");
    std::string git = "git -C '" VELMORA_SOURCE_DIR "' ";
    std::string checkout = FirstLine(git + "rev-parse --is-inside-work-tree 2>/dev/null");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.standardOutput, m,
                                 std::regex(std::string("velmora ") + VELMORA_VERSION +
                                            "(?: \\(git ([-+._A-Za-z0-9]+?)(-dirty)?\\))?\n")))
        << run.standardOutput;
    if (checkout != "true") {
        EXPECT_FALSE(m[1].matched) << "no checkout, yet a git version";
        return;
    }
    ASSERT_TRUE(m[1].matched) << "a checkout, but no git version";
    EXPECT_NE(FirstLine(git + "rev-parse --verify -q '" + m[1].str() + "^{commit}'"), "") << m[1].str();
}

}  // namespace
