// Scripted keys (VELMORA_KEYS=esc@1500,f12@3000,close@4000), shared by both
// hosts: each entry presses a key, or closes the window ("close"), at that
// many milliseconds of host time after the main window is first shown.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host/input.h"

namespace host {

struct ScriptedKey {
    HostInputEvent event;
    int64_t atMs;  // after the window is shown
};

// Parses the setting, sorted by time (entries at the same time keep their
// order). False with a message on an unknown key name or a bad time.
bool ParseKeyScript(const std::string& setting, std::vector<ScriptedKey>* keys, std::string* error);

// The virtual-key code of a key name ("esc", "f12", "a", "7", "space", ...),
// or 0 when the name is unknown.
uint32_t VirtualKeyFromName(const std::string& name);

// Feeds a parsed script in time order: Due hands out what is due at `nowUs`
// given the time the window was shown.
class KeyScript {
public:
    explicit KeyScript(std::vector<ScriptedKey> keys) : keys_(std::move(keys)) {}
    bool Exhausted() const { return next_ >= keys_.size(); }
    // Host time of the next key in microseconds, or kClockForever.
    int64_t NextDueUs(int64_t shownAtUs) const;
    bool TakeDue(int64_t shownAtUs, int64_t nowUs, HostInputEvent* event);

private:
    std::vector<ScriptedKey> keys_;
    size_t next_ = 0;
};

}  // namespace host
