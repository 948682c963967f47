// Whole runs of the player when the sound can't be had: no audio stream, a
// compressed format the buffer refuses, no sound device, a refused
// cooperative level. The reports come in order, the picture plays to its
// end, and the device hears nothing it should not.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "helpers/avi_writer.h"
#include "helpers/platform.h"

namespace {

constexpr int kFrames = 5;
constexpr int kWidth = 16, kHeight = 8;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    return fields;
}

enum class Sound { none, pcm, compressed };

// Five 16 x 8 frames of uncompressed 8-bit pictures at 15 frames per second,
// with 8-bit mono sound at 1500 Hz (100 bytes a frame) or a compressed one.
std::string WriteFixture(Sound sound, const std::string& name) {
    avi_writer::File file;
    file.main.width = kWidth;
    file.main.height = kHeight;
    avi_writer::Stream video = avi_writer::VideoStream(0, kWidth, kHeight, 15, 1);
    video.format = avi_writer::VideoFormat(kWidth, kHeight, 8, 0, 256);
    file.streams.push_back(video);
    if (sound != Sound::none) {
        avi_writer::Stream audio = avi_writer::AudioStream(1, 1500, 8);
        if (sound == Sound::compressed) {
            // Compressed, in a format no decoder knows (tag 0): the buffer gets
            // it as the file has it.
            audio.format = avi_writer::AudioFormat(0, 1, 1500, 4);
            avi_writer::PutU32(audio.format, 8, 7600);  // nAvgBytesPerSec
            avi_writer::PutU16(audio.format, 12, 256);  // nBlockAlign
        }
        file.streams.push_back(audio);
    }
    for (int i = 0; i < kFrames; i++) {
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(0, "db"),
                                              std::vector<uint8_t>(kWidth * kHeight, uint8_t(i + 1))));
        if (sound != Sound::none)
            file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(1, "wb"),
                                                  std::vector<uint8_t>(100, uint8_t(0x40 + i))));
    }
    std::string path = testing_support::MakeTempDir("fixture") + "/" + name + ".avi";
    EXPECT_TRUE(avi_writer::WriteFile(file, path));
    return path;
}

TEST(SilentRun, ThePictureAlwaysPlaysAndTheSoundOnlyWhenItCan) {
    struct {
        const char* what;
        Sound sound;
        const char* fail;
        std::vector<std::string> boxes;
        bool heard;
    } cases[] = {
        {"no audio stream", Sound::none, "", {"234234", "0"}, false},
        {"a compressed sound the buffer refuses", Sound::compressed, "", {"256"}, false},
        {"no sound device", Sound::pcm, "DirectSoundCreate", {"234237", "100", "234236"}, false},
        {"the device refuses the cooperative level",
         Sound::pcm,
         "IDirectSound::SetCooperativeLevel:0x8878000A",
         {"234237", "-2005401590", "100"},
         true},
        {"everything there", Sound::pcm, "", {"100"}, true},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = WriteFixture(c.sound, "run" + std::to_string(n++));
        testing_support::PlayerRun run =
            testing_support::RunPlayer({{"VELMORA_FAIL", c.fail}, {"VELMORA_KEYS", "esc@2000"}}, path + "\n");
        EXPECT_EQ(run.exitCode, 0) << run.standardError;

        std::vector<std::string> boxes;
        for (const std::string& line : Lines(testing_support::ReadFile(run.captureDir + "/boxes.tsv"))) {
            std::vector<std::string> f = Fields(line);
            ASSERT_EQ(f.size(), 6u) << line;
            boxes.push_back(f[5]);
        }
        EXPECT_EQ(boxes, c.boxes);
        EXPECT_EQ(Lines(testing_support::ReadFile(run.captureDir + "/frames.tsv")).size(),
                  size_t(kFrames - 1))
            << "ticks 1 to L - 1 present a picture";

        int plays = 0, stops = 0;
        long long heardBytes = 0;
        for (const std::string& line : Lines(testing_support::ReadFile(run.captureDir + "/sound.tsv"))) {
            std::vector<std::string> f = Fields(line);
            ASSERT_GE(f.size(), 2u) << line;
            plays += f[1] == "play";
            stops += f[1] == "stop";
            if (f[1] == "pull") heardBytes += atoll(f[3].c_str() + strlen("bytes="));
        }
        std::string wave = testing_support::ReadFile(run.captureDir + "/sound.wav");
        ASSERT_GE(wave.size(), 44u);
        EXPECT_EQ(wave.size() - 44, size_t(heardBytes));
        if (c.heard) {
            EXPECT_EQ(plays, 1);
            EXPECT_EQ(stops, 1);
            // Frame 0's sound first: the marker bytes of the file's first chunk.
            ASSERT_GE(wave.size(), 44u + 100);
            EXPECT_EQ(wave.substr(44, 100), std::string(100, char(0x40)));
        } else {
            EXPECT_EQ(plays, 0);
            EXPECT_EQ(heardBytes, 0);
        }
    }
}

}  // namespace
