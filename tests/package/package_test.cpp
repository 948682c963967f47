// The Debian package that scripts/package builds (VELMORA_PACKAGE names it),
// installed as a user installs it, with apt-get, on this machine: the
// installed player answers --version and --help, plays the installed demo
// headless from its command line as it does from standard input, the entry
// is among the desktop database's players of each AVI type, and once a user
// picks it (beside another player or not) a film opened by its type plays
// through the entry's own Exec line on a virtual X server; a purge leaves none
// of the package's files, and no user's choice of players changes.
// It needs root; the machine is left as it was found.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_capture.h"
#include "helpers/desktop/boxes.h"
#include "helpers/desktop/x_server.h"
#include "helpers/platform.h"

namespace {

using namespace e2e;
using testing_support::RunShell;

const char kInstalledPlayer[] = "/usr/bin/velmora";
const char kInstalledDemo[] = "/usr/share/velmora/demo.avi";
const char kDesktopEntry[] = "/usr/share/applications/velmora.desktop";
const char kMimeCache[] = "/usr/share/applications/mimeinfo.cache";

bool Exists(const std::string& path) {
    struct stat s;
    return lstat(path.c_str(), &s) == 0;
}

std::string Shell(const std::string& command) {
    std::string output;
    RunShell(command, &output);
    return output;
}

// The paths the package holds, from its own table of contents.
std::vector<std::string> PackagePaths(const std::string& deb) {
    std::vector<std::string> paths;
    std::istringstream in(Shell("dpkg-deb --fsys-tarfile '" + deb + "' | tar -t"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("./", 0) == 0) line = line.substr(1);
        while (line.size() > 1 && line.back() == '/') line.pop_back();
        if (line.size() > 1) paths.push_back(line);
    }
    return paths;
}

// The running processes of the installed player.
std::vector<pid_t> InstalledPlayers() {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        char target[PATH_MAX];
        ssize_t n =
            readlink((std::string("/proc/") + entry->d_name + "/exe").c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, (size_t)n) == kInstalledPlayer) pids.push_back((pid_t)pid);
    }
    closedir(proc);
    return pids;
}

// The types the installed desktop entry opens (its MimeType line).
std::vector<std::string> EntryTypes() {
    std::vector<std::string> types;
    std::istringstream in(testing_support::ReadFile(kDesktopEntry));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("MimeType=", 0) != 0) continue;
        std::istringstream list(line.substr(9));
        for (std::string type; std::getline(list, type, ';');)
            if (!type.empty()) types.push_back(type);
    }
    return types;
}

// The entries a desktop database (a mimeinfo.cache) lists for `type`, in order.
std::vector<std::string> PlayersOf(const std::string& cache, const std::string& type) {
    std::vector<std::string> players;
    std::istringstream in(cache);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(type + "=", 0) != 0) continue;
        std::istringstream list(line.substr(type.size() + 1));
        for (std::string entry; std::getline(list, entry, ';');)
            if (!entry.empty()) players.push_back(entry);
    }
    return players;
}

// Another player's entry, as a player installed before Velmora leaves one.
const char kOtherPlayer[] = "other-player.desktop";

// A desktop user of their own: a private home and configuration, where the
// user's choice of player goes, and the machine's applications (with another
// player's entry ahead of them when asked for, in a folder of its own: the
// machine's own folders are left alone).
struct DesktopSession {
    std::string home, configHome, dataDirs, otherPlayer;

    explicit DesktopSession(bool besideAnother) {
        home = testing_support::MakeTempDir("home");
        configHome = home + "/.config";
        mkdir(configHome.c_str(), 0755);
        dataDirs = "/usr/local/share:/usr/share";
        if (!besideAnother) return;
        otherPlayer = testing_support::MakeTempDir("share");
        std::string applications = otherPlayer + "/applications";
        mkdir(applications.c_str(), 0755);
        FILE* f = fopen((applications + "/" + kOtherPlayer).c_str(), "w");
        if (f) {
            fprintf(f,
                    "[Desktop Entry]\nType=Application\nName=Other Player\nExec=touch %s %%f\n"
                    "Terminal=false\nMimeType=video/x-msvideo;video/avi;video/msvideo;\n",
                    OtherPlayerRan().c_str());
            fclose(f);
        }
        std::string output;
        EXPECT_EQ(RunShell("update-desktop-database '" + applications + "'", &output), 0) << output;
        dataDirs = otherPlayer + ":" + dataDirs;
    }

    // What the other player leaves when it is started.
    std::string OtherPlayerRan() const { return home + "/../other-player-ran"; }

    // The settings of the session's commands, as a shell prefix.
    std::string Environment() const {
        return "env -u XDG_DATA_HOME -u XDG_CONFIG_DIRS -u XDG_CURRENT_DESKTOP -u XDG_MENU_PREFIX HOME='" +
               home + "' XDG_CONFIG_HOME='" + configHome + "' XDG_DATA_DIRS='" + dataDirs + "'";
    }

    // The default player of AVI files, as xdg-mime names it.
    std::string Query() const {
        std::string output;
        RunShell(Environment() + " xdg-mime query default video/x-msvideo 2>/dev/null", &output);
        return desktop::Trimmed(output);
    }
};

// Where a user's own choice of players is kept.
std::vector<std::string> UserChoiceFiles() {
    const char* home = getenv("HOME");
    const char* config = getenv("XDG_CONFIG_HOME");
    std::string h = home && *home ? home : "/root";
    std::vector<std::string> files = {h + "/.config/mimeapps.list",
                                      h + "/.local/share/applications/mimeapps.list"};
    if (config && *config) files.push_back(std::string(config) + "/mimeapps.list");
    return files;
}

// What of the machine the test must leave as it was.
struct MachineState {
    std::string packages;  // every package and its state
    bool mimeCache = false;
    std::string mimeCacheText;
    std::set<std::string> present;  // the package's paths there before
    std::string userChoices;        // the user's own choices of players

    static MachineState Now(const std::vector<std::string>& paths) {
        MachineState s;
        s.packages = Shell("dpkg-query -W -f '${Package} ${Version} ${Status}\\n'");
        s.mimeCache = Exists(kMimeCache);
        if (s.mimeCache) s.mimeCacheText = testing_support::ReadFile(kMimeCache);
        for (const std::string& p : paths)
            if (Exists(p)) s.present.insert(p);
        for (const std::string& f : UserChoiceFiles())
            s.userChoices += f + (Exists(f) ? ":\n" + testing_support::ReadFile(f) : " (none)") + "\n";
        return s;
    }
};

// Purges the package however the test ends, and puts back the desktop's
// file-type cache as it was.
struct Purge {
    MachineState before;
    ~Purge() {
        std::string output;
        RunShell("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q velmora", &output);
        if (before.mimeCache && testing_support::ReadFile(kMimeCache) != before.mimeCacheText) {
            FILE* f = fopen(kMimeCache, "w");
            if (f) {
                fwrite(before.mimeCacheText.data(), 1, before.mimeCacheText.size(), f);
                fclose(f);
            }
        } else if (!before.mimeCache) {
            unlink(kMimeCache);
        }
    }
};

TEST(Package, InstallsPlaysOpensAviFilesAndPurgesWithoutATrace) {
    const char* deb = getenv("VELMORA_PACKAGE");
    if (!deb || !*deb)
        GTEST_SKIP() << "VELMORA_PACKAGE names no package; scripts/test builds one with scripts/package";
    if (geteuid() != 0) GTEST_SKIP() << "installing the package needs root";
    if (Shell("dpkg-query -W -f '${Status}' velmora").find("ok installed") != std::string::npos)
        GTEST_SKIP() << "velmora is installed on this machine already; the test leaves it alone";
    for (const char* tool :
         {"apt-get", "gio", "xdg-mime", "update-desktop-database", "Xvfb", "xdotool", "xwininfo"})
        ASSERT_TRUE(desktop::Installed(tool)) << tool << " comes with scripts/setup";
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(deb, real)) << deb;
    std::vector<std::string> paths = PackagePaths(real);
    ASSERT_FALSE(paths.empty()) << "no files in " << real;

    Purge purge{MachineState::Now(paths)};
    std::string output;
    ASSERT_EQ(RunShell(std::string(
                           "DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends '") +
                           real + "'",
                       &output),
              0)
        << output;
    ASSERT_TRUE(Exists(kInstalledPlayer));

    {
        SCOPED_TRACE("--version and --help");
        testing_support::PlayerCommand version{{"--version"}, "", kInstalledPlayer};
        PlayerRun run = RunPlayer({}, "", version);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.standardOutput.rfind(std::string("velmora ") + VELMORA_VERSION, 0), 0u)
            << run.standardOutput;
        testing_support::PlayerCommand help{{"--help"}, "", kInstalledPlayer};
        run = RunPlayer({}, "", help);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.standardOutput.rfind("Usage: velmora", 0), 0u) << run.standardOutput;
    }

    {
        SCOPED_TRACE("the demo from the command line and from standard input");
        testing_support::PlayerCommand named{{kInstalledDemo}, "", kInstalledPlayer};
        PlayerRun fromLine = RunPlayer({}, "", named);
        PlayerRun fromInput = RunPlayer({}, std::string(kInstalledDemo) + "\n", {{}, "", kInstalledPlayer});
        EXPECT_EQ(fromLine.exitCode, 0) << fromLine.standardError;
        EXPECT_EQ(fromInput.exitCode, 0) << fromInput.standardError;
        // Ten seconds at 15 frames a second: every picture after the first.
        EXPECT_EQ(Presentations(fromLine).size(), 149u);
        EXPECT_EQ(testing_support::ReadFile(fromLine.captureDir + "/frames.tsv"),
                  testing_support::ReadFile(fromInput.captureDir + "/frames.tsv"));
        EXPECT_EQ(BoxTexts(fromLine), BoxTexts(fromInput));
    }

    {
        SCOPED_TRACE("the players of AVI files in the desktop database");
        ASSERT_EQ(RunShell("update-desktop-database", &output), 0) << output;
        std::string cache = testing_support::ReadFile(kMimeCache);
        for (const std::string& type : EntryTypes()) {
            std::vector<std::string> players = PlayersOf(cache, type);
            EXPECT_NE(std::find(players.begin(), players.end(), "velmora.desktop"), players.end())
                << type << " is opened by: " << testing_support::ReadFile(kMimeCache);
        }
    }

    // Installing a package takes no user's choice: a player that was there
    // first stays the default until the user picks Velmora. Each row picks
    // it in a home of its own, then opens a film as a file manager would.
    for (bool besideAnother : {false, true}) {
        SCOPED_TRACE(besideAnother ? "beside another player of AVI files" : "as the machine's players are");
        DesktopSession session(besideAnother);
        if (besideAnother) {
            // The other player comes first, as one installed before would.
            EXPECT_EQ(session.Query(), kOtherPlayer) << "the other player's entry is not in place";
        }
        ASSERT_EQ(
            RunShell(session.Environment() + " xdg-mime default velmora.desktop video/x-msvideo", &output), 0)
            << output;
        EXPECT_EQ(session.Query(), "velmora.desktop");
        EXPECT_NE(testing_support::ReadFile(session.configHome + "/mimeapps.list")
                      .find("video/x-msvideo=velmora.desktop"),
                  std::string::npos)
            << "the choice is not the private home's";
        EXPECT_NE(Shell(session.Environment() + " gio mime video/x-msvideo").find("velmora.desktop"),
                  std::string::npos);

        // The film opened by type: the desktop entry's Exec line plays it.
        desktop::XServer display(1024, 768);
        ASSERT_TRUE(display.Started()) << "Xvfb did not start";
        const int frames = 4;
        std::string film = WriteFixture(Fixture{frames, 15, 0}, "opened.avi");
        PlayerRun run;
        run.captureDir = testing_support::MakeTempDir("capture");
        std::string open =
            "cd '" + session.home + "' && " + session.Environment() +
            " env -u WAYLAND_DISPLAY -u VELMORA_CLOCK DISPLAY=" + display.Name() +
            " VELMORA_HOST=sdl SDL_AUDIODRIVER=dummy ASAN_OPTIONS=detect_leaks=0 VELMORA_CAPTURE='" +
            run.captureDir + "' gio open '" + film + "'";
        // The player keeps what it was given as output: a file, not a pipe
        // that would be read to its end.
        std::string opened = session.home + "/../open.txt";
        EXPECT_EQ(RunShell(open + " </dev/null >'" + opened + "' 2>&1", &output), 0)
            << testing_support::ReadFile(opened);
        // A row that goes wrong ends the test at once: its waits, row after
        // row, would outlast the test's time limit, and a test ended by the
        // limit would leave the package installed.
        ASSERT_TRUE(desktop::CloseBoxWithKey(display, "Velmora with AVI's", "Return"))
            << "no box; windows:\n"
            << display.Run("xwininfo -root -tree") << testing_support::ReadFile(opened);
        ASSERT_TRUE(desktop::WaitFor([&] { return Presentations(run).size() >= (size_t)frames - 1; }))
            << Presentations(run).size() << " pictures shown";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the tick that stops
        EXPECT_TRUE(desktop::WaitFor([&] {
            display.Run("xdotool mousemove 100 100 key Escape");
            return InstalledPlayers().empty();
        })) << "Esc did not end the player";
        for (pid_t pid : InstalledPlayers()) kill(pid, SIGKILL);
        EXPECT_FALSE(Exists(session.OtherPlayerRan())) << "the other player opened the film";
        EXPECT_EQ(BoxTexts(run), (std::vector<std::string>{"Velmora with AVI's: 100"}));
        std::vector<Presentation> shown = Presentations(run);
        ASSERT_EQ(shown.size(), (size_t)frames - 1);
        for (size_t i = 0; i < shown.size(); i++)
            EXPECT_EQ(shown[i].crc, ScreenCrc((int)i + 1)) << "tick " << i + 1;
    }

    MachineState before = purge.before;
    ASSERT_EQ(RunShell("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q velmora", &output), 0) << output;
    MachineState after = MachineState::Now(paths);
    EXPECT_EQ(after.present, before.present) << "the purge left files of the package";
    EXPECT_EQ(after.packages, before.packages);
    EXPECT_EQ(after.mimeCache, before.mimeCache);
    EXPECT_EQ(after.mimeCacheText, before.mimeCacheText);
    EXPECT_EQ(after.userChoices, before.userChoices) << "the user's own choice of players changed";
}

}  // namespace
