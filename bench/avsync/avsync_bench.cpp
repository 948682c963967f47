// Benchmark of sound and picture in step. Every case writes a fixture whose
// picture and sound carry the frame number (tests/avsync/avsync_capture.h),
// plays it with the player binary on the headless host and the virtual clock
// with capture, and prints what a listener would judge:
//   ahead      how far the simulated device reads ahead of what it plays, ms
//              (with bursts and an output latency, avsync::Devices())
//   offset     the sound of a frame heard before (-) or after (+) its picture,
//              the extremes over the whole file, in ms, against the frame period
//   wrong      chunks 1 to the last heard with other sound than their own
//              (stale, twice, early or silent), and frames never heard
//   pitch      the frequency heard against the sound's own, with the device's
//              clock error, lowest and highest
//   codec      compressed sound only: the codec's own delay (the encoder's
//              priming) in ms, from a probe encoded the same way. The offsets are against that decode, which
//              the player's is the same as; a listener hears the priming on
//              top of them.
//   wall       seconds the run took, next to the ffmpeg tool reading and
//              decoding the same file to nowhere (the peer, measured in the
//              same run; "-" when it is not installed)
//
// The compressed cases have the same picture and sound, the sound re-encoded
// by the ffmpeg tool (MP3 CBR and one frame per chunk, IMA and MS ADPCM,
// mu-law, A-law, AC-3); they are judged by where each chunk heard matches
// ffmpeg's decode of the file (tests/avsync/avsync_compressed.h), as the
// frame numbers in the sound don't survive a codec that loses detail. They
// need ffmpeg and are left out without it.
//
// The coded cases have their picture coded with B-frames by the ffmpeg tool
// (MPEG-4, H.264 with and without a pyramid, packed B-frames), PCM sound, and
// every presented screen read back by the bars that carry its frame number
// (tests/avsync/avsync_coded.h); "wrong" then counts pictures that are not
// their tick's frame too.
//
// The last case plays on the real clock ("r" after its frame rate).
//
//     velmora_bench_avsync [--quick] [--compressed | --coded]
//
// --quick plays a tenth of every length; --compressed only the compressed
// cases, --coded only the coded ones.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "avsync/avsync_capture.h"
#include "avsync/avsync_coded.h"
#include "avsync/avsync_compressed.h"

namespace {

struct Case {
    avsync::Timing timing;
    int ppm;
    bool realClock = false;
    const avsync::Compression* compression = nullptr;
    const avsync::Coding* coding = nullptr;
    const avsync::Device* device = &avsync::Devices()[0];
};

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs `argv` with `input` on standard input (a file), `env` added and
// standard error into `errPath`; the exit code, or -1.
int Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& inPath,
        const std::string& errPath) {
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(inPath.c_str(), O_RDONLY);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(err, 2);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        for (const char* name : {"VELMORA_KEYS", "VELMORA_FAIL", "VELMORA_CAPTURE_EVERY", "VELMORA_DEBUG",
                                 "VELMORA_SCREEN", "DISPLAY", "WAYLAND_DISPLAY"})
            unsetenv(name);
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool HaveFfmpeg() {
    return system("ffmpeg -version >/dev/null 2>&1") == 0;
}

std::string TempDir() {
    const char* base = getenv("TMPDIR");
    std::string root = std::string(base && *base ? base : "/tmp") + "/velmora-bench-avsync-XXXXXX";
    std::vector<char> buffer(root.begin(), root.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) ? std::string(buffer.data()) : "";
}

void Remove(const std::string& dir) {
    std::string command = "rm -rf '" + dir + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "can't remove %s\n", dir.c_str());
}

std::string Minutes(double seconds) {
    char text[32];
    if (seconds >= 3600)
        snprintf(text, sizeof text, "%.0f h", seconds / 3600);
    else if (seconds >= 60)
        snprintf(text, sizeof text, "%.0f min", seconds / 60);
    else
        snprintf(text, sizeof text, "%.0f s", seconds);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, compressedOnly = false, codedOnly = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (strcmp(argv[i], "--compressed") == 0) {
            compressedOnly = true;
        } else if (strcmp(argv[i], "--coded") == 0) {
            codedOnly = true;
        } else {
            fprintf(stderr, "usage: %s [--quick] [--compressed | --coded]\n", argv[0]);
            return 2;
        }
    }
    const double tenMinutes = quick ? 60 : 600;
    const double twoHours = quick ? 600 : 7200;

    std::vector<Case> cases;
    const struct { uint32_t rate, scale; } rates[] = {{15, 1}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}};
    const struct {
        uint16_t channels, bits;
        uint32_t samplesPerSec;
    } formats[] = {{1, 8, 11025}, {1, 16, 22050}, {2, 16, 44100}};
    for (auto& r : rates)
        for (auto& f : formats)
            cases.push_back({{r.rate, r.scale, f.channels, f.bits, f.samplesPerSec, tenMinutes}, 0});
    cases.push_back({{30000, 1001, 1, 8, 11025, twoHours}, 100});
    cases.push_back({{30000, 1001, 1, 8, 11025, twoHours}, -100});
    // Devices that read ahead as sound servers do (50 and 250 ms).
    for (size_t d = 1; d < avsync::Devices().size(); d++) {
        const avsync::Device* device = &avsync::Devices()[d];
        cases.push_back({{15, 1, 1, 8, 11025, tenMinutes}, 0, false, nullptr, nullptr, device});
        cases.push_back({{30000, 1001, 2, 16, 44100, tenMinutes}, 0, false, nullptr, nullptr, device});
        cases.push_back({{24, 1, 1, 16, 22050, tenMinutes}, 900, false, nullptr, nullptr, device});
    }
    // On the real clock the timer's ticks come late by the machine's
    // scheduling and the start of play is ahead of the timer's by the
    // palette's set-up; both are in what is measured.
    cases.push_back({{30000, 1001, 2, 16, 44100, quick ? 10.0 : 30.0}, 0, true});

    const bool ffmpeg = HaveFfmpeg();
    static const avsync::Compression kMp3Vbr = {"MP3 VBR", "-c:a libmp3lame -q:a 4"};
    static const avsync::Compression kMp3Cbr = {"MP3 CBR", "-c:a libmp3lame", avsync::Store::kCbrBytes, 128};
    static const avsync::Compression kIma = {"IMA ADPCM", "-c:a adpcm_ima_wav"};
    static const avsync::Compression kMs = {"MS ADPCM", "-c:a adpcm_ms"};
    static const avsync::Compression kMulaw = {"mu-law", "-c:a pcm_mulaw"};
    static const avsync::Compression kAlaw = {"A-law", "-c:a pcm_alaw"};
    static const avsync::Compression kAc3 = {"AC-3", "-c:a ac3 -b:a 192k"};
    const struct {
        const avsync::Compression* compression;
        avsync::Timing timing;
    } compressed[] = {
        {&kMp3Vbr, {15, 1, 1, 16, 22050, tenMinutes}},
        {&kMp3Vbr, {30000, 1001, 2, 16, 44100, tenMinutes}},
        {&kMp3Cbr, {30000, 1001, 2, 16, 44100, tenMinutes}},
        {&kMp3Cbr, {25, 1, 1, 16, 22050, tenMinutes}},
        {&kIma, {30000, 1001, 2, 16, 44100, tenMinutes}},
        {&kIma, {24, 1, 1, 16, 22050, tenMinutes}},
        {&kMs, {15, 1, 1, 8, 11025, tenMinutes}},
        {&kMs, {30, 1, 2, 16, 22050, tenMinutes}},
        {&kMulaw, {25, 1, 1, 16, 22050, tenMinutes}},
        {&kAlaw, {30000, 1001, 1, 8, 11025, tenMinutes}},
        {&kAc3, {30000, 1001, 2, 16, 44100, tenMinutes}},
        {&kAc3, {24, 1, 2, 16, 44100, tenMinutes}},
    };
    // Pictures coded with B-frames; every screen is read back, so these are
    // shorter.
    const double oneMinute = quick ? 6 : 60;
    static const avsync::Coding kCodings[] = {
        {"MPEG-4 2 B", "-c:v mpeg4 -q:v 3 -bf 2"},
        {"H.264 3 B", "-c:v libx264 -pix_fmt yuv420p -qp 12 -bf 3 -b-pyramid none"},
        {"H.264 3 B pyramid", "-c:v libx264 -pix_fmt yuv420p -qp 12 -bf 3 -b-pyramid normal"},
        {"MPEG-4 packed 2 B", "-c:v libxvid -q:v 3 -bf 2", true},
    };
    if (compressedOnly || codedOnly) cases.clear();
    if (ffmpeg && !codedOnly)
        for (auto& k : compressed) cases.push_back({k.timing, 0, false, k.compression});
    if (ffmpeg && !compressedOnly) {
        for (const avsync::Coding& k : kCodings) {
            cases.push_back({{25, 1, 1, 16, 22050, oneMinute}, 0, false, nullptr, &k});
            cases.push_back({{30000, 1001, 2, 16, 44100, oneMinute}, 0, false, nullptr, &k});
        }
    }
    printf("%-7s %-32s %-6s %5s %5s %6s | %16s %7s | %5s %7s | %15s | %5s | %6s %6s %6s\n", "fps", "sound",
           "length", "ppm", "ahead", "chunk", "offset ms", "period", "wrong", "unheard", "pitch", "codec",
           "wall s", "ffmpeg", "ratio");
    int failures = 0;
    for (const Case& c : cases) {
        const avsync::Timing& t = c.timing;
        std::string dir = TempDir();
        if (dir.empty()) {
            fprintf(stderr, "no temporary directory\n");
            return 1;
        }
        std::string path = dir + "/steps.avi", capture = dir + "/capture", answer = dir + "/answer.txt";
        bool written = c.compression ? avsync::WriteCompressedFixture(t, *c.compression, dir, path)
                       : c.coding    ? avsync::WriteCodedFixture(t, *c.coding, dir, path)
                                     : avsync::WriteFixture(t, path);
        if (!written || system(("mkdir -p '" + capture + "'").c_str()) != 0) {
            fprintf(stderr, "can't write the fixture in %s\n", dir.c_str());
            return 1;
        }
        FILE* a = fopen(answer.c_str(), "w");
        if (!a) return 1;
        fprintf(a, "%s\n", path.c_str());
        fclose(a);

        auto started = std::chrono::steady_clock::now();
        std::vector<std::string> env = {
            "VELMORA_HOST=headless", c.realClock ? "VELMORA_CLOCK=real" : "VELMORA_CLOCK=virtual",
            "VELMORA_CAPTURE=" + capture, "VELMORA_SOUND_PPM=" + std::to_string(c.ppm)};
        if (c.coding) env.push_back("VELMORA_CAPTURE_EVERY=1");  // the pictures are read back
        for (auto& [name, value] : c.device->Environment()) env.push_back(name + "=" + value);
        int code = Run({VELMORA_BINARY}, env, answer, dir + "/stderr.txt");
        double wall = Seconds(started);
        double peer = -1;
        if (ffmpeg) {
            started = std::chrono::steady_clock::now();
            if (Run({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "null", "-"}, {}, "/dev/null",
                    dir + "/ffmpeg.txt") == 0)
                peer = Seconds(started);
        }
        avsync::Measure m;
        char codec[16] = "-";
        if (c.compression) {
            m = avsync::ReadCompressedCapture(capture, t, c.ppm, avsync::FfmpegDecode(path, t.channels, dir));
            long delay = avsync::CodecDelay(t, *c.compression, dir);
            if (delay >= 0) snprintf(codec, sizeof codec, "%.1f", 1000.0 * double(delay) / t.samplesPerSec);
        } else if (c.coding) {
            m = avsync::ReadCodedCapture(capture, t, c.ppm);
        } else {
            m = avsync::ReadCapture(capture, t, c.ppm);
        }

        char fps[16], sound[32];
        snprintf(fps, sizeof fps, "%.2f%s", double(t.rate) / t.scale, c.realClock ? "r" : "");
        if (c.coding)
            snprintf(sound, sizeof sound, "%s, %u-bit %s", c.coding->name, unsigned(t.bits),
                     t.channels == 2 ? "stereo" : "mono");
        else if (c.compression)
            snprintf(sound, sizeof sound, "%s %s %u Hz", c.compression->name,
                     t.channels == 2 ? "stereo" : "mono", unsigned(t.samplesPerSec));
        else
            snprintf(sound, sizeof sound, "%u-bit %s %u Hz", unsigned(t.bits),
                     t.channels == 2 ? "stereo" : "mono", unsigned(t.samplesPerSec));
        if (code != 0 || !m.error.empty()) {
            printf("%-7s %-32s %-6s %5d  failed: exit %d, %s\n", fps, sound, Minutes(t.seconds).c_str(),
                   c.ppm, code, m.error.c_str());
            failures++;
            Remove(dir);
            continue;
        }
        char peerText[16] = "-", ratio[16] = "-";
        if (peer > 0) {
            snprintf(peerText, sizeof peerText, "%.2f", peer);
            snprintf(ratio, sizeof ratio, "%.2f", wall / peer);
        }
        double periodMs = 1000.0 * t.scale / t.rate;
        // The packed files lost the encoder's delay: their sound runs on past
        // the picture by that many frames, which are never heard, and the
        // chunk after the last one written (the stop's wait) is silence where
        // the file has sound.
        size_t unheard = m.framesUnheard, silent = m.chunksSilent;
        if (c.coding && c.coding->dropEncoderDelay) {
            unheard -= std::min(unheard, t.Frames() - (m.presented + 2));
            silent -= std::min<size_t>(silent, 1);
        }
        const size_t wrong = m.chunksWrong + silent + m.picturesUnknown;
        bool ok = m.LargestOffsetMs() <= periodMs && wrong == 0 && unheard == 0 && m.pitchLow >= 0.98 &&
                  m.pitchHigh <= 1.02;
        if (!ok) failures++;
        printf(
            "%-7s %-32s %-6s %5d %5d %6u | %+7.2f..%+7.2f %7.2f | %5zu %7zu | %.4f..%.4f | %5s | %6.2f %6s "
            "%6s%s\n",
            fps, sound, Minutes(t.seconds).c_str(), c.ppm, c.device->readAheadMs, unsigned(m.chunkBytes),
            m.earliestMs, m.latestMs, periodMs, wrong, unheard, m.pitchLow, m.pitchHigh, codec, wall,
            peerText, ratio, ok ? "" : "  MISSED");
        if (m.picturesUnknown)
            printf("        first picture not its tick's own: tick %lld showed frame %lld\n",
                   m.firstUnknownTick, m.firstUnknownShown);
        fflush(stdout);
        Remove(dir);
    }
    printf("%s\n", failures ? "some cases missed the goal"
                            : "every case within one frame period, no wrong chunk, "
                              "pitch within 2 %");
    return failures ? 1 : 0;
}
