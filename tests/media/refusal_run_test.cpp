// The player binary, run as a user runs it, on files it can't play: one
// refusal box that says why, nothing played, exit code 0.
#include <algorithm>
#include <fstream>

#include "media/media_fixtures.h"

namespace {

// Builds the whole table of files first, then runs the player once per entry and checks its
// standard error and its box log. The EXPECT checks let the remaining cases go on, while a failed
// ASSERT leaves the test at once, so later cases are then not run.
TEST(RefusalRun, UnplayableFilesEndThePlayerAfterOneBox) {
    std::string dir = testing_support::MakeTempDir("refusal");
    struct Case {
        const char* what;
        std::string path;
        const char* words;
        // Entries that give only three values keep this empty default, and the loop then leaves
        // the variable unset.
        const char* fail = "";  // VELMORA_FAIL for the run
    };
    std::vector<Case> cases;
    {
        std::string text = dir + "/letter.avi";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before any run reads it.
        std::ofstream(text) << "Dear player, this is not a video.";
        cases.push_back({"not an AVI file", text, "not an AVI file"});
    }
    {
        avi_writer::File file;
        // The handler is lower case and the format's code upper case, so finding "QWER" in the box
        // shows that it quotes the format and not just the handler.
        avi_writer::Stream video = avi_writer::VideoStream(avi_writer::Fcc("qwer"), 32, 16, 15, 1);
        video.format = avi_writer::VideoFormat(32, 16, 24, avi_writer::Fcc("QWER"));
        file.streams.push_back(video);
        file.movi.push_back(avi_writer::FilledChunk(avi_writer::ChunkId(0, "dc"), 100, 1));
        std::string path = dir + "/qwer.avi";
        ASSERT_TRUE(avi_writer::WriteFile(file, path));
        cases.push_back({"an unknown codec", path, "\"QWER\""});
    }
    {
        avi_writer::File file;
        avi_writer::Stream video = avi_writer::VideoStream(0, 32, 16, 0, 1);  // zero rate
        video.format = avi_writer::VideoFormat(32, 16, 8, BI_RGB, 256);
        file.streams.push_back(video);
        // 512 bytes is one whole picture: 32 x 16 at one byte per pixel, with rows that need no
        // padding.
        file.movi.push_back(avi_writer::FilledChunk(avi_writer::ChunkId(0, "db"), 512, 1));
        std::string path = dir + "/norate.avi";
        ASSERT_TRUE(avi_writer::WriteFile(file, path));
        cases.push_back({"no frame rate", path, "rate or its scale is zero"});
    }
    {
        // A file the decompressors can play, when none can be located.
        avi_writer::File file;
        // The same picture as in the zero-rate case but with a rate of 15, so the rate is no
        // longer a reason to refuse it.
        avi_writer::Stream video = avi_writer::VideoStream(0, 32, 16, 15, 1);
        video.format = avi_writer::VideoFormat(32, 16, 8, BI_RGB, 256);
        file.streams.push_back(video);
        file.movi.push_back(avi_writer::FilledChunk(avi_writer::ChunkId(0, "db"), 512, 1));
        std::string path = dir + "/raw.avi";
        ASSERT_TRUE(avi_writer::WriteFile(file, path));
        cases.push_back({"no decompressor located", path, "uncompressed 8-bit pictures", "ICLocate"});
    }
    // Files that hold no picture, in the shapes found among real ones.
    auto twoStreams = [](int frames, int frameBytes) {
        avi_writer::File file;
        avi_writer::Stream video = avi_writer::VideoStream(0, 32, 16, 15, 1);
        video.format = avi_writer::VideoFormat(32, 16, 8, BI_RGB, 256);
        file.streams.push_back(video);
        file.streams.push_back(avi_writer::AudioStream(1, 11025, 8));
        for (int k = 0; k < frames; k++) {
            file.movi.push_back(avi_writer::FilledChunk(avi_writer::ChunkId(0, "db"), frameBytes, 1));
            // 11025 / 15 = 735, the samples that go with one frame at one byte each; 0x80 is
            // silence in unsigned 8-bit sound.
            file.movi.push_back(avi_writer::FilledChunk(avi_writer::ChunkId(1, "wb"), 735, 0x80));
        }
        return file;
    };
    auto writeCut = [&](const char* name, const avi_writer::File& file, auto cutAt) {
        avi_writer::Layout layout;
        std::vector<uint8_t> bytes = avi_writer::Build(file, &layout);
        // Build has to run first, since cutAt picks the new length from the offsets it stored in
        // layout.
        bytes.resize(cutAt(layout));
        std::string path = dir + "/" + name + ".avi";
        std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
        return path;
    };
    const char kNoPictures[] = "holds no pictures";
    {
        std::string path = dir + "/header.avi";
        ASSERT_TRUE(avi_writer::WriteFile(twoStreams(0, 0), path));
        cases.push_back({"a header without frames", path, kNoPictures});
    }
    // Stream 1 is the sound, so the cut leaves the video stream's header whole but drops the
    // frames, which come after the header list.
    cases.push_back(
        {"a file cut inside its header list",
         writeCut("cut", twoStreams(10, 512), [](const avi_writer::Layout& l) { return l.strhData[1] + 20; }),
         kNoPictures});
    {
        // The index is at the end and the end is gone: the super index
        // points past the file, and no chunk is left to find.
        avi_writer::File file = twoStreams(10, 512);
        file.openDml = true;
        file.idx1 = avi_writer::Idx1::kNone;
        // The four bytes kept after the offset are the list's type code, so all ten frames are cut
        // away.
        cases.push_back(
            {"an OpenDML file whose index points outside it",
             writeCut("opendml", file, [](const avi_writer::Layout& l) { return l.moviFourcc[0] + 4; }),
             kNoPictures});
    }
    {
        // The sound chunks are added by hand because twoStreams pairs each one with a video chunk.
        avi_writer::File file = twoStreams(0, 0);
        for (int k = 0; k < 10; k++)
            file.movi.push_back(avi_writer::FilledChunk(avi_writer::ChunkId(1, "wb"), 735, 0x80));
        std::string path = dir + "/length0.avi";
        ASSERT_TRUE(avi_writer::WriteFile(file, path));
        cases.push_back({"a video stream of length 0 beside sound", path, kNoPictures});
    }
    {
        std::string path = dir + "/empty.avi";
        // Unlike the case before, the ten video chunks exist here, but each has a size of 0.
        ASSERT_TRUE(avi_writer::WriteFile(twoStreams(10, 0), path));
        cases.push_back({"frames that are all empty", path, kNoPictures});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> environment;
        if (*c.fail) environment["VELMORA_FAIL"] = c.fail;
        testing_support::PlayerRun run = testing_support::RunPlayer(environment, c.path + "\n", 30);
        EXPECT_EQ(run.exitCode, 0);
        std::string prefix = std::string("[") + media_test::kRefusalCaption + "] ";
        size_t first = run.standardError.find(prefix);
        // Must stop here on a miss: npos + 1 wraps to 0, and the searches below start from first.
        ASSERT_NE(first, std::string::npos) << run.standardError;
        EXPECT_EQ(run.standardError.find(prefix, first + 1), std::string::npos)
            << "more than one refusal box";
        // Searching from first keeps words printed before the box from counting.
        EXPECT_NE(run.standardError.find(c.words, first), std::string::npos) << run.standardError;
        // Nothing played: none of the boxes of set-up or playback came up.
        EXPECT_EQ(run.standardError.find("[Velmora with AVI's]"), std::string::npos) << run.standardError;
        // The box log: one box, owned by the player's window (time, thread,
        // owner, style, caption, text).
        std::string boxes = testing_support::ReadFile(run.captureDir + "/boxes.tsv");
        ASSERT_EQ(std::count(boxes.begin(), boxes.end(), '\n'), 1) << boxes;
        std::vector<std::string> fields;
        for (size_t pos = 0;;) {
            size_t tab = boxes.find('\t', pos);
            // The last field has no tab after it, so its length leaves out the closing newline.
            // For "a\tb\n", size 4, the second field starts at 2 and is 4 - 1 - 2 = 1 character
            // long.
            fields.push_back(
                boxes.substr(pos, tab == std::string::npos ? boxes.size() - 1 - pos : tab - pos));
            if (tab == std::string::npos) break;
            pos = tab + 1;
        }
        // Guards the indexing below; a tab inside the text would also raise the count.
        ASSERT_EQ(fields.size(), 6u) << boxes;
        EXPECT_EQ(fields[2], "main");
        EXPECT_EQ(fields[4], media_test::kRefusalCaption);
    }
}

}  // namespace
