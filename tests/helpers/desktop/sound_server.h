// A real sound server for desktop tests: PulseAudio started by the test in a
// runtime directory of its own, with one null sink (a sound card that plays
// into nothing, at a fixed format) and the native protocol; the player
// reaches it through ClientEnvironment(), and the sink's monitor can be
// recorded with the time at which every recorded frame is played, on the
// machine's steady clock (the server's own stream timing says it).
//
// No system configuration is read and nothing is left behind: the server
// dies with the test process even when the test fails or is killed, and
// Stop (or the destructor) ends it and waits for it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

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

    size_t Frames() const { return channels ? samples.size() / size_t(channels) : 0; }
    double SteadyUsOf(size_t frame) const { return firstFrameSteadyUs + double(frame) * 1e6 / rate; }
};

class SoundServer {
public:
    // The null sink's format: what the player's SDL device asks for, so that
    // nothing between the player and the monitor resamples.
    static constexpr int kRate = 48000;
    static constexpr int kChannels = 2;

    SoundServer() = default;
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // True when the pulseaudio program is installed (scripts/setup does it).
    static bool Installed();
    // Starts the server and waits until it answers. False with the reason.
    bool Start(std::string* error);
    // The environment a client needs to play on this server and no other.
    std::map<std::string, std::string> ClientEnvironment() const;

    // Records the sink's monitor from now on, in a thread of its own.
    bool StartRecording(std::string* error);
    // Ends the recording and hands it over.
    Recording StopRecording();

    // How many times a client's stream ran dry (the server played silence
    // for want of its sound) since the server started.
    int Underruns() const;

    // Ends the recording and the server; waits for the server to exit.
    void Stop();
    // The server's own log, for a failing test's message.
    std::string Log() const;

    struct Recorder;

private:
    std::string dir;
    pid_t server = -1;
    Recorder* recorder = nullptr;
};

}  // namespace desktop
