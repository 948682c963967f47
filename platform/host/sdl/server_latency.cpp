// Asks the sound server how late this process's sound is heard (see
// server_latency.h).
#include "host/sdl/server_latency.h"

#include <pulse/pulseaudio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <string>
#include <thread>

#include "host/clock.h"
#include "support/trace.h"

namespace host {

namespace {

// How often the server is asked at the most: at each of SDL's callbacks (at
// 512 frames, about 94 a second), but not twice within this long. The
// answers kept then span a quarter of a second, so that the sound follows a
// server that changes its latency.
constexpr int64_t kAskEveryUs = 10000;
// While SDL does not call back (a server that holds off asking for the
// stream), the server is asked this often all the same whether it still
// holds the stream.
constexpr int kListEveryMs = 20;
// How long a callback waits for the answer at the most: a server on the
// same machine answers in a few tenths of a millisecond, and SDL's thread
// must not be held back from the server for long.
constexpr int64_t kAnswerWaitUs = 2000;
// One question: the streams of this process, and what the server holds of
// the first one.
struct Question {
    pa_threaded_mainloop* loop;
    std::string pid;
    bool found = false;
    int64_t latencyUs = 0;
};

void OnSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* q = static_cast<Question*>(data);
    if (!eol && info && !q->found) {
        const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (pid && q->pid == pid) {
            q->found = true;
            q->latencyUs = int64_t(info->buffer_usec) + int64_t(info->sink_usec);
        }
    }
    pa_threaded_mainloop_signal(q->loop, 0);
}

void OnContextState(pa_context*, void* data) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
}

void OnServerInfo(pa_context*, const pa_server_info* info, void* data) {
    *static_cast<bool*>(data) = info && info->server_name && strstr(info->server_name, "PipeWire");
}

}  // namespace

bool PulseServerIsPipeWire() {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Velmora sound server check");
    // Runs the loop until `done`, for a second at the most.
    const int64_t deadlineUs = ClockNowUs() + 1000000;
    auto runUntil = [&](const auto& done) {
        while (!done()) {
            if (ClockNowUs() >= deadlineUs || pa_mainloop_iterate(loop, 0, nullptr) < 0) return false;
            if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    bool pipeWire = false;
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0 &&
        runUntil([&] {
            return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ||
                   pa_context_get_state(context) == PA_CONTEXT_READY;
        }) &&
        pa_context_get_state(context) == PA_CONTEXT_READY) {
        if (pa_operation* op = pa_context_get_server_info(context, OnServerInfo, &pipeWire)) {
            if (!runUntil([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }))
                pipeWire = false;
            pa_operation_unref(op);
        }
    }
    if (context) {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    return pipeWire;
}

struct ServerLatency::Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::thread asker;
    std::condition_variable wake;  // under the owner's questionLock, as is `quit`
    bool quit = false;
    bool stopping = false;  // under the loop's lock

    void Ask(ServerLatency* owner) {
        Question q;
        q.loop = loop;
        q.pid = std::to_string(getpid());
        for (;;) {
            // A callback's question, or, when none comes, one all the same.
            bool forCallback = false;
            uint64_t handed = 0;
            {
                std::unique_lock<std::mutex> guard(owner->questionLock);
                wake.wait_for(guard, std::chrono::milliseconds(kListEveryMs),
                              [&] { return quit || owner->questionSeq != owner->takenSeq; });
                if (quit) return;
                if (owner->questionSeq != owner->takenSeq) {
                    owner->takenSeq = owner->questionSeq;
                    handed = owner->questionHanded;
                    forCallback = true;
                }
            }
            q.found = false;
            pa_threaded_mainloop_lock(loop);
            int64_t askedUs = ClockNowUs();
            pa_operation* op = pa_context_get_sink_input_info_list(context, OnSinkInput, &q);
            if (!op) {
                pa_threaded_mainloop_unlock(loop);
                owner->gone.store(true);
                TRACE("sound", "the sound server stopped answering");
                return;
            }
            // A server that fails meanwhile cancels the question; Stop
            // wakes the wait too.
            while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !stopping)
                pa_threaded_mainloop_wait(loop);
            pa_operation_unref(op);
            int64_t answeredUs = ClockNowUs();
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) owner->gone.store(true);
            pa_threaded_mainloop_unlock(loop);
            if (q.found) owner->listedUs.store(answeredUs);
            if (!forCallback) continue;
            std::lock_guard<std::mutex> guard(owner->questionLock);
            // Only while the callback still waits: once it has returned,
            // SDL may have written more, and the answer may count it or not.
            if (q.found && owner->questionOpen && owner->takenSeq == owner->questionSeq)
                owner->Answer((askedUs + answeredUs) / 2, handed, q.latencyUs);
            owner->answeredSeq = owner->takenSeq;
            owner->questionAnswered.notify_all();
        }
    }
};

ServerLatency::ServerLatency() = default;

ServerLatency::~ServerLatency() {
    Stop();
}

bool ServerLatency::Start(int newRate) {
    if (connection || newRate <= 0) return false;
    rate = newRate;
    auto* c = new Connection;
    c->loop = pa_threaded_mainloop_new();
    if (!c->loop) {
        delete c;
        return false;
    }
    c->context = pa_context_new(pa_threaded_mainloop_get_api(c->loop), "Velmora sound timing");
    bool ready = false;
    if (c->context && pa_threaded_mainloop_start(c->loop) == 0) {
        pa_threaded_mainloop_lock(c->loop);
        pa_context_set_state_callback(c->context, OnContextState, c->loop);
        if (pa_context_connect(c->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0) {
            for (;;) {
                pa_context_state_t state = pa_context_get_state(c->context);
                if (state == PA_CONTEXT_READY) ready = true;
                if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) break;
                pa_threaded_mainloop_wait(c->loop);
            }
        }
        pa_threaded_mainloop_unlock(c->loop);
    }
    connection = c;
    if (!ready) {
        TRACE("sound", "no sound server to ask for the latency");
        Stop();
        return false;
    }
    // A new stream: no question of the stream before stands.
    {
        std::lock_guard<std::mutex> guard(questionLock);
        questionSeq = takenSeq = answeredSeq = 0;
        questionOpen = false;
        questionAtUs = INT64_MIN;
    }
    // The stream SDL opened is the server's from the start.
    listedUs.store(ClockNowUs());
    gone.store(false);
    c->asker = std::thread([this, c] { c->Ask(this); });
    TRACE("sound", "asking the sound server when the sound is heard");
    return true;
}

void ServerLatency::Stop() {
    Connection* c = connection;
    if (!c) return;
    connection = nullptr;
    {
        std::lock_guard<std::mutex> guard(questionLock);
        c->quit = true;
        questionOpen = false;
    }
    c->wake.notify_all();
    if (c->loop && c->asker.joinable()) {
        pa_threaded_mainloop_lock(c->loop);
        c->stopping = true;
        pa_threaded_mainloop_signal(c->loop, 0);
        pa_threaded_mainloop_unlock(c->loop);
    }
    if (c->asker.joinable()) c->asker.join();
    if (c->loop) pa_threaded_mainloop_stop(c->loop);
    if (c->context) {
        pa_context_disconnect(c->context);
        pa_context_unref(c->context);
    }
    if (c->loop) pa_threaded_mainloop_free(c->loop);
    delete c;
    streamStartUs.store(INT64_MIN);
    {
        std::lock_guard<std::mutex> guard(lock);
        answers.Clear();
    }
    answerTotal.store(0);
    gone.store(false);
}

void ServerLatency::CallbackBegins(uint64_t total) {
    if (!connection) return;
    int64_t now = ClockNowUs();
    std::lock_guard<std::mutex> guard(questionLock);
    questionOpen = false;
    // Not before the first frames are handed: the stream's place is not
    // set until the server holds some of it. A sink that comes to a stream
    // with nothing to play mixes silence for it, and its first frame is
    // heard that much later than the server would have said (a sink that
    // rendered ahead while idle comes to a new stream with a block of
    // silence: 5 to 10 ms).
    if (total == 0 || (questionAtUs != INT64_MIN && now - questionAtUs < kAskEveryUs)) return;
    questionAtUs = now;
    questionHanded = total;
    questionSeq++;
    questionOpen = true;
    connection->wake.notify_all();
}

void ServerLatency::CallbackEnds() {
    if (!connection) return;
    std::unique_lock<std::mutex> guard(questionLock);
    if (questionOpen)
        questionAnswered.wait_for(guard, std::chrono::microseconds(kAnswerWaitUs),
                                  [this] { return answeredSeq == questionSeq; });
    questionOpen = false;
}

void ServerLatency::Answer(int64_t atUs, uint64_t totalHanded, int64_t latencyUs) {
    int64_t startUs = atUs + latencyUs - int64_t(totalHanded * 1000000 / uint64_t(rate));
    std::lock_guard<std::mutex> guard(lock);
    // The middle one: an answer counts exactly what the server holds, and is
    // off only when delayed on its way, either way.
    answers.Add(startUs);
    streamStartUs.store(answers.Ranked(50));
    if (latencyUs > 0) answerTotal++;
}

int64_t ServerLatency::HeardAtUs(uint64_t index) const {
    int64_t start = streamStartUs.load();
    if (start == INT64_MIN) return -1;
    return start + int64_t(index * 1000000 / uint64_t(rate));
}

}  // namespace host
