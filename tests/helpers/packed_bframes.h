// MPEG-4 files with packed B-frames, as DivX and Xvid write them: a chunk
// holds a P-frame with the B-frame shown before it, and a placeholder (a
// picture coded as "not changed") stands where the P-frame is shown, so that
// chunk k is frame k again. Made from a file that the ffmpeg command line
// coded with one B-frame between anchors, whose chunks hold one picture each
// in decoding order.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "helpers/avi_writer.h"

namespace packed_bframes {

// The coding type of the first picture in `chunk`: 'I', 'P', 'B', 'S', or 0
// when it holds no picture start code.
char PictureType(const std::vector<uint8_t>& chunk);

// Rewrites `coded` (one picture a chunk, decoding order) to `packed`: each
// B-frame joins the anchor before it in its chunk and a placeholder follows,
// and the first chunk says that the stream is packed as those writers say it.
// `timeIncrementBits` is the width of the pictures' time field (from the
// stream's time base). Without `layerControl` the stream's layer header
// leaves out its control parameters, which say that pictures are held back,
// as some of those writers do. False when the file can't be read or written.
bool WritePacked(const std::string& coded, const std::string& packed, int timeIncrementBits,
                 bool layerControl = true);

}  // namespace packed_bframes
