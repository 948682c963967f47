// The AVI file library of the layer: our own RIFF/AVI reader behind the
// AVIFile calls of <vfw.h>, and what the rest of the layer (the compression
// manager, a later decompressed audio stream) needs to know about reads.
//
// Semantics of the entry points, where the platform leaves them open:
// - AVIFileInit/AVIFileExit are counted; a stream can be opened only while
//   the count is above 0 (else AVIERR_ERROR). Streams stay valid after the
//   last AVIFileExit until they are released.
// - AVIStreamOpenFromFileA: fccType "vids", "auds" (or 0 for any type) and
//   the N-th stream of that type, counted from 0; mode must be OF_READ (else
//   AVIERR_READONLY); the handler class is ignored. Results: AVIERR_FILEOPEN
//   (no such file), AVIERR_FILEREAD (an I/O error), AVIERR_BADFORMAT (not an
//   AVI file, or the stream's headers are broken: a video format shorter than
//   a BITMAPINFOHEADER, an audio format shorter than a WAVEFORMAT),
//   AVIERR_NODATA (no such stream). On failure *stream is null. Every open
//   gives a new stream object; streams of one file share one parsed file.
//   Compressed sound is handed out decompressed to 16-bit PCM (see
//   decoded_audio.h); everything below describes the streams as stored.
// - Sample numbers run from the stream's dwStart; AVIStreamLength is the
//   index's count (the index wins over dwLength and dwTotalFrames).
//   A stream is read one chunk per sample (video, and audio whose dwSampleSize
//   is 0), or in samples of nBlockAlign bytes (dwSampleSize when the format
//   has no block alignment) that run across chunk boundaries.
// - AVIStreamRead: a chunk-per-sample stream gives at most one sample per
//   call, its whole chunk (zero bytes for a dropped frame, still a success);
//   a buffer smaller than the chunk gives AVIERR_BUFFERTOOSMALL with the
//   chunk's size in *bytesRead. A fixed-size-sample stream gives as many
//   whole samples as were asked for, exist and fit in the buffer;
//   AVIERR_BUFFERTOOSMALL only when not one fits. A negative sample count
//   means "as convenient": the rest of the current chunk. Without a buffer,
//   the call reports the bytes and samples it would give. A start at or past
//   the end gives 0 bytes and 0 samples with AVIERR_OK; a start before dwStart
//   or a negative buffer size gives AVIERR_BADPARAM; a failed file read gives
//   AVIERR_FILEREAD. One read allocates nothing and finds its chunk in
//   O(log n). Reads of several streams (or one stream) from several threads at
//   once are safe.
// - AVIStreamReadFormat: with no block, the format's size in *formatSize;
//   with a block, at most *formatSize bytes are copied and *formatSize becomes
//   the number copied. A video stream with palette changes gives its format
//   with the colour table of the sample at that position (see PaletteAt; the
//   entries the stored table holds); otherwise the position is not examined.
// - AVIStreamInfoA: at most infoSize bytes of the record; dwLength from the
//   index, the other fields as the stream header stores them, szName from
//   strn (cut to 63 characters), dwCaps/dwEditCount/dwFormatChangeCount 0.
// - AVIStreamFindSample: FIND_PREV searches from the position backward,
//   FIND_NEXT forward, the position itself included; FIND_KEY finds key
//   frames, FIND_ANY any sample. A backward search from past the end begins
//   at the last sample, a forward one from before the start at the first.
//   Key frames are the index's: idx1's AVIIF_KEYFRAME, OpenDML entries
//   without the delta-frame bit; every chunk of a rebuilt index, of a sound
//   stream, or of an index that marks none, is a key frame. Other flags (the
//   format or size searches) are not supported and give -1.
// - AVIStreamReadFormat also remembers which stream's format a block holds
//   (StreamOfFormat), and AVIStreamRead which stream and sample a buffer
//   holds (LastReadInto).
// - A malformed file makes a call fail with a result code: sizes, counts and
//   offsets are checked against the file before use, and the index costs at
//   most 16 bytes per chunk. A missing or broken index (OpenDML indx/ix##,
//   then idx1) is rebuilt by one forward scan of the movi lists.
// - Palette changes come from idx1 or the scan; in an OpenDML file, whose
//   indexes list data chunks only, from one scan for them alone when a video
//   stream has 8 bits a pixel or fewer. A change chunk is read once, in file
//   order; one shorter than its entries gives the entries it holds, entries
//   past 255 are dropped, a chunk of no entries (or not where its index
//   entry says) is left out. A change after the last frame applies to none.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <vfw.h>

// The stream object behind PAVISTREAM. The file reader's streams implement
// it; a stream that is not a plain view of the file's chunks (such as
// decompressed audio) can implement it too and be handed out by the same
// entry points. An implementation drops its references with
// DropStreamReference (below), so that the read and format records never
// name a stream that is gone.
struct IAVIStream {
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual HRESULT Info(AVISTREAMINFOA* info, LONG infoSize) = 0;
    virtual HRESULT ReadFormat(LONG position, void* format, LONG* formatSize) = 0;
    virtual HRESULT Read(LONG start, LONG samples, void* buffer, LONG bufferSize, LONG* bytesRead,
                         LONG* samplesRead) = 0;
    virtual LONG Start() = 0;
    virtual LONG Length() = 0;
    // The largest chunk of the stream in bytes (0 when it has none).
    virtual LONG LargestSampleBytes() = 0;
    // AVIStreamFindSample's search from `position` (sample numbers from
    // Start()): FIND_PREV or FIND_NEXT, FIND_KEY or FIND_ANY; -1 when no
    // sample is found.
    virtual LONG FindSample(LONG position, LONG flags) = 0;
    // See avifile::PaletteAt; streams without palette changes keep this.
    virtual bool PaletteAt(LONG sample, uint32_t colours[256], int* serial) {
        (void)sample, (void)colours, (void)serial;
        return false;
    }

protected:
    virtual ~IAVIStream() = default;
};

namespace avifile {

// What the most recent AVIStreamRead with a buffer starting at an address
// wrote there: the stream and the first sample it read (as passed to the
// read), and the bytes written (0 after a read that failed or found a
// dropped frame).
//
// `stream` is the stream's identity, not a reference: it is compared with a
// stream the caller holds a reference to, and used only through that one.
// A stream that goes away (its last reference released) is wiped from every
// record first, so a record names only streams that are alive at the moment
// of the lookup; it never keeps one alive.
struct ReadRecord {
    PAVISTREAM stream;  // null when the read was recorded without one
    LONG sample;        // -1 when the read was recorded without one
    size_t bytes;
};

// The latest read into `buffer`. False when no read into that address is
// remembered; the last 16 distinct addresses are. Safe from any thread and
// allocation-free; the answer is about the latest read into that address, so
// a caller that shares a buffer between threads must order its own reads.
bool LastReadInto(const void* buffer, ReadRecord* record);
// The same, the bytes only.
bool LastReadInto(const void* buffer, size_t* bytes);

// The stream whose format the most recent AVIStreamReadFormat with a block
// copied to `format` (the block's start address), as a new reference that
// the caller releases; null when none is remembered, when the latest
// AVIStreamReadFormat into that block failed, or when that stream is gone.
// The last 16 distinct blocks are remembered. Safe from any thread and
// allocation-free, like LastReadInto.
PAVISTREAM StreamOfFormat(const void* format);

// The largest chunk of `stream` in bytes, in O(1); 0 for a null stream or a
// stream without chunks. A buffer of this size holds any one video sample.
LONG LargestSampleBytes(PAVISTREAM stream);

// The palette of video sample `sample` (a stream sample number, as
// AVIStreamRead takes it) of a stream with palette changes ('##pc' chunks):
// the format's colour table with every change up to that sample applied
// (a change applies from the stream's next chunk in file order on), as
// libavcodec's palettes hold them, 0xAARRGGBB with alpha 0xFF (entries that
// neither the table nor a change gives are 0). `colours` may be null.
// *serial (when not null) is how many changes that is, so two samples with
// the same serial have the same palette. False, and nothing written, for a
// null stream or one without changes: its format's table holds for every
// sample. O(log n) in the changes, allocates nothing, safe from any thread.
bool PaletteAt(PAVISTREAM stream, LONG sample, uint32_t colours[256], int* serial);

// For stream implementations: records a read of `stream` from `sample` into
// `buffer` for LastReadInto. The two-argument form records no stream (a
// test or tool that fills a buffer itself).
void RecordReadInto(const void* buffer, size_t bytes, PAVISTREAM stream, LONG sample);
void RecordReadInto(const void* buffer, size_t bytes);

// Records (or, with a null stream, forgets) which stream's format is at `format`.
void RecordFormatInto(const void* format, PAVISTREAM stream);

// For stream implementations: drops one reference counted in `references`.
// At the last one the stream is wiped from every record, under the records'
// lock so that no lookup hands it out again, and true is returned: the
// caller then destroys the stream. `left` gets the references that remain.
bool DropStreamReference(PAVISTREAM stream, std::atomic<ULONG>& references, ULONG* left);

}  // namespace avifile
