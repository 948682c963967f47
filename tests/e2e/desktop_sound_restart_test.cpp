// The player on a desktop whose sound server goes away mid-film: the SDL host
// under a virtual X server, playing through a sound server of the test's own
// (helpers/desktop/sound_server.h) that the test stops while the film plays.
// The picture goes on in time, no box is shown, and the player ends as
// always. When a new server starts at the same address, the film's sound is
// heard again on it within a second, in order and near its picture; when none
// does, the film plays to its end in silence.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "avsync/avsync_desktop.h"
#include "helpers/platform.h"

namespace {

using Kind = desktop::SoundServer::Kind;

// Heard minus shown, at most, on a machine that runs other tests meanwhile
// (as in desktop_sound_test); the sanitizers' builds check the order only.
constexpr double kMostOffsetMs = 15;
#ifdef __SANITIZE_ADDRESS__
constexpr bool kTimed = false;
#else
constexpr bool kTimed = true;
#endif
// Frames cut where the server's log can't tell why: PipeWire logs no stream
// that ran dry, and its graph runs at 256-frame cycles once the recorder
// joins it, which SDL's thread (not a realtime one) can miss on a busy
// machine (as in desktop_sound_test).
#ifdef __SANITIZE_ADDRESS__
constexpr size_t kMostCutUnlogged = SIZE_MAX - 1;
#else
constexpr size_t kMostCutUnlogged = 3;
#endif
// The picture shown when the server is stopped (8 s in), and how long it
// stays away.
constexpr size_t kStopAtPicture = 8 * avsync::kDesktopRate;
constexpr auto kAway = std::chrono::seconds(5);
// The film: long enough for some seconds of sound on the new server.
constexpr double kFilmSeconds = 20;
constexpr double kFilmSecondsAlone = 11;  // when no server comes back
// The sound of a new server is heard within this long of its start, and
// near its picture from this long on. A PulseAudio server mixes no stream
// before its idle null sink has played out the two seconds it rendered
// ahead as it started: the time counts from when the server says it mixes
// a new stream (desktop::SoundServer::NewStreamsMixedFromUs).
constexpr double kBackWithinUs = 1e6;
// The pictures never pause longer than two frame periods.
constexpr double kLongestGapMs = 2 * 1000.0 / avsync::kDesktopRate;

struct Case {
    Kind server;
    bool comesBack;
    const char* driver = nullptr;  // SDL_AUDIODRIVER, when not the server's own
};

class DesktopSoundRestart : public testing::TestWithParam<Case> {};

TEST_P(DesktopSoundRestart, ThePictureGoesOnAndTheSoundFollowsTheServer) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the sound server's client library is not instrumented";
#endif
    const Case c = GetParam();
    if (!desktop::SoundServer::Installed(c.server) || !desktop::Installed("Xvfb") ||
        !desktop::Installed("xdotool") || !desktop::Installed("xwininfo"))
        GTEST_SKIP() << desktop::SoundServer::Name(c.server)
                     << ", Xvfb, xdotool and xwininfo come with scripts/setup";
    desktop::XServer display(1024, 768);
    ASSERT_TRUE(display.Started()) << "Xvfb did not start";
    desktop::SoundServer server(c.server);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;

    const avsync::Timing timing = avsync::DesktopTiming(c.comesBack ? kFilmSeconds : kFilmSecondsAlone);
    std::string dir = testing_support::MakeTempDir("desktoprestart");
    std::string path = dir + "/levels.avi";
    ASSERT_TRUE(avsync::WriteDesktopFixture(timing, path));
    const uint32_t frames = timing.Frames();
    std::string capture = dir + "/capture";
    ASSERT_EQ(system(("mkdir -p '" + capture + "'").c_str()), 0);

    // Mid-film the server goes; a new one comes (and is recorded) or not.
    std::atomic<bool> restarted{false}, ended{false};
    std::atomic<int> underruns{0};  // while the film played on the new server
    std::atomic<double> backAtUs{0};
    std::atomic<double> mixedFromUs{0};  // when the new server first mixes a new stream
    std::string restartError;
    std::thread restarter([&] {
        if (!desktop::WaitFor([&] { return avsync::PicturesShown(capture) >= kStopAtPicture; })) return;
        server.Halt();
        if (!c.comesBack) return;
        std::this_thread::sleep_for(kAway);
        if (!server.Start(&restartError) || !server.StartRecording(&restartError)) return;
        backAtUs = double(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
        mixedFromUs = std::max(backAtUs.load(), server.NewStreamsMixedFromUs());
        restarted = true;
        desktop::WaitFor([&] { return avsync::PicturesShown(capture) >= frames - 1; });
        underruns = server.Underruns();
        // The server ends with the thread that started it.
        while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    // A desktop's usual client latency (the tightest, 10 ms, can run dry on
    // a busy machine: desktop_sound_test covers it).
    std::map<std::string, std::string> env = server.ClientEnvironment();
    env["PULSE_LATENCY_MSEC"] = "30";
    if (c.driver) env["SDL_AUDIODRIVER"] = c.driver;
    bool ran = avsync::RunDesktopPlayer(display, env, path, frames, capture, &error);
    ended = true;
    restarter.join();
    desktop::Recording recording = server.StopRecording();
    ASSERT_TRUE(ran) << error;

    EXPECT_EQ(avsync::PicturesShown(capture), frames - 1);
    EXPECT_EQ(avsync::ReadWhole(capture + "/boxes.tsv").find("\n"),
              avsync::ReadWhole(capture + "/boxes.tsv").rfind("\n"))
        << "a box besides the chunk box: " << avsync::ReadWhole(capture + "/boxes.tsv");
    const double longestGapMs = avsync::LongestPictureGapMs(capture);
    if (kTimed) {
        EXPECT_LE(longestGapMs, kLongestGapMs);
    }
    if (!c.comesBack) return;

    ASSERT_TRUE(restarted) << restartError;
    ASSERT_GT(recording.timings, 0) << "the server gave the recording no timing";
    avsync::DesktopMeasure m = avsync::ReadDesktopRun(recording, capture, timing, true);
    ASSERT_EQ(m.error, "");
    ASSERT_GE(m.firstHeard, 0) << "nothing was heard on the new server";
    EXPECT_LE(m.firstHeardUs - mixedFromUs, kBackWithinUs) << "heard: " << m.order;
    EXPECT_TRUE(m.inOrder) << "heard: " << m.order;
    EXPECT_EQ(m.strayStretches, 0u) << "heard: " << m.order;
    EXPECT_EQ(m.framesBroken, 0u) << "heard: " << m.order;
    // The first frame heard may be heard from its middle on. PipeWire's
    // PulseAudio server neither logs a stream that ran dry nor plays on from
    // where it would have been: once it has (on a busy machine), its cut
    // frames are only in order and the sound is late by that much to the end
    // (as in desktop_sound_test).
    const bool pulseOnPipeWire =
        c.server == Kind::kPipeWire && c.driver && strcmp(c.driver, "pulseaudio") == 0;
    const size_t mostCut = c.server == Kind::kPipeWire ? kMostCutUnlogged : size_t(2 * underruns);
    if (!pulseOnPipeWire) {
        EXPECT_LE(m.framesCut, 1 + mostCut) << "heard: " << m.order;
    }
    const bool ranDry = underruns > 0 || (pulseOnPipeWire && m.framesCut > 1);
    double earliest = 0, latest = 0;
    size_t near = 0;
    for (size_t i = 0; i < m.offsetsMs.size(); i++) {
        if (m.offsetsHeardUs[i] < mixedFromUs + kBackWithinUs) continue;
        earliest = near ? std::min(earliest, m.offsetsMs[i]) : m.offsetsMs[i];
        latest = near ? std::max(latest, m.offsetsMs[i]) : m.offsetsMs[i];
        near++;
    }
    EXPECT_GT(near, size_t(avsync::kDesktopRate)) << "heard: " << m.order;
    if (kTimed && !ranDry) {
        EXPECT_GE(earliest, -kMostOffsetMs) << "sound ahead of the picture";
        EXPECT_LE(latest, kMostOffsetMs) << "sound behind the picture";
    }
    printf(
        "%s%s%s: back after %.0f ms (%.0f ms after the server mixes new streams, %.0f ms after its start) "
        "from frame %lld, %zu frames whole; heard - shown %.1f to %.1f ms from 1 s on; longest pause "
        "between pictures %.0f ms; %d underruns\n",
        desktop::SoundServer::Name(c.server), c.driver ? " through SDL's driver " : "",
        c.driver ? c.driver : "", (m.firstHeardUs - backAtUs) / 1000, (m.firstHeardUs - mixedFromUs) / 1000,
        (mixedFromUs - backAtUs) / 1000, (long long)m.firstHeard, m.framesWhole, earliest, latest,
        longestGapMs, underruns.load());
}

INSTANTIATE_TEST_SUITE_P(Servers, DesktopSoundRestart,
                         testing::Values(Case{Kind::kPulseAudio, true}, Case{Kind::kPulseAudio, false},
                                         Case{Kind::kPipeWire, true}, Case{Kind::kPipeWire, false},
                                         // PipeWire's PulseAudio server, where SDL_AUDIODRIVER says so
                                         Case{Kind::kPipeWire, true, "pulseaudio"}),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(desktop::SoundServer::Name(info.param.server)) +
                                    (info.param.driver ? "Through" + std::string(info.param.driver) : "") +
                                    (info.param.comesBack ? "ComesBack" : "NeverComesBack");
                         });

}  // namespace
