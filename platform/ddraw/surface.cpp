// Surfaces: the primary with its flip chain and off-screen plain surfaces,
// plain 8-bit memory. Lock hands out the whole memory (or a rectangle of it);
// the Unlock of the primary surface hands the picture to the host screen.
#include <string.h>

#include "ddraw/ddraw_private.h"
#include "support/fault.h"
#include "support/trace.h"

namespace ddraw {
namespace {

// The methods below pass these strings to support::FaultCheck letter for letter, so the two must
// change together.
const support::FaultCall kFaultCalls[] = {
    {"IDirectDrawSurface::GetAttachedSurface", DDERR_NOTFOUND},
    {"IDirectDrawSurface::GetSurfaceDesc", DDERR_GENERIC},
    {"IDirectDrawSurface::IsLost", DDERR_SURFACELOST},
    {"IDirectDrawSurface::Lock", DDERR_SURFACELOST},
    {"IDirectDrawSurface::Unlock", DDERR_NOTLOCKED},
    {"IDirectDrawSurface::SetPalette", DDERR_GENERIC},
    {"IDirectDrawSurface::Restore", DDERR_WRONGMODE},
};
const support::FaultRegistration kFaults(kFaultCalls);

// Rows start on 64-byte boundaries, as display memory is often laid out, so a
// line is usually longer than the picture's width: callers must step by lPitch.
const int kPitchAlignment = 64;

const DWORD kDescribedFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PITCH | DDSD_PIXELFORMAT;

}  // namespace

// A null chainRoot makes the surface its own root. Release destroys a surface only if it is its
// own root, and IsLostLocked reads the loss counters from the root, so a chain is lost and
// restored as a whole.
Surface::Surface(Device* owner, Surface* chainRoot, DWORD surfaceCaps, int w, int h)
    : device(owner), root(chainRoot ? chainRoot : this), caps(surfaceCaps), width(w), height(h) {
    // Integer division rounds the width up to a multiple of 64: 100 gives 163 / 64 = 2, so 128
    // bytes, while 640 stays 640. A pixel is one byte, so width and pitch share a unit.
    pitch = (LONG)((w + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment);
    memory.assign((size_t)pitch * (size_t)h, 0);
    // A back buffer belongs to its chain: it has no reference of its own until
    // GetAttachedSurface hands it out.
    references = chainRoot ? 0 : 1;
    CountObject(1);
}

Surface::~Surface() {
    CountObject(-1);
}

HRESULT STDMETHODCALLTYPE Surface::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (!IsUnknownInterface(riid)) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<IUnknown*>(this);
    return S_OK;
}

ULONG STDMETHODCALLTYPE Surface::AddRef() {
    std::lock_guard<std::mutex> guard(LayerLock());
    return ++references;
}

ULONG STDMETHODCALLTYPE Surface::Release() {
    std::lock_guard<std::mutex> guard(LayerLock());
    // A back buffer can stand at zero references while its chain lives, so a further Release must
    // stop here and not take the count below zero.
    if (references == 0) return 0;
    ULONG left = --references;
    TRACE("ddraw", "IDirectDrawSurface::Release(%p) -> %u", (void*)this, left);
    // The back buffers go with their primary surface, never on their own.
    if (left == 0 && root == this) DestroyChainLocked();
    return left;
}

// The caller holds LayerLock and calls this on the root, since the walk only goes forward along
// attached. The surface leaves its device's list and stops being the primary before it is deleted,
// so the device keeps no pointer to it. The loop needs the last surface's attached to be null.
void Surface::DestroyChainLocked() {
    if (device) {
        auto& list = device->surfaces;
        for (size_t i = 0; i < list.size(); i++) {
            if (list[i] == this) {
                list.erase(list.begin() + (long)i);
                break;
            }
        }
        if (device->primary == this) device->primary = nullptr;
    }
    Surface* s = this;
    while (s) {
        // Read first, because delete s takes the attached field with it.
        Surface* next = s->attached;
        if (s->palette) s->palette->ReleaseLocked();
        delete s;
        s = next;
    }
}

// There are two causes of loss: the device's mode serial has moved on, or the host screen has
// counted a loss since the root last recorded it. Restore mends only the second, by refreshing
// hostLosses; it leaves modeSerial alone. device must not be null here, so callers test it first.
bool Surface::IsLostLocked() const {
    return root->modeSerial != device->modeSerial || root->hostLosses != Screen()->LossCount();
}

// Clears the record, so fields not set here come out as zero, among them lpSurface, which Lock
// fills in afterwards. dwSize is carried across the memset.
void Surface::DescribeLocked(DDSURFACEDESC* d) const {
    DWORD size = d->dwSize;
    memset(d, 0, sizeof(DDSURFACEDESC));
    d->dwSize = size;
    d->dwFlags = kDescribedFlags | (backBufferCount ? DDSD_BACKBUFFERCOUNT : 0);
    d->dwHeight = (DWORD)height;
    d->dwWidth = (DWORD)width;
    d->lPitch = pitch;
    d->dwBackBufferCount = (DWORD)backBufferCount;
    d->ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
    d->ddpfPixelFormat.dwFlags = DDPF_RGB | DDPF_PALETTEINDEXED8;
    d->ddpfPixelFormat.dwRGBBitCount = 8;
    d->ddsCaps.dwCaps = caps;
}

HRESULT STDMETHODCALLTYPE Surface::GetAttachedSurface(LPDDSCAPS wanted, LPDIRECTDRAWSURFACE* out) {
    TRACE("ddraw", "IDirectDrawSurface::GetAttachedSurface(%p, caps 0x%x, %p)", (void*)this,
          wanted ? wanted->dwCaps : 0, (void*)out);
    if (out) *out = nullptr;
    if (LONG fault = support::FaultCheck("IDirectDrawSurface::GetAttachedSurface")) {
        WARN("ddraw", "GetAttachedSurface fails by request: 0x%08x", (unsigned)fault);
        return fault;
    }
    if (!wanted || !out) return DDERR_INVALIDPARAMS;
    std::lock_guard<std::mutex> guard(LayerLock());
    if (!device) return DDERR_INVALIDOBJECT;
    // All the wanted caps bits must be present, not just one; a request with no bits matches
    // whatever is attached. Only the directly attached surface is looked at, not the rest of the
    // chain.
    if (!attached || (attached->caps & wanted->dwCaps) != wanted->dwCaps) {
        WARN("ddraw", "GetAttachedSurface: nothing attached with caps 0x%x", wanted->dwCaps);
        return DDERR_NOTFOUND;
    }
    // Raised directly, since AddRef would take LayerLock a second time.
    attached->references++;
    *out = attached;
    return DD_OK;
}

HRESULT STDMETHODCALLTYPE Surface::GetSurfaceDesc(LPDDSURFACEDESC d) {
    TRACE("ddraw", "IDirectDrawSurface::GetSurfaceDesc(%p, %p)", (void*)this, (void*)d);
    if (LONG fault = support::FaultCheck("IDirectDrawSurface::GetSurfaceDesc")) {
        WARN("ddraw", "GetSurfaceDesc fails by request: 0x%08x", (unsigned)fault);
        return fault;
    }
    if (!d || d->dwSize != sizeof(DDSURFACEDESC)) return DDERR_INVALIDPARAMS;
    std::lock_guard<std::mutex> guard(LayerLock());
    if (!device) return DDERR_INVALIDOBJECT;
    DescribeLocked(d);
    return DD_OK;
}

HRESULT STDMETHODCALLTYPE Surface::IsLost() {
    if (LONG fault = support::FaultCheck("IDirectDrawSurface::IsLost")) {
        WARN("ddraw", "IsLost fails by request: 0x%08x", (unsigned)fault);
        return fault;
    }
    std::lock_guard<std::mutex> guard(LayerLock());
    if (!device) return DDERR_INVALIDOBJECT;
    return IsLostLocked() ? DDERR_SURFACELOST : DD_OK;
}

HRESULT STDMETHODCALLTYPE Surface::Lock(LPRECT r, LPDDSURFACEDESC d, DWORD flags, HANDLE event) {
    TRACE("ddraw", "IDirectDrawSurface::Lock(%p, %p, %p, 0x%x, %p)", (void*)this, (void*)r, (void*)d, flags,
          event);
    if (LONG fault = support::FaultCheck("IDirectDrawSurface::Lock")) {
        WARN("ddraw", "Lock fails by request: 0x%08x", (unsigned)fault);
        return fault;
    }
    if (!d || d->dwSize != sizeof(DDSURFACEDESC)) return DDERR_INVALIDPARAMS;
    std::unique_lock<std::mutex> guard(LayerLock());
    // The tests start over after each wait, because with LayerLock given up the device may have
    // gone, the mode changed, or another thread locked the surface first.
    for (;;) {
        if (!device) return DDERR_INVALIDOBJECT;
        if (IsLostLocked()) {
            WARN("ddraw", "Lock: the surface is lost");
            return DDERR_SURFACELOST;
        }
        if (!locked) break;
        // Waiting on our own lock would never end.
        if (!(flags & DDLOCK_WAIT) || lockOwner == std::this_thread::get_id()) {
            WARN("ddraw", "Lock: the surface is locked already");
            return DDERR_SURFACEBUSY;
        }
        // LayerLock is dropped for the wait: Unlock needs it to clear locked and set the event, so
        // waiting with it held would block both threads.
        guard.unlock();
        unlocked.WaitUntil(host::kClockForever);
        guard.lock();
    }
    LONG offset = 0;
    if (r) {
        // right and bottom are exclusive, so they may equal width and height; an empty rectangle
        // is refused.
        if (r->left < 0 || r->top < 0 || r->left >= r->right || r->top >= r->bottom || r->right > width ||
            r->bottom > height) {
            WARN("ddraw", "Lock: rectangle (%d,%d)-(%d,%d) is not inside %dx%d", (int)r->left, (int)r->top,
                 (int)r->right, (int)r->bottom, width, height);
            return DDERR_INVALIDRECT;
        }
        // With a pitch of 128, top 2 and left 5 give 2 * 128 + 5 = 261 bytes.
        offset = r->top * pitch + r->left;
    }
    locked = true;
    lockOwner = std::this_thread::get_id();
    // DescribeLocked wipes the record, so the pointer and its flag must be added after it. lPitch
    // is the whole surface's, even when only a rectangle is locked.
    DescribeLocked(d);
    d->dwFlags |= DDSD_LPSURFACE;
    d->lpSurface = memory.data() + offset;
    return DD_OK;
}

HRESULT STDMETHODCALLTYPE Surface::Unlock(LPVOID surfaceData) {
    TRACE("ddraw", "IDirectDrawSurface::Unlock(%p, %p)", (void*)this, surfaceData);
    if (LONG fault = support::FaultCheck("IDirectDrawSurface::Unlock")) {
        WARN("ddraw", "Unlock fails by request: 0x%08x", (unsigned)fault);
        return fault;
    }
    std::lock_guard<std::mutex> guard(LayerLock());
    if (!device) return DDERR_INVALIDOBJECT;
    if (!locked) {
        WARN("ddraw", "Unlock: the surface is not locked");
        return DDERR_NOTLOCKED;
    }
    // There is one lock per surface at a time, so the argument (the address
    // Lock gave out, or anything else callers pass) names nothing more.
    locked = false;
    // Only the primary is presented, and only while its mode is set and it is not lost. Otherwise
    // the unlock still succeeds and the pixels just stay in memory.
    if (this == device->primary && device->modeSet && !IsLostLocked())
        Screen()->Present(memory.data(), (int)pitch, width, height);
    unlocked.Set();
    return DD_OK;
}

HRESULT STDMETHODCALLTYPE Surface::Restore() {
    TRACE("ddraw", "IDirectDrawSurface::Restore(%p)", (void*)this);
    if (LONG fault = support::FaultCheck("IDirectDrawSurface::Restore")) {
        WARN("ddraw", "Restore fails by request: 0x%08x", (unsigned)fault);
        return fault;
    }
    std::lock_guard<std::mutex> guard(LayerLock());
    if (!device) return DDERR_INVALIDOBJECT;
    if (!IsLostLocked()) return DD_OK;
    if (root->modeSerial != device->modeSerial || !Screen()->CanRestore()) {
        WARN("ddraw", "Restore: the surface's mode is not on the screen");
        return DDERR_WRONGMODE;
    }
    // The memory is kept, so the surface shows its last contents again.
    root->hostLosses = Screen()->LossCount();
    // Goes through root, so a Restore called on a back buffer sends the primary's palette again
    // too.
    if (root == device->primary && root->palette) root->palette->ShowIfOnScreenLocked();
    return DD_OK;
}

HRESULT STDMETHODCALLTYPE Surface::SetPalette(LPDIRECTDRAWPALETTE given) {
    TRACE("ddraw", "IDirectDrawSurface::SetPalette(%p, %p)", (void*)this, (void*)given);
    if (LONG fault = support::FaultCheck("IDirectDrawSurface::SetPalette")) {
        WARN("ddraw", "SetPalette fails by request: 0x%08x", (unsigned)fault);
        return fault;
    }
    Palette* p = given ? dynamic_cast<Palette*>(given) : nullptr;
    if (given && !p) return DDERR_INVALIDOBJECT;
    std::lock_guard<std::mutex> guard(LayerLock());
    if (!device) return DDERR_INVALIDOBJECT;
    if (p && p->device != device) {
        WARN("ddraw", "SetPalette: the palette belongs to another device");
        return DDERR_INVALIDPARAMS;
    }
    if (IsLostLocked()) return DDERR_SURFACELOST;
    // The surface holds a reference on its palette.
    if (p) p->references++;
    if (palette) palette->ReleaseLocked();
    palette = p;
    // Follows the assignment, because ShowIfOnScreenLocked compares the primary's palette pointer.
    // A null argument only detaches the old palette and sends no colours.
    if (p) p->ShowIfOnScreenLocked();
    return DD_OK;
}

}  // namespace ddraw
