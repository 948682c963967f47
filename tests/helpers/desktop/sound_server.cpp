// A sound server of the test's own (PulseAudio or PipeWire), and a recorder
// of its null sink's monitor (see sound_server.h).
#include "helpers/desktop/sound_server.h"

#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace desktop {

namespace {

// The server starts in well under a second; a loaded machine gets more.
constexpr auto kStartLimit = std::chrono::seconds(20);
// How long the server may take to end on SIGTERM before it is killed.
constexpr auto kStopLimit = std::chrono::seconds(5);
// The monitor is read in pieces this long, so that every piece comes with
// a fresh timing of the stream.
constexpr int kFragmentMs = 10;
constexpr const char* kSink = "velmora_test";

double SteadyUs() {
    return double(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

std::string SocketPath(const std::string& dir) {
    return dir + "/pulse/native";
}

void OnContextState(pa_context*, void* data) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
}

void OnStreamState(pa_stream*, void* data) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
}

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data);

}  // namespace

struct SoundServer::Recorder {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::mutex lock;  // the two below, shared with the mainloop's thread
    std::vector<int16_t> samples;
    std::vector<double> starts;  // when frame 0 was played, by each timing of the stream
    std::vector<double> heldUs;  // what the server held back from the recording, by each report
    double queuedUs = 0;         // what the latest timing had in the stream's queue
    bool holdsBack = false;      // PulseAudio's monitor (PipeWire's holds nothing back for rewinds)
    bool soundingSinceTiming = false;
    pa_usec_t sinkLatencyUs = 0;  // the sink's, as the recording started

    static void OnRead(pa_stream* s, size_t, void* data) {
        auto* r = static_cast<Recorder*>(data);
        std::lock_guard<std::mutex> guard(r->lock);
        bool sounding = false;
        while (pa_stream_readable_size(s) > 0) {
            const void* bytes = nullptr;
            size_t count = 0;
            if (pa_stream_peek(s, &bytes, &count) < 0 || count == 0) break;
            size_t values = count / sizeof(int16_t);
            if (bytes) {
                const int16_t* v = static_cast<const int16_t*>(bytes);
                r->samples.insert(r->samples.end(), v, v + values);
                for (size_t i = 0; i < values && !sounding; i++) sounding = v[i] != 0;
            } else {
                r->samples.insert(r->samples.end(), values, 0);  // a hole: nothing was played
            }
            pa_stream_drop(s);
        }
        if (sounding) {
            r->soundingSinceTiming = true;
            // A timing for every piece while the sound plays, not only the
            // server's own one a second.
            if (pa_operation* op = pa_stream_update_timing_info(s, nullptr, nullptr)) pa_operation_unref(op);
        }
    }

    // Each fresh timing of the stream (not interpolated): where the stream
    // stands in the server's own figures at the moment the server took them
    // (its timestamp), and so when sample frame 0 was played. The last byte
    // the server put into the stream's queue was rendered by the sink; the
    // place played is the sink's latency (how far it has rendered ahead)
    // before it. The time it took the timing to come is of no account: the
    // moment is the server's. Only while something plays: an idle null sink
    // renders far ahead, and its times then mean little.
    //
    // A monitor of a sink that rewinds holds back from its recorders what
    // the sink may still rewind, so as to hand them only what is final, and
    // the stream's timing counts none of it: every sample would be placed
    // that much late (up to the sink's latency, a few milliseconds). The server tells
    // how much it holds for the recording in the recording's own latency
    // (the source output's, which counts what it held back and what waits in
    // the stream's queue): each timing asks for it too (see OnOutputInfo).
    static void OnTiming(pa_stream* s, void* data) {
        auto* r = static_cast<Recorder*>(data);
        std::lock_guard<std::mutex> guard(r->lock);
        const pa_timing_info* info = pa_stream_get_timing_info(s);
        if (!r->soundingSinceTiming || !info || info->write_index_corrupt) return;
        r->soundingSinceTiming = false;
        // The timing's moment is on the wall clock: carry it to the steady one.
        struct timeval wall;
        gettimeofday(&wall, nullptr);
        double wallNowUs = double(wall.tv_sec) * 1e6 + double(wall.tv_usec);
        double atUs = double(info->timestamp.tv_sec) * 1e6 + double(info->timestamp.tv_usec);
        constexpr double kBytesPerUs = kRate * kChannels * sizeof(int16_t) / 1e6;
        double renderedUs = double(info->write_index) / kBytesPerUs + double(info->source_usec);
        double playedUs = renderedUs - double(info->sink_usec);
        r->starts.push_back(SteadyUs() - (wallNowUs - atUs) - playedUs);
        r->queuedUs = double(info->write_index - info->read_index) / kBytesPerUs;
        if (!r->holdsBack) return;
        pa_context* context = pa_stream_get_context(s);
        if (pa_operation* op =
                pa_context_get_source_output_info(context, pa_stream_get_index(s), OnOutputInfo, r))
            pa_operation_unref(op);
    }

    // The recording's latency: what the server holds back of it, and what
    // waits in the stream's queue, already counted in the stream's place.
    static void OnOutputInfo(pa_context*, const pa_source_output_info* info, int eol, void* data) {
        auto* r = static_cast<Recorder*>(data);
        if (eol || !info) return;
        std::lock_guard<std::mutex> guard(r->lock);
        r->heldUs.push_back(std::max(0.0, double(info->buffer_usec) - r->queuedUs));
    }

    void Close() {
        if (loop) pa_threaded_mainloop_stop(loop);
        if (stream) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_threaded_mainloop_free(loop);
        loop = nullptr;
        stream = nullptr;
        context = nullptr;
    }
};

namespace {

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* r = static_cast<SoundServer::Recorder*>(data);
    if (!eol && info) r->sinkLatencyUs = info->latency;
    pa_threaded_mainloop_signal(r->loop, 0);
}

}  // namespace

SoundServer::~SoundServer() {
    Stop();
}

bool SoundServer::Installed(Kind kind) {
    if (kind == Kind::kPulseAudio) return system("command -v pulseaudio >/dev/null 2>&1") == 0;
    return system(
               "(command -v pipewire && command -v wireplumber && command -v pipewire-pulse && "
               "command -v dbus-daemon && command -v pactl && command -v pw-metadata) >/dev/null 2>&1") == 0;
}

pid_t SoundServer::Spawn(const std::vector<std::string>& argv, const std::string& log) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Ends with the test, however the test ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    int devNull = open("/dev/null", O_RDONLY);
    int out = open((dir + "/" + log).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(devNull, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Everything the server finds by the environment is in its own
    // directory; no X display and no session bus but its own, which it
    // would try to register with (or start).
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("PIPEWIRE_RUNTIME_DIR", dir.c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir + "/pulse").c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir + "/state").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/bus").c_str(), 1);
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_LATENCY", "PIPEWIRE_REMOTE", "PULSE_SERVER"})
        unsetenv(name);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

bool SoundServer::WaitUntil(const std::function<bool()>& ready, const char* what, std::string* error) {
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (pid_t& pid : processes) {
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                *error = std::string(what) + ": a server program exited: " + Log();
                return false;
            }
        }
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *error = std::string(what) + ": " + Log();
    return false;
}

bool SoundServer::Pactl(const std::string& arguments) const {
    std::string command = "PULSE_SERVER=unix:" + SocketPath(dir) + " PULSE_CLIENTCONFIG=" + dir +
                          "/client.conf pactl " + arguments + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

bool SoundServer::Start(std::string* error) {
    if (!processes.empty()) {
        *error = "the server runs already";
        return false;
    }
    if (dir.empty()) {
        const char* tmp = getenv("TMPDIR");
        // Short: the socket's path must fit a socket address (108 bytes).
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-pulse-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) {
            *error = "can't make the server's runtime directory";
            return false;
        }
        dir = buffer.data();
    }
    for (const char* sub : {"/pulse", "/state", "/config", "/data"}) mkdir((dir + sub).c_str(), 0700);
    {
        std::ofstream client(dir + "/client.conf");
        client << "autospawn = no\n";
    }
    // A new server's log: the underruns counted are its own.
    for (const char* log : {"/server.log", "/pipewire.log", "/wireplumber.log", "/bus.log"})
        unlink((dir + log).c_str());
    bool started = kind == Kind::kPipeWire ? StartPipeWire(error) : StartPulseAudio(error);
    if (!started) Halt();
    return started;
}

bool SoundServer::StartPulseAudio(std::string* error) {
    std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + SocketPath(dir);
    // As a desktop runs it: the daemon's own defaults (its sample rate,
    // shared memory, a sink that rewinds), a null sink and the native
    // protocol. -n: no default.pa; no daemon, no pid file, never idle out,
    // and no client may tell it to exit. Root needs nothing more than a
    // warning. The debug log tells when a stream ran dry.
    std::string sink = std::string("module-null-sink sink_name=") + kSink;
    processes.push_back(
        Spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
               "--use-pid-file=no", "--log-target=stderr", "--log-level=debug", "-L", protocol, "-L", sink},
              "server.log"));
    return WaitUntil([&] { return access(SocketPath(dir).c_str(), F_OK) == 0 && Pactl("info"); },
                     "the sound server did not answer", error);
}

bool SoundServer::StartPipeWire(std::string* error) {
    std::string bus = dir + "/bus";
    unlink(bus.c_str());
    processes.push_back(Spawn(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus}, "bus.log"));
    if (!WaitUntil([&] { return access(bus.c_str(), F_OK) == 0; }, "the session bus did not start", error))
        return false;
    processes.push_back(Spawn({"pipewire"}, "pipewire.log"));
    if (!WaitUntil([&] { return access((dir + "/pipewire-0").c_str(), F_OK) == 0; }, "pipewire did not start",
                   error))
        return false;
    processes.push_back(Spawn({"wireplumber"}, "wireplumber.log"));
    processes.push_back(Spawn({"pipewire-pulse"}, "server.log"));
    if (!WaitUntil([&] { return access(SocketPath(dir).c_str(), F_OK) == 0 && Pactl("info"); },
                   "pipewire-pulse did not answer", error))
        return false;
    // The null sink, made the default (the session manager keeps that) so
    // that SDL's streams on either driver go to it.
    std::string sink = std::string("module-null-sink sink_name=") + kSink;
    if (!Pactl("load-module " + sink)) {
        *error = "pipewire-pulse made no null sink: " + Log();
        return false;
    }
    std::string isDefault = "PULSE_SERVER=unix:" + SocketPath(dir) + " PULSE_CLIENTCONFIG=" + dir +
                            "/client.conf pactl info 2>/dev/null | grep -q 'Default Sink: " + kSink + "$'";
    return WaitUntil(
        [&] {
            Pactl(std::string("set-default-sink ") + kSink);
            return system(isDefault.c_str()) == 0;
        },
        "the null sink did not become the default", error);
}

bool SoundServer::ForceQuantum(int frames) {
    if (kind != Kind::kPipeWire || processes.empty()) return false;
    std::string command = "XDG_RUNTIME_DIR=" + dir + " PIPEWIRE_RUNTIME_DIR=" + dir +
                          " pw-metadata -n settings 0 clock.force-quantum " + std::to_string(frames) +
                          " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

std::map<std::string, std::string> SoundServer::ClientEnvironment() const {
    std::map<std::string, std::string> env = {{"PULSE_SERVER", "unix:" + SocketPath(dir)},
                                              {"PULSE_CLIENTCONFIG", dir + "/client.conf"},
                                              {"XDG_RUNTIME_DIR", dir},
                                              {"SDL_AUDIODRIVER", "pulseaudio"}};
    if (kind == Kind::kPipeWire) {
        env["PIPEWIRE_RUNTIME_DIR"] = dir;
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + dir + "/bus";
        env["SDL_AUDIODRIVER"] = "pipewire";
    }
    return env;
}

bool SoundServer::StartRecording(std::string* error) {
    if (recorder || processes.empty()) {
        *error = "no server, or a recording already";
        return false;
    }
    recorder = new Recorder;
    Recorder* r = recorder;
    r->holdsBack = kind == Kind::kPulseAudio;
    r->loop = pa_threaded_mainloop_new();
    r->context = pa_context_new(pa_threaded_mainloop_get_api(r->loop), "Velmora test recorder");
    pa_context_set_state_callback(r->context, OnContextState, r->loop);
    std::string address = "unix:" + SocketPath(dir);
    if (pa_context_connect(r->context, address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) != 0 ||
        pa_threaded_mainloop_start(r->loop) != 0) {
        *error = "can't connect the recorder";
        return false;
    }
    pa_threaded_mainloop_lock(r->loop);
    pa_context_state_t state;
    while ((state = pa_context_get_state(r->context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
        pa_threaded_mainloop_wait(r->loop);
    bool ok = state == PA_CONTEXT_READY;
    if (ok) {
        pa_sample_spec spec = {PA_SAMPLE_S16LE, uint32_t(kRate), uint8_t(kChannels)};
        r->stream = pa_stream_new(r->context, "monitor", &spec, nullptr);
        pa_stream_set_state_callback(r->stream, OnStreamState, r->loop);
        pa_stream_set_read_callback(r->stream, Recorder::OnRead, r);
        pa_stream_set_latency_update_callback(r->stream, Recorder::OnTiming, r);
        pa_buffer_attr attr;
        memset(&attr, 0xff, sizeof attr);
        attr.fragsize = uint32_t(kRate * kChannels * 2 * kFragmentMs / 1000);
        std::string monitor = std::string(kSink) + ".monitor";
        ok = pa_stream_connect_record(
                 r->stream, monitor.c_str(), &attr,
                 pa_stream_flags_t(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY)) == 0;
        pa_stream_state_t s;
        while (ok && (s = pa_stream_get_state(r->stream)) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(s))
                ok = false;
            else
                pa_threaded_mainloop_wait(r->loop);
        }
    }
    // How far the sink has rendered ahead: a stream that comes now is mixed
    // only after that.
    mixesFromUs = SteadyUs();
    pa_operation* op = ok ? pa_context_get_sink_info_by_name(r->context, kSink, OnSinkInfo, r) : nullptr;
    while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(r->loop);
    if (op) {
        pa_operation_unref(op);
        mixesFromUs += double(r->sinkLatencyUs);
    }
    pa_threaded_mainloop_unlock(r->loop);
    if (!ok) *error = "can't record the monitor";
    return ok;
}

Recording SoundServer::StopRecording() {
    Recording out;
    if (!recorder) return out;
    Recorder* r = recorder;
    recorder = nullptr;
    r->Close();
    out.rate = kRate;
    out.channels = kChannels;
    out.samples = std::move(r->samples);
    std::vector<double> starts = std::move(r->starts);
    std::vector<double> held = std::move(r->heldUs);
    delete r;
    out.timings = int(starts.size());
    if (!held.empty()) {
        std::sort(held.begin(), held.end());
        out.heldBackUs = held[held.size() / 2];
    }
    if (!starts.empty()) {
        std::sort(starts.begin(), starts.end());
        out.firstFrameSteadyUs = starts[starts.size() / 2] - out.heldBackUs;
        out.spreadUs = starts.back() - starts.front();
    }
    return out;
}

void SoundServer::Halt() {
    if (recorder) StopRecording();
    for (auto it = processes.rbegin(); it != processes.rend(); ++it) {
        pid_t pid = *it;
        if (pid <= 0) continue;
        kill(pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + kStopLimit;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    processes.clear();
}

void SoundServer::Stop() {
    Halt();
    if (!dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        dir.clear();
    }
}

int SoundServer::Underruns() const {
    if (kind != Kind::kPulseAudio) return 0;
    std::string log = Log();
    int count = 0;
    for (size_t at = log.find("Implicit underrun"); at != std::string::npos;
         at = log.find("Implicit underrun", at + 1))
        count++;
    return count;
}

std::string SoundServer::Log() const {
    std::stringstream s;
    for (const char* log : {"/server.log", "/pipewire.log", "/wireplumber.log"}) {
        std::ifstream in(dir + log);
        if (in) s << in.rdbuf();
    }
    return s.str();
}

}  // namespace desktop
