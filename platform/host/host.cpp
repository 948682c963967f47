// Host selection and the layer's start and stop.
#include "host/host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "host/keys.h"
#include "support/fault.h"
#include "support/trace.h"

namespace host {
namespace {

// Turns environment settings into a HostOptions, picks the host to run on and brackets the
// program's life with start and stop work. HostOptionsFromEnvironment fills the options;
// PlatformStart copies them into the globals here, starts the clock, creates a host and then runs
// the registered start hooks. CurrentHost and CurrentOptions read those globals, so they need a
// successful start first. PlatformStop runs the stop hooks and then stops the clock.
Host* current = nullptr;
HostOptions options;
// A namespace-scope object, unlike the list in StartHooks, so AtPlatformStop must wait until
// static initialisation is over; a start hook is late enough.
std::vector<std::function<void()>> stopHooks;

// Made on first use: registrations run during static initialisation.
std::vector<void (*)(const HostOptions&)>& StartHooks() {
    static std::vector<void (*)(const HostOptions&)> hooks;
    return hooks;
}

// An empty variable counts as unset, so the parsers below never get empty text from it.
const char* Env(const char* name) {
    const char* value = getenv(name);
    return value && *value ? value : nullptr;
}

// A number of milliseconds from `low` to `high`; false when the text is none.
bool ParseMs(const char* text, long low, long high, int* ms) {
    char* end = nullptr;
    long n = strtol(text, &end, 10);
    // end == text catches text without digits and *end catches trailing characters, so "10ms" is
    // refused. The range is checked on the long, before the cast to int.
    if (end == text || *end || n < low || n > high) return false;
    *ms = (int)n;
    return true;
}

// Splits "800x600" into 800 and 600: the first strtol stops at the separator and the second must
// use up the rest. Ranges are left to the caller, and on false *a and *b may already have changed.
bool ParsePair(const char* text, char separator, long* a, long* b) {
    char* end = nullptr;
    *a = strtol(text, &end, 10);
    if (end == text || *end != separator) return false;
    const char* second = end + 1;
    *b = strtol(second, &end, 10);
    // end != second refuses a missing second number, as in "800x".
    return end != second && *end == '\0';
}

// The file named on the command line answers the first open-file dialog at
// once, and no dialog is shown. Asked again (the answer was refused, as a
// file gone since the start would be), the dialog is cancelled: a player
// started with a file never shows one.
class GivenFileDialogs : public HostDialogs {
public:
    GivenFileDialogs(HostDialogs* hostDialogs, std::string path)
        : hostDialogs_(hostDialogs), path_(std::move(path)) {}

    int MessageBox(const std::string& text, const std::string& caption, unsigned style) override {
        return hostDialogs_->MessageBox(text, caption, style);
    }

    DialogResult OpenFile(const OpenFileRequest& request, std::string* path) override {
        if (answered_) {
            TRACE("host", "dialog asked again after the command line's file: cancelled");
            return DialogResult::cancelled;
        }
        answered_ = true;
        *path = path_;
        TRACE("host", "dialog answered by the command line: \"%s\"", path_.c_str());
        return DialogResult::chosen;
    }

private:
    HostDialogs* hostDialogs_;
    std::string path_;
    bool answered_ = false;
};

}  // namespace

// Resets *o to the defaults, then lets each variable that is set replace its field. The first bad
// value returns false with *o only partly filled.
bool HostOptionsFromEnvironment(HostOptions* o, std::string* error) {
    *o = HostOptions();
    if (const char* v = Env("VELMORA_HOST")) {
        o->host = v;
        if (o->host != "sdl" && o->host != "headless") {
            *error = "VELMORA_HOST must be sdl or headless, not \"" + o->host + "\"";
            return false;
        }
    }
    if (const char* v = Env("VELMORA_SCREEN")) {
        long w, h;
        if (!ParsePair(v, 'x', &w, &h) || w < 1 || h < 1 || w > 16384 || h > 16384) {
            *error = std::string("VELMORA_SCREEN must be WIDTHxHEIGHT, not \"") + v + "\"";
            return false;
        }
        o->screenWidth = (int)w;
        o->screenHeight = (int)h;
    }
    if (const char* v = Env("VELMORA_WINVER")) {
        long major, minor;
        if (!ParsePair(v, '.', &major, &minor) || major < 0 || minor < 0) {
            *error = std::string("VELMORA_WINVER must be MAJOR.MINOR, not \"") + v + "\"";
            return false;
        }
        o->winverMajor = (uint32_t)major;
        o->winverMinor = (uint32_t)minor;
    }
    if (const char* v = Env("VELMORA_KEYS")) {
        // Parsed only to report a bad script early; the options keep the text.
        std::vector<ScriptedKey> keys;
        if (!ParseKeyScript(v, &keys, error)) return false;
        o->keys = v;
    }
    if (const char* v = Env("VELMORA_CLOCK")) {
        if (strcmp(v, "virtual") == 0) {
            o->virtualClock = true;
        } else if (strcmp(v, "real") != 0) {
            *error = std::string("VELMORA_CLOCK must be virtual or real, not \"") + v + "\"";
            return false;
        }
    }
    if (const char* v = Env("VELMORA_PRESENT")) {
        o->present = v;
        if (o->present != "renderer" && o->present != "surface") {
            *error = "VELMORA_PRESENT must be renderer or surface, not \"" + o->present + "\"";
            return false;
        }
    }
    if (const char* v = Env("VELMORA_CAPTURE")) o->captureDir = v;
    if (const char* v = Env("VELMORA_CAPTURE_EVERY")) {
        char* end = nullptr;
        long n = strtol(v, &end, 10);
        // Text without digits leaves end at its first character, so *end alone catches it; empty
        // text can't get past Env.
        if (*end || n < 1) {
            *error = std::string("VELMORA_CAPTURE_EVERY must be a positive number, not \"") + v + "\"";
            return false;
        }
        o->captureEvery = (int)n;
    }
    if (const char* v = Env("VELMORA_FAIL")) o->fail = v;
    if (const char* v = Env("VELMORA_SOUND_PPM")) {
        char* end = nullptr;
        long n = strtol(v, &end, 10);
        if (*end || n < -100000 || n > 100000) {
            *error =
                std::string("VELMORA_SOUND_PPM must be a number of parts per million, not \"") + v + "\"";
            return false;
        }
        o->soundPpm = (int)n;
    }
    // The device's reading ahead: at most a second, the longest a sound
    // server holds, and never less than one burst.
    const struct {
        const char* name;
        long low;
        int* ms;
    } devices[] = {
        {"VELMORA_SOUND_READAHEAD", 1, &o->soundReadAheadMs},
        {"VELMORA_SOUND_BURST", 1, &o->soundBurstMs},
        {"VELMORA_SOUND_LATENCY", 0, &o->soundLatencyMs},
    };
    for (const auto& d : devices) {
        const char* v = Env(d.name);
        if (v && !ParseMs(v, d.low, 1000, d.ms)) {
            *error = std::string(d.name) + " must be a number of milliseconds up to 1000, not \"" + v + "\"";
            return false;
        }
    }
    // Checked after the loop because either value may still be a default. Both default to 10, so
    // VELMORA_SOUND_READAHEAD=5 alone fails here: the burst is still 10.
    if (o->soundBurstMs > o->soundReadAheadMs) {
        *error = "VELMORA_SOUND_BURST must be no longer than VELMORA_SOUND_READAHEAD";
        return false;
    }
    if (const char* v = Env("VELMORA_DEBUG")) o->debug = v;
    return true;
}

bool PlatformStart(const HostOptions& o, std::string* error) {
    options = o;
    support::TraceConfigure(options.debug.c_str());
    support::TraceSetStamp(ClockNowMs, ClockThreadName);
    if (!support::FaultConfigure(options.fail, error)) return false;
    std::vector<ScriptedKey> keys;
    if (!ParseKeyScript(options.keys, &keys, error)) return false;
    // Started before a host is made or a start hook runs, so that both can take times from it.
    ClockStart(options.virtualClock ? ClockKind::virtual_ : ClockKind::real);
    if (!options.captureDir.empty() && !options.virtualClock) {
        // The capture's times against the machine's clock.
        if (FILE* f = fopen((options.captureDir + "/clock.tsv").c_str(), "w")) {
            fprintf(f, "steady_us\t%lld\n", (long long)ClockStartSteadyUs());
            fclose(f);
        }
    }
    if (options.host != "headless") {
        // Asks getenv and not Env, so a display variable that is set but empty still counts as
        // named.
        bool displayNamed = getenv("DISPLAY") || getenv("WAYLAND_DISPLAY");
        // An explicit "sdl" is tried even with no display named, and its failure is an error. With
        // the setting empty, SDL is tried only when a display is named, and failure falls back to
        // the headless host.
        if (options.host == "sdl" || displayNamed) current = CreateSdlHost(options);
        if (!current && options.host == "sdl") {
            *error = "VELMORA_HOST=sdl, but no display can be opened";
            return false;
        }
        if (!current) fprintf(stderr, "velmora: no display reachable; running on the headless host\n");
    }
    if (!current) current = CreateHeadlessHost(options);
    // Wraps the dialogs of whichever host was chosen, and does so before the start hooks run, so
    // they already see the replacement.
    if (!options.openFile.empty())
        current->dialogs = new GivenFileDialogs(current->dialogs, options.openFile);
    // Hooks run in the order they registered. Static objects in different source files have no
    // fixed order between them, so a hook can't count on another having run.
    for (auto start : StartHooks()) start(options);
    TRACE("host", "host %s, %s clock", current->name, options.virtualClock ? "virtual" : "real");
    return true;
}

AtPlatformStart::AtPlatformStart(void (*start)(const HostOptions& options)) {
    StartHooks().push_back(start);
}

void AtPlatformStop(std::function<void()> hook) {
    stopHooks.push_back(std::move(hook));
}

void PlatformStop() {
    while (!stopHooks.empty()) {
        // Moved out and popped before the call, so a hook may itself call AtPlatformStop: the new
        // hook runs next, and growth of the vector doesn't touch the one running.
        std::function<void()> hook = std::move(stopHooks.back());
        stopHooks.pop_back();
        hook();
    }
    // Stopped last, so that the hooks can still read the clock.
    ClockStop();
}

Host& CurrentHost() {
    return *current;
}
const HostOptions& CurrentOptions() {
    return options;
}

}  // namespace host
