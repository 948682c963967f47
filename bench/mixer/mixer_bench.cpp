// How fast the mixer turns a streaming buffer into a fixed-rate device's
// sound (the SDL device's case: resampled to 48000 Hz, 16-bit stereo), next to
// the ffmpeg tool resampling the same sound to the same format.
//
// Ours: one looping buffer of each format, pulled in 10 ms periods by a
// device of fixed format that takes the place of the host's, as fast as the
// machine allows. Theirs: `ffmpeg -f FMT -ar R -ac C -i RAW -af aresample=48000
// -ac 2 -f s16le -y /dev/null` on the same sound as a raw file, with its
// default resampler and with linear interpolation (ours is linear). The
// ratio is our time over ffmpeg's (whose time includes its start-up and the
// reading of the file, a tenth of a second or so); "x real time" is sound
// seconds per second of ours.
#include <dsound.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/host.h"

namespace {

// Each measurement is the best of this many runs, to leave out the noise of
// a busy machine.
constexpr int kRuns = 3;
constexpr int kDeviceRate = 48000;
constexpr size_t kPeriodFrames = kDeviceRate / 100;

// A device of fixed format that hands its pull to the benchmark.
class BenchDevice final : public host::HostSound {
public:
    bool Open(host::SoundPull p) override {
        pull = std::move(p);
        return true;
    }
    bool Follow(const host::SoundFormat&) override { return false; }
    void Resume() override {}
    void Pause() override {}
    void Note(const std::string&) override {}
    void Close() override {}
    host::SoundPull pull;
};

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

bool Shell(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

struct Case {
    const char* name;
    DWORD rate;
    WORD channels, bits;
    const char* ffmpegFormat;
};

std::vector<uint8_t> Noise(size_t bytes) {
    std::vector<uint8_t> s(bytes);
    uint32_t x = 12345;
    for (auto& b : s) {
        x = x * 1103515245 + 12345;
        b = uint8_t(x >> 16);
    }
    return s;
}

double Ours(BenchDevice& device, const Case& c, const std::vector<uint8_t>& sound, int seconds) {
    LPDIRECTSOUND ds = nullptr;
    if (DirectSoundCreate(nullptr, &ds, nullptr) != DS_OK) return -1;
    WAVEFORMATEX f = {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = c.channels;
    f.nSamplesPerSec = c.rate;
    f.wBitsPerSample = c.bits;
    f.nBlockAlign = WORD(c.channels * c.bits / 8);
    f.nAvgBytesPerSec = c.rate * f.nBlockAlign;
    DSBUFFERDESC d = {};
    d.dwSize = sizeof(DSBUFFERDESC1);
    d.dwFlags = DSBCAPS_CTRLFREQUENCY;
    d.dwBufferBytes = f.nAvgBytesPerSec;
    d.lpwfxFormat = &f;
    LPDIRECTSOUNDBUFFER b = nullptr;
    ds->CreateSoundBuffer(&d, &b, nullptr);
    void *p1, *p2;
    DWORD n1, n2;
    b->Lock(0, d.dwBufferBytes, &p1, &n1, &p2, &n2, 0);
    memcpy(p1, sound.data(), n1);
    b->Unlock(p1, n1, p2, n2);
    b->Play(0, 0, DSBPLAY_LOOPING);
    std::vector<uint8_t> out(kPeriodFrames * 4);
    host::SoundPeriod period{{kDeviceRate, 2, 16}, kPeriodFrames, 0, 10000};
    double best = 1e9;
    for (int run = 0; run < kRuns; run++) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < seconds * 100; i++) device.pull(period, out.data());
        best = std::min(best, Seconds(std::chrono::steady_clock::now() - start));
    }
    b->Release();
    ds->Release();
    return best;
}

double Theirs(const Case& c, const std::string& raw, const char* filter) {
    std::string command = std::string("ffmpeg -nostdin -threads 1 -f ") + c.ffmpegFormat + " -ar " +
                          std::to_string(c.rate) + " -ac " + std::to_string(c.channels) + " -i " + raw +
                          " -af aresample=48000" + filter + " -ac 2 -f s16le -y /dev/null";
    double best = 1e9;
    for (int run = 0; run < kRuns; run++) {
        auto start = std::chrono::steady_clock::now();
        if (!Shell(command)) return -1;
        best = std::min(best, Seconds(std::chrono::steady_clock::now() - start));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const int seconds = quick ? 60 : 600;
    host::HostOptions options;
    options.host = "headless";
    options.virtualClock = true;
    std::string error;
    if (!host::PlatformStart(options, &error)) {
        fprintf(stderr, "velmora_bench_mixer: %s\n", error.c_str());
        return 1;
    }
    BenchDevice device;
    host::CurrentHost().sound = &device;
    char dir[] = "/tmp/velmora-mixer-XXXXXX";
    if (!mkdtemp(dir)) return 1;

    const Case cases[] = {
        {"8-bit mono 11025 Hz", 11025, 1, 8, "u8"},
        {"16-bit mono 22050 Hz", 22050, 1, 16, "s16le"},
        {"16-bit stereo 44100 Hz", 44100, 2, 16, "s16le"},
    };
    printf("%d s of sound to 48000 Hz 16-bit stereo, best of %d\n", seconds, kRuns);
    printf("%-24s %10s %12s %12s %14s %12s\n", "source", "ours (s)", "x real time", "ffmpeg (s)",
           "ours/ffmpeg", "ours/linear");
    for (const Case& c : cases) {
        size_t second = size_t(c.rate) * c.channels * c.bits / 8;
        std::vector<uint8_t> sound = Noise(second);
        // The raw file loops the same second, as the looping buffer does.
        std::string raw = std::string(dir) + "/sound.raw";
        FILE* out = fopen(raw.c_str(), "wb");
        for (int i = 0; i < seconds; i++) fwrite(sound.data(), 1, sound.size(), out);
        fclose(out);
        double ours = Ours(device, c, sound, seconds);
        double theirs = Theirs(c, raw, "");
        double linear = Theirs(c, raw, ":filter_size=0:phase_shift=0:linear_interp=1");
        printf("%-24s %10.3f %12.0f %12.3f %14.2f %12.2f\n", c.name, ours, seconds / ours, theirs,
               ours / theirs, ours / linear);
        unlink(raw.c_str());
    }
    rmdir(dir);
    host::PlatformStop();
    return 0;
}
