// The AVI file library on fixtures built in code: opening streams, their
// formats and information, reads of video and audio samples, every kind of
// index (and none), and the semantics avifile.h writes down.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <vfw.h>

#include "avifile/avifile.h"
#include "avifile/riff.h"
#include "helpers/avi_writer.h"
#include "helpers/platform.h"

namespace {

using namespace avi_writer;
using Bytes = std::vector<uint8_t>;

// Builds AVI files from descriptions in code, damages chosen bytes in some of them, writes them to
// temporary files and checks what the library gives back. TwoStreams returns a file description
// together with the plain bytes its streams must yield, so ExpectStreamsRead can judge intact,
// rearranged and damaged files alike. SourceOf asks the parser which index it ended up using,
// which shows that the right bytes came by the expected route. Library brackets the stream calls
// with AVIFileInit and AVIFileExit, since a stream cannot be opened before the init. Later tests
// cover open errors, header and format copies, read limits, threads, injected failures, scan cost
// and large offsets.
std::string WriteTemp(const Bytes& bytes, const char* name = "f.avi") {
    std::string path = testing_support::MakeTempDir("avifile") + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_TRUE(f != nullptr);
    if (f) {
        if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}

// AVIFileInit for the test's lifetime, and streams that release themselves.
struct Library {
    Library() { AVIFileInit(); }
    // Streams are released before AVIFileExit, so the library still counts as initialised while
    // they go. Streams from Open belong to this object, and a test must not release them itself.
    ~Library() {
        for (PAVISTREAM s : opened) AVIStreamRelease(s);
        AVIFileExit();
    }
    // Opens stream `number` of `type` and keeps it for release in the destructor. Returns null on
    // failure, after checking that the call replaced the poisoned pointer with null; `result`,
    // when given, receives the exact code.
    PAVISTREAM Open(const std::string& path, DWORD type, LONG number, HRESULT* result = nullptr) {
        PAVISTREAM s = reinterpret_cast<PAVISTREAM>(0x1);  // poisoned: the call must write it
        HRESULT r = AVIStreamOpenFromFileA(&s, path.c_str(), type, number, OF_READ, nullptr);
        if (result) *result = r;
        if (r == AVIERR_OK) {
            opened.push_back(s);
        } else {
            EXPECT_EQ(s, nullptr) << "a failed open leaves the stream null";
        }
        return r == AVIERR_OK ? s : nullptr;
    }
    std::vector<PAVISTREAM> opened;
};

// Every sample of a one-chunk-per-sample stream.
std::vector<Bytes> ReadSamples(PAVISTREAM s) {
    std::vector<Bytes> out;
    LONG start = AVIStreamStart(s), length = AVIStreamLength(s);
    // Positions run from the stream's start, not from 0: a stream with start 2 and length 4 is
    // read at 2, 3, 4 and 5.
    for (LONG i = start; i < start + length; i++) {
        LONG bytes = -1, samples = -1;
        // A null buffer turns the read into a size query, which tells how large the real buffer
        // has to be.
        EXPECT_EQ(AVIStreamRead(s, i, 1, nullptr, 0, &bytes, &samples), AVIERR_OK);
        // One guard byte more than the sample needs. It also gives an empty sample a buffer of one
        // byte, so its data pointer is not null and the second call is a real read, not another
        // size query.
        Bytes b(size_t(bytes) + 1, 0xEE);
        LONG got = -1;
        EXPECT_EQ(AVIStreamRead(s, i, 1, b.data(), LONG(b.size()), &got, &samples), AVIERR_OK)
            << "sample " << i;
        EXPECT_EQ(got, bytes);
        EXPECT_EQ(samples, 1);
        EXPECT_EQ(b.back(), 0xEE) << "wrote past the sample";
        // Cuts off the guard byte. The clamp to 0 keeps a byte count left at -1 by a failed read
        // from becoming a huge size.
        b.resize(size_t(std::max<LONG>(got, 0)));
        out.push_back(b);
    }
    return out;
}

// Every byte of a fixed-size-sample stream, read `perRead` samples at a time.
Bytes ReadAllBytes(PAVISTREAM s, LONG perRead, LONG sampleBytes) {
    Bytes out;
    LONG length = AVIStreamLength(s);
    // Counts from 0 and not from AVIStreamStart, so it fits only streams that start at 0. The step
    // is the number of samples the read reports, which may be less than `perRead` at the end of
    // the stream.
    for (LONG i = 0; i < length;) {
        Bytes b(size_t(perRead * sampleBytes));
        LONG bytes = -1, samples = -1;
        EXPECT_EQ(AVIStreamRead(s, i, perRead, b.data(), LONG(b.size()), &bytes, &samples), AVIERR_OK);
        EXPECT_EQ(bytes, samples * sampleBytes);
        // Without this stop, a read that gives no samples would leave `i` unchanged and the loop
        // would never end.
        if (samples <= 0) break;
        out.insert(out.end(), b.begin(), b.begin() + bytes);
        i += samples;
    }
    return out;
}

// Deterministic bytes that differ by seed, so a chunk delivered in place of another is noticed.
// Values wrap at 256: seed 1 gives 31, 38, 45, 52, while seed 9 starts at 279 - 256 = 23.
Bytes Pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) b[i] = uint8_t(seed * 31 + i * 7);
    return b;
}

// A video stream (stream 0) with frames of different sizes, one of them
// empty (a dropped frame), and 8-bit mono audio (stream 1) in chunks of
// different sizes; `frames` of each, interleaved.
struct Fixture {
    File file;
    // The expected contents, kept apart from `file` so that a test can rearrange or damage the
    // file without changing what must be read: one element per frame, and the sound as one run
    // without chunk borders.
    std::vector<Bytes> video;
    Bytes audio;
};
// With the default of 6 frames the pictures take 10, 13, 0, 19, 22 and 25 bytes and the sound
// chunks 17, 19, 21, 23, 25 and 27. Frame i is item 2 * i of `movi` and its sound is item 2 * i +
// 1; the tests that insert items or patch index entries count on this order.
Fixture TwoStreams(int frames = 6) {
    Fixture f;
    f.file.streams.push_back(VideoStream(mmioFOURCC('M', 'S', 'V', 'C'), 32, 16, 15, 1));
    f.file.streams.back().name = "picture";
    f.file.streams.push_back(AudioStream(1, 300, 8));
    f.file.streams.back().name = "sound";
    for (int i = 0; i < frames; i++) {
        Bytes v = i == 2 ? Bytes() : Pattern(10 + 3 * i, uint8_t(i));  // odd and even sizes
        Bytes a = Pattern(17 + 2 * i, uint8_t(100 + i));
        f.video.push_back(v);
        f.audio.insert(f.audio.end(), a.begin(), a.end());
        // Only frame 0 is flagged as a key frame. The empty frame 2 still gets a chunk, so it
        // keeps its place in the numbering.
        f.file.movi.push_back(Chunk(ChunkId(0, "dc"), v, i == 0 ? kIndexKeyFrame : 0));
        f.file.movi.push_back(Chunk(ChunkId(1, "wb"), a));
    }
    return f;
}

// Opens both streams by type and compares lengths and contents with the fixture. The lengths are
// checked separately because the readers take their loop limits from them.
void ExpectStreamsRead(const std::string& path, const Fixture& f) {
    Library lib;
    PAVISTREAM video = lib.Open(path, streamtypeVIDEO, 0);
    PAVISTREAM audio = lib.Open(path, streamtypeAUDIO, 0);
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(AVIStreamLength(video), LONG(f.video.size()));
    EXPECT_EQ(ReadSamples(video), f.video);
    // The audio samples are one byte each, so the length in samples equals the number of bytes.
    EXPECT_EQ(AVIStreamLength(audio), LONG(f.audio.size()));
    // Reads of 7 samples do not line up with the chunks: the first chunk has 17 bytes, so the
    // third read takes 3 bytes from it and 4 from the next.
    EXPECT_EQ(ReadAllBytes(audio, 7, 1), f.audio);
}

// Parses through RiffFile directly, so it needs no AVIFileInit. The reference is dropped on
// return, and kNone stands for a file that did not open.
avifile::IndexSource SourceOf(const std::string& path) {
    std::shared_ptr<avifile::RiffFile> file;
    EXPECT_EQ(avifile::RiffFile::Open(path.c_str(), &file), AVIERR_OK);
    return file ? file->indexSource : avifile::IndexSource::kNone;
}

TEST(AviFileRead, EveryLayoutGivesTheSameSamples) {
    using avifile::IndexSource;
    // `change` rearranges the description before the file is built, and `source` is the index the
    // parser must settle on. The samples have to be the same in each case.
    struct Case {
        const char* name;
        void (*change)(Fixture&);
        IndexSource source;
    } cases[] = {
        {"idx1 relative to movi", [](Fixture&) {}, IndexSource::kIdx1MoviRelative},
        {"idx1 absolute", [](Fixture& f) { f.file.idx1 = Idx1::kAbsolute; }, IndexSource::kIdx1Absolute},
        {"no index: scan", [](Fixture& f) { f.file.idx1 = Idx1::kNone; }, IndexSource::kScan},
        {"JUNK in movi and before it, no index",
         [](Fixture& f) {
             f.file.idx1 = Idx1::kNone;
             f.file.junkBeforeMovi = 13;
             f.file.junkInHeader = 7;
             // Item 3 is the sound of frame 1, so the junk lands between that frame and its sound,
             // where a scan has to step over it.
             f.file.movi.insert(f.file.movi.begin() + 3, Junk(9));
         },
         IndexSource::kScan},
        {"odd chunks without pad bytes, no index",
         [](Fixture& f) {
             f.file.idx1 = Idx1::kNone;
             // The sound chunks and three of the pictures have odd sizes, so without pad bytes the
             // chunk after each of them starts at an odd offset.
             for (Item& item : f.file.movi) item.pad = false;
         },
         IndexSource::kScan},
        {"odd chunks without pad bytes, idx1",
         [](Fixture& f) {
             for (Item& item : f.file.movi) item.pad = false;
         },
         IndexSource::kIdx1MoviRelative},
        {"LIST rec per frame, listed in idx1",
         [](Fixture& f) {
             std::vector<Item> movi;
             // Takes two items at a time, a frame and its sound, and wraps each pair in a LIST of
             // its own. This relies on no other item having been inserted before.
             for (size_t i = 0; i < f.file.movi.size(); i += 2) {
                 movi.push_back(RecBegin());
                 movi.push_back(f.file.movi[i]);
                 movi.push_back(f.file.movi[i + 1]);
                 movi.push_back(RecEnd());
             }
             f.file.movi = movi;
             f.file.idx1Rec = true;
         },
         IndexSource::kIdx1MoviRelative},
        {"LIST rec per frame, no index",
         [](Fixture& f) {
             std::vector<Item> movi;
             for (size_t i = 0; i < f.file.movi.size(); i += 2) {
                 movi.push_back(RecBegin());
                 movi.push_back(f.file.movi[i]);
                 movi.push_back(f.file.movi[i + 1]);
                 movi.push_back(RecEnd());
             }
             f.file.movi = movi;
             f.file.idx1 = Idx1::kNone;
         },
         IndexSource::kScan},
        {"palette changes between frames",
         [](Fixture& f) {
             // Position 2 is just before frame 1. That insertion moves the later items up by one,
             // so position 5 below is just before frame 2. The changes must not be counted as
             // frames, or the length and the numbering would shift.
             f.file.movi.insert(f.file.movi.begin() + 2,
                                Chunk(ChunkId(0, "pc"), Pattern(8, 9), kIndexNoTime));
             f.file.movi.insert(f.file.movi.begin() + 5,
                                Chunk(ChunkId(0, "pc"), Pattern(8, 9), kIndexNoTime));
         },
         IndexSource::kIdx1MoviRelative},
        {"palette changes, no index",
         [](Fixture& f) {
             f.file.idx1 = Idx1::kNone;
             f.file.movi.insert(f.file.movi.begin() + 2,
                                Chunk(ChunkId(0, "pc"), Pattern(8, 9), kIndexNoTime));
         },
         IndexSource::kScan},
        {"OpenDML in three RIFFs",
         [](Fixture& f) {
             f.file.openDml = true;
             // The later position goes in first, so that it does not move the earlier one. The
             // result is frames 0 and 1, then 2 and 3, then 4 and 5, in one RIFF each.
             f.file.movi.insert(f.file.movi.begin() + 8, Segment());
             f.file.movi.insert(f.file.movi.begin() + 4, Segment());
         },
         IndexSource::kOpenDml},
        {"RIFF AVIX without OpenDML indexes: idx1, then a scan of the rest",
         [](Fixture& f) {
             f.file.openDml = true;
             // Frames 0 to 2 stay in the first RIFF and 3 to 5 go to the second. Once the indx
             // chunks are renamed below, the parser still reports idx1 as the source although the
             // second part has to be scanned.
             f.file.movi.insert(f.file.movi.begin() + 6, Segment());
         },
         IndexSource::kIdx1MoviRelative},
        {"stream chunks of an unknown stream number are ignored",
         [](Fixture& f) {
             // The file has only streams 0 and 1, so a chunk numbered 7 has no owner. It sits
             // between frame 0 and its sound and must disturb neither.
             f.file.movi.insert(f.file.movi.begin() + 1, Chunk(ChunkId(7, "dc"), Pattern(5, 1)));
         },
         IndexSource::kIdx1MoviRelative},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f = TwoStreams();
        c.change(f);
        std::string path = WriteTemp(Build(f.file));
        // This case needs byte offsets, which exist only after building, so it cannot be done in
        // `change`. The file is built again with its layout, patched and written to a new path.
        if (strstr(c.name, "AVIX without")) {
            // Keep the segments but drop the OpenDML indexes: rename indx to JUNK.
            Layout layout;
            Bytes bytes = Build(f.file, &layout);
            // A chunk's data follows 4 bytes of id and 4 of size, so the id lies 8 bytes before
            // the recorded data offset. Renaming it leaves the size and the offsets that follow as
            // they were.
            for (uint64_t at : layout.indxData) PutU32(bytes, at - 8, Fcc("JUNK"));
            path = WriteTemp(bytes);
        }
        EXPECT_EQ(SourceOf(path), c.source);
        ExpectStreamsRead(path, f);
    }
}

TEST(AviFileRead, BrokenIndexIsRebuiltByScanning) {
    using avifile::IndexSource;
    struct Case {
        const char* name;
        // Patches the finished bytes at offsets taken from the layout. An idx1 entry has 16 bytes:
        // id, flags, offset at 8 and size at 12. Entry 3 is thus the sound of frame 1 and entry 5
        // the sound of frame 2. Offset 4 from the chunk itself is its size field; a size of 0
        // there leaves an index without entries.
        void (*corrupt)(Bytes&, const Layout&);
        IndexSource source;
    } cases[] = {
        {"idx1 entry past the end of the file",
         [](Bytes& b, const Layout& l) { PutU32(b, l.idx1Entries + 16 * 3 + 8, 0x7FFFFFF0); },
         IndexSource::kScan},
        {"idx1 entry size past the end of the file",
         [](Bytes& b, const Layout& l) { PutU32(b, l.idx1Entries + 16 * 5 + 12, 0xFFFFFF00); },
         IndexSource::kScan},
        {"idx1 first entry points at no chunk",
         [](Bytes& b, const Layout& l) { PutU32(b, l.idx1Entries + 8, 1); }, IndexSource::kScan},
        {"idx1 size past the end of the file",
         [](Bytes& b, const Layout& l) { PutU32(b, l.idx1 + 4, 0x10000000); }, IndexSource::kScan},
        {"idx1 of only a LIST entry", [](Bytes& b, const Layout& l) { PutU32(b, l.idx1 + 4, 0); },
         IndexSource::kScan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f = TwoStreams();
        Layout layout;
        Bytes bytes = Build(f.file, &layout);
        c.corrupt(bytes, layout);
        std::string path = WriteTemp(bytes);
        EXPECT_EQ(SourceOf(path), c.source);
        // The damage is confined to the index, so a rebuilt one must give the samples in full,
        // including those whose entries were broken.
        ExpectStreamsRead(path, f);
    }
}

TEST(AviFileRead, BrokenOpenDmlIndexFallsBack) {
    using avifile::IndexSource;
    struct Case {
        const char* name;
        // Offsets in an indx chunk count from its data: the entry count is at 4 and the first
        // entry at 24. Offsets in a standard index count from its chunk header, so the same fields
        // are at 12 and 32, and the index type byte is at 11.
        void (*corrupt)(Bytes&, const Layout&);
        IndexSource source;
    } cases[] = {
        {"super index entry past the end",
         [](Bytes& b, const Layout& l) { PutU64(b, l.indxData[1] + 24, 1ull << 40); },
         IndexSource::kIdx1MoviRelative},
        {"super index count beyond its chunk",
         [](Bytes& b, const Layout& l) { PutU32(b, l.indxData[0] + 4, 1000); },
         IndexSource::kIdx1MoviRelative},
        {"standard index entry past the end",
         [](Bytes& b, const Layout& l) { PutU32(b, l.standardIndex[0] + 32, 0x7FFFFFF0); },
         IndexSource::kIdx1MoviRelative},
        {"standard index count beyond its chunk",
         [](Bytes& b, const Layout& l) { PutU32(b, l.standardIndex[0] + 12, 0x10000000); },
         IndexSource::kIdx1MoviRelative},
        {"standard index of the wrong type",
         [](Bytes& b, const Layout& l) { b[l.standardIndex[0] + 11] = 0; }, IndexSource::kIdx1MoviRelative},
        {"broken indexes and no idx1",
         [](Bytes& b, const Layout& l) {
             // Spoils the OpenDML index and hides idx1 under another id, so that neither can be
             // used and scanning is the only way left.
             PutU32(b, l.standardIndex[0] + 32, 0x7FFFFFF0);
             PutU32(b, l.idx1, Fcc("JUNK"));
         },
         IndexSource::kScan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f = TwoStreams();
        f.file.openDml = true;
        Layout layout;
        Bytes bytes = Build(f.file, &layout);
        // One segment and two streams give two standard indexes. The cases address them by
        // position, so the count is checked before anything is patched.
        ASSERT_EQ(layout.standardIndex.size(), 2u);
        c.corrupt(bytes, layout);
        std::string path = WriteTemp(bytes);
        // Damage in one stream's index changes the source reported for the file as a whole, even
        // where the other stream's index is intact.
        EXPECT_EQ(SourceOf(path), c.source);
        ExpectStreamsRead(path, f);
    }
}

// Some writers put a stream's only standard index in its strl, where the
// super index would be.
TEST(AviFileRead, StandardIndexInTheStreamList) {
    Fixture f =
        TwoStreams(2);  // two chunks per stream: 24 + 2 * 8 bytes, the size of a one-entry super index
    f.file.openDml = true;
    // Without idx1 there is no second index that could supply the samples if the one in the stream
    // list were not understood.
    f.file.idx1 = Idx1::kNone;
    Layout layout;
    Bytes bytes = Build(f.file, &layout);
    ASSERT_EQ(layout.standardIndex.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        uint64_t ix = layout.standardIndex[i];
        // Both chunks must hold 40 bytes, 24 + 2 * 8 here and 24 + 16 for the super index, because
        // the copy below replaces one with the other in place and leaves the chunk sizes alone.
        ASSERT_EQ(GetU32(bytes, ix + 4), 40u);
        ASSERT_EQ(GetU32(bytes, layout.indxData[i] - 4), 40u);
        std::copy(bytes.begin() + long(ix + 8), bytes.begin() + long(ix + 48),
                  bytes.begin() + long(layout.indxData[i]));
        // Hides the index at its old place, so the copy is the only one left to find. The copy
        // stays valid because its entries are relative to a base offset stored in the index
        // itself, not to where the index lies.
        PutU32(bytes, ix, Fcc("JUNK"));
    }
    std::string path = WriteTemp(bytes);
    EXPECT_EQ(SourceOf(path), avifile::IndexSource::kOpenDml);
    ExpectStreamsRead(path, f);
}

TEST(AviFileRead, OpensTheNthStreamOfAType) {
    File file;
    file.streams.push_back(VideoStream(0, 8, 8, 10, 1));  // 0: vids 0
    file.streams.push_back(AudioStream(1, 8000, 8));      // 1: auds 0
    file.streams.push_back(VideoStream(0, 4, 4, 10, 1));  // 2: vids 1
    file.streams.push_back(AudioStream(2, 8000, 16));     // 3: auds 1
    // The name records the position in the file, so the test can tell which stream an open
    // returned.
    for (size_t i = 0; i < file.streams.size(); i++) file.streams[i].name = "s" + std::to_string(i);
    std::string path = WriteTemp(Build(file));
    // With a type, `number` counts only streams of that type; with type 0 it counts them all.
    // Number 1 is therefore s2 for video and s3 for sound, and type 0 with number 2 is s2 again.
    struct Case {
        DWORD type;
        LONG number;
        HRESULT result;
        const char* name;
    } cases[] = {
        {streamtypeVIDEO, 0, AVIERR_OK, "s0"},
        {streamtypeAUDIO, 0, AVIERR_OK, "s1"},
        {streamtypeVIDEO, 1, AVIERR_OK, "s2"},
        {streamtypeAUDIO, 1, AVIERR_OK, "s3"},
        {0, 2, AVIERR_OK, "s2"},
        {0, 3, AVIERR_OK, "s3"},
        {streamtypeVIDEO, 2, AVIERR_NODATA, ""},
        {streamtypeTEXT, 0, AVIERR_NODATA, ""},
        {0, 4, AVIERR_NODATA, ""},
        {streamtypeVIDEO, -1, AVIERR_BADPARAM, ""},
    };
    Library lib;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << std::hex << c.type << " number " << c.number);
        HRESULT result;
        PAVISTREAM s = lib.Open(path, c.type, c.number, &result);
        EXPECT_EQ(result, c.result);
        // Open has already checked that a failed call left the stream null.
        if (!s) continue;
        AVISTREAMINFOA info;
        ASSERT_EQ(AVIStreamInfoA(s, &info, sizeof info), AVIERR_OK);
        EXPECT_STREQ(info.szName, c.name);
    }
}

TEST(AviFileRead, OpenFailures) {
    Fixture f = TwoStreams(2);
    std::string path = WriteTemp(Build(f.file));
    PAVISTREAM s = nullptr;
    // Before AVIFileInit, and after the last AVIFileExit.
    EXPECT_EQ(AVIStreamOpenFromFileA(&s, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr), AVIERR_ERROR);
    // The init calls are counted: after two inits and one exit the library is still usable, so the
    // open below succeeds. The second exit ends that while `s` is still open.
    AVIFileInit();
    AVIFileInit();
    AVIFileExit();
    ASSERT_EQ(AVIStreamOpenFromFileA(&s, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr), AVIERR_OK);
    AVIFileExit();
    PAVISTREAM t = nullptr;
    EXPECT_EQ(AVIStreamOpenFromFileA(&t, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr), AVIERR_ERROR);
    // A stream stays usable after the last AVIFileExit until it is released.
    EXPECT_EQ(ReadSamples(s), f.video);
    EXPECT_EQ(AVIStreamRelease(s), 0u);

    // Initialises the library again, which the cases below need: without it they would fail with
    // AVIERR_ERROR before the file or the mode was looked at.
    Library lib;
    struct Case {
        const char* name;
        std::string path;
        UINT mode;
        HRESULT result;
    } cases[] = {
        {"missing file", path + ".missing", OF_READ, AVIERR_FILEOPEN},
        {"a directory", path.substr(0, path.rfind('/')), OF_READ, AVIERR_FILEOPEN},
        {"not RIFF", WriteTemp(Bytes(64, 'x'), "x.avi"), OF_READ, AVIERR_BADFORMAT},
        {"empty", WriteTemp(Bytes(), "e.avi"), OF_READ, AVIERR_BADFORMAT},
        {"write mode", path, 0x1 /* OF_WRITE */, AVIERR_READONLY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PAVISTREAM u = reinterpret_cast<PAVISTREAM>(0x1);
        EXPECT_EQ(AVIStreamOpenFromFileA(&u, c.path.c_str(), streamtypeVIDEO, 0, c.mode, nullptr), c.result);
        EXPECT_EQ(u, nullptr);
    }
    // Null arguments are answered and not dereferenced. The result depends on the call: a length
    // of -1, a reference count of 0, or AVIERR_BADHANDLE.
    EXPECT_EQ(AVIStreamOpenFromFileA(nullptr, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr),
              AVIERR_BADPARAM);
    EXPECT_EQ(AVIStreamLength(nullptr), -1);
    EXPECT_EQ(AVIStreamRelease(nullptr), 0u);
    LONG size = 5;
    EXPECT_EQ(AVIStreamReadFormat(nullptr, 0, nullptr, &size), AVIERR_BADHANDLE);
    EXPECT_EQ(AVIStreamRead(nullptr, 0, 1, nullptr, 0, nullptr, nullptr), AVIERR_BADHANDLE);
}

TEST(AviFileRead, InfoHasEveryHeaderFieldAndTheIndexLength) {
    File file;
    Stream video = VideoStream(mmioFOURCC('c', 'v', 'i', 'd'), 320, 240, 30000, 1001);
    StreamHeader& h = video.header;
    h.flags = 0x00010000;
    h.priority = 3;
    h.language = 0x409;
    h.initialFrames = 4;
    h.start = 0;
    h.length = 999;  // disagrees with the index: the index wins
    h.suggestedBufferSize = 12345;
    h.quality = 7500;
    h.sampleSize = 0;
    h.frameLeft = -1;
    h.frameTop = 2;
    h.frameRight = 321;
    h.frameBottom = 242;
    // Keeps the length of 999 set above in the header, so that it really contradicts the three
    // chunks of the stream.
    video.fillLength = false;
    video.name = std::string(80, 'n');  // longer than szName
    file.streams.push_back(video);
    file.main.fill = false;
    file.main.totalFrames = 500;  // so does this
    for (int i = 0; i < 3; i++) file.movi.push_back(Chunk(ChunkId(0, "dc"), Pattern(4, 1)));
    std::string path = WriteTemp(Build(file));

    Library lib;
    PAVISTREAM s = lib.Open(path, streamtypeVIDEO, 0);
    ASSERT_TRUE(s);
    AVISTREAMINFOA info;
    // Fills the record with a pattern so that the fields expected to be 0, such as dwCaps and
    // dwEditCount, pass only if the call wrote them.
    memset(&info, 0xDE, sizeof info);
    ASSERT_EQ(AVIStreamInfoA(s, &info, sizeof info), AVIERR_OK);
    EXPECT_EQ(info.fccType, streamtypeVIDEO);
    EXPECT_EQ(info.fccHandler, mmioFOURCC('c', 'v', 'i', 'd'));
    EXPECT_EQ(info.dwFlags, 0x00010000u);
    EXPECT_EQ(info.dwCaps, 0u);
    EXPECT_EQ(info.wPriority, 3);
    EXPECT_EQ(info.wLanguage, 0x409);
    EXPECT_EQ(info.dwScale, 1001u);
    EXPECT_EQ(info.dwRate, 30000u);
    EXPECT_EQ(info.dwStart, 0u);
    EXPECT_EQ(info.dwLength, 3u);
    EXPECT_EQ(info.dwInitialFrames, 4u);
    EXPECT_EQ(info.dwSuggestedBufferSize, 12345u);
    EXPECT_EQ(info.dwQuality, 7500u);
    EXPECT_EQ(info.dwSampleSize, 0u);
    EXPECT_EQ(info.rcFrame.left, -1);
    EXPECT_EQ(info.rcFrame.top, 2);
    EXPECT_EQ(info.rcFrame.right, 321);
    EXPECT_EQ(info.rcFrame.bottom, 242);
    EXPECT_EQ(info.dwEditCount, 0u);
    EXPECT_EQ(info.dwFormatChangeCount, 0u);
    // szName holds 64 characters including the terminator, so 63 of the 80 remain.
    EXPECT_EQ(std::string(info.szName), std::string(63, 'n'));
    EXPECT_EQ(AVIStreamLength(s), 3);

    // A short record gets only what fits.
    memset(&info, 0xDE, sizeof info);
    ASSERT_EQ(AVIStreamInfoA(s, &info, 8), AVIERR_OK);
    // The 8 bytes cover fccType and fccHandler. dwFlags comes next and must keep the fill pattern,
    // although the call reports success.
    EXPECT_EQ(info.fccHandler, mmioFOURCC('c', 'v', 'i', 'd'));
    EXPECT_EQ(info.dwFlags, 0xDEDEDEDEu);
    EXPECT_EQ(AVIStreamInfoA(s, &info, -1), AVIERR_BADPARAM);
}

TEST(AviFileRead, FormatSizeQueryAndCopy) {
    File file;
    file.streams.push_back(VideoStream(0, 16, 8, 15, 1));
    file.streams.back().format = VideoFormat(16, 8, 8, 0, 256);  // 1064 bytes with the colour table
    std::string path = WriteTemp(Build(file));
    Library lib;
    PAVISTREAM s = lib.Open(path, streamtypeVIDEO, 0);
    ASSERT_TRUE(s);
    const Bytes& format = file.streams[0].format;
    // For a size query the value passed in is ignored, even a negative one. With a buffer, the
    // same variable is the buffer's size and is checked.
    LONG size = -7;
    ASSERT_EQ(AVIStreamReadFormat(s, 0, nullptr, &size), AVIERR_OK);
    EXPECT_EQ(size, 1064);
    struct Case {
        // The number copied is the smaller of the given size and the 1064 bytes of the format,
        // which are 40 for the header and 4 * 256 for the colours.
        LONG given, copied;
    } cases[] = {{1064, 1064}, {2000, 1064}, {40, 40}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        // Larger than the largest size given, so there is a byte to inspect after the copied part
        // in each case.
        Bytes out(2001, 0xAB);
        size = c.given;
        ASSERT_EQ(AVIStreamReadFormat(s, 0, out.data(), &size), AVIERR_OK);
        EXPECT_EQ(size, c.copied);
        EXPECT_TRUE(std::equal(format.begin(), format.begin() + c.copied, out.begin()));
        EXPECT_EQ(out[size_t(c.copied)], 0xAB) << "copied past the caller's size";
    }
    size = -1;
    Bytes out(8);
    EXPECT_EQ(AVIStreamReadFormat(s, 0, out.data(), &size), AVIERR_BADPARAM);
    EXPECT_EQ(AVIStreamReadFormat(s, 0, out.data(), nullptr), AVIERR_BADPARAM);
}

TEST(AviFileRead, VideoReadsOneChunkPerSample) {
    Fixture f = TwoStreams(4);  // frame 2 is empty: a dropped frame
    // Moves the stream so that frame k is read at position 2 + k: positions 2 to 5 hold samples, 6
    // is the end and 1 lies before the start.
    f.file.streams[0].header.start = 2;
    std::string path = WriteTemp(Build(f.file));
    Library lib;
    PAVISTREAM s = lib.Open(path, streamtypeVIDEO, 0);
    ASSERT_TRUE(s);
    EXPECT_EQ(AVIStreamStart(s), 2);
    EXPECT_EQ(AVIStreamLength(s), 4);
    // Frame 3 is the largest with 10 + 3 * 3 = 19 bytes. The read cases for an exact buffer and
    // for one that is a byte short build on that number.
    EXPECT_EQ(avifile::LargestSampleBytes(s), LONG(f.video[3].size()));
    struct Case {
        const char* name;
        LONG start, samples, bufferSize;
        bool buffer;
        HRESULT result;
        // `bytes` is what the call reports, not always what it copied: a buffer of 18 bytes for
        // the 19-byte frame gives bytes 19 and samples 0, so the caller learns the size it needs.
        LONG bytes, samplesRead;
        int frame;  // the expected contents, -1: none
    } cases[] = {
        {"first sample", 2, 1, 100, true, AVIERR_OK, 10, 1, 0},
        {"more samples asked: one given", 3, 5, 100, true, AVIERR_OK, 13, 1, 1},
        {"dropped frame", 4, 1, 100, true, AVIERR_OK, 0, 1, 2},
        {"exact buffer", 5, 1, 19, true, AVIERR_OK, 19, 1, 3},
        {"buffer one byte short", 5, 1, 18, true, AVIERR_BUFFERTOOSMALL, 19, 0, -1},
        {"size query", 5, 1, 0, false, AVIERR_OK, 19, 1, -1},
        {"at the end", 6, 1, 100, true, AVIERR_OK, 0, 0, -1},
        {"far past the end", 0x7FFFFFFF, 1, 100, true, AVIERR_OK, 0, 0, -1},
        {"before the start", 1, 1, 100, true, AVIERR_BADPARAM, 0, 0, -1},
        {"negative buffer size", 2, 1, -1, true, AVIERR_BADPARAM, 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(128, 0xCD);
        // Neither value is a result the cases expect, so an output left unwritten shows. Rejected
        // calls must set both to 0.
        LONG bytes = 0x5A5A, samples = 0x5A5A;
        EXPECT_EQ(AVIStreamRead(s, c.start, c.samples, c.buffer ? out.data() : nullptr, c.bufferSize, &bytes,
                                &samples),
                  c.result);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(samples, c.samplesRead);
        // For the dropped frame `want` is empty, so the check after it demands that even the first
        // byte of the buffer is untouched.
        if (c.frame >= 0) {
            const Bytes& want = f.video[size_t(c.frame)];
            EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
            EXPECT_EQ(out[want.size()], 0xCD);
        }
        // A failed read is remembered too, with 0 bytes, so a count from an earlier read into the
        // same address does not linger. Size queries have no buffer and are skipped.
        if (c.buffer) {
            size_t written = 99;
            ASSERT_TRUE(avifile::LastReadInto(out.data(), &written));
            EXPECT_EQ(written, c.result == AVIERR_OK ? size_t(c.bytes) : 0u);
        }
    }
}

TEST(AviFileRead, AudioSamplesRunAcrossChunks) {
    // 16-bit mono: samples of 2 bytes, in chunks of 5, 0, 7 and 4 bytes (a
    // sample straddles two chunks, one chunk is empty).
    File file;
    file.streams.push_back(AudioStream(1, 1000, 16));
    Bytes all;
    // The chunks cover bytes 0 to 4, none, 5 to 11 and 12 to 15. Sample n is bytes 2n and 2n + 1,
    // so sample 2 has its first byte in the first chunk and its second in the third.
    for (size_t size : {5, 0, 7, 4}) {
        Bytes b = Pattern(size, uint8_t(size));
        all.insert(all.end(), b.begin(), b.end());
        file.movi.push_back(Chunk(ChunkId(0, "wb"), b));
    }
    std::string path = WriteTemp(Build(file));
    Library lib;
    PAVISTREAM s = lib.Open(path, streamtypeAUDIO, 0);
    ASSERT_TRUE(s);
    EXPECT_EQ(AVIStreamLength(s), 8);  // 16 bytes
    struct Case {
        const char* name;
        // A `samples` of -1 asks for as many as are convenient. From sample 0 that is the two
        // whole samples in the 5-byte chunk; from sample 2, which straddles chunks, it is that one
        // alone. Otherwise the count is cut to the stream's end and to whole samples in the
        // buffer: 7 bytes hold 3.
        LONG start, samples, bufferSize;
        bool buffer;
        HRESULT result;
        LONG samplesRead;
    } cases[] = {
        {"all of it", 0, 8, 16, true, AVIERR_OK, 8},
        {"a sample across a chunk boundary", 2, 1, 2, true, AVIERR_OK, 1},
        {"across the empty chunk", 1, 4, 8, true, AVIERR_OK, 4},
        {"clipped at the end", 6, 10, 100, true, AVIERR_OK, 2},
        {"clipped by the buffer", 0, 8, 7, true, AVIERR_OK, 3},
        {"not one sample fits", 0, 1, 1, true, AVIERR_BUFFERTOOSMALL, 0},
        {"size query", 1, 5, 0, false, AVIERR_OK, 5},
        {"as convenient: the rest of the chunk", 0, -1, 100, true, AVIERR_OK, 2},
        {"as convenient in a straddling sample", 2, -1, 100, true, AVIERR_OK, 1},
        {"at the end", 8, 1, 100, true, AVIERR_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(128, 0xCD);
        LONG bytes = 0x5A5A, samples = 0x5A5A;
        EXPECT_EQ(AVIStreamRead(s, c.start, c.samples, c.buffer ? out.data() : nullptr, c.bufferSize, &bytes,
                                &samples),
                  c.result);
        EXPECT_EQ(samples, c.samplesRead);
        // The byte count is compared only on success, since a buffer too small for one sample
        // gives 0 samples and its byte count is not pinned down here.
        if (c.result == AVIERR_OK) EXPECT_EQ(bytes, 2 * c.samplesRead);
        if (c.buffer && c.result == AVIERR_OK) {
            EXPECT_TRUE(std::equal(all.begin() + 2 * c.start, all.begin() + 2 * (c.start + c.samplesRead),
                                   out.begin()));
            EXPECT_EQ(out[size_t(bytes)], 0xCD);
        }
    }
}

TEST(AviFileRead, SharedParseAndTwoThreads) {
    Fixture f = TwoStreams(40);
    std::string path = WriteTemp(Build(f.file));
    Library lib;
    PAVISTREAM video = lib.Open(path, streamtypeVIDEO, 0);
    PAVISTREAM audio = lib.Open(path, streamtypeAUDIO, 0);
    ASSERT_TRUE(video && audio);
    std::shared_ptr<avifile::RiffFile> a, b;
    ASSERT_EQ(avifile::RiffFile::Open(path.c_str(), &a), AVIERR_OK);
    ASSERT_EQ(avifile::RiffFile::Open(path.c_str(), &b), AVIERR_OK);
    EXPECT_EQ(a.get(), b.get()) << "streams of one file share one parse";
    // The count also shows that each open stream holds exactly one reference to the parse. Another
    // holder, even a temporary one in the library, would change it.
    EXPECT_EQ(a.use_count(), 4);  // a, b and the two streams
    {
        // Opening into a pointer that holds the last reference to another file.
        Fixture other = TwoStreams(1);
        std::shared_ptr<avifile::RiffFile> c;
        // The path string is a temporary, but it lives until the end of the full statement, so the
        // pointer stays valid during the call.
        ASSERT_EQ(avifile::RiffFile::Open(WriteTemp(Build(other.file), "other.avi").c_str(), &c), AVIERR_OK);
        ASSERT_EQ(avifile::RiffFile::Open(path.c_str(), &c), AVIERR_OK);
        EXPECT_EQ(c.get(), a.get());
    }

    std::vector<Bytes> videoRead[2];
    Bytes audioRead[2];
    // `k` selects a result slot of its own for each thread, so the threads share only the stream
    // being read and not the vectors they write.
    auto readVideo = [&](int k) {
        for (int round = 0; round < 20; round++) videoRead[k] = ReadSamples(video);
    };
    auto readAudio = [&](int k) {
        for (int round = 0; round < 20; round++) audioRead[k] = ReadAllBytes(audio, 13, 1);
    };
    // Two threads read the same video stream while two others read the same audio stream, and all
    // four go through the one shared parse.
    std::thread t1(readVideo, 0), t2(readAudio, 0), t3(readVideo, 1), t4(readAudio, 1);
    t1.join();
    t2.join();
    t3.join();
    t4.join();
    // The slots are read only after the joins. They hold the result of the last of the 20 rounds,
    // as each round replaces the one before.
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(videoRead[k], f.video);
        EXPECT_EQ(audioRead[k], f.audio);
    }
}

TEST(AviFileRead, LastReadIntoRemembersRecentBuffers) {
    Fixture f = TwoStreams(20);
    std::string path = WriteTemp(Build(f.file));
    Library lib;
    PAVISTREAM video = lib.Open(path, streamtypeVIDEO, 0);
    PAVISTREAM audio = lib.Open(path, streamtypeAUDIO, 0);
    ASSERT_TRUE(video && audio);
    // Seventeen buffers: the first one read into is forgotten, the others are
    // remembered with their own counts.
    std::vector<Bytes> buffers(17, Bytes(64));
    // The largest frame read here is number 16 with 10 + 3 * 16 = 58 bytes, so 64 bytes are enough
    // for each. The order matters: with 16 addresses remembered, the seventeenth read pushes out
    // buffers[0].
    for (size_t i = 0; i < buffers.size(); i++)
        ASSERT_EQ(AVIStreamRead(video, LONG(i), 1, buffers[i].data(), 64, nullptr, nullptr), AVIERR_OK);
    size_t bytes = 0;
    EXPECT_FALSE(avifile::LastReadInto(buffers[0].data(), &bytes));
    for (size_t i = 1; i < buffers.size(); i++) {
        ASSERT_TRUE(avifile::LastReadInto(buffers[i].data(), &bytes)) << i;
        EXPECT_EQ(bytes, f.video[i].size()) << i;
    }
    // Reading into the middle of a buffer is a new address (the oldest one,
    // buffers[1], goes); reading again into a known address refreshes it.
    ASSERT_EQ(AVIStreamRead(audio, 0, 5, buffers[2].data() + 8, 56, nullptr, nullptr), AVIERR_OK);
    ASSERT_TRUE(avifile::LastReadInto(buffers[2].data() + 8, &bytes));
    EXPECT_EQ(bytes, 5u);
    EXPECT_FALSE(avifile::LastReadInto(buffers[1].data(), &bytes));
    // The record for the start of the buffer is separate from the one 8 bytes further on. Frame 2
    // is empty, so a remembered count of 0 must be told apart from an address that is not known.
    ASSERT_TRUE(avifile::LastReadInto(buffers[2].data(), &bytes));
    EXPECT_EQ(bytes, f.video[2].size());
    ASSERT_EQ(AVIStreamRead(audio, 0, 7, buffers[2].data(), 64, nullptr, nullptr), AVIERR_OK);
    ASSERT_TRUE(avifile::LastReadInto(buffers[2].data(), &bytes));
    EXPECT_EQ(bytes, 7u);

    // Two threads, each with its own buffer, see their own last reads.
    auto reader = [&](PAVISTREAM s, int* mismatches) {
        // The buffer belongs to one thread, so its address is not read into by the other. At 128
        // bytes it holds the largest frame, number 19 with 67 bytes.
        Bytes buffer(128);
        for (int round = 0; round < 2000; round++) {
            LONG got = 0;
            LONG start = round % 20;
            // Failures are counted in an integer owned by the caller, one per thread, and compared
            // only after both threads have been joined.
            if (AVIStreamRead(s, start, 3, buffer.data(), 128, &got, nullptr) != AVIERR_OK) ++*mismatches;
            size_t recorded = 0;
            if (!avifile::LastReadInto(buffer.data(), &recorded) || recorded != size_t(got)) ++*mismatches;
        }
    };
    int videoMismatches = 0, audioMismatches = 0;
    std::thread t1(reader, video, &videoMismatches), t2(reader, audio, &audioMismatches);
    t1.join();
    t2.join();
    EXPECT_EQ(videoMismatches, 0);
    EXPECT_EQ(audioMismatches, 0);
}

TEST(AviFileRead, InjectedFailures) {
    host::HostOptions options = testing_support::VirtualHeadless();
    // A number after @ picks the call that fails, counted per function: the second open and the
    // second read fail and the third ones work again. AVIStreamInfoA has no number and already
    // fails on its first call, with the code after the colon.
    options.fail = "AVIStreamOpenFromFileA@2,AVIStreamRead@2,AVIStreamInfoA:0x80004005";
    testing_support::StartHeadless(options);
    Fixture f = TwoStreams(3);
    std::string path = WriteTemp(Build(f.file));
    Library lib;
    HRESULT result;
    PAVISTREAM video = lib.Open(path, streamtypeVIDEO, 0, &result);
    ASSERT_TRUE(video);
    // This is the second open and so the one that fails. The same request right after it succeeds,
    // which shows that the failure left nothing behind.
    EXPECT_EQ(lib.Open(path, streamtypeAUDIO, 0, &result), nullptr);
    EXPECT_EQ(result, AVIERR_FILEOPEN);
    EXPECT_TRUE(lib.Open(path, streamtypeAUDIO, 0));
    Bytes buffer(64);
    LONG bytes = -1;
    EXPECT_EQ(AVIStreamRead(video, 0, 1, buffer.data(), 64, &bytes, nullptr), AVIERR_OK);
    EXPECT_EQ(AVIStreamRead(video, 1, 1, buffer.data(), 64, &bytes, nullptr), AVIERR_FILEREAD);
    // An injected read failure must clear the outputs as a real one would: the 10 bytes of frame 0
    // may remain neither in `bytes` nor in the record for this buffer.
    EXPECT_EQ(bytes, 0);
    size_t recorded = 99;
    ASSERT_TRUE(avifile::LastReadInto(buffer.data(), &recorded));
    EXPECT_EQ(recorded, 0u);
    EXPECT_EQ(AVIStreamRead(video, 1, 1, buffer.data(), 64, &bytes, nullptr), AVIERR_OK);
    EXPECT_EQ(bytes, LONG(f.video[1].size()));
    AVISTREAMINFOA info;
    EXPECT_EQ(AVIStreamInfoA(video, &info, sizeof info), HRESULT(0x80004005));
    host::PlatformStop();
}

// Bytes this process has read from files so far.
uint64_t BytesReadSoFar() {
    // The rchar field counts bytes delivered by read calls even when they come from the page
    // cache, so a file that was just written is still measured.
    std::string io = testing_support::ReadFile("/proc/self/io");
    size_t at = io.find("rchar:");
    // Skips the 6 characters of "rchar:"; stoull passes over the blank after it. A result of 0
    // means that the field was not found, which the test below refuses.
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 6));
}

// A rebuilt index costs at most one pass over the file: each byte is read
// at most once (and the data of big chunks mostly not at all).
TEST(AviFileRead, ScanReadsTheFileAtMostOnce) {
    struct Case {
        const char* name;
        size_t frameBytes;
    } cases[] = {{"small chunks", 301}, {"big chunks", 40001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        File file;
        file.idx1 = Idx1::kNone;
        file.streams.push_back(VideoStream(0, 8, 8, 15, 1));
        file.streams.push_back(AudioStream(1, 8000, 8));
        for (int i = 0; i < 300; i++) {
            // Sizes alternate between odd and even, for example 301 and 302, so the scan meets
            // chunks with and without a pad byte.
            file.movi.push_back(FilledChunk(ChunkId(0, "dc"), c.frameBytes + size_t(i % 2), uint8_t(i)));
            file.movi.push_back(FilledChunk(ChunkId(1, "wb"), 533, 0x80));
        }
        std::string path = testing_support::MakeTempDir("avifile") + "/scan.avi";
        Layout layout;
        ASSERT_TRUE(WriteFile(file, path, &layout));
        // SourceOf gives up its reference on return, so the Open measured below has to parse the
        // file again. If a parse were still held, it would be shared and nothing would be read.
        ASSERT_EQ(SourceOf(path), avifile::IndexSource::kScan);
        uint64_t before = BytesReadSoFar();
        std::shared_ptr<avifile::RiffFile> parsed;
        ASSERT_EQ(avifile::RiffFile::Open(path.c_str(), &parsed), AVIERR_OK);
        uint64_t read = BytesReadSoFar() - before;
        ASSERT_GT(before, 0u);
        EXPECT_GT(read, 0u);
        EXPECT_LE(read, layout.fileSize) << "more than one pass";
        ASSERT_EQ(parsed->streams[0].index.size(), 300u);
        // With chunks of 40001 bytes a scan needs little more than the chunk headers. The quarter
        // leaves room for buffered reading but fails if the picture data is read through. Small
        // chunks have only the one-pass limit.
        if (c.frameBytes > 40000) EXPECT_LT(read, layout.fileSize / 4) << "big chunks' data read for nothing";
    }
}

// Offsets past 4 GiB: a sparse file whose last segment starts after a
// 4.5 GiB hole. The OpenDML indexes carry 64-bit offsets.
TEST(AviFileRead, OffsetsPastFourGiB) {
    Fixture f = TwoStreams(4);
    f.file.openDml = true;
    // The first four items are frames 0 and 1 with their sound; frames 2 and 3 follow after the
    // hole, so both sides of it are read.
    std::vector<Item> movi(f.file.movi.begin(), f.file.movi.begin() + 4);
    // The hole is three chunks of 1536 MiB, each in a segment of its own, because chunk and RIFF
    // sizes have only 32 bits and could not describe 4.5 GiB at once.
    for (int i = 0; i < 3; i++) {
        movi.push_back(Segment());
        movi.push_back(Junk(1536ull << 20));
    }
    movi.push_back(Segment());
    movi.insert(movi.end(), f.file.movi.begin() + 4, f.file.movi.end());
    f.file.movi = movi;
    std::string path = testing_support::MakeTempDir("avifile") + "/big.avi";
    Layout layout;
    ASSERT_TRUE(WriteFile(f.file, path, &layout));
    // Makes sure that the last chunk really lies past 4 GiB; otherwise the test could pass without
    // using a large offset.
    ASSERT_GT(layout.items.back(), 1ull << 32);
    EXPECT_EQ(SourceOf(path), avifile::IndexSource::kOpenDml);
    ExpectStreamsRead(path, f);
}

}  // namespace
