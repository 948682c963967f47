// A small RIFF/AVI writer for test fixtures, benchmarks and fuzz seeds. It
// writes exactly what it is told, headers included, so a fixture can be as
// small (or as wrong) as the fault it shows: header fields are written as
// given, sizes and indexes are computed unless a chunk says otherwise, and the
// Layout of the written file tells where every piece landed so a test can
// corrupt it afterwards.
//
// A minimal file:
//     avi_writer::File file;
//     file.streams.push_back(avi_writer::VideoStream(mmioFOURCC('M','S','V','C'), 32, 16, 15, 1));
//     file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(0, "dc"), {1, 2, 3}));
//     std::vector<uint8_t> bytes = avi_writer::Build(file);
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace avi_writer {

// A four-character code as the file stores it (little-endian), e.g. Fcc("strh").
constexpr uint32_t Fcc(const char (&code)[5]) {
    return uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 | uint32_t(uint8_t(code[2])) << 16 |
           uint32_t(uint8_t(code[3])) << 24;
}
// The chunk id of stream `stream` (0..99) with the two-letter kind: "dc"
// (compressed video), "db" (uncompressed video), "wb" (audio), "pc" (palette change).
uint32_t ChunkId(int stream, const char (&kind)[3]);

// Index flags of an idx1 entry (and, for the keyframe bit, of ix## entries).
constexpr uint32_t kIndexList = 0x00000001;      // the entry is a LIST (rec)
constexpr uint32_t kIndexKeyFrame = 0x00000010;  // the chunk is a key frame
constexpr uint32_t kIndexNoTime = 0x00000100;    // the chunk takes no time (palette change)

// Main header flags.
constexpr uint32_t kMainHasIndex = 0x00000010;
constexpr uint32_t kMainIsInterleaved = 0x00000100;

// 'avih', 56 bytes.
struct MainHeader {
    uint32_t microSecPerFrame = 66667;  // dwMicroSecPerFrame
    uint32_t maxBytesPerSec = 0;        // dwMaxBytesPerSec
    uint32_t paddingGranularity = 0;    // dwPaddingGranularity
    uint32_t flags = 0;          // dwFlags; kMainHasIndex is added when an idx1 is written and fill is set
    uint32_t totalFrames = 0;    // dwTotalFrames; with fill: chunks of the first video stream in RIFF AVI
    uint32_t initialFrames = 0;  // dwInitialFrames
    uint32_t streams = 0;        // dwStreams; with fill: the number of streams
    uint32_t suggestedBufferSize = 0;  // dwSuggestedBufferSize
    uint32_t width = 0;                // dwWidth
    uint32_t height = 0;               // dwHeight
    uint32_t reserved[4] = {};         // dwReserved
    bool fill =
        true;  // compute totalFrames, streams and the has-index flag; false writes the fields as given
};

// 'strh', 56 bytes.
struct StreamHeader {
    uint32_t fccType = 0;              // "vids", "auds", ...
    uint32_t fccHandler = 0;           // the codec's four-character code
    uint32_t flags = 0;                // dwFlags (AVISF_DISABLED 1, AVISF_VIDEO_PALCHANGES 0x10000)
    uint16_t priority = 0;             // wPriority
    uint16_t language = 0;             // wLanguage
    uint32_t initialFrames = 0;        // dwInitialFrames: how far the stream leads the video
    uint32_t scale = 1;                // dwScale: time base is scale / rate seconds per sample
    uint32_t rate = 15;                // dwRate
    uint32_t start = 0;                // dwStart
    uint32_t length = 0;               // dwLength, in samples; with fillLength: computed from the chunks
    uint32_t suggestedBufferSize = 0;  // dwSuggestedBufferSize
    uint32_t quality = 0xFFFFFFFF;     // dwQuality (-1: default)
    uint32_t sampleSize = 0;           // dwSampleSize: 0 for one sample per chunk, else bytes per sample
    int16_t frameLeft = 0;             // rcFrame, as four 16-bit values
    int16_t frameTop = 0;
    int16_t frameRight = 0;
    int16_t frameBottom = 0;
};

struct Stream {
    StreamHeader header;
    std::vector<uint8_t> format;  // 'strf' contents, written as given (see VideoFormat, AudioFormat)
    std::string name;             // 'strn' text (written with its terminating zero); empty: no strn
    // dwLength = the stream's chunks (sampleSize 0) or its bytes / sampleSize;
    // palette-change chunks are not counted.
    bool fillLength = true;
};

// A video stream with a BITMAPINFOHEADER of `width` × `height` at 8 bits.
Stream VideoStream(uint32_t handler, int32_t width, int32_t height, uint32_t rate, uint32_t scale);
// A PCM audio stream: scale = block align, rate = bytes per second, sample size = block align.
Stream AudioStream(uint16_t channels, uint32_t samplesPerSec, uint16_t bitsPerSample);

// BITMAPINFOHEADER (40 bytes) followed by `paletteEntries` RGBQUADs of a grey ramp.
std::vector<uint8_t> VideoFormat(int32_t width, int32_t height, uint16_t bitCount, uint32_t compression,
                                 uint32_t paletteEntries = 0);
// WAVEFORMATEX (18 bytes with cbSize 0), or the 16-byte PCMWAVEFORMAT with short.
std::vector<uint8_t> AudioFormat(uint16_t formatTag, uint16_t channels, uint32_t samplesPerSec,
                                 uint16_t bitsPerSample, bool shortForm = false);

// AVIPALCHANGE, the contents of a '##pc' chunk: bFirstEntry, bNumEntries as
// given (0 means 256), wFlags 0, then a PALETTEENTRY (red, green, blue,
// flags 0) for each of `colours` (0xRRGGBB), however many the count says.
std::vector<uint8_t> PaletteChange(uint8_t firstEntry, uint8_t numEntries,
                                   const std::vector<uint32_t>& colours);

// One item of the movi list, in file order.
struct Item {
    enum Kind { kChunk, kJunk, kRecBegin, kRecEnd, kSegment };
    Kind kind = kChunk;
    uint32_t id = 0;            // kChunk: the chunk id (ChunkId)
    std::vector<uint8_t> data;  // kChunk: the contents
    // kChunk: when data is empty and fillBytes is not 0, that many bytes of
    // fillByte are written instead (for big files without big memory).
    // kJunk: the size of the JUNK chunk's contents, zeros; a file output
    // leaves a hole there, so a sparse file can be many GiB.
    uint64_t fillBytes = 0;
    uint8_t fillByte = 0;
    uint32_t indexFlags = kIndexKeyFrame;  // kChunk: flags of its idx1 entry
    bool indexed = true;                   // kChunk: listed in idx1 and ix##
    bool pad = true;                       // kChunk/kJunk: write the pad byte after odd sizes
    int64_t declaredSize = -1;             // kChunk: the size written in the header; -1: the true size
};

// A chunk of stream data.
Item Chunk(uint32_t id, std::vector<uint8_t> data, uint32_t indexFlags = kIndexKeyFrame);
// Stream `stream`'s palette change chunk, listed in idx1 as taking no time.
Item PaletteChangeChunk(int stream, std::vector<uint8_t> change);
// A chunk of `size` bytes of `byte`, produced while writing.
Item FilledChunk(uint32_t id, uint64_t size, uint8_t byte, uint32_t indexFlags = kIndexKeyFrame);
// JUNK of `size` zero bytes inside movi.
Item Junk(uint64_t size);
// Items between RecBegin() and RecEnd() go in one LIST 'rec '.
Item RecBegin();
Item RecEnd();
// Closes the current RIFF and movi and begins a 'RIFF AVIX' with a new movi
// (OpenDML files only).
Item Segment();

enum class Idx1 { kNone, kAbsolute, kMoviRelative };

struct File {
    MainHeader main;
    std::vector<Stream> streams;
    std::vector<Item> movi;
    Idx1 idx1 = Idx1::kMoviRelative;  // idx1 lists the indexed chunks of the first RIFF
    bool idx1Rec = false;             // also list each LIST rec (with kIndexList)
    // OpenDML: an 'indx' super index in every strl, an 'ix##' standard index
    // at the end of each segment's movi for every stream that has chunks
    // there, and 'LIST odml' with 'dmlh' (total frames of the first video stream).
    bool openDml = false;
    uint32_t junkInHeader = 0;    // bytes of a JUNK chunk at the end of hdrl (0: none)
    uint32_t junkBeforeMovi = 0;  // bytes of a JUNK chunk between hdrl and movi (0: none)
};

// Where everything landed; offsets are from the start of the file and point
// at chunk headers (the fourcc) unless named "data".
struct Layout {
    std::vector<uint64_t> riff;           // each RIFF header
    uint64_t avihData = 0;                // the avih contents
    std::vector<uint64_t> strhData;       // per stream
    std::vector<uint64_t> strfData;       // per stream
    std::vector<uint64_t> indxData;       // per stream (OpenDML)
    std::vector<uint64_t> moviList;       // each movi LIST header ("LIST")
    std::vector<uint64_t> moviFourcc;     // each 'movi' fourcc (idx1 relative offsets count from here)
    std::vector<uint64_t> items;          // each movi item: chunk/JUNK/LIST rec header, the new RIFF for
                                          // Segment, 0 for RecEnd
    uint64_t idx1 = 0;                    // idx1 header (0: none)
    uint64_t idx1Entries = 0;             // first idx1 entry; each is 16 bytes
    std::vector<uint64_t> standardIndex;  // each ix## header, in file order
    uint64_t fileSize = 0;
};

// The whole file in memory.
std::vector<uint8_t> Build(const File& file, Layout* layout = nullptr);
// Writes the file to `path` (holes for big JUNK); false on an I/O error.
bool WriteFile(const File& file, const std::string& path, Layout* layout = nullptr);

// Little-endian field patching for corruption after Build.
void PutU16(std::vector<uint8_t>& bytes, uint64_t offset, uint16_t value);
void PutU32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value);
void PutU64(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value);
uint32_t GetU32(const std::vector<uint8_t>& bytes, uint64_t offset);

// The video chunks of the first video stream of an AVI file (a plain one,
// as the ffmpeg command line writes it), from its idx1, and that stream's
// headers: what a fixture rewrites.
struct VideoChunks {
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint32_t> flags;  // idx1 flags
    std::vector<uint8_t> format;  // the first strf
    uint32_t handler = 0;         // the first strh's fccHandler
    uint32_t rate = 0, scale = 0;
};
bool ReadVideoChunks(const std::string& path, VideoChunks* chunks);

}  // namespace avi_writer
