// A 256-colour palette made for one file: the colours of pictures sampled
// across the file are counted, and k-means (seeded by a median cut) places
// the palette where the pictures' colours are. Pictures whose every colour
// is grey get the 256 grey levels instead. Then the table of the nearest
// palette entry for every cell of colour space, which the dither looks up.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "vcm/vcm.h"

namespace vcm {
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

// The centres sorted by red, so the nearest to a colour is searched
// outwards from its red value and the search stops where red alone puts
// every further centre beyond the best found.
struct SortedCentres {
    float red[256], green[256], blue[256];
    int index[256];
    int count;

    void Sort(const float (*centres)[3], int n) {
        count = n;
        for (int k = 0; k < n; k++) index[k] = k;
        std::sort(index, index + n, [centres](int a, int b) { return centres[a][0] < centres[b][0]; });
        for (int k = 0; k < n; k++) {
            red[k] = centres[index[k]][0];
            green[k] = centres[index[k]][1];
            blue[k] = centres[index[k]][2];
        }
    }

    int Nearest(const float colour[3], double* distance) const {
        int start = (int)(std::lower_bound(red, red + count, colour[0]) - red);
        int best = start < count ? start : count - 1;
        float bestDistance = 1e30f;
        auto consider = [&](int k) {
            float d0 = red[k] - colour[0], d1 = green[k] - colour[1], d2 = blue[k] - colour[2];
            float d = d0 * d0 + d1 * d1 + d2 * d2;
            if (d < bestDistance) {
                bestDistance = d;
                best = k;
            }
        };
        for (int up = start, down = start - 1; up < count || down >= 0;) {
            bool going = false;
            if (up < count) {
                float gap = red[up] - colour[0];
                if (gap * gap < bestDistance) {
                    consider(up++);
                    going = true;
                } else {
                    up = count;
                }
            }
            if (down >= 0) {
                float gap = colour[0] - red[down];
                if (gap * gap < bestDistance) {
                    consider(down--);
                    going = true;
                } else {
                    down = -1;
                }
            }
            if (!going) break;
        }
        *distance = bestDistance;
        return index[best];
    }
};

// k-means over the bins: centre 0 stays black; every other centre moves to
// the weighted mean of its bins each round, and a centre that lost all its
// bins moves to the bin that is worst served.
void Lloyd(const std::vector<Bin>& bins, float (*centres)[3], int count) {
    std::vector<int> owner(bins.size());
    std::vector<double> error(bins.size());
    std::vector<double> sums((size_t)count * 4);
    SortedCentres sorted;
    double previous = 1e300;
    for (int round = 0; round < kLloydRounds; round++) {
        sorted.Sort(centres, count);
        double total = 0;
        for (size_t i = 0; i < bins.size(); i++) {
            double d;
            owner[i] = sorted.Nearest(bins[i].colour, &d);
            error[i] = d * bins[i].weight;
            total += error[i];
        }
        std::fill(sums.begin(), sums.end(), 0.0);
        for (size_t i = 0; i < bins.size(); i++) {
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
    for (int y = 0; y < height; y += kCountedEvery) {
        const uint8_t* p = rgb + (ptrdiff_t)y * stride;
        for (int x = 0; x < width; x += kCountedEvery, p += 3 * kCountedEvery) {
            int r = p[0], g = p[1], b = p[2];
            int cell = (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);
            count->pixels[cell]++;
            count->sum[cell][0] += r;
            count->sum[cell][1] += g;
            count->sum[cell][2] += b;
            int high = std::max(r, std::max(g, b)), low = std::min(r, std::min(g, b));
            if (high - low > kGreySpread) count->colourful++;
            count->total++;
        }
    }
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
    SortedCentres sorted;
    sorted.Sort(centres, used);
    for (size_t i = 0; i < bins.size(); i++) {
        double d;
        sorted.Nearest(bins[i].colour, &d);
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

}  // namespace vcm
