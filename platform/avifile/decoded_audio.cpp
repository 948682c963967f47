// The decompressed audio stream (see decoded_audio.h): a map of the source's
// packets made at open, and one decoder that runs forward through them,
// converting every decoded frame to interleaved 16-bit PCM.
#include "avifile/decoded_audio.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <stdarg.h>

#include <mmsystem.h>

#include "avifile/riff.h"
#include "support/library_messages.h"
#include "support/trace.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace avifile {
namespace {

constexpr const char* kChannel = "avifile";

constexpr WORD kWaveFormatExtensible = 0xFFFE;
constexpr WORD kWaveFormatIeeeFloat = 0x0003;
// Rates a sound buffer plays.
constexpr DWORD kMinRate = 100;
constexpr DWORD kMaxRate = 100000;
// Codecs whose blocks are one sample (mu-law, A-law, PCM) are decoded in packets
// of whole blocks of about this many bytes, so that the map stays small and
// each decoder call does real work.
constexpr size_t kGroupBytes = 4096;
// A packet larger than this is broken: no codec of an AVI file needs more.
constexpr size_t kMaxPacketBytes = 16 << 20;
// The scan reads the stream in pieces of at most this size.
constexpr size_t kScanPieceBytes = 64 << 10;
// What one packet may decode to, in samples per channel: a packet claiming
// more is cut to this (AC-3 gives 1536, MP3 1152, a 64 KiB ADPCM block 131,000).
constexpr int64_t kMaxPacketSamples = 1 << 18;
// Packets decoded before the wanted one after a jump, per kind of codec.
// MPEG audio frames overlap their neighbour's transform and synthesis filter
// (two frames cover that), and layer III frames take their data partly from
// the frames before them (the bit reservoir). libavcodec's decoder, started
// in the middle, can take many frames to find its data again, so a jump
// starts at a frame that borrows nothing (its main_data_begin is 0), two
// frames or more before the wanted one, but never more than
// kMaxPrerollPackets before it.
constexpr size_t kMpegAudioOverlap = 2;
constexpr size_t kMaxPrerollPackets = 256;
// Other codecs that carry state need one packet of overlap and one to spare;
// independent blocks need none. GSM 6.10's filters forget slowly: after 16
// blocks (0.64 s) what a jump changes is below 1 % of full scale.
constexpr size_t kStatefulPreroll = 2;
constexpr size_t kGsmPreroll = 16;
// A read that starts at most this many packets past the decoder's position
// decodes forward rather than jumping back by the pre-roll.
constexpr size_t kForwardSlack = 2;

struct Packet {
    uint64_t byteStart;  // in the stream's bytes, the chunks laid end to end
    uint32_t size : 31;  // at most kMaxPacketBytes
    uint32_t entry : 1;  // decoding can start here: the packet needs none before it for its data
    uint32_t pcmStart;   // the packet's first PCM sample, from the stream's start
};

// Whether an MPEG audio frame takes none of its data from earlier frames:
// layers I and II never do; a layer III frame does unless the first field of
// its side information, main_data_begin (9 bits in MPEG-1, 8 in MPEG-2 and
// 2.5), is 0. The side information follows the 4-byte header and the 16-bit
// CRC when the protection bit is clear.
bool MpegAudioEntry(const uint8_t* frame, size_t size) {
    if (size < 8) return false;
    int layer = (frame[1] >> 1) & 3;  // 1: layer III
    if (layer != 1) return true;
    bool mpeg1 = ((frame[1] >> 3) & 3) == 3;
    size_t side = (frame[1] & 1) ? 4 : 6;
    if (size < side + 2) return false;
    unsigned first = frame[side], second = frame[side + 1];
    return mpeg1 ? (first << 1 | second >> 7) == 0 : first == 0;
}

bool IsPcmTheBufferTakes(const WAVEFORMATEX& f) {
    return f.wFormatTag == WAVE_FORMAT_PCM && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16);
}

// Codecs whose packets decode without the packets before them.
bool DecodesAlone(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_ADPCM_IMA_WAV:
        case AV_CODEC_ID_ADPCM_MS:
        case AV_CODEC_ID_PCM_MULAW:
        case AV_CODEC_ID_PCM_ALAW:
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_F32LE:
        case AV_CODEC_ID_PCM_F64LE:
            return true;
        default:
            return false;
    }
}

// Codecs of one sample per block (a byte or a few).
bool IsPcmFamily(AVCodecID id) {
    return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT;
}

size_t PrerollFor(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_MP1:
        case AV_CODEC_ID_MP2:
        case AV_CODEC_ID_MP3:
            return kMpegAudioOverlap;
        case AV_CODEC_ID_GSM_MS:
            return kGsmPreroll;
        default:
            return DecodesAlone(id) ? 0 : kStatefulPreroll;
    }
}

// The codec of a wave format tag, with the bit depth deciding among the
// integer and float PCM codecs; AV_CODEC_ID_NONE when libavcodec has none.
AVCodecID CodecOf(WORD tag, WORD bits) {
    if (tag == WAVE_FORMAT_PCM) {
        switch (bits) {
            case 8:
                return AV_CODEC_ID_PCM_U8;
            case 16:
                return AV_CODEC_ID_PCM_S16LE;
            case 24:
                return AV_CODEC_ID_PCM_S24LE;
            case 32:
                return AV_CODEC_ID_PCM_S32LE;
            default:
                return AV_CODEC_ID_NONE;
        }
    }
    if (tag == kWaveFormatIeeeFloat) return bits == 64 ? AV_CODEC_ID_PCM_F64LE : AV_CODEC_ID_PCM_F32LE;
    const AVCodecTag* tables[] = {avformat_get_riff_audio_tags(), nullptr};
    return av_codec_get_id(tables, tag);
}

uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

class DecodedStream : public IAVIStream {
public:
    DecodedStream(std::shared_ptr<RiffFile> file, size_t index, IAVIStream* source)
        : file_(std::move(file)), data_(file_->streams[index]), source_(source) {}

    // Everything that can fail at open: the decoder, the chunk layout, the
    // packet map. False when the stream can't be decoded.
    bool Open(const WAVEFORMATEX& in, AVCodecID id, const uint8_t* extra, size_t extraBytes,
              uint32_t channelMask) {
        in_ = in;
        extra_.assign(extra, extra + extraBytes);
        channelMask_ = channelMask;
        preroll_ = PrerollFor(id);
        reservoir_ = id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3;
        codec_ = avcodec_find_decoder(id);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!codec_ || !packet_ || !frame_ || !MakeDecoder()) return false;

        channels_ = in.nChannels > 2 ? 2 : in.nChannels;
        rate_ = in.nSamplesPerSec;
        av_channel_layout_default(&outLayout_, channels_);
        format_ = {};
        format_.wFormatTag = WAVE_FORMAT_PCM;
        format_.nChannels = WORD(channels_);
        format_.nSamplesPerSec = rate_;
        format_.nBlockAlign = WORD(2 * channels_);
        format_.nAvgBytesPerSec = rate_ * format_.nBlockAlign;
        format_.wBitsPerSample = 16;
        format_.cbSize = 0;

        chunkStarts_.reserve(data_.index.size() + 1);
        uint64_t bytes = 0;
        for (const IndexEntry& e : data_.index) {
            chunkStarts_.push_back(bytes);
            bytes += e.size;
        }
        chunkStarts_.push_back(bytes);
        streamBytes_ = bytes;

        parameters_ = avcodec_parameters_alloc();
        if (!parameters_ || avcodec_parameters_from_context(parameters_, context_) < 0) return false;
        bool mapped = false;
        // AAC with its configuration in the format is stored as bare frames,
        // one a chunk, which its parser (made for headed frames) can't find.
        bool bareFrames = id == AV_CODEC_ID_AAC && extraBytes > 0;
        if (AVCodecParserContext* parser = bareFrames ? nullptr : av_parser_init(id)) {
            mapped = MapByParser(parser);
            av_parser_close(parser);
        } else if (bareFrames || (data_.sampleBytes == 0 && in.nBlockAlign == 0)) {
            mapped = MapByChunks();
        } else {
            mapped = MapByBlocks(in.nBlockAlign);
        }
        if (!mapped) return false;
        // The scan left the decoder (and the parser its fields) as the
        // stream's end had them; reads begin with a decoder as fresh as
        // the one a whole decode from the start would use.
        if (!MakeDecoder()) return false;
        for (const Packet& p : packets_)
            largestPacketSamples_ =
                std::max<int64_t>(largestPacketSamples_, PacketSamples(&p - packets_.data()));
        carryStart_ = 0;
        return true;
    }

    IAVIStream* Source() const { return source_; }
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
        swr_free(&resampler_);
        avcodec_parameters_free(&parameters_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
        av_channel_layout_uninit(&outLayout_);
        av_channel_layout_uninit(&resamplerInput_);
        if (source_) source_->Release();
    }

    // A decoder for the stream's format, as fresh as at the stream's start.
    bool MakeDecoder() {
        avcodec_free_context(&context_);
        context_ = avcodec_alloc_context3(codec_);
        if (!context_) return false;
        context_->sample_rate = int(in_.nSamplesPerSec);
        if (channelMask_ == 0 || unsigned(__builtin_popcount(channelMask_)) != in_.nChannels ||
            av_channel_layout_from_mask(&context_->ch_layout, channelMask_) < 0)
            av_channel_layout_default(&context_->ch_layout, in_.nChannels);
        context_->block_align = in_.nBlockAlign;
        context_->bit_rate = int64_t(in_.nAvgBytesPerSec) * 8;
        context_->bits_per_coded_sample = in_.wBitsPerSample;
        if (!extra_.empty()) {
            context_->extradata = (uint8_t*)av_mallocz(extra_.size() + AV_INPUT_BUFFER_PADDING_SIZE);
            if (!context_->extradata) return false;
            memcpy(context_->extradata, extra_.data(), extra_.size());
            context_->extradata_size = int(extra_.size());
        }
        return avcodec_open2(context_, codec_, nullptr) >= 0;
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

    bool MapByParser(AVCodecParserContext* parser) {
        std::vector<uint8_t> piece(kScanPieceBytes + AV_INPUT_BUFFER_PADDING_SIZE);
        uint64_t consumed = 0;
        for (size_t c = 0; c < data_.index.size(); c++) {
            const IndexEntry& e = data_.index[c];
            for (uint64_t done = 0; done < e.size;) {
                size_t take = size_t(std::min<uint64_t>(kScanPieceBytes, e.size - done));
                if (!file_->ReadAt(e.Offset() + done, piece.data(), take)) {
                    WARN(kChannel, "decoded audio: chunk %zu can't be read", c);
                    return false;
                }
                memset(piece.data() + take, 0, AV_INPUT_BUFFER_PADDING_SIZE);
                done += take;
                for (const uint8_t* at = piece.data(); take > 0;) {
                    uint8_t* out = nullptr;
                    int outSize = 0;
                    int used = av_parser_parse2(parser, context_, &out, &outSize, at, int(take),
                                                AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
                    if (used < 0 || size_t(used) > take) return false;
                    at += used;
                    take -= size_t(used);
                    consumed += uint64_t(used);
                    // The parser hands a frame out with the input that ends it.
                    if (outSize > 0 && !AddParsed(parser, consumed - uint64_t(outSize), out, outSize))
                        return false;
                    if (used == 0 && outSize == 0) break;
                }
            }
        }
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser, context_, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize > 0 && !AddParsed(parser, consumed - uint64_t(outSize), out, outSize)) return false;
        return !packets_.empty();
    }

    bool AddParsed(AVCodecParserContext* parser, uint64_t byteStart, const uint8_t* data, int size) {
        // The parser has just put the frame's rate and channels in the
        // context; the codec's fixed frame length comes first, because not
        // every parser sets a duration.
        parameters_->sample_rate = context_->sample_rate;
        parameters_->ch_layout.nb_channels = context_->ch_layout.nb_channels;
        parameters_->frame_size = context_->frame_size;
        int64_t samples = av_get_audio_frame_duration2(parameters_, size);
        if (samples <= 0) samples = parser->duration;
        if (samples <= 0) samples = CountByDecoding(data, size);
        bool entry = !reservoir_ || MpegAudioEntry(data, size_t(size));
        // A frame the parser could not find (a chunk lost or broken) would
        // move every later one early: when the sound so far falls behind the
        // stored stream's own time for this frame by more than half a frame,
        // the previous packet is stretched to it, which plays as silence.
        // Less than that is the jitter of frames against byte positions; a
        // gap longer than a packet may be is a header that is wrong, not a
        // loss, and is left alone.
        int64_t gap = ToPcm(SourcePosition(byteStart)) - pcmLength_;
        if (!packets_.empty() && gap > samples / 2 && gap <= kMaxPacketSamples) pcmLength_ += gap;
        return AddPacket(byteStart, size_t(size), samples, context_->sample_rate, entry);
    }

    // Packets of whole blocks laid over the stream's bytes; the last may be short.
    bool MapByBlocks(WORD blockAlign) {
        size_t block = blockAlign ? blockAlign : 1;
        // A decoder takes one block of the block codecs at a time.
        size_t packet = IsPcmFamily(codec_->id) ? block * std::max<size_t>(1, kGroupBytes / block) : block;
        AVCodecParameters* parameters = parameters_;
        bool ok = true;
        int64_t fullSamples = av_get_audio_frame_duration2(parameters, int(packet));
        for (uint64_t at = 0; ok && at < streamBytes_; at += packet) {
            size_t size = size_t(std::min<uint64_t>(packet, streamBytes_ - at));
            int64_t samples =
                size == packet ? fullSamples : av_get_audio_frame_duration2(parameters, int(size));
            if (samples <= 0) {
                std::vector<uint8_t> bytes(size + AV_INPUT_BUFFER_PADDING_SIZE);
                if (!ReadStreamBytes(at, size, bytes.data())) {
                    ok = false;
                    break;
                }
                samples = CountByDecoding(bytes.data(), int(size));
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
            int64_t samples = av_get_audio_frame_duration2(parameters_, int(e.size));
            if (samples <= 0 && frameSamples <= 0) {
                bytes.resize(e.size + AV_INPUT_BUFFER_PADDING_SIZE);
                if (!file_->ReadAt(e.Offset(), bytes.data(), e.size)) return false;
                frameSamples = CountByDecoding(bytes.data(), int(e.size));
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

    // For codecs whose packets don't tell their length: decode and count.
    int64_t CountByDecoding(const uint8_t* data, int size) {
        std::vector<uint8_t> copy(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE);
        memcpy(copy.data(), data, size_t(size));
        av_packet_unref(packet_);
        packet_->data = copy.data();
        packet_->size = size;
        int64_t samples = 0;
        if (avcodec_send_packet(context_, packet_) >= 0) {
            while (avcodec_receive_frame(context_, frame_) >= 0) {
                samples += frame_->nb_samples;
                av_frame_unref(frame_);
            }
        }
        av_packet_unref(packet_);
        return samples;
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
        size_t first = k > preroll_ ? k - preroll_ : 0;
        size_t limit = k > kMaxPrerollPackets ? k - kMaxPrerollPackets : 0;
        while (first > limit && !packets_[first].entry) first--;
        return first;
    }

    // Starts decoding again at `packet` with a new decoder: a flushed one
    // may keep state (the AC-3 decoder its transform's overlap), and the
    // first packet must sound as it does at the stream's start.
    bool Seek(size_t packet) {
        if (!MakeDecoder()) {
            decoderValid_ = false;
            return false;
        }
        swr_free(&resampler_);  // a rate conversion holds samples of its own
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
        if (input_.size() < size_t(p.size) + AV_INPUT_BUFFER_PADDING_SIZE)
            input_.resize(p.size + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!ReadStreamBytes(p.byteStart, p.size, input_.data())) return false;
        memset(input_.data() + p.size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        decodedPackets_++;
        const size_t wanted = size_t(PacketSamples(k)) * channels_;
        const size_t base = carry_.size();
        av_packet_unref(packet_);
        packet_->data = input_.data();
        packet_->size = int(p.size);
        int sent = avcodec_send_packet(context_, packet_);
        if (sent < 0) TRACE(kChannel, "decoded audio: packet %zu refused (%d)", k, sent);
        while (sent >= 0 && avcodec_receive_frame(context_, frame_) >= 0) {
            AppendFrame(base + wanted);
            av_frame_unref(frame_);
        }
        av_packet_unref(packet_);
        carry_.resize(base + wanted, 0);
        nextPacket_++;
        return true;
    }

    // Converts frame_ to interleaved 16-bit samples at the end of the carry,
    // up to `limit` values in all.
    void AppendFrame(size_t limit) {
        if (frame_->nb_samples <= 0 || carry_.size() >= limit) return;
        AVChannelLayout layout = {};
        if (frame_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&layout, frame_->ch_layout.nb_channels);
        else if (av_channel_layout_copy(&layout, &frame_->ch_layout) < 0)
            return;
        if (!resampler_ || resamplerFormat_ != frame_->format || resamplerRate_ != frame_->sample_rate ||
            av_channel_layout_compare(&resamplerInput_, &layout) != 0) {
            swr_free(&resampler_);
            av_channel_layout_uninit(&resamplerInput_);
            if (swr_alloc_set_opts2(&resampler_, &outLayout_, AV_SAMPLE_FMT_S16, int(rate_), &layout,
                                    AVSampleFormat(frame_->format), frame_->sample_rate, 0, nullptr) < 0 ||
                swr_init(resampler_) < 0) {
                swr_free(&resampler_);
                av_channel_layout_uninit(&layout);
                WARN(kChannel, "decoded audio: no conversion from format %d at %d Hz", frame_->format,
                     frame_->sample_rate);
                return;
            }
            resamplerInput_ = layout;
            resamplerFormat_ = frame_->format;
            resamplerRate_ = frame_->sample_rate;
        } else {
            av_channel_layout_uninit(&layout);
        }
        int room = swr_get_out_samples(resampler_, frame_->nb_samples);
        if (room <= 0) return;
        size_t base = carry_.size();
        carry_.resize(base + size_t(room) * channels_);
        uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(carry_.data() + base)};
        int made = swr_convert(resampler_, planes, room, const_cast<const uint8_t**>(frame_->extended_data),
                               frame_->nb_samples);
        carry_.resize(base + size_t(std::max(made, 0)) * channels_);
        if (carry_.size() > limit) carry_.resize(limit);
    }

    std::shared_ptr<RiffFile> file_;
    const StreamData& data_;
    IAVIStream* source_;
    std::atomic<ULONG> references_{1};

    const AVCodec* codec_ = nullptr;
    size_t preroll_ = 0;
    bool reservoir_ = false;      // MPEG audio: decoding starts at frames that borrow no data
    WAVEFORMATEX in_ = {};        // the stored format
    std::vector<uint8_t> extra_;  // the codec's bytes after it
    uint32_t channelMask_ = 0;    // of an extensible format; 0: the usual order for the count
    WAVEFORMATEX format_ = {};
    unsigned channels_ = 1;
    DWORD rate_ = 0;
    AVChannelLayout outLayout_ = {};

    std::vector<uint64_t> chunkStarts_;  // every chunk's first byte in the stream's bytes, and the end
    uint64_t streamBytes_ = 0;
    std::vector<Packet> packets_;
    int64_t pcmLength_ = 0;
    int64_t largestPacketSamples_ = 0;

    std::mutex mutex_;  // the rest is the decoder's position, under the lock
    AVCodecContext* context_ = nullptr;
    AVCodecParameters* parameters_ = nullptr;  // the stream's, for frame durations at open
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwrContext* resampler_ = nullptr;
    AVChannelLayout resamplerInput_ = {};
    int resamplerFormat_ = -1;
    int resamplerRate_ = 0;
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
    if (s.header.fccType != streamtypeAUDIO || s.format.size() < 16) return nullptr;
    WAVEFORMATEX in = {};
    memcpy(&in, s.format.data(), std::min(s.format.size(), sizeof in));
    if (s.format.size() < sizeof in) in.cbSize = 0;
    if (IsPcmTheBufferTakes(in)) return nullptr;
    const uint8_t* extra = s.format.data() + sizeof in;
    size_t extraBytes =
        s.format.size() > sizeof in ? std::min<size_t>(in.cbSize, s.format.size() - sizeof in) : 0;
    WORD tag = in.wFormatTag;
    // An extensible format names its codec by the first two bytes of its
    // sub-format, which follow the valid bits and the channel mask.
    // Its extension is not codec data, but its channel mask says where the
    // channels go.
    uint32_t channelMask = 0;
    if (tag == kWaveFormatExtensible) {
        if (extraBytes < 22) return nullptr;
        tag = Le16(extra + 6);
        channelMask = uint32_t(Le16(extra + 2)) | uint32_t(Le16(extra + 4)) << 16;
        extraBytes = 0;
    }
    AVCodecID id = CodecOf(tag, in.wBitsPerSample);
    if (id == AV_CODEC_ID_NONE) {
        TRACE(kChannel, "audio format 0x%04x: no decoder, the stream stays as stored", in.wFormatTag);
        return nullptr;
    }
    if (in.nChannels == 0 || in.nSamplesPerSec < kMinRate || in.nSamplesPerSec > kMaxRate ||
        s.index.empty()) {
        WARN(kChannel, "audio format 0x%04x: %u channels at %u Hz can't be decoded for a sound buffer",
             in.wFormatTag, in.nChannels, in.nSamplesPerSec);
        return nullptr;
    }
    support::RouteLibraryMessages();
    DecodedStream* decoded = new DecodedStream(std::move(file), index, source);
    if (!decoded->Open(in, id, extra, extraBytes, channelMask)) {
        WARN(kChannel, "audio format 0x%04x (%s): the stream can't be decoded", in.wFormatTag,
             avcodec_get_name(id));
        decoded->GiveBackSource();
        decoded->Release();
        return nullptr;
    }
    TRACE(kChannel, "audio format 0x%04x (%s) decoded: %d samples of %u channels at %u Hz", in.wFormatTag,
          avcodec_get_name(id), decoded->Length(), in.nChannels > 2 ? 2u : in.nChannels, in.nSamplesPerSec);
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
