// Decoding real codecs through OpenVideoStream and DecodeFrame, against the
// ffmpeg tool's own decode of the same files: palettised sources index for
// index with the same colours, true-colour sources within a stated error of
// the true colours, and decoders that hold frames back.
#include <math.h>

#include "media/media_fixtures.h"

namespace {

using media_test::FfmpegDecode;
using media_test::FfmpegHasEncoder;
using media_test::MakeAvi;
using media_test::MediaTest;

// True-colour pictures are dithered onto palette levels 51 (red, blue) and
// 42.5 (green) apart; the dither moves a value at most 5/8 of a level, so no
// channel of any pixel is further than 32 from the true colour, plus a little
// for rounding in the colour conversion. On a whole picture the error
// averages under 16.
constexpr int kMaxChannelError = 36;
constexpr double kMeanChannelError = 16.0;

struct Error {
    int max = 0;
    double mean = 0;
};

// Our 8-bit picture, seen through the output format's colour table, against
// one rgb24 frame of ffmpeg's decode.
Error PictureError(const BITMAPINFOHEADER* output, const uint8_t* decoded, DWORD stride, const uint8_t* rgb) {
    const RGBQUAD* table = (const RGBQUAD*)((const BYTE*)output + 40);
    LONG width = output->biWidth, height = output->biHeight;
    Error e;
    double sum = 0;
    for (LONG y = 0; y < height; y++) {
        const uint8_t* row = decoded + (size_t)(height - 1 - y) * stride;
        for (LONG x = 0; x < width; x++) {
            const RGBQUAD& q = table[row[x]];
            const uint8_t* want = rgb + 3 * ((size_t)y * width + x);
            int d[3] = {abs(q.rgbRed - want[0]), abs(q.rgbGreen - want[1]), abs(q.rgbBlue - want[2])};
            for (int v : d) {
                e.max = v > e.max ? v : e.max;
                sum += v;
            }
        }
    }
    e.mean = sum / (3.0 * width * height);
    return e;
}

bool PictureIsBlank() {
    for (DWORD i = 0; i < player.outputFormat->biSizeImage; i++)
        if (player.decodedFrame[i]) return false;
    return true;
}

// A run-length (BI_RLE8) encoding of a picture given top-down, written
// bottom-up as the format stores it, from row `firstRow` (counted from the
// bottom) on; rows below it are skipped with a delta code and keep the
// previous frame's pixels.
std::vector<uint8_t> EncodeRle8(const std::vector<uint8_t>& picture, int width, int height, int firstRow) {
    std::vector<uint8_t> out;
    if (firstRow > 0) out.insert(out.end(), {0, 2, 0, uint8_t(firstRow)});  // move up firstRow rows
    for (int row = firstRow; row < height; row++) {
        const uint8_t* line = picture.data() + (size_t)(height - 1 - row) * width;
        for (int x = 0; x < width;) {
            int run = 1;
            while (x + run < width && run < 255 && line[x + run] == line[x]) run++;
            out.push_back(uint8_t(run));
            out.push_back(line[x]);
            x += run;
        }
        out.insert(out.end(), {0, uint8_t(row == height - 1 ? 1 : 0)});  // end of line, or of picture
    }
    return out;
}

// An 8-bit stream of our own writing with a colourful colour table.
std::string WritePalettisedFile(const std::string& dir, const char* name, DWORD compression, int width,
                                int height, const std::vector<std::vector<uint8_t>>& frames) {
    avi_writer::File file;
    avi_writer::Stream video = avi_writer::VideoStream(compression, width, height, 15, 1);
    video.format = avi_writer::VideoFormat(width, height, 8, compression, 256);
    for (int i = 0; i < 256; i++) {  // blue, green, red
        video.format[40 + 4 * i] = uint8_t(i * 7);
        video.format[41 + 4 * i] = uint8_t(255 - i);
        video.format[42 + 4 * i] = uint8_t(i * 3 + 1);
    }
    file.streams.push_back(video);
    for (size_t k = 0; k < frames.size(); k++)
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(0, "dc"), frames[k],
                                              k == 0 ? avi_writer::kIndexKeyFrame : 0));
    std::string path = dir + "/" + name + ".avi";
    EXPECT_TRUE(avi_writer::WriteFile(file, path));
    return path;
}

std::string WriteRleFile(const std::string& dir) {
    const int width = 37, height = 9;  // odd: padded rows
    std::vector<std::vector<uint8_t>> frames;
    for (int k = 0; k < 4; k++) {
        std::vector<uint8_t> picture(width * height);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                picture[y * width + x] = uint8_t((x / (k + 2)) * 13 + y * 5 + k * 40);
        // Frames after the first leave their bottom rows to the earlier ones.
        frames.push_back(EncodeRle8(picture, width, height, k == 0 ? 0 : k + 1));
    }
    return WritePalettisedFile(dir, "rle8", BI_RLE8, width, height, frames);
}

// 8-bit MS Video 1 (no encoder in ffmpeg): 4 x 4 blocks from the bottom
// left, each a pair of bytes and its colours: one colour (second byte 0x80
// to 0x83), two colours under a 16-bit mask (second byte below 0x80), or a
// skip of blocks that keep the last frame's pixels (0x84).
std::string WriteMsvideo1File(const std::string& dir) {
    const std::vector<std::vector<uint8_t>> frames = {
        {3, 0x80, 7, 0x80, 11, 0x80, 13, 0x80},             // four plain blocks
        {2, 0x84, 0x0f, 0x00, 20, 21, 0x5a, 0x3c, 40, 41},  // skip two, then two two-colour blocks
        {3, 0x84, 90, 0x81},                                // skip three, paint the last
    };
    return WritePalettisedFile(dir, "msvideo1-8", mmioFOURCC('C', 'R', 'A', 'M'), 8, 8, frames);
}

struct Source {
    const char* name;
    const char* encoder;  // needed in ffmpeg, or empty for none (our own writer)
    int width, height, frames;
    std::vector<std::string> codec;
    const char* lavfi = "testsrc2";  // ffmpeg's picture source (testsrc2 rounds sizes to even)
};

// Palettised sources come out index for index as ffmpeg decodes them, with
// ffmpeg's colours in the output format's table once a frame is decoded
// (ZMBV carries its colours in the stream, not in the format).
TEST_F(MediaTest, PalettisedSourcesKeepTheirIndicesAndColours) {
    const std::vector<std::string> rawPal8 = {"-vf",      "vflip,format=pal8", "-c:v",
                                              "rawvideo", "-flipped_raw_rgb",  "1"};
    const Source sources[] = {
        {"raw 8-bit, 318 wide", "rawvideo", 318, 6, 3, rawPal8, "testsrc"},
        {"raw 8-bit, 319 wide", "rawvideo", 319, 6, 3, rawPal8, "testsrc"},
        {"raw 8-bit, 321 wide", "rawvideo", 321, 6, 3, rawPal8, "testsrc"},
        {"raw 8-bit, 322 wide", "rawvideo", 322, 6, 3, rawPal8, "testsrc"},
        // ffmpeg's own raw video: rows stored top-down.
        {"raw 8-bit top-down, 319 wide",
         "rawvideo",
         319,
         6,
         3,
         {"-vf", "format=pal8", "-c:v", "rawvideo"},
         "testsrc"},
        {"zmbv", "zmbv", 64, 48, 4, {"-vf", "format=pal8", "-c:v", "zmbv"}},
        {"rle8", "", 37, 9, 4, {}},
        {"msvideo1 8-bit", "", 8, 8, 3, {}},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        if (*s.encoder && !FfmpegHasEncoder(s.encoder)) {
            ADD_FAILURE() << "ffmpeg has no " << s.encoder << " encoder";
            continue;
        }
        std::string path = *s.encoder ? MakeAvi(dir, s.name, s.lavfi, s.width, s.height, s.frames, s.codec)
                           : s.width == 37 ? WriteRleFile(dir)
                                           : WriteMsvideo1File(dir);
        ASSERT_FALSE(path.empty());
        std::vector<uint8_t> reference = FfmpegDecode(path, "pal8");
        const size_t frameBytes = (size_t)s.width * s.height + 1024;
        ASSERT_EQ(reference.size(), frameBytes * s.frames);
        ASSERT_EQ(Open(path), 0);
        ASSERT_EQ(player.videoLength, (DWORD)s.frames);
        for (int k = 0; k < s.frames; k++) {
            SCOPED_TRACE(::testing::Message() << "frame " << k);
            DecodeFrame(k);
            const uint8_t* want = reference.data() + k * frameBytes;
            for (int y = 0; y < s.height; y++)
                ASSERT_EQ(memcmp(TopRow(y), want + (size_t)y * s.width, s.width), 0) << "row " << y;
            const RGBQUAD* table = (const RGBQUAD*)((const BYTE*)player.outputFormat + 40);
            const uint8_t* colours = want + (size_t)s.width * s.height;  // 0xAARRGGBB, little-endian
            for (int i = 0; i < 256; i++) {
                ASSERT_EQ(table[i].rgbBlue, colours[4 * i]) << "colour " << i;
                ASSERT_EQ(table[i].rgbGreen, colours[4 * i + 1]) << "colour " << i;
                ASSERT_EQ(table[i].rgbRed, colours[4 * i + 2]) << "colour " << i;
            }
        }
        CloseMedia();
    }
}

const char kMovingRamps[] = "geq=r='mod(X*4+N*40,256)':g='mod(Y*4+N*20,256)':b='mod(X*2+Y*2+N*60,256)'";

std::vector<Source> TrueColourSources(bool withHeldBackFrames) {
    if (withHeldBackFrames)
        return {
            // Colour ramps that move a long way every frame, so that each
            // frame differs from its neighbours everywhere.
            {"mpeg4 with B-frames", "mpeg4", 64, 48, 10, {"-vf", kMovingRamps, "-c:v", "mpeg4", "-bf", "1"}},
            {"mpeg4 with 2 B-frames, a key frame every 5",
             "mpeg4",
             64,
             48,
             14,
             {"-vf", kMovingRamps, "-c:v", "mpeg4", "-bf", "2", "-g", "5"}},
            {"h264 with B-frames",
             "libx264",
             64,
             48,
             10,
             {"-vf", kMovingRamps, "-c:v", "libx264", "-bf", "2", "-pix_fmt", "yuv420p"}},
            {"h264 with 3 B-frames and a pyramid, a key frame every 6",
             "libx264",
             64,
             48,
             15,
             {"-vf", kMovingRamps, "-c:v", "libx264", "-bf", "3", "-b-pyramid", "normal", "-g", "6",
              "-keyint_min", "6", "-sc_threshold", "0", "-pix_fmt", "yuv420p"}},
        };
    return {
        {"cinepak", "cinepak", 64, 48, 4, {"-c:v", "cinepak"}},
        {"msvideo1 16-bit", "msvideo1", 64, 48, 4, {"-c:v", "msvideo1"}},
        {"raw 24-bit",
         "rawvideo",
         70,
         50,
         3,
         {"-vf", "vflip,format=bgr24", "-c:v", "rawvideo", "-flipped_raw_rgb", "1"}},
        {"raw 24-bit top-down", "rawvideo", 70, 50, 3, {"-vf", "format=bgr24", "-c:v", "rawvideo"}},
        {"mjpeg", "mjpeg", 64, 48, 4, {"-c:v", "mjpeg", "-q:v", "3"}},
        // Odd sizes: the last pixels of a row and the last line have no
        // partners in the half-size chroma.
        {"mjpeg, 71 x 49", "mjpeg", 71, 49, 3, {"-c:v", "mjpeg", "-q:v", "3"}, "testsrc"},
        {"mjpeg 4:2:2",
         "mjpeg",
         70,
         49,
         3,
         {"-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj422p"},
         "testsrc"},
        {"mpeg4", "mpeg4", 64, 48, 4, {"-c:v", "mpeg4", "-q:v", "3"}},
        {"h264", "libx264", 64, 48, 4, {"-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p"}},
    };
}

// True-colour sources are dithered onto the fixed palette and stay within
// the stated error of ffmpeg's true-colour decode, frame after frame.
TEST_F(MediaTest, TrueColourSourcesStayCloseToTheTrueColours) {
    for (const Source& s : TrueColourSources(false)) {
        SCOPED_TRACE(s.name);
        if (!FfmpegHasEncoder(s.encoder)) {
            ADD_FAILURE() << "ffmpeg has no " << s.encoder << " encoder";
            continue;
        }
        std::string path = MakeAvi(dir, s.name, s.lavfi, s.width, s.height, s.frames, s.codec);
        ASSERT_FALSE(path.empty());
        std::vector<uint8_t> reference = FfmpegDecode(path, "rgb24");
        const size_t frameBytes = (size_t)s.width * s.height * 3;
        ASSERT_EQ(reference.size(), frameBytes * s.frames);
        ASSERT_EQ(Open(path), 0);
        for (int k = 0; k < s.frames; k++) {
            DecodeFrame(k);
            Error e = PictureError(player.outputFormat, player.decodedFrame, player.frameStride,
                                   reference.data() + k * frameBytes);
            EXPECT_LE(e.max, kMaxChannelError) << "frame " << k;
            EXPECT_LE(e.mean, kMeanChannelError) << "frame " << k;
        }
        CloseMedia();
    }
}

// A decoder that holds frames back (B-frames) leaves the picture as it was
// (blank at first) until it gives one; from then on each request shows the
// frame that many frames back, the right one rather than a neighbour.
// Decoders that hold pictures back give each frame its own picture all the
// same, the last ones included, in forward play and after jumps back and
// ahead (which restart at a key frame).
TEST_F(MediaTest, HeldBackFramesShowTheirOwnPictures) {
    for (const Source& s : TrueColourSources(true)) {
        SCOPED_TRACE(s.name);
        if (!FfmpegHasEncoder(s.encoder)) {
            ADD_FAILURE() << "ffmpeg has no " << s.encoder << " encoder";
            continue;
        }
        std::string path = MakeAvi(dir, s.name, s.lavfi, s.width, s.height, s.frames, s.codec);
        ASSERT_FALSE(path.empty());
        // ffmpeg's decode: every picture once, in display order.
        std::vector<uint8_t> reference = FfmpegDecode(path, "rgb24");
        const size_t frameBytes = (size_t)s.width * s.height * 3;
        const int pictures = s.frames;
        ASSERT_EQ(reference.size(), frameBytes * pictures);
        ASSERT_EQ(Open(path), 0);
        ASSERT_EQ(player.videoLength, (DWORD)s.frames);
        std::vector<int> requests;
        const int last = s.frames - 1;
        for (int k = 0; k <= last; k++) requests.push_back(k);
        for (int k : {last / 2, 1, last, 0, last - 2, last - 1, 2, last / 2 + 1}) requests.push_back(k);
        for (int k : requests) {
            SCOPED_TRACE(::testing::Message() << "frame " << k);
            memset(player.decodedFrame, 0, player.outputFormat->biSizeImage);
            DecodeFrame(k);
            ASSERT_FALSE(PictureIsBlank());
            const int shown = k;
            Error e = PictureError(player.outputFormat, player.decodedFrame, player.frameStride,
                                   reference.data() + shown * frameBytes);
            EXPECT_LE(e.mean, kMeanChannelError);
            for (int other : {shown - 1, shown + 1}) {
                if (other < 0 || other >= pictures) continue;
                Error neighbour = PictureError(player.outputFormat, player.decodedFrame, player.frameStride,
                                               reference.data() + other * frameBytes);
                EXPECT_LT(e.mean, neighbour.mean) << "closer to picture " << other;
            }
        }
        CloseMedia();
    }
}

}  // namespace
