// The program's display on the headless host: set-up and its failure path,
// the colour table, the palette and off-screen surface at the start of
// playback, the presentation of frames, lost surfaces, the release of every
// DirectX object, and reports over the full-screen display.
#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "ddraw/ddraw_private.h"
#include "ddraw/recording_screen.h"
#include "helpers/platform.h"
#include "host/clock.h"
#include "host/host.h"
#include "host/screen_capture.h"
#include "shell/player.h"

namespace {

using testing_support::ReadFile;

// Drives set-up, palette, presentation, release and reports through the shared global player on
// the headless host. A test first calls Start, which brings up the host, the main window and
// frameLock; a recording screen has to go in after that but before SetUpDisplay, or the first mode
// and palette are missed. Results are then read from player's fields, the recording screen's
// counts, the primary surface's pixels and the files in the capture directory. The window
// procedure adds to destroyedWindows and nothing here resets it, so the checks on it need a count
// that starts at zero.
int destroyedWindows = 0;

LRESULT CALLBACK TestWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) destroyedWindows++;
    return DefWindowProcA(window, message, wParam, lParam);
}

// The last five of the six fields in a line of boxes.tsv, kept as text; that is why a style is
// compared with "0x00000000" and not with a number.
struct Box {
    std::string thread, owner, style, caption, text;
};

// Empty fields are kept, so n tabs always give n + 1 fields: "a", two tabs and "b" give "a", ""
// and "b". Boxes relies on this when it expects six fields, since a box may have an empty caption
// or text.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// A decoded frame of width x height 8-bit pixels in bottom-up rows padded to
// four bytes. Row r (counted from the bottom) holds 1 + (r * 7 + x) % 200 at
// column x; the padding holds kPadding, which must never reach the screen.
const BYTE kPadding = 0xdd;
// Like kPadding, this lies above 200, the largest value DecodedPixel returns, so neither can pass
// for a pixel of the picture.
const BYTE kUntouched = 0xee;

// The result runs from 1 to 200 and is never 0. The step of 7 per row makes a flipped copy show:
// row 0 starts with 1, row 1 with 8, row 2 with 15.
BYTE DecodedPixel(int bottomUpRow, int x) {
    return (BYTE)(1 + (bottomUpRow * 7 + x) % 200);
}

// There is no SetUp override: tests call Start themselves, because the failure to inject has to be
// in the options before the host starts.
class DisplayTest : public ::testing::Test {
protected:
    // A failed ASSERT in here leaves only Start; the test that called it goes on.
    void Start(host::HostOptions options = testing_support::VirtualHeadless()) {
        if (options.captureDir.empty()) options.captureDir = testing_support::MakeTempDir("capture");
        captureDir = options.captureDir;
        testing_support::StartHeadless(options);
        WNDCLASSA windowClass = {};
        windowClass.lpfnWndProc = TestWindowProcedure;
        windowClass.hInstance = GetModuleHandleA(NULL);
        windowClass.lpszClassName = "DisplayTestWindow";
        ASSERT_NE(RegisterClassA(&windowClass), 0);
        player.mainWindow = CreateWindowExA(0, "DisplayTestWindow", "display test", WS_POPUP | WS_VISIBLE, 0,
                                            0, 800, 600, NULL, NULL, windowClass.hInstance, NULL);
        ASSERT_NE(player.mainWindow, nullptr);
        // PresentFrame waits on this lock, so it must be initialised before the first
        // presentation.
        InitializeCriticalSection(&player.frameLock);
    }
    // Call it once per test. A second call would save the recording screen as the host's own, and
    // TearDown would then put back a pointer to a member that is about to go.
    void UseRecordingScreen() {
        hostScreen = host::CurrentHost().screen;
        host::CurrentHost().screen = &screen;
    }
    void TearDown() override {
        // The recording screen is a member of the fixture and dies with it, so the host must not
        // keep its address. A null hostScreen means it was never swapped.
        if (hostScreen) host::CurrentHost().screen = hostScreen;
    }

    // Reads the file afresh on every call, so the result is the list of boxes up to that moment.
    std::vector<Box> Boxes() {
        std::vector<Box> boxes;
        std::istringstream in(ReadFile(captureDir + "/boxes.tsv"));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f = SplitTabs(line);
            EXPECT_EQ(f.size(), 6u) << line;
            // The EXPECT above does not stop the function, so the size is tested again before the
            // fields are indexed. A malformed line fails the test and is left out.
            if (f.size() == 6) boxes.push_back({f[1], f[2], f[3], f[4], f[5]});
        }
        return boxes;
    }

    // A decoded picture in outputFormat and decodedFrame, as the media
    // makes them: a 40-byte header and a 256-entry colour table.
    void MakeFrame(LONG width, LONG height) {
        size_t formatBytes = sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD);
        // Zeroes the header as well, so the fields not set below, such as biClrUsed, are 0.
        format.assign(formatBytes, 0);
        player.outputFormat = (BITMAPINFOHEADER*)format.data();
        player.outputFormat->biSize = sizeof(BITMAPINFOHEADER);
        player.outputFormat->biWidth = width;
        player.outputFormat->biHeight = height;
        player.outputFormat->biBitCount = 8;
        RGBQUAD* table = (RGBQUAD*)(format.data() + sizeof(BITMAPINFOHEADER));
        // RGBQUAD is ordered blue, green, red: entry 200 becomes blue 200, green 100, red 55.
        for (int i = 0; i < 256; i++) table[i] = {(BYTE)i, (BYTE)(i / 2), (BYTE)(255 - i), 0};
        player.rowBytes = (DWORD)width;
        // Rounds up to a multiple of four: a width of 5 gives a stride of 8 with three padding
        // bytes, while 320 stays 320.
        player.frameStride = ((DWORD)width + 3) & ~3u;
        LONG rows = height > 0 ? height : 0;
        // The extra byte keeps the vector from being empty when the height is zero or negative, so
        // decodedFrame still points at real memory.
        frame.assign((size_t)player.frameStride * (size_t)rows + 1, kPadding);
        for (LONG r = 0; r < rows; r++)
            for (LONG x = 0; x < width; x++) frame[(size_t)r * player.frameStride + x] = DecodedPixel(r, x);
        player.decodedFrame = frame.data();
    }

    // Fills the whole primary surface with one value.
    void FillPrimary(BYTE value) {
        DDSURFACEDESC d;
        memset(&d, 0, sizeof(d));
        d.dwSize = sizeof(d);
        ASSERT_EQ(player.primarySurface->Lock(NULL, &d, DDLOCK_WAIT, NULL), DD_OK);
        // Rows lie lPitch bytes apart, which may be more than dwWidth, so each row is filled by
        // itself and any bytes between rows are left alone.
        for (DWORD y = 0; y < d.dwHeight; y++) memset((BYTE*)d.lpSurface + y * d.lPitch, value, d.dwWidth);
        ASSERT_EQ(player.primarySurface->Unlock(&d), DD_OK);
    }

    // The primary surface's 800 x 600 pixels, packed.
    std::vector<BYTE> ReadPrimary() {
        std::vector<BYTE> pixels;
        DDSURFACEDESC d;
        memset(&d, 0, sizeof(d));
        d.dwSize = sizeof(d);
        EXPECT_EQ(player.primarySurface->Lock(NULL, &d, DDLOCK_WAIT, NULL), DD_OK);
        // ASSERT cannot be used in a function that returns a value. After a failed lock lpSurface
        // is still null from the memset, and the caller gets an empty vector, which it has to
        // check for.
        if (!d.lpSurface) return pixels;
        for (DWORD y = 0; y < d.dwHeight; y++)
            pixels.insert(pixels.end(), (BYTE*)d.lpSurface + y * d.lPitch,
                          (BYTE*)d.lpSurface + y * d.lPitch + d.dwWidth);
        // Unlocking a back-read shows nothing new, but it is a presentation
        // for the host all the same; the tests count with that.
        EXPECT_EQ(player.primarySurface->Unlock(&d), DD_OK);
        return pixels;
    }

    // Null fields alone would not show a pointer that was cleared without a Release; the count of
    // live objects does. backSurface is left out because its field keeps its old value after the
    // release.
    void ExpectAllReleased() {
        EXPECT_EQ(player.directDraw, nullptr);
        EXPECT_EQ(player.primarySurface, nullptr);
        EXPECT_EQ(player.offscreenSurface, nullptr);
        EXPECT_EQ(player.palette, nullptr);
        EXPECT_EQ(ddraw::LiveObjectCount(), 0) << "a DirectDraw object was left behind";
    }

    // The sound device and a streaming buffer, as the sound part makes them.
    void MakeSoundObjects() {
        ASSERT_EQ(DirectSoundCreate(NULL, &player.directSound, NULL), DS_OK);
        ASSERT_EQ(player.directSound->SetCooperativeLevel(player.mainWindow, DSSCL_NORMAL), DS_OK);
        // PCM, one channel, 8000 samples a second at 8 bits: one byte per sample, so the 8000-byte
        // buffer below holds one second.
        static WAVEFORMATEX wave = {WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
        DSBUFFERDESC description;
        memset(&description, 0, sizeof(description));
        // The size selects the shorter form of the structure, which ends at lpwfxFormat.
        description.dwSize = sizeof(DSBUFFERDESC1);
        description.dwBufferBytes = 8000;
        description.lpwfxFormat = &wave;
        ASSERT_EQ(player.directSound->CreateSoundBuffer(&description, &player.soundBuffer, NULL), DS_OK);
        ASSERT_NE(player.soundBuffer, nullptr);
    }

    std::string captureDir;
    // These own the memory behind player.outputFormat and player.decodedFrame. MakeFrame refills
    // them, so pointers taken from an earlier frame must not be used after it.
    std::vector<BYTE> format, frame;
    testing_support::RecordingScreen screen;
    host::HostScreen* hostScreen = nullptr;
};

// ---- Set-up

TEST_F(DisplayTest, SetUpMakesTheExclusiveModeWithABlackPalette) {
    Start();
    UseRecordingScreen();
    ASSERT_TRUE(SetUpDisplay());
    ASSERT_NE(player.directDraw, nullptr);
    ASSERT_NE(player.primarySurface, nullptr);
    ASSERT_NE(player.backSurface, nullptr);
    ASSERT_NE(player.palette, nullptr);
    EXPECT_EQ(player.offscreenSurface, nullptr) << "made when playback starts";
    EXPECT_EQ(screen.modes, 1);
    EXPECT_EQ(screen.lastWidth, 800);
    EXPECT_EQ(screen.lastHeight, 600);

    DDSURFACEDESC d;
    memset(&d, 0, sizeof(d));
    d.dwSize = sizeof(d);
    ASSERT_EQ(player.backSurface->GetSurfaceDesc(&d), DD_OK);
    EXPECT_TRUE(d.ddsCaps.dwCaps & DDSCAPS_BACKBUFFER);
    PALETTEENTRY entries[256];
    // Filled with a value other than black first, so entries that GetEntries failed to write would
    // not pass the check.
    memset(entries, 0x55, sizeof(entries));
    ASSERT_EQ(player.palette->GetEntries(0, 0, 256, entries), DD_OK);
    for (int i = 0; i < 256; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].peRed | entries[i].peGreen | entries[i].peBlue, 0);
    }
    ASSERT_EQ(screen.palettes, 1) << "the palette is the screen's from the start";
    for (const host::ScreenColor& c : screen.lastPalette) EXPECT_EQ(c.red | c.green | c.blue, 0);

    // Kept only to compare the address afterwards; the surface itself is gone after the release
    // and must not be used through it.
    LPDIRECTDRAWSURFACE back = player.backSurface;
    ReleaseDirectX();
    ExpectAllReleased();
    EXPECT_EQ(player.backSurface, back) << "the back buffer went with the primary; its field is left";
    EXPECT_EQ(screen.restores, 1) << "releasing the device gave the desktop back";
    EXPECT_TRUE(Boxes().empty());
}

// The parameter is the name of the DirectX call that the host is told to fail.
class SetUpFailureTest : public DisplayTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SetUpFailureTest, ReleasesEverythingReportsToTheWindowAndDestroysIt) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.fail = GetParam();
    Start(options);
    // Made before the display, so that the test can see the failure path release the sound objects
    // too.
    MakeSoundObjects();
    // Taken now so that IsWindow can be asked about this very window after the failure, whatever
    // player.mainWindow holds by then.
    HWND window = player.mainWindow;

    EXPECT_FALSE(SetUpDisplay());
    ExpectAllReleased();
    EXPECT_EQ(player.soundBuffer, nullptr);
    EXPECT_EQ(player.directSound, nullptr);
    std::vector<Box> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, "main");
    EXPECT_EQ(boxes[0].style, "0x00000000");
    EXPECT_EQ(boxes[0].caption, "Velmora for 800x600 and smaller AVI's");
    EXPECT_EQ(boxes[0].text, "DirectDraw Init FAILED");
    EXPECT_EQ(destroyedWindows, 1);
    EXPECT_FALSE(IsWindow(window));
}

INSTANTIATE_TEST_SUITE_P(EachStep, SetUpFailureTest,
                         ::testing::Values("DirectDrawCreate", "IDirectDraw::SetCooperativeLevel",
                                           "IDirectDraw::SetDisplayMode", "IDirectDraw::CreateSurface",
                                           "IDirectDrawSurface::GetAttachedSurface"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // gtest allows only letters, digits and underscores in test names, so
                             // "IDirectDraw::SetDisplayMode" becomes
                             // "IDirectDraw__SetDisplayMode".
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == ':') c = '_';
                             return name;
                         });

// A failed CreatePalette is no reason to give up: set-up still returns true without a report,
// player.palette stays null, and ReleaseDirectX has to cope with that.
TEST_F(DisplayTest, PaletteFailuresAtSetUpAreNotExamined) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.fail = "IDirectDraw::CreatePalette";
    Start(options);
    EXPECT_TRUE(SetUpDisplay());
    EXPECT_EQ(player.palette, nullptr);
    EXPECT_NE(player.primarySurface, nullptr);
    EXPECT_TRUE(Boxes().empty());
    ReleaseDirectX();
    ExpectAllReleased();
}

// The sound objects must not depend on directDraw being set. The second release shows that the
// fields were cleared, since otherwise the same objects would be released twice.
TEST_F(DisplayTest, ReleaseWithoutDirectDrawStillReleasesTheSound) {
    Start();
    MakeSoundObjects();
    ASSERT_EQ(player.directDraw, nullptr);
    ReleaseDirectX();
    EXPECT_EQ(player.soundBuffer, nullptr);
    EXPECT_EQ(player.directSound, nullptr);
    ReleaseDirectX();  // nothing left: does nothing
    EXPECT_EQ(player.directSound, nullptr);
}

// ---- Colour table and palette

TEST_F(DisplayTest, ColorTableBecomesThePaletteEntries) {
    Start();
    std::vector<BYTE> block(40 + 256 * 4, 0);
    BITMAPINFOHEADER* header = (BITMAPINFOHEADER*)block.data();
    // The table is read from byte 40 whatever these say.
    header->biSize = 60;
    header->biClrUsed = 2;
    // Each channel has its own formula, so swapped channels show: entry 0 is blue 0, green 255,
    // red 0x5a. The reserved 99 must not reach peFlags, which is expected to be 0.
    for (int i = 0; i < 256; i++) {
        BYTE* q = block.data() + 40 + 4 * i;
        q[0] = (BYTE)i;           // blue
        q[1] = (BYTE)(255 - i);   // green
        q[2] = (BYTE)(i ^ 0x5a);  // red
        q[3] = 99;                // reserved
    }
    BYTE* seven = block.data() + 40 + 4 * 7;
    seven[0] = 10, seven[1] = 20, seven[2] = 30, seven[3] = 99;
    // A known filling shows that all entries get written, flags included; the same filling below
    // shows that a null header writes none.
    memset(player.paletteEntries, 0x77, sizeof(player.paletteEntries));

    ConvertColorTable(header);
    EXPECT_EQ(player.paletteEntries[7].peRed, 30);
    EXPECT_EQ(player.paletteEntries[7].peGreen, 20);
    EXPECT_EQ(player.paletteEntries[7].peBlue, 10);
    EXPECT_EQ(player.paletteEntries[7].peFlags, 0);
    for (int i = 0; i < 256; i++) {
        if (i == 7) continue;
        SCOPED_TRACE(i);
        EXPECT_EQ(player.paletteEntries[i].peRed, i ^ 0x5a);
        EXPECT_EQ(player.paletteEntries[i].peGreen, 255 - i);
        EXPECT_EQ(player.paletteEntries[i].peBlue, i);
        EXPECT_EQ(player.paletteEntries[i].peFlags, 0);
    }

    memset(player.paletteEntries, 0x77, sizeof(player.paletteEntries));
    ConvertColorTable(NULL);
    EXPECT_EQ(player.paletteEntries[0].peRed, 0x77) << "no block, nothing changes";
    EXPECT_EQ(player.paletteEntries[255].peFlags, 0x77);
}

TEST_F(DisplayTest, PreparePaletteLoadsTheColoursAndMakesTheOffscreenSurface) {
    Start();
    UseRecordingScreen();
    ASSERT_TRUE(SetUpDisplay());
    MakeFrame(320, 240);
    // Set-up has already sent the black palette to the screen, so the test counts from here.
    int palettesBefore = screen.palettes;
    ASSERT_TRUE(PreparePalette(player.outputFormat));
    EXPECT_EQ(player.videoWidth, 320);
    EXPECT_EQ(player.offscreenHeight, 239);
    EXPECT_EQ(screen.palettes, palettesBefore + 1) << "the colours show at once";
    // Entry i of the table was (blue i, green i/2, red 255-i).
    EXPECT_EQ(screen.lastPalette[1].red, 254);
    EXPECT_EQ(screen.lastPalette[1].green, 0);
    EXPECT_EQ(screen.lastPalette[1].blue, 1);
    EXPECT_EQ(screen.lastPalette[200].green, 100);
    EXPECT_EQ(screen.presents, 0) << "a palette change is not a new picture";

    ASSERT_NE(player.offscreenSurface, nullptr);
    DDSURFACEDESC d;
    memset(&d, 0, sizeof(d));
    d.dwSize = sizeof(d);
    ASSERT_EQ(player.offscreenSurface->GetSurfaceDesc(&d), DD_OK);
    EXPECT_EQ(d.dwWidth, 320u);
    EXPECT_EQ(d.dwHeight, 239u) << "the decoded height minus one";
    EXPECT_TRUE(d.ddsCaps.dwCaps & DDSCAPS_OFFSCREENPLAIN);
    ReleaseDirectX();
    ExpectAllReleased();
}

// One way for PreparePalette to fail: a call the host makes fail, or a picture size for which no
// surface can be made.
struct OffscreenFailure {
    const char* name;
    const char* fail;
    LONG width, height;
};

class OffscreenFailureTest : public DisplayTest, public ::testing::WithParamInterface<OffscreenFailure> {};

// Unlike a failure in SetUpDisplay, this one keeps the main window alive, and the box has no
// owner. The sound objects and the whole display must still be gone.
TEST_P(OffscreenFailureTest, ReleasesEverythingAndLeavesTheWindow) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.fail = GetParam().fail;
    Start(options);
    MakeSoundObjects();
    ASSERT_TRUE(SetUpDisplay());
    MakeFrame(GetParam().width, GetParam().height);

    EXPECT_FALSE(PreparePalette(player.outputFormat));
    ExpectAllReleased();
    EXPECT_EQ(player.soundBuffer, nullptr) << "the playing sound buffer goes too";
    EXPECT_EQ(player.directSound, nullptr);
    std::vector<Box> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, "none");
    EXPECT_EQ(boxes[0].caption, "Velmora for 800x600 and smaller AVI's");
    EXPECT_EQ(boxes[0].text, "DirectDraw Init FAILED");
    EXPECT_TRUE(IsWindow(player.mainWindow));
    EXPECT_EQ(destroyedWindows, 0);
    // A frame presented after all this finds nothing to draw on.
    PresentFrame();
    // The PresentFrame just before must neither crash on the null surfaces nor create new objects.
    EXPECT_EQ(ddraw::LiveObjectCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OffscreenFailureTest,
                         ::testing::Values(
                             // The first CreateSurface is the primary's at set-up.
                             OffscreenFailure{"SurfaceCantBeMade", "IDirectDraw::CreateSurface@2", 320, 240},
                             // One line less than the picture leaves no line at all.
                             OffscreenFailure{"PictureOneLineHigh", "", 320, 1}),
                         [](const ::testing::TestParamInfo<OffscreenFailure>& info) {
                             return std::string(info.param.name);
                         });

// ---- Presentation

TEST_F(DisplayTest, FrameIsCopiedUprightUnscaledToTheTopLeftCorner) {
    Start();
    ASSERT_TRUE(SetUpDisplay());
    // Widths 5, 6 and 799 need padding at the end of a row, 320 and 800 need none, and 800 x 600
    // covers the whole screen. Heights of 0 and -2 must draw nothing at all.
    struct Case {
        LONG width, height;
    } cases[] = {{5, 3}, {320, 240}, {1, 1}, {799, 2}, {800, 600}, {6, 0}, {6, -2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        // Repainted for each case, since pixels of a larger picture before it would otherwise
        // remain around a smaller one.
        FillPrimary(kUntouched);
        MakeFrame(c.width, c.height);
        PresentFrame();
        std::vector<BYTE> screen = ReadPrimary();
        ASSERT_EQ(screen.size(), 800u * 600u);
        int wrong = 0;
        for (int y = 0; y < 600; y++) {
            for (int x = 0; x < 800; x++) {
                BYTE expected =
                    (y < c.height && x < c.width) ? DecodedPixel(c.height - 1 - y, x) : kUntouched;
                // wrong goes up only for a pixel that differs, because && stops before it
                // otherwise. The first five are printed, the rest only counted.
                if (screen[y * 800 + x] != expected && wrong++ < 5)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << (int)screen[y * 800 + x]
                                  << ", expected " << (int)expected;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(DisplayTest, EveryPresentationIsOneLineOfFramesTsvWithTheScreensCrc) {
    Start();
    ASSERT_TRUE(SetUpDisplay());
    MakeFrame(4, 2);
    for (int i = 0; i < 3; i++) {
        frame[0] = (BYTE)(10 + i);  // the bottom row's first pixel: screen line 1
        PresentFrame();
        // The sleep is in microseconds and the file's times are in milliseconds, so the three
        // lines are expected at 0, 67 and 134. Nothing before the first presentation may let the
        // clock run on.
        host::ClockSleepFor(67 * 1000);
    }
    host::PlatformStop();
    std::istringstream in(ReadFile(captureDir + "/frames.tsv"));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    // The CRC is taken over the whole 800 x 600 screen, not just the 4 x 2 picture; everything
    // outside the picture is expected to be 0.
    std::vector<BYTE> packed(800 * 600, 0);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        packed[0 * 800 + 0] = DecodedPixel(1, 0);
        packed[0 * 800 + 1] = DecodedPixel(1, 1);
        packed[0 * 800 + 2] = DecodedPixel(1, 2);
        packed[0 * 800 + 3] = DecodedPixel(1, 3);
        packed[1 * 800 + 0] = (BYTE)(10 + i);
        packed[1 * 800 + 1] = DecodedPixel(0, 1);
        packed[1 * 800 + 2] = DecodedPixel(0, 2);
        packed[1 * 800 + 3] = DecodedPixel(0, 3);
        char expected[64];
        snprintf(expected, sizeof(expected), "%d\t%08x", i * 67,
                 (unsigned)host::ScreenCrc32(packed.data(), packed.size()));
        EXPECT_EQ(lines[i], expected);
    }
}

// The decompressor rewrites outputFormat's colour table on the decode that
// brings new colours: the presentation of that picture loads them first,
// and a presentation with the same colours leaves the palette alone.
TEST_F(DisplayTest, NewColoursOfAPictureShowWithIt) {
    Start();
    UseRecordingScreen();
    ASSERT_TRUE(SetUpDisplay());
    MakeFrame(4, 2);
    // Loads the first colours, so that the first step below really presents a picture whose
    // colours are already on the screen.
    ASSERT_TRUE(PreparePalette(player.outputFormat));
    // The same memory as player.outputFormat, so PresentFrame sees a change made here without
    // being told of it.
    RGBQUAD* table = (RGBQUAD*)(format.data() + sizeof(BITMAPINFOHEADER));
    // The steps build on each other: each one changes the table the step before it left, so their
    // order matters. "same again" means the colours that "every entry" has just set.
    struct Step {
        const char* name;
        void (*change)(RGBQUAD* table);
        const char* events;  // what the presentation did, in order
    } steps[] = {
        {"same colours", [](RGBQUAD*) {}, "f"},
        {"entry 7 changes",
         [](RGBQUAD* t) {
             t[7] = {1, 2, 3, 0};
         },
         "pf"},
        {"entry 0 of the table, not black",
         [](RGBQUAD* t) {
             t[0] = {40, 50, 60, 0};
         },
         "pf"},
        {"the reserved byte alone", [](RGBQUAD* t) { t[9].rgbReserved = 5; }, "f"},
        {"every entry",
         [](RGBQUAD* t) {
             for (int i = 0; i < 256; i++) t[i] = {(BYTE)(255 - i), (BYTE)i, (BYTE)(i / 3), 0};
         },
         "pf"},
        {"same again", [](RGBQUAD*) {}, "f"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(table);
        // Only the events of the next presentation are to be compared. "pf" demands the palette
        // before the picture; the other order would show the new picture in the old colours for a
        // moment.
        screen.events.clear();
        PresentFrame();
        EXPECT_EQ(screen.events, step.events);
        // Checked after the "f" steps as well, where the palette loaded earlier must still match
        // the table. The reserved byte is not compared, and the first wrong entry ends the search.
        for (int i = 0; i < 256; i++) {
            const host::ScreenColor& shown = screen.lastPalette[i];
            if (shown.red != table[i].rgbRed || shown.green != table[i].rgbGreen ||
                shown.blue != table[i].rgbBlue) {
                ADD_FAILURE() << "entry " << i << " shows (" << (int)shown.red << ", " << (int)shown.green
                              << ", " << (int)shown.blue << "), the table has (" << (int)table[i].rgbRed
                              << ", " << (int)table[i].rgbGreen << ", " << (int)table[i].rgbBlue << ")";
                break;
            }
        }
    }
    ReleaseDirectX();
    ExpectAllReleased();
}

TEST_F(DisplayTest, CopyWaitsForTheDecoderToLetGoOfTheFrame) {
    Start();
    ASSERT_TRUE(SetUpDisplay());
    MakeFrame(4, 1);
    FillPrimary(kUntouched);
    // The test itself plays the decoder: it holds the lock while the other thread tries to
    // present.
    EnterCriticalSection(&player.frameLock);
    host::ClockThread* timer = host::ClockStartThread("timer", [] { PresentFrame(); });
    // The "decoder" finishes its frame while the presentation waits.
    host::ClockSleepFor(30 * 1000);
    // Written after the presentation has had 30 ms to start. A copy that did not wait for the lock
    // would have taken the old value, which is 1.
    frame[0] = 0x42;
    LeaveCriticalSection(&player.frameLock);
    // The copy may still be running after the lock is let go, so the primary is read only once the
    // thread has ended.
    host::ClockJoinThread(timer);
    std::vector<BYTE> screen = ReadPrimary();
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(screen[0], 0x42) << "the copy ran before the frame was released";
}

TEST_F(DisplayTest, LostPrimaryIsRestoredAndTheNextFrameDrawn) {
    Start();
    UseRecordingScreen();
    ASSERT_TRUE(SetUpDisplay());
    MakeFrame(4, 1);
    PresentFrame();
    ASSERT_EQ(screen.presents, 1);
    ASSERT_EQ(screen.lastPicture[0], DecodedPixel(0, 0));

    // The desktop takes the screen and keeps it for one frame.
    screen.losses = 1;
    // The raised loss count makes the surface lost, and this makes the attempt to restore it fail.
    // The frame is therefore dropped and the surface stays lost.
    screen.canRestore = false;
    frame[0] = 0x42;
    PresentFrame();
    EXPECT_EQ(screen.presents, 1);
    EXPECT_EQ(player.primarySurface->IsLost(), DDERR_SURFACELOST);
    // From here recovery takes two calls: the first only restores the surface, the second copies
    // the picture.
    screen.canRestore = true;
    PresentFrame();
    EXPECT_EQ(screen.presents, 1) << "restored, but nothing is copied in that frame";
    EXPECT_EQ(player.primarySurface->IsLost(), DD_OK);
    PresentFrame();
    ASSERT_EQ(screen.presents, 2);
    EXPECT_EQ(screen.lastPicture[0], 0x42);
    ReleaseDirectX();
    ExpectAllReleased();
}

TEST_F(DisplayTest, FailedLockCopiesNothingAndUnlocksNothing) {
    host::HostOptions options = testing_support::VirtualHeadless();
    // Only the first Lock fails, with the general error DDERR_GENERIC and not with a lost surface.
    // FillPrimary must not be used before the first PresentFrame here, as its own Lock would use
    // up the failure.
    options.fail = "IDirectDrawSurface::Lock:0x80004005@1";
    Start(options);
    UseRecordingScreen();
    ASSERT_TRUE(SetUpDisplay());
    MakeFrame(4, 1);
    PresentFrame();
    // An Unlock counts as a presentation for the host, so zero also shows that no Unlock followed
    // the failed Lock.
    EXPECT_EQ(screen.presents, 0);
    EXPECT_EQ(player.primarySurface->IsLost(), DD_OK);
    PresentFrame();
    EXPECT_EQ(screen.presents, 1);
}

// ---- Reports over the display

TEST_F(DisplayTest, ReportDuringFullScreenFlipsToTheDesktopFirst) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.debug = "ddraw,user";
    // Capturing starts before the host does, so the whole log is in one text, in which a call made
    // earlier stands further to the front.
    testing::internal::CaptureStderr();
    Start(options);
    ASSERT_TRUE(SetUpDisplay());
    // Taken after set-up, so that only the flip made by the report is counted.
    int flips = ddraw::FlipToGdiCount();
    ReportMessage("%d", 1234);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ddraw::FlipToGdiCount(), flips + 1);
    // The positions of the two calls in the log stand for their order in time, which the counter
    // alone could not show.
    size_t flip = err.find("IDirectDraw::FlipToGDISurface");
    size_t box = err.find("MessageBoxA(");
    ASSERT_NE(flip, std::string::npos) << err;
    ASSERT_NE(box, std::string::npos) << err;
    EXPECT_LT(flip, box) << "the box came before the desktop";
    std::vector<Box> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "1234");
}

// With no display there is nothing to flip away from: the box must still appear, and the report
// must not create a DirectDraw object to do it.
TEST_F(DisplayTest, ReportBeforeTheDisplayLeavesDirectDrawAlone) {
    Start();
    ReportMessage("234234");
    EXPECT_EQ(ddraw::FlipToGdiCount(), 0);
    EXPECT_EQ(ddraw::LiveObjectCount(), 0);
    EXPECT_EQ(player.directDraw, nullptr);
    std::vector<Box> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "234234");
}

}  // namespace
