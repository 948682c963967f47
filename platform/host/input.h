// Host input: keys and the desktop's close request, delivered to the window
// thread's message loop. Contract: Wait and Poll run on the window thread
// only; Wake may be called from any thread.
#pragma once

#include <stdint.h>

#include "host/clock.h"

namespace host {

struct HostInputEvent {
    enum Kind { key_down, close } kind;
    uint32_t virtualKey;  // Windows virtual-key code for key_down
};

class HostInput {
public:
    virtual ~HostInput() = default;
    // Blocks until input may be waiting, `wake` is set or the deadline passes.
    virtual void Wait(ClockEvent& wake, int64_t deadlineUs) = 0;
    // Takes the next input event; false when there is none.
    virtual bool Poll(HostInputEvent* event) = 0;
    // Makes a Wait in progress return soon (a message was posted).
    virtual void Wake() = 0;
};

}  // namespace host
