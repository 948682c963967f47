// The fixture writer of avi_writer.h: one pass over the description into a
// sink (memory or file), sizes and index entries patched in afterwards.
#include "helpers/avi_writer.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

namespace avi_writer {

// Packs the id little-endian so that the first digit is the first byte in the file: stream 1 with
// "wb" gives 0x62773130, stored as "01wb". Stream numbers wrap at 100, since two digits are kept.
uint32_t ChunkId(int stream, const char (&kind)[3]) {
    return uint32_t('0' + stream / 10 % 10) | uint32_t('0' + stream % 10) << 8 |
           uint32_t(uint8_t(kind[0])) << 16 | uint32_t(uint8_t(kind[1])) << 24;
}

namespace {

// The stream number of a chunk id ("01wb" → 1), or -1.
int StreamOf(uint32_t id) {
    // The digits sit in the two low bytes. An id such as "LIST" or "JUNK" has letters there and
    // ends up as -1.
    int a = int(id & 0xFF) - '0', b = int(id >> 8 & 0xFF) - '0';
    if (a < 0 || a > 9 || b < 0 || b > 9) return -1;
    return a * 10 + b;
}

// Compares the upper two bytes, whatever the stream digits. Palette changes are no frames, so the
// stream counts and the per-segment indexes leave them out, while idx1 still lists them.
bool IsPaletteChange(uint32_t id) {
    return (id >> 16) == (uint32_t('p') | uint32_t('c') << 8);
}

// The payload length without header or pad byte. Explicit data wins; fillBytes counts only when
// data is empty.
uint64_t ItemSize(const Item& item) {
    return item.data.empty() ? item.fillBytes : item.data.size();
}

// The destination of the bytes, with little-endian helpers on top that work the same on any host.
// Write and Zeros append and must advance pos; Patch overwrites bytes already written and must
// leave pos alone.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void Write(const void* data, size_t size) = 0;
    virtual void Zeros(uint64_t size) = 0;
    virtual void Patch(uint64_t offset, const void* data, size_t size) = 0;
    virtual bool Finish() = 0;
    // Offset of the next byte to append. The writer derives chunk sizes and index offsets from it,
    // so it has to count bytes that are still buffered or skipped as a hole.
    uint64_t pos = 0;

    void U16(uint16_t v) {
        uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        Write(b, 2);
    }
    void U32(uint32_t v) {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        Write(b, 4);
    }
    void U64(uint64_t v) {
        U32(uint32_t(v));
        U32(uint32_t(v >> 32));
    }
    void PatchU32(uint64_t offset, uint32_t v) {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        Patch(offset, b, 4);
    }
    void PatchU64(uint64_t offset, uint64_t v) {
        PatchU32(offset, uint32_t(v));
        PatchU32(offset + 4, uint32_t(v >> 32));
    }
};

// Appends to a vector that the caller owns and must keep alive. The vector is emptied first, so
// pos equals its size throughout.
class MemorySink : public Sink {
public:
    explicit MemorySink(std::vector<uint8_t>* out) : out_(out) { out_->clear(); }
    void Write(const void* data, size_t size) override {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        out_->insert(out_->end(), p, p + size);
        pos += size;
    }
    void Zeros(uint64_t size) override {
        out_->resize(out_->size() + size, 0);
        pos += size;
    }
    void Patch(uint64_t offset, const void* data, size_t size) override {
        memcpy(out_->data() + offset, data, size);
    }
    bool Finish() override { return true; }

private:
    std::vector<uint8_t>* out_;
};

// Buffers writes; zeros of a megabyte or more become a hole in the file.
class FileSink : public Sink {
public:
    // If the open fails, ok_ stays false: pos still advances and the layout still gets filled, but
    // Flush writes nothing and Finish returns false.
    explicit FileSink(const std::string& path) {
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ok_ = fd_ >= 0;
    }
    ~FileSink() override {
        if (fd_ >= 0) close(fd_);
    }
    void Write(const void* data, size_t size) override {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        while (size > 0) {
            // There is room for at least one byte here, because a buffer that becomes full is
            // flushed at the end of the same round; otherwise n could be 0 and the loop would not
            // end.
            size_t n = std::min(size, kBufferBytes - buffer_.size());
            buffer_.insert(buffer_.end(), p, p + n);
            p += n;
            size -= n;
            pos += n;
            if (buffer_.size() == kBufferBytes) Flush();
        }
    }
    void Zeros(uint64_t size) override {
        if (size < kHoleBytes) {
            static const uint8_t zeros[4096] = {};
            while (size > 0) {
                size_t n = size_t(std::min<uint64_t>(size, sizeof zeros));
                Write(zeros, n);
                size -= n;
            }
            return;
        }
        // The buffered bytes must go out at their old offset before flushed_ jumps. With 100 bytes
        // buffered at offset 0, a 2 MiB run writes those 100 and then sets pos and flushed_ to
        // 2097252. The skipped range reads back as zeros because the file was truncated on
        // opening.
        Flush();
        pos += size;
        flushed_ = pos;
    }
    void Patch(uint64_t offset, const void* data, size_t size) override {
        if (offset >= flushed_) {
            memcpy(buffer_.data() + (offset - flushed_), data, size);
        } else if (pwrite(fd_, data, size, off_t(offset)) != ssize_t(size)) {
            ok_ = false;
        }
    }
    bool Finish() override {
        Flush();
        // A hole at the very end has had no write after it, so the file is still too short;
        // setting the length to pos extends it.
        if (ok_ && ftruncate(fd_, off_t(pos)) != 0) ok_ = false;
        return ok_;
    }

private:
    static constexpr size_t kBufferBytes = 1 << 20;
    static constexpr uint64_t kHoleBytes = 1 << 20;
    // Writes the buffer at flushed_ with an explicit offset, so the descriptor's own file position
    // plays no part. After an error ok_ stays false, yet flushed_ still moves on so that later
    // offsets agree with pos.
    void Flush() {
        if (!buffer_.empty() && ok_) {
            if (pwrite(fd_, buffer_.data(), buffer_.size(), off_t(flushed_)) != ssize_t(buffer_.size()))
                ok_ = false;
        }
        flushed_ += buffer_.size();
        buffer_.clear();
    }
    int fd_ = -1;
    bool ok_ = false;
    // File offset of the first byte in buffer_. Between calls, flushed_ + buffer_.size() equals
    // pos.
    uint64_t flushed_ = 0;
    std::vector<uint8_t> buffer_;
};

// Writes a chunk header and remembers where its size goes.
struct Open {
    uint64_t header;  // offset of the fourcc
};

// The size is written as 0 and stays so until EndChunk patches it, so each Open needs a matching
// EndChunk, inner chunks before outer ones.
Open BeginChunk(Sink& s, uint32_t fcc) {
    Open o{s.pos};
    s.U32(fcc);
    s.U32(0);
    return o;
}
// The type follows the 8-byte header and therefore counts towards the list's size.
Open BeginList(Sink& s, uint32_t listFcc, uint32_t type) {
    Open o = BeginChunk(s, listFcc);
    s.U32(type);
    return o;
}
// Patches the size (clamped to 32 bits) and pads an odd chunk.
void EndChunk(Sink& s, Open o, bool pad = true) {
    // The size leaves out the 8-byte header and the pad byte, so it is taken before padding. A
    // header at 100 with 5 data bytes ends at 113: 5 is patched in at 104 and one zero brings pos
    // to 114.
    uint64_t size = s.pos - o.header - 8;
    s.PatchU32(o.header + 4, uint32_t(std::min<uint64_t>(size, 0xFFFFFFFFu)));
    if (pad && (size & 1)) s.Zeros(1);
}

// One indexed chunk, kept until its index is written. The size is that of the real payload, even
// if the chunk's header declares another.
struct IndexEntry {
    uint32_t id, flags;
    uint64_t header;  // chunk header offset
    uint32_t size;
};

// Headers come before the chunks they describe, so a first pass over the items counts what the
// headers need. The second pass writes the chunks, collects index entries and patches the slots
// reserved in the headers. Both passes must treat segments, stream numbers and palette changes
// alike.
void WriteFile(Sink& s, const File& file, Layout* layout) {
    Layout local;
    // With no layout from the caller the offsets go to a local one, so the code below needs no
    // null checks. A caller's layout is reset first.
    Layout& L = layout ? *layout : local;
    L = Layout{};
    const size_t streamCount = file.streams.size();

    // Pre-pass: segments, and for each segment which streams have chunks there.
    size_t segments = 1;
    // Counts indexed chunks by segment, then stream. A nonzero count becomes one reserved indx
    // entry and later one standard index, so the tests here must match those that fill
    // segmentEntries; a mismatch would make indxSlots run out or leave a slot at zero.
    std::vector<std::vector<size_t>> chunksBySegmentStream(1, std::vector<size_t>(streamCount, 0));
    std::vector<uint64_t> streamChunks(streamCount, 0), streamBytes(streamCount, 0);
    int firstVideo = -1;
    for (size_t i = 0; i < streamCount; i++)
        if (firstVideo < 0 && file.streams[i].header.fccType == Fcc("vids")) firstVideo = int(i);
    uint32_t firstRiffVideoChunks = 0;
    for (const Item& item : file.movi) {
        // Without OpenDML a segment item has no effect here or in the second pass, and the file
        // stays a single RIFF.
        if (item.kind == Item::kSegment && file.openDml) {
            segments++;
            chunksBySegmentStream.emplace_back(streamCount, 0);
        }
        if (item.kind != Item::kChunk) continue;
        int st = StreamOf(item.id);
        // Chunks of undeclared streams are still written to the file, but they count towards no
        // stream length or frame total.
        if (st < 0 || size_t(st) >= streamCount || IsPaletteChange(item.id)) continue;
        streamChunks[st]++;
        streamBytes[st] += ItemSize(item);
        if (item.indexed) chunksBySegmentStream[segments - 1][st]++;
        if (st == firstVideo && segments == 1) firstRiffVideoChunks++;
    }
    uint64_t totalVideoChunks = firstVideo >= 0 ? streamChunks[firstVideo] : 0;

    // RIFF AVI and the header list.
    Open riff = BeginList(s, Fcc("RIFF"), Fcc("AVI "));
    L.riff.push_back(riff.header);
    Open hdrl = BeginList(s, Fcc("LIST"), Fcc("hdrl"));
    Open avih = BeginChunk(s, Fcc("avih"));
    L.avihData = s.pos;
    const MainHeader& m = file.main;
    s.U32(m.microSecPerFrame);
    s.U32(m.maxBytesPerSec);
    s.U32(m.paddingGranularity);
    s.U32(m.fill && file.idx1 != Idx1::kNone ? m.flags | kMainHasIndex : m.flags);
    // The main header counts the video chunks of the first RIFF, while dmlh further down counts
    // those of the whole file. With 5 chunks before a segment and 3 after it, they hold 5 and 8.
    s.U32(m.fill ? firstRiffVideoChunks : m.totalFrames);
    s.U32(m.initialFrames);
    s.U32(m.fill ? uint32_t(streamCount) : m.streams);
    s.U32(m.suggestedBufferSize);
    s.U32(m.width);
    s.U32(m.height);
    for (uint32_t r : m.reserved) s.U32(r);
    EndChunk(s, avih);

    // indx entry slots to patch: per stream, per segment with chunks.
    std::vector<std::vector<uint64_t>> indxSlots(streamCount);
    for (size_t i = 0; i < streamCount; i++) {
        const Stream& st = file.streams[i];
        const StreamHeader& h = st.header;
        Open strl = BeginList(s, Fcc("LIST"), Fcc("strl"));
        Open strh = BeginChunk(s, Fcc("strh"));
        L.strhData.push_back(s.pos);
        s.U32(h.fccType);
        s.U32(h.fccHandler);
        s.U32(h.flags);
        s.U16(h.priority);
        s.U16(h.language);
        s.U32(h.initialFrames);
        s.U32(h.scale);
        s.U32(h.rate);
        s.U32(h.start);
        uint32_t length = h.length;
        // A stream with a sample size is measured in samples, others in chunks: 1000 bytes with a
        // sampleSize of 4 give a length of 250. Unindexed chunks count as well.
        if (st.fillLength) length = uint32_t(h.sampleSize ? streamBytes[i] / h.sampleSize : streamChunks[i]);
        s.U32(length);
        s.U32(h.suggestedBufferSize);
        s.U32(h.quality);
        s.U32(h.sampleSize);
        s.U16(uint16_t(h.frameLeft));
        s.U16(uint16_t(h.frameTop));
        s.U16(uint16_t(h.frameRight));
        s.U16(uint16_t(h.frameBottom));
        EndChunk(s, strh);
        Open strf = BeginChunk(s, Fcc("strf"));
        L.strfData.push_back(s.pos);
        s.Write(st.format.data(), st.format.size());
        EndChunk(s, strf);
        if (!st.name.empty()) {
            Open strn = BeginChunk(s, Fcc("strn"));
            // The terminating NUL is written and counted in the chunk size.
            s.Write(st.name.c_str(), st.name.size() + 1);
            EndChunk(s, strn);
        }
        if (file.openDml) {
            uint32_t used = 0;
            // Segments without indexed chunks of this stream get no entry, since no standard index
            // is written for them.
            for (auto& seg : chunksBySegmentStream)
                if (seg[i]) used++;
            Open indx = BeginChunk(s, Fcc("indx"));
            L.indxData.push_back(s.pos);
            s.U16(4);          // wLongsPerEntry
            s.Write("\0", 1);  // bIndexSubType
            s.Write("\0", 1);  // bIndexType: AVI_INDEX_OF_INDEXES
            s.U32(used);       // nEntriesInUse
            s.U32(ChunkId(int(i), h.fccType == Fcc("auds") ? "wb" : "dc"));  // dwChunkId
            s.U32(0);
            s.U32(0);
            s.U32(0);  // dwReserved[3]
            // The values are unknown until the segment's index is written, so 16 zero bytes hold
            // the place of each entry.
            for (uint32_t e = 0; e < used; e++) {
                indxSlots[i].push_back(s.pos);
                s.U64(0);  // qwOffset
                s.U32(0);  // dwSize
                s.U32(0);  // dwDuration
            }
            EndChunk(s, indx);
        }
        EndChunk(s, strl);
    }
    if (file.openDml) {
        Open odml = BeginList(s, Fcc("LIST"), Fcc("odml"));
        Open dmlh = BeginChunk(s, Fcc("dmlh"));
        s.U32(uint32_t(totalVideoChunks));  // dwTotalFrames
        // Fills the chunk up to 248 bytes after the 4-byte frame total.
        s.Zeros(244);
        EndChunk(s, dmlh);
        EndChunk(s, odml);
    }
    if (file.junkInHeader) {
        Open junk = BeginChunk(s, Fcc("JUNK"));
        s.Zeros(file.junkInHeader);
        EndChunk(s, junk);
    }
    EndChunk(s, hdrl);
    if (file.junkBeforeMovi) {
        Open junk = BeginChunk(s, Fcc("JUNK"));
        s.Zeros(file.junkBeforeMovi);
        EndChunk(s, junk);
    }

    // movi, segment by segment.
    std::vector<IndexEntry> idx1;
    // Entries of the current segment only; writing the segment's indexes empties them again.
    std::vector<std::vector<IndexEntry>> segmentEntries(streamCount);
    std::vector<size_t> indxUsed(streamCount, 0);
    size_t segment = 0;
    std::vector<Open> recs;
    Open movi = BeginList(s, Fcc("LIST"), Fcc("movi"));
    L.moviList.push_back(movi.header);
    // The 'movi' fourcc lies after the list's id and size. Relative idx1 offsets and the standard
    // indexes count from here.
    L.moviFourcc.push_back(movi.header + 8);

    // Writes one index for each stream with entries in the current segment. It must run before the
    // movi list is closed, because these index chunks lie inside it.
    auto writeStandardIndexes = [&]() {
        if (!file.openDml) return;
        for (size_t i = 0; i < streamCount; i++) {
            std::vector<IndexEntry>& entries = segmentEntries[i];
            if (entries.empty()) continue;
            uint64_t base = L.moviFourcc.back();
            // 'ix##': unlike a data chunk id, the two digits come last.
            uint32_t ixId = uint32_t('i') | uint32_t('x') << 8 | uint32_t('0' + i / 10 % 10) << 16 |
                            uint32_t('0' + i % 10) << 24;
            Open ix = BeginChunk(s, ixId);
            L.standardIndex.push_back(ix.header);
            s.U16(2);          // wLongsPerEntry
            s.Write("\0", 1);  // bIndexSubType
            s.Write("\1", 1);  // bIndexType: AVI_INDEX_OF_CHUNKS
            s.U32(uint32_t(entries.size()));
            s.U32(entries.front().id);
            s.U64(base);  // qwBaseOffset
            s.U32(0);     // dwReserved3
            uint64_t duration = 0;
            for (const IndexEntry& e : entries) {
                // The first chunk of a movi list starts 4 bytes after the base, so its data is at
                // offset 12. The offset has 32 bits, which limits how far a chunk may lie from its
                // segment's base.
                s.U32(uint32_t(e.header + 8 - base));  // offset of the data from the base
                // The top bit marks a chunk that is not a key frame: 100 bytes become 0x80000064.
                // That leaves 31 bits for the size.
                s.U32(e.size | (e.flags & kIndexKeyFrame ? 0 : 0x80000000u));
                // Counts in the stream's own units: samples if it has a sample size, otherwise one
                // for each chunk.
                duration +=
                    file.streams[i].header.sampleSize ? e.size / file.streams[i].header.sampleSize : 1;
            }
            EndChunk(s, ix);
            // Takes the next reserved slot of this stream. Segments are written in the order the
            // first pass counted them, so the slot belongs to this segment.
            uint64_t slot = indxSlots[i][indxUsed[i]++];
            s.PatchU64(slot, ix.header);
            // Here the size includes the index chunk's own 8-byte header: an index of 3 entries
            // takes 8 + 24 + 3 * 8 = 56 bytes.
            s.PatchU32(slot + 8, uint32_t(s.pos - ix.header));
            s.PatchU32(slot + 12, uint32_t(duration));
            entries.clear();
        }
    };

    // idx1 follows the first movi and lists the first RIFF's chunks only.
    auto writeIdx1 = [&]() {
        if (file.idx1 == Idx1::kNone) return;
        Open ch = BeginChunk(s, Fcc("idx1"));
        L.idx1 = ch.header;
        L.idx1Entries = s.pos;
        for (const IndexEntry& e : idx1) {
            s.U32(e.id);
            s.U32(e.flags);
            // Offsets point at the chunk header, counted from the file start or from the first
            // 'movi' fourcc. In the relative form the first chunk of the list is at 4.
            s.U32(uint32_t(file.idx1 == Idx1::kAbsolute ? e.header : e.header - L.moviFourcc[0]));
            s.U32(e.size);
        }
        EndChunk(s, ch);
    };

    for (const Item& item : file.movi) {
        switch (item.kind) {
            case Item::kChunk: {
                L.items.push_back(s.pos);
                uint64_t header = s.pos;
                uint64_t size = ItemSize(item);
                s.U32(item.id);
                // A declaredSize of 0 or more replaces the size in the header only. The bytes
                // written, the padding and the index entries still follow the real size, so a test
                // can make the two disagree.
                s.U32(uint32_t(item.declaredSize >= 0 ? uint64_t(item.declaredSize) : size));
                if (!item.data.empty()) {
                    s.Write(item.data.data(), item.data.size());
                } else {
                    // Large fills go out in blocks, so the payload is never built in memory here.
                    uint8_t block[4096];
                    memset(block, item.fillByte, sizeof block);
                    for (uint64_t left = size; left > 0;) {
                        size_t n = size_t(std::min<uint64_t>(left, sizeof block));
                        s.Write(block, n);
                        left -= n;
                    }
                }
                // With pad off, an odd payload leaves the next chunk at an odd offset.
                if (item.pad && (size & 1)) s.Zeros(1);
                // An unindexed chunk is in the file but in neither kind of index, as the first
                // pass assumed when it counted.
                if (!item.indexed) break;
                IndexEntry e{item.id, item.indexFlags, header, uint32_t(size)};
                // idx1 also takes palette changes and chunks of undeclared streams; the test below
                // keeps both out of the standard indexes.
                if (segment == 0) idx1.push_back(e);
                int st = StreamOf(item.id);
                if (st >= 0 && size_t(st) < streamCount && !IsPaletteChange(item.id))
                    segmentEntries[st].push_back(e);
                break;
            }
            case Item::kJunk: {
                L.items.push_back(s.pos);
                Open junk = BeginChunk(s, Fcc("JUNK"));
                s.Zeros(item.fillBytes);
                EndChunk(s, junk, item.pad);
                break;
            }
            case Item::kRecBegin: {
                L.items.push_back(s.pos);
                // A stack, because rec lists may be nested; a kRecEnd closes the innermost one.
                recs.push_back(BeginList(s, Fcc("LIST"), Fcc("rec ")));
                if (file.idx1Rec && segment == 0)
                    idx1.push_back({Fcc("rec "), kIndexList, recs.back().header, 0});
                break;
            }
            case Item::kRecEnd: {
                // Pushes 0 because nothing is written at this point: L.items keeps one entry for
                // each item of file.movi, so the same index works for both.
                L.items.push_back(0);
                if (recs.empty()) break;
                Open rec = recs.back();
                recs.pop_back();
                // The entry was added with size 0 when the list began. It is found by its header
                // offset and gets the list size before any padding.
                for (IndexEntry& e : idx1)
                    if (e.header == rec.header && e.id == Fcc("rec "))
                        e.size = uint32_t(s.pos - rec.header - 8);
                EndChunk(s, rec);
                break;
            }
            case Item::kSegment: {
                if (!file.openDml) {
                    L.items.push_back(0);
                    break;
                }
                // A list cannot reach into the next RIFF, so open ones are closed here. A kRecEnd
                // that comes later for one of them finds the stack empty and does nothing.
                while (!recs.empty()) {
                    EndChunk(s, recs.back());
                    recs.pop_back();
                }
                // The order gives the nesting: standard indexes inside movi, then idx1 after the
                // first movi but inside the first RIFF, then the end of the RIFF. Each EndChunk
                // takes its size from pos, so moving a call changes which list contains what.
                writeStandardIndexes();
                EndChunk(s, movi);
                if (segment == 0) writeIdx1();
                EndChunk(s, riff);
                segment++;
                // Further RIFFs carry no header list; their chunks are reached through the indx
                // entries in the first one.
                riff = BeginList(s, Fcc("RIFF"), Fcc("AVIX"));
                L.riff.push_back(riff.header);
                L.items.push_back(riff.header);
                movi = BeginList(s, Fcc("LIST"), Fcc("movi"));
                L.moviList.push_back(movi.header);
                L.moviFourcc.push_back(movi.header + 8);
                break;
            }
        }
    }
    // Closes the last segment in the same order as above. idx1 is written here only if no segment
    // item has already caused it.
    while (!recs.empty()) {
        EndChunk(s, recs.back());
        recs.pop_back();
    }
    writeStandardIndexes();
    EndChunk(s, movi);
    if (segment == 0) writeIdx1();
    EndChunk(s, riff);
    L.fileSize = s.pos;
}

}  // namespace

// The handler also serves as the format's compression, with 8 bits a pixel. A caller that needs
// another format replaces st.format afterwards, as WriteFixture does.
Stream VideoStream(uint32_t handler, int32_t width, int32_t height, uint32_t rate, uint32_t scale) {
    Stream st;
    st.header.fccType = Fcc("vids");
    st.header.fccHandler = handler;
    st.header.rate = rate;
    st.header.scale = scale;
    st.header.frameRight = int16_t(width);
    st.header.frameBottom = int16_t(height);
    st.format = VideoFormat(width, height, 8, handler);
    return st;
}

// PCM with one block as the sample unit, so rate / scale is the sampling rate: 2 channels of 16
// bits at 22050 Hz give a scale of 4 and a rate of 88200.
Stream AudioStream(uint16_t channels, uint32_t samplesPerSec, uint16_t bitsPerSample) {
    Stream st;
    uint32_t blockAlign = channels * bitsPerSample / 8;
    st.header.fccType = Fcc("auds");
    st.header.scale = blockAlign;
    st.header.rate = blockAlign * samplesPerSec;
    st.header.sampleSize = blockAlign;
    st.format = AudioFormat(1, channels, samplesPerSec, bitsPerSample);
    return st;
}

std::vector<uint8_t> VideoFormat(int32_t width, int32_t height, uint16_t bitCount, uint32_t compression,
                                 uint32_t paletteEntries) {
    // A 40-byte bitmap header followed by 4 bytes for each palette entry.
    std::vector<uint8_t> f(40 + 4 * size_t(paletteEntries), 0);
    PutU32(f, 0, 40);                                                  // biSize
    PutU32(f, 4, uint32_t(width));                                     // biWidth
    PutU32(f, 8, uint32_t(height));                                    // biHeight
    PutU16(f, 12, 1);                                                  // biPlanes
    PutU16(f, 14, bitCount);                                           // biBitCount
    PutU32(f, 16, compression);                                        // biCompression
    PutU32(f, 20, uint32_t(width) * uint32_t(height) * bitCount / 8);  // biSizeImage
    PutU32(f, 32, paletteEntries);                                     // biClrUsed
    for (uint32_t i = 0; i < paletteEntries; i++) {
        // Spreads the greys evenly from 0 to 255: with 256 entries each index is its own grey,
        // with 16 the step is 17. A single entry is black, which avoids dividing by zero.
        uint8_t grey = uint8_t(paletteEntries > 1 ? i * 255 / (paletteEntries - 1) : 0);
        f[40 + 4 * i] = f[41 + 4 * i] = f[42 + 4 * i] = grey;
    }
    return f;
}

// The short form ends after wBitsPerSample at 16 bytes; the other has room for cbSize.
std::vector<uint8_t> AudioFormat(uint16_t formatTag, uint16_t channels, uint32_t samplesPerSec,
                                 uint16_t bitsPerSample, bool shortForm) {
    std::vector<uint8_t> f(shortForm ? 16 : 18, 0);
    uint16_t blockAlign = uint16_t(channels * bitsPerSample / 8);
    PutU16(f, 0, formatTag);                   // wFormatTag
    PutU16(f, 2, channels);                    // nChannels
    PutU32(f, 4, samplesPerSec);               // nSamplesPerSec
    PutU32(f, 8, samplesPerSec * blockAlign);  // nAvgBytesPerSec
    PutU16(f, 12, blockAlign);                 // nBlockAlign
    PutU16(f, 14, bitsPerSample);              // wBitsPerSample; cbSize (18-byte form) stays 0
    return f;
}

Item Chunk(uint32_t id, std::vector<uint8_t> data, uint32_t indexFlags) {
    Item item;
    item.id = id;
    item.data = std::move(data);
    item.indexFlags = indexFlags;
    return item;
}

// Colours are 0xRRGGBB, so 0xFF8000 becomes the bytes FF 80 00 00. numEntries is written as given
// and not compared with the number of colours, so the two may differ.
std::vector<uint8_t> PaletteChange(uint8_t firstEntry, uint8_t numEntries,
                                   const std::vector<uint32_t>& colours) {
    std::vector<uint8_t> change = {firstEntry, numEntries, 0, 0};  // bFirstEntry, bNumEntries, wFlags
    for (uint32_t c : colours) {
        change.push_back(uint8_t(c >> 16));  // peRed
        change.push_back(uint8_t(c >> 8));   // peGreen
        change.push_back(uint8_t(c));        // peBlue
        change.push_back(0);                 // peFlags
    }
    return change;
}

Item PaletteChangeChunk(int stream, std::vector<uint8_t> change) {
    return Chunk(ChunkId(stream, "pc"), std::move(change), kIndexNoTime);
}

// Leaves data empty, so ItemSize falls back to fillBytes and a huge chunk costs no memory in the
// description.
Item FilledChunk(uint32_t id, uint64_t size, uint8_t byte, uint32_t indexFlags) {
    Item item;
    item.id = id;
    item.fillBytes = size;
    item.fillByte = byte;
    item.indexFlags = indexFlags;
    return item;
}

Item Junk(uint64_t size) {
    Item item;
    item.kind = Item::kJunk;
    item.fillBytes = size;
    return item;
}

Item RecBegin() {
    Item item;
    item.kind = Item::kRecBegin;
    return item;
}

Item RecEnd() {
    Item item;
    item.kind = Item::kRecEnd;
    return item;
}

// Starts a new RIFF at this point, provided file.openDml is set.
Item Segment() {
    Item item;
    item.kind = Item::kSegment;
    return item;
}

std::vector<uint8_t> Build(const File& file, Layout* layout) {
    std::vector<uint8_t> bytes;
    MemorySink sink(&bytes);
    WriteFile(sink, file, layout);
    return bytes;
}

// The layout is filled even when writing fails, so the return value alone tells whether the file
// is complete.
bool WriteFile(const File& file, const std::string& path, Layout* layout) {
    FileSink sink(path);
    WriteFile(sink, file, layout);
    return sink.Finish();
}

// Overwrites bytes in place: offset and offset + 1 must already exist, as there is no bounds check
// or growth.
void PutU16(std::vector<uint8_t>& bytes, uint64_t offset, uint16_t value) {
    bytes[offset] = uint8_t(value);
    bytes[offset + 1] = uint8_t(value >> 8);
}

void PutU32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value) {
    for (int i = 0; i < 4; i++) bytes[offset + i] = uint8_t(value >> (8 * i));
}

void PutU64(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value) {
    PutU32(bytes, offset, uint32_t(value));
    PutU32(bytes, offset + 4, uint32_t(value >> 32));
}

// The caller must make sure that offset + 3 is within the bytes.
uint32_t GetU32(const std::vector<uint8_t>& bytes, uint64_t offset) {
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
           uint32_t(bytes[offset + 3]) << 24;
}

// Offset of `text` in `b` from `from` on, or npos.
static size_t FindText(const std::vector<uint8_t>& b, const char* text, size_t from = 0) {
    const uint8_t* t = (const uint8_t*)text;
    // The start is clamped to the size, so a search from beyond the end returns npos. This is a
    // plain byte search, which also matches text inside a payload.
    auto at =
        std::search(b.begin() + (ptrdiff_t)(from < b.size() ? from : b.size()), b.end(), t, t + strlen(text));
    return at == b.end() ? std::string::npos : size_t(at - b.begin());
}

// Finds the headers by searching for their ids instead of walking the chunks, and takes the first
// strh and strf, so the video has to be the first stream. A file that can't be read gives no bytes
// and returns false.
bool ReadVideoChunks(const std::string& path, VideoChunks* chunks) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t strh = FindText(b, "strh"), strf = FindText(b, "strf"), movi = FindText(b, "movi");
    size_t idx1 = std::string::npos;
    // Keeps the last match: the index follows the chunk data, and the same four bytes could turn
    // up in a payload before it.
    for (size_t at = FindText(b, "idx1"); at != std::string::npos; at = FindText(b, "idx1", at + 1))
        idx1 = at;
    if (strh == std::string::npos || strf == std::string::npos || movi == std::string::npos ||
        idx1 == std::string::npos || idx1 + 8 > b.size() || strf + 8 > b.size() || strh + 36 > b.size())
        return false;
    // Offsets within the strh data, after its 8-byte header: handler at 4, scale at 20, rate at
    // 24. The last read ends at strh + 36, the bound checked above.
    chunks->handler = GetU32(b, strh + 8 + 4);
    chunks->scale = GetU32(b, strh + 8 + 20);
    chunks->rate = GetU32(b, strh + 8 + 24);
    size_t formatSize = GetU32(b, strf + 4);
    if (strf + 8 + formatSize > b.size()) return false;
    chunks->format.assign(b.begin() + (ptrdiff_t)strf + 8, b.begin() + (ptrdiff_t)(strf + 8 + formatSize));
    size_t entries = GetU32(b, idx1 + 4) / 16;
    // Stops early if the file ends before the number of 16-byte entries that the index declares.
    for (size_t i = 0; i < entries && idx1 + 8 + 16 * (i + 1) <= b.size(); i++) {
        size_t e = idx1 + 8 + 16 * i;
        if (memcmp(&b[e], "00dc", 4) != 0 && memcmp(&b[e], "00db", 4) != 0) continue;
        // Takes the offset as relative to the 'movi' fourcc and skips the chunk's 8-byte header:
        // an entry of 4 gives data at movi + 12. The length comes from the index, not from the
        // chunk header.
        size_t at = movi + GetU32(b, e + 8) + 8, size = GetU32(b, e + 12);
        if (at + size > b.size()) return false;
        // Data and flags grow together, so the same index fits both. Nothing is cleared first, so
        // pass an empty VideoChunks; after a false return it may hold the chunks read so far.
        chunks->data.emplace_back(b.begin() + (ptrdiff_t)at, b.begin() + (ptrdiff_t)(at + size));
        chunks->flags.push_back(GetU32(b, e + 4));
    }
    return !chunks->data.empty();
}

}  // namespace avi_writer
