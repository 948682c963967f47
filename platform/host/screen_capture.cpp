// The screen captures of VELMORA_CAPTURE, shared by both hosts: see
// screen_capture.h for the files.
#include "host/screen_capture.h"

#include <string.h>
#include <sys/stat.h>
#include <zlib.h>

#include "host/clock.h"
#include "support/trace.h"

namespace host {
namespace {

// Captures are written often (every frame with VELMORA_CAPTURE_EVERY=1), so
// speed matters more than the last few percent of size.
const int kPngCompressionLevel = 1;

// PNG stores integers high byte first: 800 goes out as 00 00 03 20.
void PutBigEndian(std::vector<uint8_t>* out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back((uint8_t)(value >> shift));
}

void PutChunk(std::vector<uint8_t>* out, const char type[4], const uint8_t* data, size_t size) {
    PutBigEndian(out, (uint32_t)size);
    // Noted after the length is written, because a chunk's CRC covers its type and data but not
    // its length.
    size_t start = out->size();
    out->insert(out->end(), type, type + 4);
    if (size) out->insert(out->end(), data, data + size);
    PutBigEndian(out, ScreenCrc32(out->data() + start, out->size() - start));
}

}  // namespace

uint32_t ScreenCrc32(const uint8_t* data, size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most 4 GiB a call.
    while (size) {
        // Pieces of at most 1 GiB, each continuing from the last crc, give the same result as a
        // single pass.
        uInt part = size > 0x40000000u ? 0x40000000u : (uInt)size;
        crc = crc32(crc, data, part);
        data += part;
        size -= part;
    }
    return (uint32_t)crc;
}

bool WriteScreenPng(const std::string& path, const uint8_t* pixels, int pitch, int width, int height,
                    const ScreenColor palette[256]) {
    // Each row: filter type 0 (none), then RGB triples.
    size_t rowSize = 1 + (size_t)width * 3;
    // A width of 800 makes rows of 2401 bytes, so 800 x 600 takes 1440600.
    std::vector<uint8_t> raw(rowSize * (size_t)height);
    for (int y = 0; y < height; y++) {
        uint8_t* out = raw.data() + rowSize * (size_t)y;
        const uint8_t* in = pixels + (size_t)pitch * (size_t)y;
        *out++ = 0;
        for (int x = 0; x < width; x++) {
            const ScreenColor& c = palette[in[x]];
            *out++ = c.red;
            *out++ = c.green;
            *out++ = c.blue;
        }
    }
    // The worst-case size, for the buffer. compress2 replaces packedSize with the real length, so
    // IDAT must be given packedSize and not packed.size().
    uLongf packedSize = compressBound((uLong)raw.size());
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), (uLong)raw.size(), kPngCompressionLevel) != Z_OK)
        return false;

    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> file(signature, signature + 8);
    std::vector<uint8_t> header;
    PutBigEndian(&header, (uint32_t)width);
    PutBigEndian(&header, (uint32_t)height);
    header.insert(header.end(),
                  {8, 2, 0, 0, 0});  // 8 bits a sample, RGB, deflate, no filter set, no interlace
    PutChunk(&file, "IHDR", header.data(), header.size());
    PutChunk(&file, "IDAT", packed.data(), packedSize);
    PutChunk(&file, "IEND", nullptr, 0);

    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool written = fwrite(file.data(), 1, file.size(), f) == file.size();
    // fclose is called first so that the file is closed even after a short write; its result
    // counts too, since buffered data may fail only then.
    return fclose(f) == 0 && written;
}

ScreenRecord::ScreenRecord(const HostOptions& options)
    : dir(options.captureDir), every(options.captureEvery) {}

// Covers a record that was never finished. Finish sets frames to null, which prevents a second
// close.
ScreenRecord::~ScreenRecord() {
    if (frames) fclose(frames);
}

void ScreenRecord::ModeSet(int w, int h) {
    std::lock_guard<std::mutex> guard(lock);
    width = w;
    height = h;
    pixels.assign((size_t)w * (size_t)h, 0);
    memset(palette, 0, sizeof(palette));
    modeEverSet = true;
    // Opened at the first mode and kept open through later ones, so a mode change doesn't truncate
    // it. mkdir's result is ignored because the directory may already exist; a real failure shows
    // at fopen.
    if (!dir.empty() && !frames && !finished) {
        mkdir(dir.c_str(), 0755);
        frames = fopen((dir + "/frames.tsv").c_str(), "w");
        if (!frames) fprintf(stderr, "velmora: can't write %s/frames.tsv\n", dir.c_str());
    }
}

void ScreenRecord::Presented(const uint8_t* given, int pitch, int w, int h) {
    std::lock_guard<std::mutex> guard(lock);
    // pixels is sized for the current mode, and a larger picture would overrun it. A picture of
    // any other size is dropped and not counted.
    if (w != width || h != height) return;
    presentations++;
    // Without a capture the screen's pixels are never read: keeping a copy
    // of every picture would only cost a frame's worth of memory traffic.
    if (dir.empty()) return;
    // Packs the rows without the pitch's padding, so the checksum depends on the picture alone.
    for (int y = 0; y < h; y++)
        memcpy(pixels.data() + (size_t)w * (size_t)y, given + (size_t)pitch * (size_t)y, (size_t)w);
    if (finished) return;
    if (frames) {
        // The checksum covers palette indices, not colours: the same pixels under a new palette
        // give the same value.
        fprintf(frames, "%lld\t%08x\n", (long long)ClockNowMs(),
                (unsigned)ScreenCrc32(pixels.data(), pixels.size()));
        fflush(frames);
    }
    // With every at 3, presentations 3, 6 and 9 are written. The count runs on across mode
    // changes, so names don't repeat.
    if (!dir.empty() && every > 0 && presentations % (uint64_t)every == 0) {
        char name[32];
        // The longest name just fits: 7 characters, 20 digits, 4 for the suffix and the terminator
        // make 32.
        snprintf(name, sizeof(name), "/frame-%06llu.png", (unsigned long long)presentations);
        if (!WriteScreenPng(dir + name, pixels.data(), width, width, height, palette))
            fprintf(stderr, "velmora: can't write %s%s\n", dir.c_str(), name);
    }
}

void ScreenRecord::PaletteChanged(const ScreenColor given[256]) {
    std::lock_guard<std::mutex> guard(lock);
    // The size comes from the member array; given is only a pointer here, so its sizeof would be
    // wrong.
    memcpy(palette, given, sizeof(palette));
}

void ScreenRecord::Finish() {
    std::lock_guard<std::mutex> guard(lock);
    if (finished) return;
    // Set before any writing, so that screen.png is attempted at most once and a later ModeSet
    // can't reopen and truncate frames.tsv.
    finished = true;
    if (frames) {
        fclose(frames);
        frames = nullptr;
    }
    if (dir.empty() || !modeEverSet) return;
    if (!WriteScreenPng(dir + "/screen.png", pixels.data(), width, width, height, palette))
        fprintf(stderr, "velmora: can't write %s/screen.png\n", dir.c_str());
}

}  // namespace host
