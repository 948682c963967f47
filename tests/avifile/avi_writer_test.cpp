// The fixture writer checked against an independent reader (ffprobe): what it
// writes must be a file that another program reads as the streams and chunks
// it was told to write, so the reader's tests rest on fixtures that are right.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "helpers/avi_writer.h"
#include "helpers/platform.h"

namespace {

using namespace avi_writer;

std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// Two streams, frames and audio interleaved, with `frames` video chunks of
// distinct sizes and one audio chunk of 22 bytes per frame.
File TwoStreams(int frames) {
    File file;
    file.streams.push_back(VideoStream(0, 8, 4, 15, 1));
    file.streams.push_back(AudioStream(1, 330, 8));
    for (int i = 0; i < frames; i++) {
        file.movi.push_back(Chunk(ChunkId(0, "db"), std::vector<uint8_t>(32, uint8_t(i))));
        file.movi.push_back(Chunk(ChunkId(1, "wb"), std::vector<uint8_t>(22, uint8_t(0x80 + i))));
    }
    return file;
}

TEST(AviWriter, IndependentReaderSeesEveryChunk) {
    struct Case {
        const char* name;
        Idx1 idx1;
        bool openDml;
        bool rec;
        int segmentEvery;  // 0: one RIFF
    } cases[] = {
        {"idx1 relative to movi", Idx1::kMoviRelative, false, false, 0},
        {"idx1 absolute", Idx1::kAbsolute, false, false, 0},
        {"no index", Idx1::kNone, false, false, 0},
        {"LIST rec per frame", Idx1::kMoviRelative, false, true, 0},
        {"OpenDML, three RIFFs", Idx1::kMoviRelative, true, false, 3},
        {"OpenDML without idx1", Idx1::kNone, true, false, 4},
    };
    std::string dir = testing_support::MakeTempDir("writer");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int frames = 9;
        File file = TwoStreams(0);
        file.idx1 = c.idx1;
        file.idx1Rec = c.rec;
        file.openDml = c.openDml;
        for (int i = 0; i < frames; i++) {
            if (c.segmentEvery && i && i % c.segmentEvery == 0) file.movi.push_back(Segment());
            if (c.rec) file.movi.push_back(RecBegin());
            file.movi.push_back(Chunk(ChunkId(0, "db"), std::vector<uint8_t>(32, uint8_t(i))));
            file.movi.push_back(Chunk(ChunkId(1, "wb"), std::vector<uint8_t>(22, uint8_t(0x80 + i))));
            if (c.rec) file.movi.push_back(RecEnd());
        }
        std::string path = dir + "/f.avi";
        Layout layout;
        ASSERT_TRUE(WriteFile(file, path, &layout));
        EXPECT_EQ(testing_support::ReadFile(path).size(), layout.fileSize);
        EXPECT_EQ(layout.riff.size(), c.segmentEvery ? size_t((frames - 1) / c.segmentEvery + 1) : 1u);
        std::string out = RunCommand(
            "ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets "
            "-of csv=p=0 '" +
            path + "'");
        EXPECT_EQ(out, "video,9\naudio,9\n");
        std::string sizes = RunCommand("ffprobe -v error -show_entries packet=size -of csv=p=0 '" + path +
                                       "' | sort | uniq -c");
        EXPECT_NE(sizes.find("9 22"), std::string::npos) << sizes;
        EXPECT_NE(sizes.find("9 32"), std::string::npos) << sizes;
    }
}

TEST(AviWriter, MemoryAndFileOutputAgree) {
    File file = TwoStreams(3);
    file.movi.push_back(Chunk(ChunkId(0, "db"), {1, 2, 3}));  // odd: padded
    file.movi.push_back(Junk(5));
    Layout memoryLayout, fileLayout;
    std::vector<uint8_t> bytes = Build(file, &memoryLayout);
    std::string path = testing_support::MakeTempDir("writer") + "/f.avi";
    ASSERT_TRUE(WriteFile(file, path, &fileLayout));
    EXPECT_EQ(testing_support::ReadFile(path), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(memoryLayout.items, fileLayout.items);
    EXPECT_EQ(bytes.size() % 2, 0u);
    EXPECT_EQ(GetU32(bytes, 4), bytes.size() - 8);  // the RIFF size
    // The odd chunk's pad byte follows its three bytes.
    uint64_t odd = memoryLayout.items[6];
    EXPECT_EQ(GetU32(bytes, odd + 4), 3u);
    EXPECT_EQ(memoryLayout.items[7], odd + 8 + 4);
}

}  // namespace
