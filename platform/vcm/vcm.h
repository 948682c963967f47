// The compression manager's private header: the decompressor object behind an
// HIC, and the calls the area's files share. The installed decompressors are
// libavcodec's video decoders; a decompressor turns one stream's frames into
// 8-bit palettised, bottom-up DIB rows.
//
// Contract with the caller (as the platform's own drivers have it):
// - ICLocate reads the input format's 40-byte header and the codec bytes up to
//   its biSize; the colour table after biSize is read later, by
//   ICM_DECOMPRESS_GET_PALETTE or the first ICDecompress, so the block must
//   hold the whole table by then (biClrUsed entries, or 2^biBitCount for 8
//   bits and fewer).
// - ICM_DECOMPRESS_GET_PALETTE writes 256 RGBQUADs 40 bytes into the output
//   format, so that block must have room for them. A decoder that brings
//   colours of its own (in the stream rather than the format) updates that same
//   table again on the ICDecompress that delivers them.
// - ICLocate with a format block that AVIStreamReadFormat filled keeps a
//   reference to that stream until ICClose. ICDecompress of a buffer that the
//   stream's latest AVIStreamRead filled then writes that frame's own picture
//   in display order, reading ahead what the decoder needs (readahead.cpp);
//   any other buffer is decoded as handed in.
// - True-colour and grey pictures are dithered onto a palette made for the
//   file when the input format block is the one AVIStreamReadFormat filled:
//   ICLocate (or, failing that, the first GET_PALETTE) samples that stream
//   with a decoder of its own. Other blocks get the fixed palette.
// - One decompressor is used by one thread at a time.
#pragma once

#include <vfw.h>
#include <windows.h>

#include <stdint.h>

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace vcm {
// Pictures a decoder may hold back in display order (H.264 allows 16), and
// the one being shown.
constexpr int kHeldPictures = 17;
struct FilePalette;
}  // namespace vcm

struct HIC__ {
    AVCodecID codecId;  // the installed decoder, for the trace
    AVCodecContext* context;
    AVPacket* packet;
    AVFrame* frame;
    AVBufferRef* packetBuffer;  // our copy of the frame's bytes, padded as libavcodec requires
    LONG width;                 // picture size of the formats, in pixels (height positive)
    LONG height;
    DWORD outputStride;  // DIB row length of the 8-bit output: width rounded up to 4 bytes
    // Whether the pixels handed out are the source's own palette indices (as
    // opposed to the fixed palette). Guessed at ICLocate, settled by the first
    // decoded picture.
    bool palettised;
    bool sourceColoursKnown;      // sourceColours has been taken from the input format
    uint32_t sourceColours[256];  // the source's colour table, as libavcodec's 0xAARRGGBB
    // The colours the decoder has been given with a packet (none before the
    // first), and the stream's palette serial they were (avifile::PaletteAt).
    bool paletteSent;
    int sentSerial;
    uint32_t sentColours[256];
    uint32_t decoderColours[256];  // the colours of the last PAL8 picture
    bool decoderColoursKnown;
    // The output format whose colour table GET_PALETTE filled last, kept up to
    // date when the decoder's own colours change.
    BITMAPINFOHEADER* paletteTable;
    // True-colour pictures in a pixel format the dither does not read itself
    // are converted by `scaler` to packed BGR24 in `rgb` first.
    SwsContext* scaler;
    uint8_t* rgb;
    int rgbStride;

    // ---- Reading ahead (readahead.cpp), for a decompressor whose input
    // format the file library copied from a stream. Frames are that stream's
    // sample numbers.
    PAVISTREAM source;            // a reference to the stream, or null: frames are decoded as handed in
    LONG sourceStart, sourceEnd;  // its samples, [start, end)
    LONG packetCapacity;          // bytes packetBuffer holds besides its padding
    LONG nextSample;              // the next sample to feed the decoder; -1: not positioned
    LONG nextFrame;               // the frame the decoder's next picture shows
    // The latest frame whose picture was let go; a frame after it that is
    // before nextFrame and not held has no picture.
    LONG lastPassed;
    bool drained;  // the decoder was told the stream ended and gave every picture
    // The stream packs pairs of pictures into one packet (MPEG-4 packed
    // B-frames): the decoder keeps a picture back until the next packet.
    bool packedPairs;
    // Packets fed that will each give one picture, and pictures given so far.
    long long picturesOwed, picturesGiven;
    // How many pictures the decoder said it holds back when it gave its
    // last picture; -1 before the first.
    int delayOfLast;
    // Frames that have no picture (an empty chunk, a refused or swallowed
    // packet) follow the picture given as number `after`: `count` of them.
    struct Gap {
        long long after;
        LONG count;
    } gaps[vcm::kHeldPictures + 1];
    int gapCount;
    // Pictures given by the decoder and not yet passed, in display order.
    AVFrame* held[vcm::kHeldPictures];
    LONG heldFrame[vcm::kHeldPictures];
    int heldCount;
    // The palette made for the file's own colours, with the tables its
    // dither looks up; null while the fixed palette is used (palettised
    // sources, or no pictures of the file to sample).
    vcm::FilePalette* filePalette;
    // The picture last dithered onto filePalette, held from when the
    // decoder side lets it go until the next is dithered: the next picture
    // is compared with it (see LetGo).
    AVFrame* dithered;
    bool fileSampled;  // the file's pictures have been sampled for filePalette (or could not be)
};

namespace vcm {

// The frame bytes are known: the core of ICDecompress, which finds `size`
// from the file library (see decompress.cpp) and calls this. Returns
// ICERR_OK when a picture was written, ICERR_DONTDRAW when `bits` keeps its
// last picture (an empty frame, or a decoder holding frames back), an
// ICERR_ error otherwise.
// The checks every ICDecompress makes before it decodes (an injected fault,
// the handle, the buffers, the located output format), and the source's
// colours taken on the first call. ICERR_OK, or the call's result.
DWORD CheckDecompress(HIC decompressor, const BITMAPINFOHEADER* format, const void* data, LONG size,
                      const BITMAPINFOHEADER* outputFormat, void* bits);
DWORD DecompressBytes(HIC decompressor, DWORD flags, const BITMAPINFOHEADER* format, const void* data,
                      LONG size, const BITMAPINFOHEADER* outputFormat, void* bits);

// Builds the packet of one frame, sample `sample` of the stream (-1 when
// unknown), from its bytes into decompressor->packet: our padded copy (no
// copy when `data` is already packetBuffer's), with the side data the decoder
// needs. Every packet fed to the decoder is built here.
bool FillPacket(HIC decompressor, LONG sample, const void* data, LONG size);
// Lets go of a decoded picture; the one last dithered onto the file's
// palette is kept in decompressor->dithered instead. Every picture the
// decoder gave goes this way.
void LetGo(HIC decompressor, AVFrame* picture);
// Writes one decoded picture into the output rows, and keeps the colour
// table that GET_PALETTE filled in step with the pixels.
bool WritePicture(HIC decompressor, const AVFrame* frame, BITMAPINFOHEADER* output, uint8_t* bits);

// ---- readahead.cpp: decoding a stream's frames in display order
// Takes over the reference `stream` as the source of the
// decompressor's frames; false when the buffers can't be had.
bool OpenReadAhead(HIC decompressor, PAVISTREAM stream);
// Releases the source and the held pictures.
void CloseReadAhead(HIC decompressor);
// Forgets where the decoder stands; the next frame asked for restarts it.
void ResetReadAhead(HIC decompressor);
// ICDecompress for sample `sample` of the source, whose bytes the caller has
// in `data`: writes the picture of that frame (in display order) into `bits`,
// reading ahead as many of the source's samples as the decoder needs first.
DWORD DecompressFrame(HIC decompressor, DWORD flags, const BITMAPINFOHEADER* format, LONG sample,
                      const void* data, LONG size, const BITMAPINFOHEADER* outputFormat, void* bits);

// ---- locate.cpp
// A decoder of `id` opened for the stream of `input`, as ICLocate opens
// its own; null when it can't be.
AVCodecContext* OpenCodecContext(AVCodecID id, const BITMAPINFOHEADER* input);

// ---- palette_sample.cpp
// Makes d->filePalette for a true-colour or grey source from pictures
// sampled across the stream that `input` was read from, once; nothing when
// the source is palettised or its stream is not known.
void MakePaletteForFile(HIC d, const BITMAPINFOHEADER* input);
// The same from a given stream, whose format is `input`; false (and no
// palette) when no true-colour picture could be decoded from it.
bool SampleStream(HIC d, PAVISTREAM stream, const BITMAPINFOHEADER* input);

// The source's colour table from `format` (biClrUsed entries, or 2^biBitCount
// for 8 bits and fewer) into decompressor->sourceColours.
void TakeSourceColours(HIC decompressor, const BITMAPINFOHEADER* format);

// The classic 8 x 8 ordered-dither (Bayer) matrix: thresholds 0..63 spread so
// that every 2 x 2, 4 x 4 and 8 x 8 block covers its range evenly. Both
// dithers, onto the fixed palette and onto a file's, use it.
inline constexpr uint8_t kBayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
};

// ---- dither.cpp: the fixed palette of true-colour sources
// Levels spread evenly over 0..255 per channel, black and white included;
// the colour of levels (r, g, b) is entry (r * kGreenLevels + g) * kBlueLevels + b.
constexpr int kRedLevels = 6;
constexpr int kGreenLevels = 7;  // the eye is most sensitive to green, so it gets the extra level
constexpr int kBlueLevels = 6;
constexpr int kPaletteColours = kRedLevels * kGreenLevels * kBlueLevels;  // 252; the rest are black

// The fixed palette as a DIB colour table.
void FixedPalette(RGBQUAD table[256]);
// Dithers `width` packed 24-bit pixels of picture line `y` (blue first, or
// red first) into palette indices.
void DitherRow(const uint8_t* pixels, int width, int y, bool redFirst, uint8_t* out);
// The same for 16-bit pixels of 5 bits each (x1r5g5b5, little-endian).
void DitherRow555(const uint8_t* pixels, int width, int y, uint8_t* out);
// Converts and dithers a whole planar YUV picture with half-width chroma (Y,
// U, V planes, top-down; chroma of half height too unless chromaPerLine)
// into bottom-up rows of palette indices, in one pass; the same palette and
// dither as DitherRow. Studio or full range, BT.601 or BT.709 colours.
bool DitherYuv(const uint8_t* const planes[3], const int strides[3], int width, int height,
               bool chromaPerLine, bool fullRange, bool bt709, uint8_t* bits, int bitsStride);

// ITU-R BT.601 or BT.709 colours, studio (16..235) or full range.
struct YuvMatrix {
    double y, yOffset;      // luma scale and black level
    double rv, gu, gv, bu;  // chroma weights, R = Y' + rv V, G = Y' - gu U - gv V, B = Y' + bu U
};
const YuvMatrix& YuvMatrixOf(bool fullRange, bool bt709);

// ---- palette_build.cpp: a palette made from the pictures of one file
// Colours are counted in cells of 5 bits a channel, with their sums, so a
// cell's colour is the mean of what fell into it. Every pixel is counted: a
// colour of single pixels (a star, a line of text) still gets its entry.
constexpr int kCountCells = 1 << 15;
constexpr int kCountedEvery = 1;
struct ColourCount {
    uint32_t pixels[kCountCells];
    uint64_t sum[kCountCells][3];
    uint64_t total;                // pixels counted
    uint64_t colourful;            // of them, the ones that are not grey
    uint64_t packed[kCountCells];  // CountColours' own, all zero between calls
};
// Counts a picture of packed 24-bit pixels, red first.
void CountColours(ColourCount* count, const uint8_t* rgb, int stride, int width, int height);
// The palette for the counted colours: entry 0 black, the rest where the
// colours are (k-means in RGB), or the 256 grey levels when every counted
// pixel was grey.
void BuildPalette(const ColourCount& count, RGBQUAD table[256], bool* grey);

// ---- palette_dither.cpp: the ordered dither onto a file's palette
// Pixels are looked up in tables of 65 cells a channel, for packed RGB and
// for YUV of one matrix: a value v falls into cell (v + 2) / 4, whose colour
// is 4 times its number, so that the neutral chroma 128 and the levels 0 and
// 255 (as 256) are cells of their own. Each cell holds the two entries its
// colour is dithered between and how many of the 64 thresholds of the
// Bayer matrix take the first: kDitherLow | kDitherHigh << 8 | count << 16.
constexpr int kTableShift = 2;
constexpr int kTableLevels = (256 >> kTableShift) + 1;
constexpr int kTableCells = kTableLevels * kTableLevels * kTableLevels;
enum { kNoMatrix = -1 };
constexpr uint32_t kUnfilled = 0xffffffff;  // a cell whose entries are not worked out yet
constexpr int kLevelsAtOnce = 1024;         // pixels of a line whose table indices are worked out together
// The distinct colours of a palette, each with its first index and how far
// the dither reaches around it: what the table cells are worked out from.
struct PaletteEntries {
    float colour[256][3];
    float reach[256];  // the dither's whole range around the entry, in 8-bit values
    uint8_t index[256];
    int count;
    float widest;  // the largest reach
};
// The pixels the last YUV picture dithered onto the palette gave, top-down,
// and where that picture's planes are: the spans of the next picture that
// are the same as in it keep their pixels (the dither depends only on a
// pixel's place and colour). The caller holds the picture meanwhile.
struct DitheredPicture {
    std::unique_ptr<uint8_t[]> pixels;
    int width = 0, height = 0;
    bool chromaPerLine = false;
    const uint8_t* source[3] = {};
    bool valid = false;  // pixels are source's, through the palette's current tables
    int changing = 0;    // pictures compared in a row in which most spans had changed
    int resting = 0;     // pictures still to dither without keeping their pixels
};
struct CandidateCache;
struct FilePalette {
    ~FilePalette();
    RGBQUAD colours[256];
    bool grey;                 // the 256 grey levels: pixels map to their luma exactly
    uint8_t threshold[8][16];  // the Bayer matrix, each row twice
    uint8_t greyOfLuma[256];   // the grey entry of a luma value, for yuvMatrix's range
    int yuvMatrix;             // the matrix yuvDither is for, or kNoMatrix
    bool rgbReady;             // rgbDither is set up
    PaletteEntries entries;
    // The colour of a YUV cell's values: clamp(yuvToRgb * (y, u, v) + yuvOffset).
    float yuvToRgb[3][3], yuvOffset[3];
    // A cell is worked out when a picture first needs it; the others hold
    // kUnfilled.
    uint32_t rgbDither[kTableCells];       // by (r, g, b) cells, red varying fastest
    uint32_t yuvDither[kTableCells];       // by (y, u, v) cells, luma varying fastest
    CandidateCache* candidates = nullptr;  // the palette entries that can be nearest in a block of cells
    DitheredPicture last;
};
// A file palette for `colours`, with the tables for
// the pictures the decoder gives: YUV of the given matrix (yuv) or RGB. The
// other kind's tables are set up when its first picture comes. Null when
// out of memory. Freed with delete.
FilePalette* MakeFilePalette(const RGBQUAD colours[256], bool grey, bool yuv, bool fullRange, bool bt709);
// As DitherYuv, onto the file's palette; the YUV tables are set up first
// when the picture's matrix is not theirs. `previous` (or null) are the
// planes of the last picture dithered, when the caller still holds it.
void DitherYuvToPalette(FilePalette* palette, const uint8_t* const planes[3], const int strides[3],
                        const uint8_t* const previous[3], const int previousStrides[3], int width, int height,
                        bool chromaPerLine, bool fullRange, bool bt709, uint8_t* bits, int bitsStride);
// Sets the RGB tables up once, before the rows below are dithered.
void PrepareRgb(FilePalette* palette);
// As DitherRow and DitherRow555, onto the file's palette; and 8-bit grey.
void DitherRowToPalette(FilePalette& palette, const uint8_t* pixels, int width, int y, bool redFirst,
                        uint8_t* out);
void DitherRow555ToPalette(FilePalette& palette, const uint8_t* pixels, int width, int y, uint8_t* out);
void DitherGreyRowToPalette(FilePalette& palette, const uint8_t* pixels, int width, int y, uint8_t* out);

}  // namespace vcm
