// Debug channels of the layer, one per API area, off by default and switched
// on by VELMORA_DEBUG=avifile,dsound,... (or "all"). Lines go to standard
// error with the host time and the thread: "[1234 ms timer] dsound: ...".
#pragma once

namespace support {

void TraceConfigure(const char* setting);
bool TraceEnabled(const char* channel);
void TracePrint(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace support

#define TRACE(channel, ...)                                                                \
    do {                                                                                   \
        if (::support::TraceEnabled(channel)) ::support::TracePrint(channel, __VA_ARGS__); \
    } while (0)
// A warning is printed on the channel just before an error return.
#define WARN(channel, ...) TRACE(channel, __VA_ARGS__)
