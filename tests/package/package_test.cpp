// The Debian package that scripts/package builds (VELMORA_PACKAGE names it),
// installed as a user installs it, with apt-get, on this machine: the
// installed player answers --version and --help, plays the installed demo
// headless from its command line as it does from standard input, the desktop
// entry's own Exec line plays a film on a virtual X server, the entry opens
// AVI files by default, and a purge leaves none of the package's files.
// It needs root; the machine is left as it was found.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What of the machine the test must leave as it was.
struct MachineState {
    std::string packages;  // every package and its state
    bool mimeCache = false;
    std::string mimeCacheText;
    std::set<std::string> present;  // the package's paths there before

    static MachineState Now(const std::vector<std::string>& paths) {
        MachineState s;
        s.packages = Shell("dpkg-query -W -f '${Package} ${Version} ${Status}\\n'");
        s.mimeCache = Exists(kMimeCache);
        if (s.mimeCache) s.mimeCacheText = testing_support::ReadFile(kMimeCache);
        for (const std::string& p : paths)
            if (Exists(p)) s.present.insert(p);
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
        SCOPED_TRACE("the desktop entry's Exec line on a virtual X server");
        desktop::XServer display(1024, 768);
        ASSERT_TRUE(display.Started()) << "Xvfb did not start";
        const int frames = 4;
        std::string film = WriteFixture(Fixture{frames, 15, 0}, "opened.avi");
        PlayerRun run;
        run.captureDir = testing_support::MakeTempDir("capture");
        std::string home = testing_support::MakeTempDir("home");
        std::string launch =
            "cd '" + home + "' && env -u WAYLAND_DISPLAY -u VELMORA_CLOCK DISPLAY=" + display.Name() +
            " HOME='" + home +
            "' VELMORA_HOST=sdl SDL_AUDIODRIVER=dummy ASAN_OPTIONS=detect_leaks=0 VELMORA_CAPTURE='" +
            run.captureDir + "' gio launch " + kDesktopEntry + " '" + film + "'";
        // The player keeps what it was given as output: a file, not a pipe
        // that would be read to its end.
        std::string launched = home + "/../launch.txt";
        EXPECT_EQ(RunShell(launch + " </dev/null >'" + launched + "' 2>&1", &output), 0)
            << testing_support::ReadFile(launched);
        EXPECT_TRUE(desktop::CloseBoxWithKey(display, "Velmora with AVI's", "Return"))
            << "no box; windows:\n"
            << display.Run("xwininfo -root -tree");
        EXPECT_TRUE(desktop::WaitFor([&] { return Presentations(run).size() >= (size_t)frames - 1; }))
            << Presentations(run).size() << " pictures shown";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the tick that stops
        EXPECT_TRUE(desktop::WaitFor([&] {
            display.Run("xdotool mousemove 100 100 key Escape");
            return InstalledPlayers().empty();
        })) << "Esc did not end the player";
        for (pid_t pid : InstalledPlayers()) kill(pid, SIGKILL);
        EXPECT_EQ(BoxTexts(run), (std::vector<std::string>{"Velmora with AVI's: 100"}));
        std::vector<Presentation> shown = Presentations(run);
        ASSERT_EQ(shown.size(), (size_t)frames - 1);
        for (size_t i = 0; i < shown.size(); i++)
            EXPECT_EQ(shown[i].crc, ScreenCrc((int)i + 1)) << "tick " << i + 1;
    }

    {
        SCOPED_TRACE("the default player of AVI files");
        ASSERT_EQ(RunShell("update-desktop-database", &output), 0) << output;
        std::string home = testing_support::MakeTempDir("home");
        std::string query =
            "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CONFIG_DIRS -u XDG_DATA_DIRS -u "
            "XDG_CURRENT_DESKTOP HOME='" +
            home + "' xdg-mime query default video/x-msvideo";
        EXPECT_EQ(RunShell(query, &output), 0);
        EXPECT_EQ(desktop::Trimmed(output), "velmora.desktop")
            << "the machine's players of AVI files:\n"
            << Shell(std::string("grep -i x-msvideo ") + kMimeCache);
    }

    MachineState before = purge.before;
    ASSERT_EQ(RunShell("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q velmora", &output), 0) << output;
    MachineState after = MachineState::Now(paths);
    EXPECT_EQ(after.present, before.present) << "the purge left files of the package";
    EXPECT_EQ(after.packages, before.packages);
    EXPECT_EQ(after.mimeCache, before.mimeCache);
    EXPECT_EQ(after.mimeCacheText, before.mimeCacheText);
}

}  // namespace
