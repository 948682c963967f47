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

std::vector<int> BitsOf(const uint8_t* bytes, size_t count) {
    std::vector<int> bits;
    for (size_t i = 0; i < count * 8; i++) bits.push_back((bytes[i / 8] >> (7 - i % 8)) & 1);
    return bits;
}

// Whole bytes of `bits`, after the stuffing that ends a header: a 0, then
// 1s to the byte.
std::vector<uint8_t> Stuffed(std::vector<int> bits) {
    bits.push_back(0);
    while (bits.size() % 8) bits.push_back(1);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t byte = 0;
        for (int k = 0; k < 8; k++) byte = uint8_t(byte << 1 | bits[i + k]);
        bytes.push_back(byte);
    }
    return bytes;
}

// The placeholder of `anchor`: its picture header up to the time field, the
// picture marked as not coded, and the stuffing.
std::vector<uint8_t> Placeholder(const std::vector<uint8_t>& anchor, int timeIncrementBits) {
    size_t start = PictureStart(anchor) + 4;
    std::vector<int> header = BitsOf(anchor.data() + start, anchor.size() - start), bits;
    size_t at = 0;
    bits.push_back(header[at++]);  // the coding type, 2 bits
    bits.push_back(header[at++]);
    while (header[at] == 1) bits.push_back(header[at++]);  // whole seconds, ended by 0
    bits.push_back(header[at++]);
    bits.push_back(header[at++]);  // marker
    for (int i = 0; i < timeIncrementBits; i++) bits.push_back(header[at++]);
    bits.push_back(header[at++]);  // marker
    bits.push_back(0);             // not coded
    std::vector<uint8_t> out(kPictureStart, kPictureStart + 4);
    std::vector<uint8_t> rest = Stuffed(bits);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Takes the control parameters (chroma format, low delay, buffer
// parameters) out of the video object layer header in `chunk`, as some
// writers leave them out: the decoder then takes the stream to have no
// delay until its first B-frame. False when the header is not as expected.
bool DropLayerControl(std::vector<uint8_t>& chunk) {
    size_t layer = 0;
    while (layer + 4 < chunk.size() && !(chunk[layer] == 0 && chunk[layer + 1] == 0 &&
                                         chunk[layer + 2] == 1 && (chunk[layer + 3] >> 4) == 2))
        layer++;
    size_t from = layer + 4, to = from;
    while (to + 3 <= chunk.size() && !(chunk[to] == 0 && chunk[to + 1] == 0 && chunk[to + 2] == 1)) to++;
    if (to + 3 > chunk.size()) return false;
    std::vector<int> bits = BitsOf(chunk.data() + from, to - from);
    size_t at = 1 + 8;            // random access, object type
    if (bits[at++]) at += 4 + 3;  // layer verid and priority
    bool extended = bits[at] && bits[at + 1] && bits[at + 2] && bits[at + 3];
    at += 4 + (extended ? 16 : 0);   // aspect ratio
    if (!bits[at]) return true;      // none
    if (bits[at + 4]) return false;  // buffer parameters: not written by the encoder used
    bits[at] = 0;
    bits.erase(bits.begin() + (ptrdiff_t)at + 1, bits.begin() + (ptrdiff_t)at + 5);
    // The old stuffing goes: 1s, then the 0 before them.
    while (!bits.empty() && bits.back() == 1) bits.pop_back();
    if (!bits.empty()) bits.pop_back();
    std::vector<uint8_t> header = Stuffed(bits);
    chunk.erase(chunk.begin() + (ptrdiff_t)from, chunk.begin() + (ptrdiff_t)to);
    chunk.insert(chunk.begin() + (ptrdiff_t)from, header.begin(), header.end());
    return true;
}

}  // namespace

char PictureType(const std::vector<uint8_t>& chunk) {
    size_t at = PictureStart(chunk);
    if (at == std::string::npos || at + 4 >= chunk.size()) return 0;
    return "IPBS"[chunk[at + 4] >> 6];
}

bool WritePacked(const std::string& coded, const std::string& packed, int timeIncrementBits,
                 bool layerControl) {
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
            if (!layerControl && !DropLayerControl(data)) return false;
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
