// The 8-bit colour engine: how a true-colour or grey picture becomes 256
// colours. It offers a fixed palette for any picture, a palette made for one
// film from the colours of pictures sampled across it, and the ordered dither
// of a picture onto either. It knows no codec and no file: the video
// decompressors (vcm/) decode the pictures, choose which of a film's to
// sample, and hand them in as planes.
//
// Contract:
// - Pictures are top-down planes; the dithered pixels are written as
//   bottom-up DIB rows of palette indices.
// - The dither depends only on a pixel's place and colour, so a still
//   picture gives the same pixels on every frame.
// - A palette is used by one thread at a time (its decompressor's).
#pragma once

#include <windows.h>

#include <stdint.h>

namespace colour {

// A decoded picture, as the decoder left it.
struct Picture {
    enum Layout {
        yuv420,  // Y, U and V planes, the chroma of half width and height
        yuv422,  // the same with chroma of half width only
        rgb24,   // packed 24-bit pixels, red first
        bgr24,   // packed 24-bit pixels, blue first
        rgb555,  // 16-bit x1r5g5b5 pixels, little-endian
        grey8,   // one byte of luma a pixel
    };
    Layout layout;
    const uint8_t* planes[3];
    int strides[3];
    int width, height;
    bool fullRange, bt709;  // what a YUV picture's values mean: 0..255 or studio range, BT.709 or BT.601
};

// ---- A palette made for one film
// The colours of the pictures counted so far, every pixel of them.
struct ColourCount;
ColourCount* NewColourCount();  // null when out of memory
void DeleteColourCount(ColourCount* count);
// Counts a picture of packed 24-bit pixels, red first.
void CountColours(ColourCount* count, const uint8_t* rgb, int stride, int width, int height);
uint64_t CountedPixels(const ColourCount& count);
// The palette for the counted colours: entry 0 black, the rest where the
// colours are, or the 256 grey levels (and *grey) when every counted pixel
// was grey.
void BuildPalette(const ColourCount& count, RGBQUAD table[256], bool* grey);

// The palette with the tables its dither looks pictures up in.
struct FilePalette;
// A palette of `colours`, ready for pictures of the kind the film's decoder
// gives: YUV of the given matrix (yuv) or RGB; the other kind's tables are set
// up when its first picture comes. Null when out of memory.
FilePalette* MakeFilePalette(const RGBQUAD colours[256], bool grey, bool yuv, bool fullRange, bool bt709);
void DeleteFilePalette(FilePalette* palette);
const RGBQUAD* PaletteColours(const FilePalette& palette);

// ---- The fixed palette, for pictures whose film is not known
// Levels spread evenly over each channel, black and white included.
void FixedPalette(RGBQUAD table[256]);

// ---- The dither
// Dithers `picture` onto `palette`, or onto the fixed palette when it is
// null, into `picture.height` bottom-up rows of `bits`, `stride` bytes apart.
// `previous` is the last picture dithered onto the palette when the caller
// still holds its planes (see LastDitheredPlane), else null: the spans of a
// YUV picture that are as they were in it keep their pixels. False, with
// nothing written, for a layout the engine does not read for that palette
// (grey onto the fixed one): the caller converts the picture to bgr24.
bool DitherPicture(FilePalette* palette, const Picture& picture, const Picture* previous, uint8_t* bits,
                   int stride);
// The first plane of the YUV picture last dithered onto `palette`, or null:
// while the caller holds that picture it can be handed in as `previous`.
const uint8_t* LastDitheredPlane(const FilePalette& palette);

}  // namespace colour
