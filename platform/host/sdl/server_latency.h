// When the SDL host's sound is heard. SDL hands the layer a buffer to fill and
// says nothing of how long the sound takes to come out; on a sound server that
// is anything from 10 ms to a quarter of a second. When SDL plays through
// PulseAudio, the server is asked, over a connection of our own, how much of
// this process's stream it still holds (the stream's buffer and the sink's
// latency): that places every frame SDL was handed on the host clock. Nothing
// is played or changed through that connection.
//
// The server must be asked while it holds every frame handed so far. SDL
// writes a buffer to the server only as fast as the server asks for it, a
// little at a time, so for most of the time between two callbacks part of
// the last buffer is still SDL's (up to all of it: 10 ms). SDL calls back
// once it has written the whole of the buffer before, so a callback asks at
// its start and waits, briefly, for the answer before it hands SDL anything
// more: that answer counts exactly the frames handed before the callback.
//
// The same answers tell whether the server still holds the stream: SDL's
// thread calls back only when the server asks for more, and a server may
// hold off asking for a second or two (a sink that has rendered ahead while
// idle plays that out before it mixes a stream that has just come), so SDL's
// silence alone does not tell a server that has gone from one that will ask.
//
// Contract: Start and Stop on the thread that opens and closes SDL's device;
// CallbackBegins, CallbackEnds and HeardAtUs on SDL's audio thread only.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "host/sdl/latest_estimates.h"

namespace host {

// True when the PulseAudio server that clients reach is PipeWire's (it
// says so in its name); false when it is PulseAudio's own, or none answers
// within a second.
bool PulseServerIsPipeWire();

class ServerLatency {
public:
    ServerLatency();
    ~ServerLatency();
    // Starts asking the server that SDL plays on, for a stream of `rate`
    // frames a second. False when there is none to ask.
    bool Start(int rate);
    void Stop();
    // SDL's callback begins, `total` frames handed to SDL since the device
    // opened, all of which SDL has written to the server: asks the server
    // now, unless it was asked a moment ago.
    void CallbackBegins(uint64_t total);
    // SDL's callback is about to return: waits briefly for the answer to
    // the question CallbackBegins asked (one that comes later counts for
    // nothing: SDL may have written more meanwhile).
    void CallbackEnds();
    // Host time (clock.h) at which frame `index` of the stream is heard; -1
    // while the server has not yet said.
    int64_t HeardAtUs(uint64_t index) const;
    // How many answers since Start have told a latency (any thread); those
    // of PipeWire's PulseAudio server, which tells none, never count.
    int Answers() const { return answerTotal.load(); }
    // True while the server is there and holds this process's stream: it
    // has listed the stream in an answer within the last `withinUs` before
    // host time `nowUs`, and the connection to it stands (any thread).
    bool HoldsStream(int64_t nowUs, int64_t withinUs) const {
        return !gone.load() && nowUs - listedUs.load() < withinUs;
    }

    struct Connection;

private:
    friend struct Connection;
    // One answer of the server: at host time `atUs` (midway between asking
    // and the answer), `totalHanded` frames were handed and their last is
    // heard `latencyUs` later.
    void Answer(int64_t atUs, uint64_t totalHanded, int64_t latencyUs);

    Connection* connection = nullptr;
    int rate = 0;
    // The question of a callback, under `questionLock`: the asker takes it
    // (`taken`), the callback waits for it to be `answered` and then closes
    // it; an answer counts only while it is `open`.
    std::mutex questionLock;
    std::condition_variable questionAnswered;
    uint64_t questionSeq = 0, takenSeq = 0, answeredSeq = 0;
    uint64_t questionHanded = 0;  // the frames written when it was asked
    bool questionOpen = false;
    int64_t questionAtUs = INT64_MIN;  // host time of the last one asked
    // When frame 0 of the stream is heard, by the latest answers.
    std::mutex lock;
    LatestEstimates answers;
    std::atomic<int64_t> streamStartUs{INT64_MIN};
    std::atomic<int> answerTotal{0};
    std::atomic<int64_t> listedUs{0};  // host time of the last answer that listed the stream
    std::atomic<bool> gone{false};     // the connection to the server has failed
};

}  // namespace host
