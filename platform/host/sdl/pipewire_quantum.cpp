// Listens to PipeWire's profiler for the quantum of this process's stream
// (see pipewire_quantum.h).
#include "host/sdl/pipewire_quantum.h"

#include <pipewire/extensions/profiler.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <vector>

#include "host/clock.h"
#include "support/trace.h"

namespace host {

// Listens to PipeWire on a thread loop of its own and leaves the quantum, the rate and the start
// of the last reported cycle in the owner, from which CycleAtOrAfterUs works out later cycles.
// Registry objects come to OnGlobal, which binds the profiler and, when matching by process, the
// playback nodes; OnNodeInfo then picks this process's node. Profiles go through OnProfile to
// Read, which looks for that node, or for the stream's name when processId is empty. The callbacks
// use both the Connection and its owner, so the loop has to stop before either goes.
struct PipeWireQuantum::Connection {
    PipeWireQuantum* owner = nullptr;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_proxy* profiler = nullptr;
    spa_hook registryListener{};
    spa_hook profilerListener{};

    // One batch of profiles, one a cycle: for each driver in turn, its
    // clock and then the nodes it runs. The quantum is the clock's of the
    // driver that runs our stream.
    static void OnProfile(void* data, const spa_pod* pod) {
        auto* c = static_cast<Connection*>(data);
        if (!spa_pod_is_struct(pod)) return;
        const void* body = SPA_POD_BODY_CONST(pod);
        uint32_t size = SPA_POD_BODY_SIZE(pod);
        for (auto* profile = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, profile);
             profile = static_cast<const spa_pod*>(spa_pod_next(profile))) {
            if (spa_pod_is_object_type(profile, SPA_TYPE_OBJECT_Profiler)) c->Read(profile);
        }
    }

    // The order of the properties matters: a clock sets the duration, rate and driver for the
    // follower blocks after it, until the next clock. Followers met before any clock find a
    // duration of 0 and are passed over.
    void Read(const spa_pod* profile) {
        int64_t duration = 0, startNs = 0;
        int clockRate = 0;
        int32_t driverId = -1;
        const spa_pod_prop* prop;
        SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object*>(profile), prop) {
            spa_pod_parser parser;
            spa_pod_parser_pod(&parser, &prop->value);
            if (prop->key == SPA_PROFILER_clock) {
                int32_t flags = 0, id = 0;
                const char* clockName = nullptr;
                int64_t nsec = 0, position = 0;
                spa_fraction fraction{0, 1};
                // Cleared first, so that a clock that can't be parsed doesn't hand the previous
                // driver's quantum to its own followers.
                duration = 0;
                if (spa_pod_parser_get_struct(&parser, SPA_POD_Int(&flags), SPA_POD_Int(&id),
                                              SPA_POD_String(&clockName), SPA_POD_Long(&nsec),
                                              SPA_POD_Fraction(&fraction), SPA_POD_Long(&position),
                                              SPA_POD_Long(&duration)) < 0)
                    duration = 0;
                // The rate comes as the length of one frame in seconds: 1/48000 gives 48000 Hz.
                // With any other numerator it becomes 0, and the test below drops the followers.
                clockRate = fraction.num == 1 ? int(fraction.denom) : 0;
                startNs = nsec;
                driverId = id;
            } else if (prop->key == SPA_PROFILER_followerBlock) {
                int32_t id = 0;
                const char* nodeName = nullptr;
                if (spa_pod_parser_get_struct(&parser, SPA_POD_Int(&id), SPA_POD_String(&nodeName)) < 0)
                    continue;
                bool ours = owner->processId.empty() ? nodeName && owner->name == nodeName
                                                     : uint32_t(id) == owner->nodeId.load();
                // A driver of no device (the graph's dummy driver runs a
                // stream before it is linked to a sink): what it plays is
                // heard nowhere, and its cycles are not the sink's.
                bool heard = idleDrivers.count(uint32_t(driverId)) == 0;
                if (duration > 0 && clockRate > 0 && ours && heard) {
                    owner->rate.store(clockRate);
                    // Nanoseconds of the steady clock become microseconds since the host clock's
                    // start, the scale CycleAtOrAfterUs takes its argument in.
                    owner->cycleStartUs.store(startNs / 1000 - ClockStartSteadyUs());
                    // Exchanged in a statement of its own: as the right side of the || below it
                    // would be skipped whenever the quantum changed, and the old driver would stay
                    // stored.
                    bool newDriver = owner->driver.exchange(driverId) != driverId;
                    if (owner->quantum.exchange(duration) != duration || newDriver) {
                        owner->changes++;
                        TRACE("sound", "PipeWire's quantum: %lld frames at %d Hz (driver %d)",
                              (long long)duration, clockRate, int(driverId));
                    }
                }
            }
        }
    }

    // A stream's node bound to read its properties.
    struct Node {
        Connection* connection = nullptr;
        uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
    };
    // Held by pointer because each node's listener keeps the address of its Node, which must not
    // move when the vector grows.
    std::vector<std::unique_ptr<Node>> nodes;
    // The drivers that run nodes linked to no device, by their ids.
    std::set<uint32_t> idleDrivers;

    // Runs for each bound node and can run again for the same one; a node already chosen is left
    // alone, so its target is read and traced once.
    static void OnNodeInfo(void* data, const pw_node_info* info) {
        auto* node = static_cast<Node*>(data);
        PipeWireQuantum* owner = node->connection->owner;
        const char* pid = info && info->props ? spa_dict_lookup(info->props, PW_KEY_APP_PROCESS_ID) : nullptr;
        // The newest playback stream of this process: SDL's, as SDL opens
        // its device only once the one before it has gone.
        if (!pid || owner->processId != pid || owner->nodeId.load() == node->id) return;
        // A target that is absent or empty is kept as -1.
        const char* target = spa_dict_lookup(info->props, "pulse.attr.tlength");
        owner->targetBytes.store(target && *target ? atoll(target) : -1);
        owner->nodeId.store(node->id);
        TRACE("sound", "PipeWire runs this process's stream as node %u", unsigned(node->id));
    }

    static void OnGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                         const spa_dict* props) {
        auto* c = static_cast<Connection*>(data);
        // Read looks the clock's id up in this set to tell whether the driver's cycles count.
        if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && props) {
            const char* nodeName = spa_dict_lookup(props, PW_KEY_NODE_NAME);
            if (nodeName &&
                (strcmp(nodeName, "Dummy-Driver") == 0 || strcmp(nodeName, "Freewheel-Driver") == 0))
                c->idleDrivers.insert(id);
        }
        if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && !c->owner->processId.empty() && props) {
            // A playback stream: the process it plays for is among the
            // properties its node tells those who bind it.
            const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
            if (!mediaClass || strcmp(mediaClass, "Stream/Output/Audio") != 0) return;
            auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(c->registry, id, type, PW_VERSION_NODE, 0));
            if (!proxy) return;
            c->nodes.push_back(std::make_unique<Node>());
            Node& node = *c->nodes.back();
            node.connection = c;
            node.id = id;
            node.proxy = proxy;
            // Static because the listener keeps a pointer to the table rather than a copy; the
            // other event tables here are static for the same reason.
            static const pw_node_events events = {PW_VERSION_NODE_EVENTS, OnNodeInfo, nullptr};
            pw_node_add_listener(reinterpret_cast<pw_node*>(proxy), &node.listener, &events, &node);
            return;
        }
        // The first profiler bound is kept. If binding fails the field stays null, so a later one
        // can still be taken.
        if (c->profiler || strcmp(type, PW_TYPE_INTERFACE_Profiler) != 0) return;
        c->profiler = static_cast<pw_proxy*>(pw_registry_bind(c->registry, id, type, PW_VERSION_PROFILER, 0));
        if (!c->profiler) return;
        static const pw_profiler_events events = {PW_VERSION_PROFILER_EVENTS, OnProfile};
        pw_profiler_add_listener(reinterpret_cast<pw_profiler*>(c->profiler), &c->profilerListener, &events,
                                 c);
    }
};

// Gives -1 while no quantum is known, which is before the first matching profile and after Stop.
int64_t PipeWireQuantum::CycleAtOrAfterUs(int64_t us) const {
    int64_t frames = quantum.load();
    int hz = rate.load();
    if (frames <= 0 || hz <= 0) return -1;
    // Cycles follow each other a quantum apart (the driver's clock runs a
    // few parts per million off the host's, which a profile twice a second
    // keeps up with).
    int64_t start = cycleStartUs.load();
    // Kept in nanoseconds, as 1024 frames at 48000 Hz last 21333333 ns and whole microseconds
    // would lose a third of one every cycle.
    int64_t periodNs = frames * 1000000000 / hz;
    int64_t sinceNs = (us - start) * 1000;
    // Rounds up to a whole cycle: 30000 us after the start, with that period, gives 2 cycles and
    // so start + 42666. A time at or before the start gives the start itself.
    int64_t cycles = sinceNs <= 0 ? 0 : (sinceNs + periodNs - 1) / periodNs;
    return start + cycles * periodNs / 1000;
}

PipeWireQuantum::~PipeWireQuantum() {
    Stop();
}

bool PipeWireQuantum::Start(const std::string& streamName) {
    if (connection) return false;
    name = streamName;
    // An empty processId is what makes Read match by name.
    processId.clear();
    return StartListening();
}

bool PipeWireQuantum::StartForThisProcess() {
    if (connection) return false;
    name.clear();
    processId = std::to_string(getpid());
    return StartListening();
}

bool PipeWireQuantum::StartListening() {
    pw_init(nullptr, nullptr);
    quantum.store(0);
    rate.store(0);
    // No driver yet, so the first matching profile counts as a change.
    driver.store(-1);
    nodeId.store(UINT32_MAX);
    targetBytes.store(-1);
    auto* c = new Connection;
    c->owner = this;
    // Set before anything can fail, so that Stop can undo a set-up that got only part of the way.
    connection = c;
    c->loop = pw_thread_loop_new("velmora-quantum", nullptr);
    if (!c->loop) {
        Stop();
        return false;
    }
    // Held until after the loop's thread is started, so no callback runs while the connection is
    // still being put together.
    pw_thread_loop_lock(c->loop);
    c->context = pw_context_new(pw_thread_loop_get_loop(c->loop), nullptr, 0);
    // The profiler's messages need its module on our side too.
    if (c->context && !pw_context_load_module(c->context, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr)) {
        // With the context null, the core and registry stay null too, and the set-up ends in the
        // failure branch below.
        pw_context_destroy(c->context);
        c->context = nullptr;
    }
    if (c->context) c->core = pw_context_connect(c->context, nullptr, 0);
    if (c->core) {
        c->registry = pw_core_get_registry(c->core, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events events = {PW_VERSION_REGISTRY_EVENTS, Connection::OnGlobal, nullptr};
        if (c->registry) pw_registry_add_listener(c->registry, &c->registryListener, &events, c);
    }
    // Success means connected and listening only; the quantum stays 0 until a profile with our
    // stream arrives.
    bool ok = c->registry && pw_thread_loop_start(c->loop) == 0;
    // Let go before Stop can run, since stopping the loop waits for its thread, which needs this
    // lock to finish.
    pw_thread_loop_unlock(c->loop);
    if (!ok) {
        TRACE("sound", "no PipeWire to ask for the quantum");
        Stop();
        return false;
    }
    TRACE("sound", "asking PipeWire for the quantum");
    return true;
}

// Does nothing when there is no connection, so the destructor may call it after an earlier Stop.
// Each part is tested for null, as a failed start leaves some unset.
void PipeWireQuantum::Stop() {
    Connection* c = connection;
    if (!c) return;
    connection = nullptr;
    // Joins the loop's thread; from here no callback can touch what is freed below.
    if (c->loop) pw_thread_loop_stop(c->loop);
    // Taken down in the reverse of the order they were made: proxies before the core they belong
    // to, then the context, then the loop it runs on.
    if (c->profiler) pw_proxy_destroy(c->profiler);
    for (auto& node : c->nodes) pw_proxy_destroy(node->proxy);
    if (c->registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c->registry));
    if (c->core) pw_core_disconnect(c->core);
    if (c->context) pw_context_destroy(c->context);
    if (c->loop) pw_thread_loop_destroy(c->loop);
    delete c;
    quantum.store(0);
}

}  // namespace host
