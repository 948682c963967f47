// Secondary sound buffers: IDirectSoundBuffer over the layer's own memory.
// The program writes between Lock and Unlock into the buffer's memory;
// Unlock hands the written ranges to the mixer, and only committed bytes are
// ever heard.
#include <string.h>

#include <algorithm>
#include <atomic>

#include "dsound/dsound_private.h"
#include "support/fault.h"
#include "support/trace.h"

extern "C" const GUID IID_IDirectSoundBuffer = {
    0x279AFA85, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};

namespace dsound {
namespace {

// These strings and those in the FaultCheck calls below must stay identical. AddRef and Release
// make no such check and have no entry.
const support::FaultCall kBufferCalls[] = {
    {"IDirectSoundBuffer::QueryInterface", E_NOINTERFACE},
    {"IDirectSoundBuffer::GetCaps", DSERR_INVALIDPARAM},
    {"IDirectSoundBuffer::GetCurrentPosition", DSERR_BUFFERLOST},
    {"IDirectSoundBuffer::GetFrequency", DSERR_CONTROLUNAVAIL},
    {"IDirectSoundBuffer::GetStatus", DSERR_INVALIDPARAM},
    {"IDirectSoundBuffer::Lock", DSERR_BUFFERLOST},
    {"IDirectSoundBuffer::Play", DSERR_BUFFERLOST},
    {"IDirectSoundBuffer::SetCurrentPosition", DSERR_INVALIDPARAM},
    {"IDirectSoundBuffer::SetFrequency", DSERR_CONTROLUNAVAIL},
    {"IDirectSoundBuffer::Stop", DSERR_INVALIDCALL},
    {"IDirectSoundBuffer::Unlock", DSERR_INVALIDPARAM},
    {"IDirectSoundBuffer::Restore", DSERR_BUFFERLOST},
};
const support::FaultRegistration kBufferFaults(kBufferCalls);

// Raised before use, so the first voice gets 1. Atomic, so buffers created on several threads at
// once still get different ids.
std::atomic<int> lastVoiceId{0};

// Couples the COM object the program holds with the Voice the mixer plays. The methods check their
// arguments and then pass the voice's address to the Mixer functions. The voice is a member, so
// the object must outlive the mixer's use of it. memory is the program's side; Unlock is the step
// that passes its bytes on.
class Buffer final : public IDirectSoundBuffer {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetCaps(LPDSBCAPS caps) override;
    HRESULT STDMETHODCALLTYPE GetCurrentPosition(LPDWORD playCursor, LPDWORD writeCursor) override;
    HRESULT STDMETHODCALLTYPE GetFrequency(LPDWORD frequency) override;
    HRESULT STDMETHODCALLTYPE GetStatus(LPDWORD status) override;
    HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD bytes, LPVOID* audio1, LPDWORD bytes1, LPVOID* audio2,
                                   LPDWORD bytes2, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE Play(DWORD reserved1, DWORD priority, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE SetCurrentPosition(DWORD position) override;
    HRESULT STDMETHODCALLTYPE SetFrequency(DWORD frequency) override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Unlock(LPVOID audio1, DWORD bytes1, LPVOID audio2, DWORD bytes2) override;
    HRESULT STDMETHODCALLTYPE Restore() override;

    // Whether [p, p + count) lies in the buffer's memory.
    bool Holds(const void* p, DWORD count) const;

    // Starts at 1 for the caller of CreateBuffer, which hands the object out without a further
    // AddRef.
    std::atomic<ULONG> references{1};
    // Shared ownership keeps the lock and the voice list alive until the last Release, even if the
    // device was released earlier.
    std::shared_ptr<DeviceShare> owner;
    // The flags parameters of Lock and Play hide this field inside those methods.
    DWORD flags = 0;              // as the description gave them
    DWORD size = 0;               // bytes: a whole number of blocks
    std::vector<uint8_t> memory;  // the program's view, written between Lock and Unlock
    Voice voice;
};

HRESULT STDMETHODCALLTYPE Buffer::QueryInterface(REFIID riid, void** object) {
    TRACE("dsound", "IDirectSoundBuffer::QueryInterface(%p, {%08x-...}, %p)", (void*)this,
          unsigned(riid.Data1), (void*)object);
    if (LONG code = support::FaultCheck("IDirectSoundBuffer::QueryInterface")) return code;
    if (!object) return E_POINTER;
    if (memcmp(&riid, &IID_IDirectSoundBuffer, sizeof(GUID)) == 0) {
        AddRef();
        *object = static_cast<IDirectSoundBuffer*>(this);
        return S_OK;
    }
    *object = nullptr;
    WARN("dsound", "IDirectSoundBuffer::QueryInterface: no such interface");
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE Buffer::AddRef() {
    return ++references;
}

// The last reference takes the voice out of the mixer, then out of the owner's list, and only then
// deletes the object, because both hold the address of a member. The owner's lock covers just the
// list. Its scope must close before the delete, which may drop the last shared_ptr to owner and so
// destroy the lock itself.
ULONG STDMETHODCALLTYPE Buffer::Release() {
    // Later tests use left and do not read references again: by then another thread may have
    // changed the count or deleted the object.
    ULONG left = --references;
    TRACE("dsound", "IDirectSoundBuffer::Release(%p) -> %u", (void*)this, unsigned(left));
    if (left) return left;
    MixerRemove(&voice);
    {
        std::lock_guard<std::mutex> guard(owner->lock);
        auto& v = owner->voices;
        v.erase(std::remove(v.begin(), v.end(), &voice), v.end());
    }
    delete this;
    return 0;
}

// Compares count with the bytes left after p, which avoids adding a large count to a pointer. In a
// buffer of 1000 bytes, a pointer at 900 allows counts up to 100. A pointer exactly at the end is
// refused, even with a count of 0.
bool Buffer::Holds(const void* p, DWORD count) const {
    auto* q = static_cast<const uint8_t*>(p);
    const uint8_t* begin = memory.data();
    return q >= begin && q < begin + size && count <= size_t(begin + size - q);
}

HRESULT STDMETHODCALLTYPE Buffer::GetCaps(LPDSBCAPS caps) {
    TRACE("dsound", "IDirectSoundBuffer::GetCaps(%p, %p)", (void*)this, (void*)caps);
    if (LONG code = support::FaultCheck("IDirectSoundBuffer::GetCaps")) return code;
    // dwSize is tested before anything is written, so a record of another size is left untouched.
    if (!caps || caps->dwSize != sizeof(DSBCAPS)) {
        WARN("dsound", "IDirectSoundBuffer::GetCaps: no record, or not one of %u bytes",
             unsigned(sizeof(DSBCAPS)));
        return DSERR_INVALIDPARAM;
    }
    // The mixer is software: every buffer lives in the layer's memory.
    caps->dwFlags = flags | DSBCAPS_LOCSOFTWARE;
    caps->dwBufferBytes = size;
    caps->dwUnlockTransferRate = 0;
    caps->dwPlayCpuOverhead = 0;
    return DS_OK;
}

HRESULT STDMETHODCALLTYPE Buffer::GetCurrentPosition(LPDWORD playCursor, LPDWORD writeCursor) {
    TRACE("dsound", "IDirectSoundBuffer::GetCurrentPosition(%p, %p, %p)", (void*)this, (void*)playCursor,
          (void*)writeCursor);
    if (LONG code = support::FaultCheck("IDirectSoundBuffer::GetCurrentPosition")) return code;
    // Either pointer may be null, but not both. Lock makes the same mixer call with a null play
    // cursor.
    if (!playCursor && !writeCursor) {
        WARN("dsound", "IDirectSoundBuffer::GetCurrentPosition: no place for either cursor");
        return DSERR_INVALIDPARAM;
    }
    MixerPosition(&voice, playCursor, writeCursor);
    return DS_OK;
}

HRESULT STDMETHODCALLTYPE Buffer::GetFrequency(LPDWORD frequency) {
    TRACE("dsound", "IDirectSoundBuffer::GetFrequency(%p, %p)", (void*)this, (void*)frequency);
    if (LONG code = support::FaultCheck("IDirectSoundBuffer::GetFrequency")) return code;
    if (!frequency) {
        WARN("dsound", "IDirectSoundBuffer::GetFrequency: no place for the frequency");
        return DSERR_INVALIDPARAM;
    }
    if (!voice.controlsFrequency) {
        WARN("dsound", "IDirectSoundBuffer::GetFrequency: made without DSBCAPS_CTRLFREQUENCY");
        return DSERR_CONTROLUNAVAIL;
    }
    *frequency = MixerFrequency(&voice);
    return DS_OK;
}

HRESULT STDMETHODCALLTYPE Buffer::GetStatus(LPDWORD status) {
    TRACE("dsound", "IDirectSoundBuffer::GetStatus(%p, %p)", (void*)this, (void*)status);
    if (LONG code = support::FaultCheck("IDirectSoundBuffer::GetStatus")) return code;
    if (!status) {
        WARN("dsound", "IDirectSoundBuffer::GetStatus: no place for the status");
        return DSERR_INVALIDPARAM;
    }
    bool looping = false;
    // The looping bit is reported only together with the playing bit; a stopped buffer gives 0
    // whatever looping holds.
    bool playing = MixerIsPlaying(&voice, &looping);
    *status = playing ? DSBSTATUS_PLAYING | (looping ? DSBSTATUS_LOOPING : 0) : 0;
    return DS_OK;
}

HRESULT STDMETHODCALLTYPE Buffer::Lock(DWORD offset, DWORD bytes, LPVOID* audio1, LPDWORD bytes1,
                                       LPVOID* audio2, LPDWORD bytes2, DWORD flags) {
    TRACE("dsound", "IDirectSoundBuffer::Lock(%p, %u, %u, %p, %p, %p, %p, 0x%x)", (void*)this,
          unsigned(offset), unsigned(bytes), (void*)audio1, (void*)bytes1, (void*)audio2, (void*)bytes2,
          unsigned(flags));
    // Cleared before the first way out, so on any failure the caller finds null pointers and zero
    // lengths.
    if (audio1) *audio1 = nullptr;
    if (bytes1) *bytes1 = 0;
    if (audio2) *audio2 = nullptr;
    if (bytes2) *bytes2 = 0;
    if (LONG code = support::FaultCheck("IDirectSoundBuffer::Lock")) return code;
    if (!audio1 || !bytes1) {
        WARN("dsound", "IDirectSoundBuffer::Lock: no place for the first range");
        return DSERR_INVALIDPARAM;
    }
    // The write cursor replaces the caller's offset before the range test, which then applies to
    // it as well.
    if (flags & DSBLOCK_FROMWRITECURSOR) MixerPosition(&voice, nullptr, &offset);
    // Only the length changes: with an offset of 900 in a buffer of 1000, the range still starts
    // at 900 and wraps.
    if (flags & DSBLOCK_ENTIREBUFFER) bytes = size;
    if (offset >= size || bytes == 0 || bytes > size) {
        WARN("dsound", "IDirectSoundBuffer::Lock: %u bytes at %u do not fit a buffer of %u", unsigned(bytes),
             unsigned(offset), unsigned(size));
        return DSERR_INVALIDPARAM;
    }
    // The part up to the end of the buffer. With size 1000, offset 900 and bytes 300, the first
    // range is 100 bytes at 900 and the second 200 bytes at the start. As bytes is at most size,
    // the two never overlap. A caller without places for a second range sees from bytes1 that it
    // got less.
    DWORD first = bytes < size - offset ? bytes : size - offset;
    *audio1 = memory.data() + offset;
    *bytes1 = first;
    // A range that runs past the end goes on at the start, as a second range
    // when the caller has a place for one.
    if (audio2 && bytes2 && bytes > first) {
        *audio2 = memory.data();
        *bytes2 = bytes - first;
    }
    return DS_OK;
}

HRESULT STDMETHODCALLTYPE Buffer::Unlock(LPVOID audio1, DWORD count1, LPVOID audio2, DWORD count2) {
    TRACE("dsound", "IDirectSoundBuffer::Unlock(%p, %p, %u, %p, %u)", (void*)this, audio1, unsigned(count1),
          audio2, unsigned(count2));
    if (LONG code = support::FaultCheck("IDirectSoundBuffer::Unlock")) return code;
    // Both ranges are tested before either is committed, so a bad second range leaves the mixer
    // unchanged. What is tested is that each lies inside the buffer's memory.
    if (!audio1 || !Holds(audio1, count1) || (audio2 && !Holds(audio2, count2))) {
        WARN("dsound", "IDirectSoundBuffer::Unlock: a range that Lock did not give");
        return DSERR_INVALIDPARAM;
    }
    const uint8_t* begin = memory.data();
    MixerCommit(&voice, DWORD(static_cast<uint8_t*>(audio1) - begin), static_cast<uint8_t*>(audio1), count1);
    // A second range that was not used may come back as null or with a count of 0.
    if (audio2 && count2)
        MixerCommit(&voice, DWORD(static_cast<uint8_t*>(audio2) - begin), static_cast<uint8_t*>(audio2),
                    count2);
    return DS_OK;
}

HRESULT STDMETHODCALLTYPE Buffer::Play(DWORD reserved1, DWORD priority, DWORD flags) {
    TRACE("dsound", "IDirectSoundBuffer::Play(%p, %u, %u, 0x%x)", (void*)this, unsigned(reserved1),
          unsigned(priority), unsigned(flags));
    if (LONG code = support::FaultCheck("IDirectSoundBuffer::Play")) return code;
    if (reserved1 || priority) {
        WARN("dsound", "IDirectSoundBuffer::Play: reserved and priority must be 0");
        return DSERR_INVALIDPARAM;
    }
    bool released;
    {
        // The flag is copied out under the owner's lock, so that lock is not held during
        // MixerPlay. Once the device is released Play refuses, while Stop and the position methods
        // do not look at the flag.
        std::lock_guard<std::mutex> guard(owner->lock);
        released = owner->released;
    }
    if (released) {
        WARN("dsound", "IDirectSoundBuffer::Play: its device was released");
        return DSERR_INVALIDCALL;
    }
    MixerPlay(&voice, flags & DSBPLAY_LOOPING);
    return DS_OK;
}

HRESULT STDMETHODCALLTYPE Buffer::SetCurrentPosition(DWORD position) {
    TRACE("dsound", "IDirectSoundBuffer::SetCurrentPosition(%p, %u)", (void*)this, unsigned(position));
    if (LONG code = support::FaultCheck("IDirectSoundBuffer::SetCurrentPosition")) return code;
    if (position >= size) {
        WARN("dsound", "IDirectSoundBuffer::SetCurrentPosition: %u is past the end (%u)", unsigned(position),
             unsigned(size));
        return DSERR_INVALIDPARAM;
    }
    MixerSetPosition(&voice, position);
    return DS_OK;
}

HRESULT STDMETHODCALLTYPE Buffer::SetFrequency(DWORD frequency) {
    TRACE("dsound", "IDirectSoundBuffer::SetFrequency(%p, %u)", (void*)this, unsigned(frequency));
    if (LONG code = support::FaultCheck("IDirectSoundBuffer::SetFrequency")) return code;
    if (!voice.controlsFrequency) {
        WARN("dsound", "IDirectSoundBuffer::SetFrequency: made without DSBCAPS_CTRLFREQUENCY");
        return DSERR_CONTROLUNAVAIL;
    }
    // Replaced before the range test, because DSBFREQUENCY_ORIGINAL is 0 and would be refused as
    // below the minimum.
    if (frequency == DSBFREQUENCY_ORIGINAL) frequency = DWORD(voice.format.rate);
    if (frequency < DSBFREQUENCY_MIN || frequency > DSBFREQUENCY_MAX) {
        WARN("dsound", "IDirectSoundBuffer::SetFrequency: %u is out of range", unsigned(frequency));
        return DSERR_INVALIDPARAM;
    }
    MixerSetFrequency(&voice, frequency);
    return DS_OK;
}

HRESULT STDMETHODCALLTYPE Buffer::Stop() {
    TRACE("dsound", "IDirectSoundBuffer::Stop(%p)", (void*)this);
    if (LONG code = support::FaultCheck("IDirectSoundBuffer::Stop")) return code;
    // Needs no look at the owner or at whether the voice is playing; the call reports success
    // either way.
    MixerStop(&voice);
    return DS_OK;
}

HRESULT STDMETHODCALLTYPE Buffer::Restore() {
    TRACE("dsound", "IDirectSoundBuffer::Restore(%p)", (void*)this);
    if (LONG code = support::FaultCheck("IDirectSoundBuffer::Restore")) return code;
    // The layer's memory is never taken away, so there is nothing to bring back.
    return DS_OK;
}

}  // namespace

// The block size must agree with the other fields: 2 channels of 16 bits need 2 * 16 / 8 = 4.
// CreateBuffer divides by nBlockAlign, and this test keeps it between 1 and 4, never 0.
bool IsPlayableFormat(const WAVEFORMATEX& f) {
    return f.wFormatTag == WAVE_FORMAT_PCM && (f.nChannels == 1 || f.nChannels == 2) &&
           (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
           f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 && f.nSamplesPerSec >= DSBFREQUENCY_MIN &&
           f.nSamplesPerSec <= DSBFREQUENCY_MAX;
}

// Nothing is allocated until the whole description has passed, and *out is written only on
// success. owner, d and out must not be null, as they are used without a test.
HRESULT CreateBuffer(std::shared_ptr<DeviceShare> owner, LPCDSBUFFERDESC d, LPDIRECTSOUNDBUFFER* out) {
    // Either size of the structure will do, because only fields that both have are read.
    if (d->dwSize != sizeof(DSBUFFERDESC1) && d->dwSize != sizeof(DSBUFFERDESC)) {
        WARN("dsound", "IDirectSound::CreateSoundBuffer: description size %u", unsigned(d->dwSize));
        return DSERR_INVALIDPARAM;
    }
    if (d->dwFlags & DSBCAPS_PRIMARYBUFFER) {
        WARN("dsound", "IDirectSound::CreateSoundBuffer: the primary buffer is not offered");
        return DSERR_UNSUPPORTED;
    }
    if (!d->lpwfxFormat) {
        WARN("dsound", "IDirectSound::CreateSoundBuffer: no format");
        return DSERR_INVALIDPARAM;
    }
    const WAVEFORMATEX& f = *d->lpwfxFormat;
    TRACE("dsound", "  flags 0x%x, %u bytes, format %u, %u channels, %u Hz, %u bits, block %u",
          unsigned(d->dwFlags), unsigned(d->dwBufferBytes), unsigned(f.wFormatTag), unsigned(f.nChannels),
          unsigned(f.nSamplesPerSec), unsigned(f.wBitsPerSample), unsigned(f.nBlockAlign));
    if (!IsPlayableFormat(f)) {
        WARN("dsound", "IDirectSound::CreateSoundBuffer: not a PCM format this layer plays");
        return DSERR_BADFORMAT;
    }
    // Rounds down to whole blocks: 1003 bytes in 4-byte blocks become 1000, which makes 250 frames
    // below. This must follow IsPlayableFormat, which rules out a zero divisor. The limits are
    // tested on the length asked for, not on the rounded one.
    DWORD size = d->dwBufferBytes - d->dwBufferBytes % f.nBlockAlign;
    if (d->dwBufferBytes < DSBSIZE_MIN || d->dwBufferBytes > DSBSIZE_MAX || size == 0) {
        WARN("dsound", "IDirectSound::CreateSoundBuffer: a buffer of %u bytes", unsigned(d->dwBufferBytes));
        return DSERR_INVALIDPARAM;
    }
    auto* b = new Buffer;
    b->owner = std::move(owner);
    b->flags = d->dwFlags;
    b->size = size;
    // A new buffer holds silence: 0x80 in 8-bit samples, 0 in 16-bit ones.
    b->memory.assign(size, f.wBitsPerSample == 8 ? 0x80 : 0);
    Voice& v = b->voice;
    v.id = ++lastVoiceId;
    v.format = {int(f.nSamplesPerSec), int(f.nChannels), int(f.wBitsPerSample)};
    v.blockAlign = f.nBlockAlign;
    v.frames = size / f.nBlockAlign;
    v.controlsFrequency = (d->dwFlags & DSBCAPS_CTRLFREQUENCY) != 0;
    // Must follow the fill above, so that the voice starts from silence too.
    v.samples = b->memory;
    v.frequency = f.nSamplesPerSec;
    {
        // The voice is filled in completely before its address goes to the owner's list and then
        // to the mixer, where other code can reach it.
        std::lock_guard<std::mutex> guard(b->owner->lock);
        b->owner->voices.push_back(&v);
    }
    MixerAdd(&v);
    *out = b;
    return DS_OK;
}

}  // namespace dsound
