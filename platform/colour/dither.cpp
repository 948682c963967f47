// The fixed 256-colour palette of true-colour sources and the ordered dither
// that maps pixels onto it. The dither depends only on the pixel's position
// and colour, so still parts of a picture stay still from frame to frame, and
// it is three table look-ups per pixel, with no search.
#include <math.h>
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "colour/packed_rgb.h"
#include "colour/colour_private.h"

namespace colour {
namespace {

// How far the dither moves a value, as a fraction of one step between
// palette levels. A full step (1.0) hides the bands completely but doubles
// the error against the true colours; a quarter step still breaks the band
// edges into a fine pattern while keeping the pictures close to the source.
constexpr double kDitherStrength = 0.25;

// Levels are worked out in fixed point with kLevelBits fractional bits, the
// same way for the tables below and for the vector code, so that a pixel
// gets the same index whichever of them does it.
constexpr int kLevelBits = 11;  // 1/2048 of a level: the products stay inside 16 bits

int16_t Fixed(double levels) {
    return (int16_t)lround(levels * (1 << kLevelBits));
}

// The dither offset of a matrix cell, in levels: around one half (which
// alone would round to the nearest level), spread by the strength.
int16_t CellOffset(int row, int column) {
    double threshold = (kBayer[row][column] + 0.5) / 64.0;  // in (0, 1)
    return Fixed(0.5 + kDitherStrength * (threshold - 0.5));
}

// Levels per 8-bit value of a channel with `levels` levels, with 8 more
// fractional bits, for a 16-bit high multiply of (value << 8).
uint16_t PerValue(int levels) {
    return (uint16_t)lround((levels - 1) * (1 << kLevelBits) / 255.0 * 256);
}

int PackedLevel(int value, int offset, int levels) {
    int level = ((((value << 8) * PerValue(levels)) >> 16) + offset) >> kLevelBits;
    return level > levels - 1 ? levels - 1 : level;
}

struct DitherTables {
    // For each of the 64 matrix cells and each 8-bit value: the channel's
    // contribution to the palette index (level times the channel's weight).
    uint8_t red[64][256];
    uint8_t green[64][256];
    uint8_t blue[64][256];
};

void FillChannel(uint8_t table[64][256], int levels, int weight) {
    for (int cell = 0; cell < 64; cell++) {
        int offset = CellOffset(cell / 8, cell % 8);
        for (int v = 0; v < 256; v++) table[cell][v] = (uint8_t)(PackedLevel(v, offset, levels) * weight);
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

namespace {
// Sixteen pixels at a time where SSE2 is there; the pixels they have done.
int DitherPackedVector(const uint8_t* pixels, int width, int y, bool redFirst, uint8_t* out);
int Dither555Vector(const uint8_t* pixels, int width, int y, uint8_t* out);
}  // namespace

void DitherRow(const uint8_t* pixels, int width, int y, bool redFirst, uint8_t* out) {
    const DitherTables& t = Tables();
    const uint8_t(*first)[256] = redFirst ? t.red : t.blue;
    const uint8_t(*third)[256] = redFirst ? t.blue : t.red;
    int row = (y & 7) * 8;
    int x = DitherPackedVector(pixels, width, y, redFirst, out);
    pixels += 3 * x;
    // Eight pixels at a time walk the matrix row once.
    for (; x + 8 <= width; x += 8, pixels += 24) {
        for (int i = 0; i < 8; i++) {
            int cell = row + i;
            out[x + i] = (uint8_t)(first[cell][pixels[3 * i]] + t.green[cell][pixels[3 * i + 1]] +
                                   third[cell][pixels[3 * i + 2]]);
        }
    }
    for (int i = 0; x < width; x++, i++, pixels += 3) {
        int cell = row + i;
        out[x] = (uint8_t)(first[cell][pixels[0]] + t.green[cell][pixels[1]] + third[cell][pixels[2]]);
    }
}

void DitherRow555(const uint8_t* pixels, int width, int y, uint8_t* out) {
    const DitherTables& t = Tables();
    int row = (y & 7) * 8;
    int x = Dither555Vector(pixels, width, y, out);
    for (pixels += 2 * x; x < width; x++, pixels += 2) {
        unsigned v = pixels[0] | pixels[1] << 8;
        unsigned r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
        int cell = row + (x & 7);
        // Five bits widened to eight as the colour converters do: the top
        // bits repeat in the bottom.
        out[x] = (uint8_t)(t.red[cell][(r << 3) | (r >> 2)] + t.green[cell][(g << 3) | (g >> 2)] +
                           t.blue[cell][(b << 3) | (b >> 2)]);
    }
}

}  // namespace colour

// ---- Straight from 4:2:0 and 4:2:2 YUV, sixteen pixels at a time
//
// Most compressed sources decode to planar YUV with half-width chroma. For
// them the colour conversion and the dither are one pass of 16-bit
// arithmetic, sixteen pixels at a time where SSE2 is there: each channel is
// computed directly in palette levels with kLevelBits fractional bits, the
// dither offset of the pixel's matrix cell is added, and the whole part is
// the level. Chroma is taken for each pair of pixels as it is stored (no
// interpolation), as the fast converters do.
namespace colour {
namespace {

// ITU-R BT.601 and BT.709, studio range (16..235) or full range.
constexpr YuvMatrix kBt601 = {
    255.0 / 219, 16, 1.402 * 255 / 224, 0.344136 * 255 / 224, 0.714136 * 255 / 224, 1.772 * 255 / 224};
constexpr YuvMatrix kBt601Full = {1, 0, 1.402, 0.344136, 0.714136, 1.772};
constexpr YuvMatrix kBt709 = {
    255.0 / 219, 16, 1.5748 * 255 / 224, 0.187324 * 255 / 224, 0.468124 * 255 / 224, 1.8556 * 255 / 224};
constexpr YuvMatrix kBt709Full = {1, 0, 1.5748, 0.187324, 0.468124, 1.8556};

}  // namespace

const YuvMatrix& YuvMatrixOf(bool fullRange, bool bt709) {
    return bt709 ? (fullRange ? kBt709Full : kBt709) : (fullRange ? kBt601Full : kBt601);
}

namespace {

struct YuvCoefficients {
    // Per channel (red, green, blue): level * 2^kLevelBits =
    // y * Y + u * (U - 128) + v * (V - 128) + constant + offset of the cell.
    int16_t y[3], u[3], v[3], constant[3];
    int16_t offset[8][3][16];  // per matrix row and channel: the cells' offsets for sixteen pixels
    int16_t max[3];            // the top level of each channel
};

void MakeCoefficients(const YuvMatrix& m, YuvCoefficients* c) {
    const int levels[3] = {kRedLevels, kGreenLevels, kBlueLevels};
    for (int ch = 0; ch < 3; ch++) {
        double perValue = (levels[ch] - 1) / 255.0;  // palette levels per 8-bit value
        c->y[ch] = Fixed(m.y * perValue);
        c->u[ch] = Fixed((ch == 1 ? -m.gu : ch == 2 ? m.bu : 0) * perValue);
        c->v[ch] = Fixed((ch == 0 ? m.rv : ch == 1 ? -m.gv : 0) * perValue);
        c->constant[ch] = Fixed(-m.yOffset * m.y * perValue);
        c->max[ch] = (int16_t)(levels[ch] - 1);
        for (int row = 0; row < 8; row++)
            for (int i = 0; i < 8; i++)
                c->offset[row][ch][i] = c->offset[row][ch][i + 8] = CellOffset(row, i);
    }
}

const YuvCoefficients& Coefficients(bool fullRange, bool bt709) {
    static const YuvCoefficients* tables = [] {
        static YuvCoefficients t[4];
        MakeCoefficients(kBt601, &t[0]);
        MakeCoefficients(kBt601Full, &t[1]);
        MakeCoefficients(kBt709, &t[2]);
        MakeCoefficients(kBt709Full, &t[3]);
        return t;
    }();
    return tables[(bt709 ? 2 : 0) + (fullRange ? 1 : 0)];
}

inline int ScalarLevel(int value, int max) {
    int level = value >> kLevelBits;
    return level < 0 ? 0 : level > max ? max : level;
}

}  // namespace

bool DitherYuv(const uint8_t* const planes[3], const int strides[3], int width, int height,
               bool chromaPerLine, bool fullRange, bool bt709, uint8_t* bits, int bitsStride) {
    const YuvCoefficients& c = Coefficients(fullRange, bt709);
    const int redWeight = kGreenLevels * kBlueLevels, greenWeight = kBlueLevels;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(128);
    const __m128i yR = _mm_set1_epi16(c.y[0]), yG = _mm_set1_epi16(c.y[1]), yB = _mm_set1_epi16(c.y[2]);
    const __m128i uG = _mm_set1_epi16(c.u[1]), uB = _mm_set1_epi16(c.u[2]);
    const __m128i vR = _mm_set1_epi16(c.v[0]), vG = _mm_set1_epi16(c.v[1]);
    const __m128i maxR = _mm_set1_epi16(c.max[0]), maxG = _mm_set1_epi16(c.max[1]),
                  maxB = _mm_set1_epi16(c.max[2]);
    const __m128i weightR = _mm_set1_epi16((int16_t)redWeight),
                  weightG = _mm_set1_epi16((int16_t)greenWeight);
#endif
    // In 4:2:0 two picture lines share each line of chroma: its terms are
    // worked out once, at half width, for both.
    const int step = chromaPerLine ? 1 : 2;
    for (int y = 0; y < height; y += step) {
        const int lines = step == 2 && y + 1 < height ? 2 : 1;
        const int chromaLine = chromaPerLine ? y : y >> 1;
        const uint8_t* blueDiff = planes[1] + (ptrdiff_t)chromaLine * strides[1];
        const uint8_t* redDiff = planes[2] + (ptrdiff_t)chromaLine * strides[2];
        const uint8_t* luma[2] = {planes[0] + (ptrdiff_t)y * strides[0],
                                  planes[0] + (ptrdiff_t)(y + lines - 1) * strides[0]};
        uint8_t* out[2] = {bits + (ptrdiff_t)(height - 1 - y) * bitsStride,
                           bits + (ptrdiff_t)(height - y - lines) * bitsStride};
        const int16_t(*offset[2])[16] = {c.offset[y & 7], c.offset[(y + 1) & 7]};
        int x = 0;
#ifdef __SSE2__
        // The offsets repeat every eight pixels, so one vector serves every step.
        __m128i base[2][3];
        for (int line = 0; line < 2; line++)
            for (int ch = 0; ch < 3; ch++)
                base[line][ch] = _mm_add_epi16(_mm_loadu_si128((const __m128i*)offset[line][ch]),
                                               _mm_set1_epi16(c.constant[ch]));
        for (; x + 16 <= width; x += 16) {
            __m128i u = _mm_sub_epi16(
                _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(blueDiff + x / 2)), zero), half);
            __m128i v = _mm_sub_epi16(
                _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(redDiff + x / 2)), zero), half);
            __m128i chroma[3] = {_mm_mullo_epi16(v, vR),
                                 _mm_add_epi16(_mm_mullo_epi16(u, uG), _mm_mullo_epi16(v, vG)),
                                 _mm_mullo_epi16(u, uB)};
            // Each chroma term twice, for the two pixels of its pair.
            __m128i pairs[2][3];
            for (int ch = 0; ch < 3; ch++) {
                pairs[0][ch] = _mm_unpacklo_epi16(chroma[ch], chroma[ch]);
                pairs[1][ch] = _mm_unpackhi_epi16(chroma[ch], chroma[ch]);
            }
            for (int line = 0; line < lines; line++) {
                __m128i l16 = _mm_loadu_si128((const __m128i*)(luma[line] + x));
                __m128i index[2];
                for (int part = 0; part < 2; part++) {
                    __m128i l = part ? _mm_unpackhi_epi8(l16, zero) : _mm_unpacklo_epi8(l16, zero);
                    __m128i r =
                        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(l, yR), pairs[part][0]), base[line][0]);
                    __m128i g =
                        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(l, yG), pairs[part][1]), base[line][1]);
                    __m128i b =
                        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(l, yB), pairs[part][2]), base[line][2]);
                    r = _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(r, kLevelBits), zero), maxR);
                    g = _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(g, kLevelBits), zero), maxG);
                    b = _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(b, kLevelBits), zero), maxB);
                    index[part] = _mm_add_epi16(
                        _mm_add_epi16(_mm_mullo_epi16(r, weightR), _mm_mullo_epi16(g, weightG)), b);
                }
                _mm_storeu_si128((__m128i*)(out[line] + x), _mm_packus_epi16(index[0], index[1]));
            }
        }
#endif
        for (int line = 0; line < lines; line++) {
            for (int at = x; at < width; at++) {
                int l = luma[line][at], u = blueDiff[at / 2] - 128, v = redDiff[at / 2] - 128, cell = at & 7;
                const int16_t(*o)[16] = offset[line];
                int r = ScalarLevel(l * c.y[0] + v * c.v[0] + c.constant[0] + o[0][cell], c.max[0]);
                int g =
                    ScalarLevel(l * c.y[1] + u * c.u[1] + v * c.v[1] + c.constant[1] + o[1][cell], c.max[1]);
                int b = ScalarLevel(l * c.y[2] + u * c.u[2] + c.constant[2] + o[2][cell], c.max[2]);
                out[line][at] = (uint8_t)(r * redWeight + g * greenWeight + b);
            }
        }
    }
    return true;
}

// ---- Packed 24-bit pixels, sixteen at a time
//
// The same levels as the tables give, computed in 16-bit lanes: the three
// channels are first split out of the 48 bytes of sixteen pixels.
namespace {

// The cell offsets of matrix row y & 7 for sixteen pixels in a row.
const int16_t* RowOffsets(int y) {
    struct Offsets {
        int16_t cells[8][16];
    };
    static const Offsets* offsets = [] {
        static Offsets o;
        for (int row = 0; row < 8; row++)
            for (int i = 0; i < 16; i++) o.cells[row][i] = CellOffset(row, i % 8);
        return &o;
    }();
    return offsets->cells[y & 7];
}

int DitherPackedVector(const uint8_t* pixels, int width, int y, bool redFirst, uint8_t* out) {
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    const __m128i offset = _mm_loadu_si128((const __m128i*)RowOffsets(y));
    const __m128i perRed = _mm_set1_epi16((int16_t)PerValue(kRedLevels));
    const __m128i perGreen = _mm_set1_epi16((int16_t)PerValue(kGreenLevels));
    const __m128i perBlue = _mm_set1_epi16((int16_t)PerValue(kBlueLevels));
    const __m128i weightR = _mm_set1_epi16(kGreenLevels * kBlueLevels), weightG = _mm_set1_epi16(kBlueLevels);
    int x = 0;
    for (; x + 16 <= width; x += 16, pixels += 48) {
        __m128i t0, t1, t2;
        SplitPacked24(pixels, &t0, &t1, &t2);
        __m128i red = redFirst ? t0 : t2, green = t1, blue = redFirst ? t2 : t0;
        __m128i index[2];
        for (int part = 0; part < 2; part++) {
            __m128i r = part ? _mm_unpackhi_epi8(red, zero) : _mm_unpacklo_epi8(red, zero);
            __m128i g = part ? _mm_unpackhi_epi8(green, zero) : _mm_unpacklo_epi8(green, zero);
            __m128i b = part ? _mm_unpackhi_epi8(blue, zero) : _mm_unpacklo_epi8(blue, zero);
            // As PackedLevel: values are 0..255 and offsets below one level,
            // so the levels stay in range without clamping.
            r = _mm_srli_epi16(_mm_add_epi16(_mm_mulhi_epu16(_mm_slli_epi16(r, 8), perRed), offset),
                               kLevelBits);
            g = _mm_srli_epi16(_mm_add_epi16(_mm_mulhi_epu16(_mm_slli_epi16(g, 8), perGreen), offset),
                               kLevelBits);
            b = _mm_srli_epi16(_mm_add_epi16(_mm_mulhi_epu16(_mm_slli_epi16(b, 8), perBlue), offset),
                               kLevelBits);
            index[part] =
                _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, weightR), _mm_mullo_epi16(g, weightG)), b);
        }
        _mm_storeu_si128((__m128i*)(out + x), _mm_packus_epi16(index[0], index[1]));
    }
    return x;
#else
    return 0;
#endif
}

int Dither555Vector(const uint8_t* pixels, int width, int y, uint8_t* out) {
#ifdef __SSE2__
    const __m128i offset = _mm_loadu_si128((const __m128i*)RowOffsets(y));
    const __m128i five = _mm_set1_epi16(31);
    const __m128i perRed = _mm_set1_epi16((int16_t)PerValue(kRedLevels));
    const __m128i perGreen = _mm_set1_epi16((int16_t)PerValue(kGreenLevels));
    const __m128i perBlue = _mm_set1_epi16((int16_t)PerValue(kBlueLevels));
    const __m128i weightR = _mm_set1_epi16(kGreenLevels * kBlueLevels), weightG = _mm_set1_epi16(kBlueLevels);
    int x = 0;
    for (; x + 16 <= width; x += 16, pixels += 32) {
        __m128i index[2];
        for (int part = 0; part < 2; part++) {
            __m128i v = _mm_loadu_si128((const __m128i*)(pixels + 16 * part));
            __m128i channel[3] = {_mm_and_si128(_mm_srli_epi16(v, 10), five),
                                  _mm_and_si128(_mm_srli_epi16(v, 5), five), _mm_and_si128(v, five)};
            const __m128i per[3] = {perRed, perGreen, perBlue};
            for (int c = 0; c < 3; c++) {
                // Widened to eight bits as DitherRow555 does, then quantised
                // as PackedLevel does.
                __m128i wide = _mm_or_si128(_mm_slli_epi16(channel[c], 3), _mm_srli_epi16(channel[c], 2));
                channel[c] = _mm_srli_epi16(
                    _mm_add_epi16(_mm_mulhi_epu16(_mm_slli_epi16(wide, 8), per[c]), offset), kLevelBits);
            }
            index[part] = _mm_add_epi16(
                _mm_add_epi16(_mm_mullo_epi16(channel[0], weightR), _mm_mullo_epi16(channel[1], weightG)),
                channel[2]);
        }
        _mm_storeu_si128((__m128i*)(out + x), _mm_packus_epi16(index[0], index[1]));
    }
    return x;
#else
    return 0;
#endif
}

}  // namespace
}  // namespace colour
