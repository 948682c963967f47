// The ordered dither onto a palette made for the file. Every pixel's
// brightness is moved by the offset of its cell in an 8 x 8 Bayer matrix,
// scaled to how far apart the palette's colours lie, and the nearest entry
// of the moved colour is read from a table of colour-space cells filled once
// at set-up. The result depends only on the pixel's position and colour, so
// a still picture gives the same pixels on every frame; YUV pictures are
// looked up by their own Y, U and V, with no conversion to RGB.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#ifdef __x86_64__
#include <immintrin.h>
#endif

#include "vcm/vcm.h"

namespace vcm {
namespace {

constexpr uint8_t kBayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
};

// The dither's whole range as a share of the typical distance between
// neighbouring palette colours. A quarter already breaks the edges of the
// bands between two colours into a fine pattern; every bit more is noise
// that takes the picture further from its true colours (half the distance
// costs about 0.7 dB on films, most of it in flat areas).
constexpr float kDitherShare = 0.25f;
// Never wider than this many 8-bit values, for palettes of few, far-apart
// colours.
constexpr float kWidestDither = 16.0f;

// Table cells are filled in blocks of this many cells a side, each block
// searching only the entries that can be nearest to some colour in it.
constexpr int kBlockCells = 4;
constexpr int kBlocks = (kTableLevels + kBlockCells - 1) / kBlockCells;

// The first channel (luma, or red) varies fastest: the pixels of one chroma
// sample find their entries within 65 bytes of each other.
int TableIndex(int a, int b, int c) {
    return (b * kTableLevels + c) * kTableLevels + a;
}

// The cell of an 8-bit value.
int CellOf(int v) {
    return (v + (1 << kTableShift) / 2) >> kTableShift;
}

struct Entries {
    float colour[256][3];
    uint8_t index[256];
    int count;
};

// The distinct colours of a palette, each with its first index.
void DistinctEntries(const RGBQUAD colours[256], Entries* e) {
    e->count = 0;
    for (int i = 0; i < 256; i++) {
        bool seen = false;
        for (int j = 0; j < i && !seen; j++) seen = memcmp(&colours[j], &colours[i], 3) == 0;
        if (seen) continue;
        e->colour[e->count][0] = colours[i].rgbRed;
        e->colour[e->count][1] = colours[i].rgbGreen;
        e->colour[e->count][2] = colours[i].rgbBlue;
        e->index[e->count] = (uint8_t)i;
        e->count++;
    }
}

float Clamp255(float v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Fills `table` with the nearest entry of each cell: a cell (a, b, c)
// stands for the source values at its centre, whose colour is
// clamp(m * (value) + t), as the decoder's colour conversion would give.
void FillNearest(const Entries& e, const float m[3][3], const float t[3], uint8_t* table) {
    auto colourOf = [&](const float v[3], float out[3]) {
        for (int r = 0; r < 3; r++)
            out[r] = Clamp255(m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2] + t[r]);
    };
    const float step = (float)(1 << kTableShift), centre = 0;
    std::vector<int> candidates;
    candidates.reserve(256);
    for (int ba = 0; ba < kBlocks; ba++)
        for (int bb = 0; bb < kBlocks; bb++)
            for (int bc = 0; bc < kBlocks; bc++) {
                // The box in RGB around the block's cell centres.
                float low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
                const int base[3] = {ba * kBlockCells, bb * kBlockCells, bc * kBlockCells};
                for (int corner = 0; corner < 8; corner++) {
                    float v[3], rgb[3];
                    for (int ch = 0; ch < 3; ch++)
                        v[ch] = (std::min(base[ch] + ((corner >> ch) & 1) * (kBlockCells - 1),
                                          kTableLevels - 1)) *
                                    step +
                                centre;
                    colourOf(v, rgb);
                    for (int ch = 0; ch < 3; ch++) {
                        low[ch] = std::min(low[ch], rgb[ch]);
                        high[ch] = std::max(high[ch], rgb[ch]);
                    }
                }
                // An entry can be nearest somewhere in the box only if its
                // nearest point is no further than the furthest point of
                // the entry that is closest at its worst.
                float bound = 1e30f;
                float nearestPoint[256];
                for (int k = 0; k < e.count; k++) {
                    float dmin = 0, dmax = 0;
                    for (int ch = 0; ch < 3; ch++) {
                        float p = e.colour[k][ch];
                        float below = low[ch] - p, above = p - high[ch];
                        float out = below > 0 ? below : above > 0 ? above : 0;
                        float far = std::max(fabsf(p - low[ch]), fabsf(p - high[ch]));
                        dmin += out * out;
                        dmax += far * far;
                    }
                    nearestPoint[k] = dmin;
                    bound = std::min(bound, dmax);
                }
                candidates.clear();
                for (int k = 0; k < e.count; k++)
                    if (nearestPoint[k] <= bound) candidates.push_back(k);
                const int end[3] = {std::min(base[0] + kBlockCells, kTableLevels),
                                    std::min(base[1] + kBlockCells, kTableLevels),
                                    std::min(base[2] + kBlockCells, kTableLevels)};
                for (int a = base[0]; a < end[0]; a++)
                    for (int b = base[1]; b < end[1]; b++)
                        for (int c = base[2]; c < end[2]; c++) {
                            float v[3] = {a * step + centre, b * step + centre, c * step + centre}, rgb[3];
                            colourOf(v, rgb);
                            int best = candidates[0];
                            float bestDistance = 1e30f;
                            for (int k : candidates) {
                                float d0 = rgb[0] - e.colour[k][0], d1 = rgb[1] - e.colour[k][1],
                                      d2 = rgb[2] - e.colour[k][2];
                                float d = d0 * d0 + d1 * d1 + d2 * d2;
                                if (d < bestDistance) {
                                    bestDistance = d;
                                    best = k;
                                }
                            }
                            table[TableIndex(a, b, c)] = e.index[best];
                        }
            }
}

// The typical distance between neighbouring palette colours: the median,
// over the entries, of the distance to the nearest other entry.
float TypicalSpacing(const Entries& e) {
    if (e.count < 2) return kWidestDither;
    std::vector<float> nearest(e.count);
    for (int i = 0; i < e.count; i++) {
        float best = 1e30f;
        for (int j = 0; j < e.count; j++) {
            if (i == j) continue;
            float d0 = e.colour[i][0] - e.colour[j][0], d1 = e.colour[i][1] - e.colour[j][1],
                  d2 = e.colour[i][2] - e.colour[j][2];
            best = std::min(best, d0 * d0 + d1 * d1 + d2 * d2);
        }
        nearest[i] = sqrtf(best);
    }
    std::nth_element(nearest.begin(), nearest.begin() + e.count / 2, nearest.end());
    return nearest[e.count / 2];
}

// The offset of each matrix cell, in 8-bit values of brightness, zero on
// average.
float CellOffset(const FilePalette& p, int cell) {
    return p.ditherRange * ((kBayer[cell / 8][cell % 8] + 0.5f) / 64 - 0.5f);
}

// The table level of value `v` moved by `offset` (in 1/kOffsetOne of a
// code), rounded to the nearest code and kept within 0..255: the same
// integer steps as the vector code below.
int OffsetLevel(int v, int offset) {
    int t = v * kOffsetOne + offset + kOffsetOne / 2;
    t = t < 0 ? 0 : t > 256 * kOffsetOne - 1 ? 256 * kOffsetOne - 1 : t;
    return CellOf(t / kOffsetOne);
}

void FillYuv(FilePalette* p, const Entries& e, bool fullRange, bool bt709) {
    const YuvMatrix& k = YuvMatrixOf(fullRange, bt709);
    // RGB = m * (Y, U, V) + t, with the chroma centred on 128.
    const float m[3][3] = {
        {(float)k.y, 0, (float)k.rv}, {(float)k.y, (float)-k.gu, (float)-k.gv}, {(float)k.y, (float)k.bu, 0}};
    const float black = (float)(-k.y * k.yOffset);
    const float t[3] = {black - 128 * m[0][2], black - 128 * (m[1][1] + m[1][2]), black - 128 * m[2][1]};
    if (!p->grey) FillNearest(e, m, t, p->yuvNearest);
    // The same brightness offset as in RGB, in luma codes.
    for (int row = 0; row < 8; row++)
        for (int i = 0; i < 16; i++)
            p->lumaOffset[row][i] =
                (int16_t)lrintf(CellOffset(*p, row * 8 + i % 8) / (float)k.y * kOffsetOne);
    for (int cell = 0; cell < 64; cell++)
        for (int v = 0; v < 256; v++)
            p->lumaLevel[cell][v] = (uint8_t)OffsetLevel(v, p->lumaOffset[cell / 8][cell % 8]);
    for (int v = 0; v < 256; v++)
        p->greyOfLuma[v] = (uint8_t)lrintf(Clamp255((float)(k.y * (v - k.yOffset))));
    p->yuvMatrix = (fullRange ? 1 : 0) + (bt709 ? 2 : 0);
}

}  // namespace

FilePalette* MakeFilePalette(const RGBQUAD colours[256], bool grey, bool yuv, bool fullRange, bool bt709) {
    FilePalette* p = new (std::nothrow) FilePalette;
    if (!p) return nullptr;
    memcpy(p->colours, colours, sizeof p->colours);
    for (RGBQUAD& q : p->colours) q.rgbReserved = 0;
    p->grey = grey;
    Entries e;
    DistinctEntries(p->colours, &e);
    p->ditherRange = grey ? 0 : std::min(kWidestDither, kDitherShare * TypicalSpacing(e));
    for (int row = 0; row < 8; row++)
        for (int i = 0; i < 16; i++)
            p->rgbOffset[row][i] = (int16_t)lrintf(CellOffset(*p, row * 8 + i % 8) * kOffsetOne);
    for (int cell = 0; cell < 64; cell++)
        for (int v = 0; v < 256; v++)
            p->rgbLevel[cell][v] = (uint8_t)OffsetLevel(v, p->rgbOffset[cell / 8][cell % 8]);
    p->yuvMatrix = kNoMatrix;
    p->rgbReady = false;
    if (yuv)
        FillYuv(p, e, fullRange, bt709);
    else
        PrepareRgb(p);
    return p;
}

void PrepareRgb(FilePalette* p) {
    if (p->rgbReady) return;
    p->rgbReady = true;
    if (p->grey) return;
    Entries e;
    DistinctEntries(p->colours, &e);
    // The colour of a cell is its value itself.
    const float identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const float zero[3] = {0, 0, 0};
    FillNearest(e, identity, zero, p->rgbNearest);
}

namespace {

// The luma levels of sixteen (or 32) pixels of one line at a time, where
// the machine has vector units: the pixels done.
#ifdef __x86_64__
int LumaLevelsSse2(const uint8_t* luma, int width, const int16_t offset[16], uint8_t* levels) {
    const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(256 * kOffsetOne - 1),
                  half = _mm_set1_epi16(kOffsetOne / 2), two = _mm_set1_epi16(2);
    const __m128i moved = _mm_add_epi16(_mm_loadu_si128((const __m128i*)offset), half);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i l = _mm_loadu_si128((const __m128i*)(luma + x));
        __m128i part[2] = {_mm_unpacklo_epi8(l, zero), _mm_unpackhi_epi8(l, zero)};
        for (__m128i& t : part) {
            t = _mm_add_epi16(_mm_slli_epi16(t, kOffsetBits), moved);
            t = _mm_min_epi16(_mm_max_epi16(t, zero), top);
            t = _mm_srli_epi16(_mm_add_epi16(_mm_srli_epi16(t, kOffsetBits), two), kTableShift);
        }
        _mm_storeu_si128((__m128i*)(levels + x), _mm_packus_epi16(part[0], part[1]));
    }
    return x;
}

__attribute__((target("avx2"))) int LumaLevelsAvx2(const uint8_t* luma, int width, const int16_t offset[16],
                                                   uint8_t* levels) {
    const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi16(256 * kOffsetOne - 1),
                  half = _mm256_set1_epi16(kOffsetOne / 2), two = _mm256_set1_epi16(2);
    const __m128i cells = _mm_loadu_si128((const __m128i*)offset);
    const __m256i moved = _mm256_add_epi16(_mm256_set_m128i(cells, cells), half);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        // The 128-bit halves stay apart in the unpacking and in the packing,
        // so the pixels come out in order.
        __m256i l = _mm256_loadu_si256((const __m256i*)(luma + x));
        __m256i part[2] = {_mm256_unpacklo_epi8(l, zero), _mm256_unpackhi_epi8(l, zero)};
        for (__m256i& t : part) {
            t = _mm256_add_epi16(_mm256_slli_epi16(t, kOffsetBits), moved);
            t = _mm256_min_epi16(_mm256_max_epi16(t, zero), top);
            t = _mm256_srli_epi16(_mm256_add_epi16(_mm256_srli_epi16(t, kOffsetBits), two), kTableShift);
        }
        _mm256_storeu_si256((__m256i*)(levels + x), _mm256_packus_epi16(part[0], part[1]));
    }
    return x;
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

int LumaLevels(const uint8_t* luma, int width, const int16_t offset[16], uint8_t* levels) {
#ifdef __x86_64__
    if (HasAvx2()) return LumaLevelsAvx2(luma, width, offset, levels);
    return LumaLevelsSse2(luma, width, offset, levels);
#else
    return 0;
#endif
}

}  // namespace

void DitherYuvToPalette(FilePalette* p, const uint8_t* const planes[3], const int strides[3], int width,
                        int height, bool chromaPerLine, bool fullRange, bool bt709, uint8_t* bits,
                        int bitsStride) {
    int matrix = (fullRange ? 1 : 0) + (bt709 ? 2 : 0);
    if (p->yuvMatrix != matrix) {
        Entries e;
        DistinctEntries(p->colours, &e);
        FillYuv(p, e, fullRange, bt709);
    }
    // The levels of a line's pixels go through this buffer, a line at a
    // time, in pieces when the line is longer.
    uint8_t levels[kLevelsAtOnce];
    for (int y = 0; y < height; y++) {
        const int chromaLine = chromaPerLine ? y : y >> 1;
        const uint8_t* luma = planes[0] + (ptrdiff_t)y * strides[0];
        const uint8_t* u = planes[1] + (ptrdiff_t)chromaLine * strides[1];
        const uint8_t* v = planes[2] + (ptrdiff_t)chromaLine * strides[2];
        uint8_t* out = bits + (ptrdiff_t)(height - 1 - y) * bitsStride;
        if (p->grey) {
            for (int x = 0; x < width; x++) out[x] = p->greyOfLuma[luma[x]];
            continue;
        }
        const uint8_t(*level)[256] = p->lumaLevel + (y & 7) * 8;
        for (int from = 0; from < width; from += kLevelsAtOnce) {
            const int count = width - from < kLevelsAtOnce ? width - from : kLevelsAtOnce;
            // The offsets repeat every 8 pixels, and every piece starts at a
            // multiple of 8.
            int done = LumaLevels(luma + from, count, p->lumaOffset[y & 7], levels);
            for (int i = done; i < count; i++) levels[i] = level[(from + i) & 7][luma[from + i]];
            int x = from;
            const int end = from + count;
            for (; x + 2 <= end; x += 2) {
                const uint8_t* nearest = p->yuvNearest + TableIndex(0, CellOf(u[x / 2]), CellOf(v[x / 2]));
                out[x] = nearest[levels[x - from]];
                out[x + 1] = nearest[levels[x - from + 1]];
            }
            if (x < end)
                out[x] = p->yuvNearest[TableIndex(levels[x - from], CellOf(u[x / 2]), CellOf(v[x / 2]))];
        }
    }
}

namespace {

// The table indices of sixteen packed 24-bit pixels at a time, where the
// machine has vector units, with the same integer steps as OffsetLevel;
// the pixels done.
int PackedIndices(const FilePalette& p, const uint8_t* pixels, int width, int y, bool redFirst,
                  int32_t* indices) {
#ifdef __x86_64__
    const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(256 * kOffsetOne - 1),
                  half = _mm_set1_epi16(kOffsetOne / 2), two = _mm_set1_epi16(2);
    const __m128i moved = _mm_add_epi16(_mm_loadu_si128((const __m128i*)p.rgbOffset[y & 7]), half);
    // TableIndex(r, g, b) = g * 65 * 65 + b * 65 + r, with (g, b) pairs multiplied and added at once.
    const __m128i weights = _mm_set1_epi32(kTableLevels | (kTableLevels * kTableLevels) << 16);
    auto levels = [&](__m128i t) {
        t = _mm_add_epi16(_mm_slli_epi16(t, kOffsetBits), moved);
        t = _mm_min_epi16(_mm_max_epi16(t, zero), top);
        return _mm_srli_epi16(_mm_add_epi16(_mm_srli_epi16(t, kOffsetBits), two), kTableShift);
    };
    int x = 0;
    for (; x + 16 <= width; x += 16, pixels += 48) {
        // Four rounds of interleaving with the other two thirds split the
        // bytes into their channels.
        __m128i t0 = _mm_loadu_si128((const __m128i*)pixels),
                t1 = _mm_loadu_si128((const __m128i*)(pixels + 16)),
                t2 = _mm_loadu_si128((const __m128i*)(pixels + 32));
        for (int round = 0; round < 4; round++) {
            __m128i u0 = _mm_unpacklo_epi8(t0, _mm_unpackhi_epi64(t1, t1));
            __m128i u1 = _mm_unpacklo_epi8(_mm_unpackhi_epi64(t0, t0), t2);
            __m128i u2 = _mm_unpacklo_epi8(t1, _mm_unpackhi_epi64(t2, t2));
            t0 = u0;
            t1 = u1;
            t2 = u2;
        }
        __m128i red = redFirst ? t0 : t2, green = t1, blue = redFirst ? t2 : t0;
        for (int part = 0; part < 2; part++) {
            __m128i r = levels(part ? _mm_unpackhi_epi8(red, zero) : _mm_unpacklo_epi8(red, zero));
            __m128i g = levels(part ? _mm_unpackhi_epi8(green, zero) : _mm_unpacklo_epi8(green, zero));
            __m128i b = levels(part ? _mm_unpackhi_epi8(blue, zero) : _mm_unpacklo_epi8(blue, zero));
            // (b, g) pairs: b * 65 + g * 65 * 65, then red.
            __m128i low =
                _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(b, g), weights), _mm_unpacklo_epi16(r, zero));
            __m128i high =
                _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(b, g), weights), _mm_unpackhi_epi16(r, zero));
            _mm_storeu_si128((__m128i*)(indices + x + 8 * part), low);
            _mm_storeu_si128((__m128i*)(indices + x + 8 * part + 4), high);
        }
    }
    return x;
#else
    return 0;
#endif
}

}  // namespace

void DitherRowToPalette(const FilePalette& p, const uint8_t* pixels, int width, int y, bool redFirst,
                        uint8_t* out) {
    const int first = redFirst ? 0 : 2, third = redFirst ? 2 : 0;
    if (p.grey) {
        for (int x = 0; x < width; x++, pixels += 3)
            out[x] = (uint8_t)((77 * pixels[first] + 150 * pixels[1] + 29 * pixels[third] + 128) >> 8);
        return;
    }
    const uint8_t(*level)[256] = p.rgbLevel + (y & 7) * 8;
    int32_t indices[kLevelsAtOnce];
    int x = 0;
    while (x + 16 <= width) {
        int count = width - x < kLevelsAtOnce ? width - x : kLevelsAtOnce;
        int done = PackedIndices(p, pixels, count, y, redFirst, indices);
        if (!done) break;
        for (int i = 0; i < done; i++) out[x + i] = p.rgbNearest[indices[i]];
        x += done;
        pixels += 3 * done;
    }
    for (; x < width; x++, pixels += 3) {
        const uint8_t* l = level[x & 7];
        out[x] = p.rgbNearest[TableIndex(l[pixels[first]], l[pixels[1]], l[pixels[third]])];
    }
}

void DitherRow555ToPalette(const FilePalette& p, const uint8_t* pixels, int width, int y, uint8_t* out) {
    const uint8_t(*level)[256] = p.rgbLevel + (y & 7) * 8;
    for (int x = 0; x < width; x++, pixels += 2) {
        unsigned v = pixels[0] | pixels[1] << 8;
        unsigned r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
        // Widened to eight bits as DitherRow555 does.
        r = (r << 3) | (r >> 2);
        g = (g << 3) | (g >> 2);
        b = (b << 3) | (b >> 2);
        if (p.grey) {
            out[x] = (uint8_t)((77 * r + 150 * g + 29 * b + 128) >> 8);
            continue;
        }
        const uint8_t* l = level[x & 7];
        out[x] = p.rgbNearest[TableIndex(l[r], l[g], l[b])];
    }
}

void DitherGreyRowToPalette(const FilePalette& p, const uint8_t* pixels, int width, int y, uint8_t* out) {
    if (p.grey) {
        memcpy(out, pixels, width);
        return;
    }
    const uint8_t(*level)[256] = p.rgbLevel + (y & 7) * 8;
    for (int x = 0; x < width; x++) {
        int l = level[x & 7][pixels[x]];
        out[x] = p.rgbNearest[TableIndex(l, l, l)];
    }
}

}  // namespace vcm
