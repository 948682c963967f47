// Small, well-formed AVI files written in code and the ways to damage them:
// where each can be cut off, and every header field, chunk size and index
// entry by name with its offset, so that a mutation run (and the fuzz
// harness's seeds) can start from files that play and break them one field
// at a time. Header-only: the robustness tests and fuzz/fuzz_player.cpp both
// use it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helpers/avi_writer.h"

namespace hostile {

using Bytes = std::vector<uint8_t>;

// One field of a written file: its name, where it is and how wide (2 or 4 bytes).
struct Field {
    std::string name;
    uint64_t offset;
    int width;
};

// A fixture: the file as written, where its pieces landed, and the fields
// worth damaging.
struct Fixture {
    std::string name;
    Bytes bytes;
    avi_writer::Layout layout;
    std::vector<Field> fields;
};

// ---- Picture and sound contents

// BI_RLE8 rows of `width` x `height` (bottom-up): every row two runs of
// colours that move with the frame, each row closed by an end-of-line
// escape and the picture by the end-of-bitmap escape.
inline Bytes Rle8Frame(int width, int height, int frame) {
    Bytes out;
    for (int y = 0; y < height; y++) {
        int first = width / 2 + (frame + y) % (width / 2);
        out.push_back(uint8_t(first));
        out.push_back(uint8_t((y + frame) % 16));
        out.push_back(uint8_t(width - first));
        out.push_back(uint8_t((y + frame + 5) % 16));
        out.push_back(0);  // escape: end of line
        out.push_back(0);
    }
    out.push_back(0);  // escape: end of bitmap
    out.push_back(1);
    return out;
}

// Uncompressed bottom-up rows of `bytesPerPixel`, padded to four bytes.
inline Bytes RawFrame(int width, int height, int bytesPerPixel, int frame) {
    size_t stride = (size_t(width) * bytesPerPixel + 3) & ~size_t(3);
    Bytes out(stride * size_t(height), 0);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width * bytesPerPixel; x++)
            out[y * stride + x] = uint8_t(frame * 40 + y * 9 + x * 3);
    return out;
}

inline Bytes Sound(size_t bytes, int frame) {
    Bytes s(bytes);
    for (size_t i = 0; i < bytes; i++) s[i] = uint8_t(0x80 + ((i * 13 + size_t(frame) * 7) & 0x3f));
    return s;
}

// ---- Fields by name

inline void AddStreamFields(const avi_writer::Layout& l, size_t s, bool video, bool shortAudioFormat,
                            std::vector<Field>* fields) {
    std::string p = (video ? "video " : "audio ");
    uint64_t strh = l.strhData[s], strf = l.strfData[s];
    // LIST 'strl' <size> 'strl' 'strh' <size> <data>: the list's size is 16 bytes before the data.
    fields->push_back({p + "strl list size", strh - 16, 4});
    fields->push_back({p + "strh size", strh - 4, 4});
    fields->push_back({p + "strh fccType", strh + 0, 4});
    fields->push_back({p + "strh fccHandler", strh + 4, 4});
    fields->push_back({p + "strh dwInitialFrames", strh + 16, 4});
    fields->push_back({p + "strh dwScale", strh + 20, 4});
    fields->push_back({p + "strh dwRate", strh + 24, 4});
    fields->push_back({p + "strh dwStart", strh + 28, 4});
    fields->push_back({p + "strh dwLength", strh + 32, 4});
    fields->push_back({p + "strh dwSuggestedBufferSize", strh + 36, 4});
    fields->push_back({p + "strh dwSampleSize", strh + 44, 4});
    fields->push_back({p + "strf size", strf - 4, 4});
    if (video) {
        fields->push_back({"biSize", strf + 0, 4});
        fields->push_back({"biWidth", strf + 4, 4});
        fields->push_back({"biHeight", strf + 8, 4});
        fields->push_back({"biBitCount", strf + 14, 2});
        fields->push_back({"biCompression", strf + 16, 4});
        fields->push_back({"biSizeImage", strf + 20, 4});
        fields->push_back({"biClrUsed", strf + 32, 4});
    } else {
        fields->push_back({"wFormatTag", strf + 0, 2});
        fields->push_back({"nChannels", strf + 2, 2});
        fields->push_back({"nSamplesPerSec", strf + 4, 4});
        fields->push_back({"nAvgBytesPerSec", strf + 8, 4});
        fields->push_back({"nBlockAlign", strf + 12, 2});
        fields->push_back({"wBitsPerSample", strf + 14, 2});
        if (!shortAudioFormat) fields->push_back({"cbSize", strf + 16, 2});
    }
}

// The fields every fixture has, found through its layout.
inline std::vector<Field> FieldsOf(const avi_writer::File& file, const avi_writer::Layout& l,
                                   const Bytes& bytes) {
    std::vector<Field> fields;
    fields.push_back({"RIFF size", l.riff[0] + 4, 4});
    // LIST 'hdrl' <size> 'hdrl' 'avih' <size> <data>.
    fields.push_back({"hdrl list size", l.avihData - 16, 4});
    fields.push_back({"avih size", l.avihData - 4, 4});
    fields.push_back({"avih dwMicroSecPerFrame", l.avihData + 0, 4});
    fields.push_back({"avih dwTotalFrames", l.avihData + 16, 4});
    fields.push_back({"avih dwStreams", l.avihData + 24, 4});
    fields.push_back({"avih dwSuggestedBufferSize", l.avihData + 28, 4});
    fields.push_back({"avih dwWidth", l.avihData + 32, 4});
    for (size_t s = 0; s < file.streams.size(); s++) {
        bool video = file.streams[s].header.fccType == avi_writer::Fcc("vids");
        AddStreamFields(l, s, video, file.streams[s].format.size() < 18, &fields);
    }
    for (size_t m = 0; m < l.moviList.size(); m++)
        fields.push_back({"movi " + std::to_string(m) + " list size", l.moviList[m] + 4, 4});
    // The first, a middle and the last chunk of movi.
    std::vector<size_t> chunks;
    for (size_t i = 0; i < file.movi.size(); i++)
        if (file.movi[i].kind == avi_writer::Item::kChunk) chunks.push_back(i);
    if (!chunks.empty()) {
        for (size_t i : {chunks.front(), chunks[chunks.size() / 2], chunks.back()}) {
            fields.push_back({"movi item " + std::to_string(i) + " id", l.items[i], 4});
            fields.push_back({"movi item " + std::to_string(i) + " size", l.items[i] + 4, 4});
        }
    }
    // Every palette change: its size, and its first entry and count together.
    for (size_t i = 0; i < file.movi.size(); i++) {
        uint32_t id = file.movi[i].id;
        if (file.movi[i].kind != avi_writer::Item::kChunk || (id >> 16) != ('p' | 'c' << 8)) continue;
        std::string n = "palette change " + std::to_string(i);
        fields.push_back({n + " size", l.items[i] + 4, 4});
        fields.push_back({n + " first entry and count", l.items[i] + 8, 2});
    }
    if (l.idx1) {
        fields.push_back({"idx1 size", l.idx1 + 4, 4});
        size_t entries = size_t(avi_writer::GetU32(bytes, l.idx1 + 4)) / 16;
        if (entries) {
            for (size_t e : {size_t(0), entries / 2, entries - 1}) {
                uint64_t at = l.idx1Entries + 16 * e;
                std::string n = "idx1 entry " + std::to_string(e);
                fields.push_back({n + " id", at + 0, 4});
                fields.push_back({n + " flags", at + 4, 4});
                fields.push_back({n + " offset", at + 8, 4});
                fields.push_back({n + " size", at + 12, 4});
            }
        }
    }
    for (size_t s = 0; s < l.indxData.size(); s++) {
        if (!l.indxData[s]) continue;
        // wLongsPerEntry, bIndexSubType, bIndexType, nEntriesInUse, dwChunkId,
        // 12 reserved bytes, then entries of qwOffset, dwSize, dwDuration.
        std::string n = "indx " + std::to_string(s);
        fields.push_back({n + " nEntriesInUse", l.indxData[s] + 4, 4});
        fields.push_back({n + " entry 0 qwOffset low", l.indxData[s] + 24, 4});
        fields.push_back({n + " entry 0 qwOffset high", l.indxData[s] + 28, 4});
        fields.push_back({n + " entry 0 dwSize", l.indxData[s] + 32, 4});
        fields.push_back({n + " entry 0 dwDuration", l.indxData[s] + 36, 4});
    }
    for (size_t k = 0; k < l.standardIndex.size(); k++) {
        // 'ix##' <size>, then wLongsPerEntry, subtype, type, nEntriesInUse,
        // dwChunkId, qwBaseOffset, dwReserved, then entries of offset, size.
        uint64_t at = l.standardIndex[k];
        std::string n = "ix " + std::to_string(k);
        fields.push_back({n + " size", at + 4, 4});
        fields.push_back({n + " nEntriesInUse", at + 12, 4});
        fields.push_back({n + " qwBaseOffset low", at + 20, 4});
        fields.push_back({n + " entry 0 offset", at + 32, 4});
        fields.push_back({n + " entry 0 size", at + 36, 4});
    }
    return fields;
}

inline Fixture Make(const std::string& name, const avi_writer::File& file) {
    Fixture f;
    f.name = name;
    f.bytes = avi_writer::Build(file, &f.layout);
    f.fields = FieldsOf(file, f.layout, f.bytes);
    return f;
}

// ---- The fixtures

// 16 x 8 uncompressed 8-bit pictures with a grey colour table that two
// palette changes recolour (16 entries before frame 2, one before the last
// frame), 8-bit mono sound of 100 bytes per frame at 15 frames per second,
// an idx1 index.
inline avi_writer::File RawFile() {
    using namespace avi_writer;
    File file;
    file.main.width = 16;
    file.main.height = 8;
    Stream video = VideoStream(0, 16, 8, 15, 1);
    video.format = VideoFormat(16, 8, 8, 0 /* BI_RGB */, 256);
    file.streams.push_back(video);
    file.streams.push_back(AudioStream(1, 1500, 8));
    for (int i = 0; i < 5; i++) {
        if (i == 2) {
            std::vector<uint32_t> colours;
            for (uint32_t c = 0; c < 16; c++) colours.push_back(0x102030 * c);
            file.movi.push_back(PaletteChangeChunk(0, PaletteChange(40, 16, colours)));
        }
        if (i == 4) file.movi.push_back(PaletteChangeChunk(0, PaletteChange(255, 1, {0xFF8000})));
        file.movi.push_back(Chunk(ChunkId(0, "db"), RawFrame(16, 8, 1, i)));
        file.movi.push_back(Chunk(ChunkId(1, "wb"), Sound(100, i)));
    }
    return file;
}

// 18 x 6 run-length pictures (rows of 18 bytes are padded to 20 when
// decoded) with a 16-colour table at 10 frames per second, 16-bit mono
// sound, an OpenDML file of two segments with no idx1.
inline avi_writer::File RleOpenDmlFile() {
    using namespace avi_writer;
    File file;
    file.main.width = 18;
    file.main.height = 6;
    file.openDml = true;
    file.idx1 = Idx1::kNone;
    Stream video = VideoStream(0, 18, 6, 10, 1);
    video.format = VideoFormat(18, 6, 8, 1 /* BI_RLE8 */, 16);
    file.streams.push_back(video);
    file.streams.push_back(AudioStream(1, 2000, 16));
    for (int i = 0; i < 6; i++) {
        if (i == 3) file.movi.push_back(Segment());
        file.movi.push_back(Chunk(ChunkId(0, "dc"), Rle8Frame(18, 6, i)));
        file.movi.push_back(Chunk(ChunkId(1, "wb"), Sound(400, i)));
    }
    return file;
}

// 12 x 4 pictures of 24 bits at rate 25 / scale 2 (12 whole frames per
// second) whose stream starts two frames late, 8-bit stereo sound with a
// 16-byte format, chunks in LIST rec groups with a palette change and JUNK,
// odd-sized sound chunks, and an idx1 of absolute offsets that lists the
// groups too.
inline avi_writer::File InterleavedFile() {
    using namespace avi_writer;
    File file;
    file.main.width = 12;
    file.main.height = 4;
    file.idx1 = Idx1::kAbsolute;
    file.idx1Rec = true;
    file.junkInHeader = 20;
    Stream video = VideoStream(0, 12, 4, 25, 2);
    video.format = VideoFormat(12, 4, 24, 0 /* BI_RGB */);
    video.header.start = 2;
    file.streams.push_back(video);
    Stream audio = AudioStream(2, 1000, 8);
    audio.format = AudioFormat(1, 2, 1000, 8, /*shortForm=*/true);
    file.streams.push_back(audio);
    for (int i = 0; i < 4; i++) {
        file.movi.push_back(RecBegin());
        if (i == 1)
            file.movi.push_back(Chunk(ChunkId(0, "pc"), {0, 2, 0, 0, 9, 8, 7, 0, 6, 5, 4, 0}, kIndexNoTime));
        file.movi.push_back(Chunk(ChunkId(0, "db"), RawFrame(12, 4, 3, i)));
        file.movi.push_back(Chunk(ChunkId(1, "wb"), Sound(size_t(165 + 2 * i), i)));
        file.movi.push_back(RecEnd());
        if (i == 2) file.movi.push_back(Junk(7));
    }
    return file;
}

// IMA ADPCM sound: one block of 256 bytes (505 samples) per frame, which
// the file library decompresses to 16-bit PCM; the pictures of RawFile.
inline avi_writer::File AdpcmFile() {
    using namespace avi_writer;
    File file = RawFile();
    Stream& audio = file.streams[1];
    Bytes format = AudioFormat(0x11 /* WAVE_FORMAT_IMA_ADPCM */, 1, 8000, 4);
    PutU32(format, 8, 4055);                    // nAvgBytesPerSec: 256 bytes per 505 samples
    PutU16(format, 12, 256);                    // nBlockAlign
    PutU16(format, 16, 2);                      // cbSize: the samples per block follow
    format.insert(format.end(), {0xF9, 0x01});  // wSamplesPerBlock 505
    audio.format = format;
    audio.header.scale = 256;
    audio.header.rate = 4055;
    audio.header.sampleSize = 256;
    for (Item& item : file.movi) {
        if (item.id != ChunkId(1, "wb")) continue;
        Bytes block(256);
        block[0] = 0x10;  // predictor
        block[2] = 20;    // step index
        for (size_t i = 4; i < block.size(); i++) block[i] = uint8_t(i * 29 + item.data[0]);
        item.data = block;
    }
    return file;
}

inline std::vector<Fixture> AllFixtures() {
    return {Make("raw", RawFile()), Make("rle-opendml", RleOpenDmlFile()),
            Make("interleaved", InterleavedFile()), Make("adpcm", AdpcmFile())};
}

// ---- Mutations

// Offsets at which to cut a file: each piece's start and a few bytes either
// side of it, and points spread evenly over the whole file.
inline std::vector<uint64_t> CutPoints(const Fixture& f, int spread) {
    const avi_writer::Layout& l = f.layout;
    std::vector<uint64_t> marks = {0, 4, 8, 12, l.avihData};
    for (auto* list : {&l.riff, &l.strhData, &l.strfData, &l.indxData, &l.moviList, &l.moviFourcc, &l.items,
                       &l.standardIndex})
        marks.insert(marks.end(), list->begin(), list->end());
    if (l.idx1) marks.insert(marks.end(), {l.idx1, l.idx1Entries, l.idx1Entries + 16});
    std::vector<uint64_t> points;
    for (uint64_t m : marks) {
        if (!m) continue;
        for (int64_t d : {-1, 0, 1, 4, 8}) points.push_back(uint64_t(int64_t(m) + d));
    }
    for (int i = 1; i < spread; i++) points.push_back(f.bytes.size() * uint64_t(i) / uint64_t(spread));
    points.push_back(f.bytes.size() - 1);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    points.erase(
        std::remove_if(points.begin(), points.end(), [&](uint64_t p) { return p >= f.bytes.size(); }),
        points.end());
    return points;
}

// The values a damaged field takes: zero, one, the largest and smallest
// signed numbers, -1 and -2, and a number just past the end of the file.
inline std::vector<uint32_t> HostileValues(const Field& field, size_t fileSize) {
    if (field.width == 2) return {0, 1, 0x7FFF, 0x8000, 0xFFFF};
    return {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, uint32_t(fileSize + 1)};
}

inline Bytes WithField(const Bytes& bytes, const Field& field, uint32_t value) {
    Bytes out = bytes;
    if (field.width == 2)
        avi_writer::PutU16(out, field.offset, uint16_t(value));
    else
        avi_writer::PutU32(out, field.offset, value);
    return out;
}

// A copy with a few bytes changed at places drawn from `seed` (the same
// seed always gives the same copy): 1 to 8 bytes, half of the copies only
// within the headers (the first 512 bytes), the others anywhere.
inline Bytes Scattered(const Bytes& bytes, uint32_t seed) {
    Bytes out = bytes;
    uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 33);
    };
    size_t span = seed % 2 ? std::min<size_t>(out.size(), 512) : out.size();
    int changes = 1 + int(next() % 8);
    for (int i = 0; i < changes && span; i++) out[next() % span] = uint8_t(next());
    return out;
}

inline std::string Hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", value);
    return text;
}

}  // namespace hostile
