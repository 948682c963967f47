// A 256-colour palette made for one file: the colours of pictures sampled
// across the file are counted, and k-means (seeded by a median cut) places
// the palette where the pictures' colours are. Pictures whose every colour
// is grey get the 256 grey levels instead. The dither's tables over colour
// space are palette_dither.cpp's.
#include <math.h>
#include <stdlib.h>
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

// A pixel is grey when its channels lie this close together: a grey source
// decoded through a YUV codec carries a few codes of chroma noise.
constexpr int kGreySpread = 12;

// Lloyd rounds after the median cut; each moves every colour to the
// centre of the pixels nearest to it. Past a handful the error hardly
// falls any more.
constexpr int kLloydRounds = 8;
// Rounds stop early once one improves the error by less than this share.
constexpr double kSettled = 0.001;

// k-means serves the frequent colours; a colour of a few pixels (a small
// logo, a light) can be left far from every entry. This many entries are
// kept for them: each goes to the colour furthest from every entry, as
// long as one lies further than kFarEnough (in 8-bit values).
constexpr int kCoverageEntries = 16;
constexpr float kFarEnough = 16.0f;

struct Bin {
    float colour[3];  // the mean colour of the pixels counted in the bin
    float weight;     // how many
};

// The median cut: boxes of bins are split, the one with the largest error
// first, across its widest channel at the weighted median, until there
// are `wanted` boxes (or no box has two bins). Their weighted means seed
// k-means.
struct Box {
    int first, last;  // bins[first, last)
    double error;     // weighted squared distance of its bins to its mean
    float mean[3];
    int axis;  // its widest channel
};

void Measure(const std::vector<Bin>& bins, Box* box) {
    double w = 0, sum[3] = {0, 0, 0}, square[3] = {0, 0, 0};
    for (int i = box->first; i < box->last; i++) {
        const Bin& b = bins[i];
        w += b.weight;
        for (int c = 0; c < 3; c++) {
            sum[c] += b.weight * b.colour[c];
            square[c] += b.weight * b.colour[c] * b.colour[c];
        }
    }
    box->error = 0;
    double widest = -1;
    for (int c = 0; c < 3; c++) {
        box->mean[c] = w > 0 ? (float)(sum[c] / w) : 0;
        double spread = w > 0 ? square[c] - sum[c] * sum[c] / w : 0;
        box->error += spread;
        if (spread > widest) {
            widest = spread;
            box->axis = c;
        }
    }
    if (box->last - box->first < 2) box->error = 0;  // nothing left to split
}

int MedianCut(std::vector<Bin>& bins, int wanted, float seeds[][3]) {
    std::vector<Box> boxes;
    boxes.reserve(wanted);
    Box all = {0, (int)bins.size(), 0, {0, 0, 0}, 0};
    Measure(bins, &all);
    boxes.push_back(all);
    while ((int)boxes.size() < wanted) {
        size_t worst = 0;
        for (size_t i = 1; i < boxes.size(); i++)
            if (boxes[i].error > boxes[worst].error) worst = i;
        Box& box = boxes[worst];
        if (box.error <= 0) break;
        int axis = box.axis;
        std::sort(bins.begin() + box.first, bins.begin() + box.last,
                  [axis](const Bin& a, const Bin& b) { return a.colour[axis] < b.colour[axis]; });
        double total = 0;
        for (int i = box.first; i < box.last; i++) total += bins[i].weight;
        double half = 0;
        int split = box.first + 1;
        for (int i = box.first; i < box.last - 1; i++) {
            half += bins[i].weight;
            split = i + 1;
            if (half * 2 >= total) break;
        }
        Box upper = {split, box.last, 0, {0, 0, 0}, 0};
        box.last = split;
        Measure(bins, &box);
        Measure(bins, &upper);
        boxes.push_back(upper);
    }
    for (size_t i = 0; i < boxes.size(); i++) memcpy(seeds[i], boxes[i].mean, sizeof seeds[i]);
    return (int)boxes.size();
}

// The nearest centre to a colour: the least squared distance, and of
// centres at the same distance the one of the lowest number, so every way
// of searching gives the same palette.
struct Centres {
    // In slots, with room for a whole vector of eight past the last, and
    // the number of the centre in each slot.
    alignas(32) float red[256 + 8], green[256 + 8], blue[256 + 8];
    int number[256 + 8];
    int count;
    bool whole;  // every centre, in order of number: then also sorted by red
    float sortedRed[256], sortedGreen[256], sortedBlue[256];
    int index[256];

    // All `n` centres.
    void Take(const float (*centres)[3], int n) {
        int all[256];
        for (int k = 0; k < n; k++) all[k] = k;
        TakeSome(centres, all, n);
        whole = true;
        std::stable_sort(index, index + n, [centres](int a, int b) { return centres[a][0] < centres[b][0]; });
        for (int k = 0; k < n; k++) {
            sortedRed[k] = centres[index[k]][0];
            sortedGreen[k] = centres[index[k]][1];
            sortedBlue[k] = centres[index[k]][2];
        }
    }

    // The `n` centres of `numbers`, in rising order.
    void TakeSome(const float (*centres)[3], const int* numbers, int n) {
        count = n;
        whole = false;
        for (int k = 0; k < 256 + 8; k++) {
            // Past the last, a colour further than any distance.
            const float far[3] = {1e18f, 1e18f, 1e18f};
            const float* c = k < n ? centres[numbers[k]] : far;
            red[k] = c[0];
            green[k] = c[1];
            blue[k] = c[2];
            number[k] = k < n ? numbers[k] : 0;
            if (k < n) index[k] = numbers[k];
        }
    }

    int Nearest(const float colour[3], float* distance) const;
    int NearestSorted(const float colour[3], float* distance) const;
    int NearestInOrder(const float colour[3], float* distance) const;
#ifdef __x86_64__
    int NearestAvx2(const float colour[3], float* distance) const;
#endif
};

int Centres::NearestInOrder(const float colour[3], float* distance) const {
    int best = 0;
    float bestDistance = 3.4e38f;
    for (int k = 0; k < count; k++) {
        float d0 = red[k] - colour[0], d1 = green[k] - colour[1], d2 = blue[k] - colour[2];
        float d = d0 * d0 + d1 * d1 + d2 * d2;
        if (d < bestDistance) {
            bestDistance = d;
            best = k;
        }
    }
    *distance = bestDistance;
    return number[best];
}

// Outwards from the colour's red value, stopping where red alone puts
// every further centre beyond the best found.
int Centres::NearestSorted(const float colour[3], float* distance) const {
    int start = (int)(std::lower_bound(sortedRed, sortedRed + count, colour[0]) - sortedRed);
    int best = index[start < count ? start : count - 1];
    float bestDistance = 3.4e38f;
    auto consider = [&](int k) {
        float d0 = sortedRed[k] - colour[0], d1 = sortedGreen[k] - colour[1], d2 = sortedBlue[k] - colour[2];
        float d = d0 * d0 + d1 * d1 + d2 * d2;
        if (d < bestDistance || (d == bestDistance && index[k] < best)) {
            bestDistance = d;
            best = index[k];
        }
    };
    for (int up = start, down = start - 1; up < count || down >= 0;) {
        bool going = false;
        if (up < count) {
            float gap = sortedRed[up] - colour[0];
            if (gap * gap <= bestDistance) {
                consider(up++);
                going = true;
            } else {
                up = count;
            }
        }
        if (down >= 0) {
            float gap = colour[0] - sortedRed[down];
            if (gap * gap <= bestDistance) {
                consider(down--);
                going = true;
            } else {
                down = -1;
            }
        }
        if (!going) break;
    }
    *distance = bestDistance;
    return best;
}

#ifdef __x86_64__
// Every centre, eight at a time: the distances are worked out as the
// search above does (no fused multiply-add), so they are the same to the bit.
__attribute__((target("avx2"))) int Centres::NearestAvx2(const float colour[3], float* distance) const {
    const __m256 r = _mm256_set1_ps(colour[0]), g = _mm256_set1_ps(colour[1]), b = _mm256_set1_ps(colour[2]);
    __m256 best = _mm256_set1_ps(3.4e38f);
    __m256i bestIndex = _mm256_setzero_si256(), k = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i eight = _mm256_set1_epi32(8);
    for (int i = 0; i < count; i += 8, k = _mm256_add_epi32(k, eight)) {
        __m256 d0 = _mm256_sub_ps(_mm256_load_ps(red + i), r),
               d1 = _mm256_sub_ps(_mm256_load_ps(green + i), g),
               d2 = _mm256_sub_ps(_mm256_load_ps(blue + i), b);
        __m256 d =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(d0, d0), _mm256_mul_ps(d1, d1)), _mm256_mul_ps(d2, d2));
        // Strictly less: within a lane the earlier centre wins a tie.
        __m256 closer = _mm256_cmp_ps(d, best, _CMP_LT_OQ);
        best = _mm256_blendv_ps(best, d, closer);
        bestIndex = _mm256_blendv_epi8(bestIndex, k, _mm256_castps_si256(closer));
    }
    alignas(32) float lanes[8];
    alignas(32) int32_t numbers[8];
    _mm256_store_ps(lanes, best);
    _mm256_store_si256((__m256i*)numbers, bestIndex);
    int found = numbers[0];
    float least = lanes[0];
    for (int lane = 1; lane < 8; lane++)
        if (lanes[lane] < least || (lanes[lane] == least && numbers[lane] < found)) {
            least = lanes[lane];
            found = numbers[lane];
        }
    *distance = least;
    return number[found];
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

int Centres::Nearest(const float colour[3], float* distance) const {
#ifdef __x86_64__
    if (HasAvx2()) return NearestAvx2(colour, distance);
#endif
    return whole ? NearestSorted(colour, distance) : NearestInOrder(colour, distance);
}

// k-means over the bins: centre 0 stays black; every other centre moves to
// the weighted mean of its bins each round, and a centre that lost all its
// bins moves to the bin that is worst served.
void Lloyd(const std::vector<Bin>& bins, float (*centres)[3], int count) {
    const size_t n = bins.size();
    std::vector<int> owner(n), byOwner(n);
    std::vector<double> error(n);
    std::vector<double> sums((size_t)count * 4);
    Centres search;
    double previous = 1e300;
    for (int round = 0; round < kLloydRounds; round++) {
        if (round == 0) {
            search.Take(centres, count);
            for (size_t i = 0; i < n; i++) {
                float d;
                owner[i] = search.Nearest(bins[i].colour, &d);
                error[i] = d * bins[i].weight;
            }
        } else {
            // A centre nearer to a bin than the centre it had last round
            // lies within twice that distance of the old one: each owner's
            // bins are searched among the centres within twice the distance
            // of its furthest bin only. The answer is the same as from
            // every centre.
            float reach[256] = {};
            int first[257] = {};
            for (size_t i = 0; i < n; i++) {
                const float* c = centres[owner[i]];
                float d0 = c[0] - bins[i].colour[0], d1 = c[1] - bins[i].colour[1],
                      d2 = c[2] - bins[i].colour[2];
                reach[owner[i]] = std::max(reach[owner[i]], d0 * d0 + d1 * d1 + d2 * d2);
                first[owner[i] + 1]++;
            }
            for (int k = 0; k < count; k++) first[k + 1] += first[k];
            int next[256];
            memcpy(next, first, sizeof next);
            for (size_t i = 0; i < n; i++) byOwner[next[owner[i]]++] = (int)i;
            for (int k = 0; k < count; k++) {
                if (first[k] == first[k + 1]) continue;
                // Some room for rounding in the squared distances.
                float within = 4 * reach[k] * 1.001f + 1e-3f;
                int near[256], m = 0;
                for (int j = 0; j < count; j++) {
                    float d0 = centres[j][0] - centres[k][0], d1 = centres[j][1] - centres[k][1],
                          d2 = centres[j][2] - centres[k][2];
                    if (d0 * d0 + d1 * d1 + d2 * d2 <= within) near[m++] = j;
                }
                search.TakeSome(centres, near, m);
                for (int at = first[k]; at < first[k + 1]; at++) {
                    int i = byOwner[at];
                    float d;
                    owner[i] = search.Nearest(bins[i].colour, &d);
                    error[i] = d * bins[i].weight;
                }
            }
        }
        double total = 0;
        for (size_t i = 0; i < n; i++) total += error[i];
        std::fill(sums.begin(), sums.end(), 0.0);
        for (size_t i = 0; i < n; i++) {
            double* s = &sums[(size_t)owner[i] * 4];
            for (int c = 0; c < 3; c++) s[c] += bins[i].colour[c] * bins[i].weight;
            s[3] += bins[i].weight;
        }
        for (int k = 1; k < count; k++) {
            const double* s = &sums[(size_t)k * 4];
            if (s[3] > 0) {
                for (int c = 0; c < 3; c++) centres[k][c] = (float)(s[c] / s[3]);
                continue;
            }
            size_t worst = (size_t)(std::max_element(error.begin(), error.end()) - error.begin());
            memcpy(centres[k], bins[worst].colour, sizeof centres[k]);
            error[worst] = 0;
        }
        if (previous - total < kSettled * previous) break;
        previous = total;
    }
}

}  // namespace

void CountColours(ColourCount* count, const uint8_t* rgb, int stride, int width, int height) {
    // Counting straight into the wide sums would make neighbouring pixels of
    // one colour wait on each other's stores, in a table larger than the
    // cache. A pixel goes instead into a small table of one word a cell: its
    // count and the sums of the three bits each channel has below its cell,
    // the rest of the sum being the cell's own value. A cell is moved to the
    // wide sums before its fields can overflow, and every cell at the end.
    constexpr int kFieldBits = 16, kCountShift = 3 * kFieldBits;
    constexpr uint64_t kFieldMask = (1u << kFieldBits) - 1;
    // A cell spills at kSpillAt pixels and a run is at most kLongestRun, so
    // a field holds at most 7 * (kSpillAt + kLongestRun) < 2^16.
    constexpr uint64_t kLongestRun = (uint64_t)((1u << kFieldBits) / 16) << kCountShift;
    constexpr uint64_t kSpillAt = kLongestRun;
    uint64_t* packed = count->packed;
    auto spill = [count](int cell, uint64_t word) {
        uint64_t n = word >> kCountShift;
        count->pixels[cell] += (uint32_t)n;
        const int base[3] = {(cell >> 10) << 3, ((cell >> 5) & 31) << 3, (cell & 31) << 3};
        for (int c = 0; c < 3; c++)
            count->sum[cell][c] += base[c] * n + ((word >> (2 - c) * kFieldBits) & kFieldMask);
    };
    // Neighbouring pixels mostly share a cell: a run of them is gathered in
    // a register and added at once.
    auto add = [&](int cell, uint64_t run) {
        uint64_t word = packed[cell] + run;
        if (word >= kSpillAt) {
            spill(cell, word);
            word = 0;
        }
        packed[cell] = word;
    };
    uint64_t colourful = 0, total = 0;
    int runCell = 0;
    uint64_t run = 0;
    // One pixel into the run, or the run added and a new one begun.
    auto count1 = [&](int r, int g, int b) {
        int cell = (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);
        if (cell != runCell || run >= kLongestRun) {
            if (run) add(runCell, run);
            runCell = cell;
            run = 0;
        }
        run += (uint64_t)1 << kCountShift | (uint64_t)(r & 7) << 2 * kFieldBits |
               (uint64_t)(g & 7) << kFieldBits | (uint64_t)(b & 7);
    };
    for (int y = 0; y < height; y += kCountedEvery) {
        const uint8_t* p = rgb + (ptrdiff_t)y * stride;
        runCell = 0;
        run = 0;
        int x = 0;
#ifdef __SSE2__
        // Sixteen pixels at a time: whether each is grey, and, when all of
        // them lie in the run's cell (a flat part of the picture), their
        // bits below the cell summed into the run at once.
        if (kCountedEvery == 1)
            for (; x + 16 <= width; x += 16, p += 48) {
                __m128i r, g, b;
                SplitPacked24(p, &r, &g, &b);
                __m128i high = _mm_max_epu8(r, _mm_max_epu8(g, b)), low = _mm_min_epu8(r, _mm_min_epu8(g, b));
                __m128i grey = _mm_cmpeq_epi8(
                    _mm_subs_epu8(_mm_subs_epu8(high, low), _mm_set1_epi8(kGreySpread)), _mm_setzero_si128());
                colourful += 16 - __builtin_popcount((unsigned)_mm_movemask_epi8(grey));
                const __m128i cellBits = _mm_set1_epi8((char)0xf8), lowBits = _mm_set1_epi8(7);
                __m128i inRun = _mm_and_si128(
                    _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(r, cellBits),
                                                 _mm_set1_epi8((char)((runCell >> 10) << 3))),
                                  _mm_cmpeq_epi8(_mm_and_si128(g, cellBits),
                                                 _mm_set1_epi8((char)(((runCell >> 5) & 31) << 3)))),
                    _mm_cmpeq_epi8(_mm_and_si128(b, cellBits), _mm_set1_epi8((char)((runCell & 31) << 3))));
                if (_mm_movemask_epi8(inRun) == 0xffff &&
                    (run >> kCountShift) + 16 <= (kLongestRun >> kCountShift)) {
                    auto sum = [&](__m128i channel) {
                        __m128i sums = _mm_sad_epu8(_mm_and_si128(channel, lowBits), _mm_setzero_si128());
                        return (uint64_t)(_mm_cvtsi128_si32(sums) +
                                          _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
                    };
                    run += (uint64_t)16 << kCountShift | sum(r) << 2 * kFieldBits | sum(g) << kFieldBits |
                           sum(b);
                    continue;
                }
                for (int i = 0; i < 16; i++) count1(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
            }
        total += x;
#endif
        for (; x < width; x += kCountedEvery, p += 3 * kCountedEvery) {
            int r = p[0], g = p[1], b = p[2];
            count1(r, g, b);
            int high = std::max(r, std::max(g, b)), low = std::min(r, std::min(g, b));
            colourful += high - low > kGreySpread;
            total++;
        }
        if (run) add(runCell, run);
    }
    for (int cell = 0; cell < kCountCells; cell++)
        if (packed[cell]) {
            spill(cell, packed[cell]);
            packed[cell] = 0;
        }
    count->colourful += colourful;
    count->total += total;
}

void BuildPalette(const ColourCount& count, RGBQUAD table[256], bool* grey) {
    memset(table, 0, 256 * sizeof(RGBQUAD));
    *grey = count.colourful == 0;
    if (*grey) {
        for (int i = 0; i < 256; i++) table[i].rgbRed = table[i].rgbGreen = table[i].rgbBlue = (BYTE)i;
        return;
    }
    std::vector<Bin> bins;
    for (int cell = 0; cell < kCountCells; cell++) {
        uint64_t n = count.pixels[cell];
        if (!n) continue;
        Bin b;
        for (int c = 0; c < 3; c++) b.colour[c] = (float)((double)count.sum[cell][c] / n);
        b.weight = (float)n;
        bins.push_back(b);
    }
    // Entry 0 is black whatever the pictures hold: the screen around the
    // picture is cleared to it.
    float centres[256][3] = {};
    int seeded = bins.empty() ? 0 : MedianCut(bins, 255 - kCoverageEntries, centres + 1);
    int used = 1 + seeded;
    Lloyd(bins, centres, used);
    std::vector<float> away(bins.size());
    Centres search;
    search.Take(centres, used);
    for (size_t i = 0; i < bins.size(); i++) {
        float d;
        search.Nearest(bins[i].colour, &d);
        away[i] = (float)d;
    }
    for (int n = 0; n < kCoverageEntries && used < 256 && !bins.empty(); n++) {
        size_t furthest = (size_t)(std::max_element(away.begin(), away.end()) - away.begin());
        if (away[furthest] <= kFarEnough * kFarEnough) break;
        memcpy(centres[used], bins[furthest].colour, sizeof centres[used]);
        for (size_t i = 0; i < bins.size(); i++) {
            float d0 = bins[i].colour[0] - centres[used][0], d1 = bins[i].colour[1] - centres[used][1],
                  d2 = bins[i].colour[2] - centres[used][2];
            away[i] = std::min(away[i], d0 * d0 + d1 * d1 + d2 * d2);
        }
        used++;
    }
    for (int k = 1; k < used; k++) {
        table[k].rgbRed = (BYTE)lrintf(std::min(255.0f, std::max(0.0f, centres[k][0])));
        table[k].rgbGreen = (BYTE)lrintf(std::min(255.0f, std::max(0.0f, centres[k][1])));
        table[k].rgbBlue = (BYTE)lrintf(std::min(255.0f, std::max(0.0f, centres[k][2])));
    }
    // Entries the pictures did not need repeat black.
}

ColourCount* NewColourCount() {
    return new (std::nothrow) ColourCount();
}

void DeleteColourCount(ColourCount* count) {
    delete count;
}

uint64_t CountedPixels(const ColourCount& count) {
    return count.total;
}

}  // namespace colour
