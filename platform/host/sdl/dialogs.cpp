// The SDL host's dialogs: SDL message boxes (from any thread; SDL shows each
// in a box of its own) and GTK 3's file chooser with the request's filters,
// matched case-insensitively. When GTK can't open a display, or a box can't
// be shown, the headless dialogs take over.
// The layer's own header first: GTK's headers keep its TRUE and FALSE.
#include <windows.h>
#include <gtk/gtk.h>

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

// While the chooser runs, SDL's events aren't pumped, so a quit request (the
// desktop's Ctrl-C or SIGTERM, which SDL turns into SDL_QUIT when pumped)
// would wait for the user to close the dialog. Look for one now and then,
// and cancel the dialog when there is one; the quit stays queued.
gboolean CancelOnQuit(gpointer dialog) {
    SDL_PumpEvents();
    SDL_Event event;
    if (SDL_PeepEvents(&event, 1, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT) > 0)
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return G_SOURCE_CONTINUE;
}
constexpr guint kQuitCheckMs = 100;  // how soon a quit request closes the chooser

void SettleGtk() {
    while (gtk_events_pending()) gtk_main_iteration();
}

class SdlDialogs : public HostDialogs {
public:
    explicit SdlDialogs(HostDialogs* fallback) : fallback_(fallback) {}

    int MessageBox(const std::string& text, const std::string& caption, unsigned style) override {
        std::vector<Button> buttons = ButtonsFor(style);
        std::vector<SDL_MessageBoxButtonData> data;
        for (size_t i = 0; i < buttons.size(); i++) {
            Uint32 flags = 0;
            if (i == 0) flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
            if (i + 1 == buttons.size()) flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
            data.push_back({flags, buttons[i].id, buttons[i].text});
        }
        Uint32 kind = SDL_MESSAGEBOX_INFORMATION;
        unsigned icon = style & MB_ICONMASK;
        if (icon == MB_ICONERROR) kind = SDL_MESSAGEBOX_ERROR;
        if (icon == MB_ICONWARNING) kind = SDL_MESSAGEBOX_WARNING;
        SDL_MessageBoxData box = {};
        box.flags = kind | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
        box.title = caption.c_str();
        box.message = text.c_str();
        box.numbuttons = (int)data.size();
        box.buttons = data.data();
        int pressed = -1;
        if (SDL_ShowMessageBox(&box, &pressed) != 0) {
            WARN("host", "SDL_ShowMessageBox: %s", SDL_GetError());
            return fallback_->MessageBox(text, caption, style);
        }
        // Closing the box without a button counts as its escape button.
        return pressed < 0 ? buttons.back().id : pressed;
    }

    DialogResult OpenFile(const OpenFileRequest& request, std::string* path) override {
        if (!gtkTried_) {
            gtkTried_ = true;
            // Without a session bus the chooser can't save its settings;
            // keep them in memory instead of warning on every change.
            if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) g_setenv("GSETTINGS_BACKEND", "memory", FALSE);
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
        if (!request.initialPath.empty()) {
            if (g_file_test(request.initialPath.c_str(), G_FILE_TEST_IS_DIR))
                gtk_file_chooser_set_current_folder(chooser, request.initialPath.c_str());
            else
                gtk_file_chooser_set_filename(chooser, request.initialPath.c_str());
        }
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        DialogResult result = DialogResult::cancelled;
        guint quitCheck = g_timeout_add(kQuitCheckMs, CancelOnQuit, dialog);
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
        // Without a window manager nothing repaints what the chooser covered.
        SdlPaintWindowBackground();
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
