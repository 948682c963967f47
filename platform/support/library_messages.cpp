// The one log callback of libavcodec for the whole layer (see
// library_messages.h).
#include "support/library_messages.h"

#include <stdarg.h>
#include <string.h>

#include <mutex>

#include "support/trace.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace support {
namespace {

// Messages above this level (information, verbose, debug) are not traced.
constexpr int kLowestTraced = AV_LOG_WARNING;

// The channel of a message's origin: a sound decoder's context belongs to
// the audio compression manager, the rest to the video one.
const char* ChannelOf(void* object) {
    const AVClass* cls = object ? *static_cast<const AVClass**>(object) : nullptr;
    bool audio = cls && strcmp(cls->class_name, "AVCodecContext") == 0 &&
                 static_cast<const AVCodecContext*>(object)->codec_type == AVMEDIA_TYPE_AUDIO;
    return audio ? "acm" : "vcm";
}

void Message(void* object, int level, const char* format, va_list args) {
    const char* channel = ChannelOf(object);
    if (level > kLowestTraced || !TraceEnabled(channel)) return;
    char line[512];
    int prefix = 1;
    av_log_format_line(object, level, format, args, line, sizeof line, &prefix);
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') line[n - 1] = 0;
    TracePrint(channel, "libavcodec: %s", line);
}

}  // namespace

void RouteLibraryMessages() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(Message); });
}

}  // namespace support
