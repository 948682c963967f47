// Sampling a file's pictures for its palette: at set-up, a decoder of its
// own (the playback decoder is never touched) decodes key frames spread
// evenly over the whole stream, since a film's first pictures are often
// black titles. The number of pictures is fixed by their size, so the
// palette is the same on every run and the set-up time stays bounded
// whatever the length of the file.
#include <string.h>

#include <chrono>
#include <new>
#include <vector>

#include "avifile/avifile.h"
#include "support/trace.h"
#include "vcm/vcm.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace vcm {
namespace {

// Pixels decoded for the palette in all: 12 pictures of 800 x 600, which
// (a few milliseconds a key frame, converted and every pixel counted)
// leaves room in the start-up budget of 150 ms for the tables.
constexpr int64_t kSampledPixels = 12LL * 800 * 600;
constexpr int kFewestPictures = 4;  // even for large pictures: a film has more than one scene
constexpr int kMostPictures = 64;   // for small ones, beyond which the palette hardly changes
// From a sample point, frames are read forward until a key frame decodes;
// a stream that has none within this many frames gives that sample up.
constexpr int kMostFramesToKey = 300;

struct Sampler {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scaler = nullptr;
    std::vector<uint8_t> bytes, rgb;
    ColourCount* count = nullptr;
    bool palettised = false, yuv = false, fullRange = false, bt709 = false;
    int pictures = 0;

    ~Sampler() {
        avcodec_free_context(&context);
        av_packet_free(&packet);
        av_frame_free(&frame);
        sws_freeContext(scaler);
        delete count;
    }

    // Counts the colours of the frame just decoded.
    void Count(int width, int height) {
        if (frame->format == AV_PIX_FMT_PAL8) {
            palettised = true;
            return;
        }
        scaler =
            sws_getCachedContext(scaler, frame->width, frame->height, (AVPixelFormat)frame->format, width,
                                 height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!scaler) return;
        uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
        int strides[4] = {width * 3, 0, 0, 0};
        sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
        CountColours(count, rgb.data(), width * 3, width, height);
        AVPixelFormat f = (AVPixelFormat)frame->format;
        const AVPixFmtDescriptor* description = av_pix_fmt_desc_get(f);
        yuv = description && !(description->flags & AV_PIX_FMT_FLAG_RGB) && description->nb_components >= 3;
        fullRange =
            f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || frame->color_range == AVCOL_RANGE_JPEG;
        bt709 = frame->colorspace == AVCOL_SPC_BT709;
        pictures++;
    }

    // Reads one frame's bytes into `packet`; false for a dropped or
    // unreadable frame.
    bool Read(PAVISTREAM stream, LONG position) {
        LONG size = 0;
        if (AVIStreamRead(stream, position, 1, nullptr, 0, &size, nullptr) != 0 || size <= 0) return false;
        if ((size_t)size + AV_INPUT_BUFFER_PADDING_SIZE > bytes.size())
            bytes.resize((size_t)size + AV_INPUT_BUFFER_PADDING_SIZE);
        if (AVIStreamRead(stream, position, 1, bytes.data(), size, nullptr, nullptr) != 0) return false;
        memset(bytes.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        packet->data = bytes.data();
        packet->size = size;
        return true;
    }

    // Decodes and counts every picture of frames [from, end).
    void DecodeAll(PAVISTREAM stream, LONG from, LONG end, int width, int height) {
        for (LONG position = from; position < end && !palettised; position++) {
            if (!Read(stream, position) || avcodec_send_packet(context, packet) < 0) continue;
            while (!palettised && avcodec_receive_frame(context, frame) == 0) Count(width, height);
        }
        if (avcodec_send_packet(context, nullptr) >= 0)
            while (!palettised && avcodec_receive_frame(context, frame) == 0) Count(width, height);
        avcodec_flush_buffers(context);
    }

    // Decodes the first key frame at or after `position`: its position, or
    // -1 when none came out within kMostFramesToKey frames, with *read the
    // number of frames passed over.
    LONG DecodeKeyFrom(PAVISTREAM stream, LONG position, LONG end, LONG* read) {
        *read = 0;
        for (int n = 0; n < kMostFramesToKey && position < end; n++, position++, ++*read) {
            if (!Read(stream, position)) continue;
            // The decoder passes over everything but key frames; each frame
            // sent is drained at once, so a decoder that holds pictures
            // back gives its key frame up without the frames after it.
            bool got =
                avcodec_send_packet(context, packet) >= 0 && avcodec_receive_frame(context, frame) == 0;
            if (!got && avcodec_send_packet(context, nullptr) >= 0)
                got = avcodec_receive_frame(context, frame) == 0;
            avcodec_flush_buffers(context);
            if (got) return position;
        }
        return -1;
    }
};

}  // namespace

bool SampleStream(HIC d, PAVISTREAM stream, const BITMAPINFOHEADER* input) {
    auto begin = std::chrono::steady_clock::now();
    Sampler s;
    s.context = OpenCodecContext(d->codecId, input);
    s.packet = av_packet_alloc();
    s.frame = av_frame_alloc();
    s.count = new (std::nothrow) ColourCount();
    if (!s.context || !s.packet || !s.frame || !s.count) return false;
    s.context->skip_frame = AVDISCARD_NONKEY;
    s.rgb.resize((size_t)d->width * d->height * 3);

    const LONG start = AVIStreamStart(stream), length = AVIStreamLength(stream);
    if (length <= 0) return false;
    if ((int64_t)length * d->width * d->height <= kSampledPixels) {
        // A stream of no more pixels than the budget is decoded whole, every
        // picture counted: a short clip may have a single key frame.
        s.context->skip_frame = AVDISCARD_DEFAULT;
        s.DecodeAll(stream, start, start + length, d->width, d->height);
    } else {
        int64_t wanted = kSampledPixels / ((int64_t)d->width * d->height);
        int pictures = wanted < kFewestPictures ? kFewestPictures
                       : wanted > kMostPictures ? kMostPictures
                                                : (int)wanted;
        // The middle of each of `pictures` equal parts of the stream, from
        // the key frame before it that the index names (the decoder still
        // passes over frames until one really is a key frame).
        LONG last = -1;
        // Frames [dryFrom, dryTo) were read without a key frame coming out:
        // a later sample point among them starts after them instead of
        // reading them all again (a stream of few key frames would).
        LONG dryFrom = 0, dryTo = 0;
        for (int i = 0; i < pictures && !s.palettised; i++) {
            LONG at = start + (LONG)(((int64_t)2 * i + 1) * length / (2 * pictures));
            LONG key = AVIStreamFindSample(stream, at, FIND_PREV | FIND_KEY);
            if (key >= 0) at = key;
            if (at <= last) at = last + 1;  // each key frame once
            if (at >= dryFrom && at < dryTo) at = dryTo;
            LONG read = 0;
            LONG decoded = s.DecodeKeyFrom(stream, at, start + length, &read);
            if (decoded < 0) {
                dryFrom = at;
                dryTo = at + read;
                continue;
            }
            last = decoded;
            s.Count(d->width, d->height);
        }
    }
    if (s.palettised || s.count->total == 0) return false;
    RGBQUAD colours[256];
    bool grey = false;
    auto sampled = std::chrono::steady_clock::now();
    BuildPalette(*s.count, colours, &grey);
    auto built = std::chrono::steady_clock::now();
    FilePalette* palette = MakeFilePalette(colours, grey, s.yuv, s.fullRange, s.bt709);
    if (!palette) return false;
    delete d->filePalette;
    d->filePalette = palette;
    auto ms = [](std::chrono::steady_clock::duration t) {
        return std::chrono::duration<double, std::milli>(t).count();
    };
    TRACE("vcm", "palette for %p: %s, from %d pictures: %.1f ms sampling, %.1f ms colours, %.1f ms tables",
          (void*)d, grey ? "grey" : "colour", s.pictures, ms(sampled - begin), ms(built - sampled),
          ms(std::chrono::steady_clock::now() - built));
    return true;
}

void MakePaletteForFile(HIC d, const BITMAPINFOHEADER* input) {
    if (d->fileSampled || d->palettised) return;
    // The stream whose format the caller read into `input`.
    PAVISTREAM stream = avifile::StreamOfFormat(input);
    if (!stream) return;
    d->fileSampled = true;
    SampleStream(d, stream, input);
    AVIStreamRelease(stream);
}

}  // namespace vcm
