// DirectDrawCreate and the device: cooperative level, the exclusive 8-bit
// display modes, surface and palette creation, and the desktop's return when
// the device goes.
#include <string.h>

#include <algorithm>
#include <atomic>

#include "ddraw/ddraw_private.h"
#include "host/host.h"
#include "support/fault.h"
#include "support/trace.h"

namespace ddraw {
namespace {

// Carries the device side of DirectDraw over to the host's screen. The calls build on each other:
// a cooperative level comes first, SetDisplayMode needs the exclusive one, and a primary surface
// needs a mode set, while off-screen surfaces and palettes need just a level. Devices share the
// exclusive owner, and each lists its surfaces and palettes so that it can cut them loose when it
// goes. LayerLock guards this state, and modeSerial ties a surface to the mode it was made in.
const support::FaultCall kFaultCalls[] = {
    {"DirectDrawCreate", DDERR_NODIRECTDRAWHW},
    {"IDirectDraw::SetCooperativeLevel", DDERR_EXCLUSIVEMODEALREADYSET},
    {"IDirectDraw::SetDisplayMode", DDERR_INVALIDMODE},
    {"IDirectDraw::CreateSurface", DDERR_OUTOFMEMORY},
    {"IDirectDraw::CreatePalette", DDERR_OUTOFMEMORY},
    {"IDirectDraw::FlipToGDISurface", DDERR_GENERIC},
    {"IDirectDraw::RestoreDisplayMode", DDERR_GENERIC},
};
const support::FaultRegistration kFaults(kFaultCalls);

// The modes of a plain SVGA card; every one at 8 bits per pixel only, the
// only depth this layer shows.
struct Mode {
    int width, height;
};
const Mode kModes[] = {{320, 200}, {320, 240},  {640, 400},  {640, 480},
                       {800, 600}, {1024, 768}, {1152, 864}, {1280, 1024}};
const DWORD kModeBitsPerPixel = 8;

// A primary surface may carry this many back buffers at most.
const DWORD kMaxBackBuffers = 3;
// Largest side of an off-screen surface, which keeps one at 16 MiB.
const DWORD kMaxSurfaceSide = 4096;

const DWORD kLevelExclusive = DDSCL_EXCLUSIVE | DDSCL_FULLSCREEN;
// A flag outside this set gets the call refused, not ignored.
const DWORD kLevelKnown =
    DDSCL_FULLSCREEN | DDSCL_ALLOWREBOOT | DDSCL_NOWINDOWCHANGES | DDSCL_NORMAL | DDSCL_EXCLUSIVE;

// The one device that holds the exclusive level, if any.
Device* exclusiveOwner = nullptr;
// Atomic because the counters are read, and a new device is counted, without LayerLock.
std::atomic<int> liveObjects{0};
std::atomic<int> flipsToGdi{0};

bool IsKnownMode(DWORD width, DWORD height) {
    return std::any_of(std::begin(kModes), std::end(kModes),
                       [&](const Mode& m) { return (DWORD)m.width == width && (DWORD)m.height == height; });
}

}  // namespace

// Built on first use, so no other file's static objects can meet it unconstructed. The mutex isn't
// recursive: code that holds it must not call AddRef, Release or another method that locks, which
// is why the helpers ending in Locked expect it to be held already.
std::mutex& LayerLock() {
    static std::mutex lock;
    return lock;
}

// DirectDrawCreate makes no device when this is null, and the device's methods rely on that.
host::HostScreen* Screen() {
    return host::CurrentHost().screen;
}

// The peFlags byte of each entry is dropped.
void ToScreenColors(const PALETTEENTRY entries[256], host::ScreenColor colors[256]) {
    for (int i = 0; i < 256; i++) colors[i] = {entries[i].peRed, entries[i].peGreen, entries[i].peBlue};
}

int LiveObjectCount() {
    return liveObjects.load();
}
int FlipToGdiCount() {
    return flipsToGdi.load();
}
void CountObject(int delta) {
    liveObjects += delta;
}

// Compares all 16 bytes with the identifier of IUnknown.
bool IsUnknownInterface(REFIID riid) {
    static const GUID unknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    return memcmp(&riid, &unknown, sizeof(GUID)) == 0;
}

Device::Device() {
    CountObject(1);
}

Device::~Device() {
    CountObject(-1);
}

// Answers for IUnknown alone; any other identifier, that of IDirectDraw included, gets
// E_NOINTERFACE and a null pointer.
HRESULT STDMETHODCALLTYPE Device::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (!IsUnknownInterface(riid)) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // AddRef takes the layer lock itself, so it must not be held here.
    AddRef();
    *object = static_cast<IUnknown*>(this);
    return S_OK;
}

ULONG STDMETHODCALLTYPE Device::AddRef() {
    std::lock_guard<std::mutex> guard(LayerLock());
    return ++references;
}

// The last release does its whole clean-up under one hold of the lock, so no other thread sees a
// half-dismantled device. The guard holds the layer's static mutex and not a member, so it can
// still unlock after the object is deleted.
ULONG STDMETHODCALLTYPE Device::Release() {
    std::lock_guard<std::mutex> guard(LayerLock());
    ULONG left = --references;
    TRACE("ddraw", "IDirectDraw::Release(%p) -> %u", (void*)this, left);
    if (left) return left;
    // Surfaces and palettes still held by the program outlive the device as
    // empty shells that only answer Release.
    for (Surface* s : surfaces) {
        // The list holds just the heads of chains; back buffers are reached through attached.
        for (Surface* c = s; c; c = c->attached) c->device = nullptr;
    }
    for (Palette* p : palettes) p->device = nullptr;
    LeaveModeLocked();
    if (exclusiveOwner == this) exclusiveOwner = nullptr;
    delete this;
    return 0;
}

// Does nothing without a mode set, so callers needn't ask first. If SetDisplayMode took modeSerial
// from 0 to 1, leaving makes it 2, and surfaces stamped 1 no longer match.
void Device::LeaveModeLocked() {
    if (!modeSet) return;
    TRACE("ddraw", "the desktop's mode returns");
    modeSet = false;
    modeSerial++;
    Screen()->RestoreMode();
}

// All checks come before the first change, so a refused call leaves the earlier level, window and
// mode in force.
HRESULT STDMETHODCALLTYPE Device::SetCooperativeLevel(HWND newWindow, DWORD flags) {
    TRACE("ddraw", "IDirectDraw::SetCooperativeLevel(%p, %p, 0x%x)", (void*)this, (void*)newWindow, flags);
    if (LONG fault = support::FaultCheck("IDirectDraw::SetCooperativeLevel")) {
        WARN("ddraw", "SetCooperativeLevel fails by request: 0x%08x", (unsigned)fault);
        return fault;
    }
    bool wantsExclusive = flags & DDSCL_EXCLUSIVE;
    // Two forms pass: EXCLUSIVE with FULLSCREEN and without NORMAL, or NORMAL without the other
    // two. ALLOWREBOOT and NOWINDOWCHANGES may join either, while FULLSCREEN alone is refused.
    bool valid = !(flags & ~kLevelKnown) &&
                 (wantsExclusive ? (flags & kLevelExclusive) == kLevelExclusive && !(flags & DDSCL_NORMAL)
                                 : (flags & DDSCL_NORMAL) && !(flags & DDSCL_FULLSCREEN));
    // The normal level takes a null window; the exclusive one needs a window that exists.
    if (!valid || (wantsExclusive && (!newWindow || !IsWindow(newWindow)))) {
        WARN("ddraw", "SetCooperativeLevel: bad flags 0x%x or window %p", flags, (void*)newWindow);
        return DDERR_INVALIDPARAMS;
    }
    std::lock_guard<std::mutex> guard(LayerLock());
    // The present owner may ask again, for example with another window, and keeps its mode.
    if (wantsExclusive && exclusiveOwner && exclusiveOwner != this) {
        WARN("ddraw", "SetCooperativeLevel: another device is exclusive");
        return DDERR_EXCLUSIVEMODEALREADYSET;
    }
    if (!wantsExclusive) {
        // Leaving the exclusive level gives the desktop back.
        LeaveModeLocked();
        if (exclusiveOwner == this) exclusiveOwner = nullptr;
    } else {
        exclusiveOwner = this;
    }
    window = newWindow;
    level = flags;
    exclusive = wantsExclusive;
    return DD_OK;
}

// The device's fields change only after the host has accepted the mode, so a refusal doesn't mark
// existing surfaces as lost.
HRESULT STDMETHODCALLTYPE Device::SetDisplayMode(DWORD width, DWORD height, DWORD bitsPerPixel) {
    TRACE("ddraw", "IDirectDraw::SetDisplayMode(%p, %u, %u, %u)", (void*)this, width, height, bitsPerPixel);
    if (LONG fault = support::FaultCheck("IDirectDraw::SetDisplayMode")) {
        WARN("ddraw", "SetDisplayMode fails by request: 0x%08x", (unsigned)fault);
        return fault;
    }
    std::lock_guard<std::mutex> guard(LayerLock());
    if (!exclusive) {
        WARN("ddraw", "SetDisplayMode without the exclusive level");
        return DDERR_NOEXCLUSIVEMODE;
    }
    if (bitsPerPixel != kModeBitsPerPixel || !IsKnownMode(width, height)) {
        WARN("ddraw", "SetDisplayMode: no mode %ux%ux%u", width, height, bitsPerPixel);
        return DDERR_INVALIDMODE;
    }
    if (!Screen()->SetMode((int)width, (int)height, (int)bitsPerPixel)) {
        WARN("ddraw", "SetDisplayMode: the host can't show %ux%ux%u", width, height, bitsPerPixel);
        return DDERR_INVALIDMODE;
    }
    // Whatever was made in the previous mode is lost for good.
    modeSerial++;
    // From here LeaveModeLocked has a mode to give back and CreateSurface lets a primary surface
    // be made. Setting the same size again also comes through here and outdates earlier surfaces.
    modeSet = true;
    modeWidth = (int)width;
    modeHeight = (int)height;
    return DD_OK;
}

// The exclusive level stays, so the program can set a mode again without another
// SetCooperativeLevel. With no mode set the call still succeeds.
HRESULT STDMETHODCALLTYPE Device::RestoreDisplayMode() {
    TRACE("ddraw", "IDirectDraw::RestoreDisplayMode(%p)", (void*)this);
    if (LONG fault = support::FaultCheck("IDirectDraw::RestoreDisplayMode")) {
        WARN("ddraw", "RestoreDisplayMode fails by request: 0x%08x", (unsigned)fault);
        return fault;
    }
    std::lock_guard<std::mutex> guard(LayerLock());
    LeaveModeLocked();
    return DD_OK;
}

HRESULT STDMETHODCALLTYPE Device::FlipToGDISurface() {
    TRACE("ddraw", "IDirectDraw::FlipToGDISurface(%p)", (void*)this);
    // Counted before the fault check, so a call that fails by request counts too.
    flipsToGdi++;
    if (LONG fault = support::FaultCheck("IDirectDraw::FlipToGDISurface")) {
        WARN("ddraw", "FlipToGDISurface fails by request: 0x%08x", (unsigned)fault);
        return fault;
    }
    std::lock_guard<std::mutex> guard(LayerLock());
    // Nothing is ever flipped here, so the desktop's surface is already in
    // front; what remains is to let the desktop's windows show over the mode.
    if (modeSet) Screen()->ShowDesktop();
    return DD_OK;
}

// Makes a primary surface with its back buffers, or a single off-screen surface, depending on the
// caps. The refusals all come before the first allocation, so none has anything to undo.
HRESULT STDMETHODCALLTYPE Device::CreateSurface(LPDDSURFACEDESC d, LPDIRECTDRAWSURFACE* out,
                                                IUnknown* outer) {
    TRACE("ddraw", "IDirectDraw::CreateSurface(%p, %p, %p, %p) flags 0x%x caps 0x%x %ux%u back %u",
          (void*)this, (void*)d, (void*)out, (void*)outer, d ? d->dwFlags : 0,
          d && (d->dwFlags & DDSD_CAPS) ? d->ddsCaps.dwCaps : 0, d ? d->dwWidth : 0, d ? d->dwHeight : 0,
          d ? d->dwBackBufferCount : 0);
    // Cleared ahead of the checks, so a failed call doesn't leave the caller with a stale pointer.
    if (out) *out = nullptr;
    if (LONG fault = support::FaultCheck("IDirectDraw::CreateSurface")) {
        WARN("ddraw", "CreateSurface fails by request: 0x%08x", (unsigned)fault);
        return fault;
    }
    if (outer) return DDERR_NOAGGREGATION;
    if (!d || !out || d->dwSize != sizeof(DDSURFACEDESC)) {
        WARN("ddraw", "CreateSurface: bad arguments");
        return DDERR_INVALIDPARAMS;
    }
    std::lock_guard<std::mutex> guard(LayerLock());
    // An accepted level contains NORMAL or EXCLUSIVE, so 0 can only mean that none was set.
    if (!level) {
        WARN("ddraw", "CreateSurface before SetCooperativeLevel");
        return DDERR_NOCOOPERATIVELEVELSET;
    }
    // ddsCaps counts only when the caller has flagged it as filled in; otherwise the request is
    // for a plain off-screen surface.
    DWORD caps = (d->dwFlags & DDSD_CAPS) ? d->ddsCaps.dwCaps : DDSCAPS_OFFSCREENPLAIN;
    bool sized = (d->dwFlags & DDSD_WIDTH) && (d->dwFlags & DDSD_HEIGHT);
    Surface* made = nullptr;

    if (caps & DDSCAPS_PRIMARYSURFACE) {
        DWORD backBuffers = (d->dwFlags & DDSD_BACKBUFFERCOUNT) ? d->dwBackBufferCount : 0;
        bool flips = caps & DDSCAPS_FLIP;
        if ((d->dwFlags & (DDSD_WIDTH | DDSD_HEIGHT)) ||
            (caps & (DDSCAPS_OFFSCREENPLAIN | DDSCAPS_BACKBUFFER))) {
            WARN("ddraw", "CreateSurface: a primary surface takes the mode's size and nothing else");
            return DDERR_INVALIDPARAMS;
        }
        // The flip flag and the count must agree: FLIP and COMPLEX with 2 back buffers pass, but
        // FLIP with 0, 2 without FLIP, or 4 in any case are refused.
        if (flips != (backBuffers > 0) || (flips && !(caps & DDSCAPS_COMPLEX)) ||
            backBuffers > kMaxBackBuffers) {
            WARN("ddraw", "CreateSurface: a flipping primary needs DDSCAPS_COMPLEX and 1 to %u back buffers",
                 kMaxBackBuffers);
            return DDERR_INVALIDCAPS;
        }
        if (flips && !exclusive) {
            WARN("ddraw", "CreateSurface: flipping needs the exclusive level");
            return DDERR_NOEXCLUSIVEMODE;
        }
        // A primary lost to a mode change still counts, because changing the mode doesn't clear
        // this pointer.
        if (primary) {
            WARN("ddraw", "CreateSurface: the primary surface exists");
            return DDERR_PRIMARYSURFACEALREADYEXISTS;
        }
        if (!modeSet) {
            // The desktop's own mode is never 8-bit here; only a mode set by
            // SetDisplayMode can be drawn on.
            WARN("ddraw", "CreateSurface: a primary surface needs SetDisplayMode first");
            return DDERR_UNSUPPORTED;
        }
        made = new Surface(this, nullptr, caps | DDSCAPS_FRONTBUFFER | DDSCAPS_VIDEOMEMORY, modeWidth,
                           modeHeight);
        made->backBufferCount = (int)backBuffers;
        Surface* last = made;
        // Each new buffer hangs on the one before it. With two back buffers the chain is primary,
        // first, second, null; it doesn't lead back to the front. Only the first carries
        // DDSCAPS_BACKBUFFER, and all have the primary as their root.
        for (DWORD i = 0; i < backBuffers; i++) {
            DWORD backCaps =
                DDSCAPS_FLIP | DDSCAPS_COMPLEX | DDSCAPS_VIDEOMEMORY | (i == 0 ? DDSCAPS_BACKBUFFER : 0);
            last->attached = new Surface(this, made, backCaps, modeWidth, modeHeight);
            last = last->attached;
        }
        primary = made;
    } else {
        // Both sides must be given and lie in range before the casts to int below.
        if (!sized || d->dwWidth == 0 || d->dwHeight == 0 || d->dwWidth > kMaxSurfaceSide ||
            d->dwHeight > kMaxSurfaceSide) {
            WARN("ddraw", "CreateSurface: an off-screen surface needs a width and height of 1 to %u",
                 kMaxSurfaceSide);
            return DDERR_INVALIDPARAMS;
        }
        if (caps & (DDSCAPS_FLIP | DDSCAPS_COMPLEX | DDSCAPS_BACKBUFFER | DDSCAPS_FRONTBUFFER)) {
            WARN("ddraw", "CreateSurface: flip caps on an off-screen surface");
            return DDERR_INVALIDCAPS;
        }
        // A surface not asked for in system memory is reported as video memory.
        if (!(caps & DDSCAPS_SYSTEMMEMORY)) caps |= DDSCAPS_VIDEOMEMORY;
        made = new Surface(this, nullptr, caps, (int)d->dwWidth, (int)d->dwHeight);
    }
    // Both kinds are stamped here, on the root alone. An off-screen surface made before any mode
    // carries 0 and stops matching once the first SetDisplayMode makes the count 1.
    made->modeSerial = modeSerial;
    made->hostLosses = Screen()->LossCount();
    // The list takes no reference, so it doesn't keep a surface alive. It is there so that Release
    // can clear the device pointers.
    surfaces.push_back(made);
    *out = made;
    TRACE("ddraw", "CreateSurface -> %p (%dx%d, pitch %d)", (void*)made, made->width, made->height,
          (int)made->pitch);
    return DD_OK;
}

HRESULT STDMETHODCALLTYPE Device::CreatePalette(DWORD flags, LPPALETTEENTRY entries, LPDIRECTDRAWPALETTE* out,
                                                IUnknown* outer) {
    TRACE("ddraw", "IDirectDraw::CreatePalette(%p, 0x%x, %p, %p, %p)", (void*)this, flags, (void*)entries,
          (void*)out, (void*)outer);
    if (out) *out = nullptr;
    if (LONG fault = support::FaultCheck("IDirectDraw::CreatePalette")) {
        WARN("ddraw", "CreatePalette fails by request: 0x%08x", (unsigned)fault);
        return fault;
    }
    if (outer) return DDERR_NOAGGREGATION;
    const DWORD known = DDPCAPS_8BIT | DDPCAPS_8BITENTRIES | DDPCAPS_PRIMARYSURFACE | DDPCAPS_ALLOW256;
    // DDPCAPS_8BIT is required, and one unknown flag is enough for a refusal.
    if (!entries || !out || !(flags & DDPCAPS_8BIT) || (flags & ~known)) {
        // 4-bit palettes have no surface to go with in 8-bit modes.
        WARN("ddraw", "CreatePalette: bad arguments (only 8-bit palettes)");
        return DDERR_INVALIDPARAMS;
    }
    std::lock_guard<std::mutex> guard(LayerLock());
    // Any accepted level will do; a palette can be made before a display mode is set.
    if (!level) {
        WARN("ddraw", "CreatePalette before SetCooperativeLevel");
        return DDERR_NOCOOPERATIVELEVELSET;
    }
    Palette* made = new Palette(this, flags, entries);
    // Listed without a reference, like the surfaces, so that Release can cut the palette off from
    // the device.
    palettes.push_back(made);
    *out = made;
    return DD_OK;
}

}  // namespace ddraw

// The new device starts with one reference, which belongs to the caller, and with no level or
// mode. No lock is needed, since no other thread can know the object yet. Several devices may
// exist at once; the limit of one applies to the exclusive level.
extern "C" HRESULT WINAPI DirectDrawCreate(GUID* driver, LPDIRECTDRAW* out, IUnknown* outer) {
    TRACE("ddraw", "DirectDrawCreate(%p, %p, %p)", (void*)driver, (void*)out, (void*)outer);
    if (out) *out = nullptr;
    if (LONG fault = support::FaultCheck("DirectDrawCreate")) {
        WARN("ddraw", "DirectDrawCreate fails by request: 0x%08x", (unsigned)fault);
        return fault;
    }
    if (outer) return DDERR_NOAGGREGATION;
    if (!out) return DDERR_INVALIDPARAMS;
    // Only the default display exists.
    if (driver) {
        WARN("ddraw", "DirectDrawCreate: no display other than the default one");
        return DDERR_INVALIDPARAMS;
    }
    if (!ddraw::Screen()) {
        WARN("ddraw", "DirectDrawCreate: the host has no screen");
        return DDERR_NODIRECTDRAWHW;
    }
    *out = new ddraw::Device();
    TRACE("ddraw", "DirectDrawCreate -> %p", (void*)*out);
    return DD_OK;
}
