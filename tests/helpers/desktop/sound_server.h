// A real sound server for desktop tests, started by the test in a runtime
// directory of its own: PulseAudio, or PipeWire (pipewire, wireplumber and
// pipewire-pulse under a private D-Bus session), each with its own defaults
// as a desktop runs it, with one null sink (a sound card that plays into
// nothing) and PulseAudio's native protocol; the player reaches it through ClientEnvironment(), and the
// sink's monitor can be recorded with the time at which every recorded frame is played, on the machine's
// steady clock (the server's own stream timing says it).
//
// No system configuration is read and nothing is left behind: the server
// dies with the test process even when the test fails or is killed, and
// Stop (or the destructor) ends it and waits for it; it also ends with the
// thread that started it. Halt ends it as a
// desktop's server goes away, and Start then starts a new one at the same
// address.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace desktop {

// What the monitor heard: interleaved 16-bit samples at the sink's format,
// and when sample frame 0 of it was played.
struct Recording {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;
    double firstFrameSteadyUs = 0;  // CLOCK_MONOTONIC, microseconds
    int timings = 0;                // the server's timing answers it rests on
    double spreadUs = 0;            // how far those answers differ (largest - smallest)
    // What the server held back from the recording (a monitor of a sink that
    // rewinds keeps what the sink may rewind), as it says; taken off the
    // time above.
    double heldBackUs = 0;

    size_t Frames() const { return channels ? samples.size() / size_t(channels) : 0; }
    double SteadyUsOf(size_t frame) const { return firstFrameSteadyUs + double(frame) * 1e6 / rate; }
};

class SoundServer {
public:
    // The recording's format: what the player's SDL device asks for. The
    // sink keeps the server's own default format, which a stream of another
    // rate that finds the sink idle changes to its own (PulseAudio's
    // alternate rate, 48000 Hz, is this one).
    static constexpr int kRate = 48000;
    static constexpr int kChannels = 2;

    enum class Kind { kPulseAudio, kPipeWire };

    explicit SoundServer(Kind kind = Kind::kPulseAudio) : kind(kind) {}
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // True when the server's programs are installed (scripts/setup does it).
    static bool Installed(Kind kind = Kind::kPulseAudio);
    static const char* Name(Kind kind) { return kind == Kind::kPipeWire ? "PipeWire" : "PulseAudio"; }
    Kind Which() const { return kind; }
    // Starts the server and waits until it answers. False with the reason.
    bool Start(std::string* error);
    // Ends the server (and a recording) at once, as a desktop's server goes
    // away, and keeps its directory: Start starts a new one at its address.
    void Halt();
    // PipeWire only: every cycle of the graph is `frames` long (0: whatever
    // its clients ask for). False when the server refused.
    bool ForceQuantum(int frames);
    // The environment a client needs to play on this server and no other;
    // SDL is told to play through the pulseaudio driver on PulseAudio and the
    // pipewire driver on PipeWire.
    std::map<std::string, std::string> ClientEnvironment() const;

    // Records the sink's monitor from now on, in a thread of its own.
    bool StartRecording(std::string* error);
    // Ends the recording and hands it over.
    Recording StopRecording();
    // The steady time (microseconds) from which the sink mixes a stream that
    // came when the recording started, as the server says: how far its sink
    // had rendered ahead then. An idle PulseAudio null sink renders two
    // seconds at a time, and one just started or woken begins so; a stream
    // that comes meanwhile is heard only once that has played out.
    double NewStreamsMixedFromUs() const { return mixesFromUs; }

    // How many times a client's stream ran dry (the server played silence
    // for want of its sound) since the server started; PulseAudio's log
    // tells it, PipeWire's is not read (0).
    int Underruns() const;

    // Ends the recording and the server; waits for the server to exit.
    void Stop();
    // The server's own log, for a failing test's message.
    std::string Log() const;

    struct Recorder;

private:
    bool StartPulseAudio(std::string* error);
    bool StartPipeWire(std::string* error);
    // Starts `argv` with the server's environment, its output in `log`.
    pid_t Spawn(const std::vector<std::string>& argv, const std::string& log);
    // Waits until `ready`, while every process started lives. False with
    // `what` and the logs.
    bool WaitUntil(const std::function<bool()>& ready, const char* what, std::string* error);
    // Runs pactl on this server; true when it succeeds.
    bool Pactl(const std::string& arguments) const;

    Kind kind;
    std::string dir;
    std::vector<pid_t> processes;  // started in this order, ended in the other
    Recorder* recorder = nullptr;
    double mixesFromUs = 0;
};

}  // namespace desktop
