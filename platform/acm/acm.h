// The audio compression manager: the installed audio decompressors, which
// turn the packets of a compressed wave format into the 16-bit PCM that a
// sound buffer plays. The file library's decompressed streams call it
// (avifile/decoded_audio.h) and own where each packet lies and when it
// plays; libavcodec and libswresample do the decoding.
//
// Contract:
// - One Decoder belongs to one stream and is used under that stream's lock:
//   it is not safe from several threads at once.
// - A packet handed to it is followed by kPacketPadding readable bytes.
// - libavcodec's messages go to the "acm" debug channel, never to standard
//   error.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

#include <mmsystem.h>

namespace acm {

// Bytes after a packet's end that a decoder may read (libavcodec's padding).
constexpr size_t kPacketPadding = 64;

// How the packets of a stream are found in its bytes.
enum class Framing {
    parsed,  // the codec's parser finds them (MPEG audio, AC-3)
    chunks,  // one packet per chunk: bare frames, one a chunk (AAC)
    blocks,  // whole blocks of the format's alignment, laid over the bytes
};

// A packet the codec's parser found.
struct ParsedPacket {
    uint64_t byteStart;  // in the bytes given to Parse, from the first
    const uint8_t* data;
    size_t size;
    int64_t samples;  // per channel, at sampleRate
    int sampleRate;   // the packet's own, which may differ from the format's
    bool entry;       // decoding can start here: the packet needs none before it for its data
};

class Decoder {
public:
    // A decoder for the stored wave format `format` (`bytes` long) when a
    // sound buffer does not take it as it is (8- or 16-bit PCM), libavcodec
    // decodes it and its rate and channels suit a sound buffer; else null.
    // `chunksAreSamples`: the stream's header gives a fixed sample size, so
    // that its chunks are not packets of their own.
    static std::unique_ptr<Decoder> Open(const uint8_t* format, size_t bytes, bool chunksAreSamples);
    ~Decoder();

    // What every packet decodes to: 16 bits, the source's rate, its
    // channels but at most two (more are mixed down to stereo).
    const WAVEFORMATEX& Output() const { return output_; }
    const char* Name() const;
    Framing GetFraming() const { return framing_; }
    // The bytes of one packet when the framing is blocks.
    size_t BlockPacketBytes() const;
    // Packets to decode before the wanted one after a jump, for the codec's
    // overlap and state; a jump also goes back to a packet that is an entry.
    size_t Preroll() const { return preroll_; }

    // Feeds the next `size` stream bytes to the codec's parser and calls
    // `found` for every packet it completes; a call with no bytes hands out
    // the last one. False when the parser fails or `found` returns false.
    // Parsing leaves the decoder as the stream's end had it: Restart before
    // decoding.
    bool Parse(const uint8_t* bytes, size_t size, const std::function<bool(const ParsedPacket&)>& found);

    // Samples per channel of a packet of `size` bytes, from the format
    // alone; 0 or less when the codec's packets must be decoded to tell.
    int64_t SamplesOfSize(size_t size) const;
    // Decodes a packet only to count its samples per channel; the
    // decoder's state moves on, so Restart before decoding for real.
    int64_t CountByDecoding(const uint8_t* data, size_t size);

    // A decoder as fresh as at the stream's start, for a whole decode or a
    // jump: a flushed one may keep state (the AC-3 decoder its transform's
    // overlap). False when the codec can't be opened again.
    bool Restart();
    // Decodes one packet and appends its samples, interleaved, to `pcm`
    // until it holds `limit` values. A packet the codec refuses adds none.
    void DecodePacket(const uint8_t* data, size_t size, std::vector<int16_t>* pcm, size_t limit);

    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

private:
    struct Codec;
    Decoder();

    std::unique_ptr<Codec> codec_;
    WAVEFORMATEX output_ = {};
    Framing framing_ = Framing::blocks;
    size_t preroll_ = 0;
};

}  // namespace acm
