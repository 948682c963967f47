// velmora-virtual-keyboard: a user's keys for a wlroots compositor (sway),
// whose headless seat has no keyboard: one virtual keyboard
// (zwp_virtual_keyboard_v1) with the default layout, held for as long as it
// runs, so that clients bind the seat's keyboard once and keep it. A keyboard
// that came anew with each key would send each client a keymap of its own
// just before the key, which GTK's windows ignore. It reads commands, one a
// line, answering "ok" or "error ...":
//
//   key CODE     press and release the key of evdev code CODE (28: Enter, 1: Esc)
//
// Run with the compositor's WAYLAND_DISPLAY and XDG_RUNTIME_DIR.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace {

// The protocol's two interfaces, as its description gives them (requests
// only; neither has events). The description doesn't come with the
// compositor, so they are written out here.
extern const wl_interface kKeyboardInterface;
const wl_interface* const kCreateTypes[] = {&wl_seat_interface, &kKeyboardInterface};
const wl_interface* const kNoTypes[] = {nullptr, nullptr, nullptr, nullptr};
const wl_message kManagerRequests[] = {
    {"create_virtual_keyboard", "on", const_cast<const wl_interface**>(kCreateTypes)}};
const wl_interface kManagerInterface = {
    "zwp_virtual_keyboard_manager_v1", 1, 1, kManagerRequests, 0, nullptr};
const wl_message kKeyboardRequests[] = {
    {"keymap", "uhu", const_cast<const wl_interface**>(kNoTypes)},
    {"key", "uuu", const_cast<const wl_interface**>(kNoTypes)},
    {"modifiers", "uuuu", const_cast<const wl_interface**>(kNoTypes)},
    {"destroy", "", const_cast<const wl_interface**>(kNoTypes)},
};
const wl_interface kKeyboardInterface = {"zwp_virtual_keyboard_v1", 1, 4, kKeyboardRequests, 0, nullptr};
enum { kKeymapRequest = 0, kKeyRequest = 1 };
constexpr uint32_t kKeymapFormatXkb = 1;  // wl_keyboard's keymap format xkb_v1

struct Globals {
    wl_seat* seat = nullptr;
    wl_proxy* manager = nullptr;
};

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* g = static_cast<Globals*>(data);
    if (strcmp(interface, "wl_seat") == 0 && !g->seat)
        g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    if (strcmp(interface, kManagerInterface.name) == 0 && !g->manager)
        g->manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kManagerInterface, 1));
}
void OnGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

uint32_t NowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint32_t)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

}  // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        printf("error no Wayland display\n");
        return 1;
    }
    Globals g;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &g);
    wl_display_roundtrip(display);
    if (!g.seat || !g.manager) {
        printf("error the compositor has no %s\n", g.seat ? "virtual keyboards" : "seat");
        return 1;
    }
    wl_proxy* keyboard = wl_proxy_marshal_constructor(g.manager, 0, &kKeyboardInterface, g.seat, nullptr);

    // The default layout, as a desktop's own keyboard has it.
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap* keymap =
        context ? xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    if (!text) {
        printf("error no keymap\n");
        return 1;
    }
    size_t size = strlen(text) + 1;
    int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != (ssize_t)size) {
        printf("error the keymap can't be handed over\n");
        return 1;
    }
    wl_proxy_marshal(keyboard, kKeymapRequest, kKeymapFormatXkb, fd, (uint32_t)size);
    wl_display_roundtrip(display);
    printf("ready\n");
    fflush(stdout);

    char line[128];
    while (fgets(line, sizeof line, stdin)) {
        unsigned code = 0;
        if (sscanf(line, "key %u", &code) != 1) {
            printf("error unknown command\n");
            fflush(stdout);
            continue;
        }
        wl_proxy_marshal(keyboard, kKeyRequest, NowMs(), code, 1u);
        wl_display_roundtrip(display);
        wl_proxy_marshal(keyboard, kKeyRequest, NowMs(), code, 0u);
        printf(wl_display_roundtrip(display) >= 0 ? "ok\n" : "error the compositor went\n");
        fflush(stdout);
    }
    free(text);
    close(fd);
    wl_display_disconnect(display);
    return 0;
}
