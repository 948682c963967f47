// Palettes: 256 colours for an 8-bit surface. The palette of the primary
// surface is the screen's, so its changes show at once.
#include <string.h>

#include "ddraw/ddraw_private.h"
#include "support/fault.h"
#include "support/trace.h"

namespace ddraw {
namespace {

// Each name is the exact string its method passes to support::FaultCheck, so renaming one means
// changing both places.
const support::FaultCall kFaultCalls[] = {
    {"IDirectDrawPalette::GetEntries", DDERR_GENERIC},
    {"IDirectDrawPalette::SetEntries", DDERR_GENERIC},
};
const support::FaultRegistration kFaults(kFaultCalls);

const DWORD kEntries = 256;

// first is tested before it is subtracted, so kEntries - first cannot wrap, while a sum of first
// and a huge count could. With first 250, a count of 6 passes and 7 fails. A count of 0 passes,
// but a first of 256 fails even then.
bool ValidRange(DWORD flags, DWORD first, DWORD count, LPPALETTEENTRY entries) {
    return flags == 0 && entries && first < kEntries && count <= kEntries - first;
}

}  // namespace

// given must point to as many entries as the member array holds, because the whole array is copied
// without a count.
Palette::Palette(Device* owner, DWORD paletteCaps, const PALETTEENTRY* given)
    : device(owner), caps(paletteCaps) {
    memcpy(entries, given, sizeof(entries));
    CountObject(1);
}

Palette::~Palette() {
    CountObject(-1);
}

HRESULT STDMETHODCALLTYPE Palette::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (!IsUnknownInterface(riid)) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<IUnknown*>(this);
    return S_OK;
}

ULONG STDMETHODCALLTYPE Palette::AddRef() {
    std::lock_guard<std::mutex> guard(LayerLock());
    return ++references;
}

ULONG STDMETHODCALLTYPE Palette::Release() {
    std::lock_guard<std::mutex> guard(LayerLock());
    return ReleaseLocked();
}

// For callers that already hold LayerLock, such as Surface::SetPalette and
// Surface::DestroyChainLocked: std::mutex is not recursive, so they cannot call Release. The last
// reference takes the palette off its device's list, if it still has a device, and deletes it, all
// under the lock.
ULONG Palette::ReleaseLocked() {
    ULONG left = --references;
    TRACE("ddraw", "IDirectDrawPalette::Release(%p) -> %u", (void*)this, left);
    if (left) return left;
    if (device) {
        auto& list = device->palettes;
        for (size_t i = 0; i < list.size(); i++) {
            if (list[i] == this) {
                list.erase(list.begin() + (long)i);
                break;
            }
        }
    }
    delete this;
    return 0;
}

// The caller holds LayerLock. The palette counts as on screen when the primary surface's palette
// pointer is this object, so code that attaches a palette must store that pointer before calling.
void Palette::ShowIfOnScreenLocked() {
    if (!device || !device->modeSet || !device->primary || device->primary->palette != this) return;
    host::ScreenColor colors[256];
    ToScreenColors(entries, colors);
    // All 256 colours go out, even after a SetEntries that changed only one.
    Screen()->SetPalette(colors);
}

HRESULT STDMETHODCALLTYPE Palette::GetEntries(DWORD flags, DWORD first, DWORD count, LPPALETTEENTRY out) {
    TRACE("ddraw", "IDirectDrawPalette::GetEntries(%p, 0x%x, %u, %u, %p)", (void*)this, flags, first, count,
          (void*)out);
    if (LONG fault = support::FaultCheck("IDirectDrawPalette::GetEntries")) {
        WARN("ddraw", "GetEntries fails by request: 0x%08x", (unsigned)fault);
        return fault;
    }
    if (!ValidRange(flags, first, count, out)) {
        WARN("ddraw", "GetEntries: bad range %u+%u or flags 0x%x", first, count, flags);
        return DDERR_INVALIDPARAMS;
    }
    std::lock_guard<std::mutex> guard(LayerLock());
    if (!device) return DDERR_INVALIDOBJECT;
    memcpy(out, entries + first, count * sizeof(PALETTEENTRY));
    return DD_OK;
}

HRESULT STDMETHODCALLTYPE Palette::SetEntries(DWORD flags, DWORD first, DWORD count, LPPALETTEENTRY given) {
    TRACE("ddraw", "IDirectDrawPalette::SetEntries(%p, 0x%x, %u, %u, %p)", (void*)this, flags, first, count,
          (void*)given);
    if (LONG fault = support::FaultCheck("IDirectDrawPalette::SetEntries")) {
        WARN("ddraw", "SetEntries fails by request: 0x%08x", (unsigned)fault);
        return fault;
    }
    if (!ValidRange(flags, first, count, given)) {
        WARN("ddraw", "SetEntries: bad range %u+%u or flags 0x%x", first, count, flags);
        return DDERR_INVALIDPARAMS;
    }
    std::lock_guard<std::mutex> guard(LayerLock());
    if (!device) return DDERR_INVALIDOBJECT;
    memcpy(entries + first, given, count * sizeof(PALETTEENTRY));
    ShowIfOnScreenLocked();
    return DD_OK;
}

}  // namespace ddraw
