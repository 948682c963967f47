// The stop inside one player process on the virtual clock: whichever thread
// stops first, and whenever the shutdown key comes, WinMain returns only
// after the stop's whole body has run (sound buffer released, media closed,
// counters reset), the timer is dead and every DirectX object is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "helpers/avi_writer.h"
#include "helpers/platform.h"
#include "host/clock.h"
#include "shell/player.h"
#include "winmm/winmm.h"

namespace {

constexpr int kFrames = 4;
constexpr long kPeriodMs = 67;  // 15 frames per second

std::string WriteFixture() {
    avi_writer::File file;
    avi_writer::Stream video = avi_writer::VideoStream(0, 8, 4, 15, 1);
    video.format = avi_writer::VideoFormat(8, 4, 8, 0, 256);
    file.streams.push_back(video);
    file.streams.push_back(avi_writer::AudioStream(1, 1500, 8));
    for (int i = 0; i < kFrames; i++) {
        file.movi.push_back(
            avi_writer::Chunk(avi_writer::ChunkId(0, "db"), std::vector<uint8_t>(32, uint8_t(i))));
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(1, "wb"), std::vector<uint8_t>(100, 0x80)));
    }
    std::string path = testing_support::MakeTempDir("fixture") + "/stop.avi";
    EXPECT_TRUE(avi_writer::WriteFile(file, path));
    return path;
}

// The open-file dialog of the headless host reads its answer from standard input.
void AnswerDialogWith(const std::string& path) {
    std::string answer = testing_support::MakeTempDir("dialog") + "/answer.txt";
    std::ofstream(answer) << path << "\n";
    int fd = open(answer.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    dup2(fd, 0);
    close(fd);
}

struct Case {
    const char* name;
    std::string keys;
};

class StopPlaybackTest : public testing::TestWithParam<Case> {};

TEST_P(StopPlaybackTest, WinMainReturnsOnlyAfterTheWholeStop) {
    AnswerDialogWith(WriteFixture());
    host::HostOptions options = testing_support::VirtualHeadless();
    options.keys = GetParam().keys;
    testing_support::StartHeadless(options);

    int code = WinMain(reinterpret_cast<HINSTANCE>(0x400000), nullptr, (LPSTR) "", SW_SHOWDEFAULT);

    EXPECT_EQ(code, 0);
    EXPECT_EQ(player.stopped, TRUE);
    // The last steps of the stop's body: it has run to its end.
    EXPECT_EQ(player.frameCounter, 0u);
    EXPECT_EQ(player.chunkIndex, 0u);
    EXPECT_EQ(player.timerId, 0u);
    EXPECT_FALSE(player.frameLockReady);
    EXPECT_FALSE(winmm::TimerAlive());
    EXPECT_EQ(player.soundBuffer, nullptr);
    EXPECT_EQ(player.directSound, nullptr);
    EXPECT_EQ(player.directDraw, nullptr);
    EXPECT_EQ(player.primarySurface, nullptr);
}

// The end of the video stops on the timer thread at tick 4 (268 ms) and
// waits there to 335 ms.
INSTANTIATE_TEST_SUITE_P(
    ShutdownKey, StopPlaybackTest,
    testing::Values(Case{"EscDuringPlayback", "esc@100"}, Case{"EscAtTheLastTick", "esc@268"},
                    Case{"EscWhileTheEndStopWaits", "esc@300"}, Case{"F12WhileTheEndStopWaits", "f12@334"},
                    Case{"EscAfterTheEnd", "esc@600"}, Case{"NoKey", ""}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A tick that takes longer than one frame period (here its decode waits for
// frameLock, which another thread holds from 100 to 300 ms) while Esc comes at
// 150 ms: the stop must wait for that tick, not only for one period, before it
// deletes frameLock and frees the frames.
TEST(StopPlayback, WaitsForATickLongerThanOnePeriod) {
    AnswerDialogWith(WriteFixture());
    host::HostOptions options = testing_support::VirtualHeadless();
    options.keys = "esc@150";
    testing_support::StartHeadless(options);
    DWORD heldFromMs = 0, heldUntilMs = 0;
    host::ClockThread* holder = host::ClockStartThread("holder", [&] {
        Sleep(100);
        ASSERT_TRUE(player.frameLockReady);
        EnterCriticalSection(&player.frameLock);
        heldFromMs = GetTickCount();
        Sleep(200);
        heldUntilMs = GetTickCount();
        LeaveCriticalSection(&player.frameLock);
    });

    int code = WinMain(reinterpret_cast<HINSTANCE>(0x400000), nullptr, (LPSTR) "", SW_SHOWDEFAULT);
    DWORD returnedMs = GetTickCount();
    host::ClockJoinThread(holder);

    EXPECT_EQ(code, 0);
    EXPECT_EQ(heldFromMs, 100u);
    EXPECT_EQ(heldUntilMs, 300u);
    EXPECT_GE(returnedMs, heldUntilMs);
    EXPECT_EQ(player.frameCounter, 0u);
    EXPECT_FALSE(player.frameLockReady);
    EXPECT_FALSE(player.tickRunning);
    EXPECT_EQ(player.soundBuffer, nullptr);
}

}  // namespace

namespace {

// Two ticks at once (a second caller stands in for a timer that would fire
// over a running tick): the second is reported with "4234125" on its own
// thread and runs all the same, and a shutdown waits for both.
TEST(PlaybackTick, ATickOverARunningOneIsReportedAndBothAreAwaited) {
    AnswerDialogWith(WriteFixture());
    host::HostOptions options = testing_support::VirtualHeadless();
    options.keys = "esc@200";
    options.captureDir = testing_support::MakeTempDir("capture");
    testing_support::StartHeadless(options);
    // Tick 2 (134 ms) waits in its decode for frameLock until 300 ms.
    host::ClockThread* holder = host::ClockStartThread("holder", [] {
        Sleep(100);
        EnterCriticalSection(&player.frameLock);
        Sleep(200);
        LeaveCriticalSection(&player.frameLock);
    });
    DWORD counted = 0;
    host::ClockThread* ticker = host::ClockStartThread("ticker", [&counted] {
        Sleep(150);
        PlaybackTick(0, 0, 0, 0, 0);
        counted = player.frameCounter;
    });

    int code = WinMain(reinterpret_cast<HINSTANCE>(0x400000), nullptr, (LPSTR) "", SW_SHOWDEFAULT);
    host::ClockJoinThread(holder);
    host::ClockJoinThread(ticker);

    EXPECT_EQ(code, 0);
    std::vector<std::string> reports;
    std::ifstream boxes(options.captureDir + "/boxes.tsv");
    for (std::string line; std::getline(boxes, line);)
        if (line.find("\t4234125") != std::string::npos) reports.push_back(line);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].substr(0, reports[0].find('\t', reports[0].find('\t') + 1)), "150\tticker");
    EXPECT_EQ(counted, 3u) << "the second tick ran as a tick";
    EXPECT_EQ(player.tickRunning, 0);
    EXPECT_EQ(player.frameCounter, 0u);
    EXPECT_FALSE(player.frameLockReady);
    EXPECT_EQ(player.soundBuffer, nullptr);
}

}  // namespace
