// A PulseAudio server of the test's own, and a recorder of its null sink's
// monitor (see sound_server.h).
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

}  // namespace

struct SoundServer::Recorder {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::mutex lock;  // the two below, shared with the mainloop's thread
    std::vector<int16_t> samples;
    std::vector<double> starts;  // when frame 0 was played, by each timing of the stream
    bool soundingSinceTiming = false;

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

    // Each fresh timing of the stream (not interpolated): the stream's time,
    // the place in it being played, as of the moment the timing was current.
    // Sample frame 0 was played that long before that moment. Only while
    // something plays: an idle null sink renders far ahead, and its times
    // then mean little.
    static void OnTiming(pa_stream* s, void* data) {
        auto* r = static_cast<Recorder*>(data);
        std::lock_guard<std::mutex> guard(r->lock);
        const pa_timing_info* info = pa_stream_get_timing_info(s);
        pa_usec_t streamUs = 0;
        if (!r->soundingSinceTiming || !info || pa_stream_get_time(s, &streamUs) != 0) return;
        r->soundingSinceTiming = false;
        // The timing's moment is on the wall clock: carry it to the steady one.
        struct timeval wall;
        gettimeofday(&wall, nullptr);
        double wallNowUs = double(wall.tv_sec) * 1e6 + double(wall.tv_usec);
        double atUs = double(info->timestamp.tv_sec) * 1e6 + double(info->timestamp.tv_usec);
        r->starts.push_back(SteadyUs() - (wallNowUs - atUs) - double(streamUs));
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

SoundServer::~SoundServer() {
    Stop();
}

bool SoundServer::Installed() {
    return system("command -v pulseaudio >/dev/null 2>&1") == 0;
}

bool SoundServer::Start(std::string* error) {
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
    for (const char* sub : {"/pulse", "/state", "/config"}) mkdir((dir + sub).c_str(), 0700);
    {
        std::ofstream client(dir + "/client.conf");
        client << "autospawn = no\nenable-shm = no\n";
    }

    pid_t parent = getpid();
    server = fork();
    if (server < 0) {
        *error = "fork failed";
        return false;
    }
    if (server == 0) {
        // Ends with the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        int devNull = open("/dev/null", O_RDONLY);
        int log = open((dir + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(devNull, 0);
        dup2(log, 1);
        dup2(log, 2);
        // Everything the server finds by the environment is in its own
        // directory; no X display and no session bus, which it would try to
        // register with (or start).
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", (dir + "/pulse").c_str(), 1);
        setenv("PULSE_STATE_PATH", (dir + "/state").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + SocketPath(dir);
        // A sink that never rewinds: the server holds back from a monitor's
        // recorders as much sound as its sink may rewind (so as to hand
        // them only what is final) and counts none of it in the recording's
        // timing, which put every recorded sample 3 to 9 ms late, by how
        // far the sink renders ahead for the player's latency.
        std::string sink = std::string("module-null-sink sink_name=") + kSink +
                           " rate=" + std::to_string(kRate) + " channels=" + std::to_string(kChannels) +
                           " format=s16le norewinds=1";
        // -n: no default.pa; no daemon, no pid file, never idle out, and no
        // client may tell it to exit. Root needs nothing more than a warning.
        // The debug log tells when a stream ran dry.
        // No shared memory: pulseaudio 16 can fail to hand a monitor's blocks
        // to a recorder through it, and loses a stretch of the recording.
        execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
               "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=debug", "-L",
               protocol.c_str(), "-L", sink.c_str(), (char*)nullptr);
        _exit(127);
    }

    // Ready once a client can connect.
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(server, &status, WNOHANG) == server) {
            server = -1;
            *error = "the sound server exited: " + Log();
            return false;
        }
        std::string probe = "PULSE_SERVER=unix:" + SocketPath(dir) + " PULSE_CLIENTCONFIG=" + dir +
                            "/client.conf pactl info >/dev/null 2>&1";
        if (access(SocketPath(dir).c_str(), F_OK) == 0 && system(probe.c_str()) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *error = "the sound server did not answer: " + Log();
    Stop();
    return false;
}

std::map<std::string, std::string> SoundServer::ClientEnvironment() const {
    return {{"PULSE_SERVER", "unix:" + SocketPath(dir)},
            {"PULSE_CLIENTCONFIG", dir + "/client.conf"},
            {"XDG_RUNTIME_DIR", dir},
            {"SDL_AUDIODRIVER", "pulseaudio"}};
}

bool SoundServer::StartRecording(std::string* error) {
    if (recorder || server < 0) {
        *error = "no server, or a recording already";
        return false;
    }
    recorder = new Recorder;
    Recorder* r = recorder;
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
    delete r;
    out.timings = int(starts.size());
    if (!starts.empty()) {
        std::sort(starts.begin(), starts.end());
        out.firstFrameSteadyUs = starts[starts.size() / 2];
        out.spreadUs = starts.back() - starts.front();
    }
    return out;
}

void SoundServer::Stop() {
    if (recorder) StopRecording();
    if (server > 0) {
        kill(server, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + kStopLimit;
        int status = 0;
        while (waitpid(server, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(server, SIGKILL);
                waitpid(server, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        server = -1;
    }
    if (!dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        dir.clear();
    }
}

int SoundServer::Underruns() const {
    std::string log = Log();
    int count = 0;
    for (size_t at = log.find("Implicit underrun"); at != std::string::npos;
         at = log.find("Implicit underrun", at + 1))
        count++;
    return count;
}

std::string SoundServer::Log() const {
    std::ifstream in(dir + "/server.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace desktop
