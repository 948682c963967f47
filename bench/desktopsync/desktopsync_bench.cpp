// Benchmark of sound and picture in step through a real sound server. The
// player runs on the SDL host under a virtual X server and plays through a
// sound server of its own with a null sink, PulseAudio and then PipeWire,
// each with its own defaults as a desktop runs it (PulseAudio's null sink
// rewinds, shared memory is on, the daemon's default rate) (tests/helpers/desktop); the
// sink's monitor is recorded, and the server's own stream timing puts every
// recorded sample on the machine's steady clock, where the capture's
// pictures are too (tests/avsync/avsync_desktop.h). What PulseAudio's
// monitor holds back from the recording (what its sink may still rewind)
// is taken off as the server reports it. For every setting (SDL's
// driver and client latency, PULSE_LATENCY_MSEC, or PipeWire's quantum, and
// no driver named, as a user runs it),
// server and run it prints:
//   whole      frames heard once, whole and in order, of all
//   cut        frames heard in their place but cut short (the server ran dry:
//              its log's underruns follow)
//   offset     heard minus shown over the frames heard whole, lowest,
//              highest and mean, in ms; goal: within +-5 ms
//              (where the server ran dry, what follows can be heard late
//              by as long as it stalled)
// and then, per setting, the mean offset and the largest over all runs, the
// two servers side by side.
// There is no peer to compare with: the other players at hand keep their
// own time and capture nothing of it.
//
//     velmora_bench_desktopsync [--runs N] [--seconds S] [--server pulseaudio|pipewire]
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

// One way of playing on a server: SDL's driver and what the client asks
// for, or the graph's quantum on PipeWire.
struct Setting {
    const char* name;
    const char* driver;  // SDL_AUDIODRIVER, or none (the host's choice)
    int latencyMs;       // PULSE_LATENCY_MSEC, 0 for none
    int quantum;         // PipeWire's quantum in frames (and PIPEWIRE_LATENCY), 0 for none
};

constexpr Setting kSettings[] = {
    {"pulseaudio driver, 10 ms", "pulseaudio", 10, 0},
    {"pulseaudio driver, 30 ms", "pulseaudio", 30, 0},
    {"pulseaudio driver, 60 ms", "pulseaudio", 60, 0},
    {"pulseaudio driver, 200 ms", "pulseaudio", 200, 0},
    {"pipewire driver, quantum 256", "pipewire", 0, 256},
    {"pipewire driver, quantum 1024", "pipewire", 0, 1024},
    {"no driver named", nullptr, 0, 0},
};
constexpr int kSettingCount = int(sizeof kSettings / sizeof kSettings[0]);

struct Summary {
    double sum = 0, largest = 0;
    size_t count = 0;
    int runs = 0, missed = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    double seconds = 6;
    bool onPulseAudio = true, onPipeWire = true;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
            std::string which = argv[++i];
            onPulseAudio = which == "pulseaudio";
            onPipeWire = which == "pipewire";
        } else {
            fprintf(stderr, "usage: %s [--runs N] [--seconds S] [--server pulseaudio|pipewire]\n", argv[0]);
            return 2;
        }
    }
    const double mostSeconds = double(avsync::kDesktopMostFrames) / avsync::kDesktopRate;
    if (!(seconds >= 1 && seconds <= mostSeconds) || runs < 1) {
        fprintf(stderr, "--seconds from 1 to %.0f, --runs from 1\n", mostSeconds);
        return 2;
    }
    using Kind = desktop::SoundServer::Kind;
    std::vector<Kind> kinds;
    for (Kind kind : {Kind::kPulseAudio, Kind::kPipeWire}) {
        if (!(kind == Kind::kPulseAudio ? onPulseAudio : onPipeWire)) continue;
        if (desktop::SoundServer::Installed(kind))
            kinds.push_back(kind);
        else
            fprintf(stderr, "%s is not installed (scripts/setup installs it): left out\n",
                    desktop::SoundServer::Name(kind));
    }
    if (kinds.empty() || !desktop::Installed("Xvfb") || !desktop::Installed("xdotool") ||
        !desktop::Installed("xwininfo")) {
        fprintf(stderr, "pulseaudio or pipewire, Xvfb, xdotool and xwininfo come with scripts/setup\n");
        return 1;
    }
    desktop::XServer display(1024, 768);
    if (!display.Started()) {
        fprintf(stderr, "no X server\n");
        return 1;
    }
    std::string dir = TempDir();
    const avsync::Timing timing = avsync::DesktopTiming(seconds);
    std::string path = dir + "/levels.avi";
    if (dir.empty() || !avsync::WriteDesktopFixture(timing, path)) {
        fprintf(stderr, "can't write the fixture\n");
        return 1;
    }
    printf("%-10s %-29s %3s | %9s %4s | %24s |\n", "server", "setting", "run", "whole", "cut",
           "heard - shown ms");
    Summary summaries[2][kSettingCount];
    int missed = 0;
    for (Kind kind : kinds) {
        desktop::SoundServer server(kind);
        std::string error;
        if (!server.Start(&error)) {
            fprintf(stderr, "%s did not start: %s\n", desktop::SoundServer::Name(kind), error.c_str());
            return 1;
        }
        for (int k = 0; k < kSettingCount; k++) {
            const Setting& setting = kSettings[k];
            if (setting.quantum && kind != Kind::kPipeWire) continue;
            Summary& summary = summaries[kind == Kind::kPipeWire][k];
            server.ForceQuantum(setting.quantum);
            for (int run = 1; run <= runs; run++) {
                std::string capture = dir + "/capture-" + std::to_string(int(kind)) + "-" +
                                      std::to_string(k) + "-" + std::to_string(run);
                if (system(("mkdir -p '" + capture + "'").c_str()) != 0) return 1;
                std::map<std::string, std::string> env = server.ClientEnvironment();
                if (setting.driver)
                    env["SDL_AUDIODRIVER"] = setting.driver;
                else
                    env.erase("SDL_AUDIODRIVER");
                if (setting.latencyMs) env["PULSE_LATENCY_MSEC"] = std::to_string(setting.latencyMs);
                if (setting.quantum) env["PIPEWIRE_LATENCY"] = std::to_string(setting.quantum) + "/48000";
                int underruns = server.Underruns();
                if (!server.StartRecording(&error)) {
                    fprintf(stderr, "%s\n", error.c_str());
                    return 1;
                }
                bool ran = avsync::RunDesktopPlayer(display, env, path, timing.Frames(), capture, &error);
                desktop::Recording recording = server.StopRecording();
                underruns = server.Underruns() - underruns;
                avsync::DesktopMeasure m = avsync::ReadDesktopRun(recording, capture, timing);
                summary.runs++;
                const char* name = desktop::SoundServer::Name(kind);
                if (!ran || !m.error.empty() || m.offsetsMs.empty()) {
                    printf("%-10s %-29s %3d | failed: %s%s\n", name, setting.name, run,
                           ran ? "" : error.c_str(), m.error.c_str());
                    missed++;
                    summary.missed++;
                    continue;
                }
                bool ok = m.inOrder && m.framesBroken == 0 && m.LargestOffsetMs() <= kGoalMs;
                if (!ok) {
                    missed++;
                    summary.missed++;
                }
                printf("%-10s %-29s %3d | %4zu/%-4u %4zu | %+7.1f..%+7.1f mean %+5.1f | %s%s\n", name,
                       setting.name, run, m.framesWhole, m.frames, m.framesCut, m.earliestMs, m.latestMs,
                       m.meanMs, underruns ? (std::to_string(underruns) + " underruns").c_str() : "",
                       ok ? "" : "  MISSED");
                fflush(stdout);
                for (double o : m.offsetsMs) {
                    summary.sum += o;
                    summary.largest = std::max(summary.largest, std::abs(o));
                }
                summary.count += m.offsetsMs.size();
            }
        }
        server.ForceQuantum(0);
    }
    // Side by side: heard minus shown over every run of a setting, mean and
    // largest, and how many runs missed the goal.
    printf("\n%-29s | %-26s | %-26s\n", "setting", "PulseAudio", "PipeWire");
    printf("%-29s | %8s %8s %8s | %8s %8s %8s\n", "", "mean ms", "|ms| max", "missed", "mean ms", "|ms| max",
           "missed");
    for (int k = 0; k < kSettingCount; k++) {
        printf("%-29s", kSettings[k].name);
        for (int server = 0; server < 2; server++) {
            const Summary& s = summaries[server][k];
            if (s.runs == 0)
                printf(" | %8s %8s %8s", "-", "-", "-");
            else
                printf(" | %+8.2f %8.2f %4d/%-3d", s.count ? s.sum / double(s.count) : 0.0, s.largest,
                       s.missed, s.runs);
        }
        printf("\n");
    }
    printf("%s\n", missed ? "some runs missed the goal (in order, none broken, within 5 ms)"
                          : "every run in order, none broken, within 5 ms");
    system(("rm -rf '" + dir + "'").c_str());
    return missed ? 1 : 0;
}
