// The headless screen: a simulated 8-bit display that keeps what it is shown
// and records it for VELMORA_CAPTURE. Every 8-bit mode can be set; the
// desktop never takes the screen away.
#include <memory>

#include "host/headless/headless_host.h"
#include "host/screen_capture.h"
#include "support/trace.h"

namespace host {
namespace {

class HeadlessScreen final : public HostScreen {
public:
    explicit HeadlessScreen(const HostOptions& options) : record(std::make_shared<ScreenRecord>(options)) {
        std::shared_ptr<ScreenRecord> kept = record;
        AtPlatformStop([kept] { kept->Finish(); });
    }

    bool SetMode(int width, int height, int bitsPerPixel) override {
        if (bitsPerPixel != 8 || width < 1 || height < 1) return false;
        TRACE("host", "screen: exclusive mode %dx%dx%d", width, height, bitsPerPixel);
        record->ModeSet(width, height);
        return true;
    }
    void RestoreMode() override { TRACE("host", "screen: the desktop's mode is back"); }
    void Present(const uint8_t* pixels, int pitch, int width, int height) override {
        record->Presented(pixels, pitch, width, height);
    }
    void SetPalette(const ScreenColor palette[256]) override { record->PaletteChanged(palette); }
    void ShowDesktop() override { TRACE("host", "screen: the desktop shows over the mode"); }
    uint32_t LossCount() override { return 0; }
    bool CanRestore() override { return true; }

private:
    std::shared_ptr<ScreenRecord> record;
};

}  // namespace

HostScreen* CreateHeadlessScreen(const HostOptions& options) {
    return new HeadlessScreen(options);
}

}  // namespace host
