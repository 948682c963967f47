// The DirectDraw layer's objects: the device (IDirectDraw), its surfaces and
// palettes. The device owns the host screen's exclusive mode while it has one;
// the surfaces are plain memory, and an Unlock of the primary surface hands
// the whole picture to the host. One lock guards every object of the layer.
#pragma once

#include <ddraw.h>

#include <mutex>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/screen.h"

namespace ddraw {

struct Surface;
struct Palette;

// Held by every entry point while it looks at or changes an object. Never
// held across a clock wait.
std::mutex& LayerLock();
host::HostScreen* Screen();
void ToScreenColors(const PALETTEENTRY entries[256], host::ScreenColor colors[256]);
bool IsUnknownInterface(REFIID riid);

struct Device final : IDirectDraw {
    Device();
    ~Device();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreatePalette(DWORD flags, LPPALETTEENTRY entries, LPDIRECTDRAWPALETTE* palette,
                                            IUnknown* outer) override;
    HRESULT STDMETHODCALLTYPE CreateSurface(LPDDSURFACEDESC description, LPDIRECTDRAWSURFACE* surface,
                                            IUnknown* outer) override;
    HRESULT STDMETHODCALLTYPE FlipToGDISurface() override;
    HRESULT STDMETHODCALLTYPE RestoreDisplayMode() override;
    HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE SetDisplayMode(DWORD width, DWORD height, DWORD bitsPerPixel) override;

    // Gives the desktop its mode back; every surface made in the mode is lost
    // for good. Layer lock held.
    void LeaveModeLocked();

    ULONG references = 1;
    HWND window = nullptr;
    DWORD level = 0;  // the DDSCL_ flags last accepted, 0 before any
    bool exclusive = false;
    bool modeSet = false;
    int modeWidth = 0, modeHeight = 0;
    // Counts the device's mode changes; a surface made under an older count
    // is lost and can't be restored.
    uint32_t modeSerial = 0;
    Surface* primary = nullptr;
    std::vector<Surface*> surfaces;  // the surfaces made by CreateSurface, alive
    std::vector<Palette*> palettes;
};

struct Surface final : IDirectDrawSurface {
    Surface(Device* device, Surface* root, DWORD caps, int width, int height);
    ~Surface();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetAttachedSurface(LPDDSCAPS caps, LPDIRECTDRAWSURFACE* surface) override;
    HRESULT STDMETHODCALLTYPE GetSurfaceDesc(LPDDSURFACEDESC description) override;
    HRESULT STDMETHODCALLTYPE IsLost() override;
    HRESULT STDMETHODCALLTYPE Lock(LPRECT rectangle, LPDDSURFACEDESC description, DWORD flags,
                                   HANDLE event) override;
    HRESULT STDMETHODCALLTYPE Restore() override;
    HRESULT STDMETHODCALLTYPE SetPalette(LPDIRECTDRAWPALETTE palette) override;
    HRESULT STDMETHODCALLTYPE Unlock(LPVOID surfaceData) override;

    bool IsLostLocked() const;
    void DescribeLocked(DDSURFACEDESC* description) const;
    // Destroys a surface made by CreateSurface with the flip chain behind it.
    void DestroyChainLocked();

    ULONG references = 1;
    Device* device;  // null once the device has been released
    // The surface made by CreateSurface whose lifetime this one shares:
    // itself, or the primary surface for a back buffer.
    Surface* root;
    Surface* attached = nullptr;  // the next surface of the flip chain
    DWORD caps;
    int width, height;
    LONG pitch;
    std::vector<uint8_t> memory;
    Palette* palette = nullptr;
    int backBufferCount = 0;  // of a primary with back buffers
    // Loss state, kept on the root for the whole chain.
    uint32_t modeSerial = 0;
    uint32_t hostLosses = 0;
    bool locked = false;
    std::thread::id lockOwner;
    host::ClockEvent unlocked;
};

struct Palette final : IDirectDrawPalette {
    Palette(Device* device, DWORD caps, const PALETTEENTRY* entries);
    ~Palette();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetEntries(DWORD flags, DWORD first, DWORD count,
                                         LPPALETTEENTRY entries) override;
    HRESULT STDMETHODCALLTYPE SetEntries(DWORD flags, DWORD first, DWORD count,
                                         LPPALETTEENTRY entries) override;

    // Shows the colours when this is the palette of a primary surface in the
    // exclusive mode. Layer lock held.
    void ShowIfOnScreenLocked();
    ULONG ReleaseLocked();

    ULONG references = 1;
    Device* device;  // null once the device has been released
    DWORD caps;
    PALETTEENTRY entries[256];
};

// What the layer has made and not yet destroyed (devices, surfaces including
// back buffers, palettes), and how often FlipToGDISurface was called: for
// tests and traces.
int LiveObjectCount();
int FlipToGdiCount();
void CountObject(int delta);

}  // namespace ddraw
