#include "helpers/packed_bframes.h"

#include <string.h>

#include <algorithm>

namespace packed_bframes {
namespace {

const uint8_t kPictureStart[4] = {0x00, 0x00, 0x01, 0xB6};
// User data saying that the stream's B-frames are packed, in the form
// libavcodec and the players of such files recognise ("p" at the end).
const char kPackedUserData[] =
    "\0\0\1\xB2"
    "DivX503b1393p";

size_t PictureStart(const std::vector<uint8_t>& chunk) {
    auto at = std::search(chunk.begin(), chunk.end(), kPictureStart, kPictureStart + 4);
    return at == chunk.end() ? std::string::npos : size_t(at - chunk.begin());
}

// The placeholder of `anchor`: its picture header up to the time field, the
// picture marked as not coded, and the stuffing to the byte.
std::vector<uint8_t> Placeholder(const std::vector<uint8_t>& anchor, int timeIncrementBits) {
    size_t start = PictureStart(anchor);
    std::vector<uint8_t> out(kPictureStart, kPictureStart + 4);
    size_t bit = (start + 4) * 8;
    auto read = [&]() {
        int value = bit / 8 < anchor.size() ? (anchor[bit / 8] >> (7 - bit % 8)) & 1 : 0;
        bit++;
        return value;
    };
    std::vector<int> bits;
    bits.push_back(read());  // the coding type, 2 bits
    bits.push_back(read());
    for (int b; (b = read()) == 1;) bits.push_back(b);  // whole seconds, ended by 0
    bits.push_back(0);
    bits.push_back(read());  // marker
    for (int i = 0; i < timeIncrementBits; i++) bits.push_back(read());
    bits.push_back(read());  // marker
    bits.push_back(0);       // not coded
    bits.push_back(0);       // stuffing: a 0, then 1s to the byte
    while (bits.size() % 8) bits.push_back(1);
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t byte = 0;
        for (int k = 0; k < 8; k++) byte = uint8_t(byte << 1 | bits[i + k]);
        out.push_back(byte);
    }
    return out;
}

}  // namespace

char PictureType(const std::vector<uint8_t>& chunk) {
    size_t at = PictureStart(chunk);
    if (at == std::string::npos || at + 4 >= chunk.size()) return 0;
    return "IPBS"[chunk[at + 4] >> 6];
}

bool WritePacked(const std::string& coded, const std::string& packed, int timeIncrementBits) {
    avi_writer::VideoChunks in;
    if (!avi_writer::ReadVideoChunks(coded, &in) || in.format.size() < 40) return false;
    std::vector<avi_writer::Item> chunks;
    const uint32_t id = avi_writer::ChunkId(0, "dc");
    for (size_t k = 0; k < in.data.size(); k++) {
        std::vector<uint8_t> data = in.data[k];
        if (k == 0) {
            size_t at = PictureStart(data);
            if (at == std::string::npos) return false;
            data.insert(data.begin() + (ptrdiff_t)at, kPackedUserData,
                        kPackedUserData + sizeof kPackedUserData - 1);
        }
        // The anchor with the first B-frame after it, the other B-frames in
        // chunks of their own, and the anchor's placeholder.
        size_t bFrames = 0;
        while (k + 1 + bFrames < in.data.size() && PictureType(in.data[k + 1 + bFrames]) == 'B') bFrames++;
        if (bFrames) data.insert(data.end(), in.data[k + 1].begin(), in.data[k + 1].end());
        chunks.push_back(avi_writer::Chunk(id, data, in.flags[k]));
        if (!bFrames) continue;
        for (size_t b = 1; b < bFrames; b++) chunks.push_back(avi_writer::Chunk(id, in.data[k + 1 + b], 0));
        chunks.push_back(avi_writer::Chunk(id, Placeholder(in.data[k], timeIncrementBits), 0));
        k += bFrames;
    }
    avi_writer::File file;
    int32_t width = (int32_t)avi_writer::GetU32(in.format, 4),
            height = (int32_t)avi_writer::GetU32(in.format, 8);
    file.main.microSecPerFrame = uint32_t(1000000ull * in.scale / (in.rate ? in.rate : 1));
    file.main.width = (uint32_t)width;
    file.main.height = (uint32_t)height;
    avi_writer::Stream stream = avi_writer::VideoStream(in.handler, width, height, in.rate, in.scale);
    stream.format = in.format;
    file.streams.push_back(stream);
    file.movi = std::move(chunks);
    return avi_writer::WriteFile(file, packed);
}

}  // namespace packed_bframes
