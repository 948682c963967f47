// Parsing of an AVI file and building of its index. The file is untrusted:
// every size, count and offset read from it is checked against what it can
// be before it is used, and nothing is allocated that the file's own size
// does not bound.
#include "avifile/riff.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "support/trace.h"

namespace avifile {
namespace {

constexpr const char* kChannel = "avifile";

// The header list is read into memory whole; real ones are a few KiB (with
// OpenDML super indexes reserved, tens of KiB).
constexpr uint64_t kMaxHeaderListBytes = 16u << 20;
// The chunk ids carry the stream number in two digits.
constexpr size_t kMaxStreams = 100;
// A chunk bigger than this can't be handed to a read (its size is a LONG).
constexpr uint64_t kMaxChunkBytes = 0x7FFFFFFF;
// Offsets and byte positions are kept in 48 bits.
constexpr uint64_t kMaxPosition = uint64_t(1) << 48;
// The scan reads forward in blocks: big ones while chunks are small, so that
// one read holds many headers, and one page when chunks are big, so that the
// data between headers is not copied for nothing. A header that straddles a
// block's end is read again with the next block; nothing else is read twice.
constexpr size_t kScanBlockBytes = 64 << 10;
constexpr size_t kScanPageBytes = 4 << 10;
// After damage (no chunk header where one should be, or a data chunk that
// runs past the end of the file) the scan looks this far ahead, byte by byte,
// for the next data chunk of a known stream.
constexpr uint64_t kResyncBytes = 1 << 20;
// A palette change: bFirstEntry, bNumEntries (0: all 256), wFlags, then the
// PALETTEENTRYs (red, green, blue, flags). Bytes after the largest one are
// not read.
constexpr uint64_t kPaletteChangeHead = 4;
constexpr uint64_t kPaletteChangeMost = kPaletteChangeHead + 256 * 4;
// Now and then the whole palette after a change is kept, so that finding
// the palette of a frame applies at most this many colours, or changes,
// after the copy of a kept palette.
constexpr uint32_t kColoursPerTable = 256;
constexpr uint32_t kChangesPerTable = 64;
constexpr uint16_t kMostPaletteBits = 8;   // pictures of more bits a pixel have no palette to change
constexpr uint32_t kOpaque = 0xFF000000u;  // the alpha of every colour, as libavcodec's palettes have it

constexpr uint32_t Fcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t kRiff = Fcc('R', 'I', 'F', 'F');
constexpr uint32_t kList = Fcc('L', 'I', 'S', 'T');
constexpr uint32_t kAvi = Fcc('A', 'V', 'I', ' ');
constexpr uint32_t kAvix = Fcc('A', 'V', 'I', 'X');
constexpr uint32_t kHdrl = Fcc('h', 'd', 'r', 'l');
constexpr uint32_t kStrl = Fcc('s', 't', 'r', 'l');
constexpr uint32_t kStrh = Fcc('s', 't', 'r', 'h');
constexpr uint32_t kStrf = Fcc('s', 't', 'r', 'f');
constexpr uint32_t kStrn = Fcc('s', 't', 'r', 'n');
constexpr uint32_t kIndx = Fcc('i', 'n', 'd', 'x');
constexpr uint32_t kMovi = Fcc('m', 'o', 'v', 'i');
constexpr uint32_t kRec = Fcc('r', 'e', 'c', ' ');
constexpr uint32_t kIdx1 = Fcc('i', 'd', 'x', '1');
constexpr uint32_t kAuds = Fcc('a', 'u', 'd', 's');
constexpr uint32_t kVids = Fcc('v', 'i', 'd', 's');

constexpr uint32_t kIndexList = 0x00000001;      // idx1 flag: the entry is a LIST
constexpr uint32_t kIndexKeyFrame = 0x00000010;  // idx1 flag: the chunk is a key frame
constexpr uint8_t kIndexOfIndexes = 0x00;        // OpenDML bIndexType values
constexpr uint8_t kIndexOfChunks = 0x01;
constexpr uint32_t kDeltaFrame = 0x80000000u;  // ix## dwSize bit: not a key frame

uint16_t U16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t U32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t U64(const uint8_t* p) {
    return uint64_t(U32(p)) | uint64_t(U32(p + 4)) << 32;
}

// The chunk's stream number when `id` is a stream's data chunk ("01wb"), else -1.
// Palette changes ("##pc") and index chunks ("##ix") are not data.
int DataStreamOf(uint32_t id) {
    int a = int(id & 0xFF) - '0', b = int(id >> 8 & 0xFF) - '0';
    if (a < 0 || a > 9 || b < 0 || b > 9) return -1;
    uint32_t kind = id >> 16;
    if (kind == (uint32_t('p') | uint32_t('c') << 8) || kind == (uint32_t('i') | uint32_t('x') << 8))
        return -1;
    return a * 10 + b;
}

// The chunk's stream number when `id` is a stream's palette change ("00pc"), else -1.
int PaletteStreamOf(uint32_t id) {
    int a = int(id & 0xFF) - '0', b = int(id >> 8 & 0xFF) - '0';
    if (a < 0 || a > 9 || b < 0 || b > 9) return -1;
    return id >> 16 == (uint32_t('p') | uint32_t('c') << 8) ? a * 10 + b : -1;
}

// The format's own colour table as a 256-colour palette: the entries it
// declares (biClrUsed, or 2^biBitCount for 8 bits and fewer) that the stored
// format holds after its header; the rest are 0.
void FormatPalette(const StreamData& s, uint32_t colours[256]) {
    memset(colours, 0, 256 * sizeof(uint32_t));
    if (s.format.size() < 40) return;
    const uint8_t* f = s.format.data();
    uint64_t headerBytes = U32(f), used = U32(f + 32), bits = U16(f + 14);
    if (used == 0 && bits <= 8) used = uint64_t(1) << bits;
    if (headerBytes < 40 || headerBytes > s.format.size()) return;
    uint64_t stored = (s.format.size() - headerBytes) / 4;
    uint64_t count = std::min<uint64_t>({used, stored, 256});
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t* q = f + headerBytes + 4 * i;  // RGBQUAD: blue, green, red, reserved
        colours[i] = kOpaque | uint32_t(q[2]) << 16 | uint32_t(q[1]) << 8 | q[0];
    }
}

void ApplyChange(const StreamData& s, const PaletteChange& c, uint32_t colours[256]) {
    memcpy(colours + c.first, &s.paletteColours[c.colours], c.count * sizeof(uint32_t));
}

// Keeps whole palettes (see kColoursPerTable) and tells each change which
// one its palette starts from.
void FinishPalette(StreamData& s) {
    if (s.paletteChanges.empty()) return;
    uint32_t running[256];
    FormatPalette(s, running);
    s.paletteTables.assign(running, running + 256);
    uint32_t table = 0, from = 0, colours = 0;
    for (uint32_t c = 0; c < s.paletteChanges.size(); c++) {
        PaletteChange& change = s.paletteChanges[c];
        ApplyChange(s, change, running);
        colours += change.count;
        if (colours >= kColoursPerTable || c + 1 - from >= kChangesPerTable) {
            s.paletteTables.insert(s.paletteTables.end(), running, running + 256);
            table++;
            from = c + 1;
            colours = 0;
        }
        change.table = table;
        change.fromChange = from;
    }
    s.paletteChanges.shrink_to_fit();
    s.paletteColours.shrink_to_fit();
}

// A four-character code is made of letters, digits and spaces.
bool Plausible(uint32_t id) {
    for (int i = 0; i < 4; i++) {
        unsigned c = id >> (8 * i) & 0xFF;
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

// Chunks (and lists) take their size plus a pad byte when the size is odd.
uint64_t Padded(uint64_t size) {
    return size + (size & 1);
}

// Open files by identity, so that streams of one file share one parse.
using FileKey = RiffFile::Key;
std::mutex openFilesMutex;
std::map<FileKey, std::weak_ptr<RiffFile>>& OpenFiles() {
    static std::map<FileKey, std::weak_ptr<RiffFile>> files;
    return files;
}

// Reads forward through the file in blocks, for the scan of movi.
class ForwardReader {
public:
    explicit ForwardReader(const RiffFile& file) : file_(file), block_(kScanBlockBytes) {}
    // Copies [offset, offset + size) (size at most 16) into out; false past
    // the end. A refill reads `block` bytes (at most kScanBlockBytes).
    bool Peek(uint64_t offset, size_t size, uint8_t* out, size_t block = kScanBlockBytes) {
        if (offset + size > file_.fileSize) return false;
        if (offset < start_ || offset + size > start_ + length_) {
            size_t want = size_t(std::min<uint64_t>(std::max(block, size), file_.fileSize - offset));
            if (!file_.ReadAt(offset, block_.data(), want)) {
                length_ = 0;
                return false;
            }
            start_ = offset;
            length_ = want;
        }
        memcpy(out, block_.data() + (offset - start_), size);
        return true;
    }

private:
    const RiffFile& file_;
    std::vector<uint8_t> block_;
    uint64_t start_ = 0;
    size_t length_ = 0;
};

}  // namespace

uint32_t PaletteOf(const StreamData& s, int64_t position, uint32_t colours[256]) {
    const std::vector<PaletteChange>& changes = s.paletteChanges;
    size_t applied =
        size_t(std::upper_bound(changes.begin(), changes.end(), position,
                                [](int64_t p, const PaletteChange& c) { return p < int64_t(c.sample); }) -
               changes.begin());
    if (!colours) return uint32_t(applied);
    if (applied == 0) {
        if (s.paletteTables.empty())
            FormatPalette(s, colours);
        else
            memcpy(colours, s.paletteTables.data(), 256 * sizeof(uint32_t));
        return 0;
    }
    const PaletteChange& last = changes[applied - 1];
    memcpy(colours, &s.paletteTables[size_t(last.table) * 256], 256 * sizeof(uint32_t));
    for (size_t i = last.fromChange; i < applied; i++) ApplyChange(s, changes[i], colours);
    return uint32_t(applied);
}

RiffFile::~RiffFile() {
    if (fd_ >= 0) close(fd_);
    if (!registered_) return;
    std::lock_guard<std::mutex> guard(openFilesMutex);
    auto& files = OpenFiles();
    auto found = files.find(key_);
    if (found != files.end() && found->second.expired()) files.erase(found);
}

bool RiffFile::ReadAt(uint64_t offset, void* buffer, size_t size) const {
    if (offset > fileSize || size > fileSize - offset) return false;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        ssize_t n = pread(fd_, p, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += uint64_t(n);
        size -= size_t(n);
    }
    return true;
}

bool RiffFile::ChunkIdAt(uint64_t offset, uint32_t id) const {
    uint8_t header[4];
    return ReadAt(offset, header, 4) && U32(header) == id;
}

HRESULT RiffFile::Open(const char* path, std::shared_ptr<RiffFile>* file) {
    // Without O_NONBLOCK opening a named pipe waits for a writer, maybe
    // forever; it changes nothing for the regular files that are read.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        WARN(kChannel, "can't open %s: %s", path, strerror(errno));
        return AVIERR_FILEOPEN;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        WARN(kChannel, "%s is not a regular file", path);
        close(fd);
        return AVIERR_FILEOPEN;
    }
    FileKey key{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    // *file is set after the registry's lock is released: what it held
    // before may be the last reference to another file, whose destructor
    // takes the lock.
    std::shared_ptr<RiffFile> opened;
    HRESULT result = AVIERR_OK;
    {
        std::lock_guard<std::mutex> guard(openFilesMutex);
        auto& files = OpenFiles();
        auto found = files.find(key);
        if (found != files.end()) {
            opened = found->second.lock();
            if (opened) {
                close(fd);
                TRACE(kChannel, "%s: already parsed", path);
            } else {
                files.erase(found);
            }
        }
        if (!opened) {
            result = Parse(fd, &opened);
            if (result == AVIERR_OK) {
                files[key] = opened;
                opened->key_ = key;
                opened->registered_ = true;
            }
        }
    }
    if (result == AVIERR_OK) *file = std::move(opened);
    return result;
}

HRESULT RiffFile::Parse(int fd, std::shared_ptr<RiffFile>* file) {
    std::shared_ptr<RiffFile> parsed(new RiffFile);
    parsed->fd_ = fd;
    struct stat st;
    if (fstat(fd, &st) != 0) return AVIERR_FILEREAD;
    parsed->fileSize = uint64_t(st.st_size);
    HRESULT result = parsed->ParseFile();
    if (result != AVIERR_OK) return result;
    *file = std::move(parsed);
    return AVIERR_OK;
}

HRESULT RiffFile::ParseFile() {
    uint8_t header[12];
    if (!ReadAt(0, header, 12)) {
        WARN(kChannel, "shorter than a RIFF header (%llu bytes)", (unsigned long long)fileSize);
        return AVIERR_BADFORMAT;
    }
    if (U32(header) != kRiff || U32(header + 8) != kAvi) {
        WARN(kChannel, "not a RIFF AVI file");
        return AVIERR_BADFORMAT;
    }
    // A size of 0 is left by writers that did not finish; the file is the RIFF then.
    uint64_t riffSize = U32(header + 4);
    uint64_t riffEnd = riffSize == 0 ? fileSize : std::min<uint64_t>(8 + riffSize, fileSize);
    bool haveHeaders = false;
    for (uint64_t pos = 12; pos + 8 <= riffEnd;) {
        uint8_t chunk[12] = {};
        if (!ReadAt(pos, chunk, std::min<uint64_t>(12, riffEnd - pos))) return AVIERR_FILEREAD;
        uint32_t id = U32(chunk);
        uint64_t size = U32(chunk + 4);
        uint64_t end = std::min(pos + 8 + size, riffEnd);
        if (id == kList && pos + 12 <= riffEnd) {
            uint32_t type = U32(chunk + 8);
            if (type == kHdrl && !haveHeaders && size >= 4) {
                HRESULT result = ParseHeaderList(pos + 12, end - (pos + 12));
                if (result != AVIERR_OK) return result;
                haveHeaders = true;
            } else if (type == kMovi && movi_.empty()) {
                // An unfinished movi (size 0) runs to the end of the RIFF,
                // and nothing after it is known.
                bool unfinished = size == 0;
                movi_.push_back({pos + 8, pos + 12, unfinished ? riffEnd : end});
                if (unfinished) break;
            }
        } else if (id == kIdx1 && !hasIdx1_) {
            hasIdx1_ = true;
            idx1Offset_ = pos + 8;
            idx1Size_ = size;  // checked against the file when it is used
        }
        pos += 8 + Padded(size);
    }
    if (!haveHeaders) {
        WARN(kChannel, "no header list");
        return AVIERR_BADFORMAT;
    }
    // OpenDML extensions: RIFF AVIX after the first RIFF, each with its movi.
    if (riffSize != 0 && 8 + riffSize <= fileSize) {
        for (uint64_t pos = 8 + Padded(riffSize); pos + 12 <= fileSize;) {
            uint8_t chunk[12];
            if (!ReadAt(pos, chunk, 12)) return AVIERR_FILEREAD;
            if (U32(chunk) != kRiff || U32(chunk + 8) != kAvix) break;
            uint64_t size = U32(chunk + 4);
            uint64_t end = std::min(pos + 8 + size, fileSize);
            if (size == 0) end = fileSize;
            for (uint64_t inner = pos + 12; inner + 12 <= end;) {
                uint8_t sub[12];
                if (!ReadAt(inner, sub, 12)) return AVIERR_FILEREAD;
                uint64_t subSize = U32(sub + 4);
                if (U32(sub) == kList && U32(sub + 8) == kMovi && subSize >= 4) {
                    movi_.push_back({inner + 8, inner + 12, std::min(inner + 8 + subSize, end)});
                } else if (U32(sub) == kList && U32(sub + 8) == kMovi && subSize == 0) {
                    movi_.push_back({inner + 8, inner + 12, end});
                }
                if (subSize == 0) break;
                inner += 8 + Padded(subSize);
            }
            if (size == 0) break;
            pos += 8 + Padded(size);
        }
    }

    // One index entry per chunk, and a chunk takes at least its 8-byte
    // header: more entries than that means entries that alias each other.
    entryLimit_ = fileSize / 8 + 1;
    bool indexed = IndexFromOpenDml() || IndexFromIdx1();
    if (!indexed) {
        indexSource = IndexSource::kScan;
        IndexByScan(0);
    }
    // The OpenDML indexes list data chunks only; the palette changes of a
    // palettised picture are found by a scan, which such files (rare, and
    // made of few big chunks) can afford.
    if (indexSource == IndexSource::kOpenDml) {
        bool palettised = false;
        for (const StreamData& s : streams)
            palettised |= s.hasHeader && s.header.fccType == kVids && s.format.size() >= 40 &&
                          U16(&s.format[14]) <= kMostPaletteBits;
        if (palettised) IndexByScan(0, true);
    }
    FinishStreams();
    TRACE(kChannel, "%zu streams, %zu movi lists, index from %s", streams.size(), movi_.size(),
          indexSource == IndexSource::kOpenDml            ? "OpenDML indexes"
          : indexSource == IndexSource::kIdx1Absolute     ? "idx1 (absolute)"
          : indexSource == IndexSource::kIdx1MoviRelative ? "idx1 (movi-relative)"
                                                          : "a scan of movi");
    return AVIERR_OK;
}

HRESULT RiffFile::ParseHeaderList(uint64_t offset, uint64_t size) {
    if (size > kMaxHeaderListBytes) {
        WARN(kChannel, "header list of %llu bytes", (unsigned long long)size);
        return AVIERR_BADFORMAT;
    }
    std::vector<uint8_t> data(size);
    if (!ReadAt(offset, data.data(), size)) return AVIERR_FILEREAD;
    for (uint64_t pos = 0; pos + 8 <= size;) {
        uint32_t id = U32(&data[pos]);
        uint64_t chunkSize = std::min<uint64_t>(U32(&data[pos + 4]), size - pos - 8);
        if (id == kList && chunkSize >= 4 && U32(&data[pos + 8]) == kStrl) {
            if (streams.size() < kMaxStreams) ParseStreamList(&data[pos + 12], chunkSize - 4);
        }
        pos += 8 + Padded(chunkSize);
    }
    return AVIERR_OK;
}

void RiffFile::ParseStreamList(const uint8_t* data, uint64_t size) {
    StreamData stream;
    for (uint64_t pos = 0; pos + 8 <= size;) {
        uint32_t id = U32(data + pos);
        uint64_t chunkSize = std::min<uint64_t>(U32(data + pos + 4), size - pos - 8);
        const uint8_t* p = data + pos + 8;
        if (id == kStrh && !stream.hasHeader) {
            // Some writers leave out rcFrame (48 bytes); it is zero then.
            if (chunkSize >= 48) {
                StreamHeader& h = stream.header;
                h.fccType = U32(p);
                h.fccHandler = U32(p + 4);
                h.flags = U32(p + 8);
                h.priority = U16(p + 12);
                h.language = U16(p + 14);
                h.initialFrames = U32(p + 16);
                h.scale = U32(p + 20);
                h.rate = U32(p + 24);
                h.start = U32(p + 28);
                h.length = U32(p + 32);
                h.suggestedBufferSize = U32(p + 36);
                h.quality = U32(p + 40);
                h.sampleSize = U32(p + 44);
                if (chunkSize >= 56)
                    for (int i = 0; i < 4; i++) h.frame[i] = SHORT(U16(p + 48 + 2 * i));
                stream.hasHeader = true;
            }
        } else if (id == kStrf && stream.format.empty()) {
            stream.format.assign(p, p + chunkSize);
        } else if (id == kStrn && stream.name.empty()) {
            stream.name.assign(reinterpret_cast<const char*>(p),
                               strnlen(reinterpret_cast<const char*>(p), chunkSize));
        } else if (id == kIndx && stream.superIndex.empty()) {
            stream.superIndex.assign(p, p + chunkSize);
        }
        pos += 8 + Padded(chunkSize);
    }
    if (!stream.hasHeader) stream.broken = "no stream header";
    streams.push_back(std::move(stream));
}

bool RiffFile::AddEntry(size_t stream, uint64_t offset, uint64_t size, bool key) {
    StreamData& s = streams[stream];
    if (offset > fileSize || size > fileSize - offset || size > kMaxChunkBytes) return false;
    if (offset >= kMaxPosition || s.totalBytes + size >= kMaxPosition) return false;
    if (++entryCount_ > entryLimit_) return false;
    IndexEntry e;
    e.offsetLow = uint32_t(offset);
    e.offsetHigh = uint16_t(offset >> 32);
    e.startLow = uint32_t(s.totalBytes);
    e.startHigh = uint16_t(s.totalBytes >> 32);
    e.size = uint32_t(size);
    e.key = key ? 1 : 0;
    s.index.push_back(e);
    s.totalBytes += size;
    s.largestChunk = std::max(s.largestChunk, uint32_t(size));
    return true;
}

void RiffFile::ClearIndexes() {
    for (StreamData& s : streams) {
        s.index.clear();
        s.totalBytes = 0;
        s.largestChunk = 0;
        s.paletteChanges.clear();
        s.paletteColours.clear();
        s.lastPaletteChunkEnd = 0;
    }
    entryCount_ = 0;
}

void RiffFile::AddPaletteChange(size_t stream, uint64_t sample, uint64_t header, uint64_t size) {
    StreamData& s = streams[stream];
    if (s.header.fccType != kVids) return;  // only pictures have palettes
    // Each chunk is read once: one that lies before (or inside) the last one
    // read is an index entry pointing back, not a new change.
    if (header < s.lastPaletteChunkEnd || header > fileSize || fileSize - header < 8 ||
        size > fileSize - header - 8) {
        WARN(kChannel, "stream %zu: palette change at %llu out of place", stream, (unsigned long long)header);
        return;
    }
    uint8_t chunk[8 + kPaletteChangeMost];
    size_t want = size_t(8 + std::min(size, kPaletteChangeMost));
    if (!ReadAt(header, chunk, want) || PaletteStreamOf(U32(chunk)) != int(stream)) {
        WARN(kChannel, "stream %zu: no palette change at %llu", stream, (unsigned long long)header);
        return;
    }
    s.lastPaletteChunkEnd = header + 8 + size;
    if (size < kPaletteChangeHead + 4) {
        WARN(kChannel, "stream %zu: palette change of %llu bytes", stream, (unsigned long long)size);
        return;
    }
    const uint8_t* p = chunk + 8;
    uint32_t first = p[0], count = p[1] ? p[1] : 256;
    uint32_t present = uint32_t((want - 8 - kPaletteChangeHead) / 4);
    if (first + count > 256 || count > present) {
        WARN(kChannel, "stream %zu: palette change of %u entries from %u, %u present", stream, count, first,
             present);
        count = std::min(256 - first, present);
    }
    if (sample > UINT32_MAX || s.paletteColours.size() + count > UINT32_MAX) return;
    PaletteChange change = {};
    change.sample = uint32_t(sample);
    change.colours = uint32_t(s.paletteColours.size());
    change.count = uint16_t(count);
    change.first = uint8_t(first);
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* e = p + kPaletteChangeHead + 4 * i;  // red, green, blue, flags
        s.paletteColours.push_back(kOpaque | uint32_t(e[0]) << 16 | uint32_t(e[1]) << 8 | e[2]);
    }
    s.paletteChanges.push_back(change);
}

// OpenDML: each stream's 'indx' lists its 'ix##' standard indexes (or is one).
// Used when every stream with a header has one and all of them hold.
bool RiffFile::IndexFromOpenDml() {
    bool any = false;
    for (const StreamData& s : streams) {
        if (!s.hasHeader) continue;
        if (s.superIndex.size() < 24) return false;
        any = true;
    }
    if (!any) return false;

    std::vector<uint8_t> entries;
    // Adds the entries of one standard index whose 24-byte header is `head`
    // and whose entries are in `body` (bodySize bytes).
    auto addStandard = [&](size_t stream, const uint8_t* head, const uint8_t* body, uint64_t bodySize) {
        uint16_t longs = U16(head);
        uint32_t count = U32(head + 4);
        uint64_t base = U64(head + 12);
        if (head[3] != kIndexOfChunks || longs < 2) return false;
        uint64_t stride = uint64_t(longs) * 4;
        if (count > bodySize / stride) return false;
        streams[stream].index.reserve(streams[stream].index.size() + count);
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t* e = body + i * stride;
            uint64_t offset = base + U32(e);
            if (offset < base) return false;  // wrapped
            uint32_t size = U32(e + 4);
            if (!AddEntry(stream, offset, size & ~kDeltaFrame, !(size & kDeltaFrame))) return false;
        }
        return true;
    };
    auto fail = [&](size_t stream, const char* why) {
        WARN(kChannel, "stream %zu: OpenDML index unusable (%s)", stream, why);
        ClearIndexes();
        return false;
    };
    for (size_t i = 0; i < streams.size(); i++) {
        StreamData& s = streams[i];
        if (!s.hasHeader) continue;
        const uint8_t* head = s.superIndex.data();
        uint64_t bodySize = s.superIndex.size() - 24;
        if (head[3] == kIndexOfChunks) {
            if (!addStandard(i, head, head + 24, bodySize)) return fail(i, "standard index in strl");
            continue;
        }
        if (head[3] != kIndexOfIndexes || U16(head) != 4) return fail(i, "super index type");
        uint32_t count = U32(head + 4);
        if (count > bodySize / 16) return fail(i, "super index count");
        for (uint32_t k = 0; k < count; k++) {
            uint64_t offset = U64(head + 24 + 16 * k);
            uint8_t ix[32];
            if (!ReadAt(offset, ix, sizeof ix)) return fail(i, "standard index outside the file");
            uint64_t size = U32(ix + 4);
            if (size < 24 || offset + 8 + size > fileSize) return fail(i, "standard index size");
            if (!Plausible(U32(ix))) return fail(i, "standard index id");
            entries.resize(size - 24);
            if (!ReadAt(offset + 32, entries.data(), entries.size())) return fail(i, "standard index read");
            if (!addStandard(i, ix + 8, entries.data(), entries.size()))
                return fail(i, "standard index entries");
        }
    }
    for (StreamData& s : streams) s.superIndex = {};
    indexSource = IndexSource::kOpenDml;
    return true;
}

// idx1: offsets of chunk headers, from the start of the file or from the
// 'movi' fourcc of the first movi; the first data entry tells which.
bool RiffFile::IndexFromIdx1() {
    if (!hasIdx1_ || movi_.empty()) return false;
    if (idx1Offset_ > fileSize || idx1Size_ > fileSize - idx1Offset_) {
        WARN(kChannel, "idx1 runs past the end of the file");
        return false;
    }
    uint64_t count = idx1Size_ / 16;
    std::vector<uint8_t> data(count * 16);
    if (!ReadAt(idx1Offset_, data.data(), data.size())) return false;
    uint64_t base = 0;
    bool decided = false;
    for (uint64_t i = 0; i < count && !decided; i++) {
        const uint8_t* e = &data[i * 16];
        uint32_t id = U32(e);
        int stream = DataStreamOf(id);
        if (stream < 0 || (U32(e + 4) & kIndexList)) continue;
        uint64_t offset = U32(e + 8);
        if (ChunkIdAt(movi_[0].fourcc + offset, id)) {
            base = movi_[0].fourcc;
            indexSource = IndexSource::kIdx1MoviRelative;
        } else if (ChunkIdAt(offset, id)) {
            base = 0;
            indexSource = IndexSource::kIdx1Absolute;
        } else {
            WARN(kChannel, "idx1's first entry points at no chunk");
            return false;
        }
        decided = true;
    }
    if (!decided) return false;
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t* e = &data[i * 16];
        if (U32(e + 4) & kIndexList) continue;
        int stream = DataStreamOf(U32(e));
        if (stream < 0 || size_t(stream) >= streams.size()) {
            int changed = PaletteStreamOf(U32(e));
            if (changed >= 0 && size_t(changed) < streams.size())
                AddPaletteChange(size_t(changed), streams[size_t(changed)].index.size(), base + U32(e + 8),
                                 U32(e + 12));
            continue;
        }
        bool key = (U32(e + 4) & kIndexKeyFrame) != 0;
        if (!AddEntry(size_t(stream), base + U32(e + 8) + 8, U32(e + 12), key)) {
            WARN(kChannel, "idx1 entry %llu lies outside the file", (unsigned long long)i);
            ClearIndexes();
            indexSource = IndexSource::kNone;
            return false;
        }
    }
    // idx1 covers the first RIFF; the extensions' movi lists are scanned.
    if (movi_.size() > 1) IndexByScan(1);
    return true;
}

// The index rebuilt from the chunks themselves: one forward pass over each
// movi list, reading headers only. LIST rec is entered, other lists and
// chunks are stepped over; an odd-sized chunk without its pad byte is
// recognised by where the next plausible header is; after damage the scan
// goes on at the next data chunk it finds.
void RiffFile::IndexByScan(size_t firstMovi, bool changesOnly) {
    ForwardReader reader(*this);
    // With changesOnly the index stands; the data chunks are only counted,
    // to give each palette change its sample.
    std::vector<uint64_t> seen(streams.size(), 0);
    for (size_t m = firstMovi; m < movi_.size(); m++) {
        uint64_t end = movi_[m].end;
        size_t block = kScanBlockBytes;
        // The next data chunk at or after `from`, or 0 when there is none near.
        auto resync = [&](uint64_t from) -> uint64_t {
            uint64_t limit = std::min(end, from + kResyncBytes);
            for (uint64_t at = from; at + 8 <= limit; at++) {
                uint8_t c[8];
                if (!reader.Peek(at, 8, c)) break;
                int stream = DataStreamOf(U32(c));
                if (stream >= 0 && size_t(stream) < streams.size() && Plausible(U32(c)) &&
                    at + 8 + U32(c + 4) <= fileSize)
                    return at;
            }
            return 0;
        };
        for (uint64_t pos = movi_[m].begin; pos + 8 <= end;) {
            uint8_t h[12];
            if (!reader.Peek(pos, 8, h, block)) break;
            uint32_t id = U32(h);
            uint64_t size = U32(h + 4);
            if (!Plausible(id)) {
                uint64_t found = resync(pos + 1);
                WARN(kChannel, "scan: no chunk at %llu; going on at %llu", (unsigned long long)pos,
                     (unsigned long long)found);
                if (!found) break;
                pos = found;
                continue;
            }
            if (id == kList) {
                if (!reader.Peek(pos, 12, h, block)) break;
                if (U32(h + 8) == kRec) {
                    pos += 12;  // the chunks of a rec list are read as if they stood in movi
                    continue;
                }
            } else if (int changed = PaletteStreamOf(id); changed >= 0 && size_t(changed) < streams.size()) {
                if (pos + 8 + size > fileSize) {
                    // As for a data chunk: the frames after it are found again.
                    uint64_t found = resync(pos + 8);
                    WARN(kChannel, "scan: palette change at %llu runs past the end; going on at %llu",
                         (unsigned long long)pos, (unsigned long long)found);
                    if (!found) break;
                    pos = found;
                    continue;
                }
                uint64_t sample = changesOnly ? seen[size_t(changed)] : streams[size_t(changed)].index.size();
                AddPaletteChange(size_t(changed), sample, pos, size);
            } else {
                int stream = DataStreamOf(id);
                if (stream >= 0 && size_t(stream) < streams.size()) {
                    if (pos + 8 + size > fileSize) {
                        // Cut off by the end of the file, or a damaged size.
                        uint64_t found = resync(pos + 8);
                        WARN(kChannel, "scan: chunk at %llu runs past the end; going on at %llu",
                             (unsigned long long)pos, (unsigned long long)found);
                        if (!found) break;
                        pos = found;
                        continue;
                    }
                    // Chunks found by the scan carry no flags: each one counts as a key frame.
                    if (changesOnly)
                        seen[size_t(stream)]++;
                    else if (!AddEntry(size_t(stream), pos + 8, size, true))
                        break;
                }
            }
            uint64_t next = pos + 8 + size;
            if (size & 1) {
                uint8_t n[5];
                if (reader.Peek(next, 5, n, kScanPageBytes) && Plausible(U32(n)) && !Plausible(U32(n + 1))) {
                    // no pad byte
                } else {
                    next++;
                }
            }
            block = size > kScanPageBytes ? kScanPageBytes : kScanBlockBytes;
            pos = next;
        }
    }
}

void RiffFile::FinishStreams() {
    for (StreamData& s : streams) {
        // A scan grows the index as it goes; what stays is 16 bytes per chunk.
        if (s.index.capacity() > s.index.size()) s.index.shrink_to_fit();
        FinishPalette(s);
        // Sound has no frames that depend on others, and an index that marks
        // no key frame at all (some writers leave every flag clear) says
        // nothing: every chunk of such a stream is a key frame.
        bool anyKey = false;
        for (const IndexEntry& e : s.index) anyKey = anyKey || e.key;
        if (s.header.fccType == kAuds || !anyKey)
            for (IndexEntry& e : s.index) e.key = 1;
        if (s.broken) continue;
        const StreamHeader& h = s.header;
        if (h.start > DWORD(INT32_MAX)) {
            s.broken = "start past the sample numbers";
            continue;
        }
        if (h.fccType == kAuds) {
            if (s.format.size() < 14) {
                s.broken = "audio format shorter than a WAVEFORMAT";
                continue;
            }
            uint16_t blockAlign = U16(&s.format[12]);
            if (h.sampleSize != 0) s.sampleBytes = blockAlign ? blockAlign : h.sampleSize;
        } else if (h.fccType == kVids && s.format.size() < 40) {
            s.broken = "video format shorter than a BITMAPINFOHEADER";
            continue;
        }
        uint64_t length = s.sampleBytes ? s.totalBytes / s.sampleBytes : s.index.size();
        s.length = LONG(std::min<uint64_t>(length, uint64_t(INT32_MAX) - h.start));
    }
}

}  // namespace avifile
