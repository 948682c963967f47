// The colour engine's own parts (see colour.h for what it offers): the
// tables and records its files share, and the calls its tests reach for.
#pragma once

#include <stdint.h>

#include <memory>

#include "colour/colour.h"

namespace colour {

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

}  // namespace colour
