// The video stream and the playback plan through OpenVideoStream, DecodeFrame
// and CloseMedia, on AVI files written in code: the size limit, the decoded
// format and its row padding, the buffer sizes, the timing, the frame delay
// and the end of the stream, dropped frames, every refusal, and the close.
#include <stdlib.h>

#include <fstream>

#include "media/media_fixtures.h"

namespace {

using avi_writer::ChunkId;
using media_test::MediaTest;

DWORD Stride(int width, int bits) {
    return (DWORD)(((width * bits + 31) / 32) * 4);
}

// An uncompressed video stream; 8-bit formats carry a 256-entry grey ramp.
avi_writer::File RawFile(int width, int height, int bits, const std::vector<int>& frameBytes,
                         uint32_t rate = 15, uint32_t scale = 1) {
    avi_writer::File file;
    avi_writer::Stream video = avi_writer::VideoStream(0, width, height, rate, scale);
    video.format = avi_writer::VideoFormat(width, height, (uint16_t)bits, BI_RGB, bits == 8 ? 256 : 0);
    file.streams.push_back(video);
    for (size_t k = 0; k < frameBytes.size(); k++)
        file.movi.push_back(avi_writer::FilledChunk(ChunkId(0, "db"), frameBytes[k], uint8_t(10 + k)));
    return file;
}

avi_writer::File RawFile(int width, int height, int frames) {
    return RawFile(width, height, 8, std::vector<int>(frames, (int)(Stride(width, 8) * abs(height))));
}

bool PictureIs(uint8_t value) {
    for (LONG y = 0; y < player.outputFormat->biHeight; y++)
        for (LONG x = 0; x < player.outputFormat->biWidth; x++)
            if (player.decodedFrame[y * player.frameStride + x] != value) return false;
    return true;
}

TEST_F(MediaTest, PicturesUpTo800x600AreAccepted) {
    struct Case {
        int width, height, result;
    };
    const Case cases[] = {{800, 600, 0},
                          {801, 600, VIDEO_TOO_LARGE},
                          {800, 601, VIDEO_TOO_LARGE},
                          {1, 1, 0},
                          {320, 240, 0},
                          // Rows stored top-down: the limit is on the real height.
                          {800, -600, 0},
                          {800, -601, VIDEO_TOO_LARGE},
                          {801, -600, VIDEO_TOO_LARGE},
                          {320, -240, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        std::string path = Write("size", RawFile(c.width, c.height, 1));
        std::vector<std::string> boxes;
        EXPECT_EQ(Open(path, &boxes), c.result);
        EXPECT_TRUE(boxes.empty()) << "the size box is shown by the caller, not here";
        if (c.result == VIDEO_TOO_LARGE) {
            EXPECT_EQ(player.videoStream, nullptr);
            // The format blocks stay for the process's short rest; the
            // next round would lose them.
            free(player.inputFormat);
            free(player.outputFormat);
            player.inputFormat = player.outputFormat = nullptr;
        } else {
            EXPECT_NE(player.decompressor, nullptr);
            CloseMedia();
        }
    }
}

// Uncompressed rows stored top-down (a negative height) play upright, index
// for index, and the plan is that of the same picture stored bottom-up.
TEST_F(MediaTest, TopDownRowsPlayUpright) {
    for (int width : {16, 19}) {
        SCOPED_TRACE(::testing::Message() << "width " << width);
        const int height = 5;
        const DWORD stride = Stride(width, 8);
        avi_writer::File file = RawFile(width, -height, 8, {});
        std::vector<uint8_t> rows(stride * height, 0);
        for (int y = 0; y < height; y++) memset(&rows[y * stride], 10 + y, width);  // stored first: the top
        file.movi.push_back(avi_writer::Chunk(ChunkId(0, "db"), rows));
        ASSERT_EQ(Open(Write("topdown", file)), 0);
        EXPECT_EQ(player.outputFormat->biHeight, height);
        EXPECT_EQ(player.outputFormat->biSizeImage, stride * height);
        EXPECT_EQ(player.frameStride, stride);
        DecodeFrame(0);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) ASSERT_EQ(TopRow(y)[x], 10 + y) << "row " << y << " from the top";
        CloseMedia();
    }
}

// Rows of every width come out of the decoder padded to four bytes, and the
// plan says so: rowBytes is the picture's width, frameStride the DIB row.
TEST_F(MediaTest, DecodedRowsArePaddedToFourBytes) {
    for (int width : {318, 319, 321, 322}) {
        SCOPED_TRACE(::testing::Message() << "width " << width);
        const int height = 3;
        avi_writer::File file = RawFile(width, height, 1);
        std::vector<uint8_t> frame(Stride(width, 8) * height, 0xEE);  // padding bytes must not show
        for (int row = 0; row < height; row++)
            for (int x = 0; x < width; x++) frame[row * Stride(width, 8) + x] = uint8_t(x + 40 * row);
        file.movi[0] = avi_writer::Chunk(ChunkId(0, "db"), frame);
        ASSERT_EQ(Open(Write("stride", file)), 0);
        EXPECT_EQ(player.rowBytes, (DWORD)width);
        EXPECT_EQ(player.frameStride, (DWORD)((width + 3) & ~3));
        EXPECT_EQ(player.outputFormat->biBitCount, 8);
        EXPECT_EQ(player.outputFormat->biCompression, (DWORD)BI_RGB);
        EXPECT_EQ(player.outputFormat->biSizeImage, player.frameStride * height);
        DecodeFrame(0);
        for (int row = 0; row < height; row++)
            EXPECT_EQ(memcmp(player.decodedFrame + row * player.frameStride,
                             frame.data() + row * Stride(width, 8), width),
                      0)
                << "row " << row;
        // The stream's colour table, the writer's grey ramp, is the palette.
        const RGBQUAD* table = (const RGBQUAD*)((const BYTE*)player.outputFormat + 40);
        EXPECT_EQ(table[0].rgbRed, 0);
        EXPECT_EQ(table[255].rgbGreen, 255);
        EXPECT_EQ(table[51].rgbBlue, 51);
        CloseMedia();
    }
}

TEST_F(MediaTest, TheCompressedBufferHoldsTheLargestFrame) {
    struct Case {
        const char* what;
        DWORD compression;
        int bits;
        uint32_t suggested;
        std::vector<int> frames;
        LONG expected;
    };
    // 64 x 48: one decoded 8-bit picture is 3072 bytes.
    const Case cases[] = {
        {"no suggestion", BI_RGB, 8, 0, {3072, 3072}, 3072},
        {"a larger suggestion", BI_RGB, 8, 10000, {3072}, 10000},
        {"a smaller suggestion", BI_RGB, 8, 100, {3072}, 3072},
        {"24-bit frames", BI_RGB, 24, 0, {9216, 9216}, 9216},
        {"16-bit frames, a small suggestion", BI_RGB, 16, 2000, {6144}, 6144},
        {"one big key frame", avi_writer::Fcc("MJPG"), 24, 1000, {100, 5000, 200}, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        avi_writer::File file = RawFile(64, 48, c.bits, c.frames);
        file.streams[0].header.suggestedBufferSize = c.suggested;
        file.streams[0].header.fccHandler = c.compression;
        avi_writer::PutU32(file.streams[0].format, 16, c.compression);
        ASSERT_EQ(Open(Write("buffer", file)), 0);
        EXPECT_EQ(player.compressedFrameSize, c.expected);
        EXPECT_EQ(player.outputFormat->biSizeImage, 3072u);
        CloseMedia();
    }
}

TEST_F(MediaTest, TimingComesFromRateAndScale) {
    struct Case {
        uint32_t rate, scale, start;
        DWORD periodMs, framesPerSecond;
    };
    const Case cases[] = {
        {15, 1, 0, 67, 15}, {25, 2, 0, 80, 12},    {30000, 1001, 0, 33, 29},
        {1, 1, 0, 1000, 1}, {2000, 1, 5, 1, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rate " << c.rate << " scale " << c.scale);
        avi_writer::File file = RawFile(16, 16, 8, {256}, c.rate, c.scale);
        file.streams[0].header.start = c.start;
        ASSERT_EQ(Open(Write("timing", file)), 0);
        EXPECT_EQ(player.framePeriodMs, c.periodMs);
        EXPECT_EQ(player.framesPerSecond, c.framesPerSecond);
        EXPECT_EQ(player.videoRate, c.rate);
        EXPECT_EQ(player.videoScale, c.scale);
        EXPECT_EQ(player.videoStart, c.start);
        EXPECT_EQ(player.videoLength, 1u);
        CloseMedia();
    }
}

// With the sound three frames ahead, requests 0..2 decode nothing and
// request 3 decodes frame 0; requests at or past the end leave the last
// picture, and so does a dropped (empty) frame.
TEST_F(MediaTest, FramesFollowTheDelayAndStopAtTheEnd) {
    const int width = 8, height = 2, bytes = 16;
    // Frame numbers count from 0 whatever sample the stream starts at.
    for (uint32_t start : {0u, 5u}) {
        SCOPED_TRACE(::testing::Message() << "stream start " << start);
        avi_writer::File file = RawFile(width, height, 8, {bytes, bytes, 0, bytes});  // frame k is all 10 + k
        file.streams[0].header.start = start;
        ASSERT_EQ(Open(Write("delay", file)), 0);
        ASSERT_EQ(player.videoLength, 4u);
        player.frameDelay = 3;
        struct Step {
            DWORD request;
            uint8_t picture;
        };
        const Step steps[] = {
            {0, 0},    {1, 0},
            {2, 0},              // before the sound's lead: the zero-filled picture
            {3, 10},   {4, 11},  // frames 0 and 1
            {5, 11},             // frame 2 was dropped
            {6, 13},             // frame 3, the last
            {7, 13},             // k = 4 is the length, not a frame
            {100, 13}, {0xffffffffu, 13},
        };
        for (const Step& s : steps) {
            DecodeFrame(s.request);
            EXPECT_TRUE(PictureIs(s.picture)) << "request " << s.request << ", expected all "
                                              << int(s.picture) << ", got " << int(player.decodedFrame[0]);
        }
        CloseMedia();
    }
}

// Each file that can't be played is refused with one box that says why, and
// everything the set-up opened is released again.
TEST_F(MediaTest, UnplayableFilesAreRefusedWithOneBox) {
    struct Case {
        const char* what;
        std::string path;
        const char* words;  // part of the box's text
    };
    std::vector<Case> cases;
    {
        std::string text = dir + "/notes.avi";
        std::ofstream(text) << "RIFF, but only in words: this is not a video.";
        cases.push_back({"not an AVI file", text, "not an AVI file"});
    }
    cases.push_back({"no such file", dir + "/missing.avi", "could not be opened"});
    {
        avi_writer::File file;
        file.streams.push_back(avi_writer::AudioStream(1, 8000, 8));
        file.movi.push_back(avi_writer::FilledChunk(ChunkId(0, "wb"), 800, 0x80));
        cases.push_back({"no video stream", Write("audio", file), "no video stream"});
    }
    auto variant = [&](const char* name, auto change) {
        avi_writer::File file = RawFile(16, 16, 2);
        change(file);
        return Write(name, file);
    };
    cases.push_back({"zero rate", variant("rate", [](avi_writer::File& f) { f.streams[0].header.rate = 0; }),
                     "rate or its scale is zero"});
    cases.push_back({"zero scale",
                     variant("scale", [](avi_writer::File& f) { f.streams[0].header.scale = 0; }),
                     "rate or its scale is zero"});
    cases.push_back({"half a frame per second",
                     variant("slow",
                             [](avi_writer::File& f) {
                                 f.streams[0].header.rate = 1;
                                 f.streams[0].header.scale = 2;
                             }),
                     "fewer than one frame per second"});
    cases.push_back({"a period below one millisecond",
                     variant("fast", [](avi_writer::File& f) { f.streams[0].header.rate = 3000; }),
                     "too many frames per second"});
    cases.push_back(
        {"zero width",
         variant("width", [](avi_writer::File& f) { avi_writer::PutU32(f.streams[0].format, 4, 0); }),
         "no width or no height"});
    cases.push_back(
        {"negative width",
         variant("negwidth",
                 [](avi_writer::File& f) { avi_writer::PutU32(f.streams[0].format, 4, uint32_t(-16)); }),
         "no width or no height"});
    cases.push_back(
        {"zero height",
         variant("height", [](avi_writer::File& f) { avi_writer::PutU32(f.streams[0].format, 8, 0); }),
         "no width or no height"});
    cases.push_back({"top-down rows of a compressed picture",
                     variant("topdown",
                             [](avi_writer::File& f) {
                                 f.streams[0].header.fccHandler = avi_writer::Fcc("mjpg");
                                 avi_writer::PutU32(f.streams[0].format, 16, avi_writer::Fcc("MJPG"));
                                 avi_writer::PutU32(f.streams[0].format, 8, uint32_t(-16));
                             }),
                     "top-down"});
    cases.push_back({"an unknown codec",
                     variant("codec",
                             [](avi_writer::File& f) {
                                 f.streams[0].header.fccHandler = avi_writer::Fcc("xyzw");
                                 avi_writer::PutU32(f.streams[0].format, 16, avi_writer::Fcc("XYZW"));
                                 avi_writer::PutU16(f.streams[0].format, 14, 24);
                             }),
                     "codec \"XYZW\" (handler \"xyzw\", 24 bits)"});
    cases.push_back({"a header longer than the format",
                     variant("header",
                             [](avi_writer::File& f) {
                                 f.streams[0].format.resize(40);
                                 avi_writer::PutU32(f.streams[0].format, 32, 0);
                                 avi_writer::PutU32(f.streams[0].format, 0, 44);
                             }),
                     "format is damaged"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> boxes;
        EXPECT_EQ(Open(c.path, &boxes), VIDEO_REFUSED);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].rfind(std::string("[") + media_test::kRefusalCaption + "] ", 0), 0u) << boxes[0];
        EXPECT_NE(boxes[0].find(c.words), std::string::npos) << boxes[0];
        EXPECT_EQ(player.videoStream, nullptr);
        EXPECT_EQ(player.decompressor, nullptr);
        EXPECT_EQ(player.inputFormat, nullptr);
        EXPECT_EQ(player.outputFormat, nullptr);
        EXPECT_EQ(player.compressedFrame, nullptr);
        EXPECT_EQ(player.decodedFrame, nullptr);
    }
}

// A format that declares a colour table it does not hold plays, with the
// missing colours black rather than whatever the grown block held.
TEST_F(MediaTest, AMissingColourTableReadsAsBlack) {
    avi_writer::File file = RawFile(16, 16, 1);
    file.streams[0].format.resize(40 + 4 * 16);  // 16 of the 256 entries declared
    ASSERT_EQ(Open(Write("short", file)), 0);
    const RGBQUAD* table = (const RGBQUAD*)((const BYTE*)player.outputFormat + 40);
    EXPECT_NE(table[15].rgbRed, 0) << "the entries the file holds";
    for (int i = 16; i < 256; i++)
        ASSERT_TRUE(table[i].rgbRed == 0 && table[i].rgbGreen == 0 && table[i].rgbBlue == 0) << "entry " << i;
}

TEST_F(MediaTest, CloseMediaReleasesEverythingOnce) {
    avi_writer::File file = RawFile(16, 16, 2);
    file.streams.push_back(avi_writer::AudioStream(1, 8000, 8));
    file.movi.push_back(avi_writer::FilledChunk(ChunkId(1, "wb"), 800, 0x80));
    std::string path = Write("close", file);
    ASSERT_EQ(Open(path), 0);
    // What the sound set-up adds.
    ASSERT_EQ(AVIStreamOpenFromFileA(&player.audioStream, player.fileName, streamtypeAUDIO, 0, OF_READ, NULL),
              0);
    player.audioFormat = (WAVEFORMATEX*)calloc(1, sizeof(WAVEFORMATEX));
    CloseMedia();
    EXPECT_EQ(player.videoStream, nullptr);
    EXPECT_EQ(player.audioStream, nullptr);
    EXPECT_EQ(player.decompressor, nullptr);
    EXPECT_EQ(player.inputFormat, nullptr);
    EXPECT_EQ(player.outputFormat, nullptr);
    EXPECT_EQ(player.compressedFrame, nullptr);
    EXPECT_EQ(player.decodedFrame, nullptr);
    EXPECT_EQ(player.audioFormat, nullptr);
    DecodeFrame(1);  // nothing left to use
    // The file library was closed: a new stream can't be opened until it
    // is started again.
    PAVISTREAM again = nullptr;
    EXPECT_NE(AVIStreamOpenFromFileA(&again, player.fileName, streamtypeVIDEO, 0, OF_READ, NULL), 0);
    EXPECT_EQ(again, nullptr);
}

}  // namespace
