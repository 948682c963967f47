// Reads back the PNG screen captures in tests: 8-bit RGB, no interlace, rows
// with any of the five filters. Kept apart from the writer on purpose.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace testing_support {

// Decodes a PNG held in memory into packed RGB bytes. ReadRgbPng walks the chunks, checks their
// CRCs, joins the IDAT bodies, inflates them in one call and undoes the row filters straight into
// RgbImage. The image is filled in as the work goes on, so its contents count only after a true
// return.
struct RgbImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width x height triples, top row first
    // No bounds check: the caller keeps x and y inside the picture. In a picture 4 wide, pixel (2,
    // 1) starts at byte (1 * 4 + 2) * 3 = 18.
    const uint8_t* At(int x, int y) const { return rgb.data() + ((size_t)y * (size_t)width + (size_t)x) * 3; }
};

inline uint32_t PngBigEndian(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// False when the bytes are not a PNG of that kind or a chunk CRC is wrong.
inline bool ReadRgbPng(const std::string& file, RgbImage* image) {
    const uint8_t* data = (const uint8_t*)file.data();
    size_t size = file.size();
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size < 8 || memcmp(data, signature, 8) != 0) return false;
    std::vector<uint8_t> packed;
    bool ended = false;
    for (size_t at = 8; at + 12 <= size && !ended;) {
        uint32_t length = PngBigEndian(data + at);
        // The loop condition has made sure of 12 bytes from at on, so the subtraction cannot wrap,
        // whatever length the chunk claims.
        if (length > size - at - 12) return false;
        std::string type((const char*)data + at + 4, 4);
        const uint8_t* body = data + at + 8;
        // The CRC covers the four type bytes and the body but not the length field, hence length +
        // 4.
        if (crc32(0, data + at + 4, length + 4) != PngBigEndian(body + length)) return false;
        if (type == "IHDR") {
            if (length != 13 || body[8] != 8 || body[9] != 2 || body[12] != 0) return false;
            image->width = (int)PngBigEndian(body);
            image->height = (int)PngBigEndian(body + 4);
        } else if (type == "IDAT") {
            packed.insert(packed.end(), body, body + length);
        } else if (type == "IEND") {
            ended = true;
        }
        at += 12 + length;
    }
    if (!ended || image->width <= 0 || image->height <= 0) return false;
    size_t rowBytes = (size_t)image->width * 3;
    std::vector<uint8_t> raw((rowBytes + 1) * (size_t)image->height);
    uLongf rawSize = raw.size();
    // The stream must inflate to exactly one filter byte plus rowBytes for each row; a shorter
    // result is refused too.
    if (uncompress(raw.data(), &rawSize, packed.data(), packed.size()) != Z_OK || rawSize != raw.size())
        return false;
    image->rgb.assign(rowBytes * (size_t)image->height, 0);
    for (int y = 0; y < image->height; y++) {
        const uint8_t* in = raw.data() + (rowBytes + 1) * (size_t)y;
        uint8_t* out = image->rgb.data() + rowBytes * (size_t)y;
        const uint8_t* up = y ? out - rowBytes : nullptr;
        for (size_t i = 0; i < rowBytes; i++) {
            // Neighbours are three bytes back, the same channel of the pixel to the left; those
            // outside the picture count as 0.
            int a = i >= 3 ? out[i - 3] : 0, b = up ? up[i] : 0, c = (up && i >= 3) ? up[i - 3] : 0;
            int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
            int predictor = 0;
            switch (in[0]) {
                case 0:
                    predictor = 0;
                    break;
                case 1:
                    predictor = a;
                    break;
                case 2:
                    predictor = b;
                    break;
                case 3:
                    predictor = (a + b) / 2;
                    break;
                case 4:
                    // Ties go to a, then b. With a = 10, b = 20, c = 12, p is 18 and the distances
                    // are 8, 2 and 6, so b is taken.
                    predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                    break;
                default:
                    return false;
            }
            // The cast makes the sum wrap at 256, as the filters require: 250 + 10 gives 4.
            out[i] = (uint8_t)(in[1 + i] + predictor);
        }
    }
    return true;
}

}  // namespace testing_support
