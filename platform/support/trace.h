// Debug channels of the layer, one per API area, off by default and switched
// on by VELMORA_DEBUG=avifile,dsound,... (or "all"). Lines go to standard
// error with the host time and the thread: "[1234 ms timer] dsound: ...".
#pragma once

#include <stdint.h>

namespace support {

void TraceConfigure(const char* setting);
// Where a line's host time and thread name come from: the host's clock,
// which sits above this file and hands them down when the platform starts.
// Until then lines say 0 ms on "main".
void TraceSetStamp(int64_t (*nowMs)(), const char* (*threadName)());
bool TraceEnabled(const char* channel);
void TracePrint(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace support

#define TRACE(channel, ...)                                                                \
    do {                                                                                   \
        if (::support::TraceEnabled(channel)) ::support::TracePrint(channel, __VA_ARGS__); \
    } while (0)
// A warning is printed on the channel just before an error return.
#define WARN(channel, ...) TRACE(channel, __VA_ARGS__)
