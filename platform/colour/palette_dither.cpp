// The ordered dither onto a palette made for the file. A pixel's colour is
// looked up in a table of colour-space cells, each worked out the first time
// a pixel falls into it; a cell holds the two entries that a brightness
// dither around its colour lands on, and where between them each threshold
// of an 8 x 8 Bayer matrix falls. How far the dither reaches is set per cell by how far apart the
// palette's colours lie there: where the palette is dense (a frequent flat
// colour) it stays on its entry, where it is sparse (a gradient between
// two entries) the two mix. The result depends only on the pixel's
// position and colour, so a still picture gives the same pixels on every
// frame; YUV pictures are looked up by their own Y, U and V, with no
// conversion to RGB. That also lets a picture keep the pixels of every span
// that is as it was in the picture dithered before it.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#ifdef __x86_64__
#include <immintrin.h>
#endif

#include "colour/packed_rgb.h"
#include "colour/colour_private.h"

namespace colour {
namespace {

constexpr int kThresholds = 64;

// The dither's whole range around a colour, as a share of the distance
// from its nearest entry to that entry's nearest neighbour. A quarter
// already breaks the edges of the bands between two colours into a fine
// pattern; every bit more is noise that takes the picture further from its
// true colours.
constexpr float kDitherShare = 0.25f;
// Never wider than this many 8-bit values, for palettes of few, far-apart
// colours.
constexpr float kWidestDither = 16.0f;

// Table cells are grouped in blocks of this many cells a side; a cell
// searches only its block's candidates, the entries that can be nearest to
// some colour in the block or within the dither's reach of it. Smaller
// blocks spend their time choosing candidates, larger ones searching them:
// 8 (nine blocks a channel) fills a whole table in about half the time of 4.
constexpr int kBlockCells = 8;
constexpr int kBlocks = (kTableLevels + kBlockCells - 1) / kBlockCells;

// The first channel (luma, or red) varies fastest: the pixels of one chroma
// sample find their cells within 65 entries of each other.
int TableIndex(int a, int b, int c) {
    return (b * kTableLevels + c) * kTableLevels + a;
}

// The cell of an 8-bit value.
inline int CellOf(int v) {
    return (v + (1 << kTableShift) / 2) >> kTableShift;
}

// The entry of a table cell for a pixel of threshold `threshold`.
inline uint8_t Pick(uint32_t cell, int threshold) {
    return (uint8_t)(threshold < (int)(cell >> 16) ? cell : cell >> 8);
}

// The distinct colours of a palette, each with its first index and the
// dither's reach around it.
void DistinctEntries(const RGBQUAD colours[256], PaletteEntries* e) {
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
    e->widest = 0;
    for (int i = 0; i < e->count; i++) {
        float nearest = 1e30f;
        for (int j = 0; j < e->count; j++) {
            if (i == j) continue;
            float d0 = e->colour[i][0] - e->colour[j][0], d1 = e->colour[i][1] - e->colour[j][1],
                  d2 = e->colour[i][2] - e->colour[j][2];
            nearest = std::min(nearest, d0 * d0 + d1 * d1 + d2 * d2);
        }
        e->reach[i] = e->count > 1 ? std::min(kWidestDither, kDitherShare * sqrtf(nearest)) : 0;
        e->widest = std::max(e->widest, e->reach[i]);
    }
}

float Clamp255(float v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// The entries that can be nearest within one block of the table, sorted
// by their distance from the block's middle: a search from a colour near
// the middle can stop at the first candidate that the triangle inequality
// puts beyond the nearest two found.
struct Candidates {
    float red[256], green[256], blue[256];
    float fromMiddle[256];
    int entry[256];
    int count;
    float middle[3];
};

// The nearest candidate to a colour; with `second`, the squared distances
// to it and to the next nearest.
int NearestOf(const Candidates& k, const float rgb[3], float second[2] = nullptr) {
    float m0 = rgb[0] - k.middle[0], m1 = rgb[1] - k.middle[1], m2 = rgb[2] - k.middle[2];
    const float away = sqrtf(m0 * m0 + m1 * m1 + m2 * m2);
    int best = 0;
    float bestDistance = 1e30f, nextDistance = 1e30f;
    for (int i = 0; i < k.count; i++) {
        float gap = k.fromMiddle[i] - away;
        if (gap > 0 && gap * gap > nextDistance) break;
        float d0 = rgb[0] - k.red[i], d1 = rgb[1] - k.green[i], d2 = rgb[2] - k.blue[i];
        float d = d0 * d0 + d1 * d1 + d2 * d2;
        if (d < bestDistance) {
            nextDistance = bestDistance;
            bestDistance = d;
            best = i;
        } else if (d < nextDistance) {
            nextDistance = d;
        }
    }
    if (second) {
        second[0] = bestDistance;
        second[1] = nextDistance;
    }
    return k.entry[best];
}

// The table entry of a cell of colour `c`: the entries nearest to its
// colour moved down and up by half the dither's reach (the same in all
// three channels: a change of brightness), and the share of thresholds
// below the point between them where the nearer entry changes.
uint32_t DitherCell(const PaletteEntries& e, const Candidates& candidates, const float c[3]) {
    float distances[2];
    int centre = NearestOf(candidates, c, distances);
    float reach = e.reach[centre];
    // Moved by at most `shift`, the colour stays nearest to the same entry
    // when the next one is more than twice that further away.
    float shift = reach / 2 * sqrtf(3.0f);
    if (reach < 1 || sqrtf(distances[1]) - sqrtf(distances[0]) > 2 * shift)
        return e.index[centre] | (uint32_t)e.index[centre] << 8;
    float down[3], up[3];
    for (int ch = 0; ch < 3; ch++) {
        down[ch] = Clamp255(c[ch] - reach / 2);
        up[ch] = Clamp255(c[ch] + reach / 2);
    }
    int low = NearestOf(candidates, down), high = NearestOf(candidates, up);
    if (low == high) return e.index[low] | (uint32_t)e.index[low] << 8;
    // c + s (1, 1, 1) is as near to both where 2 s (1,1,1).(h - l) =
    // |h|^2 - |l|^2 - 2 c.(h - l).
    float along = 0, squares = 0, across = 0;
    for (int ch = 0; ch < 3; ch++) {
        float diff = e.colour[high][ch] - e.colour[low][ch];
        along += diff;
        squares += e.colour[high][ch] * e.colour[high][ch] - e.colour[low][ch] * e.colour[low][ch];
        across += c[ch] * diff;
    }
    float s = along != 0 ? (squares - 2 * across) / (2 * along) : 0;
    // Thresholds t move the colour by reach * ((t + 0.5) / 64 - 0.5).
    int count = (int)ceilf((s / reach + 0.5f) * kThresholds - 0.5f);
    count = count < 0 ? 0 : count > kThresholds ? kThresholds : count;
    return e.index[low] | (uint32_t)e.index[high] << 8 | (uint32_t)count << 16;
}

// The colour of a cell (a, b, c): it stands for the source values 4a, 4b,
// 4c, whose colour is clamp(m * (value) + t), as the decoder's colour
// conversion gives it.
void ColourOf(const float m[3][3], const float t[3], const float v[3], float out[3]) {
    for (int r = 0; r < 3; r++) out[r] = Clamp255(m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2] + t[r]);
}

// The candidates of one block of cells.
void BlockCandidates(const PaletteEntries& e, const float m[3][3], const float t[3], int ba, int bb, int bc,
                     Candidates* candidates) {
    const float step = (float)(1 << kTableShift);
    // How far beyond its cells the dither can take the block's colours.
    const float widest = e.widest;
    // The box in RGB around the block's cells and the dither's reach
    // beyond them.
    float low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
    const int base[3] = {ba * kBlockCells, bb * kBlockCells, bc * kBlockCells};
    for (int corner = 0; corner < 8; corner++) {
        float v[3], rgb[3];
        for (int ch = 0; ch < 3; ch++)
            v[ch] = std::min(base[ch] + ((corner >> ch) & 1) * (kBlockCells - 1), kTableLevels - 1) * step;
        ColourOf(m, t, v, rgb);
        for (int ch = 0; ch < 3; ch++) {
            low[ch] = std::min(low[ch], Clamp255(rgb[ch] - widest / 2));
            high[ch] = std::max(high[ch], Clamp255(rgb[ch] + widest / 2));
        }
    }
    // An entry can be nearest somewhere in the box only if its nearest
    // point is no further than the furthest point of the entry that is
    // closest at its worst.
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
    int order[256], count = 0;
    float fromMiddle[256];
    for (int ch = 0; ch < 3; ch++) candidates->middle[ch] = (low[ch] + high[ch]) / 2;
    for (int k = 0; k < e.count; k++) {
        if (nearestPoint[k] > bound) continue;
        float d0 = e.colour[k][0] - candidates->middle[0], d1 = e.colour[k][1] - candidates->middle[1],
              d2 = e.colour[k][2] - candidates->middle[2];
        fromMiddle[k] = sqrtf(d0 * d0 + d1 * d1 + d2 * d2);
        order[count++] = k;
    }
    std::sort(order, order + count, [&](int a, int b) { return fromMiddle[a] < fromMiddle[b]; });
    candidates->count = count;
    for (int i = 0; i < count; i++) {
        int k = order[i];
        candidates->red[i] = e.colour[k][0];
        candidates->green[i] = e.colour[k][1];
        candidates->blue[i] = e.colour[k][2];
        candidates->fromMiddle[i] = fromMiddle[k];
        candidates->entry[i] = k;
    }
}

}  // namespace

// The candidates of every block of both tables whose cells were worked out,
// made when a block's first cell is (a picture's colours lie in a few
// hundred blocks of the thousands).
struct CandidateCache {
    std::unique_ptr<Candidates> block[2 * kBlocks * kBlocks * kBlocks];  // RGB's, then YUV's
};

FilePalette::~FilePalette() {
    delete candidates;
}

namespace {

// Works out cell `index` of `table` (one of p's). A picture needs few of
// the cells: its colours lie in a small part of the colour space, and most
// of the YUV cube is outside RGB.
__attribute__((noinline)) void FillCell(FilePalette* p, uint32_t* table, int index) {
    const int a = index % kTableLevels, b = index / (kTableLevels * kTableLevels),
              c = index / kTableLevels % kTableLevels;
    // The colour of an RGB cell is its value itself.
    static const float identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    static const float zero[3] = {0, 0, 0};
    const bool yuv = table == p->yuvDither;
    const float(*m)[3] = yuv ? p->yuvToRgb : identity;
    const float* t = yuv ? p->yuvOffset : zero;
    const int ba = a / kBlockCells, bb = b / kBlockCells, bc = c / kBlockCells;
    const int block = (ba * kBlocks + bb) * kBlocks + bc + (yuv ? kBlocks * kBlocks * kBlocks : 0);
    std::unique_ptr<Candidates>& kept = p->candidates->block[block];
    Candidates spare;  // when there is no memory to keep them
    if (!kept) {
        kept.reset(new (std::nothrow) Candidates);
        BlockCandidates(p->entries, m, t, ba, bb, bc, kept ? kept.get() : &spare);
    }
    const Candidates& candidates = kept ? *kept : spare;
    const float step = (float)(1 << kTableShift);
    float v[3] = {a * step, b * step, c * step}, rgb[3];
    ColourOf(m, t, v, rgb);
    table[index] = DitherCell(p->entries, candidates, rgb);
}

// The cell `index` of `table`, worked out first if need be.
inline uint32_t CellAt(FilePalette* p, uint32_t* table, int index) {
    uint32_t cell = table[index];
    if (cell == kUnfilled) {
        FillCell(p, table, index);
        cell = table[index];
    }
    return cell;
}

// Sets the YUV tables up for a matrix: every cell unfilled.
void SetUpYuv(FilePalette* p, bool fullRange, bool bt709) {
    const YuvMatrix& k = YuvMatrixOf(fullRange, bt709);
    // RGB = m * (Y, U, V) + t, with the chroma centred on 128.
    const float m[3][3] = {
        {(float)k.y, 0, (float)k.rv}, {(float)k.y, (float)-k.gu, (float)-k.gv}, {(float)k.y, (float)k.bu, 0}};
    const float black = (float)(-k.y * k.yOffset);
    const float t[3] = {black - 128 * m[0][2], black - 128 * (m[1][1] + m[1][2]), black - 128 * m[2][1]};
    memcpy(p->yuvToRgb, m, sizeof m);
    memcpy(p->yuvOffset, t, sizeof t);
    if (!p->grey) memset(p->yuvDither, 0xff, sizeof p->yuvDither);
    // The YUV blocks' candidates were for the old matrix's colours.
    for (int b = kBlocks * kBlocks * kBlocks; b < 2 * kBlocks * kBlocks * kBlocks; b++)
        p->candidates->block[b].reset();
    for (int v = 0; v < 256; v++)
        p->greyOfLuma[v] = (uint8_t)lrintf(Clamp255((float)(k.y * (v - k.yOffset))));
    p->yuvMatrix = (fullRange ? 1 : 0) + (bt709 ? 2 : 0);
    p->last.valid = false;
}

// ---- Table lookups in vector units where the machine has them. Each
// works along its pixels a group at a time and stops before the first
// group that meets a cell not filled yet: the pixels done.

#ifdef __x86_64__
__attribute__((target("avx2"))) inline __m256i CellsAvx2(__m256i values) {
    return _mm256_srli_epi32(_mm256_add_epi32(values, _mm256_set1_epi32(2)), kTableShift);
}

// The entries of eight cells picked by their thresholds, as eight bytes.
__attribute__((target("avx2"))) inline void PickEightAvx2(__m256i entry, __m256i thresholds, uint8_t* out) {
    const __m256i lowByte = _mm256_set1_epi32(0xff), eight = _mm256_set1_epi32(8);
    // Byte 0 of each lane to the first four bytes of each 128-bit half.
    const __m256i firstBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    // The low entry where the threshold is below the count (as Pick).
    __m256i takeLow = _mm256_cmpgt_epi32(_mm256_srli_epi32(entry, 16), thresholds);
    __m256i picked = _mm256_and_si256(_mm256_srlv_epi32(entry, _mm256_andnot_si256(takeLow, eight)), lowByte);
    __m256i bytes = _mm256_shuffle_epi8(picked, firstBytes);
    uint32_t first = (uint32_t)_mm256_extract_epi32(bytes, 0),
             second = (uint32_t)_mm256_extract_epi32(bytes, 4);
    memcpy(out, &first, 4);
    memcpy(out + 4, &second, 4);
}

__attribute__((target("avx2"))) inline bool AnyUnfilledAvx2(__m256i entry) {
    __m256i unfilled = _mm256_cmpeq_epi32(entry, _mm256_set1_epi32(-1));
    return !_mm256_testz_si256(unfilled, unfilled);
}

// The chroma's part of the table indices of eight pixels, from the four
// chroma samples they share in pairs: TableIndex(0, u, v) = (u * 65 + v) *
// 65, 65 x being 64 x + x.
__attribute__((target("avx2"))) inline __m256i ChromaPartAvx2(const uint8_t* u, const uint8_t* v) {
    int32_t u4, v4;
    memcpy(&u4, u, 4);
    memcpy(&v4, v, 4);
    __m128i uPairs = _mm_cvtsi32_si128(u4), vPairs = _mm_cvtsi32_si128(v4);
    __m256i cu = CellsAvx2(_mm256_cvtepu8_epi32(_mm_unpacklo_epi8(uPairs, uPairs)));
    __m256i cv = CellsAvx2(_mm256_cvtepu8_epi32(_mm_unpacklo_epi8(vPairs, vPairs)));
    __m256i chroma = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(cu, 6), cu), cv);
    return _mm256_add_epi32(_mm256_slli_epi32(chroma, 6), chroma);
}

// The table indices of eight pixels: their luma cells added to the chroma's part.
__attribute__((target("avx2"))) inline __m256i IndicesAvx2(__m256i chroma, const uint8_t* luma) {
    return _mm256_add_epi32(chroma, CellsAvx2(_mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)luma))));
}

// 4:2:0 or 4:2:2 pixels eight at a time: the cells' indices in 32-bit
// lanes, the table entries gathered, each lane's entry picked by its
// threshold. Lane i of a group of eight is matrix column i.
__attribute__((target("avx2"))) int DitherYuvAvx2(const uint32_t* table, const uint8_t* luma,
                                                  const uint8_t* u, const uint8_t* v, int width,
                                                  const uint8_t* threshold, uint8_t* out) {
    const __m256i thresholds = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)threshold));
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        __m256i index = IndicesAvx2(ChromaPartAvx2(u + x / 2, v + x / 2), luma + x);
        __m256i entry = _mm256_i32gather_epi32((const int*)table, index, 4);
        if (AnyUnfilledAvx2(entry)) break;
        PickEightAvx2(entry, thresholds, out + x);
    }
    return x;
}
static_assert(kTableLevels == 65, "ChromaPartAvx2 multiplies by 65 with a shift");

// As DitherYuvAvx2 for the two lines of one line of 4:2:0 chroma, the
// chroma's part of their cells worked out once for both. Stops before the
// first group in which either line meets a cell not filled yet.
__attribute__((target("avx2"))) int DitherYuvPairAvx2(const uint32_t* table, const uint8_t* const luma[2],
                                                      const uint8_t* u, const uint8_t* v, int width,
                                                      const uint8_t* const threshold[2],
                                                      uint8_t* const out[2]) {
    const __m256i thresholds0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)threshold[0]));
    const __m256i thresholds1 = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)threshold[1]));
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i chroma = ChromaPartAvx2(u + x / 2, v + x / 2);
        __m256i index0 = IndicesAvx2(chroma, luma[0] + x), index1 = IndicesAvx2(chroma, luma[1] + x);
        __m256i entry0 = _mm256_i32gather_epi32((const int*)table, index0, 4);
        __m256i entry1 = _mm256_i32gather_epi32((const int*)table, index1, 4);
        if (AnyUnfilledAvx2(entry0) || AnyUnfilledAvx2(entry1)) break;
        PickEightAvx2(entry0, thresholds0, out[0] + x);
        PickEightAvx2(entry1, thresholds1, out[1] + x);
    }
    return x;
}

// The cells of sixteen 8-bit values, in 32-bit lanes.
__attribute__((target("avx512f,avx512bw"))) inline __m512i CellsAvx512(__m128i bytes) {
    return _mm512_srli_epi32(_mm512_add_epi32(_mm512_cvtepu8_epi32(bytes), _mm512_set1_epi32(2)),
                             kTableShift);
}

// As DitherYuvAvx2, sixteen pixels at a time: lane i of a group is matrix
// column i % 8 (a threshold row holds the matrix row twice). A gather of
// sixteen costs little more than one of eight, which makes the line about
// half as dear as in eight lanes.
__attribute__((target("avx512f,avx512bw"))) int DitherYuvAvx512(const uint32_t* table, const uint8_t* luma,
                                                                const uint8_t* u, const uint8_t* v, int width,
                                                                const uint8_t* threshold, uint8_t* out) {
    const __m512i thresholds = _mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i*)threshold));
    const __m512i unfilled = _mm512_set1_epi32(-1);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i uPairs = _mm_loadl_epi64((const __m128i*)(u + x / 2)),
                vPairs = _mm_loadl_epi64((const __m128i*)(v + x / 2));
        __m512i cu = CellsAvx512(_mm_unpacklo_epi8(uPairs, uPairs)),
                cv = CellsAvx512(_mm_unpacklo_epi8(vPairs, vPairs));
        __m512i cl = CellsAvx512(_mm_loadu_si128((const __m128i*)(luma + x)));
        __m512i chroma = _mm512_add_epi32(_mm512_add_epi32(_mm512_slli_epi32(cu, 6), cu), cv);
        __m512i index = _mm512_add_epi32(_mm512_add_epi32(_mm512_slli_epi32(chroma, 6), chroma), cl);
        __m512i entry = _mm512_i32gather_epi32(index, (const int*)table, 4);
        if (_mm512_cmpeq_epi32_mask(entry, unfilled)) break;
        // The low entry where the threshold is below the count (as Pick):
        // byte 0 of the lane, else byte 1.
        __mmask16 takeLow = _mm512_cmpgt_epi32_mask(_mm512_srli_epi32(entry, 16), thresholds);
        __m512i picked = _mm512_mask_srli_epi32(_mm512_srli_epi32(entry, 8), takeLow, entry, 0);
        _mm_storeu_si128((__m128i*)(out + x), _mm512_cvtepi32_epi8(picked));
    }
    return x;
}

// The pixels of table indices worked out already, eight at a time; the
// first index is matrix column 0.
__attribute__((target("avx2"))) int PickAvx2(const uint32_t* table, const int32_t* indices, int count,
                                             const uint8_t* threshold, uint8_t* out) {
    const __m256i thresholds = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)threshold));
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i index = _mm256_loadu_si256((const __m256i*)(indices + i));
        __m256i entry = _mm256_i32gather_epi32((const int*)table, index, 4);
        if (AnyUnfilledAvx2(entry)) break;
        PickEightAvx2(entry, thresholds, out + i);
    }
    return i;
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

bool HasAvx512() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return has;
}
#endif

// The YUV pixels [0, count) of a line onto the palette: lookups in vector
// units, the cells they stop at filled in between, the rest one by one.
// Pixel 0 is matrix column 0.
void DitherYuvRange(FilePalette* p, const uint8_t* luma, const uint8_t* u, const uint8_t* v, int count,
                    const uint8_t* threshold, uint8_t* out) {
    uint32_t* table = p->yuvDither;
    int x = 0, group = 0;
#ifdef __x86_64__
    group = HasAvx512() ? 16 : HasAvx2() ? 8 : 0;
#endif
    while (group && x + group <= count) {
#ifdef __x86_64__
        x += group == 16
                 ? DitherYuvAvx512(table, luma + x, u + x / 2, v + x / 2, count - x, threshold, out + x)
                 : DitherYuvAvx2(table, luma + x, u + x / 2, v + x / 2, count - x, threshold, out + x);
#endif
        if (x + group > count) break;
        for (int i = x; i < x + group; i++)
            CellAt(p, table, TableIndex(CellOf(luma[i]), CellOf(u[i / 2]), CellOf(v[i / 2])));
    }
    for (; x < count; x++)
        out[x] = Pick(CellAt(p, table, TableIndex(CellOf(luma[x]), CellOf(u[x / 2]), CellOf(v[x / 2]))),
                      threshold[x & 7]);
}

// The YUV pixels [0, count) of the one or two lines of one line of chroma,
// pixel 0 in matrix column 0: as DitherYuvRange on each line.
void DitherYuvLines(FilePalette* p, const uint8_t* const luma[2], int lines, const uint8_t* u,
                    const uint8_t* v, int count, const uint8_t* const threshold[2], uint8_t* const out[2]) {
    int x = 0;
#ifdef __x86_64__
    if (lines == 2 && HasAvx2() && !HasAvx512()) {
        uint32_t* table = p->yuvDither;
        while (x + 8 <= count) {
            const uint8_t* const lumaAt[2] = {luma[0] + x, luma[1] + x};
            uint8_t* const outAt[2] = {out[0] + x, out[1] + x};
            x += DitherYuvPairAvx2(table, lumaAt, u + x / 2, v + x / 2, count - x, threshold, outAt);
            if (x + 8 > count) break;
            for (int l = 0; l < 2; l++)
                for (int i = x; i < x + 8; i++)
                    CellAt(p, table, TableIndex(CellOf(luma[l][i]), CellOf(u[i / 2]), CellOf(v[i / 2])));
        }
    }
#endif
    for (int l = 0; l < lines; l++)
        DitherYuvRange(p, luma[l] + x, u + x / 2, v + x / 2, count - x, threshold[l], out[l] + x);
}

// The pixels of `count` table indices, the first of matrix column 0.
void PickAll(FilePalette* p, const int32_t* indices, int count, const uint8_t* threshold, uint8_t* out) {
    uint32_t* table = p->rgbDither;
    int i = 0;
#ifdef __x86_64__
    if (HasAvx2())
        while (i + 8 <= count) {
            i += PickAvx2(table, indices + i, count - i, threshold, out + i);
            if (i + 8 > count) break;
            for (int k = i; k < i + 8; k++) CellAt(p, table, indices[k]);
        }
#endif
    for (; i < count; i++) out[i] = Pick(CellAt(p, table, indices[i]), threshold[i & 7]);
}

// The table indices of sixteen packed 24-bit pixels at a time.
int PackedIndices(const uint8_t* pixels, int width, bool redFirst, int32_t* indices) {
#ifdef __x86_64__
    const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
    // TableIndex(r, g, b) = (g * 65 + b) * 65 + r: (b, g) pairs are
    // multiplied and added at once.
    const __m128i weights = _mm_set1_epi32(kTableLevels | (kTableLevels * kTableLevels) << 16);
    auto cells = [&](__m128i v) { return _mm_srli_epi16(_mm_add_epi16(v, two), kTableShift); };
    int x = 0;
    for (; x + 16 <= width; x += 16, pixels += 48) {
        __m128i t0, t1, t2;
        SplitPacked24(pixels, &t0, &t1, &t2);
        __m128i red = redFirst ? t0 : t2, green = t1, blue = redFirst ? t2 : t0;
        for (int part = 0; part < 2; part++) {
            __m128i r = cells(part ? _mm_unpackhi_epi8(red, zero) : _mm_unpacklo_epi8(red, zero));
            __m128i g = cells(part ? _mm_unpackhi_epi8(green, zero) : _mm_unpacklo_epi8(green, zero));
            __m128i b = cells(part ? _mm_unpackhi_epi8(blue, zero) : _mm_unpacklo_epi8(blue, zero));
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

// ---- The last picture, whose unchanged spans keep their pixels.

// Pixels of a line compared with the last picture's at a time.
constexpr int kSpan = 16;
// Spans of a line looked at together.
constexpr int kSpansAtOnce = 64;
// Pictures dithered without a comparison after one in which most spans had
// changed; the one after them is kept, and the next compared with it.
constexpr int kPicturesResting = 8;

// Makes `last` the size of pictures of `width` x `height`; false when
// there is no memory for it.
bool FitLastPicture(DitheredPicture* last, int width, int height, bool chromaPerLine) {
    if (last->pixels && last->width == width && last->height == height &&
        last->chromaPerLine == chromaPerLine)
        return true;
    last->valid = false;
    last->width = 0;
    last->pixels.reset(new (std::nothrow) uint8_t[(size_t)width * height]);
    if (!last->pixels) return false;
    last->width = width;
    last->height = height;
    last->chromaPerLine = chromaPerLine;
    return true;
}

// Whether span x of the one or two lines (and their chroma) is as it was.
#ifdef __x86_64__
inline bool SameSpan(const uint8_t* const luma[2], const uint8_t* const was[2], int lines, const uint8_t* u,
                     const uint8_t* v, const uint8_t* wasU, const uint8_t* wasV, int x) {
    static_assert(kSpan == 16, "a span is one vector of luma and half of one of each chroma");
    __m128i same = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(luma[0] + x)),
                                  _mm_loadu_si128((const __m128i*)(was[0] + x)));
    if (lines == 2)
        same = _mm_and_si128(same, _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(luma[1] + x)),
                                                  _mm_loadu_si128((const __m128i*)(was[1] + x))));
    __m128i chroma = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)(u + x / 2)),
                                        _mm_loadl_epi64((const __m128i*)(v + x / 2)));
    __m128i wasChroma = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)(wasU + x / 2)),
                                           _mm_loadl_epi64((const __m128i*)(wasV + x / 2)));
    same = _mm_and_si128(same, _mm_cmpeq_epi8(chroma, wasChroma));
    return _mm_movemask_epi8(same) == 0xffff;
}

inline void Copy16(uint8_t* to, const uint8_t* from) {
    _mm_storeu_si128((__m128i*)to, _mm_loadu_si128((const __m128i*)from));
}
#else
inline bool SameSpan(const uint8_t* const luma[2], const uint8_t* const was[2], int lines, const uint8_t* u,
                     const uint8_t* v, const uint8_t* wasU, const uint8_t* wasV, int x) {
    for (int l = 0; l < lines; l++)
        if (memcmp(luma[l] + x, was[l] + x, kSpan)) return false;
    return !memcmp(u + x / 2, wasU + x / 2, kSpan / 2) && !memcmp(v + x / 2, wasV + x / 2, kSpan / 2);
}

inline void Copy16(uint8_t* to, const uint8_t* from) {
    memcpy(to, from, 16);
}
#endif

}  // namespace

FilePalette* MakeFilePalette(const RGBQUAD colours[256], bool grey, bool yuv, bool fullRange, bool bt709) {
    FilePalette* p = new (std::nothrow) FilePalette;
    if (!p) return nullptr;
    p->candidates = new (std::nothrow) CandidateCache();
    if (!p->candidates) {
        delete p;
        return nullptr;
    }
    memcpy(p->colours, colours, sizeof p->colours);
    for (RGBQUAD& q : p->colours) q.rgbReserved = 0;
    p->grey = grey;
    for (int row = 0; row < 8; row++)
        for (int i = 0; i < 16; i++) p->threshold[row][i] = kBayer[row][i % 8];
    p->yuvMatrix = kNoMatrix;
    p->rgbReady = false;
    DistinctEntries(p->colours, &p->entries);
    if (yuv)
        SetUpYuv(p, fullRange, bt709);
    else
        PrepareRgb(p);
    return p;
}

void PrepareRgb(FilePalette* p) {
    if (p->rgbReady) return;
    p->rgbReady = true;
    if (!p->grey) memset(p->rgbDither, 0xff, sizeof p->rgbDither);
}

void DitherYuvToPalette(FilePalette* p, const uint8_t* const planes[3], const int strides[3],
                        const uint8_t* const previous[3], const int previousStrides[3], int width, int height,
                        bool chromaPerLine, bool fullRange, bool bt709, uint8_t* bits, int bitsStride) {
    if (p->yuvMatrix != (fullRange ? 1 : 0) + (bt709 ? 2 : 0)) SetUpYuv(p, fullRange, bt709);
    if (p->grey) {
        for (int y = 0; y < height; y++) {
            const uint8_t* luma = planes[0] + (ptrdiff_t)y * strides[0];
            uint8_t* out = bits + (ptrdiff_t)(height - 1 - y) * bitsStride;
            for (int x = 0; x < width; x++) out[x] = p->greyOfLuma[luma[x]];
        }
        return;
    }
    // The whole spans of each line go through the last picture's pixels:
    // the ones that are as they were in it keep them, the others are
    // dithered. What is left of a line past them is dithered straight out.
    DitheredPicture& last = p->last;
    bool remember = width >= kSpan && FitLastPicture(&last, width, height, chromaPerLine);
    if (remember && last.resting > 0) {
        last.resting--;
        remember = false;
    }
    const bool compare = remember && last.valid && previous && previous[0] == last.source[0] &&
                         previous[1] == last.source[1] && previous[2] == last.source[2];
    const int spanned = remember ? width / kSpan * kSpan : 0;
    const int chromaLines = chromaPerLine ? height : (height + 1) / 2;
    int64_t spansSeen = 0, spansKept = 0;
    for (int cy = 0; cy < chromaLines; cy++) {
        // The one or two lines of this line of chroma.
        const int first = chromaPerLine ? cy : 2 * cy;
        const int lines = first + 1 < height && !chromaPerLine ? 2 : 1;
        const uint8_t* u = planes[1] + (ptrdiff_t)cy * strides[1];
        const uint8_t* v = planes[2] + (ptrdiff_t)cy * strides[2];
        const uint8_t* luma[2] = {};
        uint8_t* out[2] = {};
        const uint8_t* const threshold[2] = {p->threshold[first & 7], p->threshold[(first + 1) & 7]};
        for (int l = 0; l < lines; l++) {
            luma[l] = planes[0] + (ptrdiff_t)(first + l) * strides[0];
            out[l] = bits + (ptrdiff_t)(height - 1 - first - l) * bitsStride;
        }
        if (spanned) {
            const uint8_t *was[2] = {}, *wasU = nullptr, *wasV = nullptr;
            uint8_t* kept[2];
            for (int l = 0; l < lines; l++) kept[l] = last.pixels.get() + (size_t)(first + l) * width;
            if (compare) {
                wasU = previous[1] + (ptrdiff_t)cy * previousStrides[1];
                wasV = previous[2] + (ptrdiff_t)cy * previousStrides[2];
                for (int l = 0; l < lines; l++)
                    was[l] = previous[0] + (ptrdiff_t)(first + l) * previousStrides[0];
            }
            // Which spans changed, found first in one pass over the line,
            // then the runs of them dithered.
            bool changed[kSpansAtOnce];
            for (int from = 0; from < spanned; from += kSpansAtOnce * kSpan) {
                const int spans = std::min(kSpansAtOnce, (spanned - from) / kSpan);
                for (int i = 0; i < spans; i++)
                    changed[i] = !compare || !SameSpan(luma, was, lines, u, v, wasU, wasV, from + i * kSpan);
                spansSeen += spans;
                for (int i = 0; i < spans; i++) spansKept += !changed[i];
                for (int i = 0; i < spans;) {
                    const int x = from + i * kSpan;
                    if (!changed[i]) {
                        for (int l = 0; l < lines; l++) Copy16(out[l] + x, kept[l] + x);
                        i++;
                        continue;
                    }
                    int end = i + 1;
                    while (end < spans && changed[end]) end++;
                    const int count = (end - i) * kSpan;
                    const uint8_t* const lumaAt[2] = {luma[0] + x, luma[1] + x};
                    uint8_t* const outAt[2] = {out[0] + x, out[1] + x};
                    DitherYuvLines(p, lumaAt, lines, u + x / 2, v + x / 2, count, threshold, outAt);
                    for (int l = 0; l < lines; l++)
                        for (int s = x; s < x + count; s += kSpan) Copy16(kept[l] + s, out[l] + s);
                    i = end;
                }
            }
        }
        if (spanned < width) {
            const uint8_t* const lumaAt[2] = {luma[0] + spanned, luma[1] + spanned};
            uint8_t* const outAt[2] = {out[0] + spanned, out[1] + spanned};
            DitherYuvLines(p, lumaAt, lines, u + spanned / 2, v + spanned / 2, width - spanned, threshold,
                           outAt);
        }
    }
    last.valid = remember;
    // Where most of the picture changes from one to the next (grain, a
    // moving camera), comparing and keeping cost more than they save: after
    // two such pictures in a row the next ones are dithered straight out,
    // then the comparison is tried again. A key frame alone, which changes
    // everything once, does not count.
    if (compare) {
        last.changing = 2 * spansKept < spansSeen ? last.changing + 1 : 0;
        if (last.changing >= 2) last.resting = kPicturesResting;
    }
    for (int k = 0; k < 3; k++) last.source[k] = planes[k];
}

void DitherRowToPalette(FilePalette& p, const uint8_t* pixels, int width, int y, bool redFirst,
                        uint8_t* out) {
    const int first = redFirst ? 0 : 2, third = redFirst ? 2 : 0;
    if (p.grey) {
        for (int x = 0; x < width; x++, pixels += 3)
            out[x] = (uint8_t)((77 * pixels[first] + 150 * pixels[1] + 29 * pixels[third] + 128) >> 8);
        return;
    }
    const uint8_t* threshold = p.threshold[y & 7];
    int32_t indices[kLevelsAtOnce];
    int x = 0;
    while (x + 16 <= width) {
        int count = width - x < kLevelsAtOnce ? width - x : kLevelsAtOnce;
        int done = PackedIndices(pixels, count, redFirst, indices);
        if (!done) break;
        PickAll(&p, indices, done, threshold, out + x);
        x += done;
        pixels += 3 * done;
    }
    for (; x < width; x++, pixels += 3)
        out[x] = Pick(CellAt(&p, p.rgbDither,
                             TableIndex(CellOf(pixels[first]), CellOf(pixels[1]), CellOf(pixels[third]))),
                      threshold[x & 7]);
}

void DitherRow555ToPalette(FilePalette& p, const uint8_t* pixels, int width, int y, uint8_t* out) {
    // The cell of each 5-bit value widened to eight bits as DitherRow555
    // does (the top bits repeat in the bottom).
    static const struct Parts {
        int32_t red[32], green[32], blue[32];
        uint8_t wide[32];
    } parts = [] {
        Parts t;
        for (int v = 0; v < 32; v++) {
            int c = CellOf((v << 3) | (v >> 2));
            t.red[v] = TableIndex(c, 0, 0);
            t.green[v] = TableIndex(0, c, 0);
            t.blue[v] = TableIndex(0, 0, c);
            t.wide[v] = (uint8_t)((v << 3) | (v >> 2));
        }
        return t;
    }();
    const uint8_t* threshold = p.threshold[y & 7];
    int32_t indices[kLevelsAtOnce];
    for (int from = 0; from < width; from += kLevelsAtOnce, pixels += 2 * kLevelsAtOnce) {
        const int count = width - from < kLevelsAtOnce ? width - from : kLevelsAtOnce;
        for (int i = 0; i < count; i++) {
            unsigned v = pixels[2 * i] | pixels[2 * i + 1] << 8;
            unsigned r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
            if (p.grey)
                out[from + i] =
                    (uint8_t)((77 * parts.wide[r] + 150 * parts.wide[g] + 29 * parts.wide[b] + 128) >> 8);
            else
                indices[i] = parts.red[r] + parts.green[g] + parts.blue[b];
        }
        if (!p.grey) PickAll(&p, indices, count, threshold, out + from);
    }
}

void DitherGreyRowToPalette(FilePalette& p, const uint8_t* pixels, int width, int y, uint8_t* out) {
    if (p.grey) {
        memcpy(out, pixels, width);
        return;
    }
    const uint8_t* threshold = p.threshold[y & 7];
    int32_t indices[kLevelsAtOnce];
    for (int from = 0; from < width; from += kLevelsAtOnce) {
        const int count = width - from < kLevelsAtOnce ? width - from : kLevelsAtOnce;
        for (int i = 0; i < count; i++) {
            int c = CellOf(pixels[from + i]);
            indices[i] = TableIndex(c, c, c);
        }
        PickAll(&p, indices, count, threshold, out + from);
    }
}

void DeleteFilePalette(FilePalette* palette) {
    delete palette;
}

const RGBQUAD* PaletteColours(const FilePalette& palette) {
    return palette.colours;
}

const uint8_t* LastDitheredPlane(const FilePalette& palette) {
    return palette.last.source[0];
}

}  // namespace colour
