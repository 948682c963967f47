// Benchmark of the presentation of decoded frames on the headless host. For
// a 320 x 240 and an 800 x 600 picture it times PresentFrame per frame:
//   plain       the lock, the row copy, the unlock and the screen's own copy
//   captured    the same with VELMORA_CAPTURE on: frames.tsv's CRC-32 of the
//               whole 800 x 600 screen for every frame
// Peer, measured in the same run: the ffmpeg tool reading the same number of
// raw 8-bit pictures of that size and padding each onto an 800 x 600 canvas
// (-f null), and with a checksum of every padded frame (-f framecrc). Both
// sides in CPU seconds per frame. Each measure runs in a
// process of its own, as the layer starts once per process.
//
//     velmora_bench_present [FRAMES]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "shell/player.h"

namespace {

const int kDefaultFrames = 3000;

struct Size {
    int width, height;
};
const Size kSizes[] = {{320, 240}, {800, 600}};

// CPU seconds of this process so far.
double CpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

LRESULT CALLBACK PlainWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(window, message, wParam, lParam);
}

// In a child process: sets the display up and presents `frames` frames of
// the given size; writes the seconds per frame to `out`.
void MeasureOurs(Size size, bool captured, int frames, int out) {
    host::HostOptions options;
    options.host = "headless";
    options.virtualClock = true;
    char dir[] = "/tmp/velmora-bench-present-XXXXXX";
    if (captured) options.captureDir = mkdtemp(dir);
    std::string error;
    if (!host::PlatformStart(options, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        _exit(1);
    }
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = PlainWindowProcedure;
    windowClass.hInstance = GetModuleHandleA(NULL);
    windowClass.lpszClassName = "PresentBench";
    RegisterClassA(&windowClass);
    player.mainWindow = CreateWindowExA(0, "PresentBench", "bench", WS_POPUP | WS_VISIBLE, 0, 0, 800, 600,
                                        NULL, NULL, windowClass.hInstance, NULL);
    InitializeCriticalSection(&player.frameLock);
    if (!SetUpDisplay()) _exit(1);

    std::vector<BYTE> format(40 + 1024, 0);
    player.outputFormat = (BITMAPINFOHEADER*)format.data();
    player.outputFormat->biWidth = size.width;
    player.outputFormat->biHeight = size.height;
    player.rowBytes = (DWORD)size.width;
    player.frameStride = ((DWORD)size.width + 3) & ~3u;
    std::vector<BYTE> frame((size_t)player.frameStride * size.height);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = (BYTE)(i * 7);
    player.decodedFrame = frame.data();
    if (!PreparePalette(player.outputFormat)) _exit(1);

    double start = CpuSeconds();
    for (int i = 0; i < frames; i++) {
        frame[(size_t)i % frame.size()]++;  // every frame differs, as a film's do
        PresentFrame();
    }
    double perFrame = (CpuSeconds() - start) / frames;
    if (write(out, &perFrame, sizeof(perFrame)) != sizeof(perFrame)) _exit(1);
    ReleaseDirectX();
    host::PlatformStop();
    if (captured) system(("rm -rf " + std::string(dir)).c_str());
    _exit(0);
}

double RunOurs(Size size, bool captured, int frames) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        MeasureOurs(size, captured, frames, pipeFds[1]);
    }
    close(pipeFds[1]);
    double perFrame = -1;
    if (read(pipeFds[0], &perFrame, sizeof(perFrame)) != sizeof(perFrame)) perFrame = -1;
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    return perFrame;
}

// The ffmpeg tool's CPU seconds per frame for the same pictures on an
// 800 x 600 8-bit canvas; its start-up (one frame) is measured apart and
// taken off.
double RunPeer(Size size, bool checksummed, int frames) {
    auto cpu = [](const std::string& command) {
        struct rusage before = {}, after = {};
        getrusage(RUSAGE_CHILDREN, &before);
        if (system(command.c_str()) != 0) return -1.0;
        getrusage(RUSAGE_CHILDREN, &after);
        auto seconds = [](const rusage& u) {
            return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        };
        return seconds(after) - seconds(before);
    };
    auto command = [&](int n) {
        char text[512];
        snprintf(
            text, sizeof(text),
            "ffmpeg -v error -nostdin -threads 1 -f rawvideo -pix_fmt gray -video_size %dx%d -framerate 25 "
            "-i /dev/zero -frames:v %d -vf pad=800:600 -f %s - > /dev/null",
            size.width, size.height, n, checksummed ? "framecrc" : "null");
        return std::string(text);
    };
    double startUp = cpu(command(1));
    double whole = cpu(command(frames));
    if (startUp < 0 || whole < 0) return -1;
    return (whole - startUp) / (frames - 1);
}

}  // namespace

int main(int argc, char** argv) {
    int frames = argc > 1 ? atoi(argv[1]) : kDefaultFrames;
    if (frames < 2) {
        fprintf(stderr, "usage: %s [FRAMES]\n", argv[0]);
        return 2;
    }
    printf("%-10s %-9s %12s %12s %8s\n", "picture", "measure", "ours us/f", "ffmpeg us/f", "ratio");
    for (const Size& size : kSizes) {
        for (bool captured : {false, true}) {
            double ours = RunOurs(size, captured, frames);
            double peer = RunPeer(size, captured, frames);
            char picture[32];
            snprintf(picture, sizeof(picture), "%dx%d", size.width, size.height);
            if (ours < 0 || peer <= 0) {
                printf("%-10s %-9s  measure failed (is the ffmpeg tool installed?)\n", picture,
                       captured ? "captured" : "plain");
                continue;
            }
            printf("%-10s %-9s %12.1f %12.1f %8.2f\n", picture, captured ? "captured" : "plain", ours * 1e6,
                   peer * 1e6, ours / peer);
        }
    }
    return 0;
}
