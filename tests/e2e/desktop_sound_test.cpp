// The player on a real desktop's sound: the SDL host under a virtual X
// server, playing through a PulseAudio server of the test's own whose null
// sink's monitor is recorded. At every client latency a desktop may give
// (PULSE_LATENCY_MSEC), every frame's sound is heard whole and in order, none
// lost at the start, and close to its picture. At low latencies a busy
// machine can keep SDL's thread from the server's requests: the server then
// plays a gap of silence and drops what came late, cutting a frame or two,
// as its log tells; a frame out of order, twice or missing is always a
// fault, and a frame cut while the server never ran dry is one too.
#include <gtest/gtest.h>

#include <string>

#include "avsync/avsync_desktop.h"
#include "helpers/platform.h"

namespace {

// Heard minus shown, at most, on a machine that runs other tests meanwhile;
// bench/desktopsync measures how near it really is. The sanitizers' build
// runs a few times slower and its pictures come late by however busy the
// machine is: there only the sound's order and wholeness are checked.
constexpr double kMostOffsetMs = 15;
#ifdef __SANITIZE_ADDRESS__
constexpr bool kTimed = false;
#else
constexpr bool kTimed = true;
#endif

TEST(DesktopSound, EveryFramesSoundIsHeardWholeInOrderAndWithItsPicture) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the sound server's client library is not instrumented";
#endif
    if (!desktop::SoundServer::Installed() || !desktop::Installed("Xvfb") || !desktop::Installed("xdotool") ||
        !desktop::Installed("xwininfo"))
        GTEST_SKIP() << "pulseaudio, Xvfb, xdotool and xwininfo come with scripts/setup";
    desktop::XServer display(1024, 768);
    ASSERT_TRUE(display.Started()) << "Xvfb did not start";
    desktop::SoundServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;

    const avsync::Timing timing = avsync::DesktopTiming(3);
    std::string path = testing_support::MakeTempDir("desktopsound") + "/levels.avi";
    ASSERT_TRUE(avsync::WriteDesktopFixture(timing, path));
    const uint32_t frames = timing.Frames();

    for (int latencyMs : {10, 30, 60, 200}) {
        SCOPED_TRACE(testing::Message() << "PULSE_LATENCY_MSEC=" << latencyMs);
        std::string capture = testing_support::MakeTempDir("capture" + std::to_string(latencyMs));
        std::map<std::string, std::string> env = server.ClientEnvironment();
        env["PULSE_LATENCY_MSEC"] = std::to_string(latencyMs);
        const int underrunsBefore = server.Underruns();
        ASSERT_TRUE(server.StartRecording(&error)) << error;
        bool ran = avsync::RunDesktopPlayer(display, env, path, frames, capture, &error);
        desktop::Recording recording = server.StopRecording();
        ASSERT_TRUE(ran) << error;
        const int underruns = server.Underruns() - underrunsBefore;
        ASSERT_GT(recording.timings, 0) << "the server gave the recording no timing";

        avsync::DesktopMeasure m = avsync::ReadDesktopRun(recording, capture, timing);
        ASSERT_EQ(m.error, "");
        EXPECT_TRUE(m.inOrder) << "heard: " << m.order;
        EXPECT_EQ(m.strayStretches, 0u) << "heard: " << m.order;
        EXPECT_EQ(m.framesBroken, 0u) << "heard: " << m.order;
        EXPECT_EQ(m.presented, frames - 1);
        EXPECT_EQ(m.picturesUnknown, 0u);
        if (underruns == 0) {
            EXPECT_EQ(m.framesWhole, frames) << "heard: " << m.order;
            if (kTimed) {
                EXPECT_GE(m.earliestMs, -kMostOffsetMs) << "sound ahead of the picture";
                EXPECT_LE(m.latestMs, kMostOffsetMs) << "sound behind the picture";
            }
        } else {
            // Each time the server ran dry it cut a frame or two; what it
            // played late is late from then on.
            EXPECT_LE(m.framesCut, size_t(2 * underruns)) << "heard: " << m.order;
        }
        printf(
            "latency %d ms: %zu of %u frames whole, %zu cut; heard - shown %.1f to "
            "%.1f ms, mean %.1f; the server ran dry %d times\n",
            latencyMs, m.framesWhole, frames, m.framesCut, m.earliestMs, m.latestMs, m.meanMs, underruns);
    }
}

}  // namespace
