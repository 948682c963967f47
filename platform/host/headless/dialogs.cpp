// The headless host's dialogs. A message box is one line on standard error,
// "[caption] text", and closes at once with its default button (at a
// terminal it waits for Enter). The open-file dialog reads one line from
// standard input, the chosen path; an empty line or the end of input cancels.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>
#include <windows.h>

#include <mutex>

#include "host/headless/headless_host.h"
#include "support/trace.h"

namespace host {
namespace {

std::mutex stderrLock;

std::string OneLine(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

class HeadlessDialogs : public HostDialogs {
public:
    int MessageBox(const std::string& text, const std::string& caption, unsigned style) override {
        bool terminal = isatty(STDIN_FILENO);
        {
            std::lock_guard<std::mutex> guard(stderrLock);
            fprintf(stderr, "[%s] %s%s\n", OneLine(caption).c_str(), OneLine(text).c_str(),
                    terminal ? "  (Enter)" : "");
            fflush(stderr);
        }
        if (terminal) {
            std::string ignored;
            ReadStandardInputLine(&ignored);
        }
        return DefaultBoxButton(style);
    }

    DialogResult OpenFile(const OpenFileRequest& request, std::string* path) override {
        if (isatty(STDIN_FILENO)) {
            std::string filters;
            for (const FileFilter& f : request.filters)
                filters += (filters.empty() ? "" : ", ") + f.name + ": " + f.pattern;
            std::lock_guard<std::mutex> guard(stderrLock);
            fprintf(stderr, "Open file%s%s%s (empty line cancels): ", filters.empty() ? "" : " [",
                    filters.c_str(), filters.empty() ? "" : "]");
            fflush(stderr);
        }
        std::string line;
        if (!ReadStandardInputLine(&line) || line.empty()) {
            TRACE("host", "headless dialog cancelled");
            return DialogResult::cancelled;
        }
        *path = line;
        TRACE("host", "headless dialog: \"%s\"", line.c_str());
        return DialogResult::chosen;
    }
};

}  // namespace

bool ReadStandardInputLine(std::string* line) {
    line->clear();
    bool any = false;
    for (;;) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return any;  // the end of input ends the last line too
        any = true;
        if (c == '\n') break;
        *line += c;
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

int DefaultBoxButton(unsigned style) {
    switch (style & MB_TYPEMASK) {
        case MB_ABORTRETRYIGNORE:
            return IDABORT;
        case MB_YESNOCANCEL:
        case MB_YESNO:
            return IDYES;
        case MB_RETRYCANCEL:
            return IDRETRY;
        default:
            return IDOK;
    }
}

HostDialogs* CreateHeadlessDialogs(const HostOptions& options) {
    return new HeadlessDialogs;
}

}  // namespace host
