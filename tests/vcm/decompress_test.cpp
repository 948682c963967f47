// The compression manager on frames built in code: which decompressor is
// located, the output it accepts, palettised and true-colour pictures, DIB row
// padding, run-length frames with deltas, dropped frames, the byte count taken
// from the file library, the stream's palette changes, and the messages it
// answers.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <vector>

#include "avifile/avifile.h"
#include "helpers/avi_writer.h"
#include "helpers/platform.h"
#include "vcm/vcm.h"

namespace {

constexpr DWORD Code(const char (&c)[5]) {
    return DWORD(uint8_t(c[0])) | DWORD(uint8_t(c[1])) << 8 | DWORD(uint8_t(c[2])) << 16 |
           DWORD(uint8_t(c[3])) << 24;
}

// A video format block: the 40-byte header and `colours` RGBQUADs, entry i
// being (red i, green 255 - i, blue 3i mod 256), so every entry differs.
struct Format {
    std::vector<uint8_t> bytes;
    BITMAPINFOHEADER* header() { return (BITMAPINFOHEADER*)bytes.data(); }
    RGBQUAD* table() { return (RGBQUAD*)(bytes.data() + 40); }
};

Format InputFormat(LONG width, LONG height, WORD bits, DWORD compression, DWORD colours) {
    Format f;
    f.bytes.assign(40 + 4 * colours + 1024, 0);  // with room for a whole table, as the player grows it
    BITMAPINFOHEADER* h = f.header();
    h->biSize = 40;
    h->biWidth = width;
    h->biHeight = height;
    h->biPlanes = 1;
    h->biBitCount = bits;
    h->biCompression = compression;
    h->biSizeImage = (DWORD)(((width * bits + 31) / 32) * 4 * (height < 0 ? -height : height));
    h->biClrUsed = colours;
    for (DWORD i = 0; i < colours; i++) f.table()[i] = {BYTE(3 * i), BYTE(255 - i), BYTE(i), 0};
    return f;
}

// The decoded format: the input's header with 8 bits, no compression and a
// 256-entry table, the way the player makes it.
Format OutputFormat(const BITMAPINFOHEADER& input) {
    Format f;
    f.bytes.assign(40 + 1024, 0);
    *f.header() = input;
    f.header()->biSize = 40;
    f.header()->biBitCount = 8;
    f.header()->biCompression = BI_RGB;
    if (f.header()->biHeight < 0) f.header()->biHeight = -f.header()->biHeight;
    return f;
}

DWORD Stride(LONG width) {
    return ((DWORD)width + 3) & ~3u;
}

class Vcm : public ::testing::Test {
protected:
    void SetUp() override { testing_support::StartHeadless(); }
    void TearDown() override { host::PlatformStop(); }
};

TEST_F(Vcm, LocatesByHandlerThenCompressionWhateverTheCase) {
    struct Case {
        DWORD type;
        DWORD handler;
        DWORD compression;
        WORD bits;
        WORD mode;
        bool found;
    };
    const Case cases[] = {
        {ICTYPE_VIDEO, Code("cvid"), Code("cvid"), 24, ICMODE_DECOMPRESS, true},
        {ICTYPE_VIDEO, Code("CVID"), Code("cvid"), 24, ICMODE_DECOMPRESS, true},
        // Codes the tables hold in another case.
        {ICTYPE_VIDEO, 0, Code("CVID"), 24, ICMODE_DECOMPRESS, true},
        {ICTYPE_VIDEO, 0, Code("Mjpg"), 24, ICMODE_DECOMPRESS, true},
        {ICTYPE_VIDEO, Code("zmbv"), Code("zmbv"), 8, ICMODE_DECOMPRESS, true},
        {ICTYPE_VIDEO, Code("msvc"), Code("CRAM"), 16, ICMODE_DECOMPRESS, true},
        {ICTYPE_VIDEO, 0, Code("msvc"), 16, ICMODE_DECOMPRESS, true},
        {ICTYPE_VIDEO, Code("mjpg"), Code("MJPG"), 24, ICMODE_DECOMPRESS, true},
        {ICTYPE_VIDEO, Code("xvid"), Code("XVID"), 24, ICMODE_DECOMPRESS, true},
        {ICTYPE_VIDEO, Code("h264"), Code("H264"), 24, ICMODE_FASTDECOMPRESS, true},
        {ICTYPE_VIDEO, Code("DIB "), BI_RGB, 8, ICMODE_DECOMPRESS, true},
        {ICTYPE_VIDEO, 0, BI_RGB, 24, ICMODE_DECOMPRESS, true},
        {ICTYPE_VIDEO, 0, BI_RLE8, 8, ICMODE_DECOMPRESS, true},
        // The handler alone is enough when the compression names no codec.
        {ICTYPE_VIDEO, Code("cvid"), Code("wxyz"), 24, ICMODE_DECOMPRESS, true},
        {Code("VIDC"), Code("cvid"), Code("cvid"), 24, ICMODE_DECOMPRESS, true},
        {ICTYPE_VIDEO, Code("abcd"), Code("wxyz"), 24, ICMODE_DECOMPRESS, false},
        {ICTYPE_VIDEO, 0, Code("wxyz"), 24, ICMODE_DECOMPRESS, false},
        {streamtypeVIDEO, Code("cvid"), Code("cvid"), 24, ICMODE_DECOMPRESS, false},
        {ICTYPE_AUDIO, Code("cvid"), Code("cvid"), 24, ICMODE_DECOMPRESS, false},
        {ICTYPE_VIDEO, Code("cvid"), Code("cvid"), 24, ICMODE_COMPRESS, false},
        {ICTYPE_VIDEO, Code("cvid"), Code("cvid"), 24, ICMODE_QUERY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << "type " << c.type << " handler " << c.handler << " compression "
                     << c.compression << std::dec << " mode " << c.mode);
        Format in = InputFormat(32, 16, c.bits, c.compression, c.bits <= 8 ? 256 : 0);
        Format out = OutputFormat(*in.header());
        HIC hic = ICLocate(c.type, c.handler, in.header(), out.header(), c.mode);
        EXPECT_EQ(hic != nullptr, c.found);
        if (hic) {
            EXPECT_EQ(ICClose(hic), ICERR_OK);
        }
    }
}

TEST_F(Vcm, AcceptsOnlyEightBitBottomUpOutputOfTheInputsSize) {
    struct Case {
        const char* what;
        WORD bits;
        DWORD compression;
        LONG width;
        LONG height;
        bool found;
    };
    const Case cases[] = {
        {"8-bit BI_RGB bottom-up", 8, BI_RGB, 64, 48, true},
        {"16 bits", 16, BI_RGB, 64, 48, false},
        {"24 bits", 24, BI_RGB, 64, 48, false},
        {"run-length", 8, BI_RLE8, 64, 48, false},
        {"top-down", 8, BI_RGB, 64, -48, false},
        {"narrower", 8, BI_RGB, 63, 48, false},
        {"taller", 8, BI_RGB, 64, 49, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Format in = InputFormat(64, 48, 24, Code("cvid"), 0);
        Format out = OutputFormat(*in.header());
        out.header()->biBitCount = c.bits;
        out.header()->biCompression = c.compression;
        out.header()->biWidth = c.width;
        out.header()->biHeight = c.height;
        HIC hic = ICLocate(ICTYPE_VIDEO, Code("cvid"), in.header(), out.header(), ICMODE_DECOMPRESS);
        EXPECT_EQ(hic != nullptr, c.found);
        if (hic) ICClose(hic);
    }
}

TEST_F(Vcm, RefusesDamagedInputFormats) {
    struct Case {
        const char* what;
        DWORD size;
        LONG width;
        LONG height;
        DWORD compression;
    };
    const Case cases[] = {
        {"short header", 39, 32, 16, Code("cvid")},
        {"no width", 40, 0, 16, Code("cvid")},
        {"negative width", 40, -32, 16, Code("cvid")},
        {"no height", 40, 32, 0, Code("cvid")},
        {"compressed rows top-down", 40, 32, -16, Code("cvid")},
        {"codec bytes past any sense", 40 + (2u << 20), 32, 16, Code("cvid")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Format in = InputFormat(32, 16, 24, c.compression, 0);
        in.header()->biSize = c.size;
        in.header()->biWidth = c.width;
        in.header()->biHeight = c.height;
        EXPECT_EQ(ICLocate(ICTYPE_VIDEO, Code("cvid"), in.header(), nullptr, ICMODE_DECOMPRESS), nullptr);
    }
}

// Raw 8-bit DIB rows come out index for index at every row padding, whatever
// handler the stream names for raw data (1 is what some writers store).
TEST_F(Vcm, RawEightBitRowsKeepTheirIndicesAtEveryPadding) {
    for (DWORD handler : {DWORD(0), Code("DIB "), DWORD(1)}) {
        for (LONG width : {1, 3, 318, 319, 321, 322}) {
            SCOPED_TRACE(::testing::Message() << "handler " << handler << " width " << width);
            const LONG height = 5;
            Format in = InputFormat(width, height, 8, BI_RGB, 256);
            Format out = OutputFormat(*in.header());
            HIC hic = ICLocate(ICTYPE_VIDEO, handler, in.header(), out.header(), ICMODE_DECOMPRESS);
            ASSERT_NE(hic, nullptr);
            // Bottom-up rows, each padded with 0xEE bytes that must not show.
            std::vector<uint8_t> frame(Stride(width) * height, 0xEE);
            for (LONG row = 0; row < height; row++)
                for (LONG x = 0; x < width; x++) frame[row * Stride(width) + x] = uint8_t(x * 7 + row * 31);
            std::vector<uint8_t> bits(Stride(width) * height, 0);
            ASSERT_EQ(vcm::DecompressBytes(hic, 0, in.header(), frame.data(), (LONG)frame.size(),
                                           out.header(), bits.data()),
                      (DWORD)ICERR_OK);
            for (LONG row = 0; row < height; row++)
                ASSERT_EQ(
                    memcmp(bits.data() + row * Stride(width), frame.data() + row * Stride(width), width), 0)
                    << "row " << row;
            ASSERT_EQ(ICSendMessage(hic, ICM_DECOMPRESS_GET_PALETTE, (DWORD_PTR)in.header(),
                                    (DWORD_PTR)out.header()),
                      ICERR_OK);
            EXPECT_EQ(memcmp(out.table(), in.table(), 1024), 0) << "the source's colours";
            ICClose(hic);
        }
    }
}

// Run-length frames (BI_RLE8): a key frame, then a delta frame that only
// moves and paints a few pixels; everything else stays from the key frame.
TEST_F(Vcm, RunLengthFramesBuildOnThePreviousPicture) {
    const LONG width = 6, height = 3;
    Format in = InputFormat(width, height, 8, BI_RLE8, 16);
    Format out = OutputFormat(*in.header());
    // A handler that names another codec does not win over the compression.
    HIC hic = ICLocate(ICTYPE_VIDEO, Code("cvid"), in.header(), out.header(), ICMODE_DECOMPRESS);
    ASSERT_NE(hic, nullptr);
    const std::vector<uint8_t> key = {
        6, 1,              // bottom row: six pixels of index 1
        0, 0,              // end of line
        0, 4, 2, 3, 4, 5,  // middle row: absolute run 2 3 4 5
        2, 9,              //             two pixels of 9
        0, 0,              // end of line
        3, 7, 3, 8,        // top row: 7 7 7 8 8 8
        0, 1,              // end of picture
    };
    const std::vector<uint8_t> delta = {
        0, 2,  2, 1,  // move right 2 and up 1: middle row, x = 2
        2, 12,        // two pixels of 12
        0, 1,         // end of picture
    };
    const uint8_t afterKey[3][6] = {{1, 1, 1, 1, 1, 1}, {2, 3, 4, 5, 9, 9}, {7, 7, 7, 8, 8, 8}};
    const uint8_t afterDelta[3][6] = {{1, 1, 1, 1, 1, 1}, {2, 3, 12, 12, 9, 9}, {7, 7, 7, 8, 8, 8}};
    std::vector<uint8_t> bits(Stride(width) * height, 0xAA);
    ASSERT_EQ(
        vcm::DecompressBytes(hic, 0, in.header(), key.data(), (LONG)key.size(), out.header(), bits.data()),
        (DWORD)ICERR_OK);
    for (int row = 0; row < height; row++)
        EXPECT_EQ(memcmp(bits.data() + row * Stride(width), afterKey[row], width), 0)
            << "key frame row " << row;
    ASSERT_EQ(vcm::DecompressBytes(hic, 0, in.header(), delta.data(), (LONG)delta.size(), out.header(),
                                   bits.data()),
              (DWORD)ICERR_OK);
    for (int row = 0; row < height; row++)
        EXPECT_EQ(memcmp(bits.data() + row * Stride(width), afterDelta[row], width), 0)
            << "delta frame row " << row;
    ICClose(hic);
}

// ICDecompress hands the decoder only the bytes that the file library's last
// read put into the buffer; the rest of the buffer must not be decoded.
TEST_F(Vcm, DecodesOnlyTheBytesTheLastReadDelivered) {
    const LONG width = 8, height = 2;
    Format in = InputFormat(width, height, 8, BI_RLE8, 16);
    in.header()->biSizeImage = 64;  // what a decompressor would take without the read's count
    Format out = OutputFormat(*in.header());
    // The bottom row of index 3 and half the top row, with no end-of-picture
    // code; after them, stale bytes of an earlier frame that would paint the
    // rest of the top row with index 9 if they were decoded.
    std::vector<uint8_t> buffer = {8, 3, 0, 0, 4, 3};
    const size_t frameBytes = buffer.size();
    buffer.resize(64, 0);
    const uint8_t stale[] = {4, 9, 0, 1};
    memcpy(buffer.data() + frameBytes, stale, sizeof stale);

    for (bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "with the read's count" : "without it");
        HIC hic = ICLocate(ICTYPE_VIDEO, 0, in.header(), out.header(), ICMODE_DECOMPRESS);
        ASSERT_NE(hic, nullptr);
        std::vector<uint8_t> copy = buffer;  // a fresh address each round
        if (recorded) avifile::RecordReadInto(copy.data(), frameBytes);
        std::vector<uint8_t> bits(Stride(width) * height, 0);
        EXPECT_EQ(ICDecompress(hic, 0, in.header(), copy.data(), out.header(), bits.data()), (DWORD)ICERR_OK);
        int nines = 0;
        for (uint8_t b : bits) nines += b == 9;
        if (recorded)
            EXPECT_EQ(nines, 0) << "bytes past the frame were decoded";
        else
            EXPECT_GT(nines, 0) << "the whole image size should have been decoded";
        ICClose(hic);
    }
}

// Dropped frames (no bytes) leave the last picture in place.
// A stream's palette changes go to the decoder with the frames they belong
// to, in whatever order the frames are read: the picture keeps its indices
// and the output table takes that frame's colours on its ICDecompress.
TEST_F(Vcm, PaletteChangesOfTheStreamComeWithTheirFrames) {
    using namespace avi_writer;
    File file;
    Stream video = VideoStream(0, 4, 2, 15, 1);
    video.format = VideoFormat(4, 2, 8, BI_RGB, 256);  // a grey ramp
    file.streams.push_back(video);
    const int frames = 6;
    for (int k = 0; k < frames; k++) {
        if (k == 2) file.movi.push_back(PaletteChangeChunk(0, PaletteChange(5, 1, {0x102030})));
        if (k == 4) {
            std::vector<uint32_t> all;
            for (uint32_t i = 0; i < 256; i++) all.push_back(0x800000 | i);
            file.movi.push_back(PaletteChangeChunk(0, PaletteChange(0, 0, all)));
        }
        file.movi.push_back(Chunk(ChunkId(0, "db"), std::vector<uint8_t>(8, 5)));
    }
    // Entry 5 of frame k: grey, then the first change, then the second.
    auto entry5 = [](int k) -> RGBQUAD {
        if (k >= 4) return {5, 0, 0x80, 0};
        if (k >= 2) return {0x30, 0x20, 0x10, 0};
        return {5, 5, 5, 0};
    };
    std::string path = testing_support::MakeTempDir("vcm") + "/palette.avi";
    ASSERT_TRUE(WriteFile(file, path));

    AVIFileInit();
    PAVISTREAM stream = nullptr;
    ASSERT_EQ(AVIStreamOpenFromFileA(&stream, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr), AVIERR_OK);
    Format in;
    in.bytes.assign(40 + 1024 + 1024, 0);
    LONG formatSize = 40 + 1024;
    ASSERT_EQ(AVIStreamReadFormat(stream, 0, in.header(), &formatSize), AVIERR_OK);
    Format out = OutputFormat(*in.header());
    HIC hic = ICLocate(ICTYPE_VIDEO, 0, in.header(), out.header(), ICMODE_DECOMPRESS);
    ASSERT_NE(hic, nullptr);
    ASSERT_EQ(ICSendMessage(hic, ICM_DECOMPRESS_GET_PALETTE, (DWORD_PTR)in.header(), (DWORD_PTR)out.header()),
              (LRESULT)ICERR_OK);
    std::vector<uint8_t> compressed(64), bits(Stride(4) * 2, 0xEE);
    for (int k : {0, 1, 2, 3, 4, 5, 3, 1, 4, 0, 2, 2, 5}) {
        SCOPED_TRACE("frame " + std::to_string(k));
        ASSERT_EQ(AVIStreamRead(stream, k, 1, compressed.data(), (LONG)compressed.size(), nullptr, nullptr),
                  AVIERR_OK);
        ASSERT_EQ(ICDecompress(hic, 0, in.header(), compressed.data(), out.header(), bits.data()),
                  (DWORD)ICERR_OK);
        EXPECT_EQ(bits, std::vector<uint8_t>(8, 5)) << "the indices changed";
        RGBQUAD got = out.table()[5], want = entry5(k);
        EXPECT_EQ(got.rgbRed, want.rgbRed);
        EXPECT_EQ(got.rgbGreen, want.rgbGreen);
        EXPECT_EQ(got.rgbBlue, want.rgbBlue);
        EXPECT_EQ(out.table()[200].rgbRed, k >= 4 ? 0x80 : 200) << "another entry";
    }
    EXPECT_EQ(ICClose(hic), ICERR_OK);
    // The decompressor held the stream until it was closed.
    EXPECT_EQ(AVIStreamRelease(stream), 0u);
    AVIFileExit();
}

TEST_F(Vcm, EmptyFramesLeaveThePicture) {
    const LONG width = 4, height = 2;
    Format in = InputFormat(width, height, 8, BI_RGB, 256);
    Format out = OutputFormat(*in.header());
    HIC hic = ICLocate(ICTYPE_VIDEO, 0, in.header(), out.header(), ICMODE_DECOMPRESS);
    ASSERT_NE(hic, nullptr);
    std::vector<uint8_t> frame = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> bits(8, 0);
    ASSERT_EQ(vcm::DecompressBytes(hic, 0, in.header(), frame.data(), 8, out.header(), bits.data()),
              (DWORD)ICERR_OK);
    EXPECT_EQ(bits, frame);
    std::vector<uint8_t> other = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(vcm::DecompressBytes(hic, 0, in.header(), other.data(), 0, out.header(), bits.data()),
              (DWORD)ICERR_DONTDRAW);
    EXPECT_EQ(vcm::DecompressBytes(hic, ICDECOMPRESS_NULLFRAME, in.header(), other.data(), 8, out.header(),
                                   bits.data()),
              (DWORD)ICERR_DONTDRAW);
    EXPECT_EQ(bits, frame);
    // And decoding goes on afterwards.
    EXPECT_EQ(vcm::DecompressBytes(hic, 0, in.header(), other.data(), 8, out.header(), bits.data()),
              (DWORD)ICERR_OK);
    EXPECT_EQ(bits, other);
    ICClose(hic);
}

// True-colour pictures are dithered onto one fixed palette: an exact palette
// colour stays itself, any other colour lands on the palette colours next to
// it, the pattern depends only on the position (the same picture gives the
// same pixels every frame), and GET_PALETTE writes that palette.
TEST_F(Vcm, TrueColourPicturesAreDitheredOntoTheFixedPalette) {
    const LONG width = 19, height = 9;  // odd sizes: padded rows, part of a dither cell
    Format in = InputFormat(width, height, 24, BI_RGB, 0);
    Format out = OutputFormat(*in.header());
    HIC hic = ICLocate(ICTYPE_VIDEO, 0, in.header(), out.header(), ICMODE_DECOMPRESS);
    ASSERT_NE(hic, nullptr);
    ASSERT_EQ(ICSendMessage(hic, ICM_DECOMPRESS_GET_PALETTE, (DWORD_PTR)in.header(), (DWORD_PTR)out.header()),
              ICERR_OK);
    std::set<uint32_t> distinct;
    for (int i = 0; i < 256; i++) {
        const RGBQUAD& q = out.table()[i];
        EXPECT_EQ(q.rgbReserved, 0);
        distinct.insert(q.rgbRed << 16 | q.rgbGreen << 8 | q.rgbBlue);
    }
    EXPECT_GE(distinct.size(), 250u) << "the palette wastes entries";
    EXPECT_TRUE(distinct.count(0x000000) && distinct.count(0xffffff)) << "black and white are exact";

    struct Case {
        BYTE r, g, b;
    };
    // Pure colours, greys, and colours between the levels.
    const Case cases[] = {{0, 0, 0},       {255, 255, 255}, {255, 0, 0},    {0, 255, 0},    {0, 0, 255},
                          {128, 128, 128}, {25, 21, 25},    {200, 100, 50}, {10, 250, 130}, {77, 77, 200}};
    // Palette levels are 255/5 apart for red and blue and 255/6 for green.
    const double steps[3] = {51.0, 42.5, 51.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "colour " << int(c.r) << "," << int(c.g) << "," << int(c.b));
        DWORD rowBytes = ((width * 3 + 3) / 4) * 4;
        std::vector<uint8_t> frame(rowBytes * height, 0);
        for (LONG y = 0; y < height; y++)
            for (LONG x = 0; x < width; x++) {
                frame[y * rowBytes + 3 * x] = c.b;
                frame[y * rowBytes + 3 * x + 1] = c.g;
                frame[y * rowBytes + 3 * x + 2] = c.r;
            }
        std::vector<uint8_t> first(Stride(width) * height, 0), second(Stride(width) * height, 0);
        ASSERT_EQ(vcm::DecompressBytes(hic, 0, in.header(), frame.data(), (LONG)frame.size(), out.header(),
                                       first.data()),
                  (DWORD)ICERR_OK);
        ASSERT_EQ(vcm::DecompressBytes(hic, 0, in.header(), frame.data(), (LONG)frame.size(), out.header(),
                                       second.data()),
                  (DWORD)ICERR_OK);
        EXPECT_EQ(first, second) << "the dither moved between frames";
        double sum[3] = {0, 0, 0};
        for (LONG y = 0; y < height; y++)
            for (LONG x = 0; x < width; x++) {
                const RGBQUAD& q = out.table()[first[y * Stride(width) + x]];
                const int got[3] = {q.rgbRed, q.rgbGreen, q.rgbBlue};
                const int want[3] = {c.r, c.g, c.b};
                for (int ch = 0; ch < 3; ch++) {
                    // Never further than one level away from the true value.
                    ASSERT_LT(abs(got[ch] - want[ch]), steps[ch])
                        << "pixel " << x << "," << y << " channel " << ch;
                    sum[ch] += got[ch];
                }
            }
        if ((c.r == 0 || c.r == 255) && (c.g == 0 || c.g == 255) && (c.b == 0 || c.b == 255)) {
            EXPECT_EQ(sum[0], c.r * double(width * height));
            EXPECT_EQ(sum[1], c.g * double(width * height));
            EXPECT_EQ(sum[2], c.b * double(width * height));
        }
    }
    ICClose(hic);
}

// A value halfway between two palette levels is dithered: both levels show,
// in a pattern that repeats every 8 pixels.
TEST_F(Vcm, HalfwayColoursMixTheNeighbouringLevels) {
    const LONG width = 16, height = 16;
    Format in = InputFormat(width, height, 24, BI_RGB, 0);
    Format out = OutputFormat(*in.header());
    HIC hic = ICLocate(ICTYPE_VIDEO, 0, in.header(), out.header(), ICMODE_DECOMPRESS);
    ASSERT_NE(hic, nullptr);
    ICSendMessage(hic, ICM_DECOMPRESS_GET_PALETTE, (DWORD_PTR)in.header(), (DWORD_PTR)out.header());
    std::vector<uint8_t> frame(width * 3 * height, 0);
    // Red halfway between the levels 102 and 153; no green or blue.
    for (size_t i = 0; i < frame.size(); i += 3) frame[i + 2] = 127;
    std::vector<uint8_t> bits(width * height, 0);
    ASSERT_EQ(vcm::DecompressBytes(hic, 0, in.header(), frame.data(), (LONG)frame.size(), out.header(),
                                   bits.data()),
              (DWORD)ICERR_OK);
    std::set<int> reds;
    for (uint8_t index : bits) reds.insert(out.table()[index].rgbRed);
    EXPECT_EQ(reds, (std::set<int>{102, 153}));
    for (LONG y = 0; y < height; y++)
        for (LONG x = 0; x < 8; x++) {
            EXPECT_EQ(bits[y * width + x], bits[y * width + x + 8]);
            if (y < 8) {
                EXPECT_EQ(bits[y * width + x], bits[(y + 8) * width + x]);
            }
        }
    ICClose(hic);
}

// The pattern depends only on the position in the 8 x 8 matrix and the
// colour: for every value of every channel of 24- and 16-bit pixels, a flat
// picture repeats every 8 pixels across its whole width, whether a pixel is
// done in a group of sixteen or on its own at the end of a row (24 = 16 + 8).
TEST_F(Vcm, TheDitherDependsOnlyOnPositionAndColour) {
    const LONG width = 24, height = 8;
    const double steps[3] = {51.0, 42.5, 51.0};  // red, green, blue
    for (WORD bits : {WORD(24), WORD(16)}) {
        Format in = InputFormat(width, height, bits, BI_RGB, 0);
        Format out = OutputFormat(*in.header());
        HIC hic = ICLocate(ICTYPE_VIDEO, 0, in.header(), out.header(), ICMODE_DECOMPRESS);
        ASSERT_NE(hic, nullptr);
        ICSendMessage(hic, ICM_DECOMPRESS_GET_PALETTE, (DWORD_PTR)in.header(), (DWORD_PTR)out.header());
        // 24 bits: every 8-bit value; 16 bits (x1r5g5b5): every 5-bit value.
        const int values = bits == 24 ? 256 : 32;
        for (int channel = 0; channel < 3; channel++) {
            for (int value = 0; value < values; value++) {
                const int bytesPerPixel = bits / 8;
                std::vector<uint8_t> frame(width * bytesPerPixel * height, 0);
                int expected = value;
                for (size_t i = 0; i < frame.size(); i += bytesPerPixel) {
                    if (bits == 24) {
                        frame[i + 2 - channel] = uint8_t(value);  // BGR order
                    } else {
                        uint16_t pixel = uint16_t(value << (10 - 5 * channel));
                        frame[i] = uint8_t(pixel);
                        frame[i + 1] = uint8_t(pixel >> 8);
                    }
                }
                if (bits == 16) expected = (value << 3) | (value >> 2);
                std::vector<uint8_t> picture(width * height, 0);
                ASSERT_EQ(vcm::DecompressBytes(hic, 0, in.header(), frame.data(), (LONG)frame.size(),
                                               out.header(), picture.data()),
                          (DWORD)ICERR_OK);
                for (LONG y = 0; y < height; y++)
                    for (LONG x = 0; x < width; x++) {
                        SCOPED_TRACE(::testing::Message() << bits << " bits, channel " << channel << " value "
                                                          << value << " at " << x << "," << y);
                        const RGBQUAD& q = out.table()[picture[y * width + x]];
                        const int got[3] = {q.rgbRed, q.rgbGreen, q.rgbBlue};
                        ASSERT_LT(abs(got[channel] - expected), steps[channel]);
                        if (x >= 8) {
                            ASSERT_EQ(picture[y * width + x], picture[y * width + x - 8]);
                        }
                    }
            }
        }
        ICClose(hic);
    }
}

// Decoding allocates nothing per frame: the decompressor's copy of the
// frame's bytes is reused, and replaced only by a frame larger than any
// before it.
TEST_F(Vcm, KeepsItsFrameBufferFromFrameToFrame) {
    const LONG width = 40, height = 30;
    Format in = InputFormat(width, height, 24, BI_RGB, 0);
    Format out = OutputFormat(*in.header());
    HIC hic = ICLocate(ICTYPE_VIDEO, 0, in.header(), out.header(), ICMODE_DECOMPRESS);
    ASSERT_NE(hic, nullptr);
    std::vector<uint8_t> frame(width * 3 * height + 5000, 7);  // room for one oversized frame
    std::vector<uint8_t> bits(Stride(width) * height);
    const LONG frameBytes = width * 3 * height;
    ASSERT_EQ(vcm::DecompressBytes(hic, 0, in.header(), frame.data(), frameBytes, out.header(), bits.data()),
              (DWORD)ICERR_OK);
    const uint8_t* buffer = hic->packetBuffer->data;
    for (int k = 0; k < 20; k++) {
        frame[k] = uint8_t(k);
        ASSERT_EQ(
            vcm::DecompressBytes(hic, 0, in.header(), frame.data(), frameBytes, out.header(), bits.data()),
            (DWORD)ICERR_OK);
        ASSERT_EQ(hic->packetBuffer->data, buffer) << "frame " << k;
    }
    // Raw frames longer than the picture are still decoded (the rest is
    // ignored); the buffer grows once for them and stays.
    EXPECT_EQ(vcm::DecompressBytes(hic, 0, in.header(), frame.data(), (LONG)frame.size(), out.header(),
                                   bits.data()),
              (DWORD)ICERR_OK);
    const uint8_t* grown = hic->packetBuffer->data;
    EXPECT_GE(hic->packetBuffer->size, frame.size());
    EXPECT_EQ(vcm::DecompressBytes(hic, 0, in.header(), frame.data(), frameBytes, out.header(), bits.data()),
              (DWORD)ICERR_OK);
    EXPECT_EQ(hic->packetBuffer->data, grown);
    ICClose(hic);
}

TEST_F(Vcm, AnswersOnlyThePaletteAndEndMessages) {
    Format in = InputFormat(16, 16, 24, Code("cvid"), 0);
    Format out = OutputFormat(*in.header());
    HIC hic = ICLocate(ICTYPE_VIDEO, Code("cvid"), in.header(), out.header(), ICMODE_DECOMPRESS);
    ASSERT_NE(hic, nullptr);
    for (UINT message : {UINT(ICM_DECOMPRESS_BEGIN), UINT(ICM_DECOMPRESS_QUERY),
                         UINT(ICM_DECOMPRESS_GET_FORMAT), UINT(ICM_DECOMPRESS), UINT(ICM_USER), UINT(0)}) {
        EXPECT_EQ(ICSendMessage(hic, message, (DWORD_PTR)in.header(), (DWORD_PTR)out.header()),
                  ICERR_UNSUPPORTED)
            << "message " << std::hex << message;
    }
    EXPECT_EQ(ICSendMessage(hic, ICM_DECOMPRESS_GET_PALETTE, (DWORD_PTR)in.header(), 0), ICERR_BADPARAM);
    EXPECT_EQ(ICSendMessage(hic, ICM_DECOMPRESS_END, 0, 0), ICERR_OK);
    EXPECT_EQ(ICClose(hic), ICERR_OK);
    EXPECT_EQ(ICSendMessage(nullptr, ICM_DECOMPRESS_END, 0, 0), ICERR_BADHANDLE);
    EXPECT_EQ(ICClose(nullptr), ICERR_BADHANDLE);
    std::vector<uint8_t> bits(256);
    EXPECT_EQ(ICDecompress(nullptr, 0, in.header(), bits.data(), out.header(), bits.data()),
              (DWORD)ICERR_BADHANDLE);
}

}  // namespace
