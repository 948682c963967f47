// Wayland compositors for the desktop tests: see wayland_server.h.
#include "helpers/desktop/wayland_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

namespace desktop {

namespace {

// How long a compositor may take to show its output.
constexpr auto kStartLimit = std::chrono::seconds(20);
// The account the compositors run as when the test runs as root.
constexpr const char* kPlainUser = "velmora-desktop";

// The plain user a compositor runs as: this process's own unless it is
// root's, else kPlainUser, made when missing. False with the reason.
bool PlainUser(uid_t* uid, gid_t* gid, std::string* failure) {
    // Only root can change user, so otherwise the ids stay the test's own, and Spawn, finding them
    // equal to its own, skips the change of user.
    if (geteuid() != 0) {
        *uid = geteuid();
        *gid = getegid();
        return true;
    }
    passwd* user = getpwnam(kPlainUser);
    if (!user) {
        std::string command = std::string(
                                  "useradd --system --no-create-home --home-dir /nonexistent "
                                  "--shell /usr/sbin/nologin ") +
                              kPlainUser + " >/dev/null 2>&1";
        if (system(command.c_str()) != 0) {
            *failure = std::string("no plain user to run the compositor: useradd ") + kPlainUser + " failed";
            return false;
        }
        // Looked up again, since the first lookup gave null: the ids exist only now that useradd
        // has made the account.
        user = getpwnam(kPlainUser);
    }
    if (!user) {
        *failure = std::string("no plain user ") + kPlainUser;
        return false;
    }
    *uid = user->pw_uid;
    *gid = user->pw_gid;
    return true;
}

// Starts `argv` with `environment` only, as uid/gid when they aren't this
// process's, in a process group of its own, its output in `log`. It goes with
// the test, however the test ends.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
            uid_t uid, gid_t gid, const std::string& log, int inFd = -1, int outFd = -1) {
    pid_t pid = fork();
    // The parent leaves here with the child's pid, or with -1 when the fork failed. Everything
    // below runs in the child and ends in execvp or _exit.
    if (pid != 0) return pid;
    // The group's number is the child's pid, so EndGroup can signal -pid and reach what the
    // program starts in turn, such as the shell and mutter under dbus-run-session.
    setpgid(0, 0);
    // Opened before the change of user, so with the test's own rights. Appending keeps the output
    // of earlier tries when StartInput starts its helper again.
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = open("/dev/null", O_RDWR);
    // dup2's copies don't carry close-on-exec, so the pipe ends StartInput makes with O_CLOEXEC
    // stay open as 0 and 1, while their originals close at execvp.
    dup2(inFd >= 0 ? inFd : null, 0);
    dup2(outFd >= 0 ? outFd : logFd, 1);
    dup2(logFd, 2);
    if (uid != geteuid()) {
        // Groups first, the user last: once setuid has given up root, the process may no longer
        // change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    }
    // Set after the change of user, which clears it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Nothing of the test's environment passes to the program. execvp looks a bare name up in the
    // PATH set here, so each map given to Spawn has to carry one.
    clearenv();
    for (auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    // The pointers borrow argv's strings, which outlive them: they are needed only until execvp
    // replaces the process.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit rather than exit, so that the forked copy doesn't run the test's exit handlers or
    // flush its buffered output a second time.
    _exit(127);
}

// Asks the whole group to end, gives its leader three seconds, then kills the group. The pid must
// be a group leader's, as Spawn makes it, and a child not yet waited for.
void EndGroup(pid_t pid) {
    // -1 stands for "not running" and must not reach kill: negated it would be 1, the init
    // process, and a pid of 0 would signal the test's own group.
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    bool gone = WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(3));
    if (!gone) {
        kill(-pid, SIGKILL);
        // Blocks until the killed leader is reaped, so that no zombie is left.
        waitpid(pid, nullptr, 0);
    }
}

// The first entry of `folder` whose name starts with `prefix` and ends with
// `suffix`, and isn't a lock file; empty when there is none.
std::string FindEntry(const std::string& folder, const std::string& prefix, const std::string& suffix) {
    // With the error code, a folder that can't be opened gives an empty iteration instead of an
    // exception, and so the empty result.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        std::string name = entry.path().filename().string();
        // The length check keeps prefix and suffix from sharing characters, and the subtraction
        // below from wrapping. "sway-ipc.sock" has 13 characters; "sway-ipc." and ".sock" need 9 +
        // 5 = 14, so it is passed over although it starts and ends right.
        if (name.rfind(prefix, 0) != 0 || name.size() < suffix.size() + prefix.size()) continue;
        if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        // An empty suffix matches every ending, so a search for "wayland-" would otherwise take
        // "wayland-1.lock" as readily as the socket "wayland-1".
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) continue;
        return name;
    }
    return "";
}

// A file that isn't there yet reads as empty, which StartMutter's wait relies on while it polls
// for the bus address.
std::string ReadFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return "";
    std::string text = ReadAll(f);
    fclose(f);
    return text;
}

// Enough of JSON for sway's window tree.
struct Json {
    enum Kind { null, boolean, number, string, array, object } kind = null;
    bool truth = false;
    double value = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    // The first of several members with the same name wins; anything but an object has none and
    // gives null. The pointer leads into this value and holds only while it is neither changed nor
    // destroyed.
    const Json* Member(const std::string& name) const {
        for (const auto& m : members)
            if (m.first == name) return &m.second;
        return nullptr;
    }
    // Like Number and Truth below, gives a default both for a missing member and for one of
    // another kind: a window whose "name" is null gets an empty title.
    std::string Text(const std::string& name) const {
        const Json* m = Member(name);
        return m && m->kind == string ? m->text : "";
    }
    double Number(const std::string& name) const {
        const Json* m = Member(name);
        return m && m->kind == number ? m->value : 0;
    }
    bool Truth(const std::string& name) const {
        const Json* m = Member(name);
        return m && m->kind == boolean && m->truth;
    }
};

// A recursive reader with a single position, at_, which each step moves past what it has read.
// Read handles one value and calls itself through Items for nested ones; the first false ends the
// whole read and may leave the output half filled. The text is held by reference, so it must
// outlive the reader.
class JsonReader {
public:
    explicit JsonReader(const std::string& text) : s_(text) {}
    bool Read(Json* out) {
        Space();
        if (at_ >= s_.size()) return false;
        char c = s_[at_];
        if (c == '{') {
            out->kind = Json::object;
            return Items('}', [&] {
                Json key, value;
                Space();
                if (!String(&key.text) || !Expect(':') || !Read(&value)) return false;
                out->members.emplace_back(key.text, std::move(value));
                return true;
            });
        }
        if (c == '[') {
            out->kind = Json::array;
            return Items(']', [&] {
                Json value;
                if (!Read(&value)) return false;
                out->items.push_back(std::move(value));
                return true;
            });
        }
        if (c == '"') {
            out->kind = Json::string;
            return String(&out->text);
        }
        // compare stops at the end of the text, so a shorter remainder is merely unequal. The
        // comma expressions set the value, step past the word and return true.
        if (s_.compare(at_, 4, "true") == 0)
            return out->kind = Json::boolean, out->truth = true, at_ += 4, true;
        if (s_.compare(at_, 5, "false") == 0) return out->kind = Json::boolean, at_ += 5, true;
        // The kind needs no setting: each Json handed to Read is new, and null is its default.
        if (s_.compare(at_, 4, "null") == 0) return at_ += 4, true;
        // Whatever is left must be a number. strtod leaves `end` where it began when it can't read
        // one, which makes this an error.
        char* end = nullptr;
        out->value = strtod(s_.c_str() + at_, &end);
        if (end == s_.c_str() + at_) return false;
        out->kind = Json::number;
        at_ = (size_t)(end - s_.c_str());
        return true;
    }

private:
    // The items of an object or array after its opening bracket, up to
    // `close`, each read by `readOne`.
    template <typename ReadOne>
    bool Items(char close, const ReadOne& readOne) {
        // Steps over the opening bracket that Read only looked at. An empty object or array ends
        // right after it, before readOne is asked for an item.
        at_++;
        Space();
        if (Peek(close)) return ++at_, true;
        for (;;) {
            if (!readOne()) return false;
            Space();
            // After an item comes a comma or the closing bracket: in "[1,2]" the comma after 1
            // leads to another round, and after 2 Expect takes the "]".
            if (!Peek(',')) return Expect(close);
            at_++;
        }
    }

    void Space() {
        while (at_ < s_.size() && isspace((unsigned char)s_[at_])) at_++;
    }
    bool Peek(char c) const { return at_ < s_.size() && s_[at_] == c; }
    bool Expect(char c) {
        Space();
        if (!Peek(c)) return false;
        at_++;
        return true;
    }
    bool String(std::string* out) {
        if (!Peek('"')) return false;
        at_++;
        while (at_ < s_.size() && s_[at_] != '"') {
            char c = s_[at_++];
            if (c == '\\' && at_ < s_.size()) {
                char e = s_[at_++];
                if (e == 'u') {
                    // Titles here are ASCII; anything else stands as '?'.
                    unsigned code = (unsigned)strtoul(s_.substr(at_, 4).c_str(), nullptr, 16);
                    // This may step past the end when the text stops inside the escape. The loop
                    // and Peek check the position first, so the string then fails for want of its
                    // closing quote.
                    at_ += 4;
                    out->push_back(code < 0x80 ? (char)code : '?');
                    continue;
                }
                // Other escaped characters stand for themselves, which is right for the quote, the
                // backslash and the slash.
                c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
            }
            out->push_back(c);
        }
        return Expect('"');
    }
    const std::string& s_;
    size_t at_ = 0;
};

// Walks the tree depth first, tiled children before floating ones, and appends to the list without
// clearing it. Nodes without a "pid", such as outputs and workspaces, add no window but are still
// searched for children.
void CollectViews(const Json& node, std::vector<WaylandWindow>* windows) {
    if (node.Member("pid") && (node.Text("type") == "con" || node.Text("type") == "floating_con")) {
        WaylandWindow w;
        w.title = node.Text("name");
        if (const Json* rect = node.Member("rect")) {
            w.x = (int)rect->Number("x");
            w.y = (int)rect->Number("y");
            w.width = (int)rect->Number("width");
            w.height = (int)rect->Number("height");
        }
        w.fullScreen = node.Number("fullscreen_mode") != 0;
        w.visible = node.Truth("visible");
        w.focused = node.Truth("focused");
        windows->push_back(w);
    }
    for (const char* children : {"nodes", "floating_nodes"})
        if (const Json* list = node.Member(children))
            for (const Json& child : list->items) CollectViews(child, windows);
}

// X keysyms of the keys the tests press, for mutter's remote desktop.
unsigned Keysym(const std::string& key) {
    // The same key has different numbers here and in EvdevCode, so the two tables can't stand in
    // for each other. In both, 0 means an unknown key, which Key refuses; a key added to one table
    // needs its entry in the other to work with both compositors.
    if (key == "Return") return 0xff0d;
    if (key == "Escape") return 0xff1b;
    return 0;
}

// Their evdev codes, for sway's virtual keyboard.
unsigned EvdevCode(const std::string& key) {
    if (key == "Return") return 28;
    if (key == "Escape") return 1;
    return 0;
}

// The left pointer button's evdev code, as mutter's remote desktop takes it.
constexpr int kLeftButton = 0x110;

}  // namespace

const char* CompositorProgram(Compositor compositor) {
    return compositor == Compositor::sway ? "sway" : "mutter";
}

// Each early return leaves started_ false and the reason in failure_. The destructor still runs on
// such an object, so every member has to hold a value it can clean up from.
WaylandServer::WaylandServer(Compositor compositor, int width, int height)
    : compositor_(compositor), width_(width), height_(height) {
    if (!PlainUser(&uid_, &gid_, &failure_)) return;
    // Its own runtime folder, which only its user may enter, as a session's
    // is; in the system's temporary folder, since the test's own (TMPDIR)
    // may be closed to other users.
    std::string folder = "/tmp/velmora-wayland-XXXXXX";
    // mkdtemp writes the real name over the X's in the string itself. folder_ is set only after it
    // succeeds, so the destructor removes nothing but a folder made here.
    if (!mkdtemp(folder.data())) {
        failure_ = "no runtime folder";
        return;
    }
    folder_ = folder;
    if (chown(folder_.c_str(), uid_, gid_) != 0 || chmod(folder_.c_str(), 0700) != 0) {
        failure_ = "the runtime folder can't be given to the plain user";
        return;
    }
    started_ = compositor == Compositor::sway ? StartSway() : StartMutter();
}

WaylandServer::~WaylandServer() {
    // Closing its input lets the helper finish by itself: the virtual keyboard's loop ends at end
    // of file. The helper goes before the compositor it is connected to, and the folder last,
    // since both use it.
    if (inputTo_) fclose(inputTo_);
    if (inputFrom_) fclose(inputFrom_);
    EndGroup(inputPid_);
    EndGroup(pid_);
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool WaylandServer::StartSway() {
    std::string config = folder_ + "/sway.config";
    FILE* f = fopen(config.c_str(), "w");
    if (!f) return failure_ = "sway's configuration can't be written", false;
    // sway as it comes, but with no X server beside it and the output's size.
    fprintf(f, "xwayland disable\noutput * resolution %dx%d\n", width_, height_);
    // Closing also flushes the text, so the file is complete before sway is started to read it.
    fclose(f);
    chown(config.c_str(), uid_, gid_);
    std::map<std::string, std::string> environment = {
        {"HOME", folder_},
        {"XDG_RUNTIME_DIR", folder_},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"WLR_BACKENDS", "headless"},
        {"WLR_LIBINPUT_NO_DEVICES", "1"},
        // Drawn on the CPU: there is no GPU behind a headless output.
        {"WLR_RENDERER", "pixman"},
    };
    pid_ = Spawn({"sway", "-c", config}, environment, uid_, gid_, folder_ + "/compositor.log");
    bool ended = false;
    bool up = WaitFor(
        [&] {
            // An early end also stops the wait, so a sway that fails at once is reported without
            // waiting out kStartLimit; `ended` tells the two cases apart afterwards.
            ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (ended) return true;
            display_ = FindEntry(folder_, "wayland-", "");
            std::string socket = FindEntry(folder_, "sway-ipc.", ".sock");
            if (display_.empty() || socket.empty()) return false;
            // Must be set before Run, which passes it to swaymsg as SWAYSOCK. The sockets alone
            // don't suffice: sway counts as up once it also reports an active output.
            swaySocket_ = folder_ + "/" + socket;
            return Run("swaymsg -t get_outputs").find("\"active\": true") != std::string::npos;
        },
        kStartLimit);
    if (ended || !up) {
        // The wait has already reaped it, and its number may be given to another process, so the
        // destructor must not signal it.
        if (ended) pid_ = -1;
        std::string log = ReadFile(folder_ + "/compositor.log");
        // Only the log's last 600 characters go into the message: a log of 1000 is cut from
        // position 400, a shorter one is given whole.
        failure_ = std::string("sway did not start") + (ended ? " (it ended)" : "") + ": " +
                   log.substr(log.size() > 600 ? log.size() - 600 : 0);
        return false;
    }
    // Keys through one virtual keyboard held for as long as sway runs
    // (velmora-virtual-keyboard tells why).
    std::map<std::string, std::string> client = Environment();
    // Environment() carries no PATH, and Spawn clears the test's own. The ids passed next are the
    // test's, so this helper runs without a change of user.
    client["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    if (!StartInput({VELMORA_VIRTUAL_KEYBOARD}, client, geteuid(), getegid())) return false;
    return WaitFor(
               [&] { return Run("swaymsg -t get_seats").find("\"capabilities\": 0") == std::string::npos; },
               kStartLimit) ||
           (failure_ = "sway's seat got no keyboard", false);
}

bool WaylandServer::StartMutter() {
    std::map<std::string, std::string> environment = {
        {"HOME", folder_},
        {"XDG_RUNTIME_DIR", folder_},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
    };
    std::string size = std::to_string(width_) + "x" + std::to_string(height_);
    std::string busFile = folder_ + "/bus";
    // mutter with a session bus of its own, whose address is kept for its
    // remote desktop service.
    std::string script = "echo \"$DBUS_SESSION_BUS_ADDRESS\" > " + busFile +
                         " && exec mutter --headless --wayland --no-x11 --virtual-monitor " + size;
    // pid_ is dbus-run-session's. The shell runs inside the new bus session, writes the address
    // down and then becomes mutter through exec, so ending the group ends all of them.
    pid_ = Spawn({"dbus-run-session", "--", "sh", "-c", script}, environment, uid_, gid_,
                 folder_ + "/compositor.log");
    bool ended = false;
    bool up = WaitFor(
        [&] {
            ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (ended) return true;
            display_ = FindEntry(folder_, "wayland-", "");
            // Empty until the shell has written the file. The newline that echo adds must go,
            // since the address is later passed on as an environment variable.
            bus_ = Trimmed(ReadFile(busFile));
            return !display_.empty() && !bus_.empty();
        },
        kStartLimit);
    if (ended || !up) {
        if (ended) pid_ = -1;
        std::string log = ReadFile(folder_ + "/compositor.log");
        failure_ = std::string("mutter did not start") + (ended ? " (it ended)" : "") + ": " +
                   log.substr(log.size() > 600 ? log.size() - 600 : 0);
        return false;
    }
    // Keys and clicks through its remote desktop service, as its user.
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus_;
    return StartInput({VELMORA_REMOTE_INPUT}, environment, uid_, gid_);
}

// Each try makes two pipes, starts the helper on them and waits for its first line. On "ready" the
// streams and inputPid_ stay for RemoteInput and the destructor; otherwise all three are undone
// before the next try.
bool WaylandServer::StartInput(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& environment, uid_t uid, gid_t gid) {
    // The service it talks to may come after the Wayland socket: started
    // again until it is ready.
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int toChild[2], fromChild[2];
        // Close-on-exec keeps the helper from inheriting the test's ends: with a copy of
        // toChild[1] of its own, it would never see its input end.
        if (pipe2(toChild, O_CLOEXEC) != 0) break;
        if (pipe2(fromChild, O_CLOEXEC) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            break;
        }
        inputPid_ = Spawn(argv, environment, uid, gid, folder_ + "/input.log", toChild[0], fromChild[1]);
        // The test must give up the helper's ends. If it kept fromChild[1], fgets below would wait
        // for ever on a helper that ended without a word, instead of meeting end of file.
        close(toChild[0]);
        close(fromChild[1]);
        inputTo_ = fdopen(toChild[1], "w");
        inputFrom_ = fdopen(fromChild[0], "r");
        char line[256] = {};
        if (inputFrom_ && fgets(line, sizeof line, inputFrom_) && strncmp(line, "ready", 5) == 0) return true;
        // Keeps the helper's "error ..." line for the failure message. The buffer starts zeroed,
        // so a helper that said nothing leaves an empty answer.
        answer = Trimmed(line);
        if (inputTo_) fclose(inputTo_);
        if (inputFrom_) fclose(inputFrom_);
        inputTo_ = inputFrom_ = nullptr;
        EndGroup(inputPid_);
        // EndGroup has reaped it; -1 makes the destructor's own call do nothing.
        inputPid_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    failure_ = argv[0] + " did not start: " + answer;
    return false;
}

std::map<std::string, std::string> WaylandServer::Environment() const {
    return {{"WAYLAND_DISPLAY", display_},
            {"XDG_RUNTIME_DIR", folder_},
            {"SDL_VIDEODRIVER", "wayland"},
            {"DISPLAY", ""}};
}

std::string WaylandServer::Run(const std::string& command) const {
    // For every command of the line.
    std::string prefix = "export WAYLAND_DISPLAY=" + display_ + " XDG_RUNTIME_DIR=" + folder_;
    if (!swaySocket_.empty()) prefix += " SWAYSOCK=" + swaySocket_;
    // The parentheses make the redirection cover the whole command line, so the error output of
    // each part of a chain like Click's is dropped.
    FILE* pipe = popen((prefix + "; (" + command + ") 2>/dev/null").c_str(), "r");
    if (!pipe) return "";
    std::string out = ReadAll(pipe);
    pclose(pipe);
    return out;
}

bool WaylandServer::Windows(std::vector<WaylandWindow>* windows) const {
    if (compositor_ != Compositor::sway) return false;
    std::string tree = Run("swaymsg -r -t get_tree");
    Json root;
    if (!JsonReader(tree).Read(&root)) return false;
    // Cleared only once the tree has been read, so a failure leaves the caller's list as it was.
    windows->clear();
    CollectViews(root, windows);
    return true;
}

// The title must match exactly; of several windows with it, the first in CollectViews' order is
// given. On false, *window is untouched.
bool WaylandServer::FindWindow(const std::string& title, WaylandWindow* window) const {
    std::vector<WaylandWindow> windows;
    if (!Windows(&windows)) return false;
    for (const WaylandWindow& w : windows)
        if (w.title == title) return *window = w, true;
    return false;
}

bool WaylandServer::Shoot(Screenshot* shot) const {
    if (compositor_ != Compositor::sway) return false;
    std::string prefix = "WAYLAND_DISPLAY=" + display_ + " XDG_RUNTIME_DIR=" + folder_;
    FILE* pipe = popen((prefix + " grim -t ppm - 2>/dev/null").c_str(), "r");
    if (!pipe) return false;
    std::string data = ReadAll(pipe);
    // grim's exit status is checked before its output is parsed, so the picture of a failed run
    // isn't used.
    if (pclose(pipe) != 0) return false;
    return ReadPpm(data, shot);
}

// sway is given the absolute position, and a "false" in any of swaymsg's replies counts as
// failure. mutter takes relative moves, so the pointer is first pushed far beyond the corner,
// where the output's edge stops it. Click(300, 200) then sends "move 300 200" and "button 272"
// (0x110); a command that isn't answered "ok" stops the rest.
bool WaylandServer::Click(int x, int y) {
    if (compositor_ == Compositor::sway) {
        std::string at = std::to_string(x) + " " + std::to_string(y);
        return Run("swaymsg seat - cursor set " + at +
                   " && swaymsg seat - cursor press button1 && "
                   "swaymsg seat - cursor release button1")
                   .find("false") == std::string::npos;
    }
    // From wherever the pointer is to the top left corner, then on.
    return RemoteInput("move -100000 -100000") &&
           RemoteInput("move " + std::to_string(x) + " " + std::to_string(y)) &&
           RemoteInput("button " + std::to_string(kLeftButton));
}

// "Return" goes out as "key 28" to sway's helper and as "key 65293" (0xff0d) to mutter's. A name
// missing from the tables gives false, and nothing is sent.
bool WaylandServer::Key(const std::string& key) {
    if (compositor_ == Compositor::sway) {
        unsigned code = EvdevCode(key);
        return code && RemoteInput("key " + std::to_string(code));
    }
    unsigned keysym = Keysym(key);
    return keysym && RemoteInput("key " + std::to_string(keysym));
}

// One command, one answer line: reading the answer here keeps the two in step, so the next call
// doesn't take an old reply for its own. The virtual keyboard answers only after its round trips,
// so by then the compositor has handled the key's press and release.
bool WaylandServer::RemoteInput(const std::string& command) {
    if (!inputTo_ || !inputFrom_) return false;
    fprintf(inputTo_, "%s\n", command.c_str());
    // The stream to a pipe is buffered: without the flush the command would stay here while fgets
    // waits for its answer.
    fflush(inputTo_);
    char line[256];
    return fgets(line, sizeof line, inputFrom_) && strncmp(line, "ok", 2) == 0;
}

}  // namespace desktop
