// libFuzzer harness for the AVI file library: every input is opened as a
// file and every stream of it (video, audio, any type) is opened, its format
// and information read, and its samples read with and without a buffer.
// With VELMORA_FUZZ_SEEDS=DIR it writes its seed files there (fixtures made
// by the tests' AVI writer) and exits.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <vfw.h>

#include "avifile/avifile.h"
#include "helpers/avi_writer.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Long streams are read in part: the first samples and a few past the end.
constexpr LONG kSamplesRead = 2048;
// Also the cap on the buffer size passed to each sampled read, so the library is never told of
// more room than the shared buffer has.
constexpr LONG kBufferBytes = 1 << 20;

// Traps instead of returning an error, so that libFuzzer records the input as a crash; unlike
// assert, it stays active in builds with NDEBUG.
void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "fuzz_avifile: %s\n", what);
        __builtin_trap();
    }
}

// Checks one open stream from its format through its samples, key-frame searches and palettes. The
// caller keeps ownership of the stream and releases it. The buffer is static, so its one
// allocation serves every stream and input.
void ReadStream(PAVISTREAM s) {
    static std::vector<uint8_t> buffer(kBufferBytes);
    LONG formatSize = 0;
    if (AVIStreamReadFormat(s, 0, nullptr, &formatSize) == AVIERR_OK) {
        Check(formatSize >= 0, "negative format size");
        // The extra byte keeps data() non-null for an empty format; a null pointer would turn the
        // call into another size query.
        std::vector<uint8_t> format(size_t(formatSize) + 1);
        LONG size = formatSize;
        Check(AVIStreamReadFormat(s, 0, format.data(), &size) == AVIERR_OK && size == formatSize,
              "format read");
    }
    AVISTREAMINFOA info;
    Check(AVIStreamInfoA(s, &info, sizeof info) == AVIERR_OK, "info");
    Check(memchr(info.szName, 0, sizeof info.szName) != nullptr, "name without its zero");
    LONG start = AVIStreamStart(s), length = AVIStreamLength(s), largest = avifile::LargestSampleBytes(s);
    Check(length >= 0 && LONG(info.dwLength) == length, "length");
    // At least two positions are tried, so an empty stream is still read: start 3 and length 0
    // gives positions 3 and 4, while length 5000 stops after 2048. The sum is 64-bit because a
    // start near INT32_MAX would overflow a LONG.
    int64_t end = int64_t(start) + std::max<int64_t>(std::min(length, kSamplesRead), 2);
    for (int64_t at = start; at < end && at <= INT32_MAX; at++) {
        LONG i = LONG(at);
        // Starting at -1 exposes a call that reports success without setting its counts.
        LONG bytes = -1, samples = -1;
        HRESULT r = AVIStreamRead(s, i, 1, nullptr, 0, &bytes, &samples);
        Check(r == AVIERR_OK && bytes >= 0, "size query");
        // Varies the room by position: 10 gives 70 bytes, which may be too few, while 15 gives 8
        // plus the largest sample. Position 0 offers a real pointer with no room at all.
        LONG bufferSize = LONG(std::min<int64_t>(kBufferBytes, at * 7 % 97 + (at & 1 ? largest : 0)));
        // Sound requests cycle from 1 to 300 samples, so their ends fall at varying places in the
        // chunks.
        LONG asked = info.fccType == streamtypeAUDIO ? LONG(1 + at % 300) : 1;
        r = AVIStreamRead(s, i, asked, buffer.data(), bufferSize, &bytes, &samples);
        size_t recorded = 0;
        // Even a failed read must be recorded, with a count of zero.
        Check(avifile::LastReadInto(buffer.data(), &recorded), "read not recorded");
        if (r == AVIERR_OK) {
            Check(bytes >= 0 && bytes <= bufferSize && samples >= 0 && samples <= asked, "read counts");
            Check(recorded == size_t(bytes), "recorded count");
        } else {
            Check(recorded == 0, "failed read recorded bytes");
        }
    }
    // Key-frame searches stay inside the stream and find what they were asked for.
    for (LONG from :
         {LONG(start - 1), start, LONG(start + length / 2), LONG(start + length), LONG(INT32_MAX)}) {
        for (LONG flags : {FIND_PREV | FIND_KEY, FIND_NEXT | FIND_KEY, FIND_PREV | FIND_ANY}) {
            LONG found = AVIStreamFindSample(s, from, flags);
            // Compares the distance from the start, since start + length may not fit in a LONG.
            Check(found == -1 || (found >= start && found - start < length),
                  "sample found outside the stream");
            Check(found == -1 || (flags & FIND_PREV ? found <= from : found >= from),
                  "sample on the wrong side");
        }
    }
    LONG bytes = -1, samples = -1;
    Check(AVIStreamRead(s, 0x7FFFFFFF, 1, buffer.data(), kBufferBytes, &bytes, &samples) == AVIERR_OK &&
              bytes == 0 && samples == 0,
          "read past the end");
    // The palettes of a few samples, and the format at them, whose size the
    // palette never changes.
    for (int64_t at :
         {int64_t(start) - 1, int64_t(start), int64_t(start) + length / 2, int64_t(start) + length}) {
        // The neighbours of a stream's ends may lie outside the range of a LONG; the cast below
        // would wrap them to another position.
        if (at < INT32_MIN || at > INT32_MAX) continue;
        uint32_t colours[256];
        int serial = -1;
        if (avifile::PaletteAt(s, LONG(at), colours, &serial)) Check(serial >= 0, "palette serial");
        if (formatSize <= 0) continue;
        std::vector<uint8_t> format(static_cast<size_t>(formatSize));
        LONG size = formatSize;
        Check(AVIStreamReadFormat(s, LONG(at), format.data(), &size) == AVIERR_OK && size == formatSize,
              "format read at a position");
    }
}

void WriteSeeds(const char* dir) {
    using namespace avi_writer;
    // Frame i adds a video chunk of 3 + i bytes and then a sound chunk of 20, so video sits at
    // even indexes of movi and sound at odd ones. The insert positions below rely on this order.
    auto base = [](int frames) {
        File f;
        f.streams.push_back(VideoStream(mmioFOURCC('M', 'S', 'V', 'C'), 16, 8, 15, 1));
        f.streams.back().name = "video";
        f.streams.push_back(AudioStream(1, 300, 8));
        for (int i = 0; i < frames; i++) {
            f.movi.push_back(Chunk(ChunkId(0, "dc"), std::vector<uint8_t>(size_t(3 + i), uint8_t(i))));
            f.movi.push_back(Chunk(ChunkId(1, "wb"), std::vector<uint8_t>(20, uint8_t(0x80 + i))));
        }
        return f;
    };
    std::vector<File> seeds;
    seeds.push_back(base(4));
    seeds.push_back(base(4));
    seeds.back().idx1 = Idx1::kAbsolute;
    seeds.push_back(base(4));
    seeds.back().idx1 = Idx1::kNone;
    for (Item& item : seeds.back().movi) item.pad = false;
    File rec = base(3);
    rec.movi.insert(rec.movi.begin() + 2, RecBegin());
    rec.movi.insert(rec.movi.begin() + 5, RecEnd());
    // The three inserts give: video 0, palette, sound 0, record begin, video 1, sound 1, record
    // end, video 2, sound 2. Each offset counts the items inserted before it.
    rec.movi.insert(rec.movi.begin() + 1, Chunk(ChunkId(0, "pc"), {0, 1, 0, 0, 1, 2, 3, 0}, kIndexNoTime));
    rec.movi.push_back(Junk(5));
    rec.idx1Rec = true;
    seeds.push_back(rec);
    File odml = base(6);
    odml.openDml = true;
    // The later position goes in first so that it doesn't shift the earlier one; the twelve chunks
    // end up in three groups of four.
    odml.movi.insert(odml.movi.begin() + 8, Segment());
    odml.movi.insert(odml.movi.begin() + 4, Segment());
    seeds.push_back(odml);
    odml.idx1 = Idx1::kNone;
    seeds.push_back(odml);
    File stereo = base(0);
    stereo.streams[1] = AudioStream(2, 1000, 16);
    // Gives the video stream a start other than zero.
    stereo.streams[0].header.start = 3;
    for (int i = 0; i < 3; i++) {
        stereo.movi.push_back(Chunk(ChunkId(0, "db"), {}));
        // Chunks of 7, 11 and 15 bytes: none is a multiple of the 4 bytes that one 16-bit stereo
        // sample takes.
        stereo.movi.push_back(Chunk(ChunkId(1, "wb"), std::vector<uint8_t>(size_t(7 + 4 * i), 1)));
    }
    seeds.push_back(stereo);
    // 8-bit pictures with a colour table and palette changes: before the
    // first frame, between frames, and after the last.
    File palette = base(4);
    palette.streams[0].format = VideoFormat(16, 8, 8, mmioFOURCC('M', 'S', 'V', 'C'), 256);
    palette.movi.insert(palette.movi.begin(),
                        PaletteChangeChunk(0, PaletteChange(0, 2, {0x102030, 0x405060})));
    // Index 5 counts the palette chunk just put in front, so this one lands between frames 1 and
    // 2.
    palette.movi.insert(palette.movi.begin() + 5,
                        PaletteChangeChunk(0, PaletteChange(250, 0, {0xFFFFFF, 1, 2})));
    palette.movi.push_back(PaletteChangeChunk(0, PaletteChange(9, 1, {0x123456})));
    seeds.push_back(palette);
    palette.idx1 = Idx1::kNone;
    seeds.push_back(palette);
    // Compressed sound (mu-law), which is opened decompressed.
    File mulaw = base(4);
    mulaw.streams[1].format = AudioFormat(7, 1, 8000, 8);
    seeds.push_back(mulaw);
    for (size_t i = 0; i < seeds.size(); i++) {
        // Names follow the order of the pushes, so a seed added in the middle renames those after
        // it.
        std::string path = std::string(dir) + "/seed" + std::to_string(i) + ".avi";
        if (!WriteFile(seeds[i], path)) {
            fprintf(stderr, "fuzz_avifile: can't write %s\n", path.c_str());
            exit(1);
        }
    }
    fprintf(stderr, "fuzz_avifile: %zu seeds in %s\n", seeds.size(), dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The decoders of the decompressed sound complain about every broken
    // packet; the fuzzer makes nothing else.
    av_log_set_level(AV_LOG_QUIET);
    if (const char* dir = getenv("VELMORA_FUZZ_SEEDS")) {
        WriteSeeds(dir);
        exit(0);
    }
    return 0;
}

// Runs one input from an in-memory file. The descriptor stays open until the streams are released,
// because the path refers to it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("fuzz.avi", MFD_CLOEXEC);
    if (fd < 0) return 0;
    // An empty input skips the write but is still opened as an empty file; a short write drops the
    // input.
    if (size && write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    // On Linux, opening this path gives a new file offset at 0, so the write above needs no
    // rewind.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    AVIFileInit();
    for (DWORD type : {streamtypeVIDEO, streamtypeAUDIO, DWORD(0)}) {
        // The first index that fails to open ends the search for that type.
        for (LONG n = 0; n < 4; n++) {
            PAVISTREAM s = nullptr;
            if (AVIStreamOpenFromFileA(&s, path.c_str(), type, n, OF_READ, nullptr) != AVIERR_OK) {
                Check(s == nullptr, "failed open left a stream");
                break;
            }
            ReadStream(s);
            // Zero means that this was the last reference, so nothing above kept one.
            Check(AVIStreamRelease(s) == 0, "release count");
        }
    }
    AVIFileExit();
    close(fd);
    return 0;
}
