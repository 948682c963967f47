// The refill schedule inside one process: chunks of one real frame at
// non-whole frame rates, the first sample of frame n exact however far into
// the file, the silence after the chunk just written, the frequency trimmed
// to the timer's period, and the drift correction's nudges.
#include "sound/sound_fixture.h"

#include "host/clock.h"

namespace {

using sound_test::Audio;
using sound_test::Pattern;
using sound_test::SoundTest;
using sound_test::WriteFile;
using Texts = std::vector<std::string>;

// The video's timing as the media part leaves it.
void SetVideo(DWORD scale, DWORD rate) {
    player.videoScale = scale;
    player.videoRate = rate;
    player.framesPerSecond = rate / scale;
    player.framePeriodMs = (rate / 2 + scale * 1000) / rate;
}

TEST_F(SoundTest, AChunkIsTheSoundOfOneRealFrameInWholeBlocks) {
    struct {
        const char* what;
        DWORD scale, rate;
        uint32_t samplesPerSec;
        uint16_t channels, bits;
        DWORD chunkBytes, bufferBytes;
    } cases[] = {
        {"29.97: 5885.88 bytes, not 1/29 s (6080)", 1001, 30000, 44100, 2, 16, 5884, 29 * 5884},
        {"23.976: 1839.34 bytes", 1001, 24000, 22050, 1, 16, 1838, 23 * 1838},
        {"29.97 as 2997 / 100, 8-bit: 367.87 bytes", 100, 2997, 11025, 1, 8, 367, 29 * 367},
        {"25: a whole rate keeps a frame's share of a second", 1, 25, 11025, 1, 8, 441, 11025},
        {"12.5 as 25 / 2: 12 chunks of 0.08 s", 2, 25, 11025, 1, 8, 882, 12 * 882},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        SetVideo(c.scale, c.rate);
        Audio audio;
        audio.samplesPerSec = c.samplesPerSec;
        audio.channels = c.channels;
        audio.bits = c.bits;
        audio.sound = Pattern(audio.blockAlign() * c.samplesPerSec);
        EXPECT_EQ(SetUpSound(WriteFile(dir, "plan" + std::to_string(n++), &audio)),
                  Texts{std::to_string(c.chunkBytes)});
        EXPECT_EQ(player.chunkBytes, c.chunkBytes);
        ASSERT_NE(player.soundBuffer, nullptr);
        DSBCAPS caps = {};
        caps.dwSize = sizeof caps;
        ASSERT_EQ(player.soundBuffer->GetCaps(&caps), DS_OK);
        EXPECT_EQ(caps.dwBufferBytes, c.bufferBytes) << "framesPerSecond chunks, at most one second";
        Release();
    }
}

// The audio stream starts 100 samples into frame n's sound: the chunk holds
// 100 samples of silence, then the stream's first samples. One sample off in
// frame n's start moves that edge.
TEST_F(SoundTest, FrameNsSoundStartsAtItsExactSampleFarIntoTheFile) {
    struct {
        const char* what;
        DWORD frame;
        uint32_t firstSample;  // frame x 11025 x 1001 / 30000
    } cases[] = {
        {"frame 1000000, on a sample", 1000000, 367867500},
        {"frame 1000001, 0.87 of a sample after one", 1000001, 367867867},
        {"frame 2999999: frame x rate is past 32 bits", 2999999, 1103602132},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        SetVideo(1001, 30000);
        Audio audio;
        audio.start = c.firstSample + 100;
        audio.sound = Pattern(2000);
        SetUpSound(WriteFile(dir, "far" + std::to_string(n++), &audio));
        ASSERT_NE(player.soundBuffer, nullptr);
        ASSERT_EQ(player.chunkBytes, 367u);
        player.soundFrame = c.frame;
        // The tick that writes it, the lead (every chunk but three) before,
        // with the device at that tick's frame: three chunks on from chunk 0.
        player.frameCounter = c.frame - (player.framesPerSecond - 3);
        player.soundBuffer->SetCurrentPosition(3 * player.chunkBytes);
        EXPECT_EQ(Boxes(RefillSoundChunk), Texts{});
        std::vector<uint8_t> want(367, 0x80);
        std::copy(audio.sound.begin(), audio.sound.begin() + 267, want.begin() + 100);
        EXPECT_EQ(BufferBytes(0, 367), want);
        EXPECT_EQ(player.soundFrame, c.frame + 1);
        Release();
    }
}

// Each refill silences the chunk after the last one it wrote, so that a
// device that gets there before the next refill (a stop, a very late tick)
// hears silence, not the sound of one buffer earlier; with two chunks that
// one is playing and stays.
TEST_F(SoundTest, TheChunkAfterTheLastOneWrittenIsSilence) {
    for (DWORD chunks : {15u, 2u}) {
        SCOPED_TRACE(testing::Message() << chunks << " chunks");
        Reset();
        SetVideo(1, chunks);
        Audio audio;
        audio.sound = Pattern(4 * 11025);
        SetUpSound(WriteFile(dir, "after" + std::to_string(chunks), &audio));
        ASSERT_NE(player.soundBuffer, nullptr);
        const DWORD chunk = player.chunkBytes;
        auto frameSound = [&](DWORD frame) {
            size_t first = size_t(frame) * 11025 / chunks;  // 5512.5 samples a frame at 2
            return std::vector<uint8_t>(audio.sound.begin() + first, audio.sound.begin() + first + chunk);
        };
        const std::vector<uint8_t> silence(chunk, 0x80);
        // The start and one time round the buffer of ticks.
        for (DWORD tick = 0; tick <= chunks; tick++) {
            SCOPED_TRACE(testing::Message() << "tick " << tick);
            player.frameCounter = tick;
            DeviceAtFrame(tick);
            RefillSoundChunk();
            DWORD frame = player.soundFrame - 1;  // the last one written
            EXPECT_EQ(frame, tick + (chunks >= 4 ? chunks - 3 : 1)) << "the lead";
            DWORD written = frame % chunks, next = (frame + 1) % chunks;
            EXPECT_EQ(BufferBytes(written * chunk, chunk), frameSound(frame));
            if (chunks >= 3) {
                EXPECT_EQ(BufferBytes(next * chunk, chunk), silence) << "the next chunk is silenced";
            } else {
                EXPECT_EQ(BufferBytes(next * chunk, chunk), frameSound(frame - 1))
                    << "the other chunk keeps its sound";
            }
        }
        Release();
    }
}

// At fewer than two frames a second the buffer is one chunk: no room for a
// lead, so the start's second refill writes nothing and tick 1 writes frame 1.
TEST_F(SoundTest, WithOneChunkNoRefillWritesOverSoundStillToBeHeard) {
    SetVideo(2, 3);  // 1.5 frames a second: one chunk of 7350 samples
    Audio audio;
    audio.sound = Pattern(3 * 11025);
    SetUpSound(WriteFile(dir, "one", &audio));
    ASSERT_NE(player.soundBuffer, nullptr);
    ASSERT_EQ(player.chunkBytes, 7350u);
    auto frameSound = [&](size_t frame) {
        return std::vector<uint8_t>(audio.sound.begin() + frame * 7350,
                                    audio.sound.begin() + (frame + 1) * 7350);
    };
    RefillSoundChunk();
    RefillSoundChunk();
    EXPECT_EQ(BufferBytes(0, 7350), frameSound(0)) << "frame 0 is heard first";
    EXPECT_EQ(player.soundFrame, 1u);
    player.frameCounter = 1;
    RefillSoundChunk();
    EXPECT_EQ(BufferBytes(0, 7350), frameSound(1));
    EXPECT_EQ(player.soundFrame, 2u);
}

TEST_F(SoundTest, TheFrequencyIsTrimmedSoThatAChunkLastsTheTimersPeriod) {
    struct {
        const char* what;
        DWORD scale, rate;
        uint32_t samplesPerSec;
        uint16_t channels, bits;
        DWORD frequency;
    } cases[] = {
        {"15: 735 samples in 67 ms", 1, 15, 11025, 1, 8, 10970},
        {"24: 918 samples in 42 ms", 1, 24, 22050, 1, 16, 21857},
        {"29.97: 1471 samples in 33 ms", 1001, 30000, 44100, 2, 16, 44576},
        {"25: 441 samples in 40 ms, the stream's own rate", 1, 25, 11025, 1, 8, 11025},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        SetVideo(c.scale, c.rate);
        Audio audio;
        audio.samplesPerSec = c.samplesPerSec;
        audio.channels = c.channels;
        audio.bits = c.bits;
        audio.sound = Pattern(audio.blockAlign() * c.samplesPerSec);
        SetUpSound(WriteFile(dir, "trim" + std::to_string(n++), &audio));
        ASSERT_NE(player.soundBuffer, nullptr);
        RefillSoundChunk();
        RefillSoundChunk();
        EXPECT_EQ(Boxes(StartSound), Texts{});
        DWORD frequency = 0;
        ASSERT_EQ(player.soundBuffer->GetFrequency(&frequency), DS_OK);
        EXPECT_EQ(frequency, c.frequency);
        EXPECT_EQ(player.soundFrequency, c.frequency);
        DWORD status = 0;
        ASSERT_EQ(player.soundBuffer->GetStatus(&status), DS_OK);
        EXPECT_EQ(status, DWORD(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING));
        Release();
    }
}

// 15 frames a second, 735-sample chunks at 10970 Hz: the check at tick 15 is
// due 1005 ms after play starts, when the cursor should be back at chunk 0.
TEST_F(SoundTest, TheDriftCorrectionNudgesTowardsTheScheduleByAtMostOneThousandth) {
    const DWORD trimmed = 10970, most = 10;  // 0.1 %, whole hertz
    struct {
        const char* what;
        int64_t atUs;  // after play starts
        DWORD frameCounter;
        DWORD low, high;  // the frequency after the check
    } cases[] = {
        {"on schedule: no nudge", 1005000, 15, trimmed, trimmed},
        {"1 ms ahead: a little slower", 1006000, 15, trimmed - most + 1, trimmed - 1},
        {"5 ms ahead: slower by the most", 1010000, 15, trimmed - most, trimmed - most},
        {"3 ms behind: faster by the most", 1002000, 15, trimmed + most, trimmed + most},
        {"half a buffer ahead: still the most", 1500000, 15, trimmed - most, trimmed - most},
        {"no check between two times round", 1010000, 16, trimmed, trimmed},
        {"two times round, 5 ms ahead", 2015000, 30, trimmed - most, trimmed - most},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        Audio audio;
        audio.sound = Pattern(3 * 11025);
        SetUpSound(WriteFile(dir, "drift" + std::to_string(n++), &audio));
        ASSERT_NE(player.soundBuffer, nullptr);
        // The device plays out what it took of the case before first.
        host::ClockSleepFor(20000);
        RefillSoundChunk();
        RefillSoundChunk();
        StartSound();
        ASSERT_EQ(player.soundFrequency, trimmed);
        host::ClockSleepFor(c.atUs);
        player.frameCounter = c.frameCounter;
        EXPECT_EQ(Boxes(CorrectSoundDrift), Texts{});
        DWORD frequency = 0;
        ASSERT_EQ(player.soundBuffer->GetFrequency(&frequency), DS_OK);
        EXPECT_GE(frequency, c.low);
        EXPECT_LE(frequency, c.high);
        EXPECT_EQ(player.soundFrequency, trimmed) << "nudges are around the trimmed frequency";
        Release();
    }
}

}  // namespace
