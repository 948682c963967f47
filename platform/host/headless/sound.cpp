// The headless sound device: a simulated sound card on the host clock. It
// takes the format of the sound it is given, pulls one burst of frames at a
// time at that rate (off by VELMORA_SOUND_PPM parts per million, as a real
// card's crystal is), and with VELMORA_CAPTURE=DIR keeps what it heard.
//
// Like a sound server it reads ahead: it keeps up to VELMORA_SOUND_READAHEAD
// ms taken and not yet heard, takes VELMORA_SOUND_BURST ms at a time once
// that much has been heard, and what it takes at a start is first heard
// VELMORA_SOUND_LATENCY ms later. By default it takes 10 ms at a time, just
// as they begin to be heard, as a card of the time did.
//
//
//   DIR/sound.wav  every byte the device played, in play order, in the
//                  format of the first sound played.
//   DIR/sound.tsv  one line per event, host time in microseconds first:
//                  TIME  pull  offset=O  bytes=N  rate=R
//                      the device took N bytes, which are sound.wav's data
//                      bytes O to O + N - 1, heard one after the other from
//                      TIME on at R frames per second (and the ppm); TIME is
//                      when they are heard, which for a device reading ahead
//                      is later than when they were taken;
//                  TIME  play|stop|frequency  buffer=B  cursor=C  frequency=F
//                      a Play, Stop or SetFrequency of buffer B and its
//                      frequency after the call; C is a byte offset in the
//                      buffer: where play starts (play), where a later Play
//                      goes on, after what the device took (stop), the play
//                      cursor (frequency).
//
// Both files grow as the device plays; the stop of the platform completes
// the wave file's header.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/headless/headless_host.h"
#include "support/trace.h"

namespace host {
namespace {

// What the device plays until a sound asks for its own format.
constexpr SoundFormat kStartFormat = {44100, 2, 16};

constexpr size_t kWaveHeaderBytes = 44;

void PutLittleEndian(uint8_t* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++) at[i] = uint8_t(value >> (8 * i));
}

// The canonical 44-byte header of a PCM wave file.
void WaveHeader(const SoundFormat& f, uint32_t dataBytes, uint8_t (&h)[kWaveHeaderBytes]) {
    memcpy(h + 0, "RIFF", 4);
    PutLittleEndian(h + 4, 36 + dataBytes, 4);
    memcpy(h + 8, "WAVEfmt ", 8);
    PutLittleEndian(h + 16, 16, 4);
    PutLittleEndian(h + 20, 1, 2);  // PCM
    PutLittleEndian(h + 22, uint32_t(f.channels), 2);
    PutLittleEndian(h + 24, uint32_t(f.rate), 4);
    PutLittleEndian(h + 28, uint32_t(f.rate * f.FrameBytes()), 4);
    PutLittleEndian(h + 32, uint32_t(f.FrameBytes()), 2);
    PutLittleEndian(h + 34, uint32_t(f.bits), 2);
    memcpy(h + 36, "data", 4);
    PutLittleEndian(h + 40, dataBytes, 4);
}

class HeadlessSound final : public HostSound {
public:
    explicit HeadlessSound(const HostOptions& options)
        : captureDir(options.captureDir),
          ppm(options.soundPpm),
          readAheadUs(int64_t(options.soundReadAheadMs) * 1000),
          burstUs(int64_t(options.soundBurstMs) * 1000),
          latencyUs(int64_t(options.soundLatencyMs) * 1000) {}

    bool Open(SoundPull newPull) override;
    bool Follow(const SoundFormat& format) override;
    void Resume() override;
    void Pause() override;
    void Note(const std::string& event) override;
    void Close() override;
    // At the platform's stop: the device stops for good and the capture is
    // completed.
    void Finish();

private:
    void Run();
    // Frames of the current stretch (heard at the same rate since
    // `stretchUs`) up to host time `t`, on the device's own clock.
    uint64_t FramesAt(int64_t t) const;
    void StartStretch(int64_t t);
    void OpenCapture();
    void WriteCapture(const SoundPeriod& period, const uint8_t* bytes, size_t count);

    const std::string captureDir;
    const int ppm;
    const int64_t readAheadUs;
    const int64_t burstUs;
    const int64_t latencyUs;

    std::mutex lock;  // guards everything below; never held across a clock wait
    SoundPull pull;
    ClockThread* thread = nullptr;
    ClockEvent wake;
    bool open = false;
    bool running = false;
    bool quit = false;
    bool finished = false;
    SoundFormat format = kStartFormat;
    int64_t stretchUs = 0;       // when the stretch at the current rate is first heard
    uint64_t stretchFrames = 0;  // frames pulled in it
    int64_t nextUs = 0;          // when the next pull is first heard
    int64_t pulledUntilUs = 0;   // when the last pull's frames have all been heard

    FILE* wav = nullptr;
    FILE* tsv = nullptr;
    bool wavFormatFixed = false;  // the first byte fixed the wave file's format
    SoundFormat wavFormat = kStartFormat;
    uint64_t wavBytes = 0;
};

uint64_t HeadlessSound::FramesAt(int64_t t) const {
    if (t <= stretchUs) return 0;
    unsigned __int128 scaled =
        (unsigned __int128)uint64_t(t - stretchUs) * uint64_t(format.rate) * uint64_t(1000000 + int64_t(ppm));
    return uint64_t(scaled / 1000000000000ull);
}

void HeadlessSound::StartStretch(int64_t t) {
    stretchUs = t;
    stretchFrames = 0;
    nextUs = t;
}

bool HeadlessSound::Open(SoundPull newPull) {
    std::lock_guard<std::mutex> guard(lock);
    if (finished || open) return false;
    pull = std::move(newPull);
    open = true;
    running = false;
    quit = false;
    OpenCapture();
    thread = ClockStartThread("sound", [this] { Run(); });
    TRACE("sound", "headless device open, %d ppm, %lld ms ahead in %lld ms bursts, %lld ms latency", ppm,
          (long long)readAheadUs / 1000, (long long)burstUs / 1000, (long long)latencyUs / 1000);
    return true;
}

bool HeadlessSound::Follow(const SoundFormat& f) {
    std::lock_guard<std::mutex> guard(lock);
    // The wave file has one format: once it holds bytes, only the rate may
    // change (the log says when).
    if (wavFormatFixed && (f.channels != wavFormat.channels || f.bits != wavFormat.bits)) return false;
    // A new rate counts its frames from the end of what was pulled at the old one.
    if (f.rate != format.rate && running) StartStretch(nextUs);
    format = f;
    TRACE("sound", "headless device plays %d Hz, %d channels, %d bits", f.rate, f.channels, f.bits);
    return true;
}

void HeadlessSound::Resume() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (running || !open) return;
        running = true;
        // What was pulled before a pause plays out first.
        int64_t heard = ClockNowUs() + latencyUs;
        StartStretch(heard > pulledUntilUs ? heard : pulledUntilUs);
    }
    wake.Set();
}

void HeadlessSound::Pause() {
    {
        std::lock_guard<std::mutex> guard(lock);
        running = false;
    }
    wake.Set();
}

void HeadlessSound::Note(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock);
    long long now = (long long)ClockNowUs();
    TRACE("sound", "%s", event.c_str());
    if (tsv) fprintf(tsv, "%lld\t%s\n", now, event.c_str());
}

void HeadlessSound::Run() {
    std::vector<uint8_t> bytes;
    for (;;) {
        lock.lock();
        if (quit) {
            lock.unlock();
            return;
        }
        if (!running) {
            lock.unlock();
            wake.WaitUntil(kClockForever);
            continue;
        }
        // The next burst is taken once the device holds no more than the
        // read-ahead with it; at a start it takes bursts until it does.
        int64_t t = nextUs;
        int64_t takeAt = t + burstUs - readAheadUs;
        if (ClockNowUs() < takeAt) {
            lock.unlock();
            wake.WaitUntil(takeAt);  // a change of state wakes it early to look again
            continue;
        }
        SoundPeriod period;
        period.format = format;
        uint64_t until = FramesAt(t + burstUs);
        period.frames = size_t(until - stretchFrames);
        period.startUs = t;
        period.endUs = t + burstUs;
        stretchFrames = until;
        nextUs = t + burstUs;
        pulledUntilUs = nextUs;
        SoundPull puller = pull;
        lock.unlock();

        bytes.resize(period.frames * size_t(period.format.FrameBytes()));
        puller(period, bytes.data());

        std::lock_guard<std::mutex> guard(lock);
        WriteCapture(period, bytes.data(), bytes.size());
    }
}

void HeadlessSound::Close() {
    ClockThread* ending;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!open) return;
        open = false;
        running = false;
        quit = true;
        ending = thread;
        thread = nullptr;
    }
    wake.Set();
    ClockJoinThread(ending);
    TRACE("sound", "headless device closed");
}

void HeadlessSound::OpenCapture() {
    if (captureDir.empty() || wav) return;
    std::string wavPath = captureDir + "/sound.wav";
    std::string tsvPath = captureDir + "/sound.tsv";
    wav = fopen(wavPath.c_str(), "wb");
    tsv = fopen(tsvPath.c_str(), "w");
    if (!wav || !tsv) fprintf(stderr, "velmora: can't write the sound capture in %s\n", captureDir.c_str());
    if (wav) {
        uint8_t header[kWaveHeaderBytes];
        WaveHeader(wavFormat, 0, header);
        fwrite(header, 1, sizeof header, wav);
    }
}

void HeadlessSound::WriteCapture(const SoundPeriod& period, const uint8_t* bytes, size_t count) {
    if (!wavFormatFixed) {
        wavFormat = period.format;
        wavFormatFixed = true;
    }
    if (tsv)
        fprintf(tsv, "%lld\tpull\toffset=%llu\tbytes=%zu\trate=%d\n", (long long)period.startUs,
                (unsigned long long)wavBytes, count, period.format.rate);
    if (wav) fwrite(bytes, 1, count, wav);
    wavBytes += count;
}

void HeadlessSound::Finish() {
    Close();
    std::lock_guard<std::mutex> guard(lock);
    finished = true;
    OpenCapture();  // a run that never opened the device still leaves its (empty) capture
    if (wav) {
        uint8_t header[kWaveHeaderBytes];
        // A wave file counts its bytes in 32 bits; a longer capture says the most it can.
        const uint64_t most = 0xFFFFFFFFu - 36;
        WaveHeader(wavFormat, uint32_t(wavBytes < most ? wavBytes : most), header);
        fseek(wav, 0, SEEK_SET);
        fwrite(header, 1, sizeof header, wav);
        fclose(wav);
        wav = nullptr;
    }
    if (tsv) {
        fclose(tsv);
        tsv = nullptr;
    }
}

}  // namespace

HostSound* CreateHeadlessSound(const HostOptions& options) {
    auto* sound = new HeadlessSound(options);
    AtPlatformStop([sound] { sound->Finish(); });
    return sound;
}

}  // namespace host
