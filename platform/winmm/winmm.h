// What the multimedia timer tells the rest of the layer.
#pragma once

namespace winmm {

// True while any timer made by timeSetEvent is alive (not yet killed, and for
// a one-shot timer, not yet fired). Any thread.
bool TimerAlive();

}  // namespace winmm
