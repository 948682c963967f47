// The command line on the headless host (see command_line_cases.h), and the
// help and the manual, which name every setting the layer reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "e2e/command_line_cases.h"
#include "helpers/desktop/x_server.h"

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
    for (const char* part :
         {"Keys:", "Esc, F12", "Exit status:", "  1  FILE does not exist", "  2  a usage error"})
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

// A listening socket where a client looks for an X display, or a sound
// server: it tells whether anyone connected, and turns each caller away.
class Listener {
public:
    // An X display's address: the abstract socket an X client tries first.
    static Listener Display(int number) {
        std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        return Listener(std::string(1, '\0') + name);
    }
    explicit Listener(const std::string& address) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, address.data(), address.size());
        socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + address.size());
        if (address[0] != '\0') size++;
        if (bind(fd_, (sockaddr*)&a, size) != 0 || listen(fd_, 8) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    Listener(Listener&& other) : fd_(other.fd_) { other.fd_ = -1; }
    ~Listener() {
        if (fd_ >= 0) close(fd_);
    }
    bool Listening() const { return fd_ >= 0; }
    // True when a client has connected since the last look; it is turned away.
    bool Called() {
        int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return false;
        close(client);
        return true;
    }

private:
    int fd_ = -1;
};

TEST(CommandLineRun, HelpAndVersionOpenNoDisplayAndNoSoundDevice) {
    // A display number no X server here has (they count up from 0).
    int number = 60000 + getpid() % 5000;
    Listener display = Listener::Display(number);
    ASSERT_TRUE(display.Listening());
    std::string soundPath = testing_support::MakeTempDir("sound") + "/native";
    Listener sound(soundPath);
    ASSERT_TRUE(sound.Listening());
    std::map<std::string, std::string> desktop = {{"VELMORA_HOST", ""},
                                                  {"DISPLAY", ":" + std::to_string(number)},
                                                  {"PULSE_SERVER", "unix:" + soundPath},
                                                  {"SDL_AUDIODRIVER", "pulseaudio"}};

    // The probe itself: a player that starts looks for the display.
    // Each call is turned away until the player gives up on the display and
    // ends on the headless host.
    PlayerRun start = testing_support::StartPlayer(desktop, "", {});
    bool called = false;
    desktop::WaitFor([&] {
        called = display.Called() || called;
        return testing_support::PlayerEnded(start);
    });
    testing_support::FinishPlayer(&start);
    ASSERT_TRUE(called) << "a player that starts did not look for the display";
    while (display.Called()) {
    }

    for (const char* option : {"--version", "--help"}) {
        SCOPED_TRACE(option);
        PlayerRun run = RunPlayer(desktop, "", testing_support::PlayerCommand{{option}});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_FALSE(display.Called()) << "the display was opened";
        EXPECT_FALSE(sound.Called()) << "the sound server was called";
        struct stat s;
        EXPECT_NE(stat((run.captureDir + "/boxes.tsv").c_str(), &s), 0) << "the layer started";
    }
}

// A display that is named but can't be opened: an X server that takes the
// connection and drops it (as one does that resets the moment its last
// client leaves), or none there at all. SDL would still start, on a driver
// of its own that shows nothing and takes no keys; the player runs on the
// headless host instead, with its notice, and where the SDL host is asked
// for, it ends with the reason.
TEST(CommandLineRun, ADisplayThatCantBeOpenedIsNoDisplay) {
    // Display numbers no X server here has (they count up from 0).
    const int turningAway = 60000 + getpid() % 5000, absent = turningAway + 5000;
    Listener display = Listener::Display(turningAway);
    ASSERT_TRUE(display.Listening());
    struct Case {
        const char* name;
        int number;
        const char* host;  // VELMORA_HOST, empty for none
        int exitCode;      // 2: a usage error
        const char* said;  // on standard error
    } cases[] = {
        {"turned away", turningAway, "", 0, "velmora: no display reachable; running on the headless host\n"},
        {"turned away, SDL host asked for", turningAway, "sdl", 2,
         "velmora: VELMORA_HOST=sdl, but no display can be opened\n"},
        {"no server", absent, "", 0, "velmora: no display reachable; running on the headless host\n"},
        {"no server, SDL host asked for", absent, "sdl", 2,
         "velmora: VELMORA_HOST=sdl, but no display can be opened\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> environment = {{"VELMORA_HOST", c.host},
                                                          {"DISPLAY", ":" + std::to_string(c.number)},
                                                          {"SDL_VIDEODRIVER", ""},
                                                          {"SDL_AUDIODRIVER", "dummy"},
                                                          // what SDL's start left of the desktop's libraries
                                                          {"ASAN_OPTIONS", "detect_leaks=0"}};
        // No answer to the dialog: on the headless host the run ends there.
        PlayerRun run = testing_support::StartPlayer(environment, "", {});
        desktop::WaitFor([&] {
            while (display.Called()) {
            }
            return testing_support::PlayerEnded(run);
        });
        testing_support::FinishPlayer(&run);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.standardError;
        EXPECT_NE(run.standardError.find(c.said), std::string::npos) << run.standardError;
    }
}

}  // namespace
