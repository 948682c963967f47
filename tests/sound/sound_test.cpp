// The program's sound: the device and its cooperative level, the chunk plan
// and the buffer description, the frame delay from the streams' start times,
// the refill of chunks with the stream's own sound, the lost buffer, and the
// runs without sound.
#include "sound/sound_fixture.h"

#include <functional>

#include "support/fault.h"

namespace {

using sound_test::Audio;
using sound_test::Pattern;
using sound_test::SoundTest;
using sound_test::WriteFile;

void Faults(const std::string& setting) {
    std::string error;
    ASSERT_TRUE(support::FaultConfigure(setting, &error)) << error;
}

using Texts = std::vector<std::string>;

// ---- InitSound

TEST_F(SoundTest, EverySetCooperativeLevelResultHasItsReports) {
    struct {
        const char* code;
        Texts boxes;  // the text that belongs to the code, then the code as a signed number
    } cases[] = {
        {"0x80004001", {"234230", "-2147467263"}},  // DSERR_UNSUPPORTED
        {"0x80070057", {"234238", "-2147024809"}},  // DSERR_INVALIDPARAM
        {"0x8878000A", {"234237", "-2005401590"}},  // DSERR_ALLOCATED
        {"0x887800AA", {"234239", "-2005401430"}},  // DSERR_UNINITIALIZED
        {"0x80004005", {"-2147467259"}},            // DSERR_GENERIC: no text of its own
        {"0x88780046", {"-2005401530"}},            // DSERR_PRIOLEVELNEEDED
        {"1", {"1"}},                               // a success code that is not 0 still counts
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.code);
        Reset();
        Faults(std::string("IDirectSound::SetCooperativeLevel:") + c.code);
        EXPECT_EQ(Boxes(InitSound), c.boxes);
        EXPECT_NE(player.directSound, nullptr) << "the device stays for the sound";
        ReleaseSound();
    }
    Faults("");
    Reset();
    EXPECT_EQ(Boxes(InitSound), Texts{});
    ASSERT_NE(player.directSound, nullptr);
}

TEST_F(SoundTest, NoDeviceIsReportedAndLeavesNoObject) {
    Faults("DirectSoundCreate");
    EXPECT_EQ(Boxes(InitSound), Texts{"234237"});
    EXPECT_EQ(player.directSound, nullptr);
    Faults("DirectSoundCreate:0x8878000A");
    player.directSound = reinterpret_cast<LPDIRECTSOUND>(0x77);  // what a failed call may leave
    EXPECT_EQ(Boxes(InitSound), Texts{"234237"}) << "no cooperative level without a device";
    EXPECT_EQ(player.directSound, nullptr);
}

// ---- OpenSoundStream: the chunk plan and the buffer

TEST_F(SoundTest, TheChunkIsAFramesShareOfASecondInWholeBlocks) {
    struct {
        const char* what;
        uint32_t rate;
        uint16_t channels, bits;
        DWORD framesPerSecond;
        DWORD chunkBytes, bufferBytes;
    } cases[] = {
        {"600 bytes a second at 15", 600, 1, 8, 15, 40, 600},
        {"610 bytes a second at 15: the remainder is dropped", 610, 1, 8, 15, 40, 600},
        {"8-bit mono 11025 at 15", 11025, 1, 8, 15, 735, 11025},
        {"16-bit stereo 44100 at 15", 44100, 2, 16, 15, 11760, 176400},
        {"16-bit stereo 44100 at 29: 6082.75 bytes, 1520 frames", 44100, 2, 16, 29, 6080, 176320},
        {"16-bit mono 22050 at 24: 1837.5 bytes, 918 samples", 22050, 1, 16, 24, 1836, 44064},
        {"16-bit stereo 11025 at 30: 1470 bytes, 367 frames", 11025, 2, 16, 30, 1468, 44040},
        {"8-bit stereo 11025 at 7", 11025, 2, 8, 7, 3150, 22050},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        player.framesPerSecond = c.framesPerSecond;
        player.videoRate = c.framesPerSecond;  // a whole frame rate: videoScale 1
        Audio audio;
        audio.samplesPerSec = c.rate;
        audio.channels = c.channels;
        audio.bits = c.bits;
        audio.sound = Pattern(4 * c.rate);
        EXPECT_EQ(SetUpSound(WriteFile(dir, "plan" + std::to_string(n++), &audio)),
                  Texts{std::to_string(c.chunkBytes)});
        EXPECT_EQ(player.chunkBytes, c.chunkBytes);
        ASSERT_NE(player.soundBuffer, nullptr);
        DSBCAPS caps = {};
        caps.dwSize = sizeof caps;
        ASSERT_EQ(player.soundBuffer->GetCaps(&caps), DS_OK);
        EXPECT_EQ(caps.dwFlags & ~DWORD(DSBCAPS_LOCSOFTWARE), 0xE0u)
            << "DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME";
        EXPECT_EQ(caps.dwBufferBytes, c.bufferBytes);
        DWORD frequency = 0;
        ASSERT_EQ(player.soundBuffer->GetFrequency(&frequency), DS_OK);
        EXPECT_EQ(frequency, c.rate) << "the buffer has the stream's own format";
        Release();
    }
}

TEST_F(SoundTest, ABytesPerSecondFigureBeyondTheSamplesIsBoundedByThem) {
    player.framesPerSecond = 15;
    player.videoRate = 15;
    Audio audio;
    audio.sound = Pattern(4 * 11025);
    audio.format = avi_writer::AudioFormat(WAVE_FORMAT_PCM, 1, 11025, 8);
    avi_writer::PutU32(audio.format, 8, 0x0FFFFFFF);  // nAvgBytesPerSec, damaged
    EXPECT_EQ(SetUpSound(WriteFile(dir, "claims", &audio)), Texts{"735"})
        << "11025 one-byte samples a second, not 268 million bytes";
    EXPECT_EQ(player.chunkBytes, 735u);
}

TEST_F(SoundTest, AShortFormatIsReadIntoAWholeZeroedRecord) {
    Audio audio;
    audio.shortForm = true;
    audio.sound = Pattern(11025);
    EXPECT_EQ(SetUpSound(WriteFile(dir, "short", &audio)), Texts{"735"});
    EXPECT_EQ(player.formatSize, 16);
    ASSERT_NE(player.audioFormat, nullptr);
    EXPECT_EQ(player.audioFormat->cbSize, 0);
    EXPECT_EQ(player.audioFormat->nAvgBytesPerSec, 11025u);
    EXPECT_NE(player.soundBuffer, nullptr);
}

// ---- OpenSoundStream: the frame delay

TEST_F(SoundTest, TheFrameDelayIsHowMuchLaterTheVideoStarts) {
    struct {
        const char* what;
        DWORD videoStart, videoScale, videoRate;
        uint32_t audioStart, initialFrames;
        bool zeroScale, zeroRate;
        DWORD frameDelay;
    } cases[] = {
        {"both at 0, audio interleaved 7 frames ahead", 0, 1, 8, 0, 7, false, false, 0},
        {"video 3 frames in", 3, 1, 15, 0, 0, false, false, 3},
        {"video 3 frames in, audio 1 s in", 3, 1, 15, 11025, 0, false, false, 0},
        {"video 2 s in, audio 0.50005 s in: 22.5 frames, rounded down", 30, 1, 15, 5513, 0, false, false, 22},
        {"video 2 s in, audio exactly 0.6 s in", 30, 1, 15, 6615, 0, false, false, 21},
        {"29.97 frames a second, video 1.001 s in, audio 1 s in", 30, 1001, 30000, 11025, 0, false, false, 0},
        {"29.97, video 10.01 s in, audio 0.5 s in: 285.01 frames", 300, 1001, 30000, 5513, 0, false, false,
         285},
        {"audio without a scale starts at 0", 3, 1, 15, 11025, 0, true, false, 3},
        {"audio without a rate starts at 0", 3, 1, 15, 11025, 0, false, true, 3},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        player.videoStart = c.videoStart;
        player.videoScale = c.videoScale;
        player.videoRate = c.videoRate;
        player.frameDelay = 12345;
        Audio audio;
        audio.sound = Pattern(11025);
        audio.start = c.audioStart;
        audio.initialFrames = c.initialFrames;
        audio.zeroScale = c.zeroScale;
        audio.zeroRate = c.zeroRate;
        SetUpSound(WriteFile(dir, "delay" + std::to_string(n++), &audio));
        ASSERT_NE(player.audioStream, nullptr);
        EXPECT_EQ(player.streamInfo.dwStart, c.audioStart) << "the audio's header was read";
        EXPECT_EQ(player.frameDelay, c.frameDelay);
        Release();
    }
}

// ---- RefillSoundChunk

struct RefillCase {
    const char* name;
    uint32_t rate;
    uint16_t channels, bits;
    DWORD framesPerSecond;
};

void PrintTo(const RefillCase& c, std::ostream* out) {
    *out << c.name;
}

class Refill : public SoundTest, public testing::WithParamInterface<RefillCase> {};

// The start's refill writes frames 0 to framesPerSecond - 3, each tick's the
// next one: frame n's sound, from sample n * rate / framesPerSecond on, goes
// into chunk n modulo framesPerSecond; past the stream's end the chunk is
// silence.
TEST_P(Refill, EachChunkHoldsTheStreamsOwnSoundForItsFrame) {
    const RefillCase& c = GetParam();
    player.framesPerSecond = c.framesPerSecond;
    player.videoRate = c.framesPerSecond;  // a whole frame rate: videoScale 1
    Audio audio;
    audio.samplesPerSec = c.rate;
    audio.channels = c.channels;
    audio.bits = c.bits;
    const DWORD block = audio.blockAlign();
    const DWORD chunk = c.rate * block / c.framesPerSecond / block * block;
    // A little over one buffer of sound, ending half way into a chunk, in
    // file chunks that don't line up with the player's.
    const size_t soundBytes = size_t(chunk) * (c.framesPerSecond + 1) + chunk / block / 2 * block;
    audio.sound = Pattern(soundBytes);
    audio.chunkBytes = 997 * block;
    SetUpSound(WriteFile(dir, "refill", &audio));
    ASSERT_EQ(player.chunkBytes, chunk);
    ASSERT_NE(player.soundBuffer, nullptr);

    const uint8_t silence = c.bits == 8 ? 0x80 : 0x00;
    for (DWORD tick = 0; tick < 4; tick++) {
        SCOPED_TRACE(testing::Message() << "tick " << tick);
        player.frameCounter = tick;
        DeviceAtFrame(tick);
        const DWORD before = player.soundFrame;
        EXPECT_EQ(Boxes(RefillSoundChunk), Texts{});
        EXPECT_EQ(player.soundFrame, tick + c.framesPerSecond - 2) << "every chunk but three ahead";
        EXPECT_EQ(player.chunkIndex, player.soundFrame % c.framesPerSecond);
        for (DWORD frame = before; frame < player.soundFrame; frame++) {
            SCOPED_TRACE(testing::Message() << "frame " << frame);
            std::vector<uint8_t> got = BufferBytes(chunk * (frame % c.framesPerSecond), chunk);
            std::vector<uint8_t> want(chunk, silence);
            const size_t first = size_t(frame) * c.rate / c.framesPerSecond * block;  // exact, not n * chunk
            for (size_t i = 0; i < chunk; i++) {
                size_t at = first + i;
                if (at < soundBytes) want[i] = audio.sound[at];
            }
            ASSERT_EQ(got, want);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Refill,
                         testing::Values(RefillCase{"Mono8At15", 11025, 1, 8, 15},
                                         RefillCase{"Mono16At15", 22050, 1, 16, 15},
                                         RefillCase{"Stereo16At15", 44100, 2, 16, 15},
                                         RefillCase{"Stereo16At29", 44100, 2, 16, 29},
                                         RefillCase{"Mono16At24", 22050, 1, 16, 24}),
                         [](const testing::TestParamInfo<RefillCase>& info) { return info.param.name; });

// Sample numbers run from the stream's start: the ticks before it get
// silence, the chunk across it silence then the stream's first samples.
TEST_F(SoundTest, SoundThatStartsLaterIsSilenceUntilItsStart) {
    struct {
        const char* what;
        uint16_t channels, bits;
        uint32_t start;  // samples
    } cases[] = {
        {"8-bit mono, 1000 samples in", 1, 8, 1000},
        {"16-bit stereo, 2 s in", 2, 16, 22050},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        Audio audio;
        audio.samplesPerSec = 11025;
        audio.channels = c.channels;
        audio.bits = c.bits;
        audio.start = c.start;
        const size_t block = audio.blockAlign();
        audio.sound = Pattern(11025 * block * 3);
        SetUpSound(WriteFile(dir, "late" + std::to_string(n++), &audio));
        ASSERT_NE(player.soundBuffer, nullptr);
        const DWORD chunk = player.chunkBytes;
        const uint8_t silence = c.bits == 8 ? 0x80 : 0;
        for (DWORD frame = 0; frame < 40; frame++) {
            SCOPED_TRACE(testing::Message() << "frame " << frame);
            player.frameCounter = frame;
            DeviceAtFrame(frame);
            EXPECT_EQ(Boxes(RefillSoundChunk), Texts{}) << "no failed read before the start";
            std::vector<uint8_t> want(chunk, silence);
            for (size_t i = 0; i < chunk; i++) {
                size_t at = size_t(frame) * chunk + i;  // bytes from sample 0
                if (at >= c.start * block) want[i] = audio.sound[at - c.start * block];
            }
            ASSERT_EQ(BufferBytes(chunk * (frame % 15), chunk), want);
        }
        Release();
    }
}

TEST_F(SoundTest, ALostBufferIsRestoredReportedAndItsChunkSkipped) {
    Audio audio;
    audio.sound = Pattern(2 * 11025);
    SetUpSound(WriteFile(dir, "lost", &audio));
    ASSERT_NE(player.soundBuffer, nullptr);
    const DWORD chunk = player.chunkBytes;
    // The start writes the lead, frames 0 to 12; the second and fourth
    // chunks find the buffer lost.
    Faults("IDirectSoundBuffer::Lock:0x88780096@2,IDirectSoundBuffer::Lock:0x88780096@4");
    player.frameCounter = 0;
    EXPECT_EQ(Boxes(RefillSoundChunk), (Texts{"351532524", "351532524"}));
    EXPECT_EQ(player.chunkIndex, 13u) << "each chunk after a lost one is written all the same";
    Faults("");
    for (DWORD frame = 0; frame < 13; frame++) {
        SCOPED_TRACE(testing::Message() << "chunk " << frame);
        std::vector<uint8_t> got = BufferBytes(chunk * frame, chunk);
        bool lost = frame == 1 || frame == 3;
        std::vector<uint8_t> want = lost ? std::vector<uint8_t>(chunk, 0x80)
                                         : std::vector<uint8_t>(audio.sound.begin() + chunk * frame,
                                                                audio.sound.begin() + chunk * (frame + 1));
        EXPECT_EQ(got, want) << (lost ? "no read for a lost chunk: it keeps the buffer's silence" : "");
    }
}

// A device that starts late or stops for a while (a sound server resuming
// its sink) keeps its place: the ticks write nothing over the sound it has
// still to play, and once it moves on the refill catches up, in order.
TEST_F(SoundTest, ADeviceThatFallsBehindIsNeverWrittenOver) {
    Audio audio;
    audio.sound = Pattern(3 * 11025);
    SetUpSound(WriteFile(dir, "behind", &audio));
    ASSERT_NE(player.soundBuffer, nullptr);
    const DWORD chunk = player.chunkBytes;
    auto frameSound = [&](DWORD frame) {
        return std::vector<uint8_t>(audio.sound.begin() + chunk * frame,
                                    audio.sound.begin() + chunk * (frame + 1));
    };
    const std::vector<uint8_t> silence(chunk, 0x80);
    player.frameCounter = 0;
    RefillSoundChunk();  // frames 0 to 12
    // The device stays at the start of chunk 0 for five ticks: only tick 1
    // finds room (frame 13, and chunk 14 silenced).
    DeviceAtFrame(0);
    for (DWORD tick = 1; tick <= 5; tick++) {
        player.frameCounter = tick;
        RefillSoundChunk();
        EXPECT_EQ(player.soundFrame, 14u) << "tick " << tick;
    }
    for (DWORD frame = 0; frame <= 13; frame++)
        EXPECT_EQ(BufferBytes(chunk * frame, chunk), frameSound(frame)) << frame;
    EXPECT_EQ(BufferBytes(chunk * 14, chunk), silence);
    // It moves on to frame 3: tick 6 writes frames 14 to 16 into chunks 14,
    // 0 and 1, and silences chunk 2, which it has played.
    DeviceAtFrame(3);
    player.frameCounter = 6;
    RefillSoundChunk();
    EXPECT_EQ(player.soundFrame, 17u);
    EXPECT_EQ(BufferBytes(chunk * 14, chunk), frameSound(14));
    EXPECT_EQ(BufferBytes(0, chunk), frameSound(15));
    EXPECT_EQ(BufferBytes(chunk, chunk), frameSound(16));
    EXPECT_EQ(BufferBytes(chunk * 2, chunk), silence);
    EXPECT_EQ(BufferBytes(chunk * 3, chunk), frameSound(3)) << "the chunk being played";
}

TEST_F(SoundTest, AFailedReadIsReportedAndItsChunkSilenced) {
    Audio audio;
    audio.sound = Pattern(2 * 11025);
    SetUpSound(WriteFile(dir, "unread", &audio));
    ASSERT_NE(player.soundBuffer, nullptr);
    player.frameCounter = 0;
    RefillSoundChunk();
    player.chunkIndex = 0;
    player.frameCounter = 1;
    player.soundBuffer->SetCurrentPosition(3 * player.chunkBytes);  // chunk 0 is free
    Faults("AVIStreamRead");
    EXPECT_EQ(Boxes(RefillSoundChunk), Texts{"351532523"});
    Faults("");
    EXPECT_EQ(BufferBytes(0, player.chunkBytes), std::vector<uint8_t>(player.chunkBytes, 0x80))
        << "not frame 0's sound, one buffer old";
}

// ---- Without sound

TEST_F(SoundTest, WithoutASoundBufferEveryStepPassesTheSoundOver) {
    // A compressed format that no decoder knows (tag 0), so that the buffer
    // gets it as the file has it.
    std::vector<uint8_t> compressed = avi_writer::AudioFormat(0, 1, 22050, 4);
    avi_writer::PutU32(compressed, 8, 11155);  // nAvgBytesPerSec
    avi_writer::PutU16(compressed, 12, 512);   // nBlockAlign
    struct {
        const char* what;
        const char* faults;
        bool audio;
        std::vector<uint8_t> format;
        Texts boxes;
        bool device, stream;
    } cases[] = {
        {"no audio stream", "", false, {}, {"234234", "0"}, true, false},
        {"a compressed format the buffer refuses", "", true, compressed, {"512"}, true, true},
        {"no sound device", "DirectSoundCreate", true, {}, {"234237", "735", "234236"}, false, true},
        {"no device and no audio stream",
         "DirectSoundCreate",
         false,
         {},
         {"234237", "234234", "0", "234236"},
         false,
         false},
        {"the buffer can't be made", "IDirectSound::CreateSoundBuffer", true, {}, {"735"}, true, true},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        Faults(c.faults);
        Audio audio;
        audio.sound = Pattern(11025);
        audio.format = c.format;
        std::string path = WriteFile(dir, "silent" + std::to_string(n++), c.audio ? &audio : nullptr);
        EXPECT_EQ(SetUpSound(path), c.boxes);
        EXPECT_EQ(player.directSound != nullptr, c.device);
        EXPECT_EQ(player.audioStream != nullptr, c.stream);
        EXPECT_EQ(player.soundBuffer, nullptr);
        EXPECT_EQ(player.frameDelay, 0u);
        // The playback steps find nothing to do and say nothing.
        EXPECT_EQ(Boxes([] {
                      RefillSoundChunk();
                      StartSound();
                      player.frameCounter = 1;
                      RefillSoundChunk();
                      StopSound();
                  }),
                  Texts{});
        EXPECT_EQ(player.chunkIndex, 0u);
        ReleaseSound();
        EXPECT_EQ(player.directSound, nullptr);
        Release();
    }
}

// ---- StartSound, StopSound, ReleaseSound

TEST_F(SoundTest, TheBufferLoopsFromStartToStopAndIsReleasedByTheStop) {
    Audio audio;
    audio.sound = Pattern(2 * 11025);
    SetUpSound(WriteFile(dir, "play", &audio));
    ASSERT_NE(player.soundBuffer, nullptr);
    RefillSoundChunk();
    StartSound();
    DWORD status = 0;
    ASSERT_EQ(player.soundBuffer->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, DWORD(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING));
    host::ClockSleepFor(1500 * 1000);  // past the end of the one-second buffer
    ASSERT_EQ(player.soundBuffer->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, DWORD(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING));
    // Trimmed so that a chunk of 735 samples lasts the 67 ms period.
    DWORD frequency = 0;
    ASSERT_EQ(player.soundBuffer->GetFrequency(&frequency), DS_OK);
    EXPECT_EQ(frequency, 10970u);
    DWORD play = 0;
    ASSERT_EQ(player.soundBuffer->GetCurrentPosition(&play, nullptr), DS_OK);
    EXPECT_EQ(play, 10970u * 3 / 2 - 11025u) << "in its second time round";

    LPDIRECTSOUNDBUFFER buffer = player.soundBuffer;
    buffer->AddRef();  // to see what the stop did to it
    StopSound();
    EXPECT_EQ(player.soundBuffer, nullptr);
    ASSERT_EQ(buffer->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(buffer->Release(), 0u) << "the stop released its reference";
    EXPECT_NE(player.directSound, nullptr) << "the device goes later, with the display";
    ReleaseSound();
    EXPECT_EQ(player.directSound, nullptr);
}

TEST_F(SoundTest, ReleaseSoundReleasesTheBufferThenTheDevice) {
    Audio audio;
    audio.sound = Pattern(11025);
    SetUpSound(WriteFile(dir, "release", &audio));
    ASSERT_NE(player.soundBuffer, nullptr);
    LPDIRECTSOUNDBUFFER buffer = player.soundBuffer;
    LPDIRECTSOUND device = player.directSound;
    buffer->AddRef();
    device->AddRef();
    ReleaseSound();
    EXPECT_EQ(player.soundBuffer, nullptr);
    EXPECT_EQ(player.directSound, nullptr);
    EXPECT_EQ(buffer->Release(), 0u);
    EXPECT_EQ(device->Release(), 0u);
    ReleaseSound();  // nothing left: nothing happens
}

}  // namespace
