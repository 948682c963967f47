// The sound layer on the headless device and the virtual clock: device and
// buffer creation, Lock ranges, the cursors as the device plays, frequency,
// fault injection of every call, and the capture of what the device heard.
#include <dsound.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/platform.h"
#include "host/clock.h"
#include "support/fault.h"

namespace {

using testing_support::StartHeadless;
using testing_support::VirtualHeadless;

const HWND kWindow = reinterpret_cast<HWND>(0x1234);  // the layer keeps, but never uses, the window
// Output variables start with this value, so a call that returns DS_OK without writing its result
// is caught, and a helper that fails hands back a position or status that no test expects.
const DWORD kPoison = 0xdeadbeef;
// Stands for an object that must be overwritten or refused. It is compared or passed as an
// argument here and never followed.
void* const kPoisonPointer = reinterpret_cast<void*>(0xdeadbeef);

// The block size and byte rate follow from the other three: Pcm(44100, 2, 16) gives 2 * 16 / 8 = 4
// bytes a frame and 176400 bytes a second. The division is whole, so 4 bits on one channel gives a
// block of 0, and a test that wants such a format sets nBlockAlign itself.
WAVEFORMATEX Pcm(DWORD rate, WORD channels, WORD bits) {
    WAVEFORMATEX f = {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = WORD(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

// Returns the device with one reference, which the caller has to release. The checks are EXPECTs
// because a function that returns a value can't use ASSERT; after a failed creation the test
// therefore goes on with null.
LPDIRECTSOUND MakeDevice() {
    LPDIRECTSOUND ds = nullptr;
    EXPECT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    EXPECT_NE(ds, nullptr);
    if (ds) {
        EXPECT_EQ(ds->SetCooperativeLevel(kWindow, DSSCL_NORMAL), DS_OK);
    }
    return ds;
}

// The description points at the by-value `format`, which is gone when this returns, so the pointer
// is good for the CreateSoundBuffer call only. The caller owns the one reference of the buffer.
// GetFrequency and SetFrequency need the frequency flag of the default set.
LPDIRECTSOUNDBUFFER MakeBuffer(LPDIRECTSOUND ds, WAVEFORMATEX format, DWORD bytes,
                               DWORD flags = DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME) {
    DSBUFFERDESC d = {};
    d.dwSize = sizeof(DSBUFFERDESC1);
    d.dwFlags = flags;
    d.dwBufferBytes = bytes;
    d.lpwfxFormat = &format;
    LPDIRECTSOUNDBUFFER buffer = nullptr;
    EXPECT_EQ(ds->CreateSoundBuffer(&d, &buffer, nullptr), DS_OK);
    return buffer;
}

// Writes `bytes` at `offset` through Lock and Unlock.
void Fill(LPDIRECTSOUNDBUFFER b, DWORD offset, const std::vector<uint8_t>& bytes) {
    void* p1 = nullptr;
    void* p2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    // An ASSERT in a helper leaves the helper only: the test that called Fill is marked as failed
    // but runs on.
    ASSERT_EQ(b->Lock(offset, DWORD(bytes.size()), &p1, &n1, &p2, &n2, 0), DS_OK);
    // The two ranges together must cover the request, or the copies below would leave bytes out.
    // Where the lock wraps, the first n1 bytes go to the buffer's end and the rest to its start.
    ASSERT_EQ(n1 + n2, bytes.size());
    memcpy(p1, bytes.data(), n1);
    // Without a wrap p2 is null, and memcpy may not be given a null pointer even for no bytes.
    if (n2) memcpy(p2, bytes.data() + n1, n2);
    // Unlock is what commits the bytes: the capture test below depends on bytes written under an
    // open lock staying unheard.
    ASSERT_EQ(b->Unlock(p1, n1, p2, n2), DS_OK);
}

// Gives the play cursor in bytes, and the write cursor too if a place for it is passed. Both come
// from one GetCurrentPosition call, so they belong to the same moment.
DWORD PlayCursor(LPDIRECTSOUNDBUFFER b, DWORD* write = nullptr) {
    DWORD play = kPoison, w = kPoison;
    EXPECT_EQ(b->GetCurrentPosition(&play, &w), DS_OK);
    if (write) *write = w;
    return play;
}

// Gives the DSBSTATUS bits; 0 means stopped, whether by Stop, by reaching the end or by the
// release of the device.
DWORD Status(LPDIRECTSOUNDBUFFER b) {
    DWORD status = kPoison;
    EXPECT_EQ(b->GetStatus(&status), DS_OK);
    return status;
}

// The argument is a point on the host's clock, not a span, so a test's marks must not go
// backwards. The clock counts microseconds: 350 ms becomes 350000.
void SleepUntilMs(int64_t ms) {
    host::ClockSleepUntil(ms * 1000);
}

// ---- The capture files.

struct Wave {
    // ReadWave returns these zeros and empty data when the file is too short to hold a header.
    int format = 0, channels = 0, rate = 0, bits = 0, blockAlign = 0;
    uint32_t riffSize = 0;
    std::vector<uint8_t> data;
};

// Puts together a little-endian number of up to four bytes: 0x40 0x1F gives 0x1F40, which is 8000.
// The cast to uint8_t keeps a char of 0x80 or more from being sign-extended over the higher bytes.
// The caller makes sure that the bytes lie within the string.
uint32_t Le(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) v |= uint32_t(uint8_t(s[at + i])) << (8 * i);
    return v;
}

// Reads by fixed offsets, so it takes only the plain layout of a 44-byte header with `data` at
// offset 36 and the samples up to the end of the file. A further chunk between or after them makes
// the checks fail.
Wave ReadWave(const std::string& path) {
    std::string s = testing_support::ReadFile(path);
    Wave w;
    EXPECT_GE(s.size(), 44u) << path;
    // EXPECT does not stop the function, and the fixed offsets below would reach past the end of a
    // shorter string.
    if (s.size() < 44) return w;
    EXPECT_EQ(s.substr(0, 4), "RIFF");
    EXPECT_EQ(s.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(s.substr(36, 4), "data");
    w.riffSize = Le(s, 4, 4);
    w.format = int(Le(s, 20, 2));
    w.channels = int(Le(s, 22, 2));
    w.rate = int(Le(s, 24, 4));
    w.blockAlign = int(Le(s, 32, 2));
    w.bits = int(Le(s, 34, 2));
    uint32_t size = Le(s, 40, 4);
    EXPECT_EQ(size, s.size() - 44) << "the data chunk's size says what the file holds";
    // RIFF counts what follows its own first 8 bytes, so an empty wave of 44 bytes says 36.
    EXPECT_EQ(w.riffSize, s.size() - 8);
    w.data.assign(s.begin() + 44, s.end());
    return w;
}

// One line of sound.tsv: the time in microseconds, the name, then any number of name=value
// columns. Tests fetch the values with at(), which throws on a missing field and so fails the test
// rather than reading a 0.
struct Event {
    long long timeUs;
    std::string name;
    std::map<std::string, long long> fields;
};

// Splits each line at its tabs: the first two columns are the time and the event's name, the
// others are looked up by name, so their order doesn't matter. An empty file gives no events.
std::vector<Event> ReadLog(const std::string& path) {
    std::vector<Event> events;
    std::istringstream in(testing_support::ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream cols(line);
        Event e;
        std::string time, field;
        std::getline(cols, time, '\t');
        std::getline(cols, e.name, '\t');
        e.timeUs = atoll(time.c_str());
        while (std::getline(cols, field, '\t')) {
            size_t eq = field.find('=');
            EXPECT_NE(eq, std::string::npos) << line;
            // A column without '=' has already failed the EXPECT above; it is left out here
            // because npos is no usable position. Values are taken as decimal numbers.
            if (eq != std::string::npos) e.fields[field.substr(0, eq)] = atoll(field.c_str() + eq + 1);
        }
        events.push_back(e);
    }
    return events;
}

// Keeps the order of the log, which the capture test needs to follow the pulls through the wave.
std::vector<Event> Only(const std::vector<Event>& events, const std::string& name) {
    std::vector<Event> out;
    for (const Event& e : events)
        if (e.name == name) out.push_back(e);
    return out;
}

// A pattern that tells every byte of a buffer from its neighbours.
std::vector<uint8_t> Pattern(size_t bytes, int seed) {
    std::vector<uint8_t> p(bytes);
    // The factor 7 is odd, so the low byte runs through all 256 values before it repeats, and i >>
    // 8 then changes the next run. With seed 1, byte 0 is 1 but byte 256 is (1793 ^ 1) & 255 = 0,
    // so sound taken 256 bytes off is noticed as well.
    for (size_t i = 0; i < bytes; i++) p[i] = uint8_t((i * 7 + seed) ^ (i >> 8));
    return p;
}

// ---- Device creation

TEST(DirectSoundCreate, MakesTheDefaultDeviceOnly) {
    StartHeadless();
    LPDIRECTSOUND ds = reinterpret_cast<LPDIRECTSOUND>(kPoisonPointer);
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    ASSERT_NE(ds, nullptr);
    // A count of 0 shows that the creation gave exactly one reference.
    EXPECT_EQ(ds->Release(), 0u);

    // Any device other than the default, which a null GUID asks for, has no driver. The pointer is
    // set to poison again before each refused call to show that the failure itself clears it.
    GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    ds = reinterpret_cast<LPDIRECTSOUND>(kPoisonPointer);
    EXPECT_EQ(DirectSoundCreate(&other, &ds, nullptr), DSERR_NODRIVER);
    EXPECT_EQ(ds, nullptr);

    ds = reinterpret_cast<LPDIRECTSOUND>(kPoisonPointer);
    // The outer object is no real object, so the call has to refuse it by its mere presence,
    // before using it.
    EXPECT_EQ(DirectSoundCreate(nullptr, &ds, reinterpret_cast<LPUNKNOWN>(kPoisonPointer)),
              DSERR_NOAGGREGATION);
    EXPECT_EQ(ds, nullptr);
    EXPECT_EQ(DirectSoundCreate(nullptr, nullptr, nullptr), DSERR_INVALIDPARAM);
}

TEST(DirectSoundCreate, FailsWithoutADeviceAndClearsTheObject) {
    host::HostOptions options = VirtualHeadless();
    // The name alone makes the creation fail with its default code, as the Faults test further
    // down shows for every call.
    options.fail = "DirectSoundCreate";
    StartHeadless(options);
    LPDIRECTSOUND ds = reinterpret_cast<LPDIRECTSOUND>(kPoisonPointer);
    EXPECT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DSERR_NODRIVER);
    EXPECT_EQ(ds, nullptr);
}

TEST(IDirectSound, SetCooperativeLevelTakesAWindowAndALevel) {
    StartHeadless();
    LPDIRECTSOUND ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DS_OK);
    // The four levels are accepted one after the other on the same device; 0 and 5 are the values
    // just outside them. A valid level without a window is refused too.
    struct {
        HWND window;
        DWORD level;
        HRESULT result;
    } cases[] = {
        {kWindow, DSSCL_NORMAL, DS_OK},
        {kWindow, DSSCL_PRIORITY, DS_OK},
        {kWindow, DSSCL_EXCLUSIVE, DS_OK},
        {kWindow, DSSCL_WRITEPRIMARY, DS_OK},
        {kWindow, 0, DSERR_INVALIDPARAM},
        {kWindow, 5, DSERR_INVALIDPARAM},
        {nullptr, DSSCL_NORMAL, DSERR_INVALIDPARAM},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "window " << c.window << ", level " << c.level);
        EXPECT_EQ(ds->SetCooperativeLevel(c.window, c.level), c.result);
    }
    ds->Release();
}

TEST(IDirectSound, QueryInterfaceKnowsItsOwnInterfaceOnly) {
    StartHeadless();
    LPDIRECTSOUND ds = MakeDevice();
    void* object = kPoisonPointer;
    ASSERT_EQ(ds->QueryInterface(IID_IDirectSound, &object), S_OK);
    EXPECT_EQ(object, ds);
    // Two references are held here, one from MakeDevice and one from QueryInterface, so the first
    // Release leaves 1.
    EXPECT_EQ(ds->Release(), 1u) << "QueryInterface added a reference";
    object = kPoisonPointer;
    // The refused query must clear the pointer and add no reference; the final Release reaching 0
    // proves the latter.
    EXPECT_EQ(ds->QueryInterface(IID_IDirectSoundBuffer, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(ds->Release(), 0u);
}

// ---- Buffer creation

TEST(CreateSoundBuffer, TakesPcmOfOneOrTwoChannelsAndEightOrSixteenBits) {
    StartHeadless();
    LPDIRECTSOUND ds = MakeDevice();
    // One creation and its expected result. `noFormat` passes a null format pointer whatever
    // `format` holds, since a WAVEFORMATEX by value can't say that it is absent.
    struct Case {
        const char* what;
        DWORD size;
        DWORD flags;
        DWORD bytes;
        WAVEFORMATEX format;
        bool noFormat;
        HRESULT result;
    };
    // Takes the format by value, changes that copy and returns it, so that a row can spoil one
    // field of a format that Pcm made.
    auto with = [](WAVEFORMATEX f, std::function<void(WAVEFORMATEX&)> change) {
        change(f);
        return f;
    };
    const WAVEFORMATEX mono8 = Pcm(11025, 1, 8);
    // The limits are tried from both sides: 100 and 100000 Hz are accepted, 99 and 100001 are not.
    // A 16-bit stereo frame has 4 bytes, so a block of 2 is refused. A bad format gives
    // DSERR_BADFORMAT, while a missing format or a bad size gives DSERR_INVALIDPARAM.
    Case cases[] = {
        {"first description size", sizeof(DSBUFFERDESC1), 0xE0, 600, mono8, false, DS_OK},
        {"today's description size", sizeof(DSBUFFERDESC), 0xE0, 600, mono8, false, DS_OK},
        {"no size", 0, 0xE0, 600, mono8, false, DSERR_INVALIDPARAM},
        {"size off by one", sizeof(DSBUFFERDESC1) + 1, 0xE0, 600, mono8, false, DSERR_INVALIDPARAM},
        {"16-bit stereo 44100", sizeof(DSBUFFERDESC1), 0xE0, 176400, Pcm(44100, 2, 16), false, DS_OK},
        {"16-bit mono", sizeof(DSBUFFERDESC1), 0, 4410, Pcm(22050, 1, 16), false, DS_OK},
        {"8-bit stereo", sizeof(DSBUFFERDESC1), 0, 4410, Pcm(22050, 2, 8), false, DS_OK},
        {"lowest rate", sizeof(DSBUFFERDESC1), 0, 100, Pcm(100, 1, 8), false, DS_OK},
        {"highest rate", sizeof(DSBUFFERDESC1), 0, 100, Pcm(100000, 1, 8), false, DS_OK},
        {"rate too low", sizeof(DSBUFFERDESC1), 0, 100, Pcm(99, 1, 8), false, DSERR_BADFORMAT},
        {"rate too high", sizeof(DSBUFFERDESC1), 0, 100, Pcm(100001, 1, 8), false, DSERR_BADFORMAT},
        {"compressed", sizeof(DSBUFFERDESC1), 0xE0, 600,
         with(Pcm(22050, 1, 4), [](WAVEFORMATEX& f) { f.wFormatTag = 2, f.nBlockAlign = 512; }), false,
         DSERR_BADFORMAT},
        {"24 bits", sizeof(DSBUFFERDESC1), 0, 600, Pcm(22050, 1, 24), false, DSERR_BADFORMAT},
        {"three channels", sizeof(DSBUFFERDESC1), 0, 600, Pcm(22050, 3, 8), false, DSERR_BADFORMAT},
        {"block that is not one frame", sizeof(DSBUFFERDESC1), 0, 600,
         with(Pcm(22050, 2, 16), [](WAVEFORMATEX& f) { f.nBlockAlign = 2; }), false, DSERR_BADFORMAT},
        {"no format", sizeof(DSBUFFERDESC1), 0, 600, mono8, true, DSERR_INVALIDPARAM},
        {"no bytes", sizeof(DSBUFFERDESC1), 0xE0, 0, mono8, false, DSERR_INVALIDPARAM},
        {"fewer bytes than the smallest buffer", sizeof(DSBUFFERDESC1), 0, 3, mono8, false,
         DSERR_INVALIDPARAM},
        {"more bytes than the largest buffer", sizeof(DSBUFFERDESC1), 0, DSBSIZE_MAX + 1, mono8, false,
         DSERR_INVALIDPARAM},
        {"primary buffer", sizeof(DSBUFFERDESC1), DSBCAPS_PRIMARYBUFFER, 0, mono8, true, DSERR_UNSUPPORTED},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        DSBUFFERDESC d = {};
        d.dwSize = c.size;
        d.dwFlags = c.flags;
        d.dwBufferBytes = c.bytes;
        d.lpwfxFormat = c.noFormat ? nullptr : &c.format;
        // Starts as poison, so the null expected after a failure must come from the call.
        LPDIRECTSOUNDBUFFER b = reinterpret_cast<LPDIRECTSOUNDBUFFER>(kPoisonPointer);
        EXPECT_EQ(ds->CreateSoundBuffer(&d, &b, nullptr), c.result);
        if (c.result == DS_OK) {
            ASSERT_NE(b, nullptr);
            // Releases the buffer at once, and the 0 shows that the creation left no reference of
            // its own behind.
            EXPECT_EQ(b->Release(), 0u);
        } else {
            EXPECT_EQ(b, nullptr) << "a failed creation leaves no buffer";
        }
    }
    ds->Release();
}

TEST(GetCaps, TellsTheFlagsAndTheSizeInWholeBlocks) {
    StartHeadless();
    LPDIRECTSOUND ds = MakeDevice();
    // The size is rounded down to whole frames: 176402 bytes of 4-byte frames become 176400, and
    // 4411 bytes of 2-byte frames become 4410.
    struct {
        WAVEFORMATEX format;
        DWORD flags, bytes, expectedBytes;
    } cases[] = {
        {Pcm(600, 1, 8), 0xE0, 600, 600},
        {Pcm(44100, 2, 16), DSBCAPS_CTRLFREQUENCY, 176402, 176400},
        {Pcm(22050, 1, 16), 0, 4411, 4410},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes, flags " << c.flags);
        LPDIRECTSOUNDBUFFER b = MakeBuffer(ds, c.format, c.bytes, c.flags);
        DSBCAPS caps;
        // The fill makes a field that GetCaps leaves alone show up as a wrong value. dwSize must
        // be set after it, because the call reads it.
        memset(&caps, 0xEE, sizeof caps);
        caps.dwSize = sizeof caps;
        ASSERT_EQ(b->GetCaps(&caps), DS_OK);
        // The flags come back as they were given at creation, with the buffer's location in
        // software added.
        EXPECT_EQ(caps.dwFlags, c.flags | DSBCAPS_LOCSOFTWARE);
        EXPECT_EQ(caps.dwBufferBytes, c.expectedBytes);
        // A structure one byte too small is refused, as is a null pointer.
        caps.dwSize = sizeof caps - 1;
        EXPECT_EQ(b->GetCaps(&caps), DSERR_INVALIDPARAM);
        EXPECT_EQ(b->GetCaps(nullptr), DSERR_INVALIDPARAM);
        b->Release();
    }
    ds->Release();
}

TEST(CreateSoundBuffer, ANewBufferHoldsSilence) {
    StartHeadless();
    LPDIRECTSOUND ds = MakeDevice();
    for (WORD bits : {8, 16}) {
        SCOPED_TRACE(testing::Message() << bits << " bits");
        LPDIRECTSOUNDBUFFER b = MakeBuffer(ds, Pcm(8000, 1, bits), 64);
        void *p1, *p2;
        DWORD n1, n2;
        ASSERT_EQ(b->Lock(0, 64, &p1, &n1, &p2, &n2, 0), DS_OK);
        std::vector<uint8_t> got(static_cast<uint8_t*>(p1), static_cast<uint8_t*>(p1) + n1);
        // Silence is the middle of the range: 0x80 for unsigned 8-bit samples, 0 for signed 16-bit
        // ones. Comparing whole vectors also checks that the first range had all 64 bytes.
        EXPECT_EQ(got, std::vector<uint8_t>(64, bits == 8 ? 0x80 : 0x00));
        b->Unlock(p1, n1, p2, n2);
        b->Release();
    }
    ds->Release();
}

// ---- Lock and Unlock

TEST(Lock, GivesOneRangeOrTwoWhenTheRangeWraps) {
    StartHeadless();
    LPDIRECTSOUND ds = MakeDevice();
    LPDIRECTSOUNDBUFFER b = MakeBuffer(ds, Pcm(600, 1, 8), 600);
    void* p1 = kPoisonPointer;
    DWORD n1 = kPoison;
    void* p2 = kPoisonPointer;
    DWORD n2 = kPoison;
    // Find the buffer's start through a lock of all of it.
    ASSERT_EQ(b->Lock(0, 600, &p1, &n1, &p2, &n2, 0), DS_OK);
    // The base from which the offsets of all later ranges are counted; a wrapped second range must
    // begin exactly here.
    uint8_t* start = static_cast<uint8_t*>(p1);
    EXPECT_EQ(n1, 600u);
    EXPECT_EQ(p2, nullptr);
    EXPECT_EQ(n2, 0u);
    b->Unlock(p1, n1, p2, n2);

    // A lock that passes byte 600 goes on at 0: 40 bytes at 580 give 20 and 20, and 600 bytes at
    // 599 give 1 and 599. With DSBLOCK_ENTIREBUFFER the byte count of 1 is ignored, so from 100
    // there are 500 bytes and then 100. An offset equal to the size is already outside.
    struct {
        DWORD offset, bytes, flags;
        HRESULT result;
        long first;  // offset of the first range, -1: none
        DWORD firstBytes;
        bool second;
        DWORD secondBytes;
    } cases[] = {
        {0, 40, 0, DS_OK, 0, 40, false, 0},
        {560, 40, 0, DS_OK, 560, 40, false, 0},
        {580, 40, 0, DS_OK, 580, 20, true, 20},
        {599, 600, 0, DS_OK, 599, 1, true, 599},
        {100, 1, DSBLOCK_ENTIREBUFFER, DS_OK, 100, 500, true, 100},
        {600, 1, 0, DSERR_INVALIDPARAM, -1, 0, false, 0},
        {0, 0, 0, DSERR_INVALIDPARAM, -1, 0, false, 0},
        {0, 601, 0, DSERR_INVALIDPARAM, -1, 0, false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes at " << c.offset << ", flags " << c.flags);
        p1 = p2 = kPoisonPointer;
        n1 = n2 = kPoison;
        ASSERT_EQ(b->Lock(c.offset, c.bytes, &p1, &n1, &p2, &n2, c.flags), c.result);
        // A refused lock clears all four results and holds nothing, so there is nothing to unlock.
        if (c.result != DS_OK) {
            EXPECT_EQ(p1, nullptr);
            EXPECT_EQ(n1, 0u);
            EXPECT_EQ(p2, nullptr);
            EXPECT_EQ(n2, 0u);
            continue;
        }
        EXPECT_EQ(static_cast<uint8_t*>(p1) - start, c.first);
        EXPECT_EQ(n1, c.firstBytes);
        EXPECT_EQ(p2, c.second ? start : nullptr);
        EXPECT_EQ(n2, c.secondBytes);
        EXPECT_EQ(b->Unlock(p1, n1, p2, n2), DS_OK);
    }

    // Without a place for a second range, a wrapping lock gives the first only.
    p1 = kPoisonPointer;
    n1 = kPoison;
    // The 20 bytes past the wrap are not offered, and the caller learns of them only by comparing
    // n1 with the 40 it asked for.
    ASSERT_EQ(b->Lock(580, 40, &p1, &n1, nullptr, nullptr, 0), DS_OK);
    EXPECT_EQ(static_cast<uint8_t*>(p1) - start, 580);
    EXPECT_EQ(n1, 20u);
    EXPECT_EQ(b->Unlock(p1, n1, nullptr, 0), DS_OK);

    // DSBLOCK_FROMWRITECURSOR takes the write cursor for the offset.
    ASSERT_EQ(b->SetCurrentPosition(590), DS_OK);
    p1 = p2 = kPoisonPointer;
    // The offset of 7 must have no effect. The stopped buffer's write cursor is at the 590 just
    // set, and 590 + 20 passes the end by 10, hence two ranges of 10.
    ASSERT_EQ(b->Lock(7, 20, &p1, &n1, &p2, &n2, DSBLOCK_FROMWRITECURSOR), DS_OK);
    EXPECT_EQ(static_cast<uint8_t*>(p1) - start, 590);
    EXPECT_EQ(n1, 10u);
    EXPECT_EQ(p2, start);
    EXPECT_EQ(n2, 10u);
    EXPECT_EQ(b->Unlock(p1, n1, p2, n2), DS_OK);

    // Unlock takes back only ranges of this buffer.
    uint8_t elsewhere[8];
    EXPECT_EQ(b->Unlock(elsewhere, 8, nullptr, 0), DSERR_INVALIDPARAM);
    // 590 + 11 ends one byte past the buffer's 600, so a range that merely starts inside is not
    // enough.
    EXPECT_EQ(b->Unlock(start + 590, 11, nullptr, 0), DSERR_INVALIDPARAM);
    EXPECT_EQ(b->Unlock(nullptr, 0, nullptr, 0), DSERR_INVALIDPARAM);
    b->Release();
    ds->Release();
}

// ---- Playing on the virtual clock

TEST(Play, TheCursorsMoveAtTheBufferFrequencyAndWrapWhenLooping) {
    StartHeadless();
    LPDIRECTSOUND ds = MakeDevice();
    // One second of 8-bit mono at 1000 Hz: one byte per millisecond.
    LPDIRECTSOUNDBUFFER b = MakeBuffer(ds, Pcm(1000, 1, 8), 1000);
    EXPECT_EQ(Status(b), 0u);
    EXPECT_EQ(PlayCursor(b), 0u);
    SleepUntilMs(100);
    EXPECT_EQ(PlayCursor(b), 0u) << "nothing moves before Play";

    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_EQ(Status(b), DWORD(DSBSTATUS_PLAYING | DSBSTATUS_LOOPING));
    // Play came at 100 ms, so the cursor is (t - 100) mod 1000: 1099 ms gives 999, 1100 ms wraps
    // to 0 and 1345 ms gives 245. The times rise because the clock can't be taken back.
    struct {
        int64_t atMs;
        DWORD play;
    } marks[] = {{100, 0}, {350, 250}, {355, 255}, {1099, 999}, {1100, 0}, {1345, 245}, {3100, 0}};
    for (auto& m : marks) {
        SleepUntilMs(m.atMs);
        SCOPED_TRACE(testing::Message() << "at " << m.atMs << " ms");
        // The write cursor can wrap before the play cursor does, so the distance below is taken
        // modulo the buffer: play 999 and write 5 are (5 + 1000 - 999) % 1000 = 6 bytes apart.
        DWORD write = kPoison;
        DWORD play = PlayCursor(b, &write);
        EXPECT_EQ(play, m.play);
        // The write cursor is at most one device period (10 ms) ahead.
        EXPECT_LE((write + 1000 - play) % 1000, 10u);
    }

    // 3050 ms after Play the cursor is at 50, three loops on. Stop may let the rest of a 10 ms
    // period play out, which gives the range of 50 to 60.
    SleepUntilMs(3150);
    ASSERT_EQ(b->Stop(), DS_OK);
    EXPECT_EQ(Status(b), 0u);
    DWORD stoppedAt = PlayCursor(b);
    EXPECT_GE(stoppedAt, 50u);
    EXPECT_LE(stoppedAt, 60u) << "what the device took plays out, and the cursor waits after it";
    SleepUntilMs(4000);
    EXPECT_EQ(PlayCursor(b), stoppedAt);

    // Play again goes on from there; a buffer that doesn't loop stops at its end.
    ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
    EXPECT_EQ(Status(b), DWORD(DSBSTATUS_PLAYING));
    // The way from stoppedAt to the end takes 1000 - stoppedAt ms. If it stopped at 60, the end
    // falls at 4940 ms, and the status is looked at 20 ms before and after that. The margin is
    // wider than one device period.
    SleepUntilMs(4000 + 1000 - stoppedAt - 20);
    EXPECT_EQ(Status(b), DWORD(DSBSTATUS_PLAYING));
    SleepUntilMs(4000 + 1000 - stoppedAt + 20);
    EXPECT_EQ(Status(b), 0u);
    // Reaching the end puts the cursor back to the start, unlike Stop, which leaves it where the
    // sound ended.
    EXPECT_EQ(PlayCursor(b), 0u);

    // The first two arguments of Play must be 0; each is tried on its own.
    EXPECT_EQ(b->Play(1, 0, DSBPLAY_LOOPING), DSERR_INVALIDPARAM);
    EXPECT_EQ(b->Play(0, 1, DSBPLAY_LOOPING), DSERR_INVALIDPARAM);
    b->Release();
    ds->Release();
}

TEST(SetCurrentPosition, MovesThePlayCursor) {
    StartHeadless();
    LPDIRECTSOUND ds = MakeDevice();
    // 16-bit stereo: four bytes a frame; a position inside a frame counts from its start.
    LPDIRECTSOUNDBUFFER b = MakeBuffer(ds, Pcm(1000, 2, 16), 4000);
    // 2002 lies 2 bytes into a frame, so it counts as 2002 - 2 = 2000.
    ASSERT_EQ(b->SetCurrentPosition(2002), DS_OK);
    DWORD write = kPoison;
    EXPECT_EQ(PlayCursor(b, &write), 2000u);
    // While the buffer is stopped the device has taken nothing ahead, so both cursors are the
    // same.
    EXPECT_EQ(write, 2000u);
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    SleepUntilMs(100);
    // 100 ms at 1000 frames a second and 4 bytes a frame is 400 bytes on from 2000.
    EXPECT_EQ(PlayCursor(b), 2400u);
    ASSERT_EQ(b->SetCurrentPosition(400), DS_OK);
    SleepUntilMs(125);
    // From 400, the next device period begins within 10 ms and 25 ms have passed.
    DWORD play = PlayCursor(b);
    // Between 15 and 25 ms of the new position have played, 15 to 25 frames of 4 bytes, so the
    // cursor is between 460 and 500.
    EXPECT_GE(play, 400u + 15 * 4);
    EXPECT_LE(play, 400u + 25 * 4);
    // The size itself is one past the last position.
    EXPECT_EQ(b->SetCurrentPosition(4000), DSERR_INVALIDPARAM);
    b->Release();
    ds->Release();
}

TEST(SetFrequency, ChangesHowFastTheBufferPlays) {
    StartHeadless();
    LPDIRECTSOUND ds = MakeDevice();
    // Ten seconds of sound, so the cursor doesn't wrap in the 2 s below and its position is the
    // number of bytes played.
    LPDIRECTSOUNDBUFFER b = MakeBuffer(ds, Pcm(1000, 1, 8), 10000);
    DWORD frequency = kPoison;
    ASSERT_EQ(b->GetFrequency(&frequency), DS_OK);
    EXPECT_EQ(frequency, 1000u);

    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    SleepUntilMs(1000);
    EXPECT_EQ(PlayCursor(b), 1000u);
    ASSERT_EQ(b->SetFrequency(2000), DS_OK);
    SleepUntilMs(2000);
    // Up to one period at the old frequency was taken before the change.
    DWORD play = PlayCursor(b);
    // One second at 2000 Hz adds 2000 bytes. If a whole 10 ms period was still played at 1000 Hz,
    // 10 of them are missing, hence 2990 to 3000.
    EXPECT_GE(play, 1000u + 2000 - 10);
    EXPECT_LE(play, 1000u + 2000);

    // The rows build on one another: DSBFREQUENCY_ORIGINAL brings back the 1000 Hz of the buffer's
    // format, and the two refused values after it must leave that 1000 as it is.
    struct {
        DWORD asked;
        HRESULT result;
        DWORD frequency;
    } cases[] = {
        {DSBFREQUENCY_MIN, DS_OK, 100},       {DSBFREQUENCY_MAX, DS_OK, 100000},
        {DSBFREQUENCY_ORIGINAL, DS_OK, 1000}, {99, DSERR_INVALIDPARAM, 1000},
        {100001, DSERR_INVALIDPARAM, 1000},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "asked " << c.asked);
        EXPECT_EQ(b->SetFrequency(c.asked), c.result);
        frequency = kPoison;
        ASSERT_EQ(b->GetFrequency(&frequency), DS_OK);
        EXPECT_EQ(frequency, c.frequency);
    }
    b->Release();

    // Without DSBCAPS_CTRLFREQUENCY the frequency is not the program's to change.
    b = MakeBuffer(ds, Pcm(1000, 1, 8), 1000, DSBCAPS_CTRLVOLUME);
    EXPECT_EQ(b->SetFrequency(2000), DSERR_CONTROLUNAVAIL);
    frequency = kPoison;
    // Without the flag even reading the frequency is refused.
    EXPECT_EQ(b->GetFrequency(&frequency), DSERR_CONTROLUNAVAIL);
    b->Release();
    ds->Release();
}

struct PpmCase {
    int ppm;
    DWORD play;  // after 10 s of a 2 s buffer at 1000 Hz
};

// GoogleTest finds this by argument-dependent lookup and prints the parameter with it; otherwise
// it would show the bytes of the structure.
void PrintTo(const PpmCase& c, std::ostream* out) {
    *out << c.ppm << " ppm";
}

class SoundPpm : public testing::TestWithParam<PpmCase> {};

// The nominal 10 s at 1000 Hz play 10000 bytes, five times round the 2000-byte buffer, so the
// cursor shows just the deviation. 1000 ppm adds 10 bytes, -1000 ppm takes 10 away and leaves 9990
// mod 2000 = 1990, and 50000 ppm adds 500.
TEST_P(SoundPpm, TheHeadlessDeviceClockRunsFastOrSlow) {
    host::HostOptions options = VirtualHeadless();
    options.soundPpm = GetParam().ppm;
    StartHeadless(options);
    LPDIRECTSOUND ds = MakeDevice();
    LPDIRECTSOUNDBUFFER b = MakeBuffer(ds, Pcm(1000, 1, 8), 2000);
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    SleepUntilMs(10000);
    EXPECT_EQ(PlayCursor(b), GetParam().play);
    b->Release();
    ds->Release();
}

INSTANTIATE_TEST_SUITE_P(Clocks, SoundPpm,
                         testing::Values(PpmCase{0, 0}, PpmCase{1000, 10}, PpmCase{-1000, 1990},
                                         PpmCase{50000, 500}),
                         [](const testing::TestParamInfo<PpmCase>& info) {
                             // Names of parameterised tests may hold only letters, digits and
                             // underscores, so the sign is written as a word: -1000 becomes
                             // minus1000 and 0 becomes plus0.
                             int ppm = info.param.ppm;
                             return (ppm < 0 ? "minus" : "plus") + std::to_string(ppm < 0 ? -ppm : ppm);
                         });

// A device that reads ahead, as a sound server does: the play cursor is what
// is heard (it waits at the start for the device's latency), the write
// cursor is past everything the device has taken, up to the read-ahead, in
// bursts. One byte is one millisecond here; the times fall between pulls.
TEST(SoundReadAhead, ThePlayCursorIsWhatIsHeardAndTheWriteCursorWhatIsTaken) {
    // The expected play cursor is the time less the latency, but not below 0: with 20 ms of
    // latency, 25 ms gives 5. The write cursor is a whole number of bursts. All positions stay
    // below the buffer's 2000 bytes, so nothing wraps.
    struct Case {
        const char* name;
        int readAheadMs, burstMs, latencyMs;
        struct {
            int64_t ms;
            DWORD play, write;
        } at[3];
    } cases[] = {
        {"10 ms ahead in 10 ms pulls", 10, 10, 0, {{5, 5, 10}, {25, 25, 30}, {1005, 1005, 1010}}},
        // Pulls heard from 20 + 20k, each taken 30 ms before it is heard.
        {"50 ms ahead in 20 ms bursts, 20 ms late", 50, 20, 20, {{5, 0, 20}, {25, 5, 40}, {1005, 985, 1020}}},
        // Four bursts at the start; then one every 50 ms.
        {"250 ms ahead in 50 ms bursts, 100 ms late",
         250,
         50,
         100,
         {{55, 0, 200}, {135, 35, 250}, {1005, 905, 1150}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The child inherits the test process as it stands and must leave through _exit, or it
        // would go on with the remaining cases and tests as a second copy of the runner.
        pid_t child = fork();
        if (child == 0) {
            // Each device runs in a process of its own: the platform starts
            // once per process.
            host::HostOptions options = VirtualHeadless();
            options.soundReadAheadMs = c.readAheadMs;
            options.soundBurstMs = c.burstMs;
            options.soundLatencyMs = c.latencyMs;
            StartHeadless(options);
            LPDIRECTSOUND ds = MakeDevice();
            LPDIRECTSOUNDBUFFER b = MakeBuffer(ds, Pcm(1000, 1, 8), 2000);
            // The exit code is all that the parent learns from the child, as a failed EXPECT in
            // here does not reach the parent's result. At most 4 can be counted, one for Play and
            // one for each of the three times, which fits an exit status.
            int wrong = 0;
            if (b->Play(0, 0, DSBPLAY_LOOPING) != DS_OK) wrong++;
            for (const auto& at : c.at) {
                SleepUntilMs(at.ms);
                DWORD write = kPoison;
                DWORD play = PlayCursor(b, &write);
                // PlayCursor returns poison if its call fails, so that failure is counted as a
                // wrong position too.
                if (play != at.play || write != at.write) {
                    // Written to stderr directly, so that the numbers are seen although the
                    // child's own test result is lost.
                    fprintf(stderr, "at %lld ms: play %u write %u, not %u and %u\n", (long long)at.ms,
                            unsigned(play), unsigned(write), unsigned(at.play), unsigned(at.write));
                    wrong++;
                }
            }
            b->Release();
            ds->Release();
            // _exit does not flush the stdio buffers.
            fflush(stderr);
            _exit(wrong);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child that was ended by a signal has no exit code to look at.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "cursors wrong (see above)";
    }
}

TEST(IDirectSoundRelease, SilencesItsBuffersWhichLiveOnUntilReleased) {
    StartHeadless();
    LPDIRECTSOUND ds = MakeDevice();
    LPDIRECTSOUNDBUFFER b = MakeBuffer(ds, Pcm(1000, 1, 8), 1000);
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    SleepUntilMs(100);
    // The count reaches 0 although a buffer still exists: buffers don't add to the device's count.
    EXPECT_EQ(ds->Release(), 0u);
    EXPECT_EQ(Status(b), 0u);
    // The buffer outlives its device as an object but can't play any more. The counts of 2, 1 and
    // 0 below show that its references still work as usual.
    EXPECT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DSERR_INVALIDCALL);
    EXPECT_EQ(b->AddRef(), 2u);
    EXPECT_EQ(b->Release(), 1u);
    EXPECT_EQ(b->Release(), 0u);
}

// ---- Fault injection

TEST(Faults, EveryCallFailsWithItsDefaultOrTheGivenCode) {
    StartHeadless();
    LPDIRECTSOUND ds = MakeDevice();
    LPDIRECTSOUNDBUFFER b = MakeBuffer(ds, Pcm(1000, 1, 8), 1000);
    // The format and the description must last for the whole test, since the CreateSoundBuffer
    // entry captures them by reference and uses them on every call.
    WAVEFORMATEX format = Pcm(1000, 1, 8);
    DSBUFFERDESC d = {};
    d.dwSize = sizeof(DSBUFFERDESC1);
    d.dwFlags = DSBCAPS_CTRLFREQUENCY;
    d.dwBufferBytes = 1000;
    d.lpwfxFormat = &format;
    // Each entry has the name under which the call can be made to fail, the code it then gives by
    // default, and a call that succeeds when no fault is set. Each one runs five times, so it must
    // leave no references or locks behind.
    struct {
        const char* name;
        HRESULT defaultCode;
        std::function<HRESULT()> call;
    } calls[] = {
        {"DirectSoundCreate", DSERR_NODRIVER,
         [] {
             LPDIRECTSOUND other = nullptr;
             HRESULT r = DirectSoundCreate(nullptr, &other, nullptr);
             // Only a successful run has made an object; the injected failure leaves nothing to
             // release.
             if (other) other->Release();
             return r;
         }},
        {"IDirectSound::QueryInterface", E_NOINTERFACE,
         [&] {
             void* o = nullptr;
             HRESULT r = ds->QueryInterface(IID_IDirectSound, &o);
             // Gives back the reference that a successful query added, so that the device's count
             // is the same for the next run. The buffer's entry below does likewise.
             if (o) ds->Release();
             return r;
         }},
        {"IDirectSound::SetCooperativeLevel", DSERR_INVALIDPARAM,
         [&] { return ds->SetCooperativeLevel(kWindow, DSSCL_NORMAL); }},
        {"IDirectSound::CreateSoundBuffer", DSERR_OUTOFMEMORY,
         [&] {
             LPDIRECTSOUNDBUFFER other = nullptr;
             HRESULT r = ds->CreateSoundBuffer(&d, &other, nullptr);
             if (other) other->Release();
             return r;
         }},
        {"IDirectSoundBuffer::QueryInterface", E_NOINTERFACE,
         [&] {
             void* o = nullptr;
             HRESULT r = b->QueryInterface(IID_IDirectSoundBuffer, &o);
             if (o) b->Release();
             return r;
         }},
        {"IDirectSoundBuffer::GetCaps", DSERR_INVALIDPARAM,
         [&] {
             DSBCAPS caps = {};
             caps.dwSize = sizeof caps;
             return b->GetCaps(&caps);
         }},
        {"IDirectSoundBuffer::GetCurrentPosition", DSERR_BUFFERLOST,
         [&] {
             DWORD p, w;
             return b->GetCurrentPosition(&p, &w);
         }},
        {"IDirectSoundBuffer::GetFrequency", DSERR_CONTROLUNAVAIL,
         [&] {
             DWORD f;
             return b->GetFrequency(&f);
         }},
        {"IDirectSoundBuffer::GetStatus", DSERR_INVALIDPARAM,
         [&] {
             DWORD s;
             return b->GetStatus(&s);
         }},
        {"IDirectSoundBuffer::Lock", DSERR_BUFFERLOST,
         [&] {
             void *p1, *p2;
             DWORD n1, n2;
             HRESULT r = b->Lock(0, 10, &p1, &n1, &p2, &n2, 0);
             // Closes the lock again when it was given; a failed one has no ranges to hand back.
             if (r == DS_OK) b->Unlock(p1, n1, p2, n2);
             return r;
         }},
        {"IDirectSoundBuffer::Play", DSERR_BUFFERLOST, [&] { return b->Play(0, 0, DSBPLAY_LOOPING); }},
        {"IDirectSoundBuffer::SetCurrentPosition", DSERR_INVALIDPARAM,
         [&] { return b->SetCurrentPosition(0); }},
        {"IDirectSoundBuffer::SetFrequency", DSERR_CONTROLUNAVAIL, [&] { return b->SetFrequency(1000); }},
        {"IDirectSoundBuffer::Stop", DSERR_INVALIDCALL, [&] { return b->Stop(); }},
        {"IDirectSoundBuffer::Unlock", DSERR_INVALIDPARAM,
         [&] {
             void *p1, *p2;
             DWORD n1, n2;
             // Only Unlock is meant to fail here. E_FAIL is none of the expected codes, so a
             // failed Lock can't pass for the injected fault.
             if (b->Lock(0, 10, &p1, &n1, &p2, &n2, 0) != DS_OK) return E_FAIL;
             return b->Unlock(p1, n1, p2, n2);
         }},
        {"IDirectSoundBuffer::Restore", DSERR_BUFFERLOST, [&] { return b->Restore(); }},
    };
    for (auto& c : calls) {
        SCOPED_TRACE(c.name);
        std::string error;
        // An empty setting removes the fault left by the entry before, so the first call shows
        // that the entry works by itself.
        ASSERT_TRUE(support::FaultConfigure("", &error)) << error;
        EXPECT_EQ(c.call(), DS_OK) << "the call works without a fault";
        ASSERT_TRUE(support::FaultConfigure(c.name, &error)) << error;
        EXPECT_EQ(c.call(), c.defaultCode);
        // The part after the colon replaces the default code, and @2 names the call that fails,
        // counted from this setting. The three calls below therefore succeed, fail and succeed;
        // 0x88780078 is the value of DSERR_NODRIVER.
        ASSERT_TRUE(support::FaultConfigure(std::string(c.name) + ":0x88780078@2", &error)) << error;
        EXPECT_EQ(c.call(), DS_OK) << "only the second call fails";
        EXPECT_EQ(c.call(), DSERR_NODRIVER);
        EXPECT_EQ(c.call(), DS_OK);
    }
    std::string error;
    // The setting is not tied to the device or the buffer, so it is cleared before the test ends.
    ASSERT_TRUE(support::FaultConfigure("", &error));
    b->Release();
    ds->Release();
}

// ---- Capture

// Plays a buffer with a pattern, rewrites part of it while it plays, and
// checks that the device heard exactly the committed bytes in play order.
TEST(Capture, TheWaveHoldsEveryByteHeardAndTheLogSaysWhen) {
    host::HostOptions options = VirtualHeadless();
    options.captureDir = testing_support::MakeTempDir("capture");
    StartHeadless(options);
    LPDIRECTSOUND ds = MakeDevice();
    // 16-bit stereo at 8000 Hz, half a second (16000 bytes).
    const DWORD size = 16000;
    // A frame has 4 bytes, so 8000 Hz makes 32 bytes a millisecond and the buffer lasts 500 ms.
    LPDIRECTSOUNDBUFFER b = MakeBuffer(ds, Pcm(8000, 2, 16), size);
    std::vector<uint8_t> first = Pattern(size, 1);
    Fill(b, 0, first);

    // Playing from 20 ms rather than 0 shows that the log gives the time on the clock and not the
    // time since Play.
    SleepUntilMs(20);
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    SleepUntilMs(270);
    // A quarter second in, rewrite the bytes of 0.4 s to 0.45 s (ahead of the
    // cursor), and write 0.45 s to 0.5 s without Unlock: those stay unheard.
    std::vector<uint8_t> second = Pattern(1600, 99);
    // By 270 ms the device has played 250 ms, 8000 bytes, so 12800 to 14399 are still ahead of it.
    Fill(b, 12800, second);
    void *p1, *p2;
    DWORD n1, n2;
    // 14400 + 1600 is just the buffer's end, so there is one range and n1 covers all of it. The
    // lock stays open on purpose.
    ASSERT_EQ(b->Lock(14400, 1600, &p1, &n1, &p2, &n2, 0), DS_OK);
    memset(p1, 0x55, n1);
    // From here a millisecond takes 64 bytes. The 250 ms up to Stop play 16000 bytes, which makes
    // 24000 in all, one and a half times round the buffer.
    ASSERT_EQ(b->SetFrequency(16000), DS_OK);
    SleepUntilMs(520);
    ASSERT_EQ(b->Stop(), DS_OK);
    SleepUntilMs(600);
    b->Release();
    ds->Release();
    // Comes before the files are read, so that the recording is finished.
    host::PlatformStop();

    Wave wave = ReadWave(options.captureDir + "/sound.wav");
    EXPECT_EQ(wave.format, 1);
    EXPECT_EQ(wave.channels, 2);
    EXPECT_EQ(wave.bits, 16);
    // The wave keeps this rate after SetFrequency(16000): it holds the buffer's frames as they
    // were taken, and the log's `rate` says how fast each pull was played.
    EXPECT_EQ(wave.rate, 8000) << "the device took the buffer's format";
    EXPECT_EQ(wave.blockAlign, 4);

    // What the buffer held at each moment, in play order.
    std::vector<uint8_t> expected = first;
    std::vector<uint8_t> later = first;
    // Only the unlocked rewrite goes into the later picture; 14400 to 15999 keep the first
    // pattern, so a 0x55 in the wave would show up as a mismatch.
    std::copy(second.begin(), second.end(), later.begin() + 12800);
    std::vector<Event> log = ReadLog(options.captureDir + "/sound.tsv");
    std::vector<Event> pulls = Only(log, "pull");
    ASSERT_FALSE(pulls.empty());
    // Sums the pulls, so that each must begin where the one before it ended, without a gap or an
    // overlap.
    long long offset = 0;
    for (const Event& p : pulls) {
        SCOPED_TRACE(testing::Message() << "pull at " << p.timeUs << " us");
        EXPECT_EQ(p.fields.at("offset"), offset) << "the pulls follow one another in the wave";
        EXPECT_EQ(p.timeUs % 10000, 0) << "one pull every 10 ms from the Play at 20 ms";
        EXPECT_GE(p.timeUs, 20000);
        EXPECT_LT(p.timeUs, 520000);
        EXPECT_EQ(p.fields.at("rate"), p.timeUs < 270000 ? 8000 : 16000);
        // 10 ms is 80 frames of 4 bytes at 8000 Hz and 160 at 16000 Hz. The 25 pulls of each kind
        // make 8000 + 16000 bytes.
        EXPECT_EQ(p.fields.at("bytes"), p.timeUs < 270000 ? 320 : 640) << "10 ms of frames";
        offset += p.fields.at("bytes");
    }
    ASSERT_EQ(size_t(offset), wave.data.size());
    // 0.25 s at 8000 Hz, then 0.25 s at 16000 Hz: 6000 frames in all.
    ASSERT_EQ(wave.data.size(), 6000u * 4);
    for (size_t i = 0; i < wave.data.size(); i++) {
        // The first 8000 bytes were heard before the rewrite. After byte 16000 the wave is at the
        // buffer's start again, hence i % size; there both patterns are the same.
        const std::vector<uint8_t>& held = i < 8000 ? expected : later;
        if (wave.data[i] != held[i % size]) {
            ADD_FAILURE() << "byte " << i << " of the wave is " << int(wave.data[i]) << ", the buffer's is "
                          << int(held[i % size]);
            // One shifted byte would put thousands of others wrong, so the first report is enough.
            break;
        }
    }

    std::vector<Event> plays = Only(log, "play"), stops = Only(log, "stop"), changes = Only(log, "frequency");
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].timeUs, 20000);
    EXPECT_EQ(plays[0].fields.at("cursor"), 0);
    EXPECT_EQ(plays[0].fields.at("frequency"), 8000);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].timeUs, 270000);
    EXPECT_EQ(changes[0].fields.at("frequency"), 16000);
    EXPECT_EQ(changes[0].fields.at("cursor"), 8000);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].timeUs, 520000);
    // The 24000 bytes played leave the cursor at 24000 - 16000 = 8000, the same place as at the
    // change of frequency.
    EXPECT_EQ(stops[0].fields.at("cursor"), 24000 % size);
}

// A second buffer that plays beside the first is resampled and converted to
// the device's format and mixed in.
TEST(Capture, ASecondBufferIsResampledAndMixedIntoTheFirstFormat) {
    host::HostOptions options = VirtualHeadless();
    options.captureDir = testing_support::MakeTempDir("capture");
    StartHeadless(options);
    LPDIRECTSOUND ds = MakeDevice();
    // Played first, so the device takes its format of 8000 Hz, 16-bit stereo. Being silent, it
    // leaves in the wave just what the other buffer adds.
    LPDIRECTSOUNDBUFFER lead = MakeBuffer(ds, Pcm(8000, 2, 16), 8000);  // silence
    // 8-bit mono at 4000 Hz: a ramp of 64 frames, 512 apart as 16-bit values.
    LPDIRECTSOUNDBUFFER ramp = MakeBuffer(ds, Pcm(4000, 1, 8), 64);
    std::vector<uint8_t> values(64);
    // An unsigned 8-bit v stands for (v - 128) * 256, so step k is 512 * k. The last value is 128
    // + 126 = 254 and still fits a byte.
    for (int k = 0; k < 64; k++) values[k] = uint8_t(128 + 2 * k);
    Fill(ramp, 0, values);
    ASSERT_EQ(lead->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    // Between two periods on purpose: the ramp then has to wait for the one at 50 ms.
    SleepUntilMs(45);
    ASSERT_EQ(ramp->Play(0, 0, 0), DS_OK);
    SleepUntilMs(100);
    EXPECT_EQ(Status(ramp), 0u) << "16 ms of sound ended";
    lead->Stop();
    lead->Release();
    ramp->Release();
    ds->Release();
    host::PlatformStop();

    Wave wave = ReadWave(options.captureDir + "/sound.wav");
    ASSERT_EQ(wave.rate, 8000);
    ASSERT_EQ(wave.channels, 2);
    // The ramp starts with the first period after its Play, at 50 ms: frame 400.
    auto sample = [&](size_t frame, int channel) {
        // A device frame has two 16-bit samples, left before right, with the low byte first.
        size_t at = frame * 4 + channel * 2;
        return int16_t(wave.data[at] | wave.data[at + 1] << 8);
    };
    // The loops below read up to frame 539, and indexing the data does not check its bounds.
    ASSERT_GE(wave.data.size(), (400 + 140) * 4u);
    for (size_t i = 0; i < 400; i++) ASSERT_EQ(sample(i, 0), 0) << "frame " << i;
    // Two device frames per ramp frame: the frames between fall half way.
    for (int i = 0; i < 127; i++) {
        SCOPED_TRACE(testing::Message() << "device frame " << i << " of the ramp");
        // Even device frames fall on a ramp frame, odd ones between two: frame 2 is 512, and frame
        // 3 is half way from 512 to 1024, which is 768.
        EXPECT_EQ(sample(400 + i, 0), 256 * i);
        EXPECT_EQ(sample(400 + i, 1), 256 * i) << "mono goes to both channels";
    }
    // The 64 ramp frames last 128 device frames, so silence returns at 528. Frame 527 is in
    // neither loop, as it lies past the last ramp frame with none after it to draw a line to.
    for (size_t i = 400 + 128; i < 400 + 140; i++) EXPECT_EQ(sample(i, 0), 0) << "frame " << i;
}

TEST(Capture, ARunThatNeverPlaysLeavesAnEmptyWave) {
    host::HostOptions options = VirtualHeadless();
    options.captureDir = testing_support::MakeTempDir("capture");
    StartHeadless(options);
    host::PlatformStop();
    // Even without a Play the file must have its full header, since ReadWave insists on 44 bytes.
    Wave wave = ReadWave(options.captureDir + "/sound.wav");
    EXPECT_EQ(wave.format, 1);
    EXPECT_TRUE(wave.data.empty());
    EXPECT_EQ(testing_support::ReadFile(options.captureDir + "/sound.tsv"), "");
}

}  // namespace

// ---- The SDL host's device, through SDL's disk driver (it writes what it
// plays to a file, here about twenty times faster than real time).

namespace host {
// Declared here because the test makes the device itself instead of getting it from the running
// host. The test deletes what this returns.
HostSound* CreateSdlSound(const HostOptions& options);
}

namespace {

TEST(SdlSound, PlaysTheBufferResampledToItsRateInStereo) {
    std::string file = testing_support::MakeTempDir("sdl") + "/played.raw";
    // SDL reads these from the environment when its audio starts, so they are set before the
    // device is made.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "1", 1);
    host::HostOptions options = VirtualHeadless();
    options.virtualClock = false;  // SDL's thread keeps real time
    StartHeadless(options);
    // Kept so that the headless device can be put back at the end; only the sound part of the host
    // is exchanged.
    host::HostSound* headless = host::CurrentHost().sound;
    host::HostSound* sdl = host::CreateSdlSound(options);
    // Has to come before MakeDevice, so that the sound layer finds SDL's device.
    host::CurrentHost().sound = sdl;
    LPDIRECTSOUND ds = MakeDevice();
    ASSERT_NE(ds, nullptr);
    // 8-bit mono at 12000 Hz, a quarter of the device's 48000: a ramp of 64
    // frames, 512 apart as 16-bit values, that plays once.
    LPDIRECTSOUNDBUFFER ramp = MakeBuffer(ds, Pcm(12000, 1, 8), 64);
    std::vector<uint8_t> values(64);
    for (int k = 0; k < 64; k++) values[k] = uint8_t(128 + 2 * k);
    Fill(ramp, 0, values);
    ASSERT_EQ(ramp->Play(0, 0, 0), DS_OK);
    // Waits in steps of 1 ms, 10000 at most, because on the real clock the end of the ramp can't
    // be foretold. The ASSERT below tells a finished ramp from a wait that ran out.
    for (int i = 0; i < 10000 && Status(ramp) != 0; i++) host::ClockSleepFor(1000);
    ASSERT_EQ(Status(ramp), 0u) << "the ramp never ended";
    host::ClockSleepFor(20000);  // a few more periods of silence after it
    ramp->Release();
    ds->Release();  // closes the device, and SDL its file
    // The headless device goes back before the other is deleted, so the host never points at a
    // destroyed object.
    host::CurrentHost().sound = headless;
    delete sdl;

    std::string played = testing_support::ReadFile(file);
    // The file holds raw 16-bit stereo without a header, so its length must be a whole number of
    // 4-byte frames.
    ASSERT_EQ(played.size() % 4, 0u);
    auto sample = [&](size_t frame, int channel) {
        size_t at = frame * 4 + channel * 2;
        // A char can be signed, and without the casts a low byte of 0x80 or more would spread its
        // sign over the high byte.
        return int16_t(uint8_t(played[at]) | uint8_t(played[at + 1]) << 8);
    };
    size_t frames = played.size() / 4;
    // Silence until the ramp, whose first frame is silence too.
    size_t first = 0;
    while (first < frames && sample(first, 0) == 0) first++;
    ASSERT_LT(first + 300, frames) << "the ramp was not played";
    ASSERT_GE(first, 1u);
    // The ramp begins with a 0 that can't be told from the silence before it, so its start is one
    // frame before the first sound. That is also why `first` must be at least 1.
    size_t start = first - 1;
    // Four device frames per ramp frame, the ones between on the line.
    for (int i = 0; i < 4 * 63; i++) {
        SCOPED_TRACE(testing::Message() << "device frame " << i << " of the ramp");
        // A step of 512 over four device frames is 128 a frame: frame 4 is ramp frame 1 with 512,
        // and frame 6 lies half way to the next with 768. The loop ends at the last ramp frame,
        // which has no later one to draw a line to.
        ASSERT_EQ(sample(start + i, 0), 128 * i);
        ASSERT_EQ(sample(start + i, 1), 128 * i);
    }
    // The 64 ramp frames take up 256 device frames, and as the buffer doesn't loop, silence has to
    // follow.
    for (size_t i = start + 4 * 64; i < start + 4 * 64 + 100; i++)
        ASSERT_EQ(sample(i, 0), 0) << "frame " << i;
}

}  // namespace
