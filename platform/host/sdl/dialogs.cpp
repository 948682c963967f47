// The SDL host's dialogs: message boxes and GTK 3's file chooser with the
// request's filters, matched case-insensitively, both the main window's
// children (window_parent.cpp). A box may come from any
// thread; it is shown by velmora-box (box/box_main.cpp), a helper program
// beside the running one, started afresh for each box: SDL's own box forks the
// calling process, and a fork of this many-threaded process may find a lock
// held for ever by a thread the copy does not have. When GTK can't open a
// display, or a box can't be shown, the headless dialogs take over.
// The layer's own header first: GTK's headers keep its TRUE and FALSE.
#include <windows.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/file_filter.h"
#include "host/headless/headless_host.h"
#include "host/sdl/sdl_host.h"
#include "support/trace.h"

namespace host {
namespace {

struct Button {
    int id;
    const char* text;
};

// The buttons of each MB_* type, the default one first.
std::vector<Button> ButtonsFor(unsigned style) {
    switch (style & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
        case MB_ABORTRETRYIGNORE:
            return {{IDABORT, "Abort"}, {IDRETRY, "Retry"}, {IDIGNORE, "Ignore"}};
        case MB_YESNOCANCEL:
            return {{IDYES, "Yes"}, {IDNO, "No"}, {IDCANCEL, "Cancel"}};
        case MB_YESNO:
            return {{IDYES, "Yes"}, {IDNO, "No"}};
        case MB_RETRYCANCEL:
            return {{IDRETRY, "Retry"}, {IDCANCEL, "Cancel"}};
        default:
            return {{IDOK, "OK"}};
    }
}

// The box helper's file name. It is looked for beside the running program,
// where the build puts it, then in the installed program's private folder
// (VELMORA_BOX_FOLDER, relative to the folder of the program: the installed
// tree may be moved or staged under any root).
constexpr const char* kBoxProgram = "velmora-box";

const std::string& BoxProgram() {
    static const std::string path = [] {
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string dir = n > 0 ? std::string(self, (size_t)n) : std::string();
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
        std::string beside = dir + "/" + kBoxProgram;
        std::string installed = dir + "/" VELMORA_BOX_FOLDER "/" + kBoxProgram;
        if (access(beside.c_str(), X_OK) != 0 && access(installed.c_str(), X_OK) == 0) return installed;
        return beside;
    }();
    return path;
}

// How often the window thread paints the main window while it waits for a
// box or the file chooser.
constexpr int kPaintEveryMs = 20;

// What RunBoxProgram saw of the box.
enum class BoxOutcome {
    answered,  // a button was pressed (or the box closed): its id is given
    ended,     // the session ends (SdlTerminating): the box was taken down
    unshown,   // the helper could not be started or showed no box
};

// Runs the box helper with `args` (args[0] is its path) and reads the id of the
// pressed button from its standard output. The calling thread waits until the
// box is closed, or until the session ends, which takes the box down.
BoxOutcome RunBoxProgram(const std::vector<std::string>& args, int* pressed) {
    if (SdlTerminating()) return BoxOutcome::ended;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        WARN("host", "box: pipe: %s", strerror(errno));
        return BoxOutcome::unshown;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Nothing of this process's open files (the X connection among them) is
    // the helper's business.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The helper in a process group of its own, so that the box can be
    // taken down whole: SDL draws its box in a copy of the helper that it
    // forks, which holds the answer's pipe too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    // posix_spawn starts the program without copying this process: no other
    // thread's lock can be caught half-way.
    int failed = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out[1]);
    if (failed) {
        close(out[0]);
        WARN("host", "box: can't start %s: %s", argv[0], strerror(failed));
        return BoxOutcome::unshown;
    }
    // On the window thread nothing else paints the main window while the box
    // is up: what the box (or a window manager's frame round it) leaves of it
    // is painted here until the box has answered.
    // On any thread the end of the session is looked for as often.
    bool paints = SdlOnWindowThread();
    bool ended = false;
    std::string answer;
    char buffer[64];
    for (;;) {
        pollfd p = {out[0], POLLIN, 0};
        int ready = poll(&p, 1, kPaintEveryMs);
        if (paints) SdlHandleWindowEvents();
        if (!ended && SdlTerminating()) {
            ended = true;
            kill(-pid, SIGKILL);
        }
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            answer.append(buffer, (size_t)n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    char* end = nullptr;
    long id = strtol(answer.c_str(), &end, 10);
    bool answered = !answer.empty() && end != answer.c_str() && *end == '\n';
    if (ended && !answered) {
        TRACE("host", "box: taken down, the session ends");
        return BoxOutcome::ended;
    }
    if (!answered) {
        WARN("host", "box: %s showed no box (status 0x%x)", argv[0], status);
        return BoxOutcome::unshown;
    }
    *pressed = (int)id;
    return BoxOutcome::answered;
}

// The main window's name, split into its kind ("x11", "wayland") and the
// rest; false when it has none.
bool ParentOfDialogs(std::string* kind, std::string* rest) {
    std::string name = SdlWindowParent();
    size_t colon = name.find(':');
    if (colon == std::string::npos) return false;
    *kind = name.substr(0, colon);
    *rest = name.substr(colon + 1);
    return true;
}

// The chooser (a GTK window of this process, but on a display connection of
// GTK's own) made the main window's child, as the boxes are.
void MakeChildOfMainWindow(GtkWidget* dialog) {
    std::string kind, rest;
    if (!ParentOfDialogs(&kind, &rest)) return;
    gtk_widget_realize(dialog);
    GdkWindow* window = gtk_widget_get_window(dialog);
#ifdef GDK_WINDOWING_X11
    if (kind == "x11" && GDK_IS_X11_WINDOW(window)) {
        GdkWindow* parent = gdk_x11_window_foreign_new_for_display(
            gdk_window_get_display(window), (Window)strtoul(rest.c_str(), nullptr, 16));
        if (parent) {
            gdk_window_set_transient_for(window, parent);
            g_object_unref(parent);
        }
        return;
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (kind == "wayland" && GDK_IS_WAYLAND_WINDOW(window) &&
        !gdk_wayland_window_set_transient_for_exported(window, const_cast<char*>(rest.c_str())))
        WARN("host", "the compositor takes no parent for the file dialog");
#endif
}

gboolean MatchesFilter(const GtkFileFilterInfo* info, gpointer patterns) {
    const char* name = info->display_name;
    std::string base;
    if (!name && info->filename) {
        base = info->filename;
        size_t slash = base.rfind('/');
        if (slash != std::string::npos) base = base.substr(slash + 1);
        name = base.c_str();
    }
    return name && FileFilterMatches(*static_cast<std::string*>(patterns), name);
}

void DeletePatterns(gpointer patterns) {
    delete static_cast<std::string*>(patterns);
}

// While the chooser runs, the window thread's wait for events doesn't, so a
// quit request (SDL_QUIT from the desktop, or the session's end: SIGTERM,
// SIGHUP, Ctrl-C) would wait for the user to close the dialog. Look for one
// now and then, and cancel the dialog when there is one; the quit stays for
// that wait to take. The main window is painted meanwhile where the chooser
// moves off it.
gboolean CancelOnQuit(gpointer dialog) {
    SdlHandleWindowEvents();
    SDL_Event event;
    if (SdlTerminating() || SDL_PeepEvents(&event, 1, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT) > 0)
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return G_SOURCE_CONTINUE;
}

// The chooser's share of the desktop at most, in each direction: GTK's own
// size for it can be larger than a small desktop.
constexpr double kLargestDesktopShare = 0.9;

// Keeps the chooser inside the desktop's work area and centred on it; GTK
// places and sizes the window itself, so this holds without a window manager.
void FitOnDesktop(GtkWindow* window) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    GdkGeometry hints = {};
    hints.max_width = (int)(area.width * kLargestDesktopShare);
    hints.max_height = (int)(area.height * kLargestDesktopShare);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MAX_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
}

// A window manager gives a new dialog the keyboard; without one the main
// window keeps it, and a name typed into the chooser would go there.
gboolean FocusWhenMapped(GtkWidget* widget, GdkEvent* event, gpointer) {
    TRACE("host", "GTK file dialog shown");
    gdk_window_focus(gtk_widget_get_window(widget), gdk_event_get_time(event));
    return FALSE;
}

void SettleGtk() {
    while (gtk_events_pending()) gtk_main_iteration();
}

class SdlDialogs : public HostDialogs {
public:
    explicit SdlDialogs(HostDialogs* fallback) : fallback_(fallback) {}

    int MessageBox(const std::string& text, const std::string& caption, unsigned style) override {
        std::vector<Button> buttons = ButtonsFor(style);
        const char* kind = "information";
        unsigned icon = style & MB_ICONMASK;
        if (icon == MB_ICONERROR) kind = "error";
        if (icon == MB_ICONWARNING) kind = "warning";
        std::vector<std::string> args = {BoxProgram()};
        std::string parent = SdlWindowParent();
        if (!parent.empty()) {
            args.push_back("--parent");
            args.push_back(parent);
        }
        args.insert(args.end(), {kind, caption, text});
        for (const Button& b : buttons) {
            args.push_back(std::to_string(b.id));
            args.push_back(b.text);
        }
        int pressed = 0;
        BoxOutcome outcome = RunBoxProgram(args, &pressed);
        // The session's end closes the box as its default button would.
        if (outcome == BoxOutcome::ended) return buttons.front().id;
        if (outcome == BoxOutcome::unshown) return fallback_->MessageBox(text, caption, style);
        for (const Button& b : buttons)
            if (b.id == pressed) return pressed;
        WARN("host", "%s answered %d, not a button of the box", kBoxProgram, pressed);
        return buttons.back().id;
    }

    DialogResult OpenFile(const OpenFileRequest& request, std::string* path) override {
        if (!gtkTried_) {
            gtkTried_ = true;
            // Without a session bus the chooser can't save its settings;
            // keep them in memory instead of warning on every change.
            if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) g_setenv("GSETTINGS_BACKEND", "memory", FALSE);
            // The display the main window is on, so that the chooser can be
            // its child.
            const char* driver = SDL_GetCurrentVideoDriver();
            if (driver && (strcmp(driver, "x11") == 0 || strcmp(driver, "wayland") == 0))
                gdk_set_allowed_backends(driver);
            gtkReady_ = gtk_init_check(nullptr, nullptr);
            if (!gtkReady_) WARN("host", "GTK can't open; the file dialog reads standard input");
        }
        if (!gtkReady_) return fallback_->OpenFile(request, path);

        GtkWidget* dialog =
            gtk_file_chooser_dialog_new("Open", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        int index = 1;
        for (const FileFilter& f : request.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            gtk_file_filter_add_custom(
                filter, GtkFileFilterFlags(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME),
                MatchesFilter, new std::string(f.pattern), DeletePatterns);
            gtk_file_chooser_add_filter(chooser, filter);
            if (index++ == request.filterIndex) gtk_file_chooser_set_filter(chooser, filter);
        }
        // As the platform's own dialog does, it starts in the current folder
        // when the program names none (GTK's own start would be its list of
        // recent files), and a relative name is taken from there.
        char* here = g_get_current_dir();
        if (request.initialPath.empty()) {
            gtk_file_chooser_set_current_folder(chooser, here);
        } else {
            char* initial = g_path_is_absolute(request.initialPath.c_str())
                                ? g_strdup(request.initialPath.c_str())
                                : g_build_filename(here, request.initialPath.c_str(), nullptr);
            if (g_file_test(initial, G_FILE_TEST_IS_DIR))
                gtk_file_chooser_set_current_folder(chooser, initial);
            else
                gtk_file_chooser_set_filename(chooser, initial);
            g_free(initial);
        }
        g_free(here);
        FitOnDesktop(GTK_WINDOW(dialog));
        g_signal_connect(dialog, "map-event", G_CALLBACK(FocusWhenMapped), nullptr);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        MakeChildOfMainWindow(dialog);
        DialogResult result = DialogResult::cancelled;
        guint quitCheck = g_timeout_add(kPaintEveryMs, CancelOnQuit, dialog);
        int response = gtk_dialog_run(GTK_DIALOG(dialog));
        g_source_remove(quitCheck);
        if (response == GTK_RESPONSE_ACCEPT) {
            if (char* chosen = gtk_file_chooser_get_filename(chooser)) {
                *path = chosen;
                g_free(chosen);
                result = DialogResult::chosen;
            }
        }
        gtk_widget_destroy(dialog);
        SettleGtk();
        // The chooser's window goes from the screen now: GTK's requests wait
        // in its own connection to the display, which nothing sends on while
        // a box (another program) is up, and the closed chooser would stay
        // drawn beside it.
        gdk_display_sync(gdk_display_get_default());
        // What the chooser covered; a window manager may take its frame away
        // later, which the next wait for events (or for a box) paints.
        SdlHandleWindowEvents();
        SdlScreenRepaint();
        return result;
    }

private:
    HostDialogs* fallback_;
    bool gtkTried_ = false;
    bool gtkReady_ = false;
};

}  // namespace

HostDialogs* CreateSdlDialogs(const HostOptions& options) {
    return new SdlDialogs(CreateHeadlessDialogs(options));
}

}  // namespace host
