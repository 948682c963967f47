// A whole picture onto a palette: which of the engine's dithers reads it,
// line by line into bottom-up rows.
#include "colour/colour_private.h"

namespace colour {

// Chooses a dither by the picture's layout and by whether a palette is given. YUV pictures go to
// one call with all their planes, while RGB and grey pictures are read from plane 0 a row at a
// time, each row's number going along to its dither. The previous picture is used only when YUV
// goes onto a palette.
bool DitherPicture(FilePalette* palette, const Picture& picture, const Picture* previous, uint8_t* bits,
                   int stride) {
    const int width = picture.width, height = picture.height;
    // The product is taken in ptrdiff_t, so y times the stride can't overflow int on a large
    // picture.
    auto row = [&](int y) { return picture.planes[0] + (ptrdiff_t)y * picture.strides[0]; };
    // Picture row 0 lands in the last output row: with height 480 and stride 640, y = 0 starts at
    // 479 * 640 = 306560 and y = 479 starts at 0.
    auto out = [&](int y) { return bits + (size_t)(height - 1 - y) * stride; };
    switch (picture.layout) {
        case Picture::yuv420:
        case Picture::yuv422: {
            const bool chromaPerLine = picture.layout == Picture::yuv422;
            if (!palette)
                return DitherYuv(picture.planes, picture.strides, width, height, chromaPerLine,
                                 picture.fullRange, picture.bt709, bits, stride);
            DitherYuvToPalette(palette, picture.planes, picture.strides,
                               previous ? previous->planes : nullptr, previous ? previous->strides : nullptr,
                               width, height, chromaPerLine, picture.fullRange, picture.bt709, bits, stride);
            return true;
        }
        case Picture::rgb24:
        case Picture::bgr24: {
            const bool redFirst = picture.layout == Picture::rgb24;
            if (palette) PrepareRgb(palette);
            for (int y = 0; y < height; y++) {
                if (palette)
                    DitherRowToPalette(*palette, row(y), width, y, redFirst, out(y));
                else
                    DitherRow(row(y), width, y, redFirst, out(y));
            }
            return true;
        }
        case Picture::rgb555:
            if (palette) PrepareRgb(palette);
            for (int y = 0; y < height; y++) {
                if (palette)
                    DitherRow555ToPalette(*palette, row(y), width, y, out(y));
                else
                    DitherRow555(row(y), width, y, out(y));
            }
            return true;
        case Picture::grey8:
            // The fixed palette's dither reads colours only.
            if (!palette) return false;
            PrepareRgb(palette);
            for (int y = 0; y < height; y++) DitherGreyRowToPalette(*palette, row(y), width, y, out(y));
            return true;
    }
    // Reached by a layout that has no case above; bits is left as it was.
    return false;
}

}  // namespace colour
