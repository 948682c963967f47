// velmora-box: shows one message box and prints the pressed button's id.
// The SDL host starts it (beside the running program) for every box, so that
// a box from any thread is a fresh single-threaded process of its own: SDL's
// own box would fork the whole multi-threaded player to draw it.
//
//   velmora-box [--parent x11:WINDOW|wayland:HANDLE] information|warning|error TITLE TEXT ID LABEL [ID
//   LABEL]...
//
// The box belongs to the player's window where one is named: on X11 it is
// transient for that window (which every window manager keeps it above,
// also in full screen), on Wayland it is the window's child through the
// compositor's handle for it (xdg-foreign). SDL draws the box on X11; on
// Wayland, where SDL would leave it to another program, GTK draws it.
// The first button is the Return key's, the last one the Escape key's (and
// closing the box counts as it). Exit code 0 once the id is printed; 1 when
// no box can be shown, with the reason on standard error; 2 on bad usage.
#include <SDL.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

struct Box {
    const char* kind;  // information, warning, error
    const char* title;
    const char* text;
    std::vector<int> ids;
    std::vector<const char*> labels;
};

// With VELMORA_DEBUG set, the box tells on standard error whether the
// compositor has given it the keyboard: a compositor's windows can be seen
// from no other client.
gboolean TellState(GtkWidget*, GdkEventWindowState* event, gpointer) {
    if (event->changed_mask & GDK_WINDOW_STATE_FOCUSED)
        fprintf(stderr, "velmora-box: the box %s the keyboard\n",
                event->new_window_state & GDK_WINDOW_STATE_FOCUSED ? "has" : "has lost");
    return FALSE;
}

// The box through GTK, on Wayland. Prints the button's id; false when GTK
// can't open the display.
bool ShowWithGtk(const Box& box, const std::string& parentHandle) {
    gdk_set_allowed_backends("wayland");
    // Without a session bus GTK can't save its settings; keep them in
    // memory instead of warning.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) g_setenv("GSETTINGS_BACKEND", "memory", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) {
        fprintf(stderr, "velmora-box: GTK can't open the Wayland display\n");
        return false;
    }
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (strcmp(box.kind, "warning") == 0) type = GTK_MESSAGE_WARNING;
    if (strcmp(box.kind, "error") == 0) type = GTK_MESSAGE_ERROR;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", box.text);
    gtk_window_set_title(GTK_WINDOW(dialog), box.title);
    for (size_t i = 0; i < box.labels.size(); i++)
        gtk_dialog_add_button(GTK_DIALOG(dialog), box.labels[i], (int)i);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    if (GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0))
        gtk_widget_grab_focus(first);
    gtk_widget_realize(dialog);
#ifdef GDK_WINDOWING_WAYLAND
    if (!parentHandle.empty() && GDK_IS_WAYLAND_WINDOW(gtk_widget_get_window(dialog)) &&
        !gdk_wayland_window_set_transient_for_exported(gtk_widget_get_window(dialog),
                                                       const_cast<char*>(parentHandle.c_str())))
        fprintf(stderr, "velmora-box: the compositor takes no parent for the box\n");
#endif
    if (g_getenv("VELMORA_DEBUG"))
        g_signal_connect(dialog, "window-state-event", G_CALLBACK(TellState), nullptr);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    // Closing the box without a button counts as its escape button.
    int id = response >= 0 && (size_t)response < box.ids.size() ? box.ids[(size_t)response] : box.ids.back();
    printf("%d\n", id);
    return true;
}

// The box through SDL, transient for the X window `parent` when it is not 0.
// Prints the button's id; false when SDL shows no box.
bool ShowWithSdl(const Box& box, unsigned long parent) {
    Uint32 kind = SDL_MESSAGEBOX_INFORMATION;
    if (strcmp(box.kind, "warning") == 0) kind = SDL_MESSAGEBOX_WARNING;
    if (strcmp(box.kind, "error") == 0) kind = SDL_MESSAGEBOX_ERROR;
    std::vector<SDL_MessageBoxButtonData> buttons;
    for (size_t i = 0; i < box.ids.size(); i++) buttons.push_back({0, box.ids[i], box.labels[i]});
    buttons.front().flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
    buttons.back().flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;

    SDL_MessageBoxData data = {};
    data.flags = kind | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
    data.title = box.title;
    data.message = box.text;
    data.numbuttons = (int)buttons.size();
    data.buttons = buttons.data();
    // SDL makes its box transient for the window it is given; the player's
    // window, another client's, is given to it as a foreign one, which SDL
    // only reads.
    SDL_Window* owner = nullptr;
    if (parent) {
        owner = SDL_CreateWindowFrom(reinterpret_cast<void*>(parent));
        if (!owner) fprintf(stderr, "velmora-box: window 0x%lx: %s\n", parent, SDL_GetError());
    }
    data.window = owner;
    int pressed = -1;
    int failed = SDL_ShowMessageBox(&data, &pressed);
    if (owner) SDL_DestroyWindow(owner);
    if (failed != 0) {
        fprintf(stderr, "velmora-box: %s\n", SDL_GetError());
        return false;
    }
    printf("%d\n", pressed < 0 ? buttons.back().buttonid : pressed);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __SANITIZE_ADDRESS__
    // The X and GTK libraries keep what the box allocated; this process ends with it.
    __lsan_disable();
#endif
    std::string parent;
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--parent") == 0) {
        parent = argv[2];
        first = 3;
    }
    if (argc - first < 5 || (argc - first - 3) % 2 != 0) {
        fprintf(
            stderr,
            "usage: velmora-box [--parent x11:WINDOW|wayland:HANDLE] information|warning|error TITLE TEXT ID "
            "LABEL [ID LABEL]...\n");
        return 2;
    }
    Box box;
    box.kind = argv[first];
    box.title = argv[first + 1];
    box.text = argv[first + 2];
    for (int i = first + 3; i + 1 < argc; i += 2) {
        box.ids.push_back(atoi(argv[i]));
        box.labels.push_back(argv[i + 1]);
    }

    bool shown;
    if (parent.rfind("wayland:", 0) == 0) {
        shown = ShowWithGtk(box, parent.substr(8));
    } else {
        // With its video started, SDL draws the box for the display it found
        // (X11 or Wayland) instead of trying each one in turn.
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) fprintf(stderr, "velmora-box: %s\n", SDL_GetError());
        const char* driver = SDL_GetCurrentVideoDriver();
        if (driver && strcmp(driver, "wayland") == 0) {
            SDL_Quit();
            shown = ShowWithGtk(box, "");
        } else {
            unsigned long window =
                parent.rfind("x11:", 0) == 0 ? strtoul(parent.c_str() + 4, nullptr, 16) : 0;
            shown = ShowWithSdl(box, window);
            SDL_Quit();
        }
    }
    if (!shown) return 1;
    return fflush(stdout) == 0 ? 0 : 1;
}
