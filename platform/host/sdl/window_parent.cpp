// The main window as the parent of the windows that other programs and
// libraries show for it: the box helper's boxes and GTK's file chooser. Each
// has a display connection of its own, so it is told the window by name: on
// X11 its window id, on Wayland a handle the compositor hands out for it
// (xdg-foreign), where the compositor offers one. A desktop keeps a window's
// dialogs above it and shows them over it in its full-screen state, which it
// does not for a window of no parent.
#include <stdio.h>
#include <string.h>

#include <SDL_syswm.h>
#include <wayland-client.h>

#include <mutex>
#include <string>

#include "host/sdl/sdl_host.h"
#include "support/trace.h"
#include "xdg-foreign-unstable-v1-client-protocol.h"

namespace host {
namespace {

// The name handed out, "x11:0x..." or "wayland:HANDLE", or empty; boxes
// read it on any thread.
std::mutex parentLock;
std::string parentName;

void SetParentName(const std::string& name) {
    std::lock_guard<std::mutex> guard(parentLock);
    parentName = name;
}

// Wayland: the export, kept for as long as the window lives (the handle is
// good only while it is), on a queue of its own so that SDL's dispatching
// never sees its events.
struct WaylandExport {
    wl_event_queue* queue = nullptr;
    wl_display* wrapper = nullptr;
    wl_registry* registry = nullptr;
    zxdg_exporter_v1* exporter = nullptr;
    zxdg_exported_v1* exported = nullptr;
    std::string handle;
} exported;

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* state = static_cast<WaylandExport*>(data);
    if (strcmp(interface, zxdg_exporter_v1_interface.name) == 0 && !state->exporter)
        state->exporter =
            static_cast<zxdg_exporter_v1*>(wl_registry_bind(registry, name, &zxdg_exporter_v1_interface, 1));
}

void OnGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

void OnHandle(void* data, zxdg_exported_v1*, const char* handle) {
    static_cast<WaylandExport*>(data)->handle = handle;
}

const zxdg_exported_v1_listener kExportedListener = {OnHandle};

void ExportOnWayland(wl_display* display, wl_surface* surface) {
    WaylandExport& e = exported;
    e.queue = wl_display_create_queue(display);
    e.wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(e.wrapper), e.queue);
    e.registry = wl_display_get_registry(e.wrapper);
    wl_registry_add_listener(e.registry, &kRegistryListener, &e);
    wl_display_roundtrip_queue(display, e.queue);
    if (!e.exporter) {
        TRACE("host", "SDL window: the compositor exports no windows; boxes have no parent");
        return;
    }
    e.exported = zxdg_exporter_v1_export(e.exporter, surface);
    zxdg_exported_v1_add_listener(e.exported, &kExportedListener, &e);
    wl_display_roundtrip_queue(display, e.queue);
    if (e.handle.empty()) {
        WARN("host", "SDL window: the compositor gave no handle for the window");
        return;
    }
    SetParentName("wayland:" + e.handle);
}

}  // namespace

void SdlExportWindow(SDL_Window* window) {
    if (!SdlWindowParent().empty() || exported.queue) return;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info)) {
        TRACE("host", "SDL window: %s; boxes have no parent", SDL_GetError());
        return;
    }
    if (info.subsystem == SDL_SYSWM_X11) {
        char name[32];
        snprintf(name, sizeof name, "x11:0x%lx", (unsigned long)info.info.x11.window);
        SetParentName(name);
    } else if (info.subsystem == SDL_SYSWM_WAYLAND) {
        ExportOnWayland(info.info.wl.display, info.info.wl.surface);
    }
    TRACE("host", "SDL window: parent of its boxes as \"%s\"", SdlWindowParent().c_str());
}

void SdlUnexportWindow() {
    WaylandExport& e = exported;
    if (e.exported) zxdg_exported_v1_destroy(e.exported);
    if (e.exporter) zxdg_exporter_v1_destroy(e.exporter);
    if (e.registry) wl_registry_destroy(e.registry);
    if (e.wrapper) wl_proxy_wrapper_destroy(e.wrapper);
    if (e.queue) wl_event_queue_destroy(e.queue);
    e = WaylandExport();
    SetParentName("");
}

std::string SdlWindowParent() {
    std::lock_guard<std::mutex> guard(parentLock);
    return parentName;
}

}  // namespace host
