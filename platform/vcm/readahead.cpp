// Every frame's own picture from decoders that hold pictures back. A decoder
// of B-frames gives its pictures in display order, some packets later than
// the packet that carried them; handing out whatever came out would show
// frame k - delay at frame k and never the last pictures. A decompressor that
// knows its stream reads ahead the packets the decoder needs instead, until
// the picture of the frame asked for has come out (or the stream is drained
// at its end), and keeps the pictures that came early until their frames are
// asked for.
//
// Pictures are numbered in the order the decoder gives them: the n-th picture
// out shows the n-th frame that has a picture. A frame without one (an empty
// chunk, which repeats the picture before, or a packet the decoder refused or
// swallowed) takes its place after the pictures the decoder held when its
// packet was fed, so a decoder that holds nothing numbers every picture by
// its own sample, as before.
//
// In forward play every packet is fed once; a frame asked for behind the
// pictures kept, or far ahead, restarts the decoder at the key frame at or
// before it. Nothing is allocated per frame: the pictures are references
// into the decoder's own pool, in slots made once.
#include <string.h>

#include "avifile/avifile.h"
#include "support/trace.h"
#include "vcm/vcm.h"

namespace {

// A frame asked for this many samples past the next one to feed restarts at
// its key frame, when that lies ahead: reading on to it would decode more.
constexpr LONG kMostReadAhead = 64;

// MPEG-4 pictures (VOPs) begin with this start code.
const uint8_t kVopStart[4] = {0x00, 0x00, 0x01, 0xB6};
// Stands for the placeholder chunk that follows a packed pair of pictures:
// the decoder takes the picture it keeps back instead of the packet's bytes,
// which hold no start code.
const uint8_t kPlaceholder[8] = {};

// Whether an MPEG-4 packet holds two pictures or more (packed B-frames).
// Looks at every packet of the stream: each 0x01 byte is found by memchr,
// then the bytes around it are compared.
bool HoldsTwoPictures(const uint8_t* data, LONG size) {
    if (size < 4) return false;
    int found = 0;
    const uint8_t* end = data + size;
    for (const uint8_t* at = data + 2; at + 2 <= end;) {
        const uint8_t* one = (const uint8_t*)memchr(at, kVopStart[2], (size_t)(end - 1 - at));
        if (!one) break;
        if (memcmp(one - 2, kVopStart, 4) == 0 && ++found == 2) return true;
        at = one + 1;
    }
    return false;
}

void ForgetPictures(HIC d) {
    for (int i = 0; i < d->heldCount; i++) vcm::LetGo(d, d->held[i]);
    d->heldCount = 0;
}

// Starts the decoder over at `sample`, which is where its next packet comes from.
void Restart(HIC d, LONG sample) {
    TRACE("vcm", "decompressor %p: restarting at sample %d", (void*)d, (int)sample);
    avcodec_flush_buffers(d->context);
    ForgetPictures(d);
    d->nextSample = sample;
    d->nextFrame = sample;
    d->lastPassed = sample - 1;
    d->drained = false;
    d->picturesOwed = d->picturesGiven = 0;
    d->delayOfLast = -1;
    d->gapCount = 0;
}

// A frame without a picture, after the pictures the decoder holds now.
void AddGap(HIC d) {
    if (d->gapCount > 0 && d->gaps[d->gapCount - 1].after == d->picturesOwed) {
        d->gaps[d->gapCount - 1].count++;
        return;
    }
    if (d->gapCount == vcm::kHeldPictures + 1) {
        // More distinct places than pictures can be held: the decoder holds
        // far more than it may; the oldest place is taken as passed.
        d->nextFrame += d->gaps[0].count;
        memmove(&d->gaps[0], &d->gaps[1], sizeof d->gaps[0] * (size_t)(d->gapCount - 1));
        d->gapCount--;
    }
    d->gaps[d->gapCount++] = {d->picturesOwed, 1};
}

// Frames without pictures whose place has come: every picture before them is out.
void PassGaps(HIC d) {
    int passed = 0;
    while (passed < d->gapCount && d->gaps[passed].after <= d->picturesGiven)
        d->nextFrame += d->gaps[passed++].count;
    if (passed) {
        memmove(&d->gaps[0], &d->gaps[passed], sizeof d->gaps[0] * (size_t)(d->gapCount - passed));
        d->gapCount -= passed;
    }
}

int HeldSlot(HIC d, LONG frame) {
    for (int i = 0; i < d->heldCount; i++)
        if (d->heldFrame[i] == frame) return i;
    return -1;
}

// Takes every picture the decoder has ready; those of frames before `wanted`
// are let go at once.
void TakePictures(HIC d, LONG wanted) {
    while (avcodec_receive_frame(d->context, d->frame) == 0) {
        // The first picture after a start: the decoder holds its reorder
        // delay behind it, and packets it kept beyond that gave no picture.
        // They show before it: after a restart at a key frame whose stream
        // has pictures that come before the key frame in display order but
        // after it in the file, which the decoder can't make without the
        // frames before the key frame.
        if (d->picturesGiven == 0) {
            long long skipped = d->picturesOwed - 1 - d->context->has_b_frames;
            if (skipped > 0) {
                d->nextFrame += (LONG)skipped;
                d->picturesOwed -= skipped;
                // Passed: asked for later, they start the decoder over.
                d->lastPassed = d->nextFrame - 1;
            }
        }
        // An MPEG-4 decoder whose stream's header does not say that it holds
        // pictures back takes it to hold none, and gives the picture after a
        // B-frame as soon as it is decoded; it learns otherwise at that
        // B-frame, and gives the early picture again after it, in its
        // place. The early one was one picture too many: the B-frame takes
        // its frame.
        const int delay = d->context->has_b_frames;
        if (d->codecId == AV_CODEC_ID_MPEG4 && d->delayOfLast >= 0 && delay > d->delayOfLast) {
            long long early = delay - d->delayOfLast;
            if (early > d->picturesGiven) early = d->picturesGiven;
            d->nextFrame -= (LONG)early;
            d->picturesGiven -= early;
        }
        d->delayOfLast = delay;
        PassGaps(d);
        LONG frame = d->nextFrame++;
        d->picturesGiven++;
        TRACE("vcm", "decompressor %p: the picture of sample %lld shows frame %d (delay %d)", (void*)d,
              (long long)d->frame->pts, (int)frame, d->context->has_b_frames);
        PassGaps(d);
        if (frame < wanted) {
            vcm::LetGo(d, d->frame);
            d->lastPassed = frame;
            continue;
        }
        if (d->heldCount == vcm::kHeldPictures) {
            // More pictures early than a decoder holds back: the oldest goes.
            WARN("vcm", "decompressor %p: more than %d pictures ahead", (void*)d, vcm::kHeldPictures);
            vcm::LetGo(d, d->held[0]);
            d->lastPassed = d->heldFrame[0];
            AVFrame* slot = d->held[0];
            memmove(&d->held[0], &d->held[1], sizeof d->held[0] * (size_t)(d->heldCount - 1));
            memmove(&d->heldFrame[0], &d->heldFrame[1], sizeof d->heldFrame[0] * (size_t)(d->heldCount - 1));
            d->held[d->heldCount - 1] = slot;
            d->heldCount--;
        }
        int same = HeldSlot(d, frame);
        if (same >= 0) {
            // The early picture of that frame, still held: this one replaces it.
            vcm::LetGo(d, d->held[same]);
            av_frame_move_ref(d->held[same], d->frame);
            continue;
        }
        av_frame_move_ref(d->held[d->heldCount], d->frame);
        d->heldFrame[d->heldCount++] = frame;
    }
}

// Feeds the decoder the packet of sample `sample`: the caller's bytes when it
// is the caller's sample, else read from the source straight into our packet
// buffer. False when the decoder refused it (its frame then has no picture).
bool FeedSample(HIC d, LONG sample, LONG callerSample, const void* callerData, LONG callerSize, LONG wanted) {
    const void* data = callerData;
    LONG size = callerSize;
    if (sample != callerSample) {
        if (!av_buffer_is_writable(d->packetBuffer)) {
            AVBufferRef* fresh = av_buffer_alloc((size_t)d->packetCapacity + AV_INPUT_BUFFER_PADDING_SIZE);
            if (!fresh) return false;
            av_buffer_unref(&d->packetBuffer);
            d->packetBuffer = fresh;
        }
        data = d->packetBuffer->data;
        size = 0;
        if (AVIStreamRead(d->source, sample, 1, d->packetBuffer->data, d->packetCapacity, &size, nullptr) !=
            0)
            size = 0;
    }
    // An empty chunk repeats the picture before; an empty packet would tell
    // the decoder that the stream has ended.
    bool accepted = size > 0 && vcm::FillPacket(d, sample, data, size);
    if (accepted) {
        int sent = avcodec_send_packet(d->context, d->packet);
        av_packet_unref(d->packet);
        if (sent < 0) {
            WARN("vcm", "decompressor %p: the decoder refused sample %d (%d)", (void*)d, (int)sample, sent);
            accepted = false;
        }
    }
    if (!accepted) {
        AddGap(d);
        PassGaps(d);
        return size <= 0;
    }
    d->picturesOwed++;
    if (d->codecId == AV_CODEC_ID_MPEG4 && !d->packedPairs)
        d->packedPairs = HoldsTwoPictures((const uint8_t*)data, size);
    TakePictures(d, wanted);
    // Once under way a decoder holds back its reorder delay and no more; a
    // packet it kept beyond that gave no picture (a frame coded as "not
    // changed"). Before its first picture it may hold more while it learns
    // the delay from the stream.
    if (d->picturesGiven > 0 && d->picturesOwed - d->picturesGiven > d->context->has_b_frames) {
        d->picturesOwed--;
        AddGap(d);
    }
    PassGaps(d);
    return true;
}

// The end of the stream: the decoder gives what it held. With packed pairs
// the decoder keeps a picture back until the next packet, which the end of
// the stream would lose: a placeholder follows the last packet, as the frame
// after the last (when nothing was kept back it gives no picture).
void Drain(HIC d, LONG wanted) {
    if (d->packedPairs && vcm::FillPacket(d, d->sourceEnd, kPlaceholder, sizeof kPlaceholder)) {
        int sent = avcodec_send_packet(d->context, d->packet);
        av_packet_unref(d->packet);
        if (sent >= 0) {
            d->picturesOwed++;
            TakePictures(d, wanted);
        }
    }
    avcodec_send_packet(d->context, nullptr);
    TakePictures(d, wanted);
    d->drained = true;
    // Whatever was owed and not given has no picture.
    d->picturesGiven = d->picturesOwed;
    PassGaps(d);
}

// Lets go of the pictures of frames before `frame`.
void PassPicturesBefore(HIC d, LONG frame) {
    int kept = 0;
    for (int i = 0; i < d->heldCount; i++) {
        if (d->heldFrame[i] < frame) {
            vcm::LetGo(d, d->held[i]);
            if (d->heldFrame[i] > d->lastPassed) d->lastPassed = d->heldFrame[i];
            continue;
        }
        AVFrame* slot = d->held[kept];
        d->held[kept] = d->held[i];
        d->held[i] = slot;
        d->heldFrame[kept++] = d->heldFrame[i];
    }
    d->heldCount = kept;
}

}  // namespace

namespace vcm {

bool OpenReadAhead(HIC d, PAVISTREAM stream) {
    d->source = stream;
    d->sourceStart = AVIStreamStart(stream);
    d->sourceEnd = d->sourceStart + AVIStreamLength(stream);
    d->nextSample = -1;
    for (int i = 0; i < kHeldPictures; i++) {
        d->held[i] = av_frame_alloc();
        if (!d->held[i]) return false;
    }
    // Every sample of the stream fits the packet buffer as it is read.
    LONG largest = avifile::LargestSampleBytes(stream);
    size_t present = d->packetBuffer->size - AV_INPUT_BUFFER_PADDING_SIZE;
    if ((size_t)largest > present) {
        AVBufferRef* fresh = av_buffer_allocz((size_t)largest + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!fresh) return false;
        av_buffer_unref(&d->packetBuffer);
        d->packetBuffer = fresh;
    }
    d->packetCapacity = (LONG)(d->packetBuffer->size - AV_INPUT_BUFFER_PADDING_SIZE);
    TRACE("vcm", "decompressor %p: frames of stream %p, samples %d to %d, packets up to %d bytes", (void*)d,
          (void*)stream, (int)d->sourceStart, (int)d->sourceEnd - 1, (int)d->packetCapacity);
    return true;
}

void CloseReadAhead(HIC d) {
    ForgetPictures(d);
    for (int i = 0; i < kHeldPictures; i++) av_frame_free(&d->held[i]);
    if (d->source) AVIStreamRelease(d->source);
    d->source = nullptr;
}

void ResetReadAhead(HIC d) {
    ForgetPictures(d);
    d->nextSample = -1;
}

DWORD DecompressFrame(HIC d, DWORD flags, const BITMAPINFOHEADER* format, LONG sample, const void* data,
                      LONG size, const BITMAPINFOHEADER* outputFormat, void* bits) {
    TRACE("vcm", "ICDecompress(%p, %#x, %p, sample %d of %d bytes, %p, %p): next sample %d, next frame %d",
          (void*)d, (unsigned)flags, (const void*)format, (int)sample, (int)size, (const void*)outputFormat,
          bits, (int)d->nextSample, (int)d->nextFrame);
    if (DWORD refused = CheckDecompress(d, format, data, size, outputFormat, bits)) return refused;
    if ((flags & ICDECOMPRESS_NULLFRAME) || sample < d->sourceStart || sample >= d->sourceEnd)
        return ICERR_DONTDRAW;

    DWORD result = ICERR_DONTDRAW;
    if (HeldSlot(d, sample) < 0) {
        // Behind what the decoder has passed, or far ahead of it: start over
        // at the frame's key frame. A frame after the last picture let go
        // and before the next to come, and not held, has no picture.
        bool behind = d->nextSample < 0 || (sample < d->nextFrame && sample <= d->lastPassed);
        bool far = !behind && sample >= d->nextSample + kMostReadAhead;
        LONG restartedAt = -1;
        if (behind || far) {
            LONG key = AVIStreamFindSample(d->source, sample, FIND_PREV | FIND_KEY);
            if (key < d->sourceStart) key = d->sourceStart;
            if (behind || key > d->nextSample) {
                Restart(d, key);
                restartedAt = key;
            }
        }
        for (;;) {
            while (d->nextFrame <= sample && !d->drained) {
                if (d->nextSample < d->sourceEnd) {
                    LONG next = d->nextSample++;
                    if (!FeedSample(d, next, sample, data, size, sample) && next == sample)
                        result = (DWORD)ICERR_ERROR;
                } else {
                    Drain(d, sample);
                }
            }
            // A frame shown before the key frame it restarted at, but coded
            // after it (the pictures of an open group that need the group
            // before), has no picture from there: once more from the key
            // frame before.
            if (restartedAt <= d->sourceStart || HeldSlot(d, sample) >= 0 || sample < restartedAt) break;
            LONG earlier = AVIStreamFindSample(d->source, restartedAt - 1, FIND_PREV | FIND_KEY);
            if (earlier < d->sourceStart || earlier >= restartedAt) break;
            Restart(d, earlier);
            restartedAt = -1;
        }
    }
    PassPicturesBefore(d, sample);
    int slot = HeldSlot(d, sample);
    if (slot < 0) return result;  // a frame without a picture: the last one stays
    if (!WritePicture(d, d->held[slot], const_cast<BITMAPINFOHEADER*>(outputFormat), (uint8_t*)bits))
        return (DWORD)ICERR_MEMORY;
    return ICERR_OK;
}

}  // namespace vcm
