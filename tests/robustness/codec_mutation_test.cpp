// Damaged compressed video and sound through the whole player binary: small
// files of real codecs, made at test time by the ffmpeg command-line tool,
// cut off at points spread over the file and with the compressed bytes of
// some chunks overwritten (all ones, all zeros, a byte pattern, half the
// chunk gone), so that the decompressors get broken bitstreams. Each run must obey the rule
// of hostile_run.h. One test per codec; a codec ffmpeg can't encode is
// skipped with the reason.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "robustness/hostile_fixtures.h"
#include "robustness/hostile_run.h"

namespace {

using hostile::Bytes;

constexpr int kCuts = 14;
// Chunks whose compressed bytes are damaged, in sixths of the stream: the
// first (a key frame), one in the middle and the last (predicted frames for
// the video codecs that have them).
constexpr int kDamagedChunks[] = {0, 3, 6};

struct Codec {
    const char* name;     // the test's name
    const char* video;    // ffmpeg's video encoder and its options
    const char* audio;    // ffmpeg's audio encoder and its options
    const char* damaged;  // the kind of chunk whose bytes are damaged: "dc" (video) or "wb" (sound)
};

const Codec kCodecs[] = {
    {"msvideo1", "msvideo1", "pcm_u8", "dc"},
    {"mpeg4", "mpeg4 -g 4 -bf 1", "pcm_u8", "dc"},
    {"mjpeg", "mjpeg", "pcm_u8", "dc"},
    {"cinepak", "cinepak", "pcm_u8", "dc"},
    {"zmbv", "zmbv", "pcm_u8", "dc"},
    {"huffyuv", "huffyuv", "pcm_u8", "dc"},
    // Compressed sound, which the file library decompresses for the player.
    {"adpcm_ms", "msvideo1", "adpcm_ms", "wb"},
    {"adpcm_ima_wav", "msvideo1", "adpcm_ima_wav", "wb"},
    {"mp2", "msvideo1", "mp2 -b:a 32k -ar 16000", "wb"},
    {"mp3", "msvideo1", "libmp3lame -b:a 32k", "wb"},
    {"gsm_ms", "msvideo1", "libgsm_ms", "wb"},
    {"alaw", "msvideo1", "pcm_alaw", "wb"},
};

void PrintTo(const Codec& c, std::ostream* out) {
    *out << c.name;
}

// The encoder's name: the first word of its arguments.
std::string Encoder(const char* arguments) {
    std::string a = arguments;
    return a.substr(0, a.find(' '));
}

bool HaveEncoder(const std::string& name) {
    std::string command = "ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' " + name + " '";
    return system(command.c_str()) == 0;
}

// 32 x 24 pictures at 15 frames per second, 8 frames, with mono sound at
// 8 kHz (GSM takes nothing else) unless the sound's options say otherwise.
std::string MakeFile(const std::string& dir, const Codec& c) {
    std::string path = dir + "/" + c.name + ".avi";
    std::string command =
        std::string("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=32x24:rate=15 ") +
        "-f lavfi -i sine=frequency=440:sample_rate=8000 -frames:v 8 -c:v " + c.video +
        " -ac 1 -ar 8000 -c:a " + c.audio + " -shortest " + path;
    return system(command.c_str()) == 0 ? path : std::string();
}

// Where the bytes of each chunk of a kind ("dc" also takes "db") are: a walk
// over the file's chunks that descends into every LIST.
struct Span {
    size_t offset, size;
};
std::vector<Span> ChunksOf(const Bytes& b, const std::string& kind) {
    std::vector<Span> chunks;
    auto walk = [&](auto&& self, size_t from, size_t to) -> void {
        for (size_t at = from; at + 8 <= to;) {
            uint32_t id = avi_writer::GetU32(b, at), size = avi_writer::GetU32(b, at + 4);
            if (size > to - at - 8) return;
            std::string suffix = {char(id >> 16), char(id >> 24)};
            if (id == avi_writer::Fcc("LIST") || id == avi_writer::Fcc("RIFF"))
                self(self, at + 12, at + 8 + size);
            else if (suffix == kind || (kind == "dc" && suffix == "db"))
                chunks.push_back({at + 8, size});
            at += 8 + size + (size & 1);
        }
    };
    walk(walk, 0, b.size());
    return chunks;
}

class CodecMutation : public testing::TestWithParam<Codec> {};

TEST_P(CodecMutation, BrokenBitstreamsPlayOrAreRefusedAndEndCleanly) {
    const Codec& c = GetParam();
    for (const char* encoder : {c.video, c.audio})
        if (!HaveEncoder(Encoder(encoder)))
            GTEST_SKIP() << "ffmpeg has no " << Encoder(encoder) << " encoder here";
    std::string dir = testing_support::MakeTempDir("codec");
    std::string path = MakeFile(dir, c);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make the " << c.name << " file";
    std::string text = testing_support::ReadFile(path);
    Bytes file(text.begin(), text.end());
    std::vector<Span> frames = ChunksOf(file, c.damaged);
    ASSERT_GE(frames.size(), 3u) << "the chunks of the file were not found";

    // Undamaged, it plays.
    hostile::Run whole = hostile::RunOn(path);
    ASSERT_EQ(hostile::Violations(whole), "") << hostile::Describe(whole);
    ASSERT_TRUE(hostile::Played(whole)) << hostile::Describe(whole);
    ASSERT_FALSE(whole.pictureTimesMs.empty()) << hostile::Describe(whole);

    std::vector<std::pair<std::string, Bytes>> inputs;
    for (int i = 1; i < kCuts; i++) {
        size_t at = file.size() * size_t(i) / kCuts;
        inputs.push_back({"cut at " + std::to_string(at), Bytes(file.begin(), file.begin() + at)});
    }
    for (int n : kDamagedChunks) {
        const Span& f = frames[size_t(n) * (frames.size() - 1) / 6];
        struct Damage {
            const char* name;
            uint8_t (*byte)(size_t i);
            size_t from;  // bytes of the frame left as they are
        };
        const Damage damages[] = {
            {"all ones", [](size_t) { return uint8_t(0xFF); }, 0},
            {"all zeros", [](size_t) { return uint8_t(0); }, 0},
            {"a pattern after its first bytes", [](size_t i) { return uint8_t(i * 37 + 11); }, 4},
            {"its second half zero", [](size_t) { return uint8_t(0); }, f.size / 2},
        };
        for (const Damage& d : damages) {
            Bytes damaged = file;
            for (size_t i = d.from; i < f.size; i++) damaged[f.offset + i] = d.byte(i);
            inputs.push_back({"chunk at " + std::to_string(f.offset) + ", " + d.name, damaged});
        }
    }
    for (const auto& [what, bytes] : inputs) {
        SCOPED_TRACE(std::string(c.name) + ", " + what);
        hostile::Run run = hostile::RunOn(hostile::WriteBytes(dir, "damaged.avi", bytes));
        EXPECT_EQ(hostile::Violations(run), "") << hostile::Describe(run);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecMutation, testing::ValuesIn(kCodecs),
                         [](const testing::TestParamInfo<Codec>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
