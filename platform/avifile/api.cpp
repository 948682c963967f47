// The AVIFile entry points and the file reader's stream object: a view of
// one stream's chunks through the parsed file's index (see avifile.h for the
// semantics).
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "avifile/decoded_audio.h"
#include "avifile/avifile.h"
#include "avifile/riff.h"
#include "support/fault.h"
#include "support/trace.h"

namespace avifile {
namespace {

// Opens one stream of an AVI file and serves its header, format, samples and key positions through
// C entry points. AVIFileInit must come first: AVIStreamOpenFromFileA checks the count it raises,
// then parses the file and picks a stream by type and number. The later calls log, reject a null
// handle and forward to the stream object, which maps sample numbers to index entries and reads
// the bytes from the shared parsed file. Reads into a buffer and format copies are also recorded
// by address, so other code can ask which stream filled a block. AVIStreamRelease ends the
// handle's life.
constexpr const char* kChannel = "avifile";

// The names must match the strings the entry points pass to support::FaultCheck. A nonzero code
// from that check is returned in place of the real work.
const support::FaultCall kFaultCalls[] = {
    {"AVIStreamOpenFromFileA", AVIERR_FILEOPEN},
    {"AVIStreamReadFormat", AVIERR_ERROR},
    {"AVIStreamInfoA", AVIERR_ERROR},
    {"AVIStreamRead", AVIERR_FILEREAD},
};
const support::FaultRegistration faultRegistration(kFaultCalls);

// Guards initCount, which the init, exit and open calls may touch from different threads.
std::mutex initMutex;
int initCount = 0;

// Immutable after construction apart from the reference count. Samples are numbered from the
// header's start by callers and from 0 internally; Position and SampleAt convert between the two.
class ChunkStream : public IAVIStream {
public:
    // data_ refers into the streams of the object file_ points to, so file_ has to be declared,
    // and thus initialised, first. The initialiser reads the member, since the parameter of the
    // same name has just been moved from.
    ChunkStream(std::shared_ptr<RiffFile> file, size_t stream)
        : file_(std::move(file)), data_(file_->streams[stream]) {}

    ULONG AddRef() override { return ++references_; }
    // The stream is wiped from the read and format records before it is deleted, so a lookup
    // cannot return a pointer to freed memory. The count is returned from a local because the
    // object may be gone by then.
    ULONG Release() override {
        ULONG left = 0;
        if (DropStreamReference(this, references_, &left)) delete this;
        return left;
    }

    // Builds the whole record locally and copies a prefix of it, so a caller with a shorter
    // structure gets the leading fields and nothing is written past infoSize. A size of 0 copies
    // nothing and succeeds.
    HRESULT Info(AVISTREAMINFOA* info, LONG infoSize) override {
        if (!info || infoSize < 0) return AVIERR_BADPARAM;
        const StreamHeader& h = data_.header;
        AVISTREAMINFOA full = {};
        full.fccType = h.fccType;
        full.fccHandler = h.fccHandler;
        full.dwFlags = h.flags;
        full.wPriority = h.priority;
        full.wLanguage = h.language;
        full.dwScale = h.scale;
        full.dwRate = h.rate;
        full.dwStart = h.start;
        full.dwLength = DWORD(data_.length);
        full.dwInitialFrames = h.initialFrames;
        full.dwSuggestedBufferSize = h.suggestedBufferSize;
        full.dwQuality = h.quality;
        full.dwSampleSize = h.sampleSize;
        full.rcFrame = {h.frame[0], h.frame[1], h.frame[2], h.frame[3]};
        // At most one byte less than the array is copied; the record was zeroed, so the name stays
        // terminated even when it is cut.
        size_t name = std::min(data_.name.size(), sizeof full.szName - 1);
        memcpy(full.szName, data_.name.data(), name);
        memcpy(info, &full, std::min<size_t>(size_t(infoSize), sizeof full));
        return AVIERR_OK;
    }

    // With a block, *formatSize is the capacity on entry and the copied count on return. A short
    // block gets a truncated format and still AVIERR_OK, so a caller wanting all of it asks for
    // the size first.
    HRESULT ReadFormat(LONG position, void* format, LONG* formatSize) override {
        if (!formatSize) return AVIERR_BADPARAM;
        if (!format) {
            *formatSize = LONG(data_.format.size());
            return AVIERR_OK;
        }
        if (*formatSize < 0) return AVIERR_BADPARAM;
        size_t n = std::min<size_t>(size_t(*formatSize), data_.format.size());
        if (n) memcpy(format, data_.format.data(), n);
        *formatSize = LONG(n);
        if (!data_.paletteChanges.empty()) WriteColourTable(position, static_cast<uint8_t*>(format), n);
        return AVIERR_OK;
    }

    // The sample is not range-checked here: one before the start becomes a negative position,
    // which precedes every change.
    bool PaletteAt(LONG sample, uint32_t colours[256], int* serial) override {
        if (data_.paletteChanges.empty()) return false;
        uint32_t applied = PaletteOf(data_, Position(sample), colours);
        if (serial) *serial = int(applied);
        return true;
    }

    // Validates the start, then hands over to one of two layouts. Both counts are zeroed first, so
    // the failure paths below need to set them only where they report a needed size. Every failed
    // or empty read into a buffer is recorded with 0 bytes, which replaces what an earlier read
    // left on record for that address.
    HRESULT Read(LONG start, LONG samples, void* buffer, LONG bufferSize, LONG* bytesRead,
                 LONG* samplesRead) override {
        if (bytesRead) *bytesRead = 0;
        if (samplesRead) *samplesRead = 0;
        if ((buffer && bufferSize < 0) || start < LONG(data_.header.start)) {
            RecordReadInto(buffer, 0, this, start);
            return AVIERR_BADPARAM;
        }
        // Widened before subtracting, so a large start combined with a negative header start
        // cannot overflow. With a header start of 10, start 12 becomes position 2.
        int64_t position = int64_t(start) - int64_t(data_.header.start);
        if (position >= data_.length) {
            RecordReadInto(buffer, 0, this, start);
            return AVIERR_OK;
        }
        // A nonzero sampleBytes means samples are cut from the byte stream across chunks; zero
        // means one index entry per sample.
        return data_.sampleBytes ? ReadSamples(position, samples, buffer, bufferSize, bytesRead, samplesRead)
                                 : ReadChunk(position, buffer, bufferSize, bytesRead, samplesRead);
    }

    LONG Start() override { return LONG(data_.header.start); }
    LONG Length() override { return data_.length; }
    LONG LargestSampleBytes() override { return LONG(data_.largestChunk); }

    // Works on zero-based positions and adds the start back on return. With start 10 and length 5,
    // a backward search from 20 gives 10, is clamped to 4 and reports sample 14 if any sample will
    // do.
    LONG FindSample(LONG position, LONG flags) override {
        const LONG start = Start();
        const LONG length = data_.length;
        if (length <= 0) return -1;
        const bool backward = (flags & FIND_DIR) == FIND_PREV;
        if ((flags & FIND_DIR) != FIND_PREV && (flags & FIND_DIR) != FIND_NEXT) return -1;
        int64_t at = int64_t(position) - start;
        // A search backward from past the end begins at the last sample, one
        // forward from before the start at the first.
        if (backward) {
            if (at < 0) return -1;
            at = std::min<int64_t>(at, length - 1);
        } else {
            if (at >= length) return -1;
            at = std::max<int64_t>(at, 0);
        }
        const bool keyOnly = (flags & FIND_TYPE) == FIND_KEY;
        // Fixed-size samples are all key samples (only sound is stored so).
        if (!keyOnly || data_.sampleBytes) return LONG(at + start);
        const std::vector<IndexEntry>& index = data_.index;
        // The index is walked one entry at a time, so the cost grows with the distance to the
        // nearest key frame. The position itself is tested first.
        for (int64_t i = at; i >= 0 && i < length; i += backward ? -1 : 1)
            if (index[size_t(i)].key) return LONG(i + start);
        return -1;
    }

private:
    // Private, so the object can be destroyed only through Release.
    ~ChunkStream() override = default;

    // A sample number as an index position; before the first sample, before every change.
    int64_t Position(LONG sample) const { return int64_t(sample) - int64_t(data_.header.start); }

    // The colour table of the first `bytes` bytes of a copied format, with
    // the palette of the sample at `position`: every entry the stored table
    // holds, whatever its header declares.
    void WriteColourTable(LONG position, uint8_t* format, size_t bytes) const {
        // 40 bytes is the size of a BITMAPINFOHEADER; with less than that copied there is no
        // colour table to patch.
        if (bytes < 40 || data_.format.size() < 40) return;
        // The header's own size field, little-endian, gives the table's offset. It is taken from
        // the stored format, not from the caller's block.
        uint32_t tableOffset = uint32_t(data_.format[0]) | uint32_t(data_.format[1]) << 8 |
                               uint32_t(data_.format[2]) << 16 | uint32_t(data_.format[3]) << 24;
        if (tableOffset < 40 || tableOffset >= bytes) return;
        uint32_t colours[256];
        PaletteOf(data_, Position(position), colours);
        // Bounded by the bytes actually copied, so a truncated block is not overrun. A 48-byte
        // copy with the table at 40 has room for 2 entries; 1064 bytes hold all 256.
        size_t entries = std::min<size_t>((bytes - tableOffset) / 4, 256);
        for (size_t i = 0; i < entries; i++) {
            uint8_t* q = format + tableOffset + 4 * i;  // RGBQUAD: blue, green, red, reserved
            uint32_t c = colours[i];
            // Alpha 0 marks an entry that PaletteOf did not fill, as set entries carry alpha 0xFF.
            if (!(c & 0xFF000000u)) continue;  // not in the table nor changed: as stored
            q[0] = uint8_t(c);
            q[1] = uint8_t(c >> 8);
            q[2] = uint8_t(c >> 16);
        }
    }

    // Inverse of Position, used so that the read records hold the sample number the caller passed.
    LONG SampleAt(int64_t position) const { return LONG(position + int64_t(data_.header.start)); }

    // Reads one whole chunk as one sample. Read has already checked that position lies inside the
    // index and that bufferSize is not negative when there is a buffer, which the unsigned
    // comparison below relies on.
    HRESULT ReadChunk(int64_t position, void* buffer, LONG bufferSize, LONG* bytesRead, LONG* samplesRead) {
        const IndexEntry& e = data_.index[size_t(position)];
        // Set before the size check, so a caller whose buffer is too small learns how much it
        // needs while the sample count stays 0.
        if (bytesRead) *bytesRead = LONG(e.size);
        if (!buffer) {
            if (samplesRead) *samplesRead = 1;
            return AVIERR_OK;
        }
        if (uint64_t(bufferSize) < e.size) {
            RecordReadInto(buffer, 0, this, SampleAt(position));
            WARN(kChannel, "sample %lld: %u bytes, buffer of %d", (long long)position, unsigned(e.size),
                 bufferSize);
            return AVIERR_BUFFERTOOSMALL;
        }
        if (!file_->ReadAt(e.Offset(), buffer, e.size)) {
            // The size reported above is withdrawn, because nothing usable was delivered.
            if (bytesRead) *bytesRead = 0;
            RecordReadInto(buffer, 0, this, SampleAt(position));
            WARN(kChannel, "sample %lld: read failed", (long long)position);
            return AVIERR_FILEREAD;
        }
        if (samplesRead) *samplesRead = 1;
        RecordReadInto(buffer, e.size, this, SampleAt(position));
        return AVIERR_OK;
    }

    // Samples of sampleBytes each, laid end to end across the chunks.
    HRESULT ReadSamples(int64_t position, LONG samples, void* buffer, LONG bufferSize, LONG* bytesRead,
                        LONG* samplesRead) {
        const uint64_t sampleBytes = data_.sampleBytes;
        // 64-bit arithmetic, since position times sample size can exceed 32 bits in a long stream.
        const uint64_t first = uint64_t(position) * sampleBytes;
        const std::vector<IndexEntry>& index = data_.index;
        // The last chunk that starts at or before `first` (zero-sized ones are stepped over below).
        size_t chunk =
            size_t(std::upper_bound(index.begin(), index.end(), first,
                                    [](uint64_t b, const IndexEntry& e) { return b < e.StartByte(); }) -
                   index.begin()) -
            1;
        int64_t count = samples;
        if (samples < 0) {
            uint64_t left = index[chunk].StartByte() + index[chunk].size - first;
            // At least one sample is asked for even when the chunk's remainder is shorter than
            // that. With 2 bytes left of a 4-byte sample the division gives 0, and the read then
            // crosses into the next chunk.
            count = std::max<int64_t>(1, int64_t(left / sampleBytes));
        }
        // Cuts the request at the end of the stream. A request for 0 samples stays 0 and succeeds
        // with 0 bytes.
        count = std::min<int64_t>(count, data_.length - position);
        if (buffer) {
            // Whole samples only: a 10-byte buffer takes two 4-byte samples and its last 2 bytes
            // are left alone.
            int64_t fit = int64_t(uint64_t(bufferSize) / sampleBytes);
            if (fit == 0 && count > 0) {
                // Reports the size of a single sample, the smallest buffer that would let the call
                // make progress.
                if (bytesRead) *bytesRead = LONG(sampleBytes);
                RecordReadInto(buffer, 0, this, SampleAt(position));
                WARN(kChannel, "samples of %u bytes, buffer of %d", unsigned(sampleBytes), bufferSize);
                return AVIERR_BUFFERTOOSMALL;
            }
            count = std::min(count, fit);
        }
        uint64_t bytes = uint64_t(count) * sampleBytes;
        if (buffer) {
            uint8_t* out = static_cast<uint8_t*>(buffer);
            uint64_t at = first, left = bytes;
            for (size_t i = chunk; left > 0 && i < index.size(); i++) {
                const IndexEntry& e = index[i];
                uint64_t end = e.StartByte() + e.size;
                // Skips chunks that end at or before the wanted byte, which covers empty ones and
                // keeps the subtraction below from wrapping.
                if (end <= at) continue;
                uint64_t skip = at - e.StartByte();
                size_t take = size_t(std::min<uint64_t>(left, e.size - skip));
                // A failure here may leave earlier chunks' bytes in the buffer, yet the read is
                // recorded with 0 bytes and the caller's counts remain 0.
                if (!file_->ReadAt(e.Offset() + skip, out, take)) {
                    RecordReadInto(buffer, 0, this, SampleAt(position));
                    WARN(kChannel, "samples from %lld: read failed", (long long)position);
                    return AVIERR_FILEREAD;
                }
                out += take;
                at += take;
                left -= take;
            }
            RecordReadInto(buffer, size_t(bytes), this, SampleAt(position));
        }
        if (bytesRead) *bytesRead = LONG(bytes);
        if (samplesRead) *samplesRead = LONG(count);
        return AVIERR_OK;
    }

    std::shared_ptr<RiffFile> file_;
    const StreamData& data_;
    std::atomic<ULONG> references_{1};
};

char FccChar(DWORD fcc, int i) {
    char c = char(fcc >> (8 * i));
    return c >= 32 && c < 127 ? c : '?';
}

}  // namespace
}  // namespace avifile

using namespace avifile;

extern "C" {

void WINAPI AVIFileInit(void) {
    std::lock_guard<std::mutex> guard(initMutex);
    initCount++;
    TRACE(kChannel, "AVIFileInit() count %d", initCount);
}

void WINAPI AVIFileExit(void) {
    std::lock_guard<std::mutex> guard(initMutex);
    // Surplus exits are ignored rather than taking the count below 0, so the next AVIFileInit
    // still brings it to 1.
    if (initCount > 0) initCount--;
    TRACE(kChannel, "AVIFileExit() count %d", initCount);
}

// The result pointer is cleared before any check that can fail, so a caller never sees a stale
// handle after an error. On success the caller owns the returned stream and gives it back with
// AVIStreamRelease.
HRESULT WINAPI AVIStreamOpenFromFileA(PAVISTREAM* stream, LPCSTR fileName, DWORD fccType, LONG streamNumber,
                                      UINT mode, CLSID* handlerClass) {
    TRACE(kChannel, "AVIStreamOpenFromFileA(%p, \"%s\", %c%c%c%c, %d, 0x%x, %p)", (void*)stream,
          fileName ? fileName : "(null)", FccChar(fccType, 0), FccChar(fccType, 1), FccChar(fccType, 2),
          FccChar(fccType, 3), streamNumber, mode, (void*)handlerClass);
    if (!stream) return AVIERR_BADPARAM;
    *stream = nullptr;
    if (LONG code = support::FaultCheck("AVIStreamOpenFromFileA")) return code;
    {
        // The lock covers just the count check and is dropped before the file is parsed, so a slow
        // open does not hold up other threads.
        std::lock_guard<std::mutex> guard(initMutex);
        if (initCount == 0) {
            WARN(kChannel, "AVIStreamOpenFromFileA before AVIFileInit");
            return AVIERR_ERROR;
        }
    }
    if (!fileName || streamNumber < 0) return AVIERR_BADPARAM;
    if (mode != OF_READ) {
        WARN(kChannel, "mode 0x%x: the library only reads", mode);
        return AVIERR_READONLY;
    }
    std::shared_ptr<RiffFile> file;
    HRESULT result = RiffFile::Open(fileName, &file);
    if (result != AVIERR_OK) return result;
    LONG seen = 0;
    for (size_t i = 0; i < file->streams.size(); i++) {
        const StreamData& s = file->streams[i];
        // Streams without a header or of another type do not use up a number. With streams vids,
        // auds, auds, asking for auds number 1 selects the third.
        if (!s.hasHeader || (fccType != 0 && s.header.fccType != fccType)) continue;
        if (seen++ != streamNumber) continue;
        // Checked after the stream has been counted, so a broken stream keeps its number and the
        // ones behind it are not renumbered.
        if (s.broken) {
            WARN(kChannel, "stream %zu: %s", i, s.broken);
            return AVIERR_BADFORMAT;
        }
        *stream = new ChunkStream(file, i);
        // Compressed sound is handed out decompressed, as the installed
        // audio decompressors did.
        if (IAVIStream* decoded = OpenDecodedAudio(file, i, *stream)) *stream = decoded;
        TRACE(kChannel, "stream %zu: %d samples from %d, %zu chunks, largest %u bytes -> %p", i, s.length,
              LONG(s.header.start), s.index.size(), s.largestChunk, (void*)*stream);
        return AVIERR_OK;
    }
    WARN(kChannel, "no stream %d of that type", streamNumber);
    return AVIERR_NODATA;
}

HRESULT WINAPI AVIStreamReadFormat(PAVISTREAM stream, LONG position, LPVOID format, LONG* formatSize) {
    TRACE(kChannel, "AVIStreamReadFormat(%p, %d, %p, %d)", (void*)stream, position, format,
          formatSize ? *formatSize : -1);
    if (!stream) return AVIERR_BADHANDLE;
    if (LONG code = support::FaultCheck("AVIStreamReadFormat")) {
        // Forgets what the block was recorded as holding, since this call put no format there.
        RecordFormatInto(format, nullptr);
        return code;
    }
    HRESULT result = stream->ReadFormat(position, format, formatSize);
    // Only a block that holds what the stream gave is the stream's format.
    RecordFormatInto(format, result == AVIERR_OK ? stream : nullptr);
    return result;
}

// Rejects flag bits and search types that the streams do not handle before forwarding; the
// direction bits are left for the stream's own FindSample to check.
LONG WINAPI AVIStreamFindSample(PAVISTREAM stream, LONG position, LONG flags) {
    TRACE(kChannel, "AVIStreamFindSample(%p, %d, %#x)", (void*)stream, position, unsigned(flags));
    if (!stream) return -1;
    if (flags & ~(FIND_DIR | FIND_TYPE)) {
        WARN(kChannel, "AVIStreamFindSample: flags %#x are not supported", unsigned(flags));
        return -1;
    }
    LONG type = flags & FIND_TYPE;
    if (type != FIND_KEY && type != FIND_ANY) {
        WARN(kChannel, "AVIStreamFindSample: search type %#x is not supported", unsigned(type));
        return -1;
    }
    return stream->FindSample(position, flags);
}

HRESULT WINAPI AVIStreamInfoA(PAVISTREAM stream, LPAVISTREAMINFOA info, LONG infoSize) {
    TRACE(kChannel, "AVIStreamInfoA(%p, %p, %d)", (void*)stream, (void*)info, infoSize);
    if (!stream) return AVIERR_BADHANDLE;
    if (LONG code = support::FaultCheck("AVIStreamInfoA")) return code;
    return stream->Info(info, infoSize);
}

// A null stream gives -1, which an empty stream's length of 0 cannot be confused with.
LONG WINAPI AVIStreamLength(PAVISTREAM stream) {
    TRACE(kChannel, "AVIStreamLength(%p)", (void*)stream);
    return stream ? stream->Length() : -1;
}

LONG WINAPI AVIStreamStart(PAVISTREAM stream) {
    TRACE(kChannel, "AVIStreamStart(%p)", (void*)stream);
    return stream ? stream->Start() : -1;
}

HRESULT WINAPI AVIStreamRead(PAVISTREAM stream, LONG start, LONG samples, LPVOID buffer, LONG bufferSize,
                             LONG* bytesRead, LONG* samplesRead) {
    TRACE(kChannel, "AVIStreamRead(%p, %d, %d, %p, %d)", (void*)stream, start, samples, buffer, bufferSize);
    // Cleared ahead of the handle and fault checks, so the counts are defined on every return
    // path.
    if (bytesRead) *bytesRead = 0;
    if (samplesRead) *samplesRead = 0;
    if (!stream) return AVIERR_BADHANDLE;
    if (LONG code = support::FaultCheck("AVIStreamRead")) {
        RecordReadInto(buffer, 0, stream, start);
        return code;
    }
    return stream->Read(start, samples, buffer, bufferSize, bytesRead, samplesRead);
}

// The handle must not be used afterwards unless the caller holds another reference, as this may
// destroy the stream. The return value is the references left, 0 for a null handle.
ULONG WINAPI AVIStreamRelease(PAVISTREAM stream) {
    TRACE(kChannel, "AVIStreamRelease(%p)", (void*)stream);
    return stream ? stream->Release() : 0;
}

}  // extern "C"
