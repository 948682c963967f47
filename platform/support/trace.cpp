// Debug channels: see trace.h.
#include "support/trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <set>
#include <string>

namespace support {
namespace {
// Keeps the set of enabled debug channels and prints their lines to standard error. TraceConfigure
// replaces the set from a comma-separated setting and TraceEnabled answers from it; TracePrint
// does not ask, so callers test first, as the TRACE macro does. The mutex covers printing alone,
// not the channel set or the stamp functions.
std::set<std::string> channels;
bool all = false;
std::mutex printing;

int64_t NoTime() {
    return 0;
}
const char* MainThread() {
    return "main";
}
int64_t (*stampTime)() = NoTime;
const char* (*stampThread)() = MainThread;
}  // namespace

void TraceSetStamp(int64_t (*nowMs)(), const char* (*threadName)()) {
    stampTime = nowMs ? nowMs : NoTime;
    stampThread = threadName ? threadName : MainThread;
}

void TraceConfigure(const char* setting) {
    channels.clear();
    all = false;
    if (!setting) return;
    std::string s = setting;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t end = s.find(',', pos);
        if (end == std::string::npos) end = s.size();
        std::string name = s.substr(pos, end - pos);
        if (name == "all") all = true;
        if (!name.empty()) channels.insert(name);
        pos = end + 1;
    }
}

bool TraceEnabled(const char* channel) {
    return all || (!channels.empty() && channels.count(channel));
}

void TracePrint(const char* channel, const char* format, ...) {
    // Held over all the writes of a line, so that lines from two threads do not mix.
    std::lock_guard<std::mutex> guard(printing);
    fprintf(stderr, "[%lld ms %s] %s: ", (long long)stampTime(), stampThread(), channel);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

}  // namespace support
