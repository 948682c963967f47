// The player on a real desktop's sound: the SDL host under a virtual X
// server, playing through a sound server of the test's own (PulseAudio, or
// PipeWire through SDL's pipewire and pulseaudio drivers) whose null sink's
// monitor is recorded. At every client latency a desktop may give
// (PULSE_LATENCY_MSEC) and at PipeWire's quanta, every frame's sound is heard
// whole and in order, none lost at the start, and close to its picture. At low latencies a busy
// machine can keep SDL's thread from the server's requests: the server then
// plays a gap of silence and drops what came late, cutting a frame or two,
// as its log tells; a frame out of order, twice or missing is always a
// fault, and a frame cut while the server never ran dry is one too.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "avsync/avsync_desktop.h"
#include "helpers/platform.h"

namespace {

// Heard minus shown, at most, on a machine that runs other tests meanwhile
// (bench/desktopsync measures how near it really is: within 1.5 ms). On
// PulseAudio's own server, over the film: the goal. Any one frame: a busy
// machine holds a picture back now and then by a few milliseconds more, and
// PipeWire's stream, run dry by a thread held back, is heard late by up to
// 10 ms before its sound is placed afresh. The sanitizers' build runs a few times slower and its pictures
// come late by however busy the machine is: there only the sound's order
// and wholeness are checked.
constexpr double kMostMeanOffsetMs = 5;
constexpr double kMostOffsetMs = 15;
// Frames cut where the server's log can't tell why (see PlayEveryFrame); the
// sanitizers' build is too slow for PipeWire's shortest cycles to hold it to
// any.
#ifdef __SANITIZE_ADDRESS__
constexpr size_t kMostCutUnlogged = SIZE_MAX;
#else
constexpr size_t kMostCutUnlogged = 3;
#endif
#ifdef __SANITIZE_ADDRESS__
constexpr bool kTimed = false;
#else
constexpr bool kTimed = true;
#endif

// One way of playing on a server: SDL's driver and what the client or the
// graph is told.
struct Setting {
    const char* driver;  // SDL_AUDIODRIVER; none: the player's choice
    int latencyMs;       // PULSE_LATENCY_MSEC, 0 for none
    int quantum;         // PipeWire's quantum (forced, and PIPEWIRE_LATENCY), 0 for none
};

// The SDL driver the player said it opened (with VELMORA_DEBUG=sound), or
// nothing.
std::string ChosenDriver(const std::string& captureDir) {
    std::string log = avsync::ReadWhole(captureDir + "/../player.log");
    size_t at = log.find("sound: SDL audio device ");
    size_t open = at == std::string::npos ? at : log.find('(', at);
    size_t close = open == std::string::npos ? open : log.find(')', open);
    return close == std::string::npos ? "" : log.substr(open + 1, close - open - 1);
}

void PlayEveryFrame(desktop::SoundServer::Kind kind, const std::vector<Setting>& settings) {
    if (!desktop::SoundServer::Installed(kind) || !desktop::Installed("Xvfb") ||
        !desktop::Installed("xdotool") || !desktop::Installed("xwininfo"))
        GTEST_SKIP() << desktop::SoundServer::Name(kind)
                     << ", Xvfb, xdotool and xwininfo come with scripts/setup";
    desktop::XServer display(1024, 768);
    ASSERT_TRUE(display.Started()) << "Xvfb did not start";
    desktop::SoundServer server(kind);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;

    const avsync::Timing timing = avsync::DesktopTiming(3);
    std::string path = testing_support::MakeTempDir("desktopsound") + "/levels.avi";
    ASSERT_TRUE(avsync::WriteDesktopFixture(timing, path));
    const uint32_t frames = timing.Frames();

    for (const Setting& setting : settings) {
        SCOPED_TRACE(testing::Message()
                     << desktop::SoundServer::Name(kind)
                     << ", SDL_AUDIODRIVER=" << (setting.driver ? setting.driver : "(none)")
                     << ", PULSE_LATENCY_MSEC=" << setting.latencyMs << ", quantum=" << setting.quantum);
        std::string capture = testing_support::MakeTempDir("capture" + std::to_string(setting.latencyMs) +
                                                           "-" + std::to_string(setting.quantum));
        std::map<std::string, std::string> env = server.ClientEnvironment();
        if (setting.driver) {
            env["SDL_AUDIODRIVER"] = setting.driver;
        } else {
            env.erase("SDL_AUDIODRIVER");
            env["VELMORA_DEBUG"] = "sound";  // which driver it took
        }
        if (setting.latencyMs) env["PULSE_LATENCY_MSEC"] = std::to_string(setting.latencyMs);
        if (setting.quantum) {
            env["PIPEWIRE_LATENCY"] = std::to_string(setting.quantum) + "/48000";
            ASSERT_TRUE(server.ForceQuantum(setting.quantum));
        }
        const int underrunsBefore = server.Underruns();
        ASSERT_TRUE(server.StartRecording(&error)) << error;
        bool ran = avsync::RunDesktopPlayer(display, env, path, frames, capture, &error);
        desktop::Recording recording = server.StopRecording();
        if (setting.quantum) server.ForceQuantum(0);
        ASSERT_TRUE(ran) << error;
        const std::string taken = ChosenDriver(capture);
        if (!setting.driver) {
            // On PipeWire's PulseAudio server, PipeWire itself; elsewhere
            // SDL's own choice.
            EXPECT_EQ(taken, kind == desktop::SoundServer::Kind::kPipeWire ? "pipewire" : "pulseaudio");
        }
        const int underruns = server.Underruns() - underrunsBefore;
        const bool logged = kind == desktop::SoundServer::Kind::kPulseAudio;
        ASSERT_GT(recording.timings, 0) << "the server gave the recording no timing";

        avsync::DesktopMeasure m = avsync::ReadDesktopRun(recording, capture, timing);
        ASSERT_EQ(m.error, "");
        EXPECT_TRUE(m.inOrder) << "heard: " << m.order;
        EXPECT_EQ(m.strayStretches, 0u) << "heard: " << m.order;
        EXPECT_EQ(m.framesBroken, 0u) << "heard: " << m.order;
        EXPECT_EQ(m.presented, frames - 1);
        EXPECT_EQ(m.picturesUnknown, 0u);
        // A server that ran dry only while the stream played silence (before
        // its sound began: a new stream of 10 ms often does) cut nothing
        // that was heard, and what was heard is in its place.
        const bool dryOnSilence = logged && underruns > 0 && m.framesWhole == frames;
        if ((underruns == 0 || dryOnSilence) && (logged || m.framesCut == 0)) {
            EXPECT_EQ(m.framesWhole, frames) << "heard: " << m.order;
            if (kTimed) {
                EXPECT_GE(m.earliestMs, -kMostOffsetMs) << "sound ahead of the picture";
                EXPECT_LE(m.latestMs, kMostOffsetMs) << "sound behind the picture";
                if (logged) EXPECT_LE(fabs(m.meanMs), kMostMeanOffsetMs) << "sound and picture apart";
            }
        } else if (logged) {
            // Each time the server ran dry it cut a frame or two; what it
            // played late is late from then on.
            EXPECT_LE(m.framesCut, size_t(2 * underruns)) << "heard: " << m.order;
        } else if (taken == "pipewire" || (setting.driver && strcmp(setting.driver, "pipewire") == 0)) {
            // PipeWire logs no stream that ran dry. Its cycles of 256 frames
            // are 5 ms: SDL's thread, not a realtime one on its pipewire
            // driver, can miss one on a busy machine.
            EXPECT_LE(m.framesCut, kMostCutUnlogged) << "heard: " << m.order;
        } else {
            // PipeWire's PulseAudio server neither logs a stream that ran
            // dry nor plays on from where it would have been: once it has,
            // the sound is late by that much to the end, and its cut frames
            // are only in order.
        }
        printf(
            "%s, %s driver%s, latency %d ms, quantum %d: %zu of %u frames whole, %zu cut; heard - shown %.1f "
            "to "
            "%.1f ms, mean %.1f; the server ran dry %d times; held back from the recording %.1f ms\n",
            desktop::SoundServer::Name(kind), taken.empty() ? setting.driver : taken.c_str(),
            setting.driver ? "" : " (the player's choice)", setting.latencyMs, setting.quantum, m.framesWhole,
            frames, m.framesCut, m.earliestMs, m.latestMs, m.meanMs, underruns, recording.heldBackUs / 1000);
    }
}

TEST(DesktopSound, EveryFramesSoundIsHeardWholeInOrderAndWithItsPicture) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the sound server's client library is not instrumented";
#endif
    PlayEveryFrame(desktop::SoundServer::Kind::kPulseAudio, {{"pulseaudio", 10, 0},
                                                             {"pulseaudio", 30, 0},
                                                             {"pulseaudio", 60, 0},
                                                             {"pulseaudio", 200, 0},
                                                             {nullptr, 30, 0}});
}

TEST(DesktopSound, OnPipeWireEveryFramesSoundIsHeardWholeInOrderAndWithItsPicture) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the sound server's client libraries are not instrumented";
#endif
    PlayEveryFrame(desktop::SoundServer::Kind::kPipeWire, {{"pipewire", 0, 256},
                                                           {"pipewire", 0, 1024},
                                                           {"pulseaudio", 30, 0},
                                                           {"pulseaudio", 200, 0},
                                                           {nullptr, 30, 0}});
}

}  // namespace
