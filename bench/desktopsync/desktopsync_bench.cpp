// Benchmark of sound and picture in step through a real sound server. The
// player runs on the SDL host under a virtual X server and plays through a
// PulseAudio server of its own with a null sink (tests/helpers/desktop); the
// sink's monitor is recorded, and the server's own stream timing puts every
// recorded sample on the machine's steady clock, where the capture's
// pictures are too (tests/avsync/avsync_desktop.h). For every client latency
// (PULSE_LATENCY_MSEC) and run it prints:
//   whole      frames heard once, whole and in order, of all
//   cut        frames heard in their place but cut short (the server ran dry:
//              its log's underruns follow)
//   offset     heard minus shown over the frames heard whole, lowest,
//              highest and mean, in ms; goal: within +-5 ms
//              (where the server ran dry, what follows can be heard late
//              by as long as it stalled)
// and then, per latency, the mean offset and the largest over all runs.
// There is no peer to compare with: the other players at hand keep their
// own time and capture nothing of it.
//
//     velmora_bench_desktopsync [--runs N] [--seconds S]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "avsync/avsync_desktop.h"

namespace {

// The goal for heard minus shown.
constexpr double kGoalMs = 5;

std::string TempDir() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-desktopsync-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) ? buffer.data() : "";
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    double seconds = 6;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--runs N] [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    if (!desktop::SoundServer::Installed() || !desktop::Installed("Xvfb") || !desktop::Installed("xdotool") ||
        !desktop::Installed("xwininfo")) {
        fprintf(stderr, "pulseaudio, Xvfb, xdotool and xwininfo come with scripts/setup\n");
        return 1;
    }
    desktop::XServer display(1024, 768);
    desktop::SoundServer server;
    std::string error;
    if (!display.Started() || !server.Start(&error)) {
        fprintf(stderr, "no X server or sound server: %s\n", error.c_str());
        return 1;
    }
    std::string dir = TempDir();
    const avsync::Timing timing = avsync::DesktopTiming(seconds);
    std::string path = dir + "/levels.avi";
    if (dir.empty() || !avsync::WriteDesktopFixture(timing, path)) {
        fprintf(stderr, "can't write the fixture\n");
        return 1;
    }
    printf("%7s %4s | %9s %4s | %24s | %s\n", "latency", "run", "whole", "cut", "heard - shown ms", "");
    int missed = 0;
    struct Summary {
        int latencyMs;
        double sum = 0, largest = 0;
        size_t count = 0;
    };
    std::vector<Summary> summaries;
    for (int latencyMs : {10, 30, 60, 200}) {
        Summary summary{latencyMs};
        for (int run = 1; run <= runs; run++) {
            std::string capture = dir + "/capture-" + std::to_string(latencyMs) + "-" + std::to_string(run);
            if (system(("mkdir -p '" + capture + "'").c_str()) != 0) return 1;
            std::map<std::string, std::string> env = server.ClientEnvironment();
            env["PULSE_LATENCY_MSEC"] = std::to_string(latencyMs);
            int underruns = server.Underruns();
            if (!server.StartRecording(&error)) {
                fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            bool ran = avsync::RunDesktopPlayer(display, env, path, timing.Frames(), capture, &error);
            desktop::Recording recording = server.StopRecording();
            underruns = server.Underruns() - underruns;
            avsync::DesktopMeasure m = avsync::ReadDesktopRun(recording, capture, timing);
            if (!ran || !m.error.empty() || m.offsetsMs.empty()) {
                printf("%5d ms %4d | failed: %s%s\n", latencyMs, run, ran ? "" : error.c_str(),
                       m.error.c_str());
                missed++;
                continue;
            }
            bool ok = m.inOrder && m.framesBroken == 0 && m.LargestOffsetMs() <= kGoalMs;
            if (!ok) missed++;
            printf("%5d ms %4d | %4zu/%-4u %4zu | %+7.1f..%+7.1f mean %+5.1f | %s%s\n", latencyMs, run,
                   m.framesWhole, m.frames, m.framesCut, m.earliestMs, m.latestMs, m.meanMs,
                   underruns ? (std::to_string(underruns) + " underruns").c_str() : "", ok ? "" : "  MISSED");
            fflush(stdout);
            for (double o : m.offsetsMs) {
                summary.sum += o;
                summary.largest = std::max(summary.largest, std::abs(o));
            }
            summary.count += m.offsetsMs.size();
        }
        summaries.push_back(summary);
    }
    printf("\n%7s | %10s %12s\n", "latency", "mean ms", "largest |ms|");
    for (const Summary& s : summaries)
        printf("%5d ms | %+10.2f %12.2f\n", s.latencyMs, s.count ? s.sum / double(s.count) : 0.0, s.largest);
    printf("%s\n", missed ? "some runs missed the goal (in order, none broken, within 5 ms)"
                          : "every run in order, none broken, within 5 ms");
    system(("rm -rf '" + dir + "'").c_str());
    return missed ? 1 : 0;
}
