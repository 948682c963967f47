// The compression manager's private header: the decompressor object behind an
// HIC, and the calls the area's files share. The installed decompressors are
// libavcodec's video decoders; a decompressor turns one stream's frames into
// 8-bit palettised, bottom-up DIB rows.
//
// Contract with the caller (as the platform's own drivers have it):
// - ICLocate reads the input format's 40-byte header and the codec bytes up to
//   its biSize; the colour table after biSize is read later, by
//   ICM_DECOMPRESS_GET_PALETTE or the first ICDecompress, so the block must
//   hold the whole table by then (biClrUsed entries, or 2^biBitCount for 8
//   bits and fewer).
// - ICM_DECOMPRESS_GET_PALETTE writes 256 RGBQUADs 40 bytes into the output
//   format, so that block must have room for them. A decoder that brings
//   colours of its own (in the stream rather than the format) updates that same
//   table again on the ICDecompress that delivers them.
// - One decompressor is used by one thread at a time.
#pragma once

#include <vfw.h>
#include <windows.h>

#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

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
    // The stream whose format ICLocate was given, when the file library
    // knows it (a reference, released by ICClose), for its palette changes.
    PAVISTREAM source;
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
};

namespace vcm {

// The frame bytes are known: the core of ICDecompress, which finds `size`
// from the file library (see decompress.cpp) and calls this. Returns
// ICERR_OK when a picture was written, ICERR_DONTDRAW when `bits` keeps its
// last picture (an empty frame, or a decoder holding frames back), an
// ICERR_ error otherwise.
// `stream` and `sample` say which frame the bytes are (the decompressor's own
// stream and a sample number), for its palette; a null stream: not known.
DWORD DecompressBytes(HIC decompressor, DWORD flags, const BITMAPINFOHEADER* format, const void* data,
                      LONG size, const BITMAPINFOHEADER* outputFormat, void* bits,
                      PAVISTREAM stream = nullptr, LONG sample = -1);

// The source's colour table from `format` (biClrUsed entries, or 2^biBitCount
// for 8 bits and fewer) into decompressor->sourceColours.
void TakeSourceColours(HIC decompressor, const BITMAPINFOHEADER* format);

// ---- dither.cpp: the fixed palette of true-colour sources
// Levels spread evenly over 0..255 per channel, black and white included;
// the colour of levels (r, g, b) is entry (r * kGreenLevels + g) * kBlueLevels + b.
constexpr int kRedLevels = 6;
constexpr int kGreenLevels = 7;  // the eye is most sensitive to green, so it gets the extra level
constexpr int kBlueLevels = 6;
constexpr int kPaletteColours = kRedLevels * kGreenLevels * kBlueLevels;  // 252; the rest are black

// The fixed palette as a DIB colour table.
void FixedPalette(RGBQUAD table[256]);
// Dithers `width` packed 24-bit pixels of picture line `y` (blue first, or
// red first) into palette indices.
void DitherRow(const uint8_t* pixels, int width, int y, bool redFirst, uint8_t* out);
// The same for 16-bit pixels of 5 bits each (x1r5g5b5, little-endian).
void DitherRow555(const uint8_t* pixels, int width, int y, uint8_t* out);
// Converts and dithers a whole planar YUV picture with half-width chroma (Y,
// U, V planes, top-down; chroma of half height too unless chromaPerLine)
// into bottom-up rows of palette indices, in one pass; the same palette and
// dither as DitherRow. Studio or full range, BT.601 or BT.709 colours.
bool DitherYuv(const uint8_t* const planes[3], const int strides[3], int width, int height,
               bool chromaPerLine, bool fullRange, bool bt709, uint8_t* bits, int bitsStride);

}  // namespace vcm
