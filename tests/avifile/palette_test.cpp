// Palette changes ('##pc' chunks) in the file library: the palette of every
// sample through avifile::PaletteAt and AVIStreamReadFormat at its position,
// in every index layout, with many changes, and with damaged change chunks.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <string>
#include <vector>

#include <vfw.h>

#include "avifile/avifile.h"
#include "helpers/avi_writer.h"
#include "helpers/platform.h"

namespace {

using namespace avi_writer;
using Bytes = std::vector<uint8_t>;
using Palette = std::array<uint32_t, 256>;  // 0xAARRGGBB, as PaletteAt gives them

constexpr uint32_t kOpaque = 0xFF000000u;
constexpr uint32_t kPoison = 0xDEADBEEFu;

std::string WriteTemp(const Bytes& bytes) {
    return testing_support::WriteTempFile("palette", bytes);
}

// The fixtures' own colour table: VideoFormat's grey ramp of 256 entries.
Palette Grey() {
    Palette p;
    for (uint32_t i = 0; i < 256; i++) p[i] = kOpaque | i << 16 | i << 8 | i;
    return p;
}

// A change chunk placed just before video frame `beforeFrame` (after the
// sound of the frame before it); `frames` places it after the last frame.
struct Placed {
    int beforeFrame;
    Bytes change;
};

// 8-bit uncompressed 4 x 2 pictures (stream 0), one per frame, with a sound
// chunk after each (stream 1), and the change chunks of stream 0 in between.
File PalettedFile(int frames, const std::vector<Placed>& changes) {
    File file;
    Stream video = VideoStream(0, 4, 2, 15, 1);
    video.format = VideoFormat(4, 2, 8, 0 /* BI_RGB */, 256);
    file.streams.push_back(video);
    file.streams.push_back(AudioStream(1, 300, 8));
    for (int i = 0; i <= frames; i++) {
        for (const Placed& p : changes)
            if (p.beforeFrame == i) file.movi.push_back(PaletteChangeChunk(0, p.change));
        if (i == frames) break;
        file.movi.push_back(Chunk(ChunkId(0, "db"), Bytes(8, uint8_t(i))));
        file.movi.push_back(Chunk(ChunkId(1, "wb"), Bytes(20, uint8_t(0x80 + i))));
    }
    return file;
}

// What a change does: from frame `fromFrame` on, entries first... are `rgb`.
struct Effect {
    int fromFrame;
    int first;
    std::vector<uint32_t> rgb;  // 0xRRGGBB
};

// The palette of each frame 0 .. frames - 1, from the grey table.
std::vector<Palette> PalettesOf(int frames, const std::vector<Effect>& effects) {
    std::vector<Palette> out;
    Palette p = Grey();
    for (int k = 0; k < frames; k++) {
        for (const Effect& e : effects)
            if (e.fromFrame == k)
                for (size_t i = 0; i < e.rgb.size(); i++) p[size_t(e.first) + i] = kOpaque | e.rgb[i];
        out.push_back(p);
    }
    return out;
}

std::vector<uint32_t> Colours(size_t count, uint32_t seed) {
    std::vector<uint32_t> c;
    for (size_t i = 0; i < count; i++) c.push_back((seed * 0x9E3779B1u + uint32_t(i) * 0x010305u) & 0xFFFFFF);
    return c;
}

// The colour table AVIStreamReadFormat gives at `position`, as a palette.
Palette FormatTableAt(PAVISTREAM s, LONG position, const Bytes& stored) {
    Bytes format(stored.size() + 4, 0xAB);
    LONG size = LONG(format.size());
    EXPECT_EQ(AVIStreamReadFormat(s, position, format.data(), &size), AVIERR_OK);
    EXPECT_EQ(size, LONG(stored.size()));
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + 40, format.begin())) << "the header changed";
    EXPECT_EQ(format[stored.size()], 0xAB) << "wrote past the format";
    Palette p;
    for (size_t i = 0; i < 256; i++) {
        const uint8_t* q = &format[40 + 4 * i];  // blue, green, red, reserved
        EXPECT_EQ(q[3], stored[40 + 4 * i + 3]) << "entry " << i << "'s reserved byte";
        p[i] = kOpaque | uint32_t(q[2]) << 16 | uint32_t(q[1]) << 8 | q[0];
    }
    return p;
}

// Every frame's palette and the changes that made it, from both calls; the
// position before the first frame gives the format's own table.
void ExpectPalettes(const std::string& path, const std::vector<Palette>& expected,
                    const std::vector<int>& serials, const Bytes& storedFormat) {
    AVIFileInit();
    PAVISTREAM s = nullptr;
    ASSERT_EQ(AVIStreamOpenFromFileA(&s, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr), AVIERR_OK);
    LONG start = AVIStreamStart(s);
    ASSERT_EQ(AVIStreamLength(s), LONG(expected.size()));
    for (size_t k = 0; k < expected.size(); k++) {
        SCOPED_TRACE("frame " + std::to_string(k));
        Palette got;
        got.fill(kPoison);
        int serial = -7;
        ASSERT_TRUE(avifile::PaletteAt(s, start + LONG(k), got.data(), &serial));
        EXPECT_EQ(got, expected[k]);
        EXPECT_EQ(serial, serials[k]);
        serial = -7;
        EXPECT_TRUE(avifile::PaletteAt(s, start + LONG(k), nullptr, &serial)) << "serial alone";
        EXPECT_EQ(serial, serials[k]);
        EXPECT_EQ(FormatTableAt(s, start + LONG(k), storedFormat), expected[k]);
    }
    Palette before;
    int serial = -7;
    ASSERT_TRUE(avifile::PaletteAt(s, start - 1, before.data(), &serial));
    EXPECT_EQ(before, Grey());
    EXPECT_EQ(serial, 0);
    if (start > 0) EXPECT_EQ(FormatTableAt(s, start - 1, storedFormat), Grey());
    AVIStreamRelease(s);
    AVIFileExit();
}

// Changes before the first frame, between frames (with the sound between
// them), two before one frame, and one after the last, in every layout.
TEST(AviFilePalette, EveryLayoutGivesEachFrameItsPalette) {
    const int frames = 7;
    const std::vector<uint32_t> a = Colours(3, 1), b = Colours(256, 2), c = Colours(1, 3), d = Colours(5, 4),
                                e = Colours(2, 5);
    const std::vector<Placed> placed = {
        {0, PaletteChange(10, 3, a)},   // from frame 0 on
        {3, PaletteChange(0, 0, b)},    // all 256 entries
        {5, PaletteChange(255, 1, c)},  // two changes before frame 5, the second over the first
        {5, PaletteChange(251, 5, d)},
        {frames, PaletteChange(0, 2, e)},  // after the last frame: applies to none
    };
    const std::vector<Palette> expected =
        PalettesOf(frames, {{0, 10, a}, {3, 0, b}, {5, 255, c}, {5, 251, d}});
    const std::vector<int> serials = {1, 1, 1, 2, 2, 4, 4};

    struct Case {
        const char* name;
        void (*change)(File&);
    } cases[] = {
        {"idx1 relative to movi", [](File&) {}},
        {"idx1 absolute", [](File& f) { f.idx1 = Idx1::kAbsolute; }},
        {"no index: scan", [](File& f) { f.idx1 = Idx1::kNone; }},
        {"LIST rec groups, listed in idx1",
         [](File& f) {
             std::vector<Item> movi;
             for (const Item& item : f.movi) {
                 movi.push_back(RecBegin());
                 movi.push_back(item);
                 movi.push_back(RecEnd());
             }
             f.movi = movi;
             f.idx1Rec = true;
         }},
        {"changes left out of idx1: not seen",  // the index is believed; checked below
         [](File& f) {
             for (Item& item : f.movi)
                 if (item.id == ChunkId(0, "pc")) item.indexed = false;
         }},
        {"OpenDML in three RIFFs, changes in each",
         [](File& f) {
             f.openDml = true;
             f.movi.insert(f.movi.begin() + 12, Segment());  // after frame 4's sound
             f.movi.insert(f.movi.begin() + 7, Segment());   // before the change before frame 3
         }},
        {"OpenDML without idx1",
         [](File& f) {
             f.openDml = true;
             f.idx1 = Idx1::kNone;
             f.movi.insert(f.movi.begin() + 7, Segment());
         }},
        {"the stream starts at sample 3", [](File& f) { f.streams[0].header.start = 3; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        File file = PalettedFile(frames, placed);
        k.change(file);
        std::string path = WriteTemp(Build(file));
        if (strstr(k.name, "left out")) {
            AVIFileInit();
            PAVISTREAM s = nullptr;
            ASSERT_EQ(AVIStreamOpenFromFileA(&s, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr),
                      AVIERR_OK);
            EXPECT_FALSE(avifile::PaletteAt(s, 6, nullptr, nullptr));
            EXPECT_EQ(FormatTableAt(s, 6, file.streams[0].format), Grey());
            AVIStreamRelease(s);
            AVIFileExit();
            continue;
        }
        ExpectPalettes(path, expected, serials, file.streams[0].format);
    }
}

// Hundreds of changes of one entry and a few of every entry: each frame
// still gets exactly its palette (the library keeps whole palettes now and
// then and applies the changes after them).
TEST(AviFilePalette, ManyChangesEachFrameItsPalette) {
    const int frames = 400;
    std::vector<Placed> placed;
    std::vector<Effect> effects;
    std::vector<int> serials;
    int count = 0;
    for (int k = 0; k < frames; k++) {
        int here = k % 50 == 7 ? 3 : k % 3 == 0 ? 1 : 0;  // none, one, or three changes before frame k
        for (int j = 0; j < here; j++) {
            std::vector<uint32_t> rgb =
                Colours(k % 100 == 7 && j == 1 ? 256 : 1 + (k + j) % 4, uint32_t(k * 7 + j));
            uint8_t first = uint8_t(rgb.size() == 256 ? 0 : (k * 37 + j * 11) % (257 - rgb.size()));
            placed.push_back({k, PaletteChange(first, uint8_t(rgb.size()), rgb)});
            effects.push_back({k, first, rgb});
            count++;
        }
        serials.push_back(count);
    }
    File file = PalettedFile(frames, placed);
    for (bool scan : {false, true}) {
        SCOPED_TRACE(scan ? "scan" : "idx1");
        file.idx1 = scan ? Idx1::kNone : Idx1::kMoviRelative;
        ExpectPalettes(WriteTemp(Build(file)), PalettesOf(frames, effects), serials, file.streams[0].format);
    }
}

// Damaged change chunks give what they hold, and never more: each case is
// one change before frame 2 of 4 frames (or as the case places it).
TEST(AviFilePalette, DamagedChangesGiveWhatTheyHold) {
    const std::vector<uint32_t> six = Colours(6, 9);
    auto firstOf = [](const std::vector<uint32_t>& c, size_t n) {
        return std::vector<uint32_t>(c.begin(), c.begin() + long(n));
    };
    struct Case {
        const char* name;
        std::vector<Placed> placed;
        std::vector<Effect> effects;  // empty: the stream has no change at all
        void (*corrupt)(Bytes&, const Layout&);
    } cases[] = {
        {"shorter than its header", {{2, {0, 1, 0}}}, {}, nullptr},
        {"a header and no entry", {{2, PaletteChange(0, 1, {})}}, {}, nullptr},
        {"fewer entries than it counts: those it holds",
         {{2, PaletteChange(40, 6, firstOf(six, 4))}},
         {{2, 40, firstOf(six, 4)}},
         nullptr},
        {"an entry cut short: the whole ones",
         {{2,
           [&] {
               Bytes b = PaletteChange(40, 2, firstOf(six, 2));
               b.pop_back();
               return b;
           }()}},
         {{2, 40, firstOf(six, 1)}},
         nullptr},
        {"entries past 255: up to 255",
         {{2, PaletteChange(252, 6, six)}},
         {{2, 252, firstOf(six, 4)}},
         nullptr},
        {"a count of 0 from entry 250: up to 255",
         {{2, PaletteChange(250, 0, six)}},
         {{2, 250, six}},
         nullptr},
        {"more entries than it counts: the counted ones",
         {{2, PaletteChange(7, 2, six)}},
         {{2, 7, firstOf(six, 2)}},
         nullptr},
        {"before any frame: from frame 0", {{0, PaletteChange(3, 6, six)}}, {{0, 3, six}}, nullptr},
        {"idx1 entry of the change points at a picture",
         {{2, PaletteChange(3, 6, six)}},
         {},
         [](Bytes& b, const Layout& l) {
             // Entries: frame 0, sound 0, frame 1, sound 1, then the change.
             avi_writer::PutU32(b, l.idx1Entries + 16 * 4 + 8, GetU32(b, l.idx1Entries + 16 * 2 + 8));
         }},
        {"idx1 entry of the second change points back at the first",
         {{1, PaletteChange(3, 6, six)}, {2, PaletteChange(100, 1, {0x123456})}},
         {{1, 3, six}},
         [](Bytes& b, const Layout& l) {
             // Entries: frame 0, sound 0, change, frame 1, sound 1, change.
             avi_writer::PutU32(b, l.idx1Entries + 16 * 5 + 8, GetU32(b, l.idx1Entries + 16 * 2 + 8));
         }},
        {"idx1 entry of the change past the end of the file",
         {{2, PaletteChange(3, 6, six)}},
         {},
         [](Bytes& b, const Layout& l) { avi_writer::PutU32(b, l.idx1Entries + 16 * 4 + 12, 0x7FFFFFF0); }},
        {"chunk size past the end of the file, no index",
         {{2, PaletteChange(3, 6, six)}},
         {},
         [](Bytes& b, const Layout& l) {
             avi_writer::PutU32(b, l.idx1, Fcc("JUNK"));
             avi_writer::PutU32(b, l.items[4] + 4, 0x7FFFFFF0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int frames = 4;
        File file = PalettedFile(frames, c.placed);
        Layout layout;
        Bytes bytes = Build(file, &layout);
        if (c.corrupt) c.corrupt(bytes, layout);
        std::string path = WriteTemp(bytes);
        AVIFileInit();
        PAVISTREAM s = nullptr;
        ASSERT_EQ(AVIStreamOpenFromFileA(&s, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr), AVIERR_OK);
        std::vector<Palette> expected = PalettesOf(frames, c.effects);
        for (int k = 0; k < frames && !c.effects.empty(); k++) {
            Palette got;
            got.fill(kPoison);
            int serial = -7;
            ASSERT_TRUE(avifile::PaletteAt(s, k, got.data(), &serial));
            EXPECT_EQ(got, expected[size_t(k)]) << "frame " << k;
            EXPECT_EQ(serial, k >= c.effects[0].fromFrame ? 1 : 0) << "frame " << k;
            EXPECT_EQ(FormatTableAt(s, k, file.streams[0].format), expected[size_t(k)]) << "frame " << k;
        }
        if (c.effects.empty()) {
            Palette got;
            got.fill(kPoison);
            int serial = -7;
            EXPECT_FALSE(avifile::PaletteAt(s, 2, got.data(), &serial)) << "a change was taken";
            EXPECT_EQ(got[0], kPoison) << "colours written without changes";
            EXPECT_EQ(serial, -7);
            EXPECT_EQ(FormatTableAt(s, 3, file.streams[0].format), Grey());
        }
        // The pictures read as written whatever the changes did.
        for (int k = 0; k < frames; k++) {
            Bytes frame(16, 0xEE);
            LONG got = -1;
            EXPECT_EQ(AVIStreamRead(s, k, 1, frame.data(), LONG(frame.size()), &got, nullptr), AVIERR_OK);
            EXPECT_EQ(got, 8);
            EXPECT_EQ(frame[0], uint8_t(k));
        }
        AVIStreamRelease(s);
        AVIFileExit();
    }
}

// Streams without changes keep their format at every position, and the
// changes of one stream are not another's.
TEST(AviFilePalette, OnlyTheStreamOfTheChangesHasThem) {
    File file = PalettedFile(3, {{1, PaletteChange(0, 1, {0xFF0000})}});
    // The change chunk given to the sound stream (01pc) and a true-colour
    // second video stream that has none.
    for (Item& item : file.movi)
        if (item.id == ChunkId(0, "pc")) item.id = ChunkId(1, "pc");
    Stream truecolour = VideoStream(0, 4, 2, 15, 1);
    truecolour.format = VideoFormat(4, 2, 24, 0);
    file.streams.push_back(truecolour);
    file.movi.push_back(Chunk(ChunkId(2, "db"), Bytes(24, 1)));
    std::string path = WriteTemp(Build(file));
    AVIFileInit();
    for (LONG n = 0; n < 2; n++) {
        PAVISTREAM video = nullptr;
        ASSERT_EQ(AVIStreamOpenFromFileA(&video, path.c_str(), streamtypeVIDEO, n, OF_READ, nullptr),
                  AVIERR_OK);
        int serial = -7;
        EXPECT_FALSE(avifile::PaletteAt(video, 2, nullptr, &serial)) << "video stream " << n;
        EXPECT_EQ(serial, -7);
        AVIStreamRelease(video);
    }
    PAVISTREAM audio = nullptr;
    ASSERT_EQ(AVIStreamOpenFromFileA(&audio, path.c_str(), streamtypeAUDIO, 0, OF_READ, nullptr), AVIERR_OK);
    EXPECT_FALSE(avifile::PaletteAt(audio, 2, nullptr, nullptr));
    Bytes format(18);
    LONG size = 18;
    ASSERT_EQ(AVIStreamReadFormat(audio, 40, format.data(), &size), AVIERR_OK);
    EXPECT_EQ(format, file.streams[1].format);
    AVIStreamRelease(audio);
    EXPECT_FALSE(avifile::PaletteAt(nullptr, 0, nullptr, nullptr));
    AVIFileExit();
}

}  // namespace
