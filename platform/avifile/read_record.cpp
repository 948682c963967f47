// Remembers which stream and sample recent stream reads wrote into which
// buffers, and how many bytes, for the decompressor, which is handed a frame
// buffer without its byte count; and which stream's format was copied into
// which block, so that a decompressor can know the stream it decodes.
#include <mutex>

#include "avifile/avifile.h"

namespace avifile {
namespace {

// Enough for every buffer a player reads into (a frame buffer, a sound
// chunk, a few more for tools) without a search that costs anything.
constexpr int kRememberedBuffers = 16;
// A player reads one format per stream; tools may read a few more.
constexpr int kRememberedFormats = 16;

struct Record {
    const void* buffer = nullptr;
    ReadRecord read = {nullptr, -1, 0};
    unsigned long long sequence = 0;  // 0: unused
};

struct FormatRecord {
    const void* format = nullptr;
    PAVISTREAM stream = nullptr;
    unsigned long long sequence = 0;  // 0: unused
};

// One lock for both tables and for the last reference of every stream (see
// DropStreamReference).
std::mutex recordMutex;
Record records[kRememberedBuffers];
FormatRecord formats[kRememberedFormats];
unsigned long long nextSequence = 1;

// The slot already holding `address`, else the oldest (or an unused) one.
template <typename Slot, int N, typename Address>
Slot* SlotFor(Slot (&slots)[N], const void* address, Address address_of) {
    Slot* slot = &slots[0];
    for (Slot& r : slots) {
        if (r.sequence && address_of(r) == address) return &r;
        if (r.sequence < slot->sequence) slot = &r;
    }
    return slot;
}

}  // namespace

void RecordReadInto(const void* buffer, size_t bytes, PAVISTREAM stream, LONG sample) {
    if (!buffer) return;
    std::lock_guard<std::mutex> guard(recordMutex);
    Record* slot = SlotFor(records, buffer, [](const Record& r) { return r.buffer; });
    slot->buffer = buffer;
    slot->read = {stream, stream ? sample : -1, bytes};
    slot->sequence = nextSequence++;
}

void RecordReadInto(const void* buffer, size_t bytes) {
    RecordReadInto(buffer, bytes, nullptr, -1);
}

bool LastReadInto(const void* buffer, ReadRecord* record) {
    std::lock_guard<std::mutex> guard(recordMutex);
    for (const Record& r : records) {
        if (r.sequence && r.buffer == buffer) {
            if (record) *record = r.read;
            return true;
        }
    }
    return false;
}

bool LastReadInto(const void* buffer, size_t* bytes) {
    ReadRecord record;
    if (!LastReadInto(buffer, &record)) return false;
    if (bytes) *bytes = record.bytes;
    return true;
}

void RecordFormatInto(const void* format, PAVISTREAM stream) {
    if (!format) return;
    std::lock_guard<std::mutex> guard(recordMutex);
    FormatRecord* slot = SlotFor(formats, format, [](const FormatRecord& r) { return r.format; });
    slot->format = format;
    slot->stream = stream;
    slot->sequence = nextSequence++;
}

PAVISTREAM StreamOfFormat(const void* format) {
    std::lock_guard<std::mutex> guard(recordMutex);
    for (const FormatRecord& r : formats) {
        if (r.sequence && r.format == format) {
            // Alive: its last reference would have wiped it from this table
            // under the lock held here.
            if (r.stream) r.stream->AddRef();
            return r.stream;
        }
    }
    return nullptr;
}

bool DropStreamReference(PAVISTREAM stream, std::atomic<ULONG>& references, ULONG* left) {
    std::lock_guard<std::mutex> guard(recordMutex);
    ULONG remaining = --references;
    if (left) *left = remaining;
    if (remaining != 0) return false;
    for (Record& r : records) {
        if (r.read.stream == stream) r.read = {nullptr, -1, r.read.bytes};
    }
    for (FormatRecord& r : formats) {
        if (r.stream == stream) r = FormatRecord{};
    }
    return true;
}

LONG LargestSampleBytes(PAVISTREAM stream) {
    return stream ? stream->LargestSampleBytes() : 0;
}

bool PaletteAt(PAVISTREAM stream, LONG sample, uint32_t colours[256], int* serial) {
    return stream && stream->PaletteAt(sample, colours, serial);
}

}  // namespace avifile
