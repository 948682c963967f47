// The sound device object: DirectSoundCreate and IDirectSound. One host
// device serves every device object; the buffers each makes are its own.
#include <string.h>

#include <atomic>
#include <mutex>

#include "dsound/dsound_private.h"
#include "support/fault.h"
#include "support/trace.h"

// Creates device objects and ties their lives to the mixer: DirectSoundCreate attaches to it, and
// the Release that drops the last reference stops the object's voices, detaches and deletes the
// object. Buffers are made through CreateBuffer, which receives the DeviceShare that Release later
// walks. Calls that can fail trace their arguments first, then let FaultCheck end them with a
// nonzero code before any argument is validated.
extern "C" const GUID IID_IDirectSound = {
    0x279AFA83, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};

namespace dsound {
namespace {

// The names are the strings the calls below pass to FaultCheck, so a rename has to be made in both
// places.
const support::FaultCall kDeviceCalls[] = {
    {"DirectSoundCreate", DSERR_NODRIVER},
    {"IDirectSound::QueryInterface", E_NOINTERFACE},
    {"IDirectSound::SetCooperativeLevel", DSERR_INVALIDPARAM},
    {"IDirectSound::CreateSoundBuffer", DSERR_OUTOFMEMORY},
};
const support::FaultRegistration kDeviceFaults(kDeviceCalls);

}  // namespace

class Device final : public IDirectSound {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateSoundBuffer(LPCDSBUFFERDESC description, LPDIRECTSOUNDBUFFER* buffer,
                                                LPUNKNOWN outer) override;
    HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD level) override;

    // Starts at 1 for the caller of DirectSoundCreate, which therefore hands the object out
    // without calling AddRef.
    std::atomic<ULONG> references{1};
    std::shared_ptr<DeviceShare> share = std::make_shared<DeviceShare>();
};

HRESULT STDMETHODCALLTYPE Device::QueryInterface(REFIID riid, void** object) {
    TRACE("dsound", "IDirectSound::QueryInterface(%p, {%08x-...}, %p)", (void*)this, unsigned(riid.Data1),
          (void*)object);
    if (LONG code = support::FaultCheck("IDirectSound::QueryInterface")) return code;
    if (!object) return E_POINTER;
    if (memcmp(&riid, &IID_IDirectSound, sizeof(GUID)) == 0) {
        AddRef();
        *object = static_cast<IDirectSound*>(this);
        return S_OK;
    }
    *object = nullptr;
    WARN("dsound", "IDirectSound::QueryInterface: no such interface");
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE Device::AddRef() {
    return ++references;
}

ULONG STDMETHODCALLTYPE Device::Release() {
    // The result is kept in a local because, once the count has dropped, another thread's Release
    // may delete the object; `references` must not be read again. From 2 this returns 1; from 1 it
    // goes on to the teardown.
    ULONG left = --references;
    TRACE("dsound", "IDirectSound::Release(%p) -> %u", (void*)this, unsigned(left));
    if (left) return left;
    {
        // The buffers fall silent with their device; each goes when it is
        // released.
        std::lock_guard<std::mutex> guard(share->lock);
        share->released = true;
        // MixerStop takes the mixer's lock while share->lock is held, so code under the mixer's
        // lock must never take share->lock.
        for (Voice* v : share->voices) MixerStop(v);
    }
    // Balances the MixerAttach in DirectSoundCreate. It comes after the block so that share->lock
    // is free while the last detach waits for the device's thread.
    MixerDetach();
    delete this;
    return 0;
}

HRESULT STDMETHODCALLTYPE Device::SetCooperativeLevel(HWND window, DWORD newLevel) {
    TRACE("dsound", "IDirectSound::SetCooperativeLevel(%p, %p, %u)", (void*)this, (void*)window,
          unsigned(newLevel));
    if (LONG code = support::FaultCheck("IDirectSound::SetCooperativeLevel")) return code;
    // The levels run from 1 to 4, so 0 and 5 are both refused. The window is only tested for null;
    // neither argument is stored.
    if (!window || newLevel < DSSCL_NORMAL || newLevel > DSSCL_WRITEPRIMARY) {
        WARN("dsound", "IDirectSound::SetCooperativeLevel: no window or no such level");
        return DSERR_INVALIDPARAM;
    }
    // Every level mixes the same here: there is no primary buffer whose
    // format a higher level would let the program set.
    return DS_OK;
}

HRESULT STDMETHODCALLTYPE Device::CreateSoundBuffer(LPCDSBUFFERDESC description, LPDIRECTSOUNDBUFFER* buffer,
                                                    LPUNKNOWN outer) {
    TRACE("dsound", "IDirectSound::CreateSoundBuffer(%p, %p, %p, %p)", (void*)this, (const void*)description,
          (void*)buffer, (void*)outer);
    // Cleared ahead of every check, so the early returns below leave the caller a null pointer and
    // not a stale one.
    if (buffer) *buffer = nullptr;
    if (LONG code = support::FaultCheck("IDirectSound::CreateSoundBuffer")) return code;
    if (outer) {
        WARN("dsound", "IDirectSound::CreateSoundBuffer: aggregation is not offered");
        return DSERR_NOAGGREGATION;
    }
    if (!description || !buffer) {
        WARN("dsound", "IDirectSound::CreateSoundBuffer: no description or no place for the buffer");
        return DSERR_INVALIDPARAM;
    }
    // Passing `share` by value adds a holder, which lets it outlive this device object.
    return CreateBuffer(share, description, buffer);
}

}  // namespace dsound

extern "C" HRESULT WINAPI DirectSoundCreate(LPCGUID device, LPDIRECTSOUND* directSound, LPUNKNOWN outer) {
    TRACE("dsound", "DirectSoundCreate(%p, %p, %p)", (const void*)device, (void*)directSound, (void*)outer);
    if (directSound) *directSound = nullptr;
    if (LONG code = support::FaultCheck("DirectSoundCreate")) return code;
    if (!directSound) {
        WARN("dsound", "DirectSoundCreate: no place for the device");
        return DSERR_INVALIDPARAM;
    }
    if (outer) {
        WARN("dsound", "DirectSoundCreate: aggregation is not offered");
        return DSERR_NOAGGREGATION;
    }
    // A null GUID asks for the default device; any other value is refused without being compared.
    if (device) {
        // Only the default device exists here.
        WARN("dsound", "DirectSoundCreate: no device {%08x-...}", unsigned(device->Data1));
        return DSERR_NODRIVER;
    }
    // Attaching comes after the argument checks, so none of their early returns has to detach. A
    // failed attach adds no user to the mixer's count and needs no undoing.
    if (!dsound::MixerAttach()) {
        WARN("dsound", "DirectSoundCreate: the host has no sound device");
        return DSERR_NODRIVER;
    }
    *directSound = new dsound::Device;
    return DS_OK;
}
