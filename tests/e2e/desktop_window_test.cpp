// The player's window and its boxes on every desktop it is tested on: X11
// with no window manager, openbox (stacking) and i3 (tiling); Wayland with
// sway and with mutter, both headless and run as a plain user. On each the
// window covers the whole output in the desktop's full-screen state, the
// chunk box is seen above it also after a click on the window, Enter closes
// the box, the film plays and Esc ends the player with exit code 0; and the
// session's end (SIGTERM) with the box up ends it within a second, exit 0.
// What is seen is read from screenshots (ImageMagick's import on X11, grim
// on sway) and the desktop's own view of its windows; mutter shows its
// windows to no client, so there the windows' own clients tell what they were
// given (the player's traced size, the box's keyboard focus).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "e2e/run_capture.h"
#include "helpers/desktop/boxes.h"
#include "helpers/desktop/wayland_server.h"
#include "helpers/desktop/x_server.h"
#include "helpers/platform.h"

namespace {

using namespace e2e;
using desktop::Screenshot;
using desktop::WaitFor;

constexpr int kOutputWidth = 1024;
constexpr int kOutputHeight = 768;
constexpr const char* kWindowTitle = "Velmora for 800x600 and smaller AVI's";
constexpr const char* kBoxTitle = "Velmora with AVI's";
// The share of the box's pixels that must be lit (not the window's black)
// for the box to count as seen: its frame and text are drawn over a light
// background.
constexpr double kSeenShare = 0.9;
// Where the window is clicked, away from the box (which is centred).
constexpr int kClickX = 40, kClickY = 40;
// How long the desktop may take to draw what changed.
constexpr auto kDrawLimit = std::chrono::seconds(10);
// The session's end must end the player within this.
constexpr auto kEndLimit = std::chrono::seconds(1);
// Frames of the film and its rate.
constexpr int kFrames = 5;

enum class Kind { bare, openbox, i3, sway, mutter };

struct DesktopCase {
    const char* name;
    Kind kind;
};

std::string CaseName(const testing::TestParamInfo<DesktopCase>& info) {
    return info.param.name;
}

// A rectangle on the output.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

// The share of `area` that lies on the output.
double CoveredShare(const Area& area) {
    int left = std::max(area.x, 0), top = std::max(area.y, 0);
    int right = std::min(area.x + area.width, kOutputWidth),
        bottom = std::min(area.y + area.height, kOutputHeight);
    if (right <= left || bottom <= top) return 0;
    return double(right - left) * (bottom - top) / (double(kOutputWidth) * kOutputHeight);
}

// The share of `area`'s pixels in `shot` that aren't black.
double LitShare(const Screenshot& shot, const Area& area) {
    long lit = 0, all = 0;
    for (int y = std::max(area.y, 0); y < std::min(area.y + area.height, shot.height); y++)
        for (int x = std::max(area.x, 0); x < std::min(area.x + area.width, shot.width); x++, all++)
            if (shot.At(x, y) != 0) lit++;
    return all ? double(lit) / all : 0;
}

// The desktop of one row, with what a test does on it.
class Desktop {
public:
    explicit Desktop(Kind kind) : kind_(kind) {}

    // Starts it. On failure, `skip` says whether the part can't run here at all.
    bool Start(std::string* why, bool* skip) {
        *skip = false;
        if (kind_ == Kind::sway || kind_ == Kind::mutter) {
            desktop::Compositor c =
                kind_ == Kind::sway ? desktop::Compositor::sway : desktop::Compositor::mutter;
            std::vector<const char*> tools = {desktop::CompositorProgram(c)};
            if (kind_ == Kind::sway) tools.insert(tools.end(), {"swaymsg", "grim"});
            if (kind_ == Kind::mutter) tools.push_back("dbus-run-session");
            for (const char* tool : tools)
                if (!desktop::Installed(tool))
                    return *skip = true, *why = std::string(tool) + " comes with scripts/setup", false;
            wayland_ = std::make_unique<desktop::WaylandServer>(c, kOutputWidth, kOutputHeight);
            if (!wayland_->Started()) return *why = wayland_->Failure(), false;
            return true;
        }
        for (const char* tool : {"Xvfb", "xdotool", "xwininfo", "import", "xprop"})
            if (!desktop::Installed(tool))
                return *skip = true, *why = std::string(tool) + " comes with scripts/setup", false;
        desktop::WindowManager manager =
            kind_ == Kind::i3 ? desktop::WindowManager::i3 : desktop::WindowManager::openbox;
        if (kind_ != Kind::bare && !desktop::Installed(desktop::WindowManagerProgram(manager)))
            return *skip = true,
                   *why = std::string(desktop::WindowManagerProgram(manager)) + " comes with scripts/setup",
                   false;
        x_ = std::make_unique<desktop::XServer>(kOutputWidth, kOutputHeight);
        if (!x_->Started()) return *why = "Xvfb did not start", false;
        if (kind_ != Kind::bare && !x_->StartWindowManager(manager))
            return *why = std::string(desktop::WindowManagerProgram(manager)) + " did not start", false;
        return true;
    }

    std::map<std::string, std::string> Environment() const {
        if (wayland_) return wayland_->Environment();
        return {{"DISPLAY", x_->Name()},
                {"WAYLAND_DISPLAY", ""},
                {"XDG_RUNTIME_DIR", ""},
                {"SDL_VIDEODRIVER", ""}};
    }

    bool ShowsWindows() const { return kind_ != Kind::mutter; }

    // Where the window titled `title` is and whether it is shown; false when
    // it isn't there.
    bool Find(const std::string& title, Area* area, bool* fullScreen = nullptr) const {
        if (x_) {
            desktop::WindowGeometry g;
            if (!x_->FindWindow(title, &g) ||
                x_->Run("xwininfo -id " + g.id).find("IsViewable") == std::string::npos)
                return false;
            *area = {g.x, g.y, g.width, g.height};
            if (fullScreen)
                *fullScreen =
                    x_->Run("xprop -id " + g.id + " _NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") !=
                    std::string::npos;
            return true;
        }
        desktop::WaylandWindow w;
        if (!wayland_->FindWindow(title, &w) || !w.visible) return false;
        *area = {w.x, w.y, w.width, w.height};
        if (fullScreen) *fullScreen = w.fullScreen;
        return true;
    }

    bool Shoot(Screenshot* shot) const { return x_ ? x_->Shoot(shot) : wayland_->Shoot(shot); }

    // The desktop's windows, for a failure's message.
    std::string Describe() const {
        if (x_) return x_->Run("xwininfo -root -tree");
        std::vector<desktop::WaylandWindow> windows;
        std::string text;
        if (wayland_->Windows(&windows))
            for (const desktop::WaylandWindow& w : windows)
                text += "\"" + w.title + "\" " + std::to_string(w.width) + "x" + std::to_string(w.height) +
                        "+" + std::to_string(w.x) + "+" + std::to_string(w.y) +
                        (w.fullScreen ? " full screen" : "") + (w.visible ? " visible" : " hidden") +
                        (w.focused ? " focused" : "") + "\n";
        return text;
    }

    // True where a window manager or compositor holds windows in a
    // full-screen state; with no window manager, covering is all there is.
    bool HasFullScreenState() const { return kind_ != Kind::bare; }

    void Click(int x, int y) {
        if (x_)
            x_->Run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
        else
            wayland_->Click(x, y);
    }

    // Presses `key` as a user would: where the desktop gives keys to the
    // window under the pointer (X11 without a window manager), over (x, y).
    void Key(const std::string& key, int x, int y) {
        if (x_)
            x_->Run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " key " + key);
        else
            wayland_->Key(key);
    }

    // Closes the box with Enter, as a user who sees it does: a click on the
    // box (on its text, not its button) where it hasn't got the keyboard,
    // then Enter, until it has gone. (A focus given past the window manager,
    // as xdotool's windowfocus gives it, has i3 take the window out of full
    // screen; with no window manager a click gives no focus, so there it is
    // given so.) On mutter, whose windows can't be seen, Enter alone, until
    // the film plays.
    bool CloseBoxWithEnter(const PlayerRun& run) {
        if (kind_ == Kind::bare) return desktop::CloseBoxWithKey(*x_, kBoxTitle, "Return", kDrawLimit);
        if (x_) {
            return WaitFor(
                [&] {
                    Area box;
                    if (!Find(kBoxTitle, &box)) return true;
                    x_->Run("xdotool mousemove " + std::to_string(box.x + box.width / 2) + " " +
                            std::to_string(box.y + box.height / 5) + " click 1 sleep 0.1 key Return");
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    return !Find(kBoxTitle, &box);
                },
                kDrawLimit);
        }
        if (kind_ == Kind::sway) {
            return WaitFor(
                [&] {
                    desktop::WaylandWindow box;
                    if (!wayland_->FindWindow(kBoxTitle, &box)) return true;
                    if (!box.focused) wayland_->Click(box.CentreX(), box.CentreY());
                    wayland_->Key("Return");
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    return !wayland_->FindWindow(kBoxTitle, &box);
                },
                kDrawLimit);
        }
        return WaitFor(
            [&] {
                wayland_->Key("Return");
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return !Presentations(run).empty();
            },
            kDrawLimit);
    }

private:
    Kind kind_;
    std::unique_ptr<desktop::XServer> x_;
    std::unique_ptr<desktop::WaylandServer> wayland_;
};

class DesktopWindow : public testing::TestWithParam<DesktopCase> {
protected:
    void SetUp() override {
#ifdef __SANITIZE_THREAD__
        // The desktop's libraries (X, Wayland, GLib) are not instrumented: the
        // sanitizer takes their own hand-offs for races.
        GTEST_SKIP() << "the desktop libraries' threads are not instrumented";
#endif
        desktop_ = std::make_unique<Desktop>(GetParam().kind);
        std::string why;
        bool skip = false;
        if (!desktop_->Start(&why, &skip)) {
            if (skip) GTEST_SKIP() << why;
            FAIL() << why;
        }
        film_ = WriteFixture(Fixture{kFrames, 15, 0}, "film.avi");
    }

    // The player on the desktop with the film on its command line (no file
    // dialog) unless told otherwise, tracing the host.
    PlayerRun Start(bool withFilm = true) {
        std::map<std::string, std::string> environment = desktop_->Environment();
        environment["VELMORA_HOST"] = "sdl";
        environment["VELMORA_CLOCK"] = "";
        environment["VELMORA_DEBUG"] = "host";
        environment["SDL_AUDIODRIVER"] = "dummy";
        environment["HOME"] = testing_support::MakeTempDir("home");
        // Leaks are the other desktop runs' business.
        environment["ASAN_OPTIONS"] = "detect_leaks=0";
        testing_support::PlayerCommand command;
        if (withFilm) command.arguments = {film_};
        command.folder = testing_support::MakeTempDir("cwd");
        return testing_support::StartPlayer(environment, "", command);
    }

    // The player's trace so far.
    static std::string Trace(const PlayerRun& run) {
        return ReadFile(run.captureDir + "/../stderr.txt");
    }

    // Waits until the box is up: seen on the desktop, or on mutter holding
    // the keyboard by its own account.
    bool BoxUp(const PlayerRun& run) {
        return WaitFor(
            [&] {
                Area box;
                if (desktop_->ShowsWindows()) return desktop_->Find(kBoxTitle, &box);
                return Trace(run).find("velmora-box: the box has the keyboard") != std::string::npos;
            },
            std::chrono::seconds(60));
    }

    // Checks that the box is seen over the window: its pixels lit on the
    // output. `when` names the moment.
    void ExpectBoxSeen(const PlayerRun& run, const char* when) {
        if (!desktop_->ShowsWindows()) {
            // mutter gives a click on a window that has a box up to the box.
            bool holds = WaitFor(
                [&] {
                    std::string trace = Trace(run);
                    size_t got = trace.rfind("velmora-box: the box has the keyboard");
                    size_t lost = trace.rfind("velmora-box: the box has lost the keyboard");
                    return got != std::string::npos && (lost == std::string::npos || lost < got);
                },
                kDrawLimit);
            EXPECT_TRUE(holds) << when << ": the box does not hold the keyboard; trace:\n" << Trace(run);
            printf("[ desktop ] %s, %s: the box %s the keyboard\n", GetParam().name, when,
                   holds ? "holds" : "does not hold");
            return;
        }
        Area box;
        double lit = 0;
        bool seen = WaitFor(
            [&] {
                Screenshot shot;
                if (!desktop_->Find(kBoxTitle, &box) || !desktop_->Shoot(&shot)) return false;
                lit = LitShare(shot, box);
                return lit >= kSeenShare;
            },
            kDrawLimit);
        EXPECT_TRUE(seen) << when << ": " << int(lit * 100) << " % of the box at " << box.x << "," << box.y
                          << " " << box.width << " x " << box.height << " lit; windows:\n"
                          << desktop_->Describe();
        printf("[ desktop ] %s, %s: %.0f %% of the box lit\n", GetParam().name, when, lit * 100);
    }

    // Checks that the window covers the whole output in full screen.
    void ExpectWindowCovers(const PlayerRun& run) {
        if (!desktop_->ShowsWindows()) {
            // What the compositor gave the window, as the player was told.
            std::string given = "SDL window: given " + std::to_string(kOutputWidth) + " x " +
                                std::to_string(kOutputHeight) + ", full screen";
            EXPECT_TRUE(WaitFor([&] { return Trace(run).find(given) != std::string::npos; }, kDrawLimit))
                << "the window was not given the whole output in full screen; trace:\n"
                << Trace(run);
            printf("[ desktop ] %s: the window was %s\n", GetParam().name,
                   Trace(run).find(given) != std::string::npos ? "given the whole output in full screen"
                                                               : "not given the whole output");
            return;
        }
        Area window;
        bool fullScreen = false;
        double share = 0;
        bool covers = WaitFor(
            [&] {
                if (!desktop_->Find(kWindowTitle, &window, &fullScreen)) return false;
                share = CoveredShare(window);
                return (fullScreen || !desktop_->HasFullScreenState()) && share == 1.0 && window.x == 0 &&
                       window.y == 0 && window.width == kOutputWidth && window.height == kOutputHeight;
            },
            kDrawLimit);
        EXPECT_TRUE(covers) << "the window is at " << window.x << "," << window.y << ", " << window.width
                            << " x " << window.height << " (" << share * 100 << " % of the output)"
                            << (fullScreen ? ", full screen" : ", not full screen") << "; windows:\n"
                            << desktop_->Describe();
        printf("[ desktop ] %s: the window covers %.1f %% of the output%s\n", GetParam().name, share * 100,
               fullScreen ? ", full screen" : "");
    }

    // Sends the session's end (`signal`, named `name`) with `what` up, and
    // checks that the player ends at once with exit 0.
    void ExpectEndsAtOnce(PlayerRun& run, int signal, const char* name, const char* what) {
        auto sent = std::chrono::steady_clock::now();
        kill(run.pid, signal);
        bool ended = WaitFor([&] { return testing_support::PlayerEnded(run); }, std::chrono::seconds(30));
        auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        ASSERT_TRUE(ended) << "the player still runs 30 s after " << name << "; trace:\n" << Trace(run);
        printf("[ desktop ] %s: %s with %s up ended the player in %lld ms\n", GetParam().name, name, what,
               (long long)took.count());
        EXPECT_LE(took, kEndLimit);
        testing_support::FinishPlayer(&run);
        EXPECT_EQ(run.exitCode, 0) << run.standardError;
    }

    std::unique_ptr<Desktop> desktop_;
    std::string film_;
};

TEST_P(DesktopWindow, CoversTheOutputShowsTheBoxAboveItAndPlaysTheFilm) {
    PlayerRun run = Start();
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(BoxUp(run)) << "no box; trace:\n" << Trace(run);
    ExpectWindowCovers(run);
    ExpectBoxSeen(run, "as it comes");

    // A click on the window, away from the box, leaves the box in sight.
    desktop_->Click(kClickX, kClickY);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExpectBoxSeen(run, "after a click on the window");

    ASSERT_TRUE(desktop_->CloseBoxWithEnter(run)) << "Enter did not close the box; trace:\n" << Trace(run);

    // The film plays to its end, its last picture on the output.
    ASSERT_TRUE(WaitFor([&] { return Presentations(run).size() >= (size_t)kFrames - 1; }))
        << Presentations(run).size() << " pictures shown";
    if (desktop_->ShowsWindows()) {
        // The 16 x 8 picture at the top left of the mode, which fills the
        // 4:3 output; the rest black.
        Screenshot last;
        EXPECT_TRUE(
            WaitFor([&] { return desktop_->Shoot(&last) && last.At(8, 6) != 0 && last.At(100, 100) == 0; },
                    kDrawLimit))
            << "the output shows 0x" << std::hex << last.At(8, 6) << " in the picture, 0x"
            << last.At(100, 100) << " beside it";
        ExpectWindowCovers(run);
    }

    // Esc ends it (a key before the window listens again is lost: again
    // until it has ended).
    EXPECT_TRUE(WaitFor(
        [&] {
            desktop_->Key("Escape", 100, 100);
            return WaitFor([&] { return testing_support::PlayerEnded(run); }, std::chrono::milliseconds(500));
        },
        std::chrono::seconds(30)))
        << "Esc did not end the player";
    testing_support::FinishPlayer(&run);
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(BoxTexts(run), (std::vector<std::string>{"Velmora with AVI's: 100"}));
}

TEST_P(DesktopWindow, TheSessionsEndWithTheBoxUpEndsThePlayerAtOnce) {
    PlayerRun run = Start();
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(BoxUp(run)) << "no box; trace:\n" << Trace(run);

    // What a desktop sends every program when the user logs out.
    ASSERT_NO_FATAL_FAILURE(ExpectEndsAtOnce(run, SIGTERM, "SIGTERM", "the box"));
    // The box went with it.
    Area box;
    if (desktop_->ShowsWindows())
        EXPECT_TRUE(WaitFor([&] { return !desktop_->Find(kBoxTitle, &box); }, kDrawLimit))
            << "the box stayed";
}

// The same with the file dialog up, by SIGHUP (what a terminal's end sends).
TEST_P(DesktopWindow, TheSessionsEndWithTheFileDialogUpEndsThePlayerAtOnce) {
    PlayerRun run = Start(false);
    ASSERT_GT(run.pid, 0);
    Area dialog;
    double lit = 0;
    // The dialog is seen over the full-screen window: mostly light pixels.
    bool seen = WaitFor(
        [&] {
            if (!desktop_->ShowsWindows())
                return Trace(run).find("GTK file dialog shown") != std::string::npos;
            Screenshot shot;
            if (!desktop_->Find("Open", &dialog) || !desktop_->Shoot(&shot)) return false;
            lit = LitShare(shot, dialog);
            return lit >= kSeenShare;
        },
        std::chrono::seconds(60));
    if (desktop_->ShowsWindows())
        printf("[ desktop ] %s: %.0f %% of the file dialog lit\n", GetParam().name, lit * 100);
    ASSERT_TRUE(seen) << "the file dialog is not seen (" << int(lit * 100) << " % lit); windows:\n"
                      << desktop_->Describe() << "trace:\n"
                      << Trace(run);

    ASSERT_NO_FATAL_FAILURE(ExpectEndsAtOnce(run, SIGHUP, "SIGHUP", "the file dialog"));
    // A cancelled dialog opens nothing: no box.
    EXPECT_EQ(BoxTexts(run), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopWindow,
                         testing::Values(DesktopCase{"NoWindowManager", Kind::bare},
                                         DesktopCase{"Openbox", Kind::openbox}, DesktopCase{"I3", Kind::i3},
                                         DesktopCase{"Sway", Kind::sway},
                                         DesktopCase{"Mutter", Kind::mutter}),
                         CaseName);

}  // namespace
