// Benchmark of the playback clock. Each measure runs in a process of its own
// (the layer starts once per process) and is printed next to a peer measured
// in the same run:
//   tick cost   each tick's work (refill, decode, present) as a share of the
//               frame period, for 800 x 600 MPEG-4 (without and with
//               B-frames) and H.264 (3 B-frames, pyramid) files and a 320 x 240
//               Cinepak file; peer: ffmpeg's single-threaded decode time per
//               frame
//   lateness    of every tick of a periodic timer on the real clock against
//               its schedule; peer: a thread sleeping to the same absolute times
//   whole run   of a 60-second 800 x 600 file on the real clock, headless: CPU
//               seconds and peak memory; peer: ffmpeg -re -threads 1 -f null
//   virtual run of 20-second 800 x 600 MPEG-4 files on the virtual clock,
//               headless (decode, 8-bit conversion, presentation, sound as
//               fast as the machine goes), a test pattern and the same
//               under moving grain: CPU seconds, the median of several
//               runs; peer: ffmpeg -threads 1 -f null decoding each, run
//               between ours
//   start-up    from the path being chosen to the first picture presented
//
//     velmora_bench_tick [SECONDS_OF_WHOLE_RUN]
//     velmora_bench_tick --virtual-run    (that measure alone)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/host.h"
#include "shell/player.h"

namespace {

// Periodic timer used for the lateness measure, and how long it runs.
constexpr UINT kLatenessPeriodMs = 10;
constexpr int kLatenessTicks = 1000;

// The virtual run: its length, and how many times it and its peer run
// (odd, for a median that is one of the runs; the machine may be shared).
constexpr int kVirtualRunSeconds = 20;
constexpr int kVirtualRunRepeats = 7;

std::string temp;
// Names the benchmark's directory for its child processes.
const char kSharedDir[] = "VELMORA_BENCH_TICK_DIR";

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, (size_t)(p / 100.0 * (v.size() - 1) + 0.5));
    return v[i];
}

struct Child {
    int status = -1;
    double cpuSeconds = 0;
    long peakKiB = 0;
    std::string errors;
};

// Runs argv with `input` on standard input and `env` added; standard error
// is kept.
Child Run(const std::vector<std::string>& argv, const std::string& input,
          const std::vector<std::string>& env = {}) {
    std::string inPath = temp + "/stdin.txt", errPath = temp + "/stderr.txt";
    { std::ofstream(inPath) << input; }
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(inPath.c_str(), O_RDONLY),
            err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int out = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(strdup(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    Child c;
    struct rusage usage = {};
    wait4(pid, &c.status, 0, &usage);
    c.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                   (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    c.peakKiB = usage.ru_maxrss;
    std::ifstream e(errPath);
    std::stringstream s;
    s << e.rdbuf();
    c.errors = s.str();
    return c;
}

bool MakeFixture(const std::string& path, const std::string& video, int seconds, const std::string& codec,
                 const std::vector<std::string>& codecOptions = {}) {
    std::vector<std::string> args = {"ffmpeg", "-v",
                                     "error",  "-y",
                                     "-f",     "lavfi",
                                     "-i",     video,
                                     "-f",     "lavfi",
                                     "-i",     "sine=frequency=440:sample_rate=22050",
                                     "-t",     std::to_string(seconds),
                                     "-c:v",   codec};
    args.insert(args.end(), codecOptions.begin(), codecOptions.end());
    args.insert(args.end(), {"-c:a", "pcm_s16le", "-ac", "1", path});
    Child c = Run(args, "");
    if (c.status != 0) fprintf(stderr, "ffmpeg could not make %s:\n%s", path.c_str(), c.errors.c_str());
    return c.status == 0;
}

// ffmpeg's own single-threaded decode of the video: CPU seconds per frame.
double PeerDecodePerFrame(const std::string& path, int frames) {
    Child c = Run({"ffmpeg", "-v", "error", "-threads", "1", "-i", path, "-an", "-f", "null", "-"}, "");
    return c.cpuSeconds / frames;
}

// ---- Modes run in a child process of the benchmark.

// Plays FILE on the virtual clock, but calls each tick here instead of from
// the timer, timing the work of every tick.
int TickCostMode(const char* path) {
    std::string inPath = temp + "/choose.txt";
    { std::ofstream(inPath) << path << "\n"; }
    int in = open(inPath.c_str(), O_RDONLY);
    dup2(in, 0);
    host::HostOptions options;
    options.host = "headless";
    options.virtualClock = true;
    std::string error;
    if (!host::PlatformStart(options, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (!InitPlayer(reinterpret_cast<HINSTANCE>(0x400000), SW_SHOW)) return 1;
    StartPlayback();
    // The bench calls the ticks itself: the timer may not run beside it.
    timeKillEvent(player.timerId);
    std::vector<double> shares;
    double period = player.framePeriodMs / 1000.0;
    while (!player.stopped) {
        auto t0 = std::chrono::steady_clock::now();
        PlaybackTick(0, 0, 0, 0, 0);
        auto t1 = std::chrono::steady_clock::now();
        if (!player.stopped) shares.push_back(std::chrono::duration<double>(t1 - t0).count() / period);
    }
    printf("TICK %zu %.6f %.6f %.6f %u\n", shares.size(), Percentile(shares, 50), Percentile(shares, 99),
           Percentile(shares, 100), (unsigned)player.framePeriodMs);
    ReleaseDirectX();
    host::PlatformStop();
    return 0;
}

std::vector<double> lateMs;
int64_t timerStartUs;
int64_t lastTick = 0;
int dropped = 0;
// Each call is the latest tick that is due (the timer fires a held-up tick
// once, late, and drops the ones it covered): its number is the later of the
// next one and the one whose time has come.
void CALLBACK Late(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    int64_t sinceUs = host::ClockNowUs() - timerStartUs;
    int64_t periodUs = kLatenessPeriodMs * 1000;
    int64_t k = std::max(lastTick + 1, sinceUs / periodUs);
    dropped += (int)(k - lastTick - 1);
    lastTick = k;
    lateMs.push_back((sinceUs - k * periodUs) / 1000.0);
}

void PrintLateness(const char* who, const std::vector<double>& v) {
    size_t n = std::min<size_t>(100, v.size() / 2);
    double first = 0, last = 0;
    for (size_t i = 0; i < n; i++) {
        first += v[i] / n;
        last += v[v.size() - n + i] / n;
    }
    printf("%s %.4f %.4f %.4f %.4f\n", who, Percentile(v, 50), Percentile(v, 99), Percentile(v, 100),
           last - first);
}

int LatenessMode() {
    host::ClockStart(host::ClockKind::real);
    lateMs.reserve(kLatenessTicks + 10);
    timerStartUs = host::ClockNowUs();
    UINT id = timeSetEvent(kLatenessPeriodMs, 1, Late, 0, TIME_PERIODIC);
    while (lateMs.size() < (size_t)kLatenessTicks) host::ClockSleepFor(50000);
    timeKillEvent(id);
    std::vector<double> ours(lateMs.begin(), lateMs.begin() + kLatenessTicks);

    std::vector<double> peer;
    std::thread sleeper([&peer] {
        auto start = std::chrono::steady_clock::now();
        for (int k = 1; k <= kLatenessTicks; k++) {
            auto due = start + std::chrono::milliseconds(k * kLatenessPeriodMs);
            std::this_thread::sleep_until(due);
            peer.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
        }
    });
    sleeper.join();
    PrintLateness("timer", ours);
    PrintLateness("peer", peer);
    printf("dropped %d\n", dropped);
    return 0;
}

std::string Self() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    buffer[n > 0 ? n : 0] = 0;
    return buffer;
}

void TickCost(const char* label, const std::string& path, int frames) {
    // The child prints its result last on standard error, after the player's
    // own lines.
    Child c = Run({Self(), "--tick-cost", path}, "");
    size_t ticks = 0;
    double median = 0, p99 = 0, worst = 0;
    unsigned periodMs = 0;
    const std::string& text = c.errors;
    size_t at = text.rfind("TICK ");
    if (c.status != 0 || at == std::string::npos ||
        sscanf(text.c_str() + at, "TICK %zu %lf %lf %lf %u", &ticks, &median, &p99, &worst, &periodMs) != 5) {
        printf("%-26s failed (status %d)\n%s\n", label, c.status, c.errors.c_str());
        return;
    }
    double peer = PeerDecodePerFrame(path, frames) / (periodMs / 1000.0);
    printf(
        "%-26s %5zu ticks  median %6.2f %%  p99 %6.2f %%  max %6.2f %%  of %u ms"
        "   peer decode %6.2f %%  ratio median/peer %.2f\n",
        label, ticks, 100 * median, 100 * p99, 100 * worst, periodMs, 100 * peer,
        peer > 0 ? median / peer : 0);
}

}  // namespace

static int Benchmark(int wholeSeconds);
static int VirtualRun();

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
    // The measures in child processes work in the parent's directory.
    if (const char* shared = getenv(kSharedDir)) temp = shared;
    if (argc == 3 && strcmp(argv[1], "--tick-cost") == 0) {
        // The result goes to standard error: standard output is the player's.
        fflush(stdout);
        int saved = dup(1);
        dup2(2, 1);
        int rc = TickCostMode(argv[2]);
        fflush(stdout);
        dup2(saved, 1);
        return rc;
    }
    if (argc == 2 && strcmp(argv[1], "--lateness") == 0) return LatenessMode();

    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmora-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!mkdtemp(buffer.data())) {
        perror("mkdtemp");
        return 1;
    }
    temp = buffer.data();
    setenv(kSharedDir, temp.c_str(), 1);
    int rc = argc == 2 && strcmp(argv[1], "--virtual-run") == 0 ? VirtualRun()
                                                                : Benchmark(argc == 2 ? atoi(argv[1]) : 60);
    std::filesystem::remove_all(temp);
    return rc;
}

// The whole run of one file on the virtual clock against ffmpeg's decoding
// of it: all that playing costs beyond decoding shows in the ratio. False
// when a run failed.
static bool VirtualRunOf(const char* label, const std::string& path) {
    printf("%s\n", label);
    std::vector<double> ours, theirs, ratios;
    int failures = 0;
    for (int i = 0; i < kVirtualRunRepeats; i++) {
        // No capture: its CRC of every presented screen is not the player's work.
        Child player = Run({VELMORA_BINARY}, path + "\n", {"VELMORA_HOST=headless", "VELMORA_CLOCK=virtual"});
        Child peer = Run({"ffmpeg", "-v", "error", "-threads", "1", "-i", path, "-f", "null", "-"}, "");
        if (!WIFEXITED(player.status) || WEXITSTATUS(player.status) != 0 || peer.status != 0) failures++;
        ours.push_back(player.cpuSeconds);
        theirs.push_back(peer.cpuSeconds);
        if (peer.cpuSeconds > 0) ratios.push_back(player.cpuSeconds / peer.cpuSeconds);
    }
    double mine = Percentile(ours, 50), other = Percentile(theirs, 50);
    printf("  velmora  CPU median %.3f s  (min %.3f, max %.3f)\n", mine, Percentile(ours, 0),
           Percentile(ours, 100));
    printf("  ffmpeg   CPU median %.3f s  (min %.3f, max %.3f)\n", other, Percentile(theirs, 0),
           Percentile(theirs, 100));
    printf("  ratio of whole run CPU / ffmpeg decode CPU: %.2f  (median of the runs' own ratios %.2f)%s\n",
           other > 0 ? mine / other : 0, Percentile(ratios, 50), failures ? "  SOME RUNS FAILED" : "");
    return failures == 0;
}

// Two films: a test pattern whose background stands still between its key
// frames (the pictures' unchanged parts keep their 8-bit pixels), and the
// same under moving grain, where every pixel changes on every frame.
static int VirtualRun() {
    std::string still = temp + "/virtual-800x600.avi", grain = temp + "/virtual-grain-800x600.avi";
    if (!MakeFixture(still, "testsrc2=size=800x600:rate=25", kVirtualRunSeconds, "mpeg4") ||
        // At a fixed quantiser: at the encoder's default rate most of the
        // grain is lost and three spans in four stay as they were.
        !MakeFixture(grain, "testsrc2=size=800x600:rate=25,noise=alls=12:allf=t", kVirtualRunSeconds, "mpeg4",
                     {"-q:v", "4"}))
        return 1;
    printf("Whole playback of %d s at 800 x 600 MPEG-4 on the virtual clock, headless, %d runs each\n",
           kVirtualRunSeconds, kVirtualRunRepeats);
    bool ok = VirtualRunOf("test pattern", still);
    ok = VirtualRunOf("test pattern under moving grain (every pixel changes)", grain) && ok;
    return ok ? 0 : 1;
}

static int Benchmark(int wholeSeconds) {
    printf("velmora playback clock benchmark (fixtures in %s)\n\n", temp.c_str());
    std::string mpeg4 = temp + "/mpeg4-800x600.avi", cinepak = temp + "/cinepak-320x240.avi",
                whole = temp + "/whole-800x600.avi", mpeg4b = temp + "/mpeg4b-800x600.avi",
                h264 = temp + "/h264-800x600.avi";
    // Decoders that hold pictures back: the tick reads ahead the packets
    // they need, one packet a tick once under way.
    if (!MakeFixture(mpeg4, "testsrc2=size=800x600:rate=25", 10, "mpeg4") ||
        !MakeFixture(mpeg4b, "testsrc2=size=800x600:rate=25", 10, "mpeg4", {"-bf", "2"}) ||
        !MakeFixture(h264, "testsrc2=size=800x600:rate=25", 10, "libx264",
                     {"-bf", "3", "-b-pyramid", "normal", "-pix_fmt", "yuv420p"}) ||
        !MakeFixture(cinepak, "testsrc2=size=320x240:rate=15", 10, "cinepak") ||
        !MakeFixture(whole, "testsrc2=size=800x600:rate=25", wholeSeconds, "mpeg4"))
        return 1;

    printf("Tick cost (share of the frame period, one core)\n");
    TickCost("800 x 600 MPEG-4, 25 fps", mpeg4, 250);
    TickCost("800 x 600 MPEG-4 2 B, 25 fps", mpeg4b, 250);
    TickCost("800 x 600 H.264 3 B, 25 fps", h264, 250);
    TickCost("320 x 240 Cinepak, 15 fps", cinepak, 150);

    printf("\nTimer lateness on the real clock, %d ticks of %u ms (ms: median, p99, max, drift)\n",
           kLatenessTicks, kLatenessPeriodMs);
    FILE* pipe = popen((Self() + " --lateness").c_str(), "r");
    double t[2][4] = {};
    char who[16];
    for (int i = 0; i < 2 && pipe; i++)
        if (fscanf(pipe, "%15s %lf %lf %lf %lf", who, &t[i][0], &t[i][1], &t[i][2], &t[i][3]) != 5) break;
    int droppedTicks = -1;
    if (pipe && fscanf(pipe, " dropped %d", &droppedTicks) != 1) droppedTicks = -1;
    if (pipe) pclose(pipe);
    printf("  timer  median %.3f  p99 %.3f  max %.3f  drift %+.3f  (ticks dropped after a stall: %d)\n",
           t[0][0], t[0][1], t[0][2], t[0][3], droppedTicks);
    printf("  peer   median %.3f  p99 %.3f  max %.3f  drift %+.3f\n", t[1][0], t[1][1], t[1][2], t[1][3]);
    printf("  ratio of p99 timer/peer %.2f\n", t[1][1] > 0 ? t[0][1] / t[1][1] : 0);

    printf("\n");
    if (VirtualRun() != 0) return 1;

    printf("\nWhole playback of %d s at 800 x 600 on the real clock, headless\n", wholeSeconds);
    // No capture here: its CRC of every presented screen is not the player's work.
    Child player = Run({VELMORA_BINARY}, whole + "\n", {"VELMORA_HOST=headless", "VELMORA_CLOCK=real"});
    Child peer = Run({"ffmpeg", "-v", "error", "-re", "-threads", "1", "-i", whole, "-f", "null", "-"}, "");
    printf("  velmora  exit %d  CPU %.2f s  peak %.1f MiB\n",
           WIFEXITED(player.status) ? WEXITSTATUS(player.status) : -1, player.cpuSeconds,
           player.peakKiB / 1024.0);
    printf("  ffmpeg   exit %d  CPU %.2f s  peak %.1f MiB\n",
           WIFEXITED(peer.status) ? WEXITSTATUS(peer.status) : -1, peer.cpuSeconds, peer.peakKiB / 1024.0);
    printf("  ratios   CPU %.2f  memory %.2f\n",
           peer.cpuSeconds > 0 ? player.cpuSeconds / peer.cpuSeconds : 0,
           peer.peakKiB > 0 ? (double)player.peakKiB / peer.peakKiB : 0);

    // Start-up, in a short run with capture: the dialog's trace line gives the
    // time the path was chosen, frames.tsv the time of the first picture, both
    // in host milliseconds.
    std::string capture = temp + "/capture";
    mkdir(capture.c_str(), 0755);
    Child start = Run({VELMORA_BINARY}, mpeg4 + "\n",
                      {"VELMORA_HOST=headless", "VELMORA_CLOCK=real", "VELMORA_CAPTURE=" + capture,
                       "VELMORA_DEBUG=host", "VELMORA_KEYS=esc@300"});
    long chosenMs = -1, firstMs = -1;
    size_t at = start.errors.find("headless dialog: ");
    if (at != std::string::npos) {
        size_t open = start.errors.rfind('[', at);
        if (open != std::string::npos) chosenMs = atol(start.errors.c_str() + open + 1);
    }
    std::ifstream frames(capture + "/frames.tsv");
    if (frames) frames >> firstMs;
    printf(
        "\nStart-up (800 x 600 MPEG-4, 40 ms period): path chosen at %ld ms, first picture at %ld ms: "
        "%ld ms, of which one frame period is the wait for the first tick\n",
        chosenMs, firstMs, chosenMs >= 0 && firstMs >= 0 ? firstMs - chosenMs : -1);
    return 0;
}
