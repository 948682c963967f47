// Remembers how many bytes recent stream reads wrote into which buffers, for
// the decompressor, which is handed a frame buffer without its byte count.
#include <mutex>

#include "avifile/avifile.h"

namespace avifile {
namespace {

// Enough for every buffer a player reads into (a frame buffer, a sound
// chunk, a few more for tools) without a search that costs anything.
constexpr int kRememberedBuffers = 16;

struct Record {
    const void* buffer = nullptr;
    size_t bytes = 0;
    unsigned long long sequence = 0;  // 0: unused
};

std::mutex recordMutex;
Record records[kRememberedBuffers];
unsigned long long nextSequence = 1;

}  // namespace

void RecordReadInto(const void* buffer, size_t bytes) {
    if (!buffer) return;
    std::lock_guard<std::mutex> guard(recordMutex);
    Record* slot = &records[0];
    for (Record& r : records) {
        if (r.sequence && r.buffer == buffer) {
            slot = &r;
            break;
        }
        if (r.sequence < slot->sequence) slot = &r;  // the oldest (or an unused) slot
    }
    slot->buffer = buffer;
    slot->bytes = bytes;
    slot->sequence = nextSequence++;
}

bool LastReadInto(const void* buffer, size_t* bytes) {
    std::lock_guard<std::mutex> guard(recordMutex);
    for (const Record& r : records) {
        if (r.sequence && r.buffer == buffer) {
            if (bytes) *bytes = r.bytes;
            return true;
        }
    }
    return false;
}

LONG LargestSampleBytes(PAVISTREAM stream) {
    return stream ? stream->LargestSampleBytes() : 0;
}

}  // namespace avifile
