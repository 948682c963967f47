// A film with a bad start, as a camera or an editor may leave one: stored
// under a handler code that names its decoder and a compression code that
// names nothing known, its format with no depth (biBitCount 0) and four
// bytes after the header that are no colour table, its first chunks empty,
// and then a packet that does not decode (one cut from its references: a
// copy of a packet from the middle of the film that is not a key frame)
// before the film's own chunks, as tests/fixtures/real/h264_ref10_smv2.avi
// has them. Made from a file of one video stream as the ffmpeg command line
// writes it. Header-only, for the tests and the benchmarks.
#pragma once

#include <stdint.h>

#include <iterator>
#include <string>

#include "helpers/avi_writer.h"

namespace bad_start {

constexpr int kEmptyChunks = 5;
// What follows the header in the real file's format.
constexpr uint8_t kBytesAfterHeader[] = {0x06, 0x00, 0x06, 0x00};
// The chunks before the film's own: the empty ones and the packet that
// does not decode.
constexpr int kBadChunks = kEmptyChunks + 1;

inline bool Write(const std::string& coded, const std::string& path, uint32_t handler) {
    avi_writer::VideoChunks chunks;
    if (!avi_writer::ReadVideoChunks(coded, &chunks) || chunks.format.size() < 40) return false;
    avi_writer::File file;
    int32_t width = (int32_t)avi_writer::GetU32(chunks.format, 4);
    int32_t height = (int32_t)avi_writer::GetU32(chunks.format, 8);
    file.main.microSecPerFrame = uint32_t(1000000ull * chunks.scale / (chunks.rate ? chunks.rate : 1));
    file.main.width = (uint32_t)width;
    file.main.height = (uint32_t)height;
    avi_writer::Stream video = avi_writer::VideoStream(handler, width, height, chunks.rate, chunks.scale);
    video.format = chunks.format;
    avi_writer::PutU32(video.format, 16, avi_writer::Fcc("VLMR"));  // biCompression
    video.format[14] = video.format[15] = 0;                        // biBitCount: the codec's to say
    video.format.insert(video.format.end(), std::begin(kBytesAfterHeader), std::end(kBytesAfterHeader));
    file.streams.push_back(video);
    const uint32_t id = avi_writer::ChunkId(0, "dc");
    for (int k = 0; k < kEmptyChunks; k++) file.movi.push_back(avi_writer::Chunk(id, {}, 0));
    // A picture from the middle that is not a key frame: it needs pictures
    // before it, and the stream's parameters, which the decoder has not seen.
    size_t cut = chunks.data.size() / 2;
    while (cut + 1 < chunks.data.size() && (chunks.flags[cut] & avi_writer::kIndexKeyFrame)) cut++;
    file.movi.push_back(avi_writer::Chunk(id, chunks.data[cut], 0));
    for (size_t k = 0; k < chunks.data.size(); k++)
        file.movi.push_back(avi_writer::Chunk(id, chunks.data[k], chunks.flags[k]));
    return avi_writer::WriteFile(file, path);
}

}  // namespace bad_start
