// The decompressed audio stream (see decoded_audio.h): a map of the source's
// packets made at open, and one decoder of the audio compression manager
// that runs forward through them.
#include "avifile/decoded_audio.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <mmsystem.h>

#include "acm/acm.h"
#include "avifile/riff.h"
#include "support/trace.h"

namespace avifile {
namespace {

constexpr const char* kChannel = "avifile";

// A packet larger than this is broken: no codec of an AVI file needs more.
constexpr size_t kMaxPacketBytes = 16 << 20;
// The scan reads the stream in pieces of at most this size.
constexpr size_t kScanPieceBytes = 64 << 10;
// What one packet may decode to, in samples per channel: a packet claiming
// more is cut to this (AC-3 gives 1536, MP3 1152, a 64 KiB ADPCM block 131,000).
constexpr int64_t kMaxPacketSamples = 1 << 18;
// A jump decodes the decoder's pre-roll before the wanted packet, from a
// packet that is an entry. libavcodec's MPEG audio decoder, started in the
// middle, can take many frames to find its data again, so a jump starts at a
// frame that borrows nothing from the bit reservoir, but never more than
// this many packets before the wanted one.
constexpr size_t kMaxPrerollPackets = 256;
// A read that starts at most this many packets past the decoder's position
// decodes forward rather than jumping back by the pre-roll.
constexpr size_t kForwardSlack = 2;

struct Packet {
    uint64_t byteStart;  // in the stream's bytes, the chunks laid end to end
    uint32_t size : 31;  // at most kMaxPacketBytes
    uint32_t entry : 1;  // decoding can start here: the packet needs none before it for its data
    uint32_t pcmStart;   // the packet's first PCM sample, from the stream's start
};

class DecodedStream : public IAVIStream {
public:
    DecodedStream(std::shared_ptr<RiffFile> file, size_t index, IAVIStream* source,
                  std::unique_ptr<acm::Decoder> decoder)
        : file_(std::move(file)),
          data_(file_->streams[index]),
          source_(source),
          decoder_(std::move(decoder)) {}

    // Everything about the stream that can fail at open: the chunk layout,
    // the packet map. False when the stream can't be decoded.
    bool Open() {
        format_ = decoder_->Output();
        channels_ = format_.nChannels;
        rate_ = format_.nSamplesPerSec;

        chunkStarts_.reserve(data_.index.size() + 1);
        uint64_t bytes = 0;
        for (const IndexEntry& e : data_.index) {
            chunkStarts_.push_back(bytes);
            bytes += e.size;
        }
        chunkStarts_.push_back(bytes);
        streamBytes_ = bytes;

        bool mapped = false;
        switch (decoder_->GetFraming()) {
            case acm::Framing::parsed:
                mapped = MapByParser();
                break;
            case acm::Framing::chunks:
                mapped = MapByChunks();
                break;
            case acm::Framing::blocks:
                mapped = MapByBlocks();
                break;
        }
        if (!mapped) return false;
        // The scan left the decoder as the stream's end had it; reads begin
        // with a decoder as fresh as the one a whole decode from the start
        // would use.
        if (!decoder_->Restart()) return false;
        for (const Packet& p : packets_)
            largestPacketSamples_ =
                std::max<int64_t>(largestPacketSamples_, PacketSamples(&p - packets_.data()));
        carryStart_ = 0;
        return true;
    }

    IAVIStream* Source() const { return source_; }
    unsigned Channels() const { return channels_; }
    DWORD Rate() const { return rate_; }
    DecodeCounts Counts() {
        std::lock_guard<std::mutex> guard(mutex_);
        return {packets_.size(), decodedPackets_};
    }

    // Lets go of the source without releasing it: it is the caller's again.
    void GiveBackSource() { source_ = nullptr; }

    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        ULONG left = 0;
        if (DropStreamReference(this, references_, &left)) delete this;
        return left;
    }

    HRESULT Info(AVISTREAMINFOA* info, LONG infoSize) override {
        if (!info || infoSize < 0) return AVIERR_BADPARAM;
        AVISTREAMINFOA full = {};
        HRESULT result = source_->Info(&full, sizeof full);
        if (result != AVIERR_OK) return result;
        full.dwScale = 1;
        full.dwRate = rate_;
        full.dwStart = DWORD(Start());
        full.dwLength = DWORD(Length());
        full.dwInitialFrames = DWORD(ToPcm(data_.header.initialFrames));
        full.dwSampleSize = format_.nBlockAlign;
        full.dwSuggestedBufferSize = DWORD(largestPacketSamples_ * format_.nBlockAlign);
        memcpy(info, &full, std::min<size_t>(size_t(infoSize), sizeof full));
        return AVIERR_OK;
    }

    HRESULT ReadFormat(LONG position, void* format, LONG* formatSize) override {
        if (!formatSize) return AVIERR_BADPARAM;
        if (!format) {
            *formatSize = LONG(sizeof format_);
            return AVIERR_OK;
        }
        if (*formatSize < 0) return AVIERR_BADPARAM;
        size_t n = std::min<size_t>(size_t(*formatSize), sizeof format_);
        memcpy(format, &format_, n);
        *formatSize = LONG(n);
        return AVIERR_OK;
    }

    HRESULT Read(LONG start, LONG samples, void* buffer, LONG bufferSize, LONG* bytesRead,
                 LONG* samplesRead) override {
        if (bytesRead) *bytesRead = 0;
        if (samplesRead) *samplesRead = 0;
        if ((buffer && bufferSize < 0) || start < Start()) {
            RecordReadInto(buffer, 0, this, start);
            return AVIERR_BADPARAM;
        }
        const int64_t position = int64_t(start) - Start();
        if (position >= Length()) {
            RecordReadInto(buffer, 0, this, start);
            return AVIERR_OK;
        }
        const LONG block = format_.nBlockAlign;
        int64_t count = samples;
        if (samples < 0) {
            // "As convenient": the rest of the packet that holds the start.
            size_t k = PacketAt(position);
            count = std::max<int64_t>(1, int64_t(packets_[k].pcmStart) + PacketSamples(k) - position);
        }
        count = std::min<int64_t>(count, Length() - position);
        if (buffer) {
            int64_t fit = bufferSize / block;
            if (fit == 0 && count > 0) {
                if (bytesRead) *bytesRead = block;
                RecordReadInto(buffer, 0, this, start);
                WARN(kChannel, "decoded samples of %d bytes, buffer of %d", block, bufferSize);
                return AVIERR_BUFFERTOOSMALL;
            }
            count = std::min(count, fit);
            std::lock_guard<std::mutex> guard(mutex_);
            HRESULT result = Decode(position, count, static_cast<int16_t*>(buffer));
            if (result != AVIERR_OK) {
                RecordReadInto(buffer, 0, this, start);
                return result;
            }
            RecordReadInto(buffer, size_t(count) * block, this, start);
        }
        if (bytesRead) *bytesRead = LONG(count * block);
        if (samplesRead) *samplesRead = LONG(count);
        return AVIERR_OK;
    }

    LONG Start() override { return LONG(std::min<int64_t>(ToPcm(data_.header.start), INT32_MAX)); }
    // Sample numbers stop at the largest LONG: a stream that starts late is
    // cut there, as the file's own streams are.
    LONG Length() override { return LONG(std::min<int64_t>(pcmLength_, int64_t(INT32_MAX) - Start())); }
    LONG LargestSampleBytes() override { return LONG(largestPacketSamples_ * format_.nBlockAlign); }
    // Every decoded sample is a key sample: a search finds the nearest one in
    // its direction.
    LONG FindSample(LONG position, LONG flags) override {
        const int64_t start = Start(), end = start + Length();
        if (end == start) return -1;
        if ((flags & FIND_DIR) == FIND_PREV)
            return position < start ? -1 : LONG(std::min<int64_t>(position, end - 1));
        if ((flags & FIND_DIR) == FIND_NEXT)
            return position >= end ? -1 : LONG(std::max<int64_t>(position, start));
        return -1;
    }

private:
    ~DecodedStream() override {
        if (source_) source_->Release();
    }

    // A figure in the source's time base (dwScale / dwRate seconds), in PCM
    // samples, at most the largest LONG.
    int64_t ToPcm(DWORD value) const {
        const StreamHeader& h = data_.header;
        if (h.scale == 0 || h.rate == 0) return 0;
        unsigned __int128 samples = (unsigned __int128)value * h.scale * rate_ / h.rate;
        return samples > INT32_MAX ? INT32_MAX : int64_t(samples);
    }

    // The stored stream's sample number (from its start) that holds byte
    // `byte` of its data: the chunk's number when a chunk is one sample.
    DWORD SourcePosition(uint64_t byte) const {
        if (data_.sampleBytes) return DWORD(std::min<uint64_t>(byte / data_.sampleBytes, UINT32_MAX));
        size_t c =
            size_t(std::upper_bound(chunkStarts_.begin(), chunkStarts_.end(), byte) - chunkStarts_.begin()) -
            1;
        return DWORD(std::min<size_t>(c, UINT32_MAX));
    }

    int64_t PacketSamples(size_t k) const {
        uint32_t end = k + 1 < packets_.size() ? packets_[k + 1].pcmStart : uint32_t(pcmLength_);
        return int64_t(end) - packets_[k].pcmStart;
    }

    // The packet that holds PCM sample `position` (which is below the length).
    size_t PacketAt(int64_t position) const {
        auto after = std::upper_bound(packets_.begin(), packets_.end(), position,
                                      [](int64_t p, const Packet& e) { return p < int64_t(e.pcmStart); });
        return size_t(after - packets_.begin()) - 1;
    }

    // Adds a packet of `samples` samples per channel at the source's rate
    // `sampleRate`; false when the stream's length is used up.
    bool AddPacket(uint64_t byteStart, size_t size, int64_t samples, int sampleRate, bool entry = true) {
        if (size == 0 || samples <= 0) return true;
        if (size > kMaxPacketBytes) return false;
        samples = std::min(samples, kMaxPacketSamples);
        // A frame at another rate than the format's takes its own time.
        if (sampleRate > 0 && DWORD(sampleRate) != rate_) samples = samples * rate_ / DWORD(sampleRate);
        if (samples <= 0) return true;
        if (pcmLength_ + samples > INT32_MAX) return false;
        packets_.push_back({byteStart, uint32_t(size), entry ? 1u : 0u, uint32_t(pcmLength_)});
        pcmLength_ += samples;
        return true;
    }

    bool MapByParser() {
        std::vector<uint8_t> piece(kScanPieceBytes + acm::kPacketPadding);
        auto found = [this](const acm::ParsedPacket& p) { return AddParsed(p); };
        for (size_t c = 0; c < data_.index.size(); c++) {
            const IndexEntry& e = data_.index[c];
            for (uint64_t done = 0; done < e.size;) {
                size_t take = size_t(std::min<uint64_t>(kScanPieceBytes, e.size - done));
                if (!file_->ReadAt(e.Offset() + done, piece.data(), take)) {
                    WARN(kChannel, "decoded audio: chunk %zu can't be read", c);
                    return false;
                }
                memset(piece.data() + take, 0, acm::kPacketPadding);
                done += take;
                if (!decoder_->Parse(piece.data(), take, found)) return false;
            }
        }
        if (!decoder_->Parse(nullptr, 0, found)) return false;
        return !packets_.empty();
    }

    bool AddParsed(const acm::ParsedPacket& p) {
        // A frame the parser could not find (a chunk lost or broken) would
        // move every later one early: when the sound so far falls behind the
        // stored stream's own time for this frame by more than half a frame,
        // the previous packet is stretched to it, which plays as silence.
        // Less than that is the jitter of frames against byte positions; a
        // gap longer than a packet may be is a header that is wrong, not a
        // loss, and is left alone.
        int64_t gap = ToPcm(SourcePosition(p.byteStart)) - pcmLength_;
        if (!packets_.empty() && gap > p.samples / 2 && gap <= kMaxPacketSamples) pcmLength_ += gap;
        return AddPacket(p.byteStart, p.size, p.samples, p.sampleRate, p.entry);
    }

    // Packets of whole blocks laid over the stream's bytes; the last may be short.
    bool MapByBlocks() {
        const size_t packet = decoder_->BlockPacketBytes();
        bool ok = true;
        int64_t fullSamples = decoder_->SamplesOfSize(packet);
        for (uint64_t at = 0; ok && at < streamBytes_; at += packet) {
            size_t size = size_t(std::min<uint64_t>(packet, streamBytes_ - at));
            int64_t samples = size == packet ? fullSamples : decoder_->SamplesOfSize(size);
            if (samples <= 0) {
                std::vector<uint8_t> bytes(size + acm::kPacketPadding);
                if (!ReadStreamBytes(at, size, bytes.data())) {
                    ok = false;
                    break;
                }
                samples = decoder_->CountByDecoding(bytes.data(), size);
            }
            ok = AddPacket(at, size, samples, 0);
        }
        return ok && !packets_.empty();
    }

    // One packet per chunk, for streams stored a frame to a chunk. A packet
    // whose bytes don't tell its length has the length of the first one
    // that decoded: such codecs' frames all have one length.
    bool MapByChunks() {
        int64_t frameSamples = 0;
        std::vector<uint8_t> bytes;
        for (size_t c = 0; c < data_.index.size(); c++) {
            const IndexEntry& e = data_.index[c];
            if (e.size == 0) continue;
            if (e.size > kMaxPacketBytes) return false;
            int64_t samples = decoder_->SamplesOfSize(e.size);
            if (samples <= 0 && frameSamples <= 0) {
                bytes.resize(e.size + acm::kPacketPadding);
                if (!file_->ReadAt(e.Offset(), bytes.data(), e.size)) return false;
                frameSamples = decoder_->CountByDecoding(bytes.data(), e.size);
                samples = frameSamples;
            }
            if (samples <= 0) samples = frameSamples;
            // A chunk is one sample of the stored stream: each packet begins
            // at its chunk's time, however long the packets before it were.
            int64_t gap = ToPcm(DWORD(c)) - pcmLength_;
            if (!packets_.empty() && gap > 0 && gap <= kMaxPacketSamples) pcmLength_ += gap;
            if (!AddPacket(chunkStarts_[c], e.size, samples, 0)) return false;
        }
        return !packets_.empty();
    }

    // Copies the stream's bytes [at, at + size) out of its chunks.
    bool ReadStreamBytes(uint64_t at, size_t size, uint8_t* out) const {
        size_t c =
            size_t(std::upper_bound(chunkStarts_.begin(), chunkStarts_.end(), at) - chunkStarts_.begin()) - 1;
        while (size > 0 && c < data_.index.size()) {
            const IndexEntry& e = data_.index[c];
            uint64_t skip = at - chunkStarts_[c];
            size_t take = size_t(std::min<uint64_t>(size, e.size - skip));
            if (take > 0 && !file_->ReadAt(e.Offset() + skip, out, take)) return false;
            out += take;
            at += take;
            size -= take;
            c++;
        }
        return size == 0;
    }

    // Fills `out` with `count` samples from `position`, decoding as needed.
    HRESULT Decode(int64_t position, int64_t count, int16_t* out) {
        const int64_t end = position + count;
        const int64_t carryEnd = carryStart_ + int64_t(carry_.size() / channels_);
        if (!decoderValid_ || position < carryStart_ || position > carryEnd) {
            size_t k = PacketAt(position);
            if ((!decoderValid_ || position < carryStart_ || k > nextPacket_ + kForwardSlack) &&
                !Seek(PrerollStart(k))) {
                WARN(kChannel, "decoded audio: no decoder for a read from %lld", (long long)position);
                return AVIERR_MEMORY;
            }
        }
        while (carryStart_ + int64_t(carry_.size() / channels_) < end) {
            if (nextPacket_ >= packets_.size()) break;  // cannot happen: the map covers the length
            if (!DecodeNextPacket()) {
                decoderValid_ = false;
                WARN(kChannel, "decoded audio: packet %zu can't be read", nextPacket_);
                return AVIERR_FILEREAD;
            }
            // Only what this read and a read of the same place again need is kept.
            int64_t drop = std::min<int64_t>(position - carryStart_, int64_t(carry_.size() / channels_));
            if (drop > 0) {
                carry_.erase(carry_.begin(), carry_.begin() + drop * channels_);
                carryStart_ += drop;
            }
        }
        int64_t have = carryStart_ + int64_t(carry_.size() / channels_) - position;
        int64_t copy = std::max<int64_t>(0, std::min(count, have));
        memcpy(out, carry_.data() + (position - carryStart_) * channels_, size_t(copy * channels_) * 2);
        memset(out + copy * channels_, 0, size_t((count - copy) * channels_) * 2);
        int64_t drop = position - carryStart_;
        if (drop > 0) {
            carry_.erase(carry_.begin(), carry_.begin() + drop * channels_);
            carryStart_ = position;
        }
        return AVIERR_OK;
    }

    // Where decoding starts for a read that wants packet `k` first.
    size_t PrerollStart(size_t k) const {
        const size_t preroll = decoder_->Preroll();
        size_t first = k > preroll ? k - preroll : 0;
        size_t limit = k > kMaxPrerollPackets ? k - kMaxPrerollPackets : 0;
        while (first > limit && !packets_[first].entry) first--;
        return first;
    }

    // Starts decoding again at `packet` with a fresh decoder: the first
    // packet must sound as it does at the stream's start.
    bool Seek(size_t packet) {
        if (!decoder_->Restart()) {
            decoderValid_ = false;
            return false;
        }
        nextPacket_ = packet;
        carry_.clear();
        carryStart_ = packets_[packet].pcmStart;
        decoderValid_ = true;
        return true;
    }

    // Decodes packet nextPacket_ and appends exactly its samples to the
    // carry: what the decoder gave, cut or filled with silence to the
    // packet's length. False when its bytes can't be read.
    bool DecodeNextPacket() {
        const size_t k = nextPacket_;
        const Packet& p = packets_[k];
        if (input_.size() < size_t(p.size) + acm::kPacketPadding) input_.resize(p.size + acm::kPacketPadding);
        if (!ReadStreamBytes(p.byteStart, p.size, input_.data())) return false;
        memset(input_.data() + p.size, 0, acm::kPacketPadding);
        decodedPackets_++;
        const size_t wanted = size_t(PacketSamples(k)) * channels_;
        const size_t base = carry_.size();
        decoder_->DecodePacket(input_.data(), p.size, &carry_, base + wanted);
        carry_.resize(base + wanted, 0);
        nextPacket_++;
        return true;
    }

    std::shared_ptr<RiffFile> file_;
    const StreamData& data_;
    IAVIStream* source_;
    std::atomic<ULONG> references_{1};

    WAVEFORMATEX format_ = {};
    unsigned channels_ = 1;
    DWORD rate_ = 0;

    std::vector<uint64_t> chunkStarts_;  // every chunk's first byte in the stream's bytes, and the end
    uint64_t streamBytes_ = 0;
    std::vector<Packet> packets_;
    int64_t pcmLength_ = 0;
    int64_t largestPacketSamples_ = 0;

    std::mutex mutex_;  // the rest is the decoder's position, under the lock
    std::unique_ptr<acm::Decoder> decoder_;
    std::vector<uint8_t> input_;
    bool decoderValid_ = true;
    size_t nextPacket_ = 0;
    size_t decodedPackets_ = 0;
    // Decoded samples [carryStart_, carryStart_ + carry_.size() / channels_),
    // which always end where packet nextPacket_ begins.
    int64_t carryStart_ = 0;
    std::vector<int16_t> carry_;
};

}  // namespace

IAVIStream* OpenDecodedAudio(std::shared_ptr<RiffFile> file, size_t index, IAVIStream* source) {
    const StreamData& s = file->streams[index];
    if (s.header.fccType != streamtypeAUDIO || s.index.empty()) return nullptr;
    std::unique_ptr<acm::Decoder> decoder =
        acm::Decoder::Open(s.format.data(), s.format.size(), s.sampleBytes != 0);
    if (!decoder) return nullptr;
    WORD tag = 0;
    memcpy(&tag, s.format.data(), sizeof tag);
    const char* codec = decoder->Name();
    DecodedStream* decoded = new DecodedStream(std::move(file), index, source, std::move(decoder));
    if (!decoded->Open()) {
        WARN(kChannel, "audio format 0x%04x (%s): the stream can't be decoded", tag, codec);
        decoded->GiveBackSource();
        decoded->Release();
        return nullptr;
    }
    TRACE(kChannel, "audio format 0x%04x (%s) decoded: %d samples of %u channels at %u Hz", tag, codec,
          decoded->Length(), decoded->Channels(), decoded->Rate());
    return decoded;
}

PAVISTREAM StoredStream(PAVISTREAM stream) {
    DecodedStream* decoded = dynamic_cast<DecodedStream*>(stream);
    return decoded ? decoded->Source() : stream;
}

bool CountDecodes(PAVISTREAM stream, DecodeCounts* counts) {
    DecodedStream* decoded = dynamic_cast<DecodedStream*>(stream);
    if (!decoded || !counts) return false;
    *counts = decoded->Counts();
    return true;
}

}  // namespace avifile
