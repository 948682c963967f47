// Sound and picture in step on a real desktop: the player on the SDL host
// under a virtual X server, its sound through a real sound server
// (helpers/desktop/sound_server.h) whose sink's monitor is recorded. Shared
// by the test (tests/e2e) and the benchmark (bench/desktopsync).
//
// The fixture: 25 frames a second (a 40 ms period, so the buffer plays at
// the file's own 48000 Hz and nothing on the way to the monitor resamples),
// 16-bit stereo at 48000 Hz. Picture of frame n: the bar code of
// avsync_capture.h. Sound of frame n: one steady pair of levels, its own, for
// the frame's 1920 samples: the left channel's counts the frames, the right
// one's the rounds of as many frames as the left has levels (so that any
// film up to kDesktopMostFrames long has a pair for each frame); levels a
// sound server passes unchanged and that survive the drift correction's
// resampling, which only blends two at the one sample where a frame meets
// the next.
#pragma once

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "avsync/avsync_capture.h"
#include "helpers/desktop/boxes.h"
#include "helpers/desktop/sound_server.h"
#include "helpers/desktop/x_server.h"

namespace avsync {

constexpr uint32_t kDesktopRate = 25;
constexpr uint32_t kDesktopSamplesPerSec = 48000;
constexpr size_t kDesktopFrameSamples = kDesktopSamplesPerSec / kDesktopRate;
// Levels 240 apart, from 1200 on: far from silence and from each other.
constexpr int kLevelStep = 240;
constexpr int kFirstLevel = 1200;
// A sample is a frame's when it is this near its level.
constexpr int kLevelTolerance = 60;
// The most samples that blending two levels can give.
constexpr size_t kBlendSamples = 2;
// A frame heard whole: all its samples, give or take what the drift
// correction's 0.1 % makes of them.
constexpr size_t kWholeSlack = 4;

// The levels that fit a 16-bit sample with their tolerance.
constexpr int kLevels = (32767 - kLevelTolerance - kFirstLevel) / kLevelStep + 1;
constexpr uint32_t kDesktopMostFrames = uint32_t(kLevels) * uint32_t(kLevels);

inline int Level(int index) {
    return kFirstLevel + kLevelStep * index;
}

// The level nearest `sample`: its index, -1 for silence, -2 for none.
inline int LevelOf(int16_t sample) {
    if (abs(sample) <= kLevelTolerance) return -1;
    int n = (sample - kFirstLevel + kLevelStep / 2) / kLevelStep;
    if (sample < kFirstLevel - kLevelStep / 2 || n < 0 || n >= kLevels) return -2;
    return abs(sample - Level(n)) <= kLevelTolerance ? n : -2;
}

inline Timing DesktopTiming(double seconds) {
    return Timing{kDesktopRate, 1, 2, 16, kDesktopSamplesPerSec, seconds};
}

// Frame n's sound on the desktop: one steady pair of levels for the whole
// frame.
inline void AppendDesktopFrameSound(std::vector<uint8_t>& out, const Timing& t, uint32_t n) {
    int16_t left = int16_t(Level(int(n % kLevels))), right = int16_t(Level(int(n / kLevels)));
    for (size_t s = 0; s < kDesktopFrameSamples; s++)
        for (int16_t v : {left, right}) {
            out.push_back(uint8_t(v));
            out.push_back(uint8_t(uint16_t(v) >> 8));
        }
}

inline bool WriteDesktopFixture(const Timing& t, const std::string& path) {
    return WriteFixture(t, path, AppendDesktopFrameSound);
}

// One stretch of the recording with the same sound.
struct Stretch {
    int64_t frame;  // the file's frame, -1 for silence, -2 for anything else
    size_t first, count;
};

inline int64_t FrameOfSample(int16_t left, int16_t right, uint32_t frames) {
    int low = LevelOf(left), high = LevelOf(right);
    if (low == -1 && high == -1) return -1;
    if (low < 0 || high < 0) return -2;
    int64_t n = int64_t(high) * kLevels + low;
    return n < int64_t(frames) ? n : -2;
}

inline std::vector<Stretch> Stretches(const desktop::Recording& r, uint32_t frames) {
    std::vector<Stretch> out;
    for (size_t i = 0; i < r.Frames(); i++) {
        int64_t f = FrameOfSample(r.samples[2 * i], r.samples[2 * i + 1], frames);
        if (!out.empty() && out.back().frame == f)
            out.back().count++;
        else
            out.push_back({f, i, 1});
    }
    return out;
}

// What a desktop run did, from the monitor's recording and the capture.
struct DesktopMeasure {
    std::string error;
    uint32_t frames = 0;
    bool inOrder = false;       // every frame's sound came after the one before, none twice
    size_t framesWhole = 0;     // frames heard once, whole, in their place in the order
    size_t framesCut = 0;       // in their place but short, or broken by a gap: a stream run dry
    size_t framesBroken = 0;    // heard out of order, too long, or not at all
    size_t strayStretches = 0;  // stretches longer than a blend that are no frame's sound
    size_t presented = 0;
    size_t picturesUnknown = 0;
    std::vector<double> offsetsMs;       // heard minus shown, for every frame shown and heard whole
    std::vector<double> offsetsHeardUs;  // and when each of those was heard (steady clock)
    int64_t firstHeard = -1;             // the first frame heard, and when (steady clock)
    double firstHeardUs = 0;
    double earliestMs = 0, latestMs = 0, meanMs = 0;
    std::string order;  // the stretches heard, for a failure's message

    double LargestOffsetMs() const { return std::max(-earliestMs, latestMs); }
};

// A recording `joined` late (begun mid-film) is measured from the first
// frame it heard on: the frames before it count for nothing.
inline DesktopMeasure ReadDesktopRun(const desktop::Recording& r, const std::string& captureDir,
                                     const Timing& t, bool joined = false) {
    DesktopMeasure m;
    m.frames = t.Frames();
    std::vector<Stretch> stretches = Stretches(r, m.frames);
    // The first sample of each frame's sound heard whole, in order.
    std::vector<double> heardUs(m.frames, -1);
    std::vector<size_t> heardSamples(m.frames, 0), pieces(m.frames, 0);
    int64_t last = -1;
    bool outOfOrder = false;
    for (size_t k = 0; k < stretches.size(); k++) {
        const Stretch& s = stretches[k];
        // Two levels blended (where the resampling meets a frame's edge) can
        // land on any level for a sample or two.
        if (s.count <= kBlendSamples) continue;
        if (s.frame == -1) continue;
        if (m.order.size() < 2000)
            m.order += (s.frame >= 0 ? std::to_string(s.frame) : std::string("?")) + "x" +
                       std::to_string(s.count) + " ";
        if (s.frame == -2) {
            m.strayStretches++;
            continue;
        }
        if (m.firstHeard < 0) {
            m.firstHeard = s.frame;
            m.firstHeardUs = r.SteadyUsOf(s.first);
            if (joined) last = s.frame - 1;
        }
        // A frame goes on (after a gap of silence) or the next one begins.
        if (s.frame != last && s.frame != last + 1) outOfOrder = true;
        if (s.frame == last + 1 || pieces[size_t(s.frame)] == 0)
            heardUs[size_t(s.frame)] = r.SteadyUsOf(s.first);
        heardSamples[size_t(s.frame)] += s.count;
        pieces[size_t(s.frame)]++;
        last = s.frame;
    }
    const uint32_t counted = joined && m.firstHeard > 0 ? uint32_t(m.firstHeard) : 0;
    for (uint32_t n = counted; n < m.frames; n++) {
        bool full = heardSamples[n] + kWholeSlack >= kDesktopFrameSamples &&
                    heardSamples[n] <= kDesktopFrameSamples + kWholeSlack;
        if (!outOfOrder && pieces[n] == 1 && full) {
            m.framesWhole++;
        } else if (!outOfOrder && pieces[n] >= 1 && heardSamples[n] <= kDesktopFrameSamples + kWholeSlack) {
            m.framesCut++;  // in its place, but short of samples or broken by a gap
            heardUs[n] = -1;
        } else {
            heardUs[n] = -1;
        }
    }
    m.framesBroken = m.frames - counted - m.framesWhole - m.framesCut;
    m.inOrder = !outOfOrder;

    std::string clock = ReadWhole(captureDir + "/clock.tsv");
    long long steadyStartUs = 0;
    if (sscanf(clock.c_str(), "steady_us\t%lld", &steadyStartUs) != 1) {
        m.error = "no clock.tsv in the capture";
        return m;
    }
    ScreenCrcs crcs;
    std::istringstream shown(ReadWhole(captureDir + "/frames.tsv"));
    double sum = 0;
    for (std::string line; std::getline(shown, line);) {
        std::vector<std::string> f = Fields(line);
        if (f.size() < 2) continue;
        m.presented++;
        uint32_t n = uint32_t(m.presented);  // tick n shows frame n
        uint32_t crc = uint32_t(strtoul(f[1].c_str(), nullptr, 16));
        if (n >= m.frames || crc != crcs.Of(n)) {
            m.picturesUnknown++;
            continue;
        }
        if (heardUs[n] < 0) continue;
        double shownUs = double(steadyStartUs) + 1000.0 * atof(f[0].c_str());
        double offset = (heardUs[n] - shownUs) / 1000.0;
        m.offsetsMs.push_back(offset);
        m.offsetsHeardUs.push_back(heardUs[n]);
        sum += offset;
    }
    if (!m.offsetsMs.empty()) {
        m.earliestMs = *std::min_element(m.offsetsMs.begin(), m.offsetsMs.end());
        m.latestMs = *std::max_element(m.offsetsMs.begin(), m.offsetsMs.end());
        m.meanMs = sum / double(m.offsetsMs.size());
    }
    if (m.presented == 0) m.error = "no picture was shown";
    return m;
}

// ---- Running the player on the desktop

inline size_t PicturesShown(const std::string& captureDir) {
    std::string text = ReadWhole(captureDir + "/frames.tsv");
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

// The longest time between two pictures shown, in ms.
inline double LongestPictureGapMs(const std::string& captureDir) {
    std::istringstream shown(ReadWhole(captureDir + "/frames.tsv"));
    double longest = 0, previous = -1;
    for (std::string line; std::getline(shown, line);) {
        std::vector<std::string> f = Fields(line);
        if (f.size() < 2) continue;
        double at = atof(f[0].c_str());
        if (previous >= 0) longest = std::max(longest, at - previous);
        previous = at;
    }
    return longest;
}

// Plays `path` on the SDL host on `display`, with `environment` added (the
// sound server's); the file is named on standard input (the file chooser is
// left out: GTK is given no display), the chunk box is closed with Enter,
// and Esc ends the program once every picture has been shown and the sound
// has played out. The capture goes to `captureDir`. False with the reason.
inline bool RunDesktopPlayer(const desktop::XServer& display,
                             const std::map<std::string, std::string>& environment, const std::string& path,
                             uint32_t frames, const std::string& captureDir, std::string* error) {
    std::string input = captureDir + "/../input.txt";
    FILE* in = fopen(input.c_str(), "w");
    if (!in) {
        *error = "can't write the player's input";
        return false;
    }
    fprintf(in, "%s\n", path.c_str());
    fclose(in);
    std::string log = captureDir + "/../player.log";
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        int inFd = open(input.c_str(), O_RDONLY);
        int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(inFd, 0);
        dup2(logFd, 1);
        dup2(logFd, 2);
        for (const char* name :
             {"VELMORA_CLOCK", "VELMORA_KEYS", "VELMORA_FAIL", "VELMORA_DEBUG", "WAYLAND_DISPLAY",
              "PULSE_LATENCY_MSEC", "PIPEWIRE_LATENCY", "SDL_AUDIODRIVER"})
            unsetenv(name);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the desktop libraries' caches
        setenv("DISPLAY", display.Name().c_str(), 1);
        setenv("GDK_BACKEND", "wayland", 1);  // no such display: the dialog reads standard input
        setenv("VELMORA_HOST", "sdl", 1);
        setenv("VELMORA_CAPTURE", captureDir.c_str(), 1);
        for (auto& [k, v] : environment) setenv(k.c_str(), v.c_str(), 1);
        execl(VELMORA_BINARY, VELMORA_BINARY, (char*)nullptr);
        _exit(127);
    }
    if (pid < 0) {
        *error = "fork failed";
        return false;
    }
    auto fail = [&](const std::string& why) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        *error = why + "; the player said:\n" + ReadWhole(log);
        return false;
    };
    if (!desktop::ClickOnlyButton(display, "Velmora with AVI's")) return fail("the chunk box did not close");
    if (!desktop::WaitFor([&] { return PicturesShown(captureDir) >= frames - 1; }))
        return fail(std::to_string(PicturesShown(captureDir)) + " pictures shown");
    // The stop, then the sound the server still holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // A key can be lost on a busy machine (the window may not hold the
    // keyboard yet): it is pressed again until the player has gone.
    int status = -1;
    bool ended = desktop::WaitFor([&] {
        display.Run("xdotool mousemove 100 100 key Escape");
        return desktop::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                std::chrono::seconds(3));
    });
    if (!ended) return fail("the player did not end");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "the player failed; it said:\n" + ReadWhole(log);
        return false;
    }
    return true;
}

}  // namespace avsync
