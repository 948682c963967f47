// The parsed AVI file: headers of every stream and one index per stream,
// built once when the file is opened and read-only afterwards, so streams on
// several threads can read through it at once (positioned reads, no shared
// file position).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <vfw.h>

namespace avifile {

// One chunk of a stream: where its data is, how long it is, whether it is a
// key frame, and (for streams read in fixed-size samples) how many of the
// stream's bytes come before it. Packed into 16 bytes: offsets and positions
// up to 2^48; a chunk is at most 2^31 - 1 bytes, so the key flag takes the
// size's top bit.
struct IndexEntry {
    uint32_t offsetLow;
    uint16_t offsetHigh;
    uint16_t startHigh;
    uint32_t startLow;
    uint32_t size : 31;
    uint32_t key : 1;

    uint64_t Offset() const { return uint64_t(offsetHigh) << 32 | offsetLow; }
    uint64_t StartByte() const { return uint64_t(startHigh) << 32 | startLow; }
};
static_assert(sizeof(IndexEntry) == 16, "the index costs 16 bytes per chunk");

// The stream header as stored ('strh').
struct StreamHeader {
    DWORD fccType = 0;
    DWORD fccHandler = 0;
    DWORD flags = 0;
    WORD priority = 0;
    WORD language = 0;
    DWORD initialFrames = 0;
    DWORD scale = 0;
    DWORD rate = 0;
    DWORD start = 0;
    DWORD length = 0;
    DWORD suggestedBufferSize = 0;
    DWORD quality = 0;
    DWORD sampleSize = 0;
    SHORT frame[4] = {};  // left, top, right, bottom
};

// A palette change ('##pc' chunk, AVIPALCHANGE) of a stream: from the sample
// at index position `sample` on, entries first .. first + count - 1 are
// `count` colours from the stream's paletteColours, starting at `colours`.
// The colours of each change are found in O(log n) from the table it names:
// `table` is a whole 256-colour palette in paletteTables (table 0 is the
// format's own), to which changes fromChange .. this one are applied.
struct PaletteChange {
    uint32_t sample;
    uint32_t colours;
    uint32_t table;
    uint32_t fromChange;
    uint16_t count;
    uint8_t first;
};

struct StreamData {
    bool hasHeader = false;
    StreamHeader header;
    std::vector<uint8_t> format;
    std::string name;
    std::vector<uint8_t> superIndex;  // the 'indx' contents, until the index is built
    // 0: one chunk per sample; else the bytes of one sample.
    uint32_t sampleBytes = 0;
    std::vector<IndexEntry> index;
    uint64_t totalBytes = 0;
    uint32_t largestChunk = 0;
    LONG length = 0;  // in samples
    // Palette changes in file order (their samples never decrease), with
    // their colours as 0xAARRGGBB (alpha 0xFF), and whole palettes taken now
    // and then so that no lookup applies many changes. The memory is bounded
    // by the change chunks' own bytes: each chunk is read once.
    std::vector<PaletteChange> paletteChanges;
    std::vector<uint32_t> paletteColours;
    std::vector<uint32_t> paletteTables;  // 256 per table
    uint64_t lastPaletteChunkEnd = 0;     // where the latest change chunk ended, while indexing
    const char* broken = nullptr;         // why the stream can't be opened, or null
};

// Where the index came from, for the trace and the tests.
enum class IndexSource { kNone, kOpenDml, kIdx1Absolute, kIdx1MoviRelative, kScan };

// The palette of the sample at index position `position` of `stream` (the
// format's colour table with every change up to that sample applied) into
// `colours` when it is not null, as 0xAARRGGBB. Returns how many changes that
// is: 0 for the format's own table. O(log n), allocates nothing.
uint32_t PaletteOf(const StreamData& stream, int64_t position, uint32_t colours[256]);

class RiffFile {
public:
    ~RiffFile();
    // Opens and parses `path`, or hands out the parsed file that is already
    // open under that path (the same file, unchanged). AVIERR_* on failure.
    static HRESULT Open(const char* path, std::shared_ptr<RiffFile>* file);

    // Reads exactly `size` bytes at `offset`; false past the end or on error.
    bool ReadAt(uint64_t offset, void* buffer, size_t size) const;

    uint64_t fileSize = 0;
    std::vector<StreamData> streams;
    IndexSource indexSource = IndexSource::kNone;

    // Parses an opened descriptor (taken over); used by Open and the fuzzer.
    static HRESULT Parse(int fd, std::shared_ptr<RiffFile>* file);

    // The identity of an open file: device, inode, size, modification time.
    struct Key {
        uint64_t device, inode, size;
        int64_t modified;
        bool operator<(const Key& o) const {
            return std::tie(device, inode, size, modified) < std::tie(o.device, o.inode, o.size, o.modified);
        }
    };

private:
    struct Movi {
        uint64_t fourcc;  // offset of the 'movi' fourcc: idx1 offsets may count from here
        uint64_t begin, end;
    };
    HRESULT ParseFile();
    HRESULT ParseHeaderList(uint64_t offset, uint64_t size);
    void ParseStreamList(const uint8_t* data, uint64_t size);
    bool IndexFromOpenDml();
    bool IndexFromIdx1();
    void IndexByScan(size_t firstMovi, bool changesOnly = false);
    bool AddEntry(size_t stream, uint64_t offset, uint64_t size, bool key);
    // Reads the change chunk whose header is at `header` (its data `size`
    // bytes), which applies from index position `sample` on; a damaged one
    // is left out.
    void AddPaletteChange(size_t stream, uint64_t sample, uint64_t header, uint64_t size);
    void FinishStreams();
    void ClearIndexes();
    bool ChunkIdAt(uint64_t offset, uint32_t id) const;

    int fd_ = -1;
    std::vector<Movi> movi_;
    uint64_t idx1Offset_ = 0, idx1Size_ = 0;  // contents of the first idx1
    bool hasIdx1_ = false;
    uint64_t entryCount_ = 0, entryLimit_ = 0;
    Key key_{};
    bool registered_ = false;
};

}  // namespace avifile
