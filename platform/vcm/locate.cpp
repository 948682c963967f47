// ICLocate and ICClose: finding the installed decompressor for a stream and
// opening it. Every video decoder of libavcodec is installed; a stream's
// codes are looked up in libavformat's RIFF tables of video codes, which match
// a code exactly first and then regardless of case, as the platform's driver
// lookup does.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "avifile/avifile.h"
#include "support/fault.h"
#include "support/library_messages.h"
#include "support/trace.h"
#include "vcm/vcm.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

namespace {

const support::FaultCall kFaults[] = {
    {"ICLocate", ICERR_UNSUPPORTED},
};
support::FaultRegistration faults(kFaults);

// Marks raw DIB rows as stored bottom-up, as libavcodec's raw decoder expects
// it at the end of the codec bytes.
const char kBottomUp[] = "BottomUp";

// Bytes of codec data after the 40-byte header that we accept at all; a
// larger biSize is a damaged format, not a codec's configuration.
constexpr DWORD kMaxCodecBytes = 1 << 20;

bool SameCode(DWORD a, DWORD b) {
    for (int i = 0; i < 4; i++) {
        if (toupper((a >> (8 * i)) & 0xff) != toupper((b >> (8 * i)) & 0xff)) return false;
    }
    return true;
}

// Printable form of a four-character code for the trace.
const char* CodeText(DWORD code, char text[16]) {
    for (int i = 0; i < 4; i++) {
        int c = (code >> (8 * i)) & 0xff;
        text[i] = isprint(c) ? (char)c : '.';
    }
    snprintf(text + 4, 12, " %08x", (unsigned)code);
    return text;
}

AVCodecID CodecForCode(DWORD code) {
    const AVCodecTag* const tables[] = {avformat_get_riff_video_tags(), nullptr};
    return av_codec_get_id(tables, code);
}

// The decoder for a stream: the handler's when it names one and the format's
// compression does not name another (a driver refuses data that is not its
// own), else the compression's.
AVCodecID FindDecoder(DWORD handler, DWORD compression) {
    AVCodecID byHandler = CodecForCode(handler);
    AVCodecID byCompression = CodecForCode(compression);
    if (byHandler != AV_CODEC_ID_NONE && avcodec_find_decoder(byHandler) &&
        (byCompression == AV_CODEC_ID_NONE || byCompression == byHandler))
        return byHandler;
    if (byCompression != AV_CODEC_ID_NONE && avcodec_find_decoder(byCompression)) return byCompression;
    return AV_CODEC_ID_NONE;
}

bool IsRawDib(AVCodecID id, const BITMAPINFOHEADER* input) {
    return id == AV_CODEC_ID_RAWVIDEO &&
           (input->biCompression == BI_RGB || input->biCompression == BI_BITFIELDS);
}

// The output the decompressors write: 8 bits, no compression, bottom-up, the
// input's size.
bool OutputAccepted(const BITMAPINFOHEADER* input, const BITMAPINFOHEADER* output) {
    if (!output) return true;
    LONG height = input->biHeight < 0 ? -input->biHeight : input->biHeight;
    return output->biBitCount == 8 && output->biCompression == BI_RGB && output->biHeight > 0 &&
           output->biWidth == input->biWidth && output->biHeight == height;
}

void FreeDecompressor(HIC d) {
    if (!d) return;
    vcm::CloseReadAhead(d);
    avcodec_free_context(&d->context);
    av_packet_free(&d->packet);
    av_frame_free(&d->frame);
    av_frame_free(&d->dithered);
    av_buffer_unref(&d->packetBuffer);
    sws_freeContext(d->scaler);
    av_free(d->rgb);
    colour::DeleteFilePalette(d->filePalette);
    delete d;
}

}  // namespace

namespace vcm {

AVCodecContext* OpenCodecContext(AVCodecID id, const BITMAPINFOHEADER* input) {
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c) return nullptr;
    c->width = input->biWidth;
    c->height = input->biHeight < 0 ? -input->biHeight : input->biHeight;
    c->codec_tag = input->biCompression;
    c->bits_per_coded_sample = input->biBitCount;
    c->thread_count = 1;  // one core: the player decodes on its timer thread

    // The codec's bytes after the header, as the AVI file carries them; raw
    // bottom-up rows get the marker that makes the raw decoder turn them over.
    DWORD codecBytes = input->biSize > 40 ? input->biSize - 40 : 0;
    bool bottomUp = IsRawDib(id, input) && input->biCompression == BI_RGB && input->biHeight > 0;
    int extraSize = (int)codecBytes + (bottomUp ? (int)sizeof kBottomUp : 0);
    if (extraSize > 0) {
        c->extradata = (uint8_t*)av_mallocz(extraSize + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!c->extradata) {
            avcodec_free_context(&c);
            return nullptr;
        }
        memcpy(c->extradata, (const BYTE*)input + 40, codecBytes);
        if (bottomUp) memcpy(c->extradata + codecBytes, kBottomUp, sizeof kBottomUp);
        c->extradata_size = extraSize;
    }
    if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
    return c;
}

}  // namespace vcm

namespace {

HIC OpenDecompressor(AVCodecID id, const BITMAPINFOHEADER* input) {
    const AVCodec* codec = avcodec_find_decoder(id);
    HIC d = new (std::nothrow) HIC__();
    if (!codec || !d) return nullptr;
    d->codecId = id;
    d->width = input->biWidth;
    d->height = input->biHeight < 0 ? -input->biHeight : input->biHeight;
    d->outputStride = ((DWORD)d->width + 3) & ~3u;

    d->context = vcm::OpenCodecContext(id, input);
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    d->dithered = av_frame_alloc();
    if (!d->context || !d->packet || !d->frame || !d->dithered) {
        FreeDecompressor(d);
        return nullptr;
    }
    AVCodecContext* c = d->context;
    // Which pixels will come out: most palettised decoders say so once
    // open; the rest are taken to be palettised when the source has 1 to 8
    // bits (a depth of 0 is left to the bitstream: H.264 under some codes
    // says so). The first decoded picture settles it.
    d->palettised =
        c->pix_fmt == AV_PIX_FMT_PAL8 || (c->pix_fmt == AV_PIX_FMT_NONE && vcm::IndexedDepth(input));

    // One frame's bytes: the format's image size or one raw picture, larger
    // frames grow the buffer once. Both figures are the file's word, so the
    // first buffer is never larger than a raw picture of 32 bits a pixel.
    int64_t bits = input->biBitCount == 0 ? 24 : input->biBitCount > 32 ? 32 : input->biBitCount;
    int64_t rawRow = (((int64_t)d->width * bits + 31) / 32) * 4;
    int64_t frameBytes = rawRow * d->height;
    int64_t largestRaw = (int64_t)d->width * 4 * d->height;
    if (input->biSizeImage > frameBytes)
        frameBytes = input->biSizeImage < largestRaw ? (int64_t)input->biSizeImage : largestRaw;
    d->packetBuffer = av_buffer_allocz((size_t)frameBytes + AV_INPUT_BUFFER_PADDING_SIZE);
    d->rgbStride = (d->width * 3 + 31) & ~31;
    d->rgb = (uint8_t*)av_malloc((size_t)d->rgbStride * d->height);
    if (!d->packetBuffer || !d->rgb) {
        FreeDecompressor(d);
        return nullptr;
    }
    return d;
}

}  // namespace

extern "C" HIC WINAPI ICLocate(DWORD fccType, DWORD fccHandler, LPBITMAPINFOHEADER input,
                               LPBITMAPINFOHEADER output, WORD flags) {
    support::RouteLibraryMessages();
    char typeText[16], handlerText[16], compressionText[16];
    TRACE("vcm", "ICLocate(%s, %s, %p, %p, %u)", CodeText(fccType, typeText),
          CodeText(fccHandler, handlerText), (void*)input, (void*)output, flags);
    if (support::FaultCheck("ICLocate")) {
        WARN("vcm", "ICLocate: failing as VELMORA_FAIL asks");
        return nullptr;
    }
    if (!SameCode(fccType, ICTYPE_VIDEO) || (flags != ICMODE_DECOMPRESS && flags != ICMODE_FASTDECOMPRESS) ||
        !input) {
        WARN("vcm", "ICLocate: only video decompression of a given format is installed");
        return nullptr;
    }
    if (input->biSize < 40 || input->biSize - 40 > kMaxCodecBytes || input->biWidth <= 0 ||
        input->biHeight == 0) {
        WARN("vcm", "ICLocate: damaged input format (size %u, %d x %d)", (unsigned)input->biSize,
             (int)input->biWidth, (int)input->biHeight);
        return nullptr;
    }
    AVCodecID id = FindDecoder(fccHandler, input->biCompression);
    if (id == AV_CODEC_ID_NONE) {
        WARN("vcm", "ICLocate: no decompressor for handler %s, compression %s", handlerText,
             CodeText(input->biCompression, compressionText));
        return nullptr;
    }
    // Only raw DIBs may be stored top-down.
    if (input->biHeight < 0 && !IsRawDib(id, input)) {
        WARN("vcm", "ICLocate: compressed formats have no top-down rows");
        return nullptr;
    }
    if (av_image_check_size((unsigned)input->biWidth,
                            (unsigned)(input->biHeight < 0 ? -input->biHeight : input->biHeight), 0,
                            nullptr) < 0) {
        WARN("vcm", "ICLocate: picture size %d x %d out of range", (int)input->biWidth, (int)input->biHeight);
        return nullptr;
    }
    if (!OutputAccepted(input, output)) {
        WARN("vcm", "ICLocate: output must be 8-bit BI_RGB, bottom-up, %d x %d", (int)input->biWidth,
             (int)input->biHeight);
        return nullptr;
    }
    HIC d = OpenDecompressor(id, input);
    if (!d) {
        WARN("vcm", "ICLocate: the %s decoder would not open", avcodec_get_name(id));
        return nullptr;
    }
    // A format the file library copied from a stream: the decompressor reads
    // that stream's frames itself when it must read ahead.
    if (PAVISTREAM stream = avifile::StreamOfFormat(input)) {
        if (!vcm::OpenReadAhead(d, stream)) {
            WARN("vcm", "ICLocate: out of memory");
            FreeDecompressor(d);
            return nullptr;
        }
    }
    vcm::MakePaletteForFile(d, input);
    TRACE("vcm", "ICLocate: %s decoder %p, %s", avcodec_get_name(id), (void*)d,
          d->palettised ? "palettised" : "true colour");
    return d;
}

extern "C" LRESULT WINAPI ICClose(HIC decompressor) {
    if (!decompressor) {
        WARN("vcm", "ICClose(null): no decompressor");
        return ICERR_BADHANDLE;
    }
    TRACE("vcm", "ICClose(%p): the %s decoder", (void*)decompressor, avcodec_get_name(decompressor->codecId));
    FreeDecompressor(decompressor);
    return ICERR_OK;
}
