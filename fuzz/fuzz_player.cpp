// libFuzzer harness for the player's whole media path: every input is the
// chosen AVI file, and the program's own set-up and playback run on it in
// this process, on the headless host with the virtual clock: the sound
// device, the video stream and playback plan, the decompressor and its
// palette, the audio stream and chunk plan with its buffer, the display, then
// the start of playback and a bounded number of ticks (refill, decode,
// present), the stop and the release. Each input must end in playback or in
// one refusal box, and leave nothing allocated (the leak check runs per input).
// With VELMORA_FUZZ_SEEDS=DIR it writes its seed files there and exits: the
// robustness tests' fixtures, and when the ffmpeg command line is installed,
// a few tiny files of real codecs.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helpers/avi_writer.h"
#include "host/host.h"
#include "robustness/hostile_fixtures.h"
#include "shell/player.h"

namespace {

// Ticks run per input: enough to decode past a key frame and wrap the sound
// buffer's chunk index on short files, few enough to keep inputs fast.
constexpr int kMaxTicks = 24;

const char kRefusalCaption[] = "Velmora for 800x600 and smaller AVI's";
const char kReportCaption[] = "Velmora with AVI's";

void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "fuzz_player: %s\n", what);
        __builtin_trap();
    }
}

// The boxes of one input, kept instead of printed; each closes at once with
// its default button, as the headless host's do.
class RecordingDialogs : public host::HostDialogs {
public:
    int MessageBox(const std::string& text, const std::string& caption, unsigned style) override {
        if (caption == kRefusalCaption)
            refusals++;
        else if (caption == kReportCaption)
            reports++;
        else
            others++;
        return IDOK;
    }
    host::DialogResult OpenFile(const host::OpenFileRequest&, std::string*) override {
        return host::DialogResult::cancelled;
    }
    int refusals = 0, reports = 0, others = 0;
};

RecordingDialogs* dialogs;
host::HostDialogs* headlessDialogs;  // kept (the host owns it) while ours stand in
HWND window;

LRESULT CALLBACK HarnessWindowProcedure(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(w, message, wParam, lParam);
}

void WriteSeeds(const char* dir) {
    std::vector<hostile::Fixture> seeds = hostile::AllFixtures();
    // A picture too large for the display, and the raw file without sound.
    avi_writer::File large = hostile::RawFile();
    large.streams[0].format = avi_writer::VideoFormat(801, 8, 8, 0, 2);
    seeds.push_back(hostile::Make("too-large", large));
    avi_writer::File silent = hostile::RawFile();
    silent.streams.pop_back();
    silent.movi.erase(
        std::remove_if(silent.movi.begin(), silent.movi.end(),
                       [](const avi_writer::Item& i) { return i.id == avi_writer::ChunkId(1, "wb"); }),
        silent.movi.end());
    seeds.push_back(hostile::Make("silent", silent));
    for (const hostile::Fixture& f : seeds) {
        std::string path = std::string(dir) + "/" + f.name + ".avi";
        FILE* out = fopen(path.c_str(), "wb");
        if (!out || fwrite(f.bytes.data(), 1, f.bytes.size(), out) != f.bytes.size() || fclose(out) != 0) {
            fprintf(stderr, "fuzz_player: can't write %s\n", path.c_str());
            exit(1);
        }
    }
    // Real codecs' bitstreams, when the ffmpeg command line is installed:
    // tiny files of compressed video, and of compressed sound that the file
    // library decompresses.
    const char* const kCodecSeeds[][2] = {
        {"msvideo1-adpcm", "-c:v msvideo1 -c:a adpcm_ms"},
        {"mpeg4-mp3", "-c:v mpeg4 -g 3 -bf 1 -c:a libmp3lame -b:a 32k"},
        {"mjpeg-ima", "-c:v mjpeg -c:a adpcm_ima_wav"},
        {"cinepak-gsm", "-c:v cinepak -c:a libgsm_ms"},
        {"zmbv-alaw", "-c:v zmbv -c:a pcm_alaw"},
    };
    size_t made = 0;
    for (const auto& seed : kCodecSeeds) {
        std::string command =
            std::string("ffmpeg -nostdin -y -loglevel quiet -f lavfi -i testsrc2=size=16x16:rate=15 ") +
            "-f lavfi -i sine=sample_rate=8000 -frames:v 4 -ac 1 -ar 8000 " + seed[1] + " -shortest " + dir +
            "/" + seed[0] + ".avi";
        if (system(command.c_str()) == 0) made++;
    }
    fprintf(stderr, "fuzz_player: %zu seeds and %zu made by ffmpeg in %s\n", seeds.size(), made, dir);
}

// StartPlayback without its timer: the ticks are run here, one after the
// other, as the timer thread would run them.
void Play() {
    InitializeCriticalSection(&player.frameLock);
    player.frameLockReady = TRUE;
    RefillSoundChunk();
    DecodeFrame(0);
    StartSound();
    if (!PreparePalette(player.outputFormat)) return;
    for (int tick = 0; tick < kMaxTicks && !player.stopped; tick++) PlaybackTick(0, 0, 0, 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = getenv("VELMORA_FUZZ_SEEDS")) {
        WriteSeeds(dir);
        exit(0);
    }
    // VELMORA_DEBUG and the other settings apply (to see why an input fails);
    // the host and the clock are always the headless host's and virtual.
    host::HostOptions options;
    std::string error;
    if (!host::HostOptionsFromEnvironment(&options, &error)) {
        fprintf(stderr, "fuzz_player: %s\n", error.c_str());
        exit(1);
    }
    options.host = "headless";
    options.virtualClock = true;
    options.captureDir.clear();
    if (!host::PlatformStart(options, &error)) {
        fprintf(stderr, "fuzz_player: %s\n", error.c_str());
        exit(1);
    }
    dialogs = new RecordingDialogs;
    headlessDialogs = host::CurrentHost().dialogs;
    host::CurrentHost().dialogs = dialogs;
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = HarnessWindowProcedure;
    windowClass.hInstance = GetModuleHandleA(NULL);
    windowClass.lpszClassName = "FuzzPlayerWindow";
    RegisterClassA(&windowClass);
    window = CreateWindowExA(0, "FuzzPlayerWindow", "fuzz", WS_POPUP | WS_VISIBLE, 0, 0, 800, 600, NULL, NULL,
                             windowClass.hInstance, NULL);
    Check(window != NULL, "no window");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("fuzz.avi", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size && write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    memset((void*)&player, 0, sizeof player);
    player.mainWindow = window;
    snprintf(player.fileName, sizeof player.fileName, "/proc/self/fd/%d", fd);
    *dialogs = RecordingDialogs();

    InitSound();
    int video = OpenVideoStream();
    if (video == 0) {
        Check(dialogs->refusals == 0, "a refusal box, and the video accepted");
        OpenSoundStream();
        Check(dialogs->reports >= 1, "no chunk-size box");
        Check(player.framesPerSecond > 0 && player.framePeriodMs > 0, "a plan that divides by zero");
        Check(SetUpDisplay(), "the display set-up failed");
        Play();
        StopPlayback();
        // Without a timer the stop leaves the sound buffer to ReleaseDirectX.
        Check(player.stopped && !player.videoStream && !player.audioStream && !player.decompressor,
              "the stop left media open");
        ReleaseDirectX();
    } else {
        Check(dialogs->refusals + (video == VIDEO_TOO_LARGE) == 1 && dialogs->reports == 0,
              "a refusal that is not one box");
        Check(!player.videoStream && !player.compressedFrame && !player.decodedFrame && !player.decompressor,
              "a refusal left media open");
        // The picture-size refusal leaves its two format blocks to the end of
        // the process, which here is the end of the input.
        free(player.inputFormat);
        free(player.outputFormat);
        ReleaseSound();
    }
    Check(dialogs->others == 0, "a box of neither caption");
    Check(!player.directDraw && !player.directSound, "DirectX objects left");
    if (player.stopLockReady) DeleteCriticalSection(&player.stopLock);
    close(fd);
    return 0;
}
