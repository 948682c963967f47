// The fixed 256-colour palette of true-colour sources and the ordered dither
// that maps pixels onto it. The dither depends only on the pixel's position
// and colour, so still parts of a picture stay still from frame to frame, and
// it is three table look-ups per pixel, with no search.
#include <math.h>
#include <string.h>

#include "vcm/vcm.h"

namespace vcm {
namespace {

// The classic 8 x 8 ordered-dither (Bayer) matrix: thresholds 0..63 spread so
// that every 2 x 2, 4 x 4 and 8 x 8 block covers its range evenly.
constexpr uint8_t kBayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
};

// How far the dither moves a value, as a fraction of one step between
// palette levels. A full step (1.0) hides the bands completely but doubles
// the error against the true colours; a quarter step still breaks the band
// edges into a fine pattern while keeping the pictures close to the source.
constexpr double kDitherStrength = 0.25;

struct DitherTables {
    // For each of the 64 matrix cells and each 8-bit value: the channel's
    // contribution to the palette index (level times the channel's weight).
    uint8_t red[64][256];
    uint8_t green[64][256];
    uint8_t blue[64][256];
};

void FillChannel(uint8_t table[64][256], int levels, int weight) {
    for (int cell = 0; cell < 64; cell++) {
        double threshold = (kBayer[cell / 8][cell % 8] + 0.5) / 64.0;  // in (0, 1)
        double offset = 0.5 + kDitherStrength * (threshold - 0.5);
        for (int v = 0; v < 256; v++) {
            int level = (int)floor(v * (levels - 1) / 255.0 + offset);
            if (level < 0) level = 0;
            if (level > levels - 1) level = levels - 1;
            table[cell][v] = (uint8_t)(level * weight);
        }
    }
}

const DitherTables& Tables() {
    static const DitherTables* tables = [] {
        static DitherTables t;
        FillChannel(t.red, kRedLevels, kGreenLevels * kBlueLevels);
        FillChannel(t.green, kGreenLevels, kBlueLevels);
        FillChannel(t.blue, kBlueLevels, 1);
        return &t;
    }();
    return *tables;
}

uint8_t Level(int level, int levels) {
    return (uint8_t)((level * 255 + (levels - 1) / 2) / (levels - 1));
}

}  // namespace

void FixedPalette(RGBQUAD table[256]) {
    memset(table, 0, 256 * sizeof(RGBQUAD));
    for (int r = 0; r < kRedLevels; r++)
        for (int g = 0; g < kGreenLevels; g++)
            for (int b = 0; b < kBlueLevels; b++) {
                RGBQUAD& entry = table[(r * kGreenLevels + g) * kBlueLevels + b];
                entry.rgbRed = Level(r, kRedLevels);
                entry.rgbGreen = Level(g, kGreenLevels);
                entry.rgbBlue = Level(b, kBlueLevels);
            }
}

void DitherRow(const uint8_t* bgr, int width, int y, uint8_t* out) {
    const DitherTables& t = Tables();
    int row = (y & 7) * 8;
    int x = 0;
    // Eight pixels at a time walk the matrix row once.
    for (; x + 8 <= width; x += 8, bgr += 24) {
        for (int i = 0; i < 8; i++) {
            int cell = row + i;
            out[x + i] = (uint8_t)(t.blue[cell][bgr[3 * i]] + t.green[cell][bgr[3 * i + 1]] +
                                   t.red[cell][bgr[3 * i + 2]]);
        }
    }
    for (int i = 0; x < width; x++, i++, bgr += 3) {
        int cell = row + i;
        out[x] = (uint8_t)(t.blue[cell][bgr[0]] + t.green[cell][bgr[1]] + t.red[cell][bgr[2]]);
    }
}

}  // namespace vcm
