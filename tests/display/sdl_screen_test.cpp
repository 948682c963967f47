// The display on the real SDL host, under a private Xvfb server: a screenshot
// of the root window shows the exclusive 800 x 600 mode scaled into the
// desktop with its aspect kept and black bars beside it, the picture upright
// in its top-left corner, and a palette change without a new picture.
// Skipped only when Xvfb is not installed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "helpers/desktop/boxes.h"
#include "helpers/desktop/x_server.h"
#include "helpers/platform.h"
#include "host/host.h"
#include "shell/player.h"

namespace host {
// From the SDL host's private header, which needs SDL's own headers: draws
// what the screen has been given (window thread only).
void SdlScreenOnWindowThread();
// True when the window is drawn on its own surface, not by SDL's renderer.
bool SdlWindowDrawsOnSurface();
}  // namespace host

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The desktop of the private server: 16:9, so the 4:3 mode gets bars left
// and right. The mode is scaled by 720 / 600 = 1.2 to 960 x 720 at x = 160.
const int kDesktopWidth = 1280;
const int kDesktopHeight = 720;
const double kScale = 1.2;
const int kModeLeft = 160;

// Colours of the picture: its four quadrants, and index 0 (the rest of the
// screen) a dark grey, so that the mode's area can be told from the bars.
const uint8_t kColors[5][3] = {{40, 40, 40}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

using desktop::Screenshot;

int Rgb(const uint8_t c[3]) {
    return c[0] << 16 | c[1] << 8 | c[2];
}

// The drawing path, as VELMORA_PRESENT names it (empty lets the host
// choose), and whether a window manager (openbox) runs on the desktop.
class SdlScreenTest : public ::testing::TestWithParam<std::tuple<const char*, bool>> {
protected:
    void SetUp() override {
        if (!desktop::Installed("Xvfb") || !desktop::Installed("xwininfo") ||
            !desktop::Installed("xdotool") || !desktop::Installed("import"))
            GTEST_SKIP() << "Xvfb, xwininfo, xdotool or ImageMagick is not installed";
        bool managed = std::get<1>(GetParam());
        if (managed && (!desktop::Installed("openbox") || !desktop::Installed("xprop")))
            GTEST_SKIP() << "openbox and xprop come with scripts/setup";
        server = std::make_unique<desktop::XServer>(kDesktopWidth, kDesktopHeight);
        ASSERT_TRUE(server->Started()) << "Xvfb did not start";
        if (managed) {
            ASSERT_TRUE(server->StartWindowManager()) << "openbox did not start";
        }
        server->UseInThisProcess();
#ifdef __SANITIZE_ADDRESS__
        // The GL drivers leak and are unloaded before the leak check can name
        // them; SDL's own software renderer, on an unaccelerated window
        // surface, draws the same picture.
        setenv("SDL_RENDER_DRIVER", "software", 1);
        setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
#endif
    }

    // Draws and looks until the screenshot shows what `check` wants, for a
    // few seconds at most: the server shows the picture some time after the
    // renderer has handed it over. Between looks the window thread waits for
    // messages as the player's loop does, so the host handles its window's
    // events (what another window left of it) meanwhile.
    bool ShotShows(Screenshot* shot, const std::function<bool(const Screenshot&)>& check) {
        for (int attempt = 0; attempt < 50; attempt++) {
            host::SdlScreenOnWindowThread();
            if (server->Shoot(shot) && shot->width == kDesktopWidth && check(*shot)) return true;
            WaitForMessages(100);
        }
        return false;
    }

    void WaitForMessages(int ms) {
        const UINT kAwake = WM_USER + 77;
        HWND window = player.mainWindow;
        std::thread poster([=] {
            usleep((useconds_t)ms * 1000);
            PostMessageA(window, kAwake, 0, 0);
        });
        MSG m;
        while (GetMessageA(&m, NULL, 0, 0) > 0 && m.message != kAwake) {
        }
        poster.join();
    }

    std::unique_ptr<desktop::XServer> server;
};

// Screen coordinates of a pixel of the mode.
int ScreenX(double modeX) {
    return kModeLeft + (int)(modeX * kScale);
}
int ScreenY(double modeY) {
    return (int)(modeY * kScale);
}

// The colour the mode's picture below shows at a point of the screen inside
// the mode: its quadrant's within the 320 x 240 picture, else index 0's.
int PictureAt(int x, int y) {
    double modeX = (x - kModeLeft + 0.5) / kScale, modeY = (y + 0.5) / kScale;
    if (modeX >= 320 || modeY >= 240) return Rgb(kColors[0]);
    return Rgb(kColors[1 + (modeX >= 160 ? 1 : 0) + (modeY >= 120 ? 2 : 0)]);
}

TEST_P(SdlScreenTest, ModeIsScaledIntoTheDesktopWithBarsAndThePictureUpright) {
    host::HostOptions options;
    options.host = "sdl";
    options.present = std::get<0>(GetParam());
    options.captureDir = testing_support::MakeTempDir("capture");
#ifdef __SANITIZE_ADDRESS__
    // SDL's start connects to the session bus, whose library keeps what it
    // allocates then for the life of the process.
    __lsan_disable();
#endif
    testing_support::StartHeadless(options);
#ifdef __SANITIZE_ADDRESS__
    __lsan_enable();
#endif
    ASSERT_STREQ(host::CurrentHost().name, "sdl");

    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.hInstance = GetModuleHandleA(NULL);
    windowClass.hbrBackground = (HBRUSH)GetStockObject(BLACK_BRUSH);
    windowClass.lpszClassName = "SdlScreenTest";
    ASSERT_NE(RegisterClassA(&windowClass), 0);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), kDesktopWidth);
    player.mainWindow =
        CreateWindowExA(0, "SdlScreenTest", "sdl screen test", WS_POPUP, 0, 0, GetSystemMetrics(SM_CXSCREEN),
                        GetSystemMetrics(SM_CYSCREEN), NULL, NULL, windowClass.hInstance, NULL);
    ASSERT_NE(player.mainWindow, nullptr);
    ShowWindow(player.mainWindow, SW_SHOWNORMAL);
    UpdateWindow(player.mainWindow);
    // Xvfb has no GPU: SDL's renderer draws on the CPU there, so the host
    // draws on the window's surface unless told otherwise.
    EXPECT_EQ(host::SdlWindowDrawsOnSurface(), options.present != "renderer");
    InitializeCriticalSection(&player.frameLock);
    ASSERT_TRUE(SetUpDisplay());

    // A 320 x 240 picture in four quadrants, bottom-up rows: the top-left
    // quadrant of the picture is index 1, top-right 2, bottom-left 3,
    // bottom-right 4.
    const int width = 320, height = 240;
    std::vector<BYTE> format(40 + 1024, 0);
    player.outputFormat = (BITMAPINFOHEADER*)format.data();
    player.outputFormat->biSize = 40;
    player.outputFormat->biWidth = width;
    player.outputFormat->biHeight = height;
    player.outputFormat->biBitCount = 8;
    for (int i = 0; i < 5; i++) {
        RGBQUAD* q = (RGBQUAD*)(format.data() + 40) + i;
        *q = {kColors[i][2], kColors[i][1], kColors[i][0], 0};
    }
    player.rowBytes = width;
    player.frameStride = width;
    std::vector<BYTE> frame((size_t)width * height);
    for (int row = 0; row < height; row++) {
        bool top = row >= height / 2;  // the last rows are the top of the picture
        for (int x = 0; x < width; x++)
            frame[(size_t)row * width + x] = (BYTE)(top ? (x < width / 2 ? 1 : 2) : (x < width / 2 ? 3 : 4));
    }
    player.decodedFrame = frame.data();
    ASSERT_TRUE(PreparePalette(player.outputFormat));
    PresentFrame();

    struct Probe {
        const char* what;
        int x, y;
        int rgb;
    };
    const Probe probes[] = {
        {"left bar", 80, 360, 0},
        {"right bar", 1200, 360, 0},
        {"left bar next to the mode", kModeLeft - 3, 100, 0},
        {"right bar next to the mode", kModeLeft + 960 + 2, 100, 0},
        {"the mode's last corner", ScreenX(799), ScreenY(599), Rgb(kColors[0])},
        {"the mode beside the picture", ScreenX(500), ScreenY(100), Rgb(kColors[0])},
        {"the mode below the picture", ScreenX(100), ScreenY(300), Rgb(kColors[0])},
        {"picture top-left", ScreenX(80), ScreenY(60), Rgb(kColors[1])},
        {"picture top-right", ScreenX(240), ScreenY(60), Rgb(kColors[2])},
        {"picture bottom-left", ScreenX(80), ScreenY(180), Rgb(kColors[3])},
        {"picture bottom-right", ScreenX(240), ScreenY(180), Rgb(kColors[4])},
        {"picture's first pixel", ScreenX(0.5), ScreenY(0.5), Rgb(kColors[1])},
        {"picture's last column", ScreenX(319.5), ScreenY(10), Rgb(kColors[2])},
        {"just right of the picture", ScreenX(320.5), ScreenY(10), Rgb(kColors[0])},
        {"just below the picture", ScreenX(10), ScreenY(240.5), Rgb(kColors[0])},
    };
    auto allProbes = [&](const Screenshot& s) {
        for (const Probe& p : probes)
            if (s.At(p.x, p.y) != p.rgb) return false;
        return true;
    };
    Screenshot shot;
    bool shown = ShotShows(&shot, allProbes);
    for (const Probe& p : probes) {
        if (shot.width != kDesktopWidth) break;
        EXPECT_EQ(shot.At(p.x, p.y), p.rgb) << p.what << " at (" << p.x << ", " << p.y << ")" << std::hex;
    }
    ASSERT_TRUE(shown) << "the screenshot never showed the picture";

    // A report during full-screen playback: the box shows over the picture,
    // and the picture stays around it.
    std::thread report([] { ReportMessage("%d", 735); });
    desktop::WindowGeometry box;
    if (!desktop::WaitForBox(*server, "Velmora with AVI's", &box)) {
        report.detach();
        FAIL() << "no box on the screen";
    }
    int boxCentreX = box.CentreX(), boxCentreY = box.CentreY();
    EXPECT_TRUE(ShotShows(&shot,
                          [&](const Screenshot& s) {
                              int centre = s.At(boxCentreX, boxCentreY);
                              return centre != Rgb(kColors[0]) && centre != 0 &&
                                     s.At(ScreenX(80), ScreenY(60)) == Rgb(kColors[1]);
                          }))
        << "the box's middle shows 0x" << std::hex << shot.At(boxCentreX, boxCentreY);
    if (!desktop::ClickOnlyButton(*server, "Velmora with AVI's")) {
        report.detach();  // it waits for the box for ever
        FAIL() << "the box stayed; windows, top last:\n" << server->Run("xwininfo -root -children");
    }
    report.join();
    // What the box (and its frame) leaves shows the picture as it was, with
    // no new picture given.
    const int boxProbes[][2] = {{box.x + 2, box.y - 10},
                                {box.CentreX(), box.CentreY()},
                                {box.x + box.width - 3, box.y + box.height - 3},
                                {box.x + 2, box.y + box.height - 3}};
    auto boxLeft = [&](const Screenshot& s) {
        for (const auto& p : boxProbes)
            if (s.At(p[0], p[1]) != PictureAt(p[0], p[1])) return false;
        return true;
    };
    EXPECT_TRUE(ShotShows(&shot, boxLeft));
    for (const auto& p : boxProbes)
        EXPECT_EQ(shot.At(p[0], p[1]), PictureAt(p[0], p[1]))
            << "where the box was, at (" << p[0] << ", " << p[1] << ")" << std::hex;

    // A palette change shows at once, without a new picture.
    PALETTEENTRY yellow = {255, 255, 0, 0};
    ASSERT_EQ(player.palette->SetEntries(0, 1, 1, &yellow), DD_OK);
    EXPECT_TRUE(ShotShows(&shot,
                          [&](const Screenshot& s) {
                              return s.At(ScreenX(80), ScreenY(60)) == 0xffff00 &&
                                     s.At(ScreenX(240), ScreenY(60)) == Rgb(kColors[2]);
                          }))
        << "top-left shows 0x" << std::hex << shot.At(ScreenX(80), ScreenY(60));

    // While the window is hidden the desktop has the screen: the primary
    // surface is lost, can't be restored, and frames draw nothing. Once the
    // window is back the next frame restores it and the one after draws.
    ShowWindow(player.mainWindow, SW_HIDE);
    host::SdlScreenOnWindowThread();
    EXPECT_EQ(player.primarySurface->IsLost(), DDERR_SURFACELOST);
    PresentFrame();
    EXPECT_EQ(player.primarySurface->IsLost(), DDERR_SURFACELOST)
        << "restored while the desktop has the screen";
    ShowWindow(player.mainWindow, SW_SHOWNORMAL);
    host::SdlScreenOnWindowThread();
    frame[0] = 2;  // the picture's bottom-left pixel, now green
    PresentFrame();
    EXPECT_EQ(player.primarySurface->IsLost(), DD_OK);
    PresentFrame();
    EXPECT_TRUE(ShotShows(&shot,
                          [&](const Screenshot& s) {
                              return s.At(ScreenX(0.5), ScreenY(239.5)) == Rgb(kColors[2]) &&
                                     s.At(ScreenX(80), ScreenY(180)) == Rgb(kColors[3]);
                          }))
        << "bottom-left corner shows 0x" << std::hex << shot.At(ScreenX(0.5), ScreenY(239.5));

    // Releasing DirectDraw gives the desktop back: the window is black again.
    ReleaseDirectX();
    EXPECT_TRUE(ShotShows(&shot, [&](const Screenshot& s) { return s.At(ScreenX(80), ScreenY(60)) == 0; }));

    // The SDL host records the screen for VELMORA_CAPTURE as the headless one does.
    host::PlatformStop();
    EXPECT_FALSE(testing_support::ReadFile(options.captureDir + "/screen.png").empty());
    std::string frames = testing_support::ReadFile(options.captureDir + "/frames.tsv");
    EXPECT_EQ(std::count(frames.begin(), frames.end(), '\n'), 2) << "one line per frame drawn:\n" << frames;
}

INSTANTIATE_TEST_SUITE_P(Paths, SdlScreenTest,
                         testing::Combine(testing::Values("", "renderer"), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<const char*, bool>>& info) {
                             const char* path = std::get<0>(info.param);
                             return std::string(*path ? path : "chosen") +
                                    (std::get<1>(info.param) ? "Openbox" : "NoWindowManager");
                         });

}  // namespace
