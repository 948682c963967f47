// Message boxes: shown by the host's dialogs from any thread, each one also
// recorded as a line of DIR/boxes.tsv when VELMORA_CAPTURE=DIR is set.
//
// boxes.tsv: one line per box, in the order the boxes were shown, fields
// separated by tabs: host time in ms when the box appeared, the calling
// thread's name, the owner ("none", "desktop", "main" or a handle), the style
// as 0x%08x, the caption and the text. Tabs, line breaks and backslashes in
// the caption and the text are written as \t, \n, \r and \\.
#include <windows.h>
#include <stdio.h>
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "host/clock.h"
#include "host/host.h"
#include "support/fault.h"
#include "support/trace.h"
#include "user/user.h"
#include "user/user_private.h"

namespace user {
namespace {

const support::FaultCall kFaultCalls[] = {
    {"MessageBoxA", ERROR_NOT_ENOUGH_MEMORY},
};
const support::FaultRegistration faults(kFaultCalls);

// The platform's caption when none is given.
const char kDefaultCaption[] = "Error";

std::mutex captureLock;
std::string capturePath;

std::string Escape(const char* text) {
    std::string out;
    for (const char* p = text; *p; p++) {
        switch (*p) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                out += *p;
        }
    }
    return out;
}

void CaptureBox(HWND owner, const char* text, const char* caption, UINT style) {
    std::lock_guard<std::mutex> guard(captureLock);
    if (capturePath.empty()) return;
    FILE* file = fopen(capturePath.c_str(), "a");
    if (!file) {
        WARN("user", "boxes.tsv: can't append to %s", capturePath.c_str());
        return;
    }
    fprintf(file, "%lld\t%s\t%s\t0x%08x\t%s\t%s\n", (long long)host::ClockNowMs(), host::ClockThreadName(),
            OwnerName(owner).c_str(), style, Escape(caption).c_str(), Escape(text).c_str());
    fclose(file);
}

// Once the host is open: starts DIR/boxes.tsv when VELMORA_CAPTURE names a
// directory (empty until the first box).
void StartBoxCapture(const host::HostOptions& options) {
    std::lock_guard<std::mutex> guard(captureLock);
    capturePath.clear();
    if (options.captureDir.empty()) return;
    mkdir(options.captureDir.c_str(), 0755);
    std::string path = options.captureDir + "/boxes.tsv";
    FILE* file = fopen(path.c_str(), "w");
    if (!file) {
        fprintf(stderr, "velmora: can't write %s\n", path.c_str());
        return;
    }
    fclose(file);
    capturePath = path;
}
const host::AtPlatformStart boxCaptureStart(StartBoxCapture);

}  // namespace

}  // namespace user

extern "C" int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
    TRACE("user", "MessageBoxA(%p, \"%s\", \"%s\", 0x%x)", (void*)owner, text ? text : "",
          caption ? caption : "", style);
    if (LONG code = support::FaultCheck("MessageBoxA")) {
        WARN("user", "MessageBoxA: injected failure %ld", (long)code);
        SetLastError((DWORD)code);
        return 0;
    }
    if (owner && !IsWindow(owner)) {
        WARN("user", "MessageBoxA: no owner window %p", (void*)owner);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (!text) text = "";
    if (!caption) caption = user::kDefaultCaption;
    user::CaptureBox(owner, text, caption, style);
    int result = host::CurrentHost().dialogs->MessageBox(text, caption, style);
    TRACE("user", "MessageBoxA: closed with %d", result);
    return result;
}
