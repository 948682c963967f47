// Broken and hostile files: each must fail to open with a result code or
// open and read cleanly, never crash, hang or read outside the file (the
// sanitizer build runs these too).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include <vfw.h>

#include "helpers/avi_writer.h"
#include "helpers/platform.h"

namespace {

using namespace avi_writer;
using Bytes = std::vector<uint8_t>;

// Every call with the same directory overwrites one f.avi, so a caller must be done reading it
// before the next call. Opening with "wb" has already cut the file to zero length, which is how
// the truncation test gets its empty file for the cut at 0.
std::string WriteTemp(const std::string& dir, const Bytes& bytes) {
    std::string path = dir + "/f.avi";
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_TRUE(f != nullptr);
    if (f) {
        // data() of an empty vector may be null, so there is no fwrite call for it.
        if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}

// Gives each seed its own start and steps by 7 modulo 256, so bytes taken from a neighbouring
// chunk or one place too far differ from the expected ones. Seed 1 starts 31, 38, 45.
Bytes Pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) b[i] = uint8_t(seed * 31 + i * 7);
    return b;
}

// Keeps the file description beside the payloads it was built from, so a test can damage the file
// and still know what an intact read returns. Video stays split by frame because one read gives
// one frame; sound is joined because its reads need not stop at chunk borders.
struct Fixture {
    File file;
    std::vector<Bytes> video;
    Bytes audio;
};
// Interleaves the chunks as video 0, audio 0, video 1, audio 1 and so on, so movi item 2 is the
// second frame and item 3 the second piece of sound; the hostile cases rely on these positions.
// Video sizes run 9, 13, 17, all odd, so each of these chunks needs a pad byte. Each audio chunk
// holds 20 one-byte samples, so three frames give 60.
Fixture TwoStreams(int frames) {
    Fixture f;
    f.file.streams.push_back(VideoStream(mmioFOURCC('M', 'S', 'V', 'C'), 32, 16, 15, 1));
    f.file.streams.back().name = "picture";
    f.file.streams.push_back(AudioStream(1, 300, 8));
    for (int i = 0; i < frames; i++) {
        Bytes v = Pattern(9 + 4 * i, uint8_t(i));
        Bytes a = Pattern(20, uint8_t(100 + i));
        f.video.push_back(v);
        f.audio.insert(f.audio.end(), a.begin(), a.end());
        f.file.movi.push_back(Chunk(ChunkId(0, "dc"), v));
        f.file.movi.push_back(Chunk(ChunkId(1, "wb"), a));
    }
    return f;
}

// What a stream of the file gave: the open's result, and when it opened,
// every sample read through AVIStreamRead (each read must succeed).
struct Outcome {
    HRESULT open = AVIERR_OK;
    // Stays -1 when the open fails, which is what the tables of expected lengths use for a stream
    // that did not open.
    LONG length = -1;
    std::vector<Bytes> samples;  // video: one per sample; audio: one entry with all bytes
};

// Opens one stream by type, asks for its format in two steps (size, then data), checks that the
// info and the length agree, then reads from the first sample to the last. A failed open must
// leave the stream pointer null. Failures here are EXPECTs, so the caller still gets an Outcome to
// compare.
Outcome ReadStream(const std::string& path, DWORD type) {
    Outcome o;
    PAVISTREAM s = nullptr;
    o.open = AVIStreamOpenFromFileA(&s, path.c_str(), type, 0, OF_READ, nullptr);
    if (o.open != AVIERR_OK) {
        EXPECT_EQ(s, nullptr);
        return o;
    }
    LONG size = 0;
    EXPECT_EQ(AVIStreamReadFormat(s, 0, nullptr, &size), AVIERR_OK);
    // The extra byte keeps the buffer non-empty even if the reported size is 0.
    Bytes format(size_t(size) + 1);
    EXPECT_EQ(AVIStreamReadFormat(s, 0, format.data(), &size), AVIERR_OK);
    AVISTREAMINFOA info;
    EXPECT_EQ(AVIStreamInfoA(s, &info, sizeof info), AVIERR_OK);
    o.length = AVIStreamLength(s);
    EXPECT_EQ(LONG(info.dwLength), o.length);
    Bytes all;
    for (LONG i = 0; i < o.length; i++) {
        Bytes b(4096);
        LONG bytes = -1, samples = -1;
        // Sample numbers count from the stream's start, not from 0. With a start of 0x7FFFFFFE and
        // a length of 1, the single read is at 0x7FFFFFFE, which still fits a LONG.
        HRESULT r = AVIStreamRead(s, AVIStreamStart(s) + i, type == streamtypeAUDIO ? 4096 : 1, b.data(),
                                  LONG(b.size()), &bytes, &samples);
        EXPECT_EQ(r, AVIERR_OK) << "sample " << i;
        // A read that reports success but no samples would not move the position forward, so the
        // loop ends here instead of trusting the length.
        if (r != AVIERR_OK || samples <= 0) break;
        b.resize(size_t(bytes));
        if (type == streamtypeAUDIO) {
            all.insert(all.end(), b.begin(), b.end());
            // One audio read can cover many samples. The loop's own i++ adds the last one, so 60
            // samples read at 0 put i at 59 and then 60.
            i += samples - 1;
        } else {
            o.samples.push_back(b);
        }
    }
    // Added even when nothing was read, so samples[0] exists for every audio stream that opened.
    if (type == streamtypeAUDIO) o.samples.push_back(all);
    EXPECT_EQ(AVIStreamRelease(s), 0u);
    return o;
}

// The size test comes first because std::equal takes its length from `prefix` and would otherwise
// run past the end of `whole`. An empty prefix passes.
bool IsPrefix(const Bytes& prefix, const Bytes& whole) {
    return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// Cut after every byte: what opens reads the chunks that the cut left
// whole, exactly as they were written.
TEST(AviFileBroken, TruncatedAtEveryByte) {
    struct Case {
        const char* name;
        bool openDml;
        Idx1 idx1;
    } cases[] = {
        {"idx1", false, Idx1::kMoviRelative},
        {"no index", false, Idx1::kNone},
        {"OpenDML", true, Idx1::kNone},
    };
    std::string dir = testing_support::MakeTempDir("broken");
    AVIFileInit();
    for (const Case& c : cases) {
        Fixture f = TwoStreams(4);
        f.file.openDml = c.openDml;
        f.file.idx1 = c.idx1;
        // Four items are two frames, so the OpenDML file gets two RIFFs with two frames each, and
        // the cuts also fall inside the second one.
        if (c.openDml) f.file.movi.insert(f.file.movi.begin() + 4, Segment());
        Bytes whole = Build(f.file);
        int opened = 0;
        // Runs from the empty file up to and including the whole file; the last round is the
        // undamaged one.
        for (size_t cut = 0; cut <= whole.size(); cut++) {
            SCOPED_TRACE(testing::Message() << c.name << ", cut at " << cut << " of " << whole.size());
            std::string path = WriteTemp(dir, Bytes(whole.begin(), whole.begin() + cut));
            Outcome video = ReadStream(path, streamtypeVIDEO);
            Outcome audio = ReadStream(path, streamtypeAUDIO);
            for (HRESULT r : {video.open, audio.open})
                EXPECT_TRUE(r == AVIERR_OK || r == AVIERR_BADFORMAT || r == AVIERR_NODATA) << std::hex << r;
            if (video.open == AVIERR_OK) {
                opened++;
                // Must stop the test when it fails, since the loop below indexes f.video by the
                // number of samples read.
                ASSERT_LE(video.samples.size(), f.video.size());
                for (size_t i = 0; i < video.samples.size(); i++)
                    EXPECT_EQ(video.samples[i], f.video[i]) << i;
            }
            // Sound is compared as a prefix rather than by chunk, because the outcome holds it as
            // one run of bytes.
            if (audio.open == AVIERR_OK) EXPECT_TRUE(IsPrefix(audio.samples[0], f.audio));
            if (cut == whole.size()) {
                EXPECT_EQ(video.samples, f.video);
                EXPECT_EQ(audio.samples[0], f.audio);
            }
        }
        EXPECT_GT(opened, 0);
    }
    AVIFileExit();
}

// Each row changes the description before Build, patches the built bytes afterwards, or does one
// of the two, and then states what both streams must give. Damage to one stream is thus also
// checked for its effect on the other. Fixed offsets are those of the RIFF header: size at 4, form
// type at 8, then the header list's size at 16 and its type at 20. Other places come from Layout:
// a chunk's size lies 4 bytes before its data and its id 8 before.
TEST(AviFileBroken, HostileFields) {
    struct Case {
        const char* name;
        void (*change)(Fixture&);                // before building
        void (*corrupt)(Bytes&, const Layout&);  // after
        HRESULT videoOpen;
        LONG videoLength;  // -1: not opened
        HRESULT audioOpen;
        LONG audioLength;
        // Needed only where a frame in the middle is lost. Hiding item 2 loses frame 1, so the
        // reads must give frames 0 and 2; frames lost at the end need no entry.
        int lostFrame = -1;  // a frame the damage took away
    } cases[] = {
        {"RIFF size past the end", nullptr, [](Bytes& b, const Layout&) { PutU32(b, 4, 0xFFFFFFF0); },
         AVIERR_OK, 3, AVIERR_OK, 60},
        {"RIFF size 0 (unfinished)", nullptr, [](Bytes& b, const Layout&) { PutU32(b, 4, 0); }, AVIERR_OK, 3,
         AVIERR_OK, 60},
        {"header list size past the end: no movi is found", nullptr,
         [](Bytes& b, const Layout&) { PutU32(b, 16, 0xFFFFFF00); }, AVIERR_OK, 0, AVIERR_OK, 0},
        {"strf size past its list: the format runs to the list's end", nullptr,
         [](Bytes& b, const Layout& l) { PutU32(b, l.strfData[0] - 4, 0x7FFFFFFF); }, AVIERR_OK, 3, AVIERR_OK,
         60},
        {"strl size past the header list swallows the next stream", nullptr,
         [](Bytes& b, const Layout& l) { PutU32(b, l.strhData[0] - 16, 0x7FFFFFFF); }, AVIERR_OK, 3,
         AVIERR_NODATA, -1},
        {"movi size past the end", nullptr,
         [](Bytes& b, const Layout& l) { PutU32(b, l.moviList[0] + 4, 0xFFFFFFF0); }, AVIERR_OK, 3, AVIERR_OK,
         60},
        {"movi size 0 (unfinished)", nullptr,
         [](Bytes& b, const Layout& l) { PutU32(b, l.moviList[0] + 4, 0); }, AVIERR_OK, 3, AVIERR_OK, 60},
        {"chunk size past the end, idx1 has the true size", nullptr,
         [](Bytes& b, const Layout& l) { PutU32(b, l.items[2] + 4, 0x7FFFFFFF); }, AVIERR_OK, 3, AVIERR_OK,
         60},
        {"chunk size past the end, no index: the scan goes on at the next chunk",
         [](Fixture& f) { f.file.idx1 = Idx1::kNone; },
         [](Bytes& b, const Layout& l) { PutU32(b, l.items[2] + 4, 0x7FFFFFFF); }, AVIERR_OK, 2, AVIERR_OK,
         60, 1},
        {"garbage where a chunk should be, no index: the scan goes on at the next chunk",
         [](Fixture& f) { f.file.idx1 = Idx1::kNone; },
         [](Bytes& b, const Layout& l) { PutU32(b, l.items[3], 0x01020304); }, AVIERR_OK, 3, AVIERR_OK, 40},
        {"garbage to the end, no index: the scan stops", [](Fixture& f) { f.file.idx1 = Idx1::kNone; },
         [](Bytes& b, const Layout& l) { std::fill(b.begin() + long(l.items[3]), b.end(), 0xFF); }, AVIERR_OK,
         2, AVIERR_OK, 20},
        {"nested LIST rec, no index",
         [](Fixture& f) {
             f.file.idx1 = Idx1::kNone;
             // Each insert shifts what follows, so the positions count the earlier inserts. The
             // result is frame 0, two list openings, frame 1, two closings, frame 2, where a frame
             // means its video and audio chunk.
             f.file.movi.insert(f.file.movi.begin() + 2, RecBegin());
             f.file.movi.insert(f.file.movi.begin() + 3, RecBegin());
             f.file.movi.insert(f.file.movi.begin() + 6, RecEnd());
             f.file.movi.insert(f.file.movi.begin() + 7, RecEnd());
         },
         nullptr, AVIERR_OK, 3, AVIERR_OK, 60},
        {"LIST rec whose size runs past the end, no index",
         [](Fixture& f) {
             f.file.idx1 = Idx1::kNone;
             f.file.movi.insert(f.file.movi.begin() + 2, RecBegin());
             f.file.movi.insert(f.file.movi.begin() + 5, RecEnd());
         },
         [](Bytes& b, const Layout& l) { PutU32(b, l.items[2] + 4, 0xFFFFFFF0); }, AVIERR_OK, 3, AVIERR_OK,
         60},
        {"a LIST movi inside movi is stepped over",
         [](Fixture& f) {
             f.file.idx1 = Idx1::kNone;
             // The payload is a list type followed by an empty "00dc" chunk. A reader that went
             // into this list would count a fourth video sample, so the expected length of 3 shows
             // that it did not.
             Bytes inner = {'m', 'o', 'v', 'i', '0', '0', 'd', 'c', 0, 0, 0, 0};
             f.file.movi.insert(f.file.movi.begin() + 2, Chunk(Fcc("LIST"), inner));
         },
         nullptr, AVIERR_OK, 3, AVIERR_OK, 60},
        {"zero rate and scale are reported, not used",
         [](Fixture& f) {
             for (Stream& s : f.file.streams) s.header.rate = s.header.scale = 0;
         },
         nullptr, AVIERR_OK, 3, AVIERR_OK, 60},
        {"absurd dimensions are the decompressor's business",
         [](Fixture& f) {
             f.file.streams[0].format = VideoFormat(0x7FFFFFFF, INT32_MIN, 0xFFFF, 0xFFFFFFFF);
         },
         nullptr, AVIERR_OK, 3, AVIERR_OK, 60},
        {"start past the sample numbers", [](Fixture& f) { f.file.streams[0].header.start = 0x80000000u; },
         nullptr, AVIERR_BADFORMAT, -1, AVIERR_OK, 60},
        {"start near the top: the length is cut to fit",
         [](Fixture& f) { f.file.streams[0].header.start = 0x7FFFFFFEu; }, nullptr, AVIERR_OK, 1, AVIERR_OK,
         60},
        {"decompressed sound that starts near the top: the length is cut to fit",
         [](Fixture& f) {
             f.file.streams[1].format = AudioFormat(7 /* mu-law */, 1, 300, 8);
             // The largest LONG is 0x7FFFFFFF, and 0x7FFFFFF0 + 15 reaches it exactly, hence 15
             // samples instead of 60.
             f.file.streams[1].header.start = 0x7FFFFFF0u;
         },
         nullptr, AVIERR_OK, 3, AVIERR_OK, 15},
        {"video format shorter than a BITMAPINFOHEADER",
         [](Fixture& f) { f.file.streams[0].format.resize(39); }, nullptr, AVIERR_BADFORMAT, -1, AVIERR_OK,
         60},
        {"audio format shorter than a WAVEFORMAT", [](Fixture& f) { f.file.streams[1].format.resize(13); },
         nullptr, AVIERR_OK, 3, AVIERR_BADFORMAT, -1},
        {"audio block alignment 0: the header's sample size",
         [](Fixture& f) { PutU16(f.file.streams[1].format, 12, 0); }, nullptr, AVIERR_OK, 3, AVIERR_OK, 60},
        {"audio block alignment larger than the stream",
         [](Fixture& f) { PutU16(f.file.streams[1].format, 12, 0xFFFF); }, nullptr, AVIERR_OK, 3, AVIERR_OK,
         0},
        {"audio sample size 0: one chunk per sample",
         [](Fixture& f) { f.file.streams[1].header.sampleSize = 0; }, nullptr, AVIERR_OK, 3, AVIERR_OK, 3},
        {"no stream header: the stream is not there", nullptr,
         [](Bytes& b, const Layout& l) { PutU32(b, l.strhData[0] - 8, Fcc("JUNK")); }, AVIERR_NODATA, -1,
         AVIERR_OK, 60},
        {"stream header shorter than 48 bytes", nullptr,
         [](Bytes& b, const Layout& l) { PutU32(b, l.strhData[0] - 4, 40); }, AVIERR_NODATA, -1, AVIERR_OK,
         60},
        {"no header list", nullptr, [](Bytes& b, const Layout&) { PutU32(b, 20, Fcc("hdrX")); },
         AVIERR_BADFORMAT, -1, AVIERR_BADFORMAT, -1},
        {"not AVI", nullptr, [](Bytes& b, const Layout&) { PutU32(b, 8, Fcc("WAVE")); }, AVIERR_BADFORMAT, -1,
         AVIERR_BADFORMAT, -1},
    };
    std::string dir = testing_support::MakeTempDir("broken");
    AVIFileInit();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f = TwoStreams(3);
        if (c.change) c.change(f);
        Layout layout;
        Bytes bytes = Build(f.file, &layout);
        // Patching comes after Build because the offsets in Layout are known only then, and
        // because Build would write correct sizes again.
        if (c.corrupt) c.corrupt(bytes, layout);
        std::string path = WriteTemp(dir, bytes);
        Outcome video = ReadStream(path, streamtypeVIDEO);
        Outcome audio = ReadStream(path, streamtypeAUDIO);
        EXPECT_EQ(video.open, c.videoOpen);
        EXPECT_EQ(video.length, c.videoLength);
        EXPECT_EQ(audio.open, c.audioOpen);
        EXPECT_EQ(audio.length, c.audioLength);
        if (c.lostFrame >= 0) f.video.erase(f.video.begin() + c.lostFrame);
        // Bounded by both sizes, so a wrong sample count is reported by the length check above and
        // does not read past either vector. A stream that failed to open has no samples and
        // compares nothing.
        for (size_t i = 0; i < video.samples.size() && i < f.video.size(); i++)
            EXPECT_EQ(video.samples[i], f.video[i]) << i;
    }
    AVIFileExit();
}

}  // namespace
