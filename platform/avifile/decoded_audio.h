// The decompressed view of a compressed audio stream: what the platform's
// installed audio decompressors gave a program that opened such a stream.
// The stream reads as 16-bit PCM; the audio compression manager (acm/acm.h)
// decodes its packets, and this stream finds them and keeps their times.
//
// Contract:
// - AVIStreamReadFormat gives a PCM WAVEFORMATEX (18 bytes, cbSize 0): 16
//   bits, the source's rate, the source's channels but at most two (more are
//   mixed down to stereo).
// - AVIStreamInfoA counts PCM samples: dwScale 1, dwRate the sample rate,
//   dwSampleSize and nBlockAlign the bytes of one sample frame, dwLength the
//   decoded samples, dwStart and dwInitialFrames converted through their
//   time, dwSuggestedBufferSize the PCM of the largest packet. The other
//   fields are the source's.
// - AVIStreamRead behaves as for a PCM stream (see avifile.h). Sample n is
//   at n / rate from the stream's start: every packet's sound lands at the
//   packet's own place in the stream, so a decoder that drops or shortens a
//   packet (a decoding error) gives silence there and never shifts what
//   follows, and a frame the parser can't find at all (a lost or broken
//   chunk) is silence at its time when the stored stream's timing says it
//   is missing. The encoder's priming (1105 samples of a common MP3
//   encoder at 22 kHz, 256 of AC-3) stays in the stream as coded, as
//   ffmpeg decodes it.
// - Reads that go forward (the next range starts where the last ended, or a
//   little later) decode each packet once: the decoder's state and the
//   decoded sound not yet read are kept between reads. Any other start
//   decodes again with a fresh decoder from a few packets earlier, enough
//   for the codec's pre-roll (MPEG layer III: from a frame that borrows no
//   reservoir bits, at most 256 frames back). Such a read gives the sound
//   the sequential reads give: the same samples for ADPCM, the law codecs
//   and PCM, within one step for the float decoders (MP3, MP2, AC-3, AAC), and
//   within 1 % of full scale for GSM 6.10, whose filters forget slowly.
// - Opening scans the stream once: packets are located by the codec's
//   parser when it has one (MPEG audio, AC-3), are the chunks when
//   the stream is stored a bare frame to a chunk (AAC), else are cut from
//   the format's block alignment; the scan reads the stream's bytes only in
//   the first case. A stream that the scan finds broken is refused (the caller
//   keeps the undecoded stream). The map costs 16 bytes per packet.
// - The stream's own messages go to the "avifile" debug channel, the
//   decoder's and libavcodec's to "acm", never to standard error.
// - One stream is safe from several threads; each read holds its lock.
#pragma once

#include <stddef.h>

#include <memory>

#include "avifile/avifile.h"

namespace avifile {

class RiffFile;

// When stream `index` of `file` is audio whose format is not one a sound
// buffer takes (8- or 16-bit PCM) and an installed decompressor decodes it, a new
// decompressed stream that holds `source` (the file's own view of the
// stream) and takes over the caller's reference to it. Otherwise null, and
// `source` is untouched.
IAVIStream* OpenDecodedAudio(std::shared_ptr<RiffFile> file, size_t index, IAVIStream* source);

// The file's own view of `stream` (its chunks as stored) when `stream` is a
// decompressed audio stream, else `stream` itself. No reference is added;
// the view lives as long as `stream`. For tools and tests that need the
// compressed bytes.
PAVISTREAM StoredStream(PAVISTREAM stream);

// What a decompressed stream has cost so far, for tests and benchmarks:
// the packets of its map and how many packet decodes its reads have run.
// False when `stream` is not a decompressed audio stream.
struct DecodeCounts {
    size_t packets = 0;
    size_t decoded = 0;
};
bool CountDecodes(PAVISTREAM stream, DecodeCounts* counts);

}  // namespace avifile
