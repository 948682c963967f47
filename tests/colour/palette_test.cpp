// The palette made from counted colours and the dither onto it: the counts
// are exact, grey sources get the grey levels, entry 0 stays black, the
// dither is the same on every frame and mixes the entries around a colour,
// and every kind of picture gives the same entries.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "colour/colour_private.h"

namespace {

// A picture of packed 24-bit pixels, red first.
struct Picture {
    int width, height;
    std::vector<uint8_t> rgb;
    Picture(int w, int h) : width(w), height(h), rgb((size_t)w * h * 3) {}
    uint8_t* at(int x, int y) { return &rgb[((size_t)y * width + x) * 3]; }
};

std::unique_ptr<colour::ColourCount> Count(Picture& p) {
    std::unique_ptr<colour::ColourCount> count(new colour::ColourCount());
    colour::CountColours(count.get(), p.rgb.data(), p.width * 3, p.width, p.height);
    return count;
}

// Planar 4:2:0 YUV with every chroma sample at `u`, `v`, and luma from `luma`.
struct Yuv {
    int width, height;
    std::vector<uint8_t> y, u, v;
    Yuv(int w, int h, uint8_t cu, uint8_t cv)
        : width(w), height(h), y((size_t)w * h), u((size_t)w * h / 4, cu), v((size_t)w * h / 4, cv) {}
    std::vector<uint8_t> Dither(colour::FilePalette* palette, bool fullRange) const {
        const uint8_t* planes[3] = {y.data(), u.data(), v.data()};
        const int strides[3] = {width, width / 2, width / 2};
        std::vector<uint8_t> bits((size_t)width * height);
        colour::DitherYuvToPalette(palette, planes, strides, nullptr, nullptr, width, height, false,
                                   fullRange, false, bits.data(), width);
        return bits;
    }
};

// The count of every cell and the sums of its colours are exact, whatever
// the picture: one colour over many more pixels than a cell gathers before
// it spills to the wide sums (and in rows longer than a run), the same
// counted twice over, and colours changing at every pixel.
TEST(FilePalette, ColourCountsAreExact) {
    enum Kind { kFlat, kNoise, kStripes };
    struct Case {
        const char* name;
        int width, height, passes;
        Kind kind;
    };
    const Case cases[] = {{"flat", 700, 300, 1, kFlat},
                          {"flat twice", 5000, 20, 2, kFlat},
                          {"noise", 320, 240, 3, kNoise},
                          // Stripes of one cell each, in which every channel's
                          // bits below the cell change from pixel to pixel.
                          {"stripes", 701, 50, 1, kStripes}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture p(c.width, c.height);
        uint32_t seed = 12345;
        for (size_t i = 0; i < p.rgb.size(); i += 3) {
            const int x = (int)(i / 3 % (size_t)c.width), stripe = x / 40;
            if (c.kind == kNoise) {
                for (int k = 0; k < 3; k++) {
                    seed = seed * 1103515245 + 12345;
                    p.rgb[i + k] = (uint8_t)(seed >> 16);
                }
            } else if (c.kind == kStripes) {
                const int y = (int)(i / 3 / (size_t)c.width);
                p.rgb[i] = (uint8_t)((stripe * 5 % 32) << 3 | ((x / 16 + y) & 7));
                p.rgb[i + 1] = (uint8_t)((stripe * 11 % 32) << 3 | x % 5);
                p.rgb[i + 2] = (uint8_t)((stripe * 3 % 32) << 3 | (x * x / 3 & 7));
            } else {
                p.rgb[i] = 255, p.rgb[i + 1] = 201, p.rgb[i + 2] = 7;
            }
        }
        std::unique_ptr<colour::ColourCount> count(new colour::ColourCount());
        for (int pass = 0; pass < c.passes; pass++)
            colour::CountColours(count.get(), p.rgb.data(), p.width * 3, p.width, p.height);
        std::vector<uint64_t> pixels(colour::kCountCells), sums((size_t)colour::kCountCells * 3);
        uint64_t colourful = 0;
        for (size_t i = 0; i < p.rgb.size(); i += 3) {
            const uint8_t* q = &p.rgb[i];
            int cell = (q[0] >> 3) << 10 | (q[1] >> 3) << 5 | (q[2] >> 3);
            pixels[cell] += c.passes;
            for (int k = 0; k < 3; k++) sums[(size_t)cell * 3 + k] += (uint64_t)q[k] * c.passes;
            colourful += std::max({q[0], q[1], q[2]}) - std::min({q[0], q[1], q[2]}) > 12 ? c.passes : 0;
        }
        int wrong = 0;
        for (int cell = 0; cell < colour::kCountCells; cell++) {
            bool same = count->pixels[cell] == pixels[cell];
            for (int k = 0; k < 3; k++) same = same && count->sum[cell][k] == sums[(size_t)cell * 3 + k];
            if (!same && wrong++ < 3)
                ADD_FAILURE() << "cell " << cell << ": " << count->pixels[cell] << " pixels";
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(count->total, (uint64_t)p.width * p.height * c.passes);
        EXPECT_EQ(count->colourful, colourful);
    }
}

// Grey pictures (with the few codes of colour noise a YUV codec leaves)
// get the 256 grey levels, and every luma value lands on its own grey: a
// grey film loses nothing. One coloured pixel makes the palette a colour one.
TEST(FilePalette, GreySourcesGetTheGreyLevels) {
    Picture grey(64, 32);
    for (int y = 0; y < grey.height; y++)
        for (int x = 0; x < grey.width; x++) {
            int level = (x * 4 + y) & 255;
            uint8_t* p = grey.at(x, y);
            p[0] = (uint8_t)level;
            p[1] = (uint8_t)std::min(255, level + 3);
            p[2] = (uint8_t)std::max(0, level - 2);
        }
    RGBQUAD table[256];
    bool isGrey = false;
    colour::BuildPalette(*Count(grey), table, &isGrey);
    ASSERT_TRUE(isGrey);
    for (int i = 0; i < 256; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].rgbRed, i);
        EXPECT_EQ(table[i].rgbGreen, i);
        EXPECT_EQ(table[i].rgbBlue, i);
    }
    std::unique_ptr<colour::FilePalette> palette(colour::MakeFilePalette(table, true, true, false, false));
    ASSERT_TRUE(palette);
    // Studio-range luma 16..235 spreads over the 256 levels; full range is itself.
    for (bool fullRange : {false, true}) {
        Yuv picture(256, 2, 128, 128);
        for (int x = 0; x < 256; x++) picture.y[x] = picture.y[256 + x] = (uint8_t)x;
        std::vector<uint8_t> bits = picture.Dither(palette.get(), fullRange);
        for (int x = 0; x < 256; x++) {
            SCOPED_TRACE(::testing::Message() << "luma " << x << (fullRange ? " full" : " studio"));
            double want = fullRange ? x : (x - 16) * 255.0 / 219;
            want = want < 0 ? 0 : want > 255 ? 255 : want;
            EXPECT_LE(fabs(bits[x] - want), 0.5);
            EXPECT_EQ(bits[x], bits[256 + x]);
        }
    }

    grey.at(10, 10)[0] = 255;
    grey.at(10, 10)[1] = 0;
    colour::BuildPalette(*Count(grey), table, &isGrey);
    EXPECT_FALSE(isGrey) << "a red pixel was taken for grey";
}

// Entry 0 is black even for pictures without black (the screen around the
// picture is cleared to it), and the other entries go where the colours
// are: a picture of eight flat colours gets each of them nearly exactly.
TEST(FilePalette, EntryZeroIsBlackAndTheColoursAreThePictures) {
    const uint8_t colours[8][3] = {{250, 20, 20},  {20, 250, 20},  {20, 20, 250},   {250, 250, 20},
                                   {250, 20, 250}, {20, 250, 250}, {200, 200, 200}, {120, 60, 30}};
    Picture p(64, 64);
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) memcpy(p.at(x, y), colours[(x / 8 + y / 32) % 8], 3);
    RGBQUAD table[256];
    bool isGrey = true;
    colour::BuildPalette(*Count(p), table, &isGrey);
    EXPECT_FALSE(isGrey);
    EXPECT_EQ(table[0].rgbRed, 0);
    EXPECT_EQ(table[0].rgbGreen, 0);
    EXPECT_EQ(table[0].rgbBlue, 0);
    for (const auto& c : colours) {
        int best = 1 << 30;
        for (int i = 1; i < 256; i++) {
            int dr = table[i].rgbRed - c[0], dg = table[i].rgbGreen - c[1], db = table[i].rgbBlue - c[2];
            best = std::min(best, dr * dr + dg * dg + db * db);
        }
        EXPECT_LE(best, 3) << "no entry near " << int(c[0]) << "," << int(c[1]) << "," << int(c[2]);
    }
}

// A palette of black and two close greys: a flat colour halfway between
// them shows both (the dither works), in a pattern that depends only on the
// position, the same for every frame and every 8 pixels; colours of the
// palette itself stay exact. For packed RGB rows and for YUV pictures.
TEST(FilePalette, TheDitherMixesNeighboursAndStaysStill) {
    RGBQUAD table[256] = {};
    table[1] = {100, 100, 100, 0};
    table[2] = {110, 110, 110, 0};
    std::unique_ptr<colour::FilePalette> palette(colour::MakeFilePalette(table, false, true, true, false));
    ASSERT_TRUE(palette);
    colour::PrepareRgb(palette.get());
    const int width = 76, height = 16;  // groups of 32, 16 or 8 pixels, and 4 on their own
    struct Case {
        int value;
        std::set<int> entries;
    };
    const Case cases[] = {{105, {1, 2}}, {100, {1}}, {110, {2}}, {0, {0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<uint8_t> row(width * 3, (uint8_t)c.value), rgbBits(width * height);
        for (int y = 0; y < height; y++)
            colour::DitherRowToPalette(*palette, row.data(), width, y, true, &rgbBits[(size_t)y * width]);
        Yuv yuv(width, height, 128, 128);
        std::fill(yuv.y.begin(), yuv.y.end(), (uint8_t)c.value);  // full range: luma is the grey
        std::vector<uint8_t> first = yuv.Dither(palette.get(), true),
                             second = yuv.Dither(palette.get(), true);
        EXPECT_EQ(first, second) << "the dither moved between frames";
        for (const std::vector<uint8_t>* bits : {&rgbBits, &first}) {
            std::set<int> seen(bits->begin(), bits->end());
            EXPECT_EQ(seen, c.entries);
            for (int y = 0; y < height; y++)
                for (int x = 8; x < width; x++)
                    ASSERT_EQ((*bits)[(size_t)y * width + x], (*bits)[(size_t)y * width + x - 8])
                        << x << "," << y;
            for (int y = 8; y < height; y++)
                for (int x = 0; x < width; x++)
                    ASSERT_EQ((*bits)[(size_t)y * width + x], (*bits)[(size_t)(y - 8) * width + x])
                        << x << "," << y;
        }
    }
}

// A picture dithered after another keeps the pixels of the spans that did
// not change and dithers the rest: it comes out exactly as when dithered on
// its own onto a new palette (whose cells are then worked out in another
// order). The last picture's planes count only where they are the ones
// dithered last.
TEST(FilePalette, APictureAfterAnotherComesOutAsOnItsOwn) {
    RGBQUAD table[256] = {};
    for (int i = 1; i < 256; i++) table[i] = {(BYTE)(i * 37), (BYTE)(i * 11), (BYTE)(255 - i), 0};
    struct Planes {
        int width, height, chromaWidth, chromaHeight;
        std::vector<uint8_t> plane[3];
        Planes(int w, int h) : width(w), height(h), chromaWidth((w + 1) / 2), chromaHeight((h + 1) / 2) {
            plane[0].resize((size_t)w * h);
            plane[1].resize((size_t)chromaWidth * chromaHeight);
            plane[2].resize(plane[1].size());
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    plane[0][(size_t)y * w + x] = (uint8_t)(16 + (x * 7 + y * 3) % 220);
            for (size_t i = 0; i < plane[1].size(); i++) {
                plane[1][i] = (uint8_t)(64 + i * 5 % 128);
                plane[2][i] = (uint8_t)(192 - i * 3 % 128);
            }
        }
        const uint8_t* const* data() const {
            pointers[0] = plane[0].data(), pointers[1] = plane[1].data(), pointers[2] = plane[2].data();
            return pointers;
        }
        const int* strides() const {
            stride[0] = width, stride[1] = stride[2] = chromaWidth;
            return stride;
        }
        mutable const uint8_t* pointers[3];
        mutable int stride[3];
    };
    auto dither = [](colour::FilePalette* palette, const Planes& p, const Planes* previous) {
        std::vector<uint8_t> bits((size_t)p.width * p.height);
        colour::DitherYuvToPalette(palette, p.data(), p.strides(), previous ? previous->data() : nullptr,
                                   previous ? previous->strides() : nullptr, p.width, p.height, false, false,
                                   false, bits.data(), p.width);
        return bits;
    };
    struct Case {
        const char* name;
        int width, height;
        int plane, x, y;  // the sample changed, or plane -1 for none
        bool previousIsTheLast;
    };
    const Case cases[] = {
        {"nothing changed", 64, 16, -1, 0, 0, true},
        {"one luma pixel", 64, 16, 0, 37, 9, true},
        {"one chroma sample", 64, 16, 2, 21, 3, true},
        {"the last line of an odd height", 48, 15, 0, 20, 14, true},
        {"past the whole spans of a line", 45, 8, 0, 40, 2, true},
        {"planes that were not dithered last", 64, 16, 0, 37, 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Planes first(c.width, c.height), second(c.width, c.height);
        if (c.plane >= 0) {
            const int w = c.plane ? second.chromaWidth : second.width;
            uint8_t& sample = second.plane[c.plane][(size_t)c.y * w + c.x];
            sample = (uint8_t)(sample + 128);
        }
        std::unique_ptr<colour::FilePalette> one(colour::MakeFilePalette(table, false, true, false, false)),
            fresh(colour::MakeFilePalette(table, false, true, false, false));
        ASSERT_TRUE(one && fresh);
        std::vector<uint8_t> before = dither(one.get(), first, nullptr);
        // Named wrongly, the previous planes are the new ones themselves: were
        // they believed, every span would keep the first picture's pixels.
        std::vector<uint8_t> after = dither(one.get(), second, c.previousIsTheLast ? &first : &second);
        std::vector<uint8_t> alone = dither(fresh.get(), second, nullptr);
        EXPECT_EQ(after, alone);
        if (c.plane >= 0) EXPECT_NE(before, alone) << "the change shows in no pixel";
    }
}

// Every YUV pixel is its cell's entry for its threshold, as the table
// holds them: through the vector loops (lines alone and in pairs, stopping
// at cells not worked out yet and going on after them), the pixels past
// their last whole group and the last line of an odd height.
TEST(FilePalette, EveryYuvPixelIsItsCellsEntry) {
    RGBQUAD table[256] = {};
    for (int i = 1; i < 256; i++) table[i] = {(BYTE)(i * 37), (BYTE)(i * 11), (BYTE)(255 - i), 0};
    const int width = 76, height = 15, chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    std::vector<uint8_t> plane[3] = {std::vector<uint8_t>((size_t)width * height),
                                     std::vector<uint8_t>((size_t)chromaWidth * chromaHeight),
                                     std::vector<uint8_t>((size_t)chromaWidth * chromaHeight)};
    uint32_t seed = 99;
    for (int k = 0; k < 3; k++)
        for (uint8_t& sample : plane[k]) {
            seed = seed * 1103515245 + 12345;
            sample = (uint8_t)(seed >> 24);
        }
    const uint8_t* planes[3] = {plane[0].data(), plane[1].data(), plane[2].data()};
    const int strides[3] = {width, chromaWidth, chromaWidth};
    std::unique_ptr<colour::FilePalette> palette(colour::MakeFilePalette(table, false, true, false, false));
    ASSERT_TRUE(palette);
    std::vector<uint8_t> bits((size_t)width * height);
    colour::DitherYuvToPalette(palette.get(), planes, strides, nullptr, nullptr, width, height, false, false,
                               false, bits.data(), width);
    auto cellOf = [](int v) { return (v + 2) >> 2; };
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const int u = plane[1][(size_t)(y / 2) * chromaWidth + x / 2],
                      v = plane[2][(size_t)(y / 2) * chromaWidth + x / 2];
            const uint32_t cell =
                palette->yuvDither[(cellOf(u) * colour::kTableLevels + cellOf(v)) * colour::kTableLevels +
                                   cellOf(plane[0][(size_t)y * width + x])];
            ASSERT_NE(cell, colour::kUnfilled) << x << "," << y;
            const uint8_t entry =
                colour::kBayer[y & 7][x & 7] < (int)(cell >> 16) ? cell & 0xff : (cell >> 8) & 0xff;
            ASSERT_EQ(bits[(size_t)(height - 1 - y) * width + x], entry) << x << "," << y;
        }
}

// Every kind of packed pixel reaches the same entries for the same colour:
// 16-bit pixels as their colour widened to eight bits, blue-first rows as
// red-first ones, 8-bit grey as 24-bit grey, in groups and one by one.
TEST(FilePalette, EveryKindOfRowGivesTheSameEntries) {
    RGBQUAD table[256] = {};
    uint32_t seed = 12345;
    for (int i = 1; i < 256; i++) {
        seed = seed * 1103515245 + 12345;
        table[i] = {BYTE(seed >> 8), BYTE(seed >> 16), BYTE(seed >> 24), 0};
    }
    std::unique_ptr<colour::FilePalette> palette(colour::MakeFilePalette(table, false, false, false, false));
    ASSERT_TRUE(palette);
    const int width = 76;
    for (int y = 0; y < 8; y++)
        for (int value = 0; value < 32; value++) {
            SCOPED_TRACE(::testing::Message() << "line " << y << " value " << value);
            std::vector<uint8_t> sixteen(width * 2), red(width * 3), blue(width * 3), grey(width);
            for (int x = 0; x < width; x++) {
                // A different colour every pixel: channels from the value and the position.
                int r = value, g = (value + x) & 31, b = (value * 3 + x / 2) & 31;
                uint16_t pixel = uint16_t(r << 10 | g << 5 | b);
                sixteen[2 * x] = uint8_t(pixel);
                sixteen[2 * x + 1] = uint8_t(pixel >> 8);
                const int wide[3] = {(r << 3) | (r >> 2), (g << 3) | (g >> 2), (b << 3) | (b >> 2)};
                for (int c = 0; c < 3; c++) {
                    red[3 * x + c] = uint8_t(wide[c]);
                    blue[3 * x + 2 - c] = uint8_t(wide[c]);
                }
                grey[x] = uint8_t(wide[1]);
            }
            std::vector<uint8_t> fromSixteen(width), fromRed(width), fromBlue(width), fromGrey(width),
                greyAsRgb(width);
            colour::DitherRow555ToPalette(*palette, sixteen.data(), width, y, fromSixteen.data());
            colour::DitherRowToPalette(*palette, red.data(), width, y, true, fromRed.data());
            colour::DitherRowToPalette(*palette, blue.data(), width, y, false, fromBlue.data());
            EXPECT_EQ(fromSixteen, fromRed);
            EXPECT_EQ(fromBlue, fromRed);
            std::vector<uint8_t> greyRgb(width * 3);
            for (int x = 0; x < width; x++)
                greyRgb[3 * x] = greyRgb[3 * x + 1] = greyRgb[3 * x + 2] = grey[x];
            colour::DitherGreyRowToPalette(*palette, grey.data(), width, y, fromGrey.data());
            colour::DitherRowToPalette(*palette, greyRgb.data(), width, y, true, greyAsRgb.data());
            EXPECT_EQ(fromGrey, greyAsRgb);
        }
}

}  // namespace
