// What compressed sound costs the player, next to the ffmpeg tool measured in
// the same run on the same files.
//
// Per tick: the player reads one video frame's sound per tick (1/15 s at 15
// frames per second), forward. Our loop opens the stream and reads it so to
// the end; the figure is the time per tick, and the ratio is our time over
// `ffmpeg -threads 1 -i FILE -map 0:a -f s16le -y /dev/null` (the same decoder
// and the same conversion to 16-bit) less ffmpeg's time to copy the stream
// without decoding (`-c copy`), so that its start-up and demuxing are left
// out; ffmpeg goes through the clip kPeerLoops times. The tick's share of a frame period is the per-tick time
// over 66.7 ms.
//
// Open: AVIStreamOpenFromFileA of the audio stream, whose scan locates every
// packet (MP3 and AC-3 read the whole stream once, block codecs read
// nothing), next to the time of one full decode by us.
//
// Jump: a read of one chunk at a random place, which decodes again from the
// pre-roll before it.
//
// Clips of 300 s; --quick makes them 20 s, --feature measures a 2-hour MP3
// clip alone.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vfw.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/decoding.h"
#include "host/host.h"

namespace {

// Each measurement is the best of this many runs, to leave out the noise of
// a busy machine.
constexpr int kRuns = 3;
// The player's chunk: one frame's sound at this frame rate.
constexpr int kFramesPerSecond = 15;
constexpr int kJumps = 200;
// ffmpeg decodes its clip this many times over (-stream_loop), so that its
// decoding outweighs its start-up; a net time below kMinPeerSeconds is too
// short to tell from the noise, and no ratio is printed ("-").
constexpr int kPeerLoops = 10;
constexpr double kMinPeerSeconds = 0.02;

std::string tempDir;

using bench_decoding::Shell;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Best wall time of a shell command over kRuns.
double TimeCommand(const std::string& command) {
    double best = 1e30;
    for (int r = 0; r < kRuns; r++) {
        auto start = std::chrono::steady_clock::now();
        bool ok = false;
        std::string out = Shell(command, &ok);
        double t = Seconds(start);
        if (!ok) {
            fprintf(stderr, "failed: %s\n%s", command.c_str(), out.c_str());
            return -1;
        }
        best = std::min(best, t);
    }
    return best;
}

struct Codec {
    const char* name;
    const char* arguments;  // ffmpeg's encoding arguments
    int rate, channels;
};

const Codec kCodecs[] = {
    {"MP3 128k stereo 44.1k", "-c:a libmp3lame -b:a 128k", 44100, 2},
    {"MP3 VBR mono 22.05k", "-c:a libmp3lame -q:a 4", 22050, 1},
    {"IMA ADPCM stereo 22.05k", "-c:a adpcm_ima_wav", 22050, 2},
    {"MS ADPCM mono 11.025k", "-c:a adpcm_ms", 11025, 1},
    {"mu-law mono 8k", "-c:a pcm_mulaw", 8000, 1},
    {"A-law stereo 8k", "-c:a pcm_alaw", 8000, 2},
    {"AC-3 192k stereo 48k", "-c:a ac3 -b:a 192k", 48000, 2},
    {"AC-3 448k 5.1 48k", "-c:a ac3 -b:a 448k", 48000, 6},
    {"AAC 128k stereo 44.1k", "-c:a aac -b:a 128k", 44100, 2},
};

struct Ours {
    double openSeconds = -1;
    double readSeconds = -1;
    long ticks = 0;
    double jumpSeconds = -1;  // per jump
};

Ours Measure(const std::string& path) {
    Ours best;
    for (int r = 0; r < kRuns; r++) {
        Ours o;
        auto start = std::chrono::steady_clock::now();
        PAVISTREAM s = nullptr;
        if (AVIStreamOpenFromFileA(&s, path.c_str(), streamtypeAUDIO, 0, OF_READ, nullptr) != 0) return best;
        o.openSeconds = Seconds(start);
        WAVEFORMATEX f = {};
        LONG size = sizeof f;
        AVIStreamReadFormat(s, 0, &f, &size);
        LONG chunk = LONG(f.nSamplesPerSec / kFramesPerSecond);
        std::vector<uint8_t> buffer(size_t(chunk) * f.nBlockAlign);
        LONG length = AVIStreamLength(s);
        start = std::chrono::steady_clock::now();
        for (LONG at = 0; at < length; at += chunk, o.ticks++)
            AVIStreamRead(s, at, chunk, buffer.data(), LONG(buffer.size()), nullptr, nullptr);
        o.readSeconds = Seconds(start);
        srand(1);
        start = std::chrono::steady_clock::now();
        for (int j = 0; j < kJumps; j++)
            AVIStreamRead(s, LONG(rand() % std::max<LONG>(1, length)), chunk, buffer.data(),
                          LONG(buffer.size()), nullptr, nullptr);
        o.jumpSeconds = Seconds(start) / kJumps;
        AVIStreamRelease(s);
        if (best.readSeconds < 0 || o.readSeconds < best.readSeconds) best.readSeconds = o.readSeconds;
        if (best.openSeconds < 0 || o.openSeconds < best.openSeconds) best.openSeconds = o.openSeconds;
        if (best.jumpSeconds < 0 || o.jumpSeconds < best.jumpSeconds) best.jumpSeconds = o.jumpSeconds;
        best.ticks = o.ticks;
    }
    return best;
}

void Run(bool quick, bool feature) {
    const int seconds = feature ? 7200 : quick ? 20 : 300;
    printf("Compressed sound, %d s clips, one tick = 1/%d s of sound\n\n", seconds, kFramesPerSecond);
    printf("%-26s %9s %10s %12s %7s %9s %9s %9s %9s\n", "codec", "ticks", "us/tick", "ffmpeg us/t", "ratio",
           "% period", "open ms", "decode ms", "jump us");
    AVIFileInit();
    for (const Codec& c : kCodecs) {
        // A feature film's length, for the open scan and the map: MP3 alone.
        if (feature && &c != &kCodecs[0]) continue;
        std::string path = tempDir + "/clip.avi";
        std::string layout = c.channels == 1 ? "mono" : c.channels == 2 ? "stereo" : "5.1";
        std::string exprs;
        for (int ch = 0; ch < c.channels; ch++)
            exprs += (ch ? "|" : "") + std::string("0.4*sin(2*PI*") + std::to_string(300 + 110 * ch) + "*t)";
        bool ok = false;
        Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=32x24:rate=15 -f lavfi -i \"aevalsrc=exprs=" +
                  exprs + ":s=" + std::to_string(c.rate) + ":d=" + std::to_string(seconds) +
                  ":channel_layout=" + layout + "\" -c:v msvideo1 -shortest " + c.arguments + " '" + path +
                  "'",
              &ok);
        if (!ok) {
            printf("%-26s (ffmpeg can't make it)\n", c.name);
            continue;
        }
        Ours ours = Measure(path);
        int outChannels = c.channels > 2 ? 2 : c.channels;
        std::string input = "ffmpeg -v error -threads 1 -stream_loop " + std::to_string(kPeerLoops - 1) +
                            " -i '" + path + "' -map 0:a ";
        double decode = TimeCommand(input + "-ac " + std::to_string(outChannels) + " -f s16le -y /dev/null");
        double copy = TimeCommand(input + "-c copy -f data -y /dev/null");
        if (ours.ticks == 0 || decode < 0 || copy < 0) {
            printf("%-26s (no measure)\n", c.name);
            continue;
        }
        double oursPerTick = ours.readSeconds / double(ours.ticks) * 1e6;
        double net = decode - copy;
        char theirs[32] = "-", ratio[32] = "-";
        if (net >= kMinPeerSeconds) {
            double theirsPerTick = net / double(ours.ticks * kPeerLoops) * 1e6;
            snprintf(theirs, sizeof theirs, "%.1f", theirsPerTick);
            snprintf(ratio, sizeof ratio, "%.2f", oursPerTick / theirsPerTick);
        }
        printf("%-26s %9ld %10.1f %12s %7s %9.3f %9.1f %9.1f %9.0f\n", c.name, ours.ticks, oursPerTick,
               theirs, ratio, oursPerTick / (1e6 / kFramesPerSecond) * 100, ours.openSeconds * 1e3,
               ours.readSeconds * 1e3, ours.jumpSeconds * 1e6);
        fflush(stdout);
    }
    AVIFileExit();
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    bool feature = argc > 1 && strcmp(argv[1], "--feature") == 0;
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/velmora-bench-audiodec-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back(0);
    if (!mkdtemp(name.data())) {
        perror("mkdtemp");
        return 1;
    }
    tempDir = name.data();
    host::HostOptions options;
    options.host = "headless";
    std::string error;
    if (!host::PlatformStart(options, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    Run(quick, feature);
    host::PlatformStop();
    Shell("rm -rf '" + tempDir + "'");
    return 0;
}
