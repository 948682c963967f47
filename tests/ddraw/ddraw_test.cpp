// The DirectDraw layer on the headless host: the device, the flip chain, locks,
// palettes, lost surfaces, the desktop's return, captures and fault injection.
#include <ddraw.h>
#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include <functional>
#include <sstream>
#include <vector>

#include "ddraw/ddraw_private.h"
#include "ddraw/png_reader.h"
#include "ddraw/recording_screen.h"
#include "helpers/platform.h"
#include "host/clock.h"
#include "host/host.h"
#include "support/fault.h"

namespace {

using testing_support::ReadFile;

// A non-null value put into an output pointer before a call, so a test can tell a call that wrote
// null from one that left the pointer alone. It is only compared or passed on, never dereferenced
// here.
const DWORD kPoison = 0xdeadbeef;
// The two flags go together: CooperativeLevelArguments expects either one without the other to be
// refused with DDERR_INVALIDPARAMS.
const DWORD kExclusive = DDSCL_EXCLUSIVE | DDSCL_FULLSCREEN;

template <typename T>
T* Poisoned() {
    // The cast to uintptr_t widens the 32-bit value to the size of a pointer before it is
    // reinterpreted.
    return reinterpret_cast<T*>((uintptr_t)kPoison);
}

LRESULT CALLBACK PlainWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(window, message, wParam, lParam);
}

// The result of RegisterClassA is ignored on purpose: every test comes through here, so the class
// may be registered already, and only a null window counts as a failure. The check is an EXPECT
// because the ASSERT macros of gtest return without a value and don't compile in a function that
// returns one.
HWND MakeWindow() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = PlainWindowProcedure;
    windowClass.hInstance = GetModuleHandleA(NULL);
    windowClass.lpszClassName = "DdrawTestWindow";
    RegisterClassA(&windowClass);
    HWND window = CreateWindowExA(0, "DdrawTestWindow", "ddraw test", WS_POPUP | WS_VISIBLE, 0, 0, 800, 600,
                                  NULL, NULL, windowClass.hInstance, NULL);
    EXPECT_NE(window, nullptr);
    return window;
}

// Zeroes the whole structure and sets dwSize, which the layer checks. The fields that flags
// promises, apart from the caps, stay 0 until the caller fills them in.
DDSURFACEDESC Description(DWORD flags, DWORD caps) {
    DDSURFACEDESC d;
    memset(&d, 0, sizeof(d));
    d.dwSize = sizeof(DDSURFACEDESC);
    d.dwFlags = flags;
    d.ddsCaps.dwCaps = caps;
    return d;
}

// No size is given, because a primary surface takes its size from the display mode and is refused
// if it brings one. The back buffer flag is set even when count is 0, so PrimaryWithBackBuffers(0)
// asks for a flip chain with an explicit count of none, which the layer must refuse.
DDSURFACEDESC PrimaryWithBackBuffers(DWORD count) {
    DDSURFACEDESC d = Description(DDSD_CAPS | DDSD_BACKBUFFERCOUNT,
                                  DDSCAPS_PRIMARYSURFACE | DDSCAPS_FLIP | DDSCAPS_COMPLEX);
    d.dwBackBufferCount = count;
    return d;
}

DDSURFACEDESC OffscreenPlain(DWORD width, DWORD height) {
    DDSURFACEDESC d = Description(DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT, DDSCAPS_OFFSCREENPLAIN);
    d.dwWidth = width;
    d.dwHeight = height;
    return d;
}

// Start comes first in each test, since it brings up the host and makes the window the device
// needs. UseRecordingScreen, where wanted, follows it and precedes the first mode change, so that
// the counters in screen see everything the layer sends. OpenDevice and OpenPrimary then hand out
// references that the test releases itself.
class DdrawTest : public ::testing::Test {
protected:
    // The capture tests pass their own options; the others run with the plain virtual headless
    // ones. Options must be complete before this call, as the host is started from them here.
    void Start(host::HostOptions options = testing_support::VirtualHeadless()) {
        testing_support::StartHeadless(options);
        window = MakeWindow();
    }
    // Needs a started host, because it reads the current screen out of it. Call it at most once in
    // a test: a second call would save the recording screen as the host's own, and TearDown would
    // leave the host pointing into a destroyed fixture.
    void UseRecordingScreen() {
        hostScreen = host::CurrentHost().screen;
        host::CurrentHost().screen = &screen;
    }
    void TearDown() override {
        // The recording screen is a member of the fixture and dies with it, so the host must get
        // its own screen back first. In tests that never swapped the screen, hostScreen is still
        // null and the host is left alone.
        if (hostScreen) host::CurrentHost().screen = hostScreen;
    }
    // A device in the exclusive 800 x 600 x 8 mode.
    LPDIRECTDRAW OpenDevice() {
        // The order matters: SetDisplayMode is refused with DDERR_NOEXCLUSIVEMODE until the
        // exclusive level is set. The caller owns the single reference returned.
        LPDIRECTDRAW device = nullptr;
        EXPECT_EQ(DirectDrawCreate(NULL, &device, NULL), DD_OK);
        EXPECT_EQ(device->SetCooperativeLevel(window, kExclusive), DD_OK);
        EXPECT_EQ(device->SetDisplayMode(800, 600, 8), DD_OK);
        return device;
    }
    // Needs a device with an 8-bit mode set, or CreateSurface answers DDERR_UNSUPPORTED. The
    // caller releases only the primary; its back buffers go with it.
    LPDIRECTDRAWSURFACE OpenPrimary(LPDIRECTDRAW device, DWORD backBuffers = 1) {
        LPDIRECTDRAWSURFACE primary = nullptr;
        DDSURFACEDESC d = PrimaryWithBackBuffers(backBuffers);
        EXPECT_EQ(device->CreateSurface(&d, &primary, NULL), DD_OK);
        return primary;
    }

    HWND window = nullptr;
    testing_support::RecordingScreen screen;
    // The host's own screen while the recording one stands in for it, and null as long as nothing
    // was swapped.
    host::HostScreen* hostScreen = nullptr;
};

// Walks the chain from the primary to the first back buffer, then to the second, then off the end,
// and checks by the live object count that one Release of the primary takes the whole chain down.
TEST_F(DdrawTest, PrimaryWithBackBufferIsAChainThatGoesWithThePrimary) {
    Start();
    LPDIRECTDRAW device = OpenDevice();
    LPDIRECTDRAWSURFACE primary = OpenPrimary(device, 2);
    EXPECT_EQ(ddraw::LiveObjectCount(), 4) << "device, primary and two back buffers";

    DDSURFACEDESC d;
    // Filled with 0xcd rather than zeros, so that a field GetSurfaceDesc fails to write shows up
    // as garbage. This is what gives the check for a null lpSurface below its meaning.
    memset(&d, 0xcd, sizeof(d));
    d.dwSize = sizeof(d);
    ASSERT_EQ(primary->GetSurfaceDesc(&d), DD_OK);
    EXPECT_EQ(d.dwWidth, 800u);
    EXPECT_EQ(d.dwHeight, 600u);
    // The pitch may be larger than the width, since lines can be padded. Code that steps from line
    // to line must use lPitch and not 800.
    EXPECT_GE(d.lPitch, 800);
    EXPECT_EQ(d.dwBackBufferCount, 2u);
    EXPECT_EQ(d.ddpfPixelFormat.dwRGBBitCount, 8u);
    EXPECT_TRUE(d.ddpfPixelFormat.dwFlags & DDPF_PALETTEINDEXED8);
    EXPECT_EQ(
        d.ddsCaps.dwCaps & (DDSCAPS_PRIMARYSURFACE | DDSCAPS_FLIP | DDSCAPS_COMPLEX | DDSCAPS_FRONTBUFFER),
        (DWORD)(DDSCAPS_PRIMARYSURFACE | DDSCAPS_FLIP | DDSCAPS_COMPLEX | DDSCAPS_FRONTBUFFER));
    EXPECT_EQ(d.lpSurface, nullptr) << "only Lock hands out the memory";

    DDSCAPS caps = {DDSCAPS_BACKBUFFER};
    LPDIRECTDRAWSURFACE back = Poisoned<IDirectDrawSurface>();
    ASSERT_EQ(primary->GetAttachedSurface(&caps, &back), DD_OK);
    ASSERT_NE(back, nullptr);
    EXPECT_NE(back, primary);
    d.dwSize = sizeof(d);
    ASSERT_EQ(back->GetSurfaceDesc(&d), DD_OK);
    EXPECT_TRUE(d.ddsCaps.dwCaps & DDSCAPS_BACKBUFFER);
    EXPECT_FALSE(d.ddsCaps.dwCaps & DDSCAPS_FRONTBUFFER);

    // The second back buffer follows the first; nothing follows it.
    DDSCAPS flip = {DDSCAPS_FLIP};
    LPDIRECTDRAWSURFACE second = nullptr;
    ASSERT_EQ(back->GetAttachedSurface(&flip, &second), DD_OK);
    EXPECT_NE(second, back);
    // Starts out poisoned because a search that finds nothing must still write null to the output
    // pointer, besides returning DDERR_NOTFOUND.
    LPDIRECTDRAWSURFACE none = Poisoned<IDirectDrawSurface>();
    EXPECT_EQ(second->GetAttachedSurface(&flip, &none), DDERR_NOTFOUND);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(primary->GetAttachedSurface(&caps, nullptr), DDERR_INVALIDPARAMS);

    // Never released on its own, the back buffer goes with the primary.
    EXPECT_EQ(primary->Release(), 0u);
    // Of the four objects only the device is left: the primary and both back buffers are gone,
    // though back and second were never released here.
    EXPECT_EQ(ddraw::LiveObjectCount(), 1);
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(ddraw::LiveObjectCount(), 0);
}

TEST_F(DdrawTest, CooperativeLevelArguments) {
    Start();
    // A made-up handle that is not null, so the layer has to ask whether the window exists and
    // can't get by with a null check.
    HWND notAWindow = reinterpret_cast<HWND>((uintptr_t)0x7777);
    struct Case {
        const char* name;
        HWND window;
        DWORD flags;
        HRESULT expected;
    } cases[] = {
        {"exclusive full screen", window, kExclusive, DD_OK},
        {"with reboot and no window changes", window, kExclusive | DDSCL_ALLOWREBOOT | DDSCL_NOWINDOWCHANGES,
         DD_OK},
        {"normal, no window needed", NULL, DDSCL_NORMAL, DD_OK},
        {"exclusive without full screen", window, DDSCL_EXCLUSIVE, DDERR_INVALIDPARAMS},
        {"full screen without exclusive", window, DDSCL_FULLSCREEN, DDERR_INVALIDPARAMS},
        {"normal and exclusive", window, kExclusive | DDSCL_NORMAL, DDERR_INVALIDPARAMS},
        {"no level at all", window, 0, DDERR_INVALIDPARAMS},
        {"unknown flag", window, kExclusive | 0x1000, DDERR_INVALIDPARAMS},
        {"exclusive without a window", NULL, kExclusive, DDERR_INVALIDPARAMS},
        {"exclusive for a handle that is no window", notAWindow, kExclusive, DDERR_INVALIDPARAMS},
    };
    // Each case gets a device of its own, and the Release at the end matters: the first two cases
    // both take the exclusive level, so if the first device lived on, the second case would get
    // DDERR_EXCLUSIVEMODEALREADYSET instead of DD_OK.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LPDIRECTDRAW device = nullptr;
        ASSERT_EQ(DirectDrawCreate(NULL, &device, NULL), DD_OK);
        EXPECT_EQ(device->SetCooperativeLevel(c.window, c.flags), c.expected);
        device->Release();
    }

    // One device at a time holds the exclusive level; it is free again once
    // its holder is gone.
    LPDIRECTDRAW first = nullptr, second = nullptr;
    ASSERT_EQ(DirectDrawCreate(NULL, &first, NULL), DD_OK);
    ASSERT_EQ(DirectDrawCreate(NULL, &second, NULL), DD_OK);
    EXPECT_EQ(first->SetCooperativeLevel(window, kExclusive), DD_OK);
    // The window and flags are the same ones that just succeeded for the first device, so the
    // refusal can only come from another device holding the level.
    EXPECT_EQ(second->SetCooperativeLevel(window, kExclusive), DDERR_EXCLUSIVEMODEALREADYSET);
    first->Release();
    EXPECT_EQ(second->SetCooperativeLevel(window, kExclusive), DD_OK);
    second->Release();
}

// Each refusal that has an output pointer must set it to null, so the pointer is poisoned again
// before the second call. The outer object is a poisoned address as well: the call has to refuse
// it without calling into it.
TEST_F(DdrawTest, CreateArguments) {
    Start();
    LPDIRECTDRAW device = Poisoned<IDirectDraw>();
    GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    IUnknown* outer = reinterpret_cast<IUnknown*>((uintptr_t)kPoison);
    EXPECT_EQ(DirectDrawCreate(&other, &device, NULL), DDERR_INVALIDPARAMS);
    EXPECT_EQ(device, nullptr);
    device = Poisoned<IDirectDraw>();
    EXPECT_EQ(DirectDrawCreate(NULL, &device, outer), DDERR_NOAGGREGATION);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(DirectDrawCreate(NULL, NULL, NULL), DDERR_INVALIDPARAMS);
    EXPECT_EQ(ddraw::LiveObjectCount(), 0);
}

// Checks which modes are accepted and that the screen hears of those alone. Only 8-bit modes of a
// known size pass: 800 x 600 is refused at 16 and 32 bits, and 801 x 600 is refused at 8.
TEST_F(DdrawTest, DisplayModes) {
    Start();
    UseRecordingScreen();
    LPDIRECTDRAW device = nullptr;
    ASSERT_EQ(DirectDrawCreate(NULL, &device, NULL), DD_OK);
    EXPECT_EQ(device->SetDisplayMode(800, 600, 8), DDERR_NOEXCLUSIVEMODE);
    ASSERT_EQ(device->SetCooperativeLevel(window, kExclusive), DD_OK);
    struct Case {
        DWORD width, height, bits;
        HRESULT expected;
    } cases[] = {
        {800, 600, 8, DD_OK},
        {640, 480, 8, DD_OK},
        {1024, 768, 8, DD_OK},
        {800, 600, 16, DDERR_INVALIDMODE},
        {800, 600, 32, DDERR_INVALIDMODE},
        {801, 600, 8, DDERR_INVALIDMODE},
        {0, 0, 8, DDERR_INVALIDMODE},
    };
    // Counted from the table, so that a new row keeps the total right. The three accepted rows
    // here mean screen.modes must be 3, while the four refused ones add nothing.
    int accepted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bits);
        EXPECT_EQ(device->SetDisplayMode(c.width, c.height, c.bits), c.expected);
        if (c.expected == DD_OK) {
            accepted++;
            EXPECT_EQ(screen.lastWidth, (int)c.width);
            EXPECT_EQ(screen.lastHeight, (int)c.height);
        }
    }
    EXPECT_EQ(screen.modes, accepted) << "refused modes never reach the screen";
    EXPECT_EQ(screen.restores, 0) << "the program never restores the desktop's mode itself";
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(screen.restores, 1) << "releasing the device gives the desktop back";
}

// The desktop comes back once for each mode that was set, whichever call ends it. The first mode
// ends with RestoreDisplayMode, and a repeat finds nothing to do. The second ends with the change
// to the normal level, so the final Release must not restore a third time.
TEST_F(DdrawTest, RestoreDisplayModeAndNormalLevelGiveTheDesktopBackOnce) {
    Start();
    UseRecordingScreen();
    LPDIRECTDRAW device = OpenDevice();
    EXPECT_EQ(device->RestoreDisplayMode(), DD_OK);
    EXPECT_EQ(screen.restores, 1);
    EXPECT_EQ(device->RestoreDisplayMode(), DD_OK);
    EXPECT_EQ(screen.restores, 1) << "no mode left to restore";
    EXPECT_EQ(device->SetDisplayMode(800, 600, 8), DD_OK);
    EXPECT_EQ(device->SetCooperativeLevel(NULL, DDSCL_NORMAL), DD_OK);
    EXPECT_EQ(screen.restores, 2);
    device->Release();
    EXPECT_EQ(screen.restores, 2);
}

// Goes through the conditions in the order a program meets them: no cooperative level, then a
// level but no mode, then a device that is ready but gets bad descriptions. Each stage has its own
// error code, and the output pointer must be null after a refusal.
TEST_F(DdrawTest, CreateSurfaceArguments) {
    Start();
    LPDIRECTDRAW device = nullptr;
    ASSERT_EQ(DirectDrawCreate(NULL, &device, NULL), DD_OK);
    {
        LPDIRECTDRAWSURFACE s = Poisoned<IDirectDrawSurface>();
        DDSURFACEDESC d = OffscreenPlain(8, 8);
        EXPECT_EQ(device->CreateSurface(&d, &s, NULL), DDERR_NOCOOPERATIVELEVELSET);
        EXPECT_EQ(s, nullptr);
    }
    ASSERT_EQ(device->SetCooperativeLevel(window, kExclusive), DD_OK);
    {
        LPDIRECTDRAWSURFACE s = nullptr;
        DDSURFACEDESC d = PrimaryWithBackBuffers(1);
        EXPECT_EQ(device->CreateSurface(&d, &s, NULL), DDERR_UNSUPPORTED) << "no 8-bit mode set yet";
    }
    ASSERT_EQ(device->SetDisplayMode(800, 600, 8), DD_OK);

    // Takes the description by value and returns the changed copy, so it can be applied to a
    // temporary inside the table.
    auto sized = [](DDSURFACEDESC d, DWORD w, DWORD h) {
        d.dwFlags |= DDSD_WIDTH | DDSD_HEIGHT;
        d.dwWidth = w;
        d.dwHeight = h;
        return d;
    };
    DDSURFACEDESC wrongSize = OffscreenPlain(8, 8);
    wrongSize.dwSize = 100;
    DDSURFACEDESC flipNotComplex = PrimaryWithBackBuffers(1);
    flipNotComplex.ddsCaps.dwCaps &= ~DDSCAPS_COMPLEX;
    DDSURFACEDESC flipNoBackBuffer = PrimaryWithBackBuffers(0);
    DDSURFACEDESC backBuffersNoFlip = PrimaryWithBackBuffers(1);
    backBuffersNoFlip.ddsCaps.dwCaps &= ~DDSCAPS_FLIP;
    DDSURFACEDESC offscreenFlip = OffscreenPlain(8, 8);
    offscreenFlip.ddsCaps.dwCaps |= DDSCAPS_FLIP;
    // Here the height flag itself is missing. The "off-screen 0 high" case sets the flag with a
    // height of 0; both must be refused, but they reach the layer as different input.
    DDSURFACEDESC unsized = Description(DDSD_CAPS | DDSD_WIDTH, DDSCAPS_OFFSCREENPLAIN);
    unsized.dwWidth = 8;

    // Each case departs from a valid description in one respect. Flag combinations and back buffer
    // counts that don't fit together give DDERR_INVALIDCAPS, while a wrong structure size or bad
    // dimensions give DDERR_INVALIDPARAMS. The 4097 by 1 surface has a tiny area, so it is refused
    // for its width alone.
    struct Case {
        const char* name;
        DDSURFACEDESC description;
        HRESULT expected;
    } cases[] = {
        {"description of the wrong size", wrongSize, DDERR_INVALIDPARAMS},
        {"primary with a size", sized(PrimaryWithBackBuffers(1), 800, 600), DDERR_INVALIDPARAMS},
        {"flip chain that is not complex", flipNotComplex, DDERR_INVALIDCAPS},
        {"flip chain with no back buffer", flipNoBackBuffer, DDERR_INVALIDCAPS},
        {"back buffers without flipping", backBuffersNoFlip, DDERR_INVALIDCAPS},
        {"four back buffers", PrimaryWithBackBuffers(4), DDERR_INVALIDCAPS},
        {"off-screen without a height", unsized, DDERR_INVALIDPARAMS},
        {"off-screen 0 high", OffscreenPlain(320, 0), DDERR_INVALIDPARAMS},
        {"off-screen 0 wide", OffscreenPlain(0, 239), DDERR_INVALIDPARAMS},
        {"off-screen too wide", OffscreenPlain(4097, 1), DDERR_INVALIDPARAMS},
        {"off-screen that flips", offscreenFlip, DDERR_INVALIDCAPS},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        LPDIRECTDRAWSURFACE s = Poisoned<IDirectDrawSurface>();
        EXPECT_EQ(device->CreateSurface(&c.description, &s, NULL), c.expected);
        EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(ddraw::LiveObjectCount(), 1) << "nothing half made is left behind";

    LPDIRECTDRAWSURFACE s = nullptr;
    DDSURFACEDESC plain = OffscreenPlain(320, 239);
    // The same description succeeds on the next line, so the outer object is the only reason for
    // this refusal.
    EXPECT_EQ(device->CreateSurface(&plain, &s, reinterpret_cast<IUnknown*>(device)), DDERR_NOAGGREGATION);
    ASSERT_EQ(device->CreateSurface(&plain, &s, NULL), DD_OK);
    DDSURFACEDESC d;
    memset(&d, 0, sizeof(d));
    d.dwSize = sizeof(d);
    ASSERT_EQ(s->GetSurfaceDesc(&d), DD_OK);
    EXPECT_EQ(d.dwWidth, 320u);
    EXPECT_EQ(d.dwHeight, 239u);
    EXPECT_GE(d.lPitch, 320);
    EXPECT_TRUE(d.ddsCaps.dwCaps & DDSCAPS_OFFSCREENPLAIN);

    LPDIRECTDRAWSURFACE primary = OpenPrimary(device);
    LPDIRECTDRAWSURFACE again = Poisoned<IDirectDrawSurface>();
    DDSURFACEDESC second = PrimaryWithBackBuffers(1);
    // A device has one primary at a time. The first one is still alive here, and the refusal must
    // leave it as it is.
    EXPECT_EQ(device->CreateSurface(&second, &again, NULL), DDERR_PRIMARYSURFACEALREADYEXISTS);
    EXPECT_EQ(again, nullptr);
    primary->Release();
    s->Release();
    device->Release();
    EXPECT_EQ(ddraw::LiveObjectCount(), 0);
}

// Follows one lock through its life: refused without dwSize, granted, refused again while held,
// then unlocked once. After that it checks rectangles, and that unlocking a back buffer shows
// nothing.
TEST_F(DdrawTest, LockHandsOutTheWholeSurfaceOrARectangle) {
    Start();
    UseRecordingScreen();
    LPDIRECTDRAW device = OpenDevice();
    LPDIRECTDRAWSURFACE primary = OpenPrimary(device);

    DDSURFACEDESC d;
    memset(&d, 0, sizeof(d));
    EXPECT_EQ(primary->Lock(NULL, &d, DDLOCK_WAIT, NULL), DDERR_INVALIDPARAMS) << "dwSize not set";
    d.dwSize = sizeof(d);
    ASSERT_EQ(primary->Lock(NULL, &d, DDLOCK_WAIT, NULL), DD_OK);
    ASSERT_NE(d.lpSurface, nullptr);
    EXPECT_TRUE(d.dwFlags & DDSD_LPSURFACE);
    EXPECT_TRUE(d.dwFlags & DDSD_PITCH);
    EXPECT_EQ(d.dwWidth, 800u);
    EXPECT_EQ(d.dwHeight, 600u);
    EXPECT_GE(d.lPitch, 800);
    // Kept for the rectangle cases below, which expect later locks to find the surface memory at
    // the same address with the same pitch.
    BYTE* base = (BYTE*)d.lpSurface;
    LONG pitch = d.lPitch;
    // Every byte of every line is ours to write.
    for (int y = 0; y < 600; y++) memset(base + y * pitch, y & 0xff, 800);

    // A separate structure, so that a refused Lock can't disturb d, which is still needed for the
    // Unlock.
    DDSURFACEDESC busy;
    memset(&busy, 0, sizeof(busy));
    busy.dwSize = sizeof(busy);
    EXPECT_EQ(primary->Lock(NULL, &busy, DDLOCK_WAIT, NULL), DDERR_SURFACEBUSY)
        << "a second lock by the same thread would wait for ever";
    EXPECT_EQ(primary->Lock(NULL, &busy, 0, NULL), DDERR_SURFACEBUSY);
    EXPECT_EQ(screen.presents, 0);
    ASSERT_EQ(primary->Unlock(&d), DD_OK);
    EXPECT_EQ(primary->Unlock(&d), DDERR_NOTLOCKED);
    ASSERT_EQ(screen.presents, 1) << "the Unlock of the primary surface shows the picture";
    // The picture reaches the screen without padding, 800 bytes a line, so pixel (x, y) is at y *
    // 800 + x whatever the pitch. Line y was filled with y & 0xff: pixel (3, 5) is at 4003 and
    // holds 5, and the last line holds 599 & 0xff, which is 87.
    ASSERT_EQ(screen.lastPicture.size(), 800u * 600u);
    EXPECT_EQ(screen.lastPicture[0], 0);
    EXPECT_EQ(screen.lastPicture[799], 0);
    EXPECT_EQ(screen.lastPicture[5 * 800 + 3], 5);
    EXPECT_EQ(screen.lastPicture[599 * 800 + 799], 599 & 0xff);

    // The right and bottom edges are exclusive, so 0,0-800,600 is the whole surface and 801 or 601
    // is one too far. A rectangle whose left equals its right is empty and refused too.
    struct Case {
        RECT rect;
        HRESULT expected;
    } cases[] = {
        {{10, 20, 30, 40}, DD_OK},
        {{0, 0, 800, 600}, DD_OK},
        {{-1, 0, 10, 10}, DDERR_INVALIDRECT},
        {{0, 0, 801, 600}, DDERR_INVALIDRECT},
        {{10, 10, 10, 20}, DDERR_INVALIDRECT},
        {{0, 590, 10, 601}, DDERR_INVALIDRECT},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.rect.left << "," << c.rect.top << "-" << c.rect.right << "," << c.rect.bottom);
        DDSURFACEDESC r;
        memset(&r, 0, sizeof(r));
        r.dwSize = sizeof(r);
        ASSERT_EQ(primary->Lock(&c.rect, &r, DDLOCK_WAIT, NULL), c.expected);
        // A refused lock holds nothing, so there is nothing to unlock.
        if (c.expected != DD_OK) continue;
        // lpSurface points at the rectangle's top left pixel and not at the surface's. For
        // 10,20-30,40 that is 20 lines of pitch bytes plus 10 bytes after base.
        EXPECT_EQ((BYTE*)r.lpSurface, base + c.rect.top * pitch + c.rect.left);
        EXPECT_EQ(primary->Unlock(r.lpSurface), DD_OK);
    }

    // A back buffer is drawn to without anything showing.
    LPDIRECTDRAWSURFACE back = nullptr;
    DDSCAPS caps = {DDSCAPS_BACKBUFFER};
    ASSERT_EQ(primary->GetAttachedSurface(&caps, &back), DD_OK);
    // Taken afresh because the rectangle locks above presented pictures as well; only the change
    // across the back buffer's Unlock counts.
    int shown = screen.presents;
    ASSERT_EQ(back->Lock(NULL, &d, DDLOCK_WAIT, NULL), DD_OK);
    EXPECT_NE(d.lpSurface, base);
    EXPECT_EQ(back->Unlock(NULL), DD_OK);
    EXPECT_EQ(screen.presents, shown);
    primary->Release();
    device->Release();
}

// The other thread tries the held surface twice: without DDLOCK_WAIT it must be turned away at
// once, and with it it must sleep until this thread unlocks. The results come back in locals
// captured by reference, which are checked after the join.
TEST_F(DdrawTest, WaitingLockTakesTheSurfaceOnceAnotherThreadUnlocksIt) {
    Start();
    LPDIRECTDRAW device = OpenDevice();
    LPDIRECTDRAWSURFACE primary = OpenPrimary(device);
    DDSURFACEDESC d;
    memset(&d, 0, sizeof(d));
    d.dwSize = sizeof(d);
    ASSERT_EQ(primary->Lock(NULL, &d, DDLOCK_WAIT, NULL), DD_OK);
    BYTE* pixels = (BYTE*)d.lpSurface;

    bool unlocked = false;
    HRESULT withoutWait = 0, withWait = 0;
    BYTE seen = 0;
    host::ClockThread* other = host::ClockStartThread("other", [&] {
        DDSURFACEDESC o;
        memset(&o, 0, sizeof(o));
        o.dwSize = sizeof(o);
        withoutWait = primary->Lock(NULL, &o, 0, NULL);
        withWait = primary->Lock(NULL, &o, DDLOCK_WAIT, NULL);
        // Reads the pixel only if the flag says the holder was finished. A lock granted too early
        // leaves 0 here, and the check for 42 fails.
        seen = unlocked ? pixels[0] : 0;
        if (withWait == DD_OK) primary->Unlock(NULL);
    });
    // The other thread runs into the lock while this one holds it.
    host::ClockSleepFor(50 * 1000);
    // The pixel and the flag are both written before the Unlock. The other way round, the waiting
    // thread could wake and look before they were set.
    pixels[0] = 42;
    unlocked = true;
    ASSERT_EQ(primary->Unlock(NULL), DD_OK);
    host::ClockJoinThread(other);
    EXPECT_EQ(withoutWait, DDERR_SURFACEBUSY);
    EXPECT_EQ(withWait, DD_OK);
    EXPECT_EQ(seen, 42) << "the waiting lock returned before the surface was unlocked";
    primary->Release();
    device->Release();
}

// Covers creation flags, then the contents, then the ranges SetEntries and GetEntries accept. Both
// calls go through one table because they must agree on what a valid range is.
TEST_F(DdrawTest, PaletteEntriesAndTheirRanges) {
    Start();
    LPDIRECTDRAW device = OpenDevice();
    PALETTEENTRY entries[256];
    // The three channels follow different formulas, so swapped channels or shifted entries would
    // show in the comparison. Entry 10, for example, is 10, 245, 5.
    for (int i = 0; i < 256; i++) entries[i] = {(BYTE)i, (BYTE)(255 - i), (BYTE)(i / 2), 0};

    struct FlagsCase {
        DWORD flags;
        HRESULT expected;
    } flagCases[] = {
        {DDPCAPS_8BIT, DD_OK},
        {DDPCAPS_8BIT | DDPCAPS_ALLOW256, DD_OK},
        {DDPCAPS_4BIT, DDERR_INVALIDPARAMS},
        {0, DDERR_INVALIDPARAMS},
        {DDPCAPS_8BIT | 0x80000, DDERR_INVALIDPARAMS},
    };
    for (const FlagsCase& c : flagCases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
        LPDIRECTDRAWPALETTE p = Poisoned<IDirectDrawPalette>();
        EXPECT_EQ(device->CreatePalette(c.flags, entries, &p, NULL), c.expected);
        if (c.expected == DD_OK) {
            ASSERT_NE(p, nullptr);
            p->Release();
        } else {
            EXPECT_EQ(p, nullptr);
        }
    }
    LPDIRECTDRAWPALETTE palette = nullptr;
    EXPECT_EQ(device->CreatePalette(DDPCAPS_8BIT, NULL, &palette, NULL), DDERR_INVALIDPARAMS);
    ASSERT_EQ(device->CreatePalette(DDPCAPS_8BIT, entries, &palette, NULL), DD_OK);

    PALETTEENTRY got[256];
    memset(got, 0xee, sizeof(got));
    ASSERT_EQ(palette->GetEntries(0, 0, 256, got), DD_OK);
    EXPECT_EQ(memcmp(got, entries, sizeof(got)), 0) << "the palette starts with the given colours";

    PALETTEENTRY three[3] = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}};
    // Replaces entries 253 to 255, the last three. Reading four from 252 then puts the untouched
    // entry in got[0], the new ones in got[1] to got[3], and must leave got[4] at its 0xee
    // filling.
    ASSERT_EQ(palette->SetEntries(0, 253, 3, three), DD_OK);
    memset(got, 0xee, sizeof(got));
    ASSERT_EQ(palette->GetEntries(0, 252, 4, got), DD_OK);
    EXPECT_EQ(got[0].peRed, 252) << "entries before the range are kept";
    EXPECT_EQ(got[1].peBlue, 3);
    EXPECT_EQ(got[3].peGreen, 8);
    EXPECT_EQ(got[4].peRed, 0xee) << "GetEntries writes no more than it was asked for";

    // The start must be below 256 even when no entries are asked for, so first 256 with count 0 is
    // refused. With first 1 and count 0xffffffff the sum wraps round to 0 in 32 bits, so a check
    // that just compares first + count with 256 would let it through.
    struct RangeCase {
        DWORD flags, first, count;
        HRESULT expected;
    } rangeCases[] = {
        {0, 0, 0, DD_OK},
        {0, 255, 1, DD_OK},
        {0, 256, 0, DDERR_INVALIDPARAMS},
        {0, 255, 2, DDERR_INVALIDPARAMS},
        {0, 1, 0xffffffff, DDERR_INVALIDPARAMS},
        {1, 0, 1, DDERR_INVALIDPARAMS},
    };
    for (const RangeCase& c : rangeCases) {
        SCOPED_TRACE(testing::Message()
                     << "flags " << c.flags << " first " << c.first << " count " << c.count);
        EXPECT_EQ(palette->SetEntries(c.flags, c.first, c.count, entries), c.expected);
        EXPECT_EQ(palette->GetEntries(c.flags, c.first, c.count, got), c.expected);
    }
    EXPECT_EQ(palette->SetEntries(0, 0, 1, NULL), DDERR_INVALIDPARAMS);
    palette->Release();
    device->Release();
    EXPECT_EQ(ddraw::LiveObjectCount(), 0);
}

// A palette reaches the screen by being set on the primary surface, and from then on each
// SetEntries sends it again. The screen's palette counter goes 0, 1, 2 while presents stays 0, as
// no picture is involved.
TEST_F(DdrawTest, ThePrimarySurfacesPaletteIsTheScreensAtOnce) {
    Start();
    UseRecordingScreen();
    LPDIRECTDRAW device = OpenDevice();
    LPDIRECTDRAWSURFACE primary = OpenPrimary(device);
    PALETTEENTRY entries[256] = {};
    entries[7] = {70, 71, 72, 0};
    LPDIRECTDRAWPALETTE palette = nullptr;
    ASSERT_EQ(device->CreatePalette(DDPCAPS_8BIT, entries, &palette, NULL), DD_OK);
    EXPECT_EQ(screen.palettes, 0) << "a palette on no surface shows nowhere";
    ASSERT_EQ(primary->SetPalette(palette), DD_OK);
    ASSERT_EQ(screen.palettes, 1);
    EXPECT_EQ(screen.lastPalette[7].red, 70);
    EXPECT_EQ(screen.lastPalette[7].blue, 72);

    PALETTEENTRY one = {200, 100, 50, 0};
    ASSERT_EQ(palette->SetEntries(0, 7, 1, &one), DD_OK);
    EXPECT_EQ(screen.palettes, 2) << "SetEntries shows without a new picture";
    EXPECT_EQ(screen.lastPalette[7].red, 200);
    EXPECT_EQ(screen.lastPalette[7].green, 100);
    EXPECT_EQ(screen.presents, 0);

    // The surface holds the palette: the program's Release leaves it alive
    // until the primary surface goes.
    EXPECT_EQ(palette->Release(), 1u);
    // Device, primary, one back buffer and the palette. Releasing the primary drops the back
    // buffer and the last reference to the palette, which leaves the device alone.
    EXPECT_EQ(ddraw::LiveObjectCount(), 4);
    primary->Release();
    EXPECT_EQ(ddraw::LiveObjectCount(), 1);
    device->Release();
}

// Tells two kinds of loss apart. When the screen was taken away, Restore works as soon as the
// screen can be had again. When the mode was changed, the surface no longer fits and Restore keeps
// answering DDERR_WRONGMODE, so the program has to make a new one.
TEST_F(DdrawTest, LostPrimaryIsRestoredOnceTheScreenIsBack) {
    Start();
    UseRecordingScreen();
    LPDIRECTDRAW device = OpenDevice();
    LPDIRECTDRAWSURFACE primary = OpenPrimary(device);
    DDSURFACEDESC d;
    memset(&d, 0, sizeof(d));
    d.dwSize = sizeof(d);

    // Plays the desktop taking the screen away. With canRestore off it also keeps the screen, so
    // Restore must fail until the flag is turned on.
    screen.losses = 1;
    screen.canRestore = false;
    EXPECT_EQ(primary->IsLost(), DDERR_SURFACELOST);
    EXPECT_EQ(primary->Lock(NULL, &d, DDLOCK_WAIT, NULL), DDERR_SURFACELOST);
    EXPECT_EQ(primary->Restore(), DDERR_WRONGMODE) << "the desktop still has the screen";
    screen.canRestore = true;
    EXPECT_EQ(primary->Restore(), DD_OK);
    EXPECT_EQ(primary->IsLost(), DD_OK);
    ASSERT_EQ(primary->Lock(NULL, &d, DDLOCK_WAIT, NULL), DD_OK);
    EXPECT_EQ(primary->Unlock(NULL), DD_OK);
    // Exactly one: neither the Lock that was refused nor the Restore itself presents a picture.
    EXPECT_EQ(screen.presents, 1);

    // A surface made in a mode that has been changed since is lost for good.
    LPDIRECTDRAWSURFACE plain = nullptr;
    DDSURFACEDESC plainDescription = OffscreenPlain(16, 16);
    ASSERT_EQ(device->CreateSurface(&plainDescription, &plain, NULL), DD_OK);
    ASSERT_EQ(device->SetDisplayMode(640, 480, 8), DD_OK);
    EXPECT_EQ(plain->IsLost(), DDERR_SURFACELOST);
    EXPECT_EQ(plain->Restore(), DDERR_WRONGMODE);
    // The primary was restored above, but it too was made in the 800 x 600 mode, so the change to
    // 640 x 480 loses it along with the plain surface.
    EXPECT_EQ(primary->Lock(NULL, &d, DDLOCK_WAIT, NULL), DDERR_SURFACELOST);
    plain->Release();
    primary->Release();
    device->Release();
    EXPECT_EQ(ddraw::LiveObjectCount(), 0);
}

TEST_F(DdrawTest, FlipToGdiSurfaceShowsTheDesktopOverTheMode) {
    Start();
    UseRecordingScreen();
    LPDIRECTDRAW device = nullptr;
    ASSERT_EQ(DirectDrawCreate(NULL, &device, NULL), DD_OK);
    EXPECT_EQ(device->FlipToGDISurface(), DD_OK);
    EXPECT_EQ(screen.desktops, 0) << "no exclusive mode, nothing to show through";
    ASSERT_EQ(device->SetCooperativeLevel(window, kExclusive), DD_OK);
    ASSERT_EQ(device->SetDisplayMode(800, 600, 8), DD_OK);
    EXPECT_EQ(device->FlipToGDISurface(), DD_OK);
    EXPECT_EQ(screen.desktops, 1);
    // The layer counts both calls, including the one made before there was an exclusive mode,
    // whereas the screen was told only of the second.
    EXPECT_EQ(ddraw::FlipToGdiCount(), 2);
    device->Release();
}

// The device's Release returns 0 although a surface and a palette are still held, so they don't
// keep it alive. Afterwards their calls must answer DDERR_INVALIDOBJECT without reaching for the
// device, and their own Release must still free them.
TEST_F(DdrawTest, ObjectsHeldAfterTheirDeviceOnlyAnswerRelease) {
    Start();
    LPDIRECTDRAW device = OpenDevice();
    LPDIRECTDRAWSURFACE primary = OpenPrimary(device);
    PALETTEENTRY entries[256] = {};
    LPDIRECTDRAWPALETTE palette = nullptr;
    ASSERT_EQ(device->CreatePalette(DDPCAPS_8BIT, entries, &palette, NULL), DD_OK);
    EXPECT_EQ(device->Release(), 0u);
    DDSURFACEDESC d;
    memset(&d, 0, sizeof(d));
    d.dwSize = sizeof(d);
    EXPECT_EQ(primary->Lock(NULL, &d, DDLOCK_WAIT, NULL), DDERR_INVALIDOBJECT);
    EXPECT_EQ(primary->SetPalette(palette), DDERR_INVALIDOBJECT);
    EXPECT_EQ(palette->SetEntries(0, 0, 1, entries), DDERR_INVALIDOBJECT);
    EXPECT_EQ(primary->Release(), 0u);
    EXPECT_EQ(palette->Release(), 0u);
    EXPECT_EQ(ddraw::LiveObjectCount(), 0);
}

// Reads frames.tsv: one (time, CRC) pair per line.
std::vector<std::pair<long long, unsigned>> ReadFrames(const std::string& path) {
    std::vector<std::pair<long long, unsigned>> frames;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        long long ms = -1;
        unsigned crc = 0;
        char tail = 0;
        // Two conversions mean a time, a tab and a checksum with nothing after them. Anything left
        // over lands in tail and makes it three, as a ninth hex digit would, since %8x stops after
        // eight. A bad line fails the test but is still added, so later frames keep their index.
        EXPECT_EQ(sscanf(line.c_str(), "%lld\t%8x%c", &ms, &crc, &tail), 2) << "line \"" << line << "\"";
        frames.push_back({ms, crc});
    }
    return frames;
}

// Presents four known pictures, stops the host so that the captures are finished, then reads the
// files back. frames.tsv must list every picture, numbered PNG files exist for every second one,
// and screen.png holds the state at exit.
TEST_F(DdrawTest, CapturesRecordEveryPresentedScreen) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.captureDir = testing_support::MakeTempDir("capture");
    options.captureEvery = 2;
    Start(options);
    LPDIRECTDRAW device = OpenDevice();
    LPDIRECTDRAWSURFACE primary = OpenPrimary(device);
    PALETTEENTRY entries[256] = {};
    entries[1] = {255, 0, 0, 0};
    // Index 2 is written only into the padding after a line. Blue therefore belongs nowhere in the
    // captures and would give away padding taken for pixels.
    entries[2] = {0, 0, 255, 0};
    LPDIRECTDRAWPALETTE palette = nullptr;
    ASSERT_EQ(device->CreatePalette(DDPCAPS_8BIT, entries, &palette, NULL), DD_OK);
    ASSERT_EQ(primary->SetPalette(palette), DD_OK);

    // Four pictures 10 ms apart: picture k has index 1 in its first k + 1
    // pixels of line k, the rest 0.
    std::vector<unsigned> expectedCrcs;
    // A copy of the picture without padding, carried along from one frame to the next just as the
    // surface keeps its contents between locks. The checksums are taken over these 800 x 600
    // palette indices, not over colours or whole surface lines.
    std::vector<uint8_t> packed(800 * 600, 0);
    for (int k = 0; k < 4; k++) {
        DDSURFACEDESC d;
        memset(&d, 0, sizeof(d));
        d.dwSize = sizeof(d);
        ASSERT_EQ(primary->Lock(NULL, &d, DDLOCK_WAIT, NULL), DD_OK);
        memset((BYTE*)d.lpSurface + k * d.lPitch, 1, k + 1);
        // Bytes past the width of a line are not the screen's.
        if (d.lPitch > 800) memset((BYTE*)d.lpSurface + k * d.lPitch + 800, 2, d.lPitch - 800);
        memset(packed.data() + k * 800, 1, k + 1);
        expectedCrcs.push_back((unsigned)crc32(0, packed.data(), packed.size()));
        ASSERT_EQ(primary->Unlock(&d), DD_OK);
        // Ten milliseconds on the virtual clock. The times in frames.tsv must then differ by
        // exactly 10.
        host::ClockSleepFor(10 * 1000);
    }
    // A palette change after the last picture: screen.png shows it, the
    // numbered frames don't.
    PALETTEENTRY green = {0, 255, 0, 0};
    // Turns index 1 from red to green without another Unlock. No fifth frame may appear in
    // frames.tsv for this.
    ASSERT_EQ(palette->SetEntries(0, 1, 1, &green), DD_OK);
    primary->Release();
    palette->Release();
    device->Release();
    host::PlatformStop();

    auto frames = ReadFrames(options.captureDir + "/frames.tsv");
    // An ASSERT, because the loop below uses the same index into expectedCrcs, which has four
    // entries.
    ASSERT_EQ(frames.size(), 4u);
    for (size_t k = 0; k < frames.size(); k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(frames[k].second, expectedCrcs[k]);
        if (k) {
            EXPECT_EQ(frames[k].first - frames[k - 1].first, 10);
        }
    }
    // ReadFile gives an empty string for a file that isn't there. With captureEvery at 2, pictures
    // 1 and 3 are listed in frames.tsv but get no PNG.
    EXPECT_EQ(ReadFile(options.captureDir + "/frame-000001.png"), "");
    EXPECT_EQ(ReadFile(options.captureDir + "/frame-000003.png"), "");
    testing_support::RgbImage second, fourth, last;
    ASSERT_TRUE(testing_support::ReadRgbPng(ReadFile(options.captureDir + "/frame-000002.png"), &second));
    ASSERT_TRUE(testing_support::ReadRgbPng(ReadFile(options.captureDir + "/frame-000004.png"), &fourth));
    ASSERT_TRUE(testing_support::ReadRgbPng(ReadFile(options.captureDir + "/screen.png"), &last));
    for (const auto* image : {&second, &fourth, &last}) {
        ASSERT_EQ(image->width, 800);
        ASSERT_EQ(image->height, 600);
    }
    // Packs a pixel as 0xRRGGBB, so a failure prints one number that can be read as a colour.
    auto rgb = [](const testing_support::RgbImage& image, int x, int y) {
        const uint8_t* p = image.At(x, y);
        return (int)p[0] << 16 | (int)p[1] << 8 | p[2];
    };
    EXPECT_EQ(rgb(second, 1, 1), 0xff0000);
    EXPECT_EQ(rgb(second, 2, 1), 0x000000);
    EXPECT_EQ(rgb(second, 0, 3), 0x000000) << "line 3 was drawn after the second picture";
    EXPECT_EQ(rgb(fourth, 3, 3), 0xff0000);
    EXPECT_EQ(rgb(fourth, 4, 3), 0x000000);
    EXPECT_EQ(rgb(last, 3, 3), 0x00ff00) << "the screen at exit, through its palette at exit";
    EXPECT_EQ(rgb(last, 799, 0), 0x000000);
}

// A device that never sets a mode has no picture to save, so asking for captures must leave
// neither a screen.png nor any listed frames.
TEST_F(DdrawTest, NoModeNoScreenCapture) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.captureDir = testing_support::MakeTempDir("capture");
    Start(options);
    LPDIRECTDRAW device = nullptr;
    ASSERT_EQ(DirectDrawCreate(NULL, &device, NULL), DD_OK);
    device->Release();
    host::PlatformStop();
    EXPECT_EQ(ReadFile(options.captureDir + "/screen.png"), "");
    EXPECT_EQ(ReadFile(options.captureDir + "/frames.tsv"), "");
}

// Every entry point of the layer fails through VELMORA_FAIL with the code
// given, and does nothing else.
TEST_F(DdrawTest, EveryCallCanBeMadeToFail) {
    // Must stay the same number as the one in the text given to FaultConfigure below, since the
    // second call of each case is compared with it.
    const HRESULT code = (HRESULT)0x88760077;
    // One set of objects serves all the cases in turn. It is passed by reference so that a case
    // sees the primary the loop may have replaced since the case before.
    struct Objects {
        LPDIRECTDRAW device = nullptr;
        LPDIRECTDRAWSURFACE primary = nullptr;
        LPDIRECTDRAWPALETTE palette = nullptr;
    };
    // The name is both the key for the fault and what the loop compares to find the cases that
    // need extra steps, so it has to match the layer's spelling. The order counts too, because
    // each case inherits the state the previous one left.
    struct Case {
        const char* name;
        std::function<HRESULT(Objects&, HWND)> call;
    } cases[] = {
        {"DirectDrawCreate",
         [](Objects&, HWND) {
             LPDIRECTDRAW other = Poisoned<IDirectDraw>();
             HRESULT r = DirectDrawCreate(NULL, &other, NULL);
             // Released at once when the call succeeds, since the test has no further use for a
             // second device.
             if (r == DD_OK) other->Release();
             if (r != DD_OK) {
                 EXPECT_EQ(other, nullptr);
             }
             return r;
         }},
        {"IDirectDraw::SetCooperativeLevel",
         [](Objects& o, HWND w) { return o.device->SetCooperativeLevel(w, kExclusive); }},
        {"IDirectDraw::SetDisplayMode",
         [](Objects& o, HWND) { return o.device->SetDisplayMode(640, 480, 8); }},
        {"IDirectDraw::CreateSurface",
         [](Objects& o, HWND) {
             LPDIRECTDRAWSURFACE s = Poisoned<IDirectDrawSurface>();
             DDSURFACEDESC d = OffscreenPlain(4, 4);
             HRESULT r = o.device->CreateSurface(&d, &s, NULL);
             if (r != DD_OK) {
                 EXPECT_EQ(s, nullptr);
             }
             return r;
         }},
        {"IDirectDraw::CreatePalette",
         [](Objects& o, HWND) {
             PALETTEENTRY e[256] = {};
             LPDIRECTDRAWPALETTE p = Poisoned<IDirectDrawPalette>();
             HRESULT r = o.device->CreatePalette(DDPCAPS_8BIT, e, &p, NULL);
             if (r != DD_OK) {
                 EXPECT_EQ(p, nullptr);
             }
             return r;
         }},
        {"IDirectDraw::FlipToGDISurface", [](Objects& o, HWND) { return o.device->FlipToGDISurface(); }},
        {"IDirectDraw::RestoreDisplayMode", [](Objects& o, HWND) { return o.device->RestoreDisplayMode(); }},
        {"IDirectDrawSurface::GetAttachedSurface",
         [](Objects& o, HWND) {
             DDSCAPS caps = {DDSCAPS_BACKBUFFER};
             LPDIRECTDRAWSURFACE s = Poisoned<IDirectDrawSurface>();
             HRESULT r = o.primary->GetAttachedSurface(&caps, &s);
             if (r != DD_OK) {
                 EXPECT_EQ(s, nullptr);
             }
             return r;
         }},
        {"IDirectDrawSurface::GetSurfaceDesc",
         [](Objects& o, HWND) {
             DDSURFACEDESC d;
             memset(&d, 0, sizeof(d));
             d.dwSize = sizeof(d);
             return o.primary->GetSurfaceDesc(&d);
         }},
        {"IDirectDrawSurface::IsLost", [](Objects& o, HWND) { return o.primary->IsLost(); }},
        {"IDirectDrawSurface::Lock",
         [](Objects& o, HWND) {
             DDSURFACEDESC d;
             memset(&d, 0, sizeof(d));
             d.dwSize = sizeof(d);
             return o.primary->Lock(NULL, &d, DDLOCK_WAIT, NULL);
         }},
        {"IDirectDrawSurface::Unlock", [](Objects& o, HWND) { return o.primary->Unlock(NULL); }},
        {"IDirectDrawSurface::SetPalette", [](Objects& o, HWND) { return o.primary->SetPalette(o.palette); }},
        {"IDirectDrawSurface::Restore", [](Objects& o, HWND) { return o.primary->Restore(); }},
        {"IDirectDrawPalette::GetEntries",
         [](Objects& o, HWND) {
             PALETTEENTRY e[1];
             return o.palette->GetEntries(0, 0, 1, e);
         }},
        {"IDirectDrawPalette::SetEntries",
         [](Objects& o, HWND) {
             PALETTEENTRY e[1] = {};
             return o.palette->SetEntries(0, 0, 1, e);
         }},
    };
    Start();
    Objects o;
    o.device = OpenDevice();
    o.primary = OpenPrimary(o.device);
    PALETTEENTRY entries[256] = {};
    ASSERT_EQ(o.device->CreatePalette(DDPCAPS_8BIT, entries, &o.palette, NULL), DD_OK);
    // Each round arms a fault for one entry point, makes the call once normally and once with the
    // fault. The steps in between repair what the first call changed, and they must not use the
    // entry point under test, or they would use up the failing second call themselves.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // Once each call's second use: the first goes through as usual.
        ASSERT_TRUE(support::FaultConfigure(std::string(c.name) + ":0x88760077@2", &error)) << error;
        // Unlock needs a locked surface, or its first use would answer DDERR_NOTLOCKED instead of
        // DD_OK.
        if (strcmp(c.name, "IDirectDrawSurface::Unlock") == 0) {
            DDSURFACEDESC d;
            memset(&d, 0, sizeof(d));
            d.dwSize = sizeof(d);
            ASSERT_EQ(o.primary->Lock(NULL, &d, 0, NULL), DD_OK);
        }
        EXPECT_EQ(c.call(o, window), DD_OK);
        // The first use left the surface locked. It is unlocked here so that later cases, above
        // all the Lock made for the Unlock case, don't find it busy.
        if (strcmp(c.name, "IDirectDrawSurface::Lock") == 0) o.primary->Unlock(NULL);
        if (strcmp(c.name, "IDirectDraw::SetDisplayMode") == 0) {
            // The first use changed the mode and lost the surface: start over in it.
            o.primary->Release();
            o.primary = OpenPrimary(o.device);
            // The palette was attached to the surface just released, so the new primary needs it
            // set again.
            ASSERT_EQ(o.primary->SetPalette(o.palette), DD_OK);
        }
        // With the mode given back there is nothing to make a primary in, so the mode is set first
        // and the surface made after it. This also returns the following cases to 800 x 600.
        if (strcmp(c.name, "IDirectDraw::RestoreDisplayMode") == 0) {
            o.primary->Release();
            ASSERT_EQ(o.device->SetDisplayMode(800, 600, 8), DD_OK);
            o.primary = OpenPrimary(o.device);
        }
        // Counted after the first use and the repairs, so objects those left alive don't matter;
        // only what the failing call itself would add or drop shows up.
        int before = ddraw::LiveObjectCount();
        EXPECT_EQ(c.call(o, window), code);
        EXPECT_EQ(ddraw::LiveObjectCount(), before) << "a failed call makes nothing";
    }
    std::string error;
    // A name the layer doesn't have must be refused when the fault is set up. Otherwise a misspelt
    // name would be accepted and simply never fire.
    EXPECT_FALSE(support::FaultConfigure("IDirectDraw::Blt", &error)) << "not a call of the layer";
}

}  // namespace
