// The compression manager's private header: the decompressor object behind an
// HIC, and the calls the area's files share. The installed decompressors are
// libavcodec's video decoders; a decompressor turns one stream's frames into
// 8-bit palettised, bottom-up DIB rows.
//
// Contract with the caller (as the platform's own drivers have it):
// - ICLocate reads the input format's 40-byte header and the codec bytes up to
//   its biSize; the colour table after biSize is read later, by
//   ICM_DECOMPRESS_GET_PALETTE or the first ICDecompress, so the block must
//   hold the whole table by then (biClrUsed entries, or 2^biBitCount for 1
//   to 8 bits). A biBitCount of 0 leaves the depth to the codec's bitstream
//   (as JPEG and H.264 formats have it): such a format has no table, whatever
//   bytes follow its header.
// - ICM_DECOMPRESS_GET_PALETTE writes 256 RGBQUADs 40 bytes into the output
//   format, so that block must have room for them. A decoder that brings
//   colours of its own (in the stream rather than the format) updates that same
//   table again on the ICDecompress that delivers them.
// - ICLocate with a format block that AVIStreamReadFormat filled keeps a
//   reference to that stream until ICClose. ICDecompress of a buffer that the
//   stream's latest AVIStreamRead filled then writes that frame's own picture
//   in display order, reading ahead what the decoder needs (readahead.cpp);
//   any other buffer is decoded as handed in.
// - True-colour and grey pictures are dithered onto a palette made for the
//   file when the input format block is the one AVIStreamReadFormat filled:
//   ICLocate (or, failing that, the first GET_PALETTE) samples that stream
//   with a decoder of its own. Other blocks get the fixed palette.
// - One decompressor is used by one thread at a time.
#pragma once

#include <vfw.h>
#include <windows.h>

#include <stdint.h>

#include <memory>

#include "colour/colour.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace vcm {
// Pictures a decoder may hold back in display order (H.264 allows 16), and
// the one being shown.
constexpr int kHeldPictures = 17;
}  // namespace vcm

struct HIC__ {
    AVCodecID codecId;  // the installed decoder, for the trace
    AVCodecContext* context;
    AVPacket* packet;
    AVFrame* frame;
    AVBufferRef* packetBuffer;  // our copy of the frame's bytes, padded as libavcodec requires
    LONG width;                 // picture size of the formats, in pixels (height positive)
    LONG height;
    DWORD outputStride;  // DIB row length of the 8-bit output: width rounded up to 4 bytes
    // Whether the pixels handed out are the source's own palette indices (as
    // opposed to the fixed palette). Guessed at ICLocate, settled by the first
    // decoded picture.
    bool palettised;
    bool sourceColoursKnown;      // sourceColours has been taken from the input format
    uint32_t sourceColours[256];  // the source's colour table, as libavcodec's 0xAARRGGBB
    // The colours the decoder has been given with a packet (none before the
    // first), and the stream's palette serial they were (avifile::PaletteAt).
    bool paletteSent;
    int sentSerial;
    uint32_t sentColours[256];
    uint32_t decoderColours[256];  // the colours of the last PAL8 picture
    bool decoderColoursKnown;
    // The output format whose colour table GET_PALETTE filled last, kept up to
    // date when the decoder's own colours change.
    BITMAPINFOHEADER* paletteTable;
    // True-colour pictures in a pixel format the dither does not read itself
    // are converted by `scaler` to packed BGR24 in `rgb` first.
    SwsContext* scaler;
    uint8_t* rgb;
    int rgbStride;

    // ---- Reading ahead (readahead.cpp), for a decompressor whose input
    // format the file library copied from a stream. Frames are that stream's
    // sample numbers.
    PAVISTREAM source;            // a reference to the stream, or null: frames are decoded as handed in
    LONG sourceStart, sourceEnd;  // its samples, [start, end)
    LONG packetCapacity;          // bytes packetBuffer holds besides its padding
    LONG nextSample;              // the next sample to feed the decoder; -1: not positioned
    LONG nextFrame;               // the frame the decoder's next picture shows
    // The latest frame whose picture was let go; a frame after it that is
    // before nextFrame and not held has no picture.
    LONG lastPassed;
    bool drained;  // the decoder was told the stream ended and gave every picture
    // The stream packs pairs of pictures into one packet (MPEG-4 packed
    // B-frames): the decoder keeps a picture back until the next packet.
    bool packedPairs;
    // Packets fed that will each give one picture, and pictures given so far.
    long long picturesOwed, picturesGiven;
    // How many pictures the decoder said it holds back when it gave its
    // last picture; -1 before the first.
    int delayOfLast;
    // Frames that have no picture (an empty chunk, a refused or swallowed
    // packet) follow the picture given as number `after`: `count` of them.
    struct Gap {
        long long after;
        LONG count;
    } gaps[vcm::kHeldPictures + 1];
    int gapCount;
    // Pictures given by the decoder and not yet passed, in display order.
    AVFrame* held[vcm::kHeldPictures];
    LONG heldFrame[vcm::kHeldPictures];
    int heldCount;
    // The palette made for the file's own colours, with the tables its
    // dither looks up; null while the fixed palette is used (palettised
    // sources, or no pictures of the file to sample).
    colour::FilePalette* filePalette;
    // The picture last dithered onto filePalette, held from when the
    // decoder side lets it go until the next is dithered: the next picture
    // is compared with it (see LetGo).
    AVFrame* dithered;
    bool fileSampled;  // the file's pictures have been sampled for filePalette (or could not be)
};

namespace vcm {

// The frame bytes are known: the core of ICDecompress, which finds `size`
// from the file library (see decompress.cpp) and calls this. Returns
// ICERR_OK when a picture was written, ICERR_DONTDRAW when `bits` keeps its
// last picture (an empty frame, or a decoder holding frames back), an
// ICERR_ error otherwise.
// The checks every ICDecompress makes before it decodes (an injected fault,
// the handle, the buffers, the located output format), and the source's
// colours taken on the first call. ICERR_OK, or the call's result.
DWORD CheckDecompress(HIC decompressor, const BITMAPINFOHEADER* format, const void* data, LONG size,
                      const BITMAPINFOHEADER* outputFormat, void* bits);
DWORD DecompressBytes(HIC decompressor, DWORD flags, const BITMAPINFOHEADER* format, const void* data,
                      LONG size, const BITMAPINFOHEADER* outputFormat, void* bits);

// Builds the packet of one frame, sample `sample` of the stream (-1 when
// unknown), from its bytes into decompressor->packet: our padded copy (no
// copy when `data` is already packetBuffer's), with the side data the decoder
// needs. Every packet fed to the decoder is built here.
bool FillPacket(HIC decompressor, LONG sample, const void* data, LONG size);
// Lets go of a decoded picture; the one last dithered onto the file's
// palette is kept in decompressor->dithered instead. Every picture the
// decoder gave goes this way.
void LetGo(HIC decompressor, AVFrame* picture);
// Writes one decoded picture into the output rows, and keeps the colour
// table that GET_PALETTE filled in step with the pixels.
bool WritePicture(HIC decompressor, const AVFrame* frame, BITMAPINFOHEADER* output, uint8_t* bits);

// ---- readahead.cpp: decoding a stream's frames in display order
// Takes over the reference `stream` as the source of the
// decompressor's frames; false when the buffers can't be had.
bool OpenReadAhead(HIC decompressor, PAVISTREAM stream);
// Releases the source and the held pictures.
void CloseReadAhead(HIC decompressor);
// Forgets where the decoder stands; the next frame asked for restarts it.
void ResetReadAhead(HIC decompressor);
// ICDecompress for sample `sample` of the source, whose bytes the caller has
// in `data`: writes the picture of that frame (in display order) into `bits`,
// reading ahead as many of the source's samples as the decoder needs first.
DWORD DecompressFrame(HIC decompressor, DWORD flags, const BITMAPINFOHEADER* format, LONG sample,
                      const void* data, LONG size, const BITMAPINFOHEADER* outputFormat, void* bits);

// ---- locate.cpp
// A decoder of `id` opened for the stream of `input`, as ICLocate opens
// its own; null when it can't be.
AVCodecContext* OpenCodecContext(AVCodecID id, const BITMAPINFOHEADER* input);

// ---- palette_sample.cpp
// Makes d->filePalette for a true-colour or grey source from pictures
// sampled across the stream that `input` was read from, once; nothing when
// the source is palettised or its stream is not known.
void MakePaletteForFile(HIC d, const BITMAPINFOHEADER* input);
// The same from a given stream, whose format is `input`; false (and no
// palette) when no true-colour picture could be decoded from it.
bool SampleStream(HIC d, PAVISTREAM stream, const BITMAPINFOHEADER* input);

// The source's colour table from `format` (biClrUsed entries, or 2^biBitCount
// for 1 to 8 bits) into decompressor->sourceColours.
void TakeSourceColours(HIC decompressor, const BITMAPINFOHEADER* format);

// Whether the pixels of `format` are indices into its colour table: 1 to 8
// bits. A depth of 0 is the codec's to say and is never taken for indices.
inline bool IndexedDepth(const BITMAPINFOHEADER* format) {
    return format->biBitCount >= 1 && format->biBitCount <= 8;
}

}  // namespace vcm
