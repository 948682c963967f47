// The SDL host's sound device: SDL's audio device (whatever SDL finds
// underneath) at the rate the hardware likes, in 16-bit stereo; the mixer
// resamples every buffer to it. Each period is stamped with when it is heard:
// on PulseAudio the server says (server_latency.h), on PipeWire its quantum
// tells (pipewire_quantum.h), through PipeWire's PulseAudio server the
// graph's cycles and what the server keeps of the stream do, elsewhere it is
// taken to be heard as SDL asks for it.
//
// A sound server can go away under a running device (a desktop restarts it,
// a headset comes and goes). Then SDL's device stops for good: it says so, or
// it just never calls back again. The device here goes on: while there is no
// SDL device it takes the periods on the host clock as a sound card would and
// lets them go unheard, so the play cursor runs on and the picture keeps its
// time, and it opens SDL's audio afresh every little while. Once a new device
// plays, the sound goes on from where the play cursor is when the new
// device's first period is heard, not from where the lost one stopped.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/sdl/sdl_host.h"
#include "host/sdl/latest_estimates.h"
#include "host/sdl/pipewire_quantum.h"
#include "host/sdl/server_latency.h"
#include "support/trace.h"

namespace host {
namespace {

// Asked of the device; SDL may give another rate, which the mixer then uses.
constexpr int kWantedRate = 48000;
// About 11 ms per callback at 48 kHz: a refill of the program's buffer every
// frame period stays well ahead of it, and on a sound server SDL asks for
// this much at a time, so it is kept near the lowest client latency a
// desktop sets (10 ms); the server's answers about its latency (see
// server_latency.h) are also only as fine as one callback.
constexpr int kWantedFrames = 512;
// On PipeWire each buffer SDL hands on must hold at least a quantum, or the
// rest of the cycle is silence: PipeWire's default quantum, which desktops
// run at unless a client asks for less.
constexpr int kPipeWireFrames = 1024;
// A device that has not called back for this long may be gone: a busy
// machine can hold SDL's thread back for a few hundred milliseconds. On
// PipeWire the graph calls for a buffer every few milliseconds, so silence
// this long is a device lost. On PulseAudio SDL calls back only when the
// server asks for more, and a server that is there may not ask for up to two
// seconds: a sink that renders ahead while idle (a null sink renders two
// seconds at a time) plays out what it has rendered before it mixes a stream
// that has just come, rewinding only as far as the stream's latency. There
// the device is lost only once the server has gone or no longer holds the
// stream, as its own answers tell (server_latency.h).
constexpr int64_t kSilentLimitUs = 750000;
// How often the device is looked at, and a lost one opened again: a server
// that comes back is heard again well within a second.
constexpr auto kWatchEvery = std::chrono::milliseconds(50);
constexpr int64_t kReopenEveryUs = 250000;
// A device on a sound server waits for this many of the server's answers
// about when its sound is heard (each counts exactly, see server_latency.h;
// a few, so that one delayed on its way does not place the sound), or until
// it has handed SDL this long a sound, before it plays. Counted in sound,
// not in time: a sink that rendered ahead while idle plays that out, up to
// two seconds, before it asks a new stream for more than its first fill.
constexpr int kJoinAnswers = 5;
constexpr int kJoinLimitMs = 700;
// On PipeWire a device opened again waits, likewise, until the graph's
// cycles have not changed for this long: a server that has just started
// sets its graph up in steps (the stream is run by one driver and then by
// its sink, at one quantum and then at another), and the sound placed
// afresh at each step would be cut each time.
constexpr int64_t kGraphSettledUs = 300000;
// Through PipeWire's PulseAudio server, which of the latest placings of the
// stream's start is taken, in hundredths from the earliest: an early one,
// since a placing can only be late (see the callback), but not the
// earliest, which one callback held back would give.
constexpr int kPulseStartRank = 10;
// On PipeWire, SDL's thread called late this many times in a row means the
// stream has moved (see FollowOn).
constexpr int kMovedAfter = 3;
// How late PipeWire's stream may fall behind its place, each time it has run
// dry, before its sound is made to go on from its place (which cuts what was
// due meanwhile): above this, sound and picture are heard apart.
constexpr int64_t kMostLateUs = 10000;

class SdlSound final : public HostSound {
public:
    ~SdlSound() override { Close(); }
    bool Open(SoundPull pull) override;
    // The device's format is fixed when it opens.
    bool Follow(const SoundFormat& format) override { return false; }
    // The callback keeps running and plays silence while nothing plays: SDL's
    // own pause would wait for a callback that may be waiting for the mixer.
    void Resume() override { playing = true; }
    void Pause() override { playing = false; }
    void Note(const std::string& event) override { TRACE("sound", "%s", event.c_str()); }
    void Close() override;

private:
    static void Callback(void* self, Uint8* stream, int length);
    // Starts SDL's audio. Unless SDL_AUDIODRIVER names a driver, SDL's own
    // choice, but on a desktop whose PulseAudio server is PipeWire's, its
    // pipewire driver: there the graph's cycles tell when each buffer is
    // heard, and the stream is seen to move when it runs dry, while that
    // server says nothing of what it holds. Once a device has opened, the
    // driver it opened on.
    bool InitAudio();
    // Opens SDL's audio and its device, paused; on a sound server, starts
    // asking it for the latency. False when there is none.
    bool OpenDevice();
    void CloseDevice();
    // Looks after the device: a lost one is closed, the clock takes the
    // periods meanwhile, and SDL's audio is opened again.
    void Watch();
    // Takes periods on the host clock while `onClock`.
    void RunClock();
    // When a buffer SDL asks for on PipeWire is heard, given the cycle
    // from which it would be taken at once; under `pulling`. The stream
    // plays the buffers it is handed one after the other, each taken in the
    // cycle after SDL's thread was called for it; but that thread is now
    // and then called early, late, or twice in a row. A buffer whose cycle
    // is out of line with the buffers before it follows on from them; once
    // kMovedAfter buffers in a row come late, the stream has moved (it ran
    // dry, the graph paused) and they follow it. Never earlier: a stream
    // plays what it holds before what it is handed.
    // `moved` is set when the sound is to go on from its place (see
    // kMostLateUs).
    int64_t FollowOn(int64_t cycleUs, int64_t cycleLengthUs, bool* moved);
    // Pulls one period that starts at `startUs`; under `pulling`.
    void PullPeriod(size_t frames, int64_t startUs, bool rejoins, uint8_t* out);

    SoundPull pull;
    SDL_AudioDeviceID device = 0;  // the watcher's (and Open's and Close's)
    std::string firstDriver;       // the SDL driver of the first device opened
    SoundFormat format{};
    std::atomic<bool> playing{false};
    ServerLatency server;
    PipeWireQuantum graph;
    bool asking = false;        // the server is asked for the latency, or the graph for its quantum
    bool askingServer = false;  // the former: SDL plays through PulseAudio's protocol
    bool pulseOnGraph = false;  // the PulseAudio stream's cycles are listened for in the graph

    // Who pulls: SDL's callback or the clock. Taken before the mixer's lock.
    std::mutex pulling;
    uint64_t handed = 0;               // frames given to SDL since the device opened
    bool live = false;                 // the SDL device's callbacks pull
    bool joined = false;               // and have begun to
    int64_t nextStartUs = -1;          // when the period after the last one pulled is heard
    std::atomic<bool> onClock{false};  // the clock pulls; set under `pulling`
    std::atomic<int64_t> lastCallbackUs{0};
    int outOfLine = 0;            // buffers in a row out of line (see FollowOn)
    int64_t outOfLineUs = 0;      // by this much at the least
    int64_t lateUs = 0;           // how late the stream has fallen since its sound was placed
    uint64_t graphChanges = 0;    // the graph's changes of its cycles, as last seen
    int64_t graphChangedUs = 0;   // when they last changed
    bool reopened = false;        // the device was opened again after a loss
    LatestEstimates pulseStarts;  // through PipeWire's PulseAudio server: when frame 0 is heard

    std::thread watcher, clock;
    std::mutex sleepLock;
    std::condition_variable wake;
    bool quit = false;
};

void SdlSound::PullPeriod(size_t frames, int64_t startUs, bool rejoins, uint8_t* out) {
    SoundPeriod period;
    period.format = format;
    period.frames = frames;
    period.startUs = startUs;
    period.endUs = startUs + int64_t(frames) * 1000000 / format.rate;
    period.rejoins = rejoins;
    nextStartUs = period.endUs;
    if (playing)
        pull(period, out);
    else
        memset(out, 0, frames * size_t(format.FrameBytes()));
}

int64_t SdlSound::FollowOn(int64_t cycleUs, int64_t cycleLengthUs, bool* moved) {
    if (nextStartUs < 0) return cycleUs;
    int64_t offUs = cycleUs - nextStartUs;
    if (offUs > -cycleLengthUs / 2 && offUs < cycleLengthUs / 2) {
        // In line: the cycle also keeps up with a device clock that runs a
        // little off the host's.
        outOfLine = 0;
        return cycleUs;
    }
    if (offUs < 0) {
        // Early: the stream still holds the buffers before this one, and
        // plays them first. A buffer is never heard before them, however
        // often SDL's thread is called early (it is, twice in a cycle, when
        // the stream's sink goes away or the graph is set up afresh); taken
        // so, the play cursor would jump a buffer ahead and the sound be
        // heard that much early until the program's drift correction pulled
        // it back, at 1 ms a second.
        outOfLine = 0;
        return nextStartUs;
    }
    if (outOfLine == 0 || offUs < outOfLineUs) outOfLineUs = offUs;
    if (++outOfLine < kMovedAfter) return nextStartUs;
    outOfLine = 0;
    TRACE("sound", "PipeWire's stream has moved by %.1f ms", outOfLineUs / 1000.0);
    // The stream ran dry, and the sound is heard that much late from here
    // on. A few milliseconds are not heard, and the program's drift
    // correction takes them up; once they add up to more, the sound goes on
    // from its place.
    lateUs += outOfLineUs;
    if (lateUs >= kMostLateUs) {
        lateUs = 0;
        *moved = true;
    }
    return nextStartUs + outOfLineUs;
}

void SdlSound::Callback(void* data, Uint8* stream, int length) {
    auto* self = static_cast<SdlSound*>(data);
    int64_t now = ClockNowUs();
    self->lastCallbackUs.store(now);
    std::lock_guard<std::mutex> guard(self->pulling);
    // SDL has written every frame handed before: the moment to ask the
    // server how late the last of them is heard.
    self->server.CallbackBegins(self->handed);
    size_t frames = size_t(length) / size_t(self->format.FrameBytes());
    uint64_t index = self->handed;
    self->handed += frames;
    int64_t heardUs = self->server.HeardAtUs(index);
    int64_t quantum = self->graph.QuantumFrames();
    int graphRate = self->graph.Rate();
    // The stream is heard from a new place, not on from the buffers before
    // it: the period then plays the sound that is due when it is heard, as
    // a device opened again does, so that the play cursor keeps its time.
    bool placedAfresh = false;
    if (self->pulseOnGraph) {
        // PipeWire's PulseAudio server says nothing of what it holds of the
        // stream. It asks SDL for more whenever it holds less than its
        // target, and SDL calls back once it has written all it had: as a
        // callback begins the server holds the target, or less by what it
        // asked for that SDL had not yet had (a request can run on past the
        // end of SDL's buffer), and the graph takes that a quantum a cycle
        // from its next cycle on. Each callback so places the stream's start,
        // too late by that much or not at all: see kPulseStartRank. (Placed
        // from the stream's first cycle instead, the silence SDL wrote while
        // the device was still paused had the sound heard 7 to 9 ms late.)
        // Not while the server fills the stream for the first time: it asks
        // for all of its target at once, and SDL calls back many times
        // before it has written that much.
        int64_t cycle = self->graph.CycleAtOrAfterUs(now);
        int64_t target = self->graph.TargetBytes();
        const int64_t indexUs = int64_t(index * 1000000 / uint64_t(self->format.rate));
        if (cycle >= 0 && target >= 0 && index * uint64_t(self->format.FrameBytes()) >= uint64_t(target))
            self->pulseStarts.Add(
                cycle + target * 1000000 / (int64_t(self->format.FrameBytes()) * self->format.rate) -
                indexUs);
        heardUs = self->pulseStarts.Count() > 0 ? self->pulseStarts.Ranked(kPulseStartRank) + indexUs : -1;
    } else if (quantum > 0 && graphRate > 0) {
        // On PipeWire what is handed now is taken, and heard, from the next
        // cycle of the graph on. Once the cycles have changed (another
        // driver runs the stream, or a new quantum: a headset came, a new
        // server's sink took the stream over, a client asked for less), the
        // stream is placed by them afresh.
        heardUs = self->graph.CycleAtOrAfterUs(now);
        uint64_t changes = self->graph.Changes();
        if (changes != self->graphChanges) self->graphChangedUs = now;
        if (self->live && self->joined) {
            if (changes == self->graphChanges) {
                heardUs = self->FollowOn(heardUs, quantum * 1000000 / graphRate, &placedAfresh);
            } else {
                self->outOfLine = 0;
                self->lateUs = 0;
                placedAfresh = true;
            }
        }
        self->graphChanges = changes;
    }
    bool rejoins = false;
    if (self->live && !self->joined) {
        // A device just opened: silence until the server says when its
        // sound is heard (the picture keeps to the first sound heard), or
        // PipeWire's graph runs the stream, and then the sound goes on; on
        // a device opened again, at its place.
        const bool graphRuns =
            self->pulseOnGraph
                ? self->pulseStarts.Count() >= kJoinAnswers
                : quantum > 0 && (!self->reopened || now - self->graphChangedUs >= kGraphSettledUs);
        if (!self->asking || self->server.Answers() >= kJoinAnswers || graphRuns ||
            index >= uint64_t(self->format.rate) * kJoinLimitMs / 1000) {
            self->joined = true;
            self->onClock = false;
            rejoins = true;
        }
    }
    if (!self->live || !self->joined) {
        memset(stream, 0, size_t(length));
    } else {
        int64_t startUs = heardUs >= 0 ? heardUs : now;
        size_t silent = 0;
        if (placedAfresh && self->nextStartUs > startUs) {
            // Heard from earlier than where the buffers before end: they
            // took the sound up to there, which was heard (a stretch played
            // again would be heard as a fault). Silence until then, and the
            // sound goes on from there.
            silent = std::min(frames, size_t((self->nextStartUs - startUs) * self->format.rate / 1000000));
            memset(stream, 0, silent * size_t(self->format.FrameBytes()));
            startUs += int64_t(silent) * 1000000 / self->format.rate;
            placedAfresh = false;
        }
        if (silent < frames)
            self->PullPeriod(frames - silent, startUs, rejoins || placedAfresh,
                             stream + silent * size_t(self->format.FrameBytes()));
    }
    self->server.CallbackEnds();
}

bool SdlSound::InitAudio() {
    const char* chosen = getenv("SDL_AUDIODRIVER");
    if (chosen && *chosen) return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    // A device opened again is the desktop's sound server come back: the
    // same driver, and no other meanwhile (SDL would go on to the sound
    // card itself and hold it from the server).
    if (!firstDriver.empty()) {
        SDL_SetHint(SDL_HINT_AUDIODRIVER, firstDriver.c_str());
        return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    }
    const bool preferPipeWire = PulseServerIsPipeWire();
    SDL_SetHint(SDL_HINT_AUDIODRIVER, preferPipeWire ? "pipewire" : nullptr);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) return true;
    if (!preferPipeWire) return false;
    TRACE("sound", "no SDL pipewire driver: %s", SDL_GetError());
    SDL_SetHint(SDL_HINT_AUDIODRIVER, nullptr);
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

bool SdlSound::OpenDevice() {
    if (!InitAudio()) {
        TRACE("sound", "no SDL audio: %s", SDL_GetError());
        return false;
    }
    const char* driver = SDL_GetCurrentAudioDriver();
    const bool onPipeWire = driver && strcmp(driver, "pipewire") == 0;
    // The stream's name in the graph, by which the profiler's reports are
    // told apart: this process's own.
    std::string streamName = "Velmora (" + std::to_string(getpid()) + ")";
    if (onPipeWire) SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, streamName.c_str());
    SDL_AudioSpec wanted;
    SDL_zero(wanted);
    wanted.freq = kWantedRate;
    wanted.format = AUDIO_S16LSB;
    wanted.channels = 2;
    wanted.samples = onPipeWire ? kPipeWireFrames : kWantedFrames;
    wanted.callback = Callback;
    wanted.userdata = this;
    SDL_AudioSpec got;
    SDL_AudioDeviceID opened =
        SDL_OpenAudioDevice(nullptr, 0, &wanted, &got, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (!opened) {
        TRACE("sound", "no SDL audio device: %s", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    device = opened;
    if (firstDriver.empty() && driver) firstDriver = driver;
    format = {got.freq, 2, 16};
    TRACE("sound", "SDL audio device %u (%s): %d Hz, %d frames", unsigned(device), driver, got.freq,
          int(got.samples));
    const bool onPulseAudio = driver && strcmp(driver, "pulseaudio") == 0;
    askingServer = !onPipeWire && onPulseAudio && server.Start(got.freq);
    asking = onPipeWire ? graph.Start(streamName) : askingServer;
    // PipeWire's PulseAudio server says nothing of what it holds of a
    // stream, but runs it in PipeWire's graph, whose cycles tell.
    pulseOnGraph = asking && onPulseAudio && graph.StartForThisProcess();
    lastCallbackUs.store(ClockNowUs());
    SDL_PauseAudioDevice(device, 0);
    return true;
}

void SdlSound::CloseDevice() {
    if (!device) return;
    SDL_CloseAudioDevice(device);  // waits for a callback under way
    device = 0;
    server.Stop();
    graph.Stop();
    asking = false;
    askingServer = false;
    pulseOnGraph = false;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool SdlSound::Open(SoundPull newPull) {
    if (device) return false;
    pull = std::move(newPull);
    playing = false;
    format = {};
    firstDriver.clear();
    {
        std::lock_guard<std::mutex> guard(pulling);
        handed = 0;
        live = true;
        joined = false;  // see the callback
        outOfLine = 0;
        lateUs = 0;
        reopened = false;
        pulseStarts.Clear();
        onClock = false;
        nextStartUs = -1;
    }
    if (!OpenDevice()) return false;
    quit = false;
    watcher = std::thread([this] { Watch(); });
    clock = std::thread([this] { RunClock(); });
    return true;
}

void SdlSound::Watch() {
    int64_t lastTryUs = 0;
    std::unique_lock<std::mutex> sleeping(sleepLock);
    while (!wake.wait_for(sleeping, kWatchEvery, [this] { return quit; })) {
        sleeping.unlock();
        int64_t now = ClockNowUs();
        if (device) {
            bool lost = SDL_GetAudioDeviceStatus(device) == SDL_AUDIO_STOPPED;
            if (!lost && now - lastCallbackUs.load() > kSilentLimitUs)
                lost = !askingServer || !server.HoldsStream(now, kSilentLimitUs);
            if (lost) {
                TRACE("sound", "the sound device is gone; the sound goes on on the clock");
                {
                    std::lock_guard<std::mutex> guard(pulling);
                    live = false;
                    onClock = true;
                    if (nextStartUs < 0) nextStartUs = now;
                }
                wake.notify_all();
                CloseDevice();
                lastTryUs = now;
            }
        } else if (now - lastTryUs >= kReopenEveryUs) {
            lastTryUs = now;
            {
                std::lock_guard<std::mutex> guard(pulling);
                handed = 0;
                live = true;
                joined = false;
                pulseStarts.Clear();
                outOfLine = 0;
                lateUs = 0;
                reopened = true;
            }
            if (OpenDevice()) {
                TRACE("sound", "a sound device again (%s)", SDL_GetCurrentAudioDriver());
            } else {
                std::lock_guard<std::mutex> guard(pulling);
                live = false;
            }
        }
        sleeping.lock();
    }
}

void SdlSound::RunClock() {
    std::vector<uint8_t> scratch;
    std::unique_lock<std::mutex> sleeping(sleepLock);
    for (;;) {
        wake.wait(sleeping, [this] { return quit || onClock; });
        if (quit) return;
        sleeping.unlock();
        int64_t waitUntil;
        {
            std::lock_guard<std::mutex> guard(pulling);
            if (!onClock) {
                sleeping.lock();
                continue;
            }
            int64_t now = ClockNowUs();
            int64_t start = nextStartUs;
            // A period is taken as it begins to be heard, as a sound card
            // takes it; what was due while no one took it (a device that
            // stopped calling back before it was found lost, a thread held
            // back) is taken at once, so the play cursor is where the clock
            // has it.
            if (start <= now) {
                size_t frames = kWantedFrames + size_t((now - start) * format.rate / 1000000);
                scratch.resize(frames * size_t(format.FrameBytes()));
                PullPeriod(frames, start, false, scratch.data());
            }
            waitUntil = nextStartUs;
        }
        sleeping.lock();
        int64_t now = ClockNowUs();
        if (waitUntil > now)
            wake.wait_for(sleeping, std::chrono::microseconds(waitUntil - now),
                          [this] { return quit || !onClock; });
    }
}

void SdlSound::Close() {
    {
        std::lock_guard<std::mutex> guard(sleepLock);
        quit = true;
    }
    wake.notify_all();
    if (watcher.joinable()) watcher.join();
    if (clock.joinable()) clock.join();
    CloseDevice();
    std::lock_guard<std::mutex> guard(pulling);
    onClock = false;
    live = false;
}

}  // namespace

HostSound* CreateSdlSound(const HostOptions& options) {
    return new SdlSound;
}

}  // namespace host
