// ICDecompress and ICSendMessage: one frame in, one 8-bit bottom-up picture
// out, and the palette that goes with the pictures.
//
// A decompressor that knows the stream its format came from hands out each
// frame's own picture in display order (readahead.cpp); the others hand out
// whatever the decoder gives for the bytes handed in.
//
// The caller passes no byte count with a frame, and the decoder must see
// exactly the frame's bytes. The file library remembers how many bytes its
// last AVIStreamRead put into each buffer; ICDecompress asks it about `data`.
// For a buffer that the file library did not fill, the input format's
// biSizeImage is the frame's size, as the platform's decompressors take it.
// The file library also says which stream and sample the buffer holds, so the
// frame's palette (the stream's palette changes) goes to the decoder with it.
#include <string.h>

#include "avifile/avifile.h"
#include "support/fault.h"
#include "support/trace.h"
#include "vcm/vcm.h"

namespace {

const support::FaultCall kFaults[] = {
    {"ICDecompress", ICERR_ERROR},
};
support::FaultRegistration faults(kFaults);

RGBQUAD* ColourTable(BITMAPINFOHEADER* format) {
    return (RGBQUAD*)((BYTE*)format + 40);
}

void WriteColours(RGBQUAD* table, const uint32_t colours[256]) {
    for (int i = 0; i < 256; i++) {
        table[i].rgbBlue = colours[i] & 0xff;
        table[i].rgbGreen = (colours[i] >> 8) & 0xff;
        table[i].rgbRed = (colours[i] >> 16) & 0xff;
        table[i].rgbReserved = 0;
    }
}

// The colours that describe the pixels handed out so far.
void WritePalette(HIC d, BITMAPINFOHEADER* output) {
    if (!d->palettised && d->filePalette)
        memcpy(ColourTable(output), colour::PaletteColours(*d->filePalette), 256 * sizeof(RGBQUAD));
    else if (!d->palettised)
        colour::FixedPalette(ColourTable(output));
    else
        WriteColours(ColourTable(output), d->decoderColoursKnown ? d->decoderColours : d->sourceColours);
}

void CopyIndices(HIC d, const AVFrame* frame, uint8_t* bits) {
    int width = frame->width < d->width ? frame->width : d->width;
    int height = frame->height < d->height ? frame->height : d->height;
    for (int y = 0; y < height; y++)
        memcpy(bits + (size_t)(d->height - 1 - y) * d->outputStride,
               frame->data[0] + (ptrdiff_t)y * frame->linesize[0], width);
}

// The engine's view of a decoded picture of the format's size; false for a
// pixel format it does not read.
bool AsPicture(HIC d, const AVFrame* frame, colour::Picture* picture) {
    if (frame->width != d->width || frame->height != d->height) return false;
    switch ((AVPixelFormat)frame->format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            picture->layout = colour::Picture::yuv420;
            break;
        case AV_PIX_FMT_YUV422P:
        case AV_PIX_FMT_YUVJ422P:
            picture->layout = colour::Picture::yuv422;
            break;
        case AV_PIX_FMT_RGB24:
            picture->layout = colour::Picture::rgb24;
            break;
        case AV_PIX_FMT_BGR24:
            picture->layout = colour::Picture::bgr24;
            break;
        case AV_PIX_FMT_RGB555LE:
            picture->layout = colour::Picture::rgb555;
            break;
        case AV_PIX_FMT_GRAY8:
            picture->layout = colour::Picture::grey8;
            break;
        default:
            return false;
    }
    for (int i = 0; i < 3; i++) {
        picture->planes[i] = frame->data[i];
        picture->strides[i] = frame->linesize[i];
    }
    picture->width = d->width;
    picture->height = d->height;
    const AVPixelFormat format = (AVPixelFormat)frame->format;
    picture->fullRange = format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
                         frame->color_range == AVCOL_RANGE_JPEG;
    picture->bt709 = frame->colorspace == AVCOL_SPC_BT709;
    return true;
}

bool DitherPicture(HIC d, const AVFrame* frame, uint8_t* bits) {
    colour::Picture picture;
    if (AsPicture(d, frame, &picture)) {
        // The last picture dithered: still held by the decoder side when
        // it is shown again, else let go into d->dithered.
        colour::Picture previous;
        const AVFrame* held = nullptr;
        if (d->filePalette) {
            const uint8_t* last = colour::LastDitheredPlane(*d->filePalette);
            held = frame->data[0] == last ? frame : d->dithered->data[0] == last ? d->dithered : nullptr;
        }
        bool previousKnown = held && AsPicture(d, held, &previous);
        if (colour::DitherPicture(d->filePalette, picture, previousKnown ? &previous : nullptr, bits,
                                  (int)d->outputStride))
            return true;
    }
    // Everything else goes through packed BGR24; a picture of another size
    // than the format's is fitted to it.
    d->scaler =
        sws_getCachedContext(d->scaler, frame->width, frame->height, (AVPixelFormat)frame->format, d->width,
                             d->height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!d->scaler) return false;
    uint8_t* planes[4] = {d->rgb, nullptr, nullptr, nullptr};
    int strides[4] = {d->rgbStride, 0, 0, 0};
    sws_scale(d->scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
    const colour::Picture converted = {colour::Picture::bgr24,
                                       {d->rgb, nullptr, nullptr},
                                       {d->rgbStride, 0, 0},
                                       d->width,
                                       d->height,
                                       false,
                                       false};
    return colour::DitherPicture(d->filePalette, converted, nullptr, bits, (int)d->outputStride);
}

}  // namespace

namespace vcm {

void LetGo(HIC d, AVFrame* picture) {
    if (picture->data[0] && d->dithered && d->filePalette &&
        picture->data[0] == colour::LastDitheredPlane(*d->filePalette)) {
        av_frame_unref(d->dithered);
        av_frame_move_ref(d->dithered, picture);
        return;
    }
    av_frame_unref(picture);
}

bool WritePicture(HIC d, const AVFrame* frame, BITMAPINFOHEADER* output, uint8_t* bits) {
    bool tableShown = d->paletteTable == output;
    if (frame->format == AV_PIX_FMT_PAL8) {
        bool changed = !d->palettised || !d->decoderColoursKnown ||
                       memcmp(d->decoderColours, frame->data[1], sizeof d->decoderColours) != 0;
        d->palettised = true;
        CopyIndices(d, frame, bits);
        if (changed) {
            memcpy(d->decoderColours, frame->data[1], sizeof d->decoderColours);
            d->decoderColoursKnown = true;
            if (tableShown) WritePalette(d, output);
        }
        return true;
    }
    if (d->palettised) {
        d->palettised = false;
        if (tableShown) WritePalette(d, output);
    }
    return DitherPicture(d, frame, bits);
}

// The colours of the frame in the packet go with it as palette side data
// when they differ from what the decoder has, as libavcodec's AVI demuxer
// hands the source's colours and its palette changes to the palettised
// decoders (codecs whose bitstream carries colours change the picture's
// palette themselves). They are the stream's palette at `sample` when the
// stream has palette changes, else the source's colour table, which goes
// with the first packet only. Costs one lookup of the serial per frame, and
// the colours only when the serial changes.
static bool AddFramePalette(HIC d, PAVISTREAM stream, LONG sample) {
    int serial = 0;
    bool changes = stream && avifile::PaletteAt(stream, sample, nullptr, &serial);
    if (d->paletteSent && (!changes || serial == d->sentSerial)) return true;
    uint32_t frameColours[256];
    const uint32_t* colours = d->sourceColours;
    if (changes && avifile::PaletteAt(stream, sample, frameColours, &serial)) colours = frameColours;
    d->sentSerial = serial;
    if (d->paletteSent && memcmp(colours, d->sentColours, sizeof d->sentColours) == 0) return true;
    uint8_t* side = av_packet_new_side_data(d->packet, AV_PKT_DATA_PALETTE, AVPALETTE_SIZE);
    if (!side) return false;
    memcpy(side, colours, AVPALETTE_SIZE);
    memcpy(d->sentColours, colours, sizeof d->sentColours);
    d->paletteSent = true;
    TRACE("vcm", "sample %d: palette %d to the decoder", (int)sample, serial);
    return true;
}

// Our copy of the frame's bytes is padded with zeros as libavcodec's
// bitstream readers require. The buffer is reused from frame to frame; it is
// replaced only when a frame is larger than any before or the decoder still
// holds it (bytes read straight into it are in a buffer the decoder let go).
bool FillPacket(HIC d, LONG sample, const void* data, LONG size) {
    size_t needed = (size_t)size + AV_INPUT_BUFFER_PADDING_SIZE;
    bool inPlace = data == d->packetBuffer->data && d->packetBuffer->size >= needed;
    if (!inPlace && (d->packetBuffer->size < needed || !av_buffer_is_writable(d->packetBuffer))) {
        size_t capacity = d->packetBuffer->size > needed ? d->packetBuffer->size : needed;
        AVBufferRef* fresh = av_buffer_alloc(capacity);
        if (!fresh) return false;
        av_buffer_unref(&d->packetBuffer);
        d->packetBuffer = fresh;
    }
    if (!inPlace) memcpy(d->packetBuffer->data, data, size);
    memset(d->packetBuffer->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    av_packet_unref(d->packet);
    d->packet->buf = av_buffer_ref(d->packetBuffer);
    if (!d->packet->buf) return false;
    d->packet->data = d->packetBuffer->data;
    d->packet->size = size;
    d->packet->flags = AV_PKT_FLAG_KEY;
    // The picture made from this packet carries its sample, for the trace.
    d->packet->pts = sample >= 0 ? sample : AV_NOPTS_VALUE;
    return AddFramePalette(d, sample >= 0 ? d->source : nullptr, sample);
}

void TakeSourceColours(HIC d, const BITMAPINFOHEADER* format) {
    memset(d->sourceColours, 0, sizeof d->sourceColours);
    DWORD count = format->biClrUsed;
    if (count == 0 && IndexedDepth(format)) count = 1u << format->biBitCount;
    if (count > 256) count = 256;
    const RGBQUAD* table = (const RGBQUAD*)((const BYTE*)format + format->biSize);
    for (DWORD i = 0; i < count; i++)
        d->sourceColours[i] = 0xff000000u | (uint32_t)table[i].rgbRed << 16 |
                              (uint32_t)table[i].rgbGreen << 8 | table[i].rgbBlue;
    d->sourceColoursKnown = true;
}

DWORD CheckDecompress(HIC d, const BITMAPINFOHEADER* format, const void* data, LONG size,
                      const BITMAPINFOHEADER* outputFormat, void* bits) {
    if (LONG fault = support::FaultCheck("ICDecompress")) {
        WARN("vcm", "ICDecompress: failing with %d as VELMORA_FAIL asks", (int)fault);
        return (DWORD)fault;
    }
    if (!d) {
        WARN("vcm", "ICDecompress: no decompressor");
        return (DWORD)ICERR_BADHANDLE;
    }
    if (!format || !outputFormat || !bits || (size > 0 && !data)) {
        WARN("vcm", "ICDecompress: a format or buffer is missing");
        return (DWORD)ICERR_BADPARAM;
    }
    if (outputFormat->biBitCount != 8 || outputFormat->biCompression != BI_RGB ||
        outputFormat->biWidth != d->width || outputFormat->biHeight != d->height) {
        WARN("vcm", "ICDecompress: output format is not the located one");
        return (DWORD)ICERR_BADFORMAT;
    }
    if (!d->sourceColoursKnown) TakeSourceColours(d, format);
    return ICERR_OK;
}

DWORD DecompressBytes(HIC d, DWORD flags, const BITMAPINFOHEADER* format, const void* data, LONG size,
                      const BITMAPINFOHEADER* outputFormat, void* bits) {
    TRACE("vcm", "ICDecompress(%p, %#x, %p, %p, %d bytes, %p, %p)", (void*)d, (unsigned)flags,
          (const void*)format, data, (int)size, (const void*)outputFormat, bits);
    if (DWORD refused = CheckDecompress(d, format, data, size, outputFormat, bits)) return refused;
    // A dropped frame (no bytes) leaves the last picture; an empty packet
    // would tell the decoder that the stream has ended.
    if (size <= 0 || (flags & ICDECOMPRESS_NULLFRAME)) return ICERR_DONTDRAW;
    if (!FillPacket(d, -1, data, size)) {
        WARN("vcm", "ICDecompress: out of memory");
        return (DWORD)ICERR_MEMORY;
    }
    int sent = avcodec_send_packet(d->context, d->packet);
    av_packet_unref(d->packet);
    if (sent < 0) {
        WARN("vcm", "ICDecompress: the decoder refused the frame (%d)", sent);
        return (DWORD)ICERR_ERROR;
    }
    // A decoder that holds frames back gives nothing now (the last picture
    // stays) and later one picture per frame.
    DWORD result = ICERR_DONTDRAW;
    BITMAPINFOHEADER* output = const_cast<BITMAPINFOHEADER*>(outputFormat);
    while (avcodec_receive_frame(d->context, d->frame) == 0) {
        if (vcm::WritePicture(d, d->frame, output, (uint8_t*)bits))
            result = ICERR_OK;
        else
            result = (DWORD)ICERR_MEMORY;
        vcm::LetGo(d, d->frame);
    }
    return result;
}

}  // namespace vcm

extern "C" DWORD ICDecompress(HIC decompressor, DWORD flags, LPBITMAPINFOHEADER format, LPVOID data,
                              LPBITMAPINFOHEADER outputFormat, LPVOID bits) {
    avifile::ReadRecord read;
    bool known = avifile::LastReadInto(data, &read);
    LONG size = known ? (LONG)read.bytes : format ? (LONG)format->biSizeImage : 0;
    // A frame of the stream the decompressor's format came from is decoded
    // in display order, reading ahead as the decoder needs; anything else as
    // it is handed in.
    if (known && decompressor && decompressor->source && read.stream == decompressor->source &&
        read.sample >= 0)
        return vcm::DecompressFrame(decompressor, flags, format, read.sample, data, size, outputFormat, bits);
    // Bytes from elsewhere go into the decoder between the stream's: the
    // next frame of the stream starts it over.
    if (decompressor && decompressor->source) vcm::ResetReadAhead(decompressor);
    return vcm::DecompressBytes(decompressor, flags, format, data, size, outputFormat, bits);
}

extern "C" LRESULT WINAPI ICSendMessage(HIC decompressor, UINT message, DWORD_PTR param1, DWORD_PTR param2) {
    TRACE("vcm", "ICSendMessage(%p, %#x, %#lx, %#lx)", (void*)decompressor, message, (unsigned long)param1,
          (unsigned long)param2);
    if (!decompressor) {
        WARN("vcm", "ICSendMessage: no decompressor");
        return ICERR_BADHANDLE;
    }
    switch (message) {
        case ICM_DECOMPRESS_GET_PALETTE: {
            BITMAPINFOHEADER* input = (BITMAPINFOHEADER*)param1;
            BITMAPINFOHEADER* output = (BITMAPINFOHEADER*)param2;
            if (!output) {
                WARN("vcm", "ICM_DECOMPRESS_GET_PALETTE: no output format");
                return ICERR_BADPARAM;
            }
            if (!decompressor->sourceColoursKnown && input) vcm::TakeSourceColours(decompressor, input);
            if (input) vcm::MakePaletteForFile(decompressor, input);
            WritePalette(decompressor, output);
            decompressor->paletteTable = output;
            return ICERR_OK;
        }
        case ICM_DECOMPRESS_END:
            avcodec_flush_buffers(decompressor->context);
            vcm::ResetReadAhead(decompressor);
            return ICERR_OK;
        default:
            WARN("vcm", "ICSendMessage: message %#x is not supported", message);
            return ICERR_UNSUPPORTED;
    }
}
