// When the SDL host's sound is heard on PipeWire. SDL's pipewire driver hands
// each buffer the layer fills to a stream of the graph, which takes a quantum
// of it every cycle: a buffer shorter than the quantum leaves the rest of the
// cycle silent, and what is handed is heard about one quantum later. Neither
// the quantum nor that delay is told to SDL's clients, and PipeWire's
// PulseAudio server reports no latency for its streams. So the graph's
// profiler is asked, over a connection of our own that only listens, how long
// the cycles are of the driver that runs this process's stream.
//
// Contract: Start and Stop on the thread that opens and closes SDL's device;
// QuantumFrames from any thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

namespace host {

class PipeWireQuantum {
public:
    PipeWireQuantum() = default;
    ~PipeWireQuantum();
    // Starts listening for the cycles of the driver of the stream named
    // `streamName`. False when PipeWire can't be reached.
    bool Start(const std::string& streamName);
    // The same for this process's playback stream on PipeWire's PulseAudio
    // server (SDL's pulseaudio driver), which is a node of the graph too,
    // known by the process's id among its properties; the server names it
    // after the program. False when PipeWire can't be reached (another
    // server, or none).
    bool StartForThisProcess();
    void Stop();
    // The frames of each cycle of that driver, and its rate; 0 until known
    // (and while the stream is run by no device's driver).
    int64_t QuantumFrames() const { return quantum.load(); }
    int Rate() const { return rate.load(); }
    // How many times the cycles have changed: a new quantum, or another
    // driver running the stream (one of a device: the graph's dummy driver,
    // which runs a stream linked to no sink, is not counted). The cycles are
    // then set afresh, and with them when a buffer handed from then on is
    // heard.
    uint64_t Changes() const { return changes.load(); }
    // Host time (clock.h) at which the first cycle of that driver begins
    // that starts at or after `us`; -1 until known.
    int64_t CycleAtOrAfterUs(int64_t us) const;
    // How much PipeWire's PulseAudio server keeps of that stream, as it asks
    // the stream's owner for more (its "tlength", in bytes); -1 when not
    // told.
    int64_t TargetBytes() const { return targetBytes.load(); }

    struct Connection;

private:
    friend struct Connection;
    Connection* connection = nullptr;
    std::string name;                          // the stream's node, by its name
    std::string processId;                     // or by its process's id, when not empty
    std::atomic<uint32_t> nodeId{UINT32_MAX};  // the latter's node, once found
    std::atomic<int64_t> targetBytes{-1};
    std::atomic<int64_t> quantum{0};
    std::atomic<int> rate{0};
    std::atomic<int32_t> driver{-1};  // the driver's id in the graph
    std::atomic<uint64_t> changes{0};
    std::atomic<int64_t> cycleStartUs{0};  // host time of a cycle's start
    bool StartListening();
};

}  // namespace host
