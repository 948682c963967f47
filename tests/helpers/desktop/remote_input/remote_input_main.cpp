// velmora-remote-input: a user's keys and clicks for a mutter desktop, which
// takes input from no other client: through mutter's remote desktop service
// on the session bus (the one a remote desktop program uses). It holds one
// session open and reads commands, one a line, answering "ok" or "error ...":
//
//   key KEYSYM        press and release an X keysym (0xff0d: Return)
//   button CODE       press and release a pointer button (0x110: the left one)
//   move DX DY        move the pointer by DX, DY
//
// Run as the desktop's user, with its DBUS_SESSION_BUS_ADDRESS.
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";

bool Call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* args,
          GVariant** reply) {
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(bus, kService, path, interface, method, args, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!result) {
        printf("error %s: %s\n", method, error->message);
        fflush(stdout);
        g_error_free(error);
        return false;
    }
    if (reply)
        *reply = result;
    else
        g_variant_unref(result);
    return true;
}

}  // namespace

int main() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        printf("error bus: %s\n", error->message);
        return 1;
    }
    GVariant* created = nullptr;
    if (!Call(bus, "/org/gnome/Mutter/RemoteDesktop", kService, "CreateSession", nullptr, &created)) return 1;
    const char* session = nullptr;
    g_variant_get(created, "(&o)", &session);
    if (!Call(bus, session, kSessionInterface, "Start", nullptr, nullptr)) return 1;
    printf("ready\n");
    fflush(stdout);

    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        char command[32] = {};
        double a = 0, b = 0;
        int n = sscanf(line, "%31s %lf %lf", command, &a, &b);
        bool done = false;
        if (n >= 2 && strcmp(command, "key") == 0) {
            unsigned keysym = (unsigned)strtoul(line + 4, nullptr, 0);
            done = Call(bus, session, kSessionInterface, "NotifyKeyboardKeysym",
                        g_variant_new("(ub)", keysym, TRUE), nullptr) &&
                   Call(bus, session, kSessionInterface, "NotifyKeyboardKeysym",
                        g_variant_new("(ub)", keysym, FALSE), nullptr);
        } else if (n >= 2 && strcmp(command, "button") == 0) {
            int button = (int)strtol(line + 7, nullptr, 0);
            done = Call(bus, session, kSessionInterface, "NotifyPointerButton",
                        g_variant_new("(ib)", button, TRUE), nullptr) &&
                   Call(bus, session, kSessionInterface, "NotifyPointerButton",
                        g_variant_new("(ib)", button, FALSE), nullptr);
        } else if (n == 3 && strcmp(command, "move") == 0) {
            done = Call(bus, session, kSessionInterface, "NotifyPointerMotionRelative",
                        g_variant_new("(dd)", a, b), nullptr);
        } else {
            printf("error unknown command\n");
            fflush(stdout);
            continue;
        }
        if (done) {
            printf("ok\n");
            fflush(stdout);
        }
    }
    Call(bus, session, kSessionInterface, "Stop", nullptr, nullptr);
    g_variant_unref(created);
    g_object_unref(bus);
    return 0;
}
