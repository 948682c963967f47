// The installed audio decompressors (see acm.h): one libavcodec decoder per
// stream, its parser for the codecs whose packets must be found in the
// bytes, and a conversion of every decoded frame to interleaved 16-bit PCM.
#include "acm/acm.h"

#include <string.h>

#include <algorithm>

#include "support/library_messages.h"
#include "support/trace.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace acm {

static_assert(kPacketPadding == AV_INPUT_BUFFER_PADDING_SIZE, "the padding libavcodec reads past a packet");

namespace {

constexpr const char* kChannel = "acm";

constexpr WORD kWaveFormatExtensible = 0xFFFE;
constexpr WORD kWaveFormatIeeeFloat = 0x0003;
// Rates a sound buffer plays.
constexpr DWORD kMinRate = 100;
constexpr DWORD kMaxRate = 100000;
// Codecs whose blocks are one sample (mu-law, A-law, PCM) are decoded in packets
// of whole blocks of about this many bytes, so that a stream's map of packets
// stays small and each decoder call does real work.
constexpr size_t kGroupBytes = 4096;
// Packets decoded before the wanted one after a jump, per kind of codec.
// MPEG audio frames overlap their neighbour's transform and synthesis filter
// (two frames cover that); layer III frames also take their data partly from
// the frames before them (the bit reservoir), so the caller goes back further
// to an entry packet.
constexpr size_t kMpegAudioOverlap = 2;
// Other codecs that carry state need one packet of overlap and one to spare;
// independent blocks need none. GSM 6.10's filters forget slowly: after 16
// blocks (0.64 s) what a jump changes is below 1 % of full scale.
constexpr size_t kStatefulPreroll = 2;
constexpr size_t kGsmPreroll = 16;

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

bool IsMpegAudio(AVCodecID id) {
    return id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3;
}

size_t PrerollFor(AVCodecID id) {
    if (IsMpegAudio(id)) return kMpegAudioOverlap;
    if (id == AV_CODEC_ID_GSM_MS) return kGsmPreroll;
    return DecodesAlone(id) ? 0 : kStatefulPreroll;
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

}  // namespace

// libavcodec's side of a decoder.
struct Decoder::Codec {
    ~Codec() {
        swr_free(&resampler);
        av_parser_close(parser);
        avcodec_parameters_free(&parameters);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
        av_channel_layout_uninit(&outLayout);
        av_channel_layout_uninit(&resamplerInput);
    }

    // A decoder for the stored format, as fresh as at the stream's start.
    bool MakeContext() {
        avcodec_free_context(&context);
        context = avcodec_alloc_context3(codec);
        if (!context) return false;
        context->sample_rate = int(in.nSamplesPerSec);
        if (channelMask == 0 || unsigned(__builtin_popcount(channelMask)) != in.nChannels ||
            av_channel_layout_from_mask(&context->ch_layout, channelMask) < 0)
            av_channel_layout_default(&context->ch_layout, in.nChannels);
        context->block_align = in.nBlockAlign;
        context->bit_rate = int64_t(in.nAvgBytesPerSec) * 8;
        context->bits_per_coded_sample = in.wBitsPerSample;
        if (!extra.empty()) {
            context->extradata = (uint8_t*)av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE);
            if (!context->extradata) return false;
            memcpy(context->extradata, extra.data(), extra.size());
            context->extradata_size = int(extra.size());
        }
        return avcodec_open2(context, codec, nullptr) >= 0;
    }

    // Converts `frame` to interleaved 16-bit samples at the end of `pcm`, up
    // to `limit` values in all.
    void AppendFrame(std::vector<int16_t>* pcm, size_t limit) {
        if (frame->nb_samples <= 0 || pcm->size() >= limit) return;
        AVChannelLayout layout = {};
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&layout, frame->ch_layout.nb_channels);
        else if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0)
            return;
        if (!resampler || resamplerFormat != frame->format || resamplerRate != frame->sample_rate ||
            av_channel_layout_compare(&resamplerInput, &layout) != 0) {
            swr_free(&resampler);
            av_channel_layout_uninit(&resamplerInput);
            if (swr_alloc_set_opts2(&resampler, &outLayout, AV_SAMPLE_FMT_S16, int(in.nSamplesPerSec),
                                    &layout, AVSampleFormat(frame->format), frame->sample_rate, 0,
                                    nullptr) < 0 ||
                swr_init(resampler) < 0) {
                swr_free(&resampler);
                av_channel_layout_uninit(&layout);
                WARN(kChannel, "no conversion from format %d at %d Hz", frame->format, frame->sample_rate);
                return;
            }
            resamplerInput = layout;
            resamplerFormat = frame->format;
            resamplerRate = frame->sample_rate;
        } else {
            av_channel_layout_uninit(&layout);
        }
        int room = swr_get_out_samples(resampler, frame->nb_samples);
        if (room <= 0) return;
        size_t base = pcm->size();
        pcm->resize(base + size_t(room) * channels);
        uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(pcm->data() + base)};
        int made = swr_convert(resampler, planes, room, const_cast<const uint8_t**>(frame->extended_data),
                               frame->nb_samples);
        pcm->resize(base + size_t(std::max(made, 0)) * channels);
        if (pcm->size() > limit) pcm->resize(limit);
    }

    const AVCodec* codec = nullptr;
    WAVEFORMATEX in = {};        // the stored format
    std::vector<uint8_t> extra;  // the codec's bytes after it
    uint32_t channelMask = 0;    // of an extensible format; 0: the usual order for the count
    unsigned channels = 1;       // of the output
    AVChannelLayout outLayout = {};

    AVCodecContext* context = nullptr;
    AVCodecParameters* parameters = nullptr;  // the stream's, for frame durations
    AVCodecParserContext* parser = nullptr;   // until the parse has ended, for parsed framing
    uint64_t parsed = 0;                      // bytes the parser has taken
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwrContext* resampler = nullptr;
    AVChannelLayout resamplerInput = {};
    int resamplerFormat = -1;
    int resamplerRate = 0;
};

Decoder::Decoder() : codec_(new Codec) {}
Decoder::~Decoder() = default;

std::unique_ptr<Decoder> Decoder::Open(const uint8_t* format, size_t bytes, bool chunksAreSamples) {
    if (bytes < 16) return nullptr;
    WAVEFORMATEX in = {};
    memcpy(&in, format, std::min(bytes, sizeof in));
    if (bytes < sizeof in) in.cbSize = 0;
    if (IsPcmTheBufferTakes(in)) return nullptr;
    const uint8_t* extra = format + sizeof in;
    size_t extraBytes = bytes > sizeof in ? std::min<size_t>(in.cbSize, bytes - sizeof in) : 0;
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
    if (in.nChannels == 0 || in.nSamplesPerSec < kMinRate || in.nSamplesPerSec > kMaxRate) {
        WARN(kChannel, "audio format 0x%04x: %u channels at %u Hz can't be decoded for a sound buffer",
             in.wFormatTag, in.nChannels, in.nSamplesPerSec);
        return nullptr;
    }
    support::RouteLibraryMessages();

    std::unique_ptr<Decoder> decoder(new Decoder);
    Codec& c = *decoder->codec_;
    c.in = in;
    c.extra.assign(extra, extra + extraBytes);
    c.channelMask = channelMask;
    c.codec = avcodec_find_decoder(id);
    c.packet = av_packet_alloc();
    c.frame = av_frame_alloc();
    if (!c.codec || !c.packet || !c.frame || !c.MakeContext()) {
        WARN(kChannel, "audio format 0x%04x (%s): no decoder opens", in.wFormatTag, avcodec_get_name(id));
        return nullptr;
    }
    c.parameters = avcodec_parameters_alloc();
    if (!c.parameters || avcodec_parameters_from_context(c.parameters, c.context) < 0) return nullptr;

    c.channels = in.nChannels > 2 ? 2 : in.nChannels;
    av_channel_layout_default(&c.outLayout, int(c.channels));
    WAVEFORMATEX& out = decoder->output_;
    out.wFormatTag = WAVE_FORMAT_PCM;
    out.nChannels = WORD(c.channels);
    out.nSamplesPerSec = in.nSamplesPerSec;
    out.nBlockAlign = WORD(2 * c.channels);
    out.nAvgBytesPerSec = in.nSamplesPerSec * out.nBlockAlign;
    out.wBitsPerSample = 16;
    out.cbSize = 0;

    decoder->preroll_ = PrerollFor(id);
    // AAC with its configuration in the format is stored as bare frames,
    // one a chunk, which its parser (made for headed frames) can't find.
    bool bareFrames = id == AV_CODEC_ID_AAC && extraBytes > 0;
    if (!bareFrames && (c.parser = av_parser_init(id)) != nullptr)
        decoder->framing_ = Framing::parsed;
    else if (bareFrames || (!chunksAreSamples && in.nBlockAlign == 0))
        decoder->framing_ = Framing::chunks;
    else
        decoder->framing_ = Framing::blocks;
    return decoder;
}

const char* Decoder::Name() const {
    return codec_->codec->name;
}

size_t Decoder::BlockPacketBytes() const {
    size_t block = codec_->in.nBlockAlign ? codec_->in.nBlockAlign : 1;
    // A decoder takes one block of the block codecs at a time.
    return IsPcmFamily(codec_->codec->id) ? block * std::max<size_t>(1, kGroupBytes / block) : block;
}

bool Decoder::Parse(const uint8_t* bytes, size_t size,
                    const std::function<bool(const ParsedPacket&)>& found) {
    Codec& c = *codec_;
    if (!c.parser) return false;
    const bool end = size == 0;
    // The parser hands a packet out with the input that ends it.
    auto handOut = [&](const uint8_t* data, int dataSize) {
        // The parser has just put the frame's rate and channels in the
        // context; the codec's fixed frame length comes first, because not
        // every parser sets a duration.
        c.parameters->sample_rate = c.context->sample_rate;
        c.parameters->ch_layout.nb_channels = c.context->ch_layout.nb_channels;
        c.parameters->frame_size = c.context->frame_size;
        int64_t samples = av_get_audio_frame_duration2(c.parameters, dataSize);
        if (samples <= 0) samples = c.parser->duration;
        if (samples <= 0) samples = CountByDecoding(data, size_t(dataSize));
        bool entry = !IsMpegAudio(c.codec->id) || MpegAudioEntry(data, size_t(dataSize));
        return found(
            {c.parsed - uint64_t(dataSize), data, size_t(dataSize), samples, c.context->sample_rate, entry});
    };
    bool ok = true;
    for (const uint8_t* at = bytes; ok && (size > 0 || end);) {
        uint8_t* out = nullptr;
        int outSize = 0;
        int used = av_parser_parse2(c.parser, c.context, &out, &outSize, at, int(size), AV_NOPTS_VALUE,
                                    AV_NOPTS_VALUE, 0);
        if (used < 0 || size_t(used) > size) return false;
        at += used;
        size -= size_t(used);
        c.parsed += uint64_t(used);
        if (outSize > 0) ok = handOut(out, outSize);
        if (end || (used == 0 && outSize == 0)) break;
    }
    if (end) {
        av_parser_close(c.parser);
        c.parser = nullptr;
    }
    return ok;
}

int64_t Decoder::SamplesOfSize(size_t size) const {
    return av_get_audio_frame_duration2(codec_->parameters, int(size));
}

int64_t Decoder::CountByDecoding(const uint8_t* data, size_t size) {
    Codec& c = *codec_;
    std::vector<uint8_t> copy(size + AV_INPUT_BUFFER_PADDING_SIZE);
    memcpy(copy.data(), data, size);
    av_packet_unref(c.packet);
    c.packet->data = copy.data();
    c.packet->size = int(size);
    int64_t samples = 0;
    if (avcodec_send_packet(c.context, c.packet) >= 0) {
        while (avcodec_receive_frame(c.context, c.frame) >= 0) {
            samples += c.frame->nb_samples;
            av_frame_unref(c.frame);
        }
    }
    av_packet_unref(c.packet);
    return samples;
}

bool Decoder::Restart() {
    swr_free(&codec_->resampler);  // a rate conversion holds samples of its own
    return codec_->MakeContext();
}

void Decoder::DecodePacket(const uint8_t* data, size_t size, std::vector<int16_t>* pcm, size_t limit) {
    Codec& c = *codec_;
    av_packet_unref(c.packet);
    c.packet->data = const_cast<uint8_t*>(data);
    c.packet->size = int(size);
    int sent = avcodec_send_packet(c.context, c.packet);
    if (sent < 0) TRACE(kChannel, "%s: a packet of %zu bytes refused (%d)", Name(), size, sent);
    while (sent >= 0 && avcodec_receive_frame(c.context, c.frame) >= 0) {
        c.AppendFrame(pcm, limit);
        av_frame_unref(c.frame);
    }
    av_packet_unref(c.packet);
}

}  // namespace acm
