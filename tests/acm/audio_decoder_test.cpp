// Compressed sound read as PCM: files whose sound the ffmpeg command line
// encoded at test time (a tone, different in each channel), read through
// AVIStreamRead as the player reads them and compared with ffmpeg's own
// decode of the same file; random reads against the sequential ones; read
// semantics; hostile headers and bytes; and one whole headless run.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <mmsystem.h>
#include <vfw.h>

#include "avifile/decoded_audio.h"
#include "helpers/avi_writer.h"
#include "helpers/platform.h"

namespace {

using Samples = std::vector<int16_t>;

std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

Samples ToSamples(const std::string& bytes) {
    Samples s(bytes.size() / 2);
    memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// ffmpeg's decode of the file's first audio stream as 16-bit PCM with
// `channels` channels.
Samples FfmpegDecode(const std::string& path, int channels) {
    return ToSamples(RunCommand("ffmpeg -v error -i '" + path + "' -map 0:a:0 -f s16le -ac " +
                                std::to_string(channels) + " -"));
}

// The tone of the fixtures: 440 Hz on the left (or only) channel, 660 Hz on
// the right, 880 Hz and up on the others, each at half scale.
std::string ToneSource(int channels, int rate, double seconds) {
    std::string exprs;
    for (int c = 0; c < channels; c++)
        exprs += (c ? "|" : "") + std::string("0.5*sin(2*PI*") + std::to_string(440 + 220 * c) + "*t)";
    std::string layout = channels == 1 ? "mono" : channels == 2 ? "stereo" : "5.1";
    return "-f lavfi -i \"aevalsrc=exprs=" + exprs + ":s=" + std::to_string(rate) +
           ":d=" + std::to_string(seconds) + ":channel_layout=" + layout + "\"";
}

// A small picture stream that the player's decompressors take.
const char kVideoInput[] = "-f lavfi -i testsrc=size=32x24:rate=25";
const char kVideoOutput[] = "-c:v msvideo1 -shortest";

struct Codec {
    const char* name;
    const char* options;  // ffmpeg's audio encoding options
    int sourceChannels;
    int rate;
    int channels;  // what the decoded stream has
    // The file's format tag (ffmpeg writes an extensible one for more than
    // two channels and for float and 24-bit PCM).
    WORD tag;
};

const Codec kCodecs[] = {
    {"MP3 mono 22050 Hz, one frame per chunk", "-c:a libmp3lame -q:a 4", 1, 22050, 1, 0x0055},
    {"MP3 stereo 44100 Hz at 128 kb/s", "-c:a libmp3lame -b:a 128k", 2, 44100, 2, 0x0055},
    {"IMA ADPCM stereo 22050 Hz", "-c:a adpcm_ima_wav", 2, 22050, 2, 0x0011},
    {"MS ADPCM mono 11025 Hz", "-c:a adpcm_ms", 1, 11025, 1, 0x0002},
    {"mu-law mono 8000 Hz", "-c:a pcm_mulaw", 1, 8000, 1, 0x0007},
    {"A-law stereo 8000 Hz", "-c:a pcm_alaw", 2, 8000, 2, 0x0006},
    {"AC-3 stereo 48000 Hz", "-c:a ac3 -b:a 192k", 2, 48000, 2, 0x2000},
    {"AC-3 5.1 at 48000 Hz, mixed down to stereo", "-c:a ac3 -b:a 384k", 6, 48000, 2, 0xFFFE},
    // And what else libavcodec decodes: MPEG layer II, float and 24-bit
    // PCM (which a sound buffer refuses), GSM 6.10, AAC.
    {"MP2 stereo 44100 Hz", "-c:a mp2 -b:a 192k", 2, 44100, 2, 0x0050},
    {"32-bit float stereo 22050 Hz", "-c:a pcm_f32le", 2, 22050, 2, 0xFFFE},
    {"24-bit PCM mono 22050 Hz", "-c:a pcm_s24le", 1, 22050, 1, 0xFFFE},
    {"GSM 6.10 mono 8000 Hz", "-c:a libgsm_ms", 1, 8000, 1, 0x0031},
    {"AAC stereo 44100 Hz, a bare frame per chunk", "-c:a aac -b:a 128k", 2, 44100, 2, 0x00FF},
};

std::string MakeFixture(const Codec& c, const std::string& dir, double seconds = 2) {
    std::string path = dir + "/sound.avi";
    RunCommand("ffmpeg -v error -y " + std::string(kVideoInput) + " " +
               ToneSource(c.sourceChannels, c.rate, seconds) + " " + kVideoOutput + " " + c.options +
               " -ar " + std::to_string(c.rate) + " '" + path + "'");
    return path;
}

// A CBR MP3 stream stored as the tools of the time stored it: one byte per
// sample (dwSampleSize 1, nBlockAlign 1), chunks of a video frame's bytes
// each, cut wherever that falls inside the MP3 frames.
std::string MakeCbrMp3Fixture(const std::string& dir, int rate, int kbps, int framesPerSecond,
                              uint32_t audioStart = 0) {
    std::string elementary = dir + "/cbr.mp3";
    RunCommand("ffmpeg -v error -y " + ToneSource(1, rate, 2) + " -c:a libmp3lame -b:a " +
               std::to_string(kbps) + "k -write_xing 0 -id3v2_version 0 -f mp3 '" + elementary + "'");
    std::string mp3 = testing_support::ReadFile(elementary);
    const uint32_t bytesPerSecond = uint32_t(kbps) * 1000 / 8;
    const uint32_t chunkBytes = bytesPerSecond / framesPerSecond;
    avi_writer::File file;
    file.main.microSecPerFrame = 1000000 / framesPerSecond;
    file.main.width = 16;
    file.main.height = 8;
    avi_writer::Stream video = avi_writer::VideoStream(0, 16, 8, framesPerSecond, 1);
    video.format = avi_writer::VideoFormat(16, 8, 8, 0 /* BI_RGB */, 256);
    file.streams.push_back(video);
    avi_writer::Stream audio;
    audio.header.fccType = avi_writer::Fcc("auds");
    audio.header.scale = 1;              // one sample is one byte ...
    audio.header.rate = bytesPerSecond;  // ... so the rate is the bit rate's bytes
    audio.header.sampleSize = 1;
    audio.header.start = audioStart;
    audio.format = avi_writer::AudioFormat(0x0055, 1, rate, 0);
    avi_writer::PutU32(audio.format, 8, bytesPerSecond);  // nAvgBytesPerSec
    avi_writer::PutU16(audio.format, 12, 1);              // nBlockAlign
    file.streams.push_back(audio);
    size_t frames = (mp3.size() + chunkBytes - 1) / chunkBytes;
    for (size_t i = 0; i < frames; i++) {
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(0, "db"), std::vector<uint8_t>(16 * 8, 7)));
        size_t at = i * chunkBytes;
        size_t n = std::min<size_t>(chunkBytes, mp3.size() - at);
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(1, "wb"),
                                              std::vector<uint8_t>(mp3.begin() + at, mp3.begin() + at + n)));
    }
    std::string path = dir + "/cbr.avi";
    EXPECT_TRUE(avi_writer::WriteFile(file, path));
    return path;
}

struct Opened {
    PAVISTREAM stream = nullptr;
    WAVEFORMATEX format = {};
    AVISTREAMINFOA info = {};
    ~Opened() {
        if (stream) AVIStreamRelease(stream);
    }
};

void OpenAudio(const std::string& path, Opened* o) {
    ASSERT_EQ(AVIStreamOpenFromFileA(&o->stream, path.c_str(), streamtypeAUDIO, 0, OF_READ, nullptr),
              AVIERR_OK);
    LONG size = 0;
    ASSERT_EQ(AVIStreamReadFormat(o->stream, 0, nullptr, &size), AVIERR_OK);
    ASSERT_GE(size, 16);
    std::vector<uint8_t> format(size_t(size) + 32, 0xEE);
    ASSERT_EQ(AVIStreamReadFormat(o->stream, 0, format.data(), &size), AVIERR_OK);
    memcpy(&o->format, format.data(), std::min<size_t>(size_t(size), sizeof o->format));
    memset(&o->info, 0xEE, sizeof o->info);
    ASSERT_EQ(AVIStreamInfoA(o->stream, &o->info, sizeof o->info), AVIERR_OK);
}

// The whole stream read as the player reads it: one video frame's worth of
// samples (1/15 s) per call, forward.
Samples ReadForward(PAVISTREAM s, int channels, LONG samplesPerRead) {
    Samples all;
    std::vector<int16_t> buffer(size_t(samplesPerRead) * channels);
    LONG start = AVIStreamStart(s), end = start + AVIStreamLength(s);
    for (LONG at = start; at < end;) {
        LONG bytes = -1, samples = -1;
        HRESULT r =
            AVIStreamRead(s, at, samplesPerRead, buffer.data(), LONG(buffer.size() * 2), &bytes, &samples);
        EXPECT_EQ(r, AVIERR_OK) << "at " << at;
        if (r != AVIERR_OK || samples <= 0) break;
        EXPECT_EQ(bytes, samples * channels * 2);
        all.insert(all.end(), buffer.begin(), buffer.begin() + size_t(samples) * channels);
        at += samples;
    }
    return all;
}

// The largest difference of two sample sequences, or INT_MAX when their
// lengths differ.
int MaxDifference(const Samples& a, const Samples& b) {
    if (a.size() != b.size()) return INT32_MAX;
    int worst = 0;
    for (size_t i = 0; i < a.size(); i++) worst = std::max(worst, abs(int(a[i]) - int(b[i])));
    return worst;
}

// Root mean square of channel `c` over the middle half of the sound.
double MiddleRms(const Samples& s, int channels, int c) {
    size_t frames = s.size() / channels;
    double sum = 0;
    size_t n = 0;
    for (size_t i = frames / 4; i < frames * 3 / 4; i++, n++)
        sum += double(s[i * channels + c]) * s[i * channels + c];
    return n ? sqrt(sum / double(n)) : 0;
}

class AudioDecoder : public testing::Test {
protected:
    void SetUp() override {
        testing_support::StartHeadless();
        AVIFileInit();
        dir_ = testing_support::MakeTempDir("audiodec");
    }
    void TearDown() override { AVIFileExit(); }
    std::string dir_;
};

TEST_F(AudioDecoder, EveryCodecReadsAsFfmpegDecodesIt) {
    for (const Codec& c : kCodecs) {
        SCOPED_TRACE(c.name);
        std::string path = MakeFixture(c, dir_);
        Opened o;
        ASSERT_NO_FATAL_FAILURE(OpenAudio(path, &o));
        EXPECT_EQ(o.format.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(o.format.nChannels, c.channels);
        EXPECT_EQ(o.format.nSamplesPerSec, DWORD(c.rate));
        EXPECT_EQ(o.format.wBitsPerSample, 16);
        EXPECT_EQ(o.format.nBlockAlign, 2 * c.channels);
        EXPECT_EQ(o.format.nAvgBytesPerSec, DWORD(c.rate * 2 * c.channels));
        EXPECT_EQ(o.format.cbSize, 0);
        EXPECT_EQ(o.info.fccType, streamtypeAUDIO);
        EXPECT_EQ(o.info.dwScale, 1u);
        EXPECT_EQ(o.info.dwRate, DWORD(c.rate));
        EXPECT_EQ(o.info.dwSampleSize, DWORD(2 * c.channels));
        EXPECT_EQ(o.info.dwStart, 0u);
        EXPECT_EQ(LONG(o.info.dwLength), AVIStreamLength(o.stream));
        EXPECT_GT(o.info.dwSuggestedBufferSize, 0u);
        EXPECT_EQ(o.info.dwSuggestedBufferSize % o.format.nBlockAlign, 0u);
        // The stored stream is still the codec's.
        LONG size = sizeof(WAVEFORMATEX);
        WAVEFORMATEX stored = {};
        ASSERT_EQ(AVIStreamReadFormat(avifile::StoredStream(o.stream), 0, &stored, &size), AVIERR_OK);
        EXPECT_EQ(stored.wFormatTag, c.tag);

        Samples ours = ReadForward(o.stream, c.channels, c.rate / 15);
        Samples theirs = FfmpegDecode(path, c.channels);
        ASSERT_GT(theirs.size(), size_t(c.rate));
        EXPECT_EQ(ours.size(), theirs.size());
        EXPECT_EQ(LONG(theirs.size() / c.channels), AVIStreamLength(o.stream));
        // Not one sample differs: both run the same decoders, one rounding
        // of their float output to 16 bits and the same mix-down.
        EXPECT_EQ(MaxDifference(ours, theirs), 0);
        // And it is the tone: each channel carries half-scale sound (its
        // RMS 0.35 of full scale, less what the codec loses; a mix-down
        // adds the centre and surround channels).
        for (int ch = 0; ch < c.channels; ch++) {
            double rms = MiddleRms(ours, c.channels, ch);
            EXPECT_GT(rms, 0.2 * 32768) << "channel " << ch;
            if (c.sourceChannels == c.channels) {
                EXPECT_LT(rms, 0.5 * 32768) << "channel " << ch;
            }
        }
        if (c.channels == 2 && c.sourceChannels == 2) {
            // Left and right stay apart: 440 Hz against 660 Hz are uncorrelated.
            double lr = 0, ll = 0;
            size_t frames = ours.size() / 2;
            for (size_t i = frames / 4; i < frames * 3 / 4; i++) {
                lr += double(ours[2 * i]) * ours[2 * i + 1];
                ll += double(ours[2 * i]) * ours[2 * i];
            }
            EXPECT_LT(fabs(lr), 0.05 * ll);
        }
    }
}

TEST_F(AudioDecoder, ConstantBitRateMp3InByteSamples) {
    struct Case {
        int rate, kbps, framesPerSecond;
    } cases[] = {
        {44100, 128, 15},  // 417- and 418-byte frames in chunks of 1066 bytes
        {22050, 32, 25},   // MPEG-2 frames of 576 samples and 104 bytes, chunks of 160
        {32000, 64, 8},    // chunks of 1000 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz at " + std::to_string(c.kbps) + " kb/s");
        std::string path = MakeCbrMp3Fixture(dir_, c.rate, c.kbps, c.framesPerSecond);
        Opened o;
        ASSERT_NO_FATAL_FAILURE(OpenAudio(path, &o));
        EXPECT_EQ(o.format.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(o.format.nSamplesPerSec, DWORD(c.rate));
        EXPECT_EQ(o.info.dwRate, DWORD(c.rate));
        Samples ours = ReadForward(o.stream, 1, c.rate / c.framesPerSecond);
        Samples theirs = FfmpegDecode(path, 1);
        ASSERT_GT(theirs.size(), size_t(c.rate));
        EXPECT_EQ(MaxDifference(ours, theirs), 0);
        EXPECT_GT(MiddleRms(ours, 1, 0), 0.2 * 32768);
    }
}

// A stream that starts later than the file's time 0 starts at the same time
// decoded: its dwStart, in bytes of the stored stream, becomes PCM samples.
TEST_F(AudioDecoder, AStartInTheStoredStreamBecomesTheSameTimeInSamples) {
    struct Case {
        uint32_t storedStart;  // bytes at 16000 a second
        LONG pcmStart;         // samples at 44100 a second
    } cases[] = {{0, 0}, {16000, 44100}, {8000, 22050}, {1, 2}};
    Samples fromZero;
    for (const Case& c : cases) {
        SCOPED_TRACE("stored start " + std::to_string(c.storedStart));
        std::string path = MakeCbrMp3Fixture(dir_, 44100, 128, 15, c.storedStart);
        Opened o;
        ASSERT_NO_FATAL_FAILURE(OpenAudio(path, &o));
        EXPECT_EQ(AVIStreamStart(o.stream), c.pcmStart);
        EXPECT_EQ(LONG(o.info.dwStart), c.pcmStart);
        int16_t sample;
        if (c.pcmStart > 0) {
            EXPECT_EQ(AVIStreamRead(o.stream, c.pcmStart - 1, 1, &sample, 2, nullptr, nullptr),
                      AVIERR_BADPARAM);
        }
        // The same sound, counted from the new start.
        Samples sound = ReadForward(o.stream, 1, 2940);
        if (fromZero.empty()) fromZero = sound;
        EXPECT_EQ(MaxDifference(sound, fromZero), 0);
    }
}

// How far a random read may differ from the same samples read in sequence.
// A jump starts a fresh decoder a few packets before the wanted one. The
// AC-3 decoder fills bands coded without bits with noise from a generator
// that runs on from the stream's start, and the float transforms of MPEG
// audio and AAC keep rounding of their own, so they may differ by one step
// of the 16-bit output; GSM 6.10's filters forget slowly (below 1 % of full scale
// after the pre-roll); the other decoders' state is rebuilt exactly.
int RandomAccessTolerance(const Codec& c) {
    switch (c.tag) {
        case 0x2000:  // AC-3
        case 0x0055:  // MP3
        case 0x0050:  // MP2
        case 0x00FF:  // AAC
            return 1;
        case 0x0031:  // GSM 6.10
            return 328;
        default:
            // 0xFFFE: extensible formats; in this table only the AC-3 5.1
            // needs a tolerance, and the PCM ones decode exactly anyway.
            return c.sourceChannels > 2 ? 1 : 0;
    }
}

TEST_F(AudioDecoder, RandomReadsGiveTheSequentialSound) {
    for (const Codec& c : kCodecs) {
        SCOPED_TRACE(c.name);
        std::string path = MakeFixture(c, dir_);
        Samples sequential;
        {
            Opened o;
            ASSERT_NO_FATAL_FAILURE(OpenAudio(path, &o));
            sequential = ReadForward(o.stream, c.channels, c.rate / 15);
        }
        const LONG length = LONG(sequential.size() / c.channels);
        ASSERT_GT(length, c.rate);
        struct ReadAt {
            LONG start, count;
        } reads[] = {
            {length / 2, 1000},          // a jump into the middle
            {0, 10},                     // back to the start
            {length - 500, 500},         // the end
            {length / 2 - 3000, 7},      // back, a little before the first jump
            {1234, 1},                   // one sample inside a packet
            {1235, 1},                   // the next one
            {1236, 3000},                // on, across packets
            {1236, 3000},                // the same again
            {7000, 100},                 // a little further than the last read ended
            {length - 1, 1},             // the last sample
            {length / 3, c.rate},        // a second of sound
            {c.rate / 10, c.rate / 10},  // far back
        };
        Opened o;
        ASSERT_NO_FATAL_FAILURE(OpenAudio(path, &o));
        for (const ReadAt& r : reads) {
            SCOPED_TRACE("read of " + std::to_string(r.count) + " from " + std::to_string(r.start));
            Samples got(size_t(r.count) * c.channels, 0x5A5A);
            LONG bytes = -1, samples = -1;
            ASSERT_EQ(
                AVIStreamRead(o.stream, r.start, r.count, got.data(), LONG(got.size() * 2), &bytes, &samples),
                AVIERR_OK);
            EXPECT_EQ(samples, r.count);
            EXPECT_EQ(bytes, r.count * c.channels * 2);
            Samples expected(sequential.begin() + size_t(r.start) * c.channels,
                             sequential.begin() + size_t(r.start + r.count) * c.channels);
            EXPECT_LE(MaxDifference(got, expected), RandomAccessTolerance(c));
        }
    }
}

// The player's path costs one decode of each packet: reads forward of one
// frame's sound per tick never decode a packet twice, and a jump costs the
// pre-roll and the packets read, not the stream up to there.
TEST_F(AudioDecoder, ForwardReadsDecodeEveryPacketOnce) {
    for (const Codec& c : kCodecs) {
        SCOPED_TRACE(c.name);
        std::string path = MakeFixture(c, dir_, 20);
        Opened o;
        ASSERT_NO_FATAL_FAILURE(OpenAudio(path, &o));
        for (int framesPerSecond : {15, 24, 30}) {
            SCOPED_TRACE(std::to_string(framesPerSecond) + " frames per second");
            avifile::DecodeCounts before, after;
            ASSERT_TRUE(avifile::CountDecodes(o.stream, &before));
            ReadForward(o.stream, c.channels, c.rate / framesPerSecond);
            ASSERT_TRUE(avifile::CountDecodes(o.stream, &after));
            // The first pass starts from a fresh decoder; later passes jump
            // back to the start and pay no pre-roll there.
            EXPECT_EQ(after.decoded - before.decoded, after.packets);
        }
        avifile::DecodeCounts before, after;
        ASSERT_TRUE(avifile::CountDecodes(o.stream, &before));
        int16_t one[2];
        ASSERT_EQ(
            AVIStreamRead(o.stream, AVIStreamLength(o.stream) / 2, 1, one, sizeof one, nullptr, nullptr),
            AVIERR_OK);
        ASSERT_TRUE(avifile::CountDecodes(o.stream, &after));
        EXPECT_GE(after.decoded - before.decoded, 1u);
        // MPEG audio may go back as far as 256 frames to a frame that
        // borrows no bits from earlier ones.
        EXPECT_LE(after.decoded - before.decoded, 257u) << "at most 256 packets of pre-roll";
        EXPECT_LT(after.decoded - before.decoded, after.packets / 2)
            << "fewer than the packets before the middle";
    }
}

// Two threads reading one stream, each forward from its own place: every
// read gives the sound of its place, whatever the other did in between.
TEST_F(AudioDecoder, TwoThreadsReadOneStream) {
    const Codec& c = kCodecs[1];  // MP3 stereo: jumps pay the longest pre-roll
    std::string path = MakeFixture(c, dir_);
    Opened o;
    ASSERT_NO_FATAL_FAILURE(OpenAudio(path, &o));
    Samples sequential = ReadForward(o.stream, c.channels, 2940);
    const LONG length = AVIStreamLength(o.stream);
    int worst[2] = {0, 0};
    auto reader = [&](int t) {
        const LONG step = 1000 + 333 * t;
        std::vector<int16_t> buffer(size_t(step) * c.channels);
        for (LONG at = t * length / 2; at + step <= length; at += step) {
            if (AVIStreamRead(o.stream, at, step, buffer.data(), LONG(buffer.size() * 2), nullptr, nullptr) !=
                0) {
                worst[t] = INT32_MAX;
                return;
            }
            for (size_t i = 0; i < buffer.size(); i++)
                worst[t] = std::max(worst[t], abs(buffer[i] - sequential[size_t(at) * c.channels + i]));
        }
    };
    std::thread first(reader, 0), second(reader, 1);
    first.join();
    second.join();
    EXPECT_EQ(worst[0], 0);
    EXPECT_EQ(worst[1], 0);
}

// A frame lost from a stream of one MP3 frame per chunk (its chunk zeroed,
// so the parser finds nothing there) is silence in its place: the frames
// after it keep their times, so the sound stays with the picture.
TEST_F(AudioDecoder, ALostFrameIsSilenceInItsPlace) {
    const Codec& c = kCodecs[0];  // MP3 mono 22050 Hz: 576 samples a chunk
    constexpr int kLost = 30;     // the chunk zeroed, counted from 0
    std::string path = MakeFixture(c, dir_);
    Samples clean;
    {
        Opened o;
        ASSERT_NO_FATAL_FAILURE(OpenAudio(path, &o));
        clean = ReadForward(o.stream, 1, 1470);
    }
    std::string file = testing_support::ReadFile(path);
    size_t at = 0;
    for (int n = 0; n <= kLost; n++) {
        at = file.find("01wb", at + (n ? 4 : 0));
        ASSERT_NE(at, std::string::npos) << "audio chunk " << n;
    }
    uint32_t size;
    memcpy(&size, &file[at + 4], 4);
    ASSERT_GT(size, 0u);
    ASSERT_LT(at + 8 + size, file.size());
    std::fill(file.begin() + at + 8, file.begin() + at + 8 + size, '\0');
    std::string broken = dir_ + "/lost.avi";
    FILE* f = fopen(broken.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);

    Opened o;
    ASSERT_NO_FATAL_FAILURE(OpenAudio(broken, &o));
    Samples sound = ReadForward(o.stream, 1, 1470);
    ASSERT_EQ(sound.size(), clean.size());
    const size_t frame = 576;
    // Before the lost frame: as clean (its bits were not borrowed yet).
    Samples before(sound.begin(), sound.begin() + (kLost - 1) * frame);
    EXPECT_EQ(MaxDifference(before, Samples(clean.begin(), clean.begin() + (kLost - 1) * frame)), 0);
    // Its place: silence.
    Samples lost(sound.begin() + kLost * frame, sound.begin() + (kLost + 1) * frame);
    EXPECT_EQ(MaxDifference(lost, Samples(frame, 0)), 0);
    // Well after it, once the decoder has found its reservoir again (here
    // it takes 16 frames): the clean sound at the same times.
    const size_t again = (kLost + 20) * frame;
    EXPECT_EQ(MaxDifference(Samples(sound.begin() + again, sound.end()),
                            Samples(clean.begin() + again, clean.end())),
              0);
}

TEST_F(AudioDecoder, ReadsFollowThePcmStreamRules) {
    const Codec& c = kCodecs[2];  // IMA ADPCM stereo: 4 bytes a sample
    std::string path = MakeFixture(c, dir_);
    Opened o;
    ASSERT_NO_FATAL_FAILURE(OpenAudio(path, &o));
    const LONG length = AVIStreamLength(o.stream);
    int16_t buffer[4096];
    struct Case {
        const char* what;
        LONG start, count, bufferBytes;
        bool withBuffer;
        HRESULT result;
        LONG bytes, samples;
    } cases[] = {
        {"a start past the end", length, 10, sizeof buffer, true, AVIERR_OK, 0, 0},
        {"a start far past the end", length + 100000, 10, sizeof buffer, true, AVIERR_OK, 0, 0},
        {"a start before the first sample", -1, 10, sizeof buffer, true, AVIERR_BADPARAM, 0, 0},
        {"a negative buffer size", 0, 10, -4, true, AVIERR_BADPARAM, 0, 0},
        {"a buffer smaller than one sample", 0, 10, 3, true, AVIERR_BUFFERTOOSMALL, 4, 0},
        {"a buffer of two and a half samples", 0, 10, 10, true, AVIERR_OK, 8, 2},
        {"more samples than are left", length - 3, 10, sizeof buffer, true, AVIERR_OK, 12, 3},
        {"no buffer: the size it would take", 100, 10, 0, false, AVIERR_OK, 40, 10},
        {"no buffer, past the end", length, 10, 0, false, AVIERR_OK, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        LONG bytes = 0x5A5A, samples = 0x5A5A;
        EXPECT_EQ(AVIStreamRead(o.stream, k.start, k.count, k.withBuffer ? buffer : nullptr, k.bufferBytes,
                                &bytes, &samples),
                  k.result);
        EXPECT_EQ(bytes, k.bytes);
        EXPECT_EQ(samples, k.samples);
    }
    // "As convenient": the rest of the packet that holds the start, which
    // for IMA ADPCM is one block's samples.
    LONG bytes = 0, samples = 0;
    ASSERT_EQ(AVIStreamRead(o.stream, 0, -1, buffer, sizeof buffer, &bytes, &samples), AVIERR_OK);
    AVISTREAMINFOA stored = {};
    ASSERT_EQ(AVIStreamInfoA(avifile::StoredStream(o.stream), &stored, sizeof stored), AVIERR_OK);
    WAVEFORMATEX storedFormat = {};
    LONG size = sizeof storedFormat;
    ASSERT_EQ(AVIStreamReadFormat(avifile::StoredStream(o.stream), 0, &storedFormat, &size), AVIERR_OK);
    // An IMA block: a 4-byte header per channel, then 8 samples per 4 bytes per channel.
    LONG blockSamples = (storedFormat.nBlockAlign - 4 * c.channels) * 2 / c.channels + 1;
    EXPECT_EQ(samples, blockSamples);
    EXPECT_EQ(bytes, blockSamples * 4);
    ASSERT_EQ(AVIStreamRead(o.stream, 5, -1, buffer, sizeof buffer, &bytes, &samples), AVIERR_OK);
    EXPECT_EQ(samples, blockSamples - 5);
    // The compression manager's question: how much went into a buffer.
    ASSERT_EQ(AVIStreamRead(o.stream, 0, 100, buffer, sizeof buffer, nullptr, nullptr), AVIERR_OK);
    size_t recorded = 0;
    EXPECT_TRUE(avifile::LastReadInto(buffer, &recorded));
    EXPECT_EQ(recorded, 400u);
    // A stream that is not decompressed is its own stored stream.
    EXPECT_EQ(avifile::StoredStream(avifile::StoredStream(o.stream)), avifile::StoredStream(o.stream));
    avifile::DecodeCounts counts;
    EXPECT_FALSE(avifile::CountDecodes(avifile::StoredStream(o.stream), &counts));
}

}  // namespace

namespace {

// The PCM of a captured sound.wav: its format fields and data.
struct Wave {
    WORD channels = 0, bits = 0;
    DWORD rate = 0;
    Samples samples;
};

Wave ReadWave(const std::string& path) {
    Wave w;
    std::string bytes = testing_support::ReadFile(path);
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) return w;
    memcpy(&w.channels, &bytes[22], 2);
    memcpy(&w.rate, &bytes[24], 4);
    memcpy(&w.bits, &bytes[34], 2);
    w.samples = ToSamples(bytes.substr(44));
    return w;
}

// The whole player on the headless host: what the sound device played is
// the decoded stream, chunk after chunk, in the format the player was given.
TEST(AudioDecoderRun, TheDevicePlaysTheDecodedSound) {
    // 25 frames per second: a frame period of exactly 40 ms, so every tick
    // writes its chunk when the device reaches it.
    constexpr int kFramesPerSecond = 25;
    // A chunk is written by the tick at its start, while the device may
    // already have taken its first period (10 ms) of the old bytes; the rest
    // of every chunk is the new sound.
    constexpr int kDevicePeriodMs = 10;
    const Codec* runs[] = {&kCodecs[0], &kCodecs[2], &kCodecs[7]};
    std::string dir = testing_support::MakeTempDir("run");
    for (const Codec* c : runs) {
        SCOPED_TRACE(c->name);
        std::string path = MakeFixture(*c, dir);
        Samples decoded = FfmpegDecode(path, c->channels);
        testing_support::PlayerRun run = testing_support::RunPlayer({}, path + "\n");
        ASSERT_EQ(run.exitCode, 0) << run.standardError;
        Wave heard = ReadWave(run.captureDir + "/sound.wav");
        EXPECT_EQ(heard.channels, c->channels);
        EXPECT_EQ(heard.rate, DWORD(c->rate));
        EXPECT_EQ(heard.bits, 16);
        const size_t chunk = size_t(c->rate / kFramesPerSecond);
        const size_t skip = size_t(c->rate * kDevicePeriodMs / 1000);
        const size_t frames = 2 * kFramesPerSecond;  // the video's length
        // Chunks 0 to L - 2: the last one may be cut by the stop.
        ASSERT_GE(heard.samples.size(), (frames - 1) * chunk * c->channels);
        ASSERT_GE(decoded.size(), (frames - 1) * chunk * c->channels);
        int worst = 0;
        size_t matching = 0;
        for (size_t n = 0; n + 1 < frames; n++) {
            for (size_t i = (n * chunk + (n ? skip : 0)) * c->channels; i < (n + 1) * chunk * c->channels;
                 i++) {
                int d = abs(int(heard.samples[i]) - int(decoded[i]));
                worst = std::max(worst, d);
                matching += d == 0;
            }
        }
        EXPECT_EQ(worst, 0) << matching << " samples the same";
    }
}

}  // namespace

namespace {

// An AVI file with one audio stream of `format` whose chunks are `chunks`;
// the stream header counts in chunks (dwSampleSize 0) unless `sampleSize`.
std::string WriteAudioFile(const std::string& path, const std::vector<uint8_t>& format,
                           const std::vector<std::vector<uint8_t>>& chunks, uint32_t sampleSize = 0,
                           uint32_t scale = 1152, uint32_t rate = 44100) {
    avi_writer::File file;
    avi_writer::Stream audio;
    audio.header.fccType = avi_writer::Fcc("auds");
    audio.header.scale = scale;
    audio.header.rate = rate;
    audio.header.sampleSize = sampleSize;
    audio.format = format;
    file.streams.push_back(audio);
    for (const std::vector<uint8_t>& c : chunks)
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(0, "wb"), c));
    EXPECT_TRUE(avi_writer::WriteFile(file, path));
    return path;
}

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16);
    }
    return bytes;
}

// Everything a player may ask of the stream, forward and at random places.
// Each answer is a clean one: a read succeeds with whole samples that fit,
// or fails with a code; nothing crashes or hangs.
void ReadEverything(PAVISTREAM s) {
    LONG size = 0;
    ASSERT_EQ(AVIStreamReadFormat(s, 0, nullptr, &size), AVIERR_OK);
    std::vector<uint8_t> format(size_t(std::max<LONG>(size, 18)), 0);
    ASSERT_EQ(AVIStreamReadFormat(s, 0, format.data(), &size), AVIERR_OK);
    AVISTREAMINFOA info;
    ASSERT_EQ(AVIStreamInfoA(s, &info, sizeof info), AVIERR_OK);
    const LONG start = AVIStreamStart(s), length = AVIStreamLength(s);
    ASSERT_GE(length, 0);
    std::vector<uint8_t> buffer(1 << 16);
    uint32_t seed = 1;
    for (int i = 0; i < 64; i++) {
        seed = seed * 1103515245u + 12345u;
        LONG at = i < 32 ? start + LONG(int64_t(length) * i / 32)
                         : start + LONG((seed >> 8) % uint32_t(length + 1));
        LONG bytes = -1, samples = -1;
        HRESULT r = AVIStreamRead(s, at, 1000, buffer.data(), LONG(buffer.size()), &bytes, &samples);
        EXPECT_TRUE(r == AVIERR_OK || r == AVIERR_BUFFERTOOSMALL || r == AVIERR_FILEREAD) << r;
        if (r == AVIERR_OK) {
            EXPECT_GE(bytes, 0);
            EXPECT_LE(bytes, LONG(buffer.size()));
            EXPECT_GE(samples, 0);
            EXPECT_LE(samples, std::max<LONG>(0, std::min<LONG>(1000, start + length - at)) + 1);
        }
    }
}

TEST_F(AudioDecoder, HostileHeadersAndBytesGiveCleanAnswers) {
    std::string elementary = dir_ + "/tone.mp3";
    RunCommand("ffmpeg -v error -y " + ToneSource(2, 44100, 1) +
               " -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 -f mp3 '" + elementary + "'");
    std::string mp3Text = testing_support::ReadFile(elementary);
    std::vector<uint8_t> mp3(mp3Text.begin(), mp3Text.end());
    ASSERT_GT(mp3.size(), 10000u);
    auto cut = [](const std::vector<uint8_t>& bytes, size_t size) {
        std::vector<std::vector<uint8_t>> chunks;
        for (size_t at = 0; at < bytes.size(); at += size)
            chunks.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + size));
        return chunks;
    };
    std::vector<uint8_t> flipped = mp3;
    for (size_t i = 0; i < flipped.size(); i += 97) flipped[i] ^= 0x5A;
    std::vector<uint8_t> ima = avi_writer::AudioFormat(0x0011, 2, 22050, 4);
    avi_writer::PutU16(ima, 12, 1024);  // nBlockAlign
    auto withBlock = [](std::vector<uint8_t> f, uint16_t block) {
        avi_writer::PutU16(f, 12, block);
        return f;
    };
    auto withChannels = [](std::vector<uint8_t> f, uint16_t channels) {
        avi_writer::PutU16(f, 2, channels);
        return f;
    };
    auto withRate = [](std::vector<uint8_t> f, uint32_t rate) {
        avi_writer::PutU32(f, 4, rate);
        return f;
    };
    std::vector<uint8_t> mp3Format = avi_writer::AudioFormat(0x0055, 2, 44100, 0);
    std::vector<uint8_t> longCb = mp3Format;
    avi_writer::PutU16(longCb, 16, 0xFFFF);  // cbSize far past the format's end
    std::vector<uint8_t> shortExtensible = avi_writer::AudioFormat(0xFFFE, 2, 44100, 16);
    avi_writer::PutU16(shortExtensible, 16, 22);  // cbSize says 22 bytes follow; none do
    std::vector<uint8_t> ac3Format = avi_writer::AudioFormat(0x2000, 6, 48000, 0);
    struct Case {
        const char* what;
        std::vector<uint8_t> format;
        std::vector<std::vector<uint8_t>> chunks;
        // Whether the stream reads as PCM (1), stays as stored (0), or either
        // (-1: noise, in which a parser may or may not find frames).
        int decoded;
        uint32_t scale = 1152, rate = 44100;  // the stream header's time base: one frame per chunk
    } cases[] = {
        {"MP3 tag over noise", mp3Format, cut(Noise(50000, 7), 1000), -1},
        {"MP3 with every 97th byte flipped", mp3Format, cut(flipped, 418), 1},
        {"MP3 cut into 1-byte chunks", mp3Format,
         cut(std::vector<uint8_t>(mp3.begin(), mp3.begin() + 3000), 1), 1},
        {"MP3 whose header says mono at 8 kHz", withRate(withChannels(mp3Format, 1), 8000), cut(mp3, 418), 1},
        {"MP3 whose header says 200 channels", withChannels(mp3Format, 200), cut(mp3, 418), 1},
        {"MP3 with no channels", withChannels(mp3Format, 0), cut(mp3, 418), 0},
        {"MP3 at 50 Hz", withRate(mp3Format, 50), cut(mp3, 418), 0},
        {"MP3 at 200 kHz", withRate(mp3Format, 200000), cut(mp3, 418), 0},
        {"MP3 with a cbSize past the format", longCb, cut(mp3, 418), 1},
        {"MP3 tag, empty chunks only", mp3Format, {{}, {}, {}}, 0},
        {"MP3 whose chunks claim 2 s each", mp3Format, cut(mp3, 418), 1, 88200, 44100},
        {"MP3 whose chunks claim an hour each", mp3Format, cut(mp3, 418), 1, 3600, 1},
        {"MP3 whose header has no time base", mp3Format, cut(mp3, 418), 1, 0, 0},
        {"IMA ADPCM over noise", ima, cut(Noise(20480, 3), 1024), 1},
        {"IMA ADPCM with a last block cut short", ima, cut(Noise(20000, 4), 1024), 1},
        {"IMA ADPCM with no block alignment", withBlock(ima, 0), cut(Noise(4096, 5), 1024), 0},
        {"IMA ADPCM with 1-byte blocks", withBlock(ima, 1), cut(Noise(4096, 6), 512), -1},
        {"IMA ADPCM with 65535-byte blocks", withBlock(ima, 65535), cut(Noise(70000, 8), 7000), 1},
        {"MS ADPCM without its coefficients", withBlock(avi_writer::AudioFormat(0x0002, 1, 11025, 4), 256),
         cut(Noise(4096, 9), 256), 1},
        {"AC-3 tag over noise", ac3Format, cut(Noise(30000, 10), 1536), -1},
        {"an extensible format cut short", shortExtensible, cut(Noise(4096, 11), 1024), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = WriteAudioFile(dir_ + "/hostile.avi", c.format, c.chunks, 0, c.scale, c.rate);
        PAVISTREAM s = nullptr;
        ASSERT_EQ(AVIStreamOpenFromFileA(&s, path.c_str(), streamtypeAUDIO, 0, OF_READ, nullptr), AVIERR_OK);
        WAVEFORMATEX f = {};
        LONG size = sizeof f;
        ASSERT_EQ(AVIStreamReadFormat(s, 0, &f, &size), AVIERR_OK);
        bool decoded = avifile::StoredStream(s) != s;
        EXPECT_EQ(f.wFormatTag == WAVE_FORMAT_PCM, decoded) << "format tag 0x" << std::hex << f.wFormatTag;
        if (c.decoded >= 0) {
            EXPECT_EQ(decoded, c.decoded == 1);
        }
        ReadEverything(s);
        AVIStreamRelease(s);
    }
}

}  // namespace
