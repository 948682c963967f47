// Sampling a file's pictures for its palette: at set-up, a decoder of its
// own (the playback decoder is never touched) decodes key frames spread
// evenly over the whole stream, since a film's first pictures are often
// black titles. Pictures that do not come (empty chunks, packets that do not
// decode, key frames the index names that the decoder passes over) and
// pictures all of one colour (a fade, or a decoder settling after a start
// without its references) are not counted: for those sample points every
// frame is decoded on from the key frame before them until a picture of the
// point or after comes that is. The number of pictures is fixed by their
// size and the frames decoded beyond the key frames are bounded, so the
// palette is the same on every run and the set-up time stays bounded
// whatever the length of the file.
#include <string.h>

#include <chrono>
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
// The frames decoded in full for the sample points whose key frame gave no
// picture that counts: at most four times as many pixels as the pictures
// counted (a film of small pictures whose key frames give none is decoded
// through), and at most this many bytes of packets, since a decoder's cost
// grows with them too (a noisy H.264 film of 800 x 600 takes some 13 ms a
// frame of 130 KB). A stream whose key frames all give pictures decodes
// none.
constexpr int64_t kSettlingPixels = 4 * kSampledPixels;
constexpr int64_t kSettlingBytes = 512 * 1024;
// A picture is of one colour when none of its channels spans more levels.
constexpr int kOneColourSpan = 8;

bool OneColour(const uint8_t* rgb, size_t bytes) {
    uint8_t low[3] = {rgb[0], rgb[1], rgb[2]}, high[3] = {rgb[0], rgb[1], rgb[2]};
    for (size_t i = 0; i + 3 <= bytes; i += 3)
        for (int c = 0; c < 3; c++) {
            uint8_t v = rgb[i + c];
            if (v < low[c]) low[c] = v;
            if (v > high[c]) high[c] = v;
            if (high[c] - low[c] > kOneColourSpan) return false;
        }
    return true;
}

// The frame a picture was made from (the packet's pts), or -1.
LONG PositionOf(const AVFrame* picture) {
    return picture->pts >= 0 && picture->pts <= INT32_MAX ? (LONG)picture->pts : -1;
}

struct Sampler {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* candidate = nullptr;  // the last picture before the point, while decoding on
    SwsContext* scaler = nullptr;
    std::vector<uint8_t> bytes, rgb;
    colour::ColourCount* count = nullptr;
    int width = 0, height = 0;
    bool palettised = false, yuv = false, fullRange = false, bt709 = false;
    int pictures = 0;
    // The colour of the first picture of one colour, counted when no other
    // picture comes.
    bool oneColourSeen = false;
    uint8_t oneColour[3] = {};
    // Frames whose pictures were counted (each once), and frames decoded in
    // full and in all for the sample points still without a picture.
    std::vector<LONG> counted;
    int64_t settlingFrames = 0, settlingBytes = kSettlingBytes;
    int decodedInFull = 0;
    // Decoding every frame on: the next frame to send; -1 when the decoder
    // must start over at a key frame.
    LONG next = -1;

    ~Sampler() {
        avcodec_free_context(&context);
        av_packet_free(&packet);
        av_frame_free(&frame);
        av_frame_free(&candidate);
        sws_freeContext(scaler);
        colour::DeleteColourCount(count);
    }

    // The picture `picture` as packed RGB in `rgb`, and what the palette's
    // tables are for; false when it is palettised or can't be converted.
    bool Convert(const AVFrame* picture) {
        if (picture->format == AV_PIX_FMT_PAL8) {
            palettised = true;
            return false;
        }
        scaler =
            sws_getCachedContext(scaler, picture->width, picture->height, (AVPixelFormat)picture->format,
                                 width, height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!scaler) return false;
        uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
        int strides[4] = {width * 3, 0, 0, 0};
        sws_scale(scaler, picture->data, picture->linesize, 0, picture->height, planes, strides);
        AVPixelFormat f = (AVPixelFormat)picture->format;
        const AVPixFmtDescriptor* description = av_pix_fmt_desc_get(f);
        yuv = description && !(description->flags & AV_PIX_FMT_FLAG_RGB) && description->nb_components >= 3;
        fullRange =
            f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || picture->color_range == AVCOL_RANGE_JPEG;
        bt709 = picture->colorspace == AVCOL_SPC_BT709;
        return true;
    }

    // Counts the colours of `picture`, the picture of frame `position` (-1:
    // not known); false when it is not counted (of one colour, or
    // palettised).
    bool Count(const AVFrame* picture, LONG position) {
        if (!Convert(picture)) return false;
        if (OneColour(rgb.data(), rgb.size())) {
            if (!oneColourSeen) memcpy(oneColour, rgb.data(), 3);
            oneColourSeen = true;
            return false;
        }
        colour::CountColours(count, rgb.data(), width * 3, width, height);
        if (position >= 0) counted.push_back(position);
        pictures++;
        return true;
    }

    bool Counted(LONG position) const {
        for (LONG c : counted)
            if (c == position) return true;
        return false;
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
        packet->pts = position;  // the picture made from it tells its frame
        return true;
    }

    // Decodes and counts every picture of frames [from, end).
    void DecodeAll(PAVISTREAM stream, LONG from, LONG end) {
        for (LONG position = from; position < end && !palettised; position++) {
            if (!Read(stream, position) || avcodec_send_packet(context, packet) < 0) continue;
            while (!palettised && avcodec_receive_frame(context, frame) == 0) Count(frame, PositionOf(frame));
        }
        if (avcodec_send_packet(context, nullptr) >= 0)
            while (!palettised && avcodec_receive_frame(context, frame) == 0) Count(frame, PositionOf(frame));
        avcodec_flush_buffers(context);
    }

    // Decodes the first key frame at or after `position`: its position, or
    // -1 when none came out within kMostFramesToKey frames, with *read the
    // number of frames passed over.
    LONG DecodeKeyFrom(PAVISTREAM stream, LONG position, LONG end, LONG* read) {
        *read = 0;
        context->skip_frame = AVDISCARD_NONKEY;
        next = -1;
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

    // Looks at a picture that came out while decoding on towards `point`:
    // true when it was counted.
    bool Consider(AVFrame* picture, LONG point) {
        LONG position = PositionOf(picture);
        if (position >= 0 && Counted(position)) return false;
        if (position >= point) return Count(picture, position);
        // Before the point: kept, to be counted should the point not be
        // reached.
        av_frame_unref(candidate);
        av_frame_move_ref(candidate, picture);
        return false;
    }

    // Decodes every frame on towards `point`, from where the decoder stands
    // when that is past `key` (the point's key frame: the pictures it needs
    // are decoded), else from `key`, and counts the first picture of the
    // point or after that is not of one colour; at most `frames` frames, and
    // kMostFramesToKey without bytes. When the point is not reached, the
    // last picture before it is counted instead, unless it is of one colour.
    // True when a picture was counted.
    bool DecodeOnTo(PAVISTREAM stream, LONG key, LONG point, LONG end, int64_t frames) {
        if (next < key) {
            avcodec_flush_buffers(context);
            context->skip_frame = AVDISCARD_DEFAULT;
            next = key;
        }
        av_frame_unref(candidate);
        bool got = false;
        // Frames without bytes cost no decoding, but are not read without end.
        int64_t unread = kMostFramesToKey;
        for (; !got && !palettised && next < end && frames > 0 && settlingBytes > 0 && unread > 0; next++) {
            if (!Read(stream, next)) {
                unread--;
                continue;
            }
            frames--;
            settlingFrames--;
            settlingBytes -= packet->size;
            decodedInFull++;
            if (avcodec_send_packet(context, packet) < 0) continue;
            while (avcodec_receive_frame(context, frame) == 0)
                if (!got && !palettised) got = Consider(frame, point);
        }
        if (!got && !palettised && next >= end) {
            // The stream's end: the pictures held back come out.
            if (avcodec_send_packet(context, nullptr) >= 0)
                while (avcodec_receive_frame(context, frame) == 0)
                    if (!got && !palettised) got = Consider(frame, point);
            avcodec_flush_buffers(context);
            next = -1;
        }
        if (!got && !palettised && candidate->data[0]) got = Count(candidate, PositionOf(candidate));
        av_frame_unref(candidate);
        return got;
    }
};

}  // namespace

bool SampleStream(HIC d, PAVISTREAM stream, const BITMAPINFOHEADER* input) {
    auto begin = std::chrono::steady_clock::now();
    Sampler s;
    s.context = OpenCodecContext(d->codecId, input);
    s.packet = av_packet_alloc();
    s.frame = av_frame_alloc();
    s.candidate = av_frame_alloc();
    s.count = colour::NewColourCount();
    if (!s.context || !s.packet || !s.frame || !s.candidate || !s.count) return false;
    s.width = d->width;
    s.height = d->height;
    s.rgb.resize((size_t)d->width * d->height * 3);
    const int64_t pixels = (int64_t)d->width * d->height;
    s.settlingFrames = kSettlingPixels / pixels;

    const LONG start = AVIStreamStart(stream), length = AVIStreamLength(stream), end = start + length;
    if (length <= 0) return false;
    if ((int64_t)length * pixels <= kSampledPixels) {
        // A stream of no more pixels than the budget is decoded whole, every
        // picture counted: a short clip may have a single key frame.
        s.DecodeAll(stream, start, end);
    } else {
        int64_t wanted = kSampledPixels / pixels;
        int pictures = wanted < kFewestPictures ? kFewestPictures
                       : wanted > kMostPictures ? kMostPictures
                                                : (int)wanted;
        // The middle of each of `pictures` equal parts of the stream, from
        // the key frame before it that the index names (the decoder still
        // passes over frames until one really is a key frame).
        // Key frames that gave a picture: those the index names and the
        // decoder passes over (recovery points of intra refresh, frames
        // marked as key frames that are not) are no place to start over.
        std::vector<LONG> points, missing, decodedKeys;
        LONG last = -1;
        // Frames [dryFrom, dryTo) were read without a key frame coming out:
        // a later sample point among them starts after them instead of
        // reading them all again (a stream of few key frames would).
        LONG dryFrom = 0, dryTo = 0;
        for (int i = 0; i < pictures && !s.palettised; i++) {
            LONG point = start + (LONG)(((int64_t)2 * i + 1) * length / (2 * pictures));
            LONG key = AVIStreamFindSample(stream, point, FIND_PREV | FIND_KEY);
            LONG at = key >= start ? key : start;
            points.push_back(point);
            if (at <= last) at = last + 1;  // each key frame once
            if (at >= dryFrom && at < dryTo) at = dryTo;
            LONG read = 0;
            LONG decoded = s.DecodeKeyFrom(stream, at, end, &read);
            if (decoded < 0) {
                dryFrom = at;
                dryTo = at + read;
                missing.push_back(i);
                continue;
            }
            last = decoded;
            decodedKeys.push_back(decoded);
            if (!s.Count(s.frame, decoded)) missing.push_back(i);
        }
        // The points without a picture that counts: every frame decoded on
        // from the last key frame before them that gave a picture (or from
        // where the decoder stands, when that is on the way), the frames
        // left shared out evenly among the points still to come.
        for (size_t m = 0; m < missing.size() && !s.palettised && s.settlingFrames > 0 && s.settlingBytes > 0;
             m++) {
            LONG point = points[(size_t)missing[m]], key = start;
            for (LONG k : decodedKeys)
                if (k <= point) key = k;
            int64_t share = s.settlingFrames / (int64_t)(missing.size() - m);
            s.DecodeOnTo(stream, key, point, end, share > 0 ? share : 1);
        }
    }
    if (s.palettised) return false;
    if (s.pictures == 0 && s.oneColourSeen) {
        // Every picture was of one colour: that colour.
        colour::CountColours(s.count, s.oneColour, 3, 1, 1);
    }
    if (colour::CountedPixels(*s.count) == 0) return false;
    RGBQUAD colours[256];
    bool grey = false;
    auto sampled = std::chrono::steady_clock::now();
    colour::BuildPalette(*s.count, colours, &grey);
    auto built = std::chrono::steady_clock::now();
    colour::FilePalette* palette = colour::MakeFilePalette(colours, grey, s.yuv, s.fullRange, s.bt709);
    if (!palette) return false;
    colour::DeleteFilePalette(d->filePalette);
    d->filePalette = palette;
    auto ms = [](std::chrono::steady_clock::duration t) {
        return std::chrono::duration<double, std::milli>(t).count();
    };
    TRACE(
        "vcm",
        "palette for %p: %s, from %d pictures (%d frames decoded on past key frames): %.1f ms sampling, %.1f "
        "ms colours, %.1f ms tables",
        (void*)d, grey ? "grey" : "colour", s.pictures, s.decodedInFull, ms(sampled - begin),
        ms(built - sampled), ms(std::chrono::steady_clock::now() - built));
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
