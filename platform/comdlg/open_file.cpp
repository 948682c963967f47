// GetOpenFileNameA: validates the request, asks the host's dialog for a path,
// checks it against the request's flags as the platform's dialog does (a path
// or file that must exist but doesn't shows a box and asks again), and copies
// the result into the caller's buffer when it fits.
#include <commdlg.h>
#include <windows.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "comdlg/comdlg_private.h"
#include "host/host.h"
#include "support/fault.h"
#include "support/trace.h"

namespace comdlg {
namespace {

// Serves an open-file request in stages: the record is checked, translated into the host's
// request, and put to the host's dialog until the answer passes the checks or the user cancels.
// The caller's buffers are written only after that. Failures pass through Fail, which leaves a
// code for CommDlgExtendedError; a cancel leaves 0, which is how a caller tells it from an error.
const support::FaultCall kFaultCalls[] = {
    {"GetOpenFileNameA", CDERR_DIALOGFAILURE},
};
const support::FaultRegistration faults(kFaultCalls);

// The dialog's own caption when the request gives no title.
const char kDefaultTitle[] = "Open";

// One per thread, so a failure on one thread doesn't replace the code another is about to read.
thread_local DWORD extendedError = 0;

bool IsDirectory(const std::string& path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// Whatever exists and isn't a directory passes, a device or pipe included. stat follows symbolic
// links, so a link to nothing counts as missing.
bool IsFile(const std::string& path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0 && !S_ISDIR(s.st_mode);
}

// "/a/b.txt" gives "/a" and "/b.txt" gives "/", since cutting at slash 0 would leave an empty
// string.
std::string Directory(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

BOOL Fail(DWORD error) {
    extendedError = error;
    return FALSE;
}

}  // namespace

std::vector<host::FileFilter> ParseFilterList(LPCSTR list) {
    std::vector<host::FileFilter> filters;
    if (!list) return filters;
    const char* p = list;
    // Each step skips a string and its NUL: for "Text\0*.txt\0\0" p stands at 0, 5 and 11, where
    // the closing NUL ends the loop.
    while (*p) {
        host::FileFilter filter;
        filter.name = p;
        p += filter.name.size() + 1;
        // An empty pattern is also the list's closing NUL, so p must not step past it.
        if (!*p) break;
        filter.pattern = p;
        p += filter.pattern.size() + 1;
        filters.push_back(filter);
    }
    return filters;
}

// Apart from getcwd this works on the text alone, so ".." drops the name before it even where that
// name is a symbolic link. From /home/u, "../x//y/." becomes "/home/x/y".
std::string AbsolutePath(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        std::string base = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
        full = base + "/" + full;
    }
    std::vector<std::string> parts;
    size_t pos = 0;
    // After the last part pos becomes size + 1, which ends the loop. A path ending in a slash
    // gives one more pass with an empty part, which is dropped.
    while (pos <= full.size()) {
        size_t end = full.find('/', pos);
        if (end == std::string::npos) end = full.size();
        std::string part = full.substr(pos, end - pos);
        if (part == "..") {
            // At the root there is nothing to drop, so "/../a" becomes "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    std::string out;
    for (const std::string& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

}  // namespace comdlg

using namespace comdlg;

extern "C" {

// Reading doesn't clear the code; it stays until this thread's next GetOpenFileNameA.
DWORD WINAPI CommDlgExtendedError(void) {
    return extendedError;
}

// The size is accepted before other fields are read, because a record of another size may be laid
// out differently. A cancel leaves the caller's file buffer untouched.
BOOL WINAPI GetOpenFileNameA(LPOPENFILENAMEA request) {
    TRACE("comdlg", "GetOpenFileNameA(%p)", (void*)request);
    extendedError = 0;
    if (LONG code = support::FaultCheck("GetOpenFileNameA")) {
        WARN("comdlg", "GetOpenFileNameA: injected failure 0x%lx", (unsigned long)code);
        return Fail((DWORD)code);
    }
    if (!request) return Fail(CDERR_INITIALIZATION);
    // The size is the record's version: the version-4 record and today's.
    if (request->lStructSize != OPENFILENAME_SIZE_VERSION_400A &&
        request->lStructSize != sizeof(OPENFILENAMEA)) {
        WARN("comdlg", "GetOpenFileNameA: record size %lu, expected %zu or %zu",
             (unsigned long)request->lStructSize, (size_t)OPENFILENAME_SIZE_VERSION_400A,
             sizeof(OPENFILENAMEA));
        return Fail(CDERR_STRUCTSIZE);
    }
    if (!request->lpstrFile) {
        WARN("comdlg", "GetOpenFileNameA: no file buffer");
        return Fail(CDERR_INITIALIZATION);
    }
    if (request->hwndOwner && !IsWindow(request->hwndOwner)) {
        WARN("comdlg", "GetOpenFileNameA: no owner window %p", (void*)request->hwndOwner);
        return Fail(CDERR_DIALOGFAILURE);
    }

    host::OpenFileRequest ask;
    ask.filters = ParseFilterList(request->lpstrFilter);
    if (request->lpstrCustomFilter && request->lpstrCustomFilter[0]) {
        // The custom filter is an entry before the others, chosen by index 0.
        std::vector<host::FileFilter> custom = ParseFilterList(request->lpstrCustomFilter);
        // Just the first pair of the custom filter is used.
        if (!custom.empty()) ask.filters.insert(ask.filters.begin(), custom[0]);
    }
    ask.filterIndex = (int)request->nFilterIndex;
    if (request->lpstrCustomFilter && request->lpstrCustomFilter[0])
        ask.filterIndex++;  // index 0 named the custom entry, now first
    // Without a custom filter, index 0 becomes 1, and so does 5 in a list of three. An empty list
    // also ends up with 1.
    if (ask.filterIndex < 1 || ask.filterIndex > (int)ask.filters.size()) ask.filterIndex = 1;
    // The scan stops at nMaxFile, so a buffer without a terminator isn't read past its end.
    size_t given = request->nMaxFile ? strnlen(request->lpstrFile, request->nMaxFile) : 0;
    std::string initialName(request->lpstrFile, given);
    if (request->lpstrInitialDir && request->lpstrInitialDir[0])
        ask.initialPath = std::string(request->lpstrInitialDir) + "/" + initialName;
    else
        ask.initialPath = initialName;
    ask.pathMustExist = (request->Flags & OFN_PATHMUSTEXIST) != 0;
    ask.fileMustExist = (request->Flags & OFN_FILEMUSTEXIST) != 0;
    const char* title = request->lpstrTitle ? request->lpstrTitle : kDefaultTitle;
    TRACE("comdlg", "GetOpenFileNameA: %zu filters, index %d, flags 0x%lx, buffer %lu", ask.filters.size(),
          ask.filterIndex, (unsigned long)request->Flags, (unsigned long)request->nMaxFile);

    std::string path;
    for (;;) {
        if (host::CurrentHost().dialogs->OpenFile(ask, &path) == host::DialogResult::cancelled) {
            TRACE("comdlg", "GetOpenFileNameA: cancelled");
            return Fail(0);
        }
        // Made absolute before the checks, so they judge the same text that is returned, and the
        // path has a slash for the offsets below.
        path = AbsolutePath(path);
        // As the platform's dialog does, a missing path or file is told to
        // the user and the dialog asks again.
        std::string problem;
        if (ask.pathMustExist && !IsDirectory(Directory(path)))
            problem = path + "\nThe folder does not exist.\nCheck the path and try again.";
        else if (ask.fileMustExist && !IsFile(path))
            problem = path + "\nFile not found.\nCheck the file name and try again.";
        if (problem.empty()) break;
        WARN("comdlg", "GetOpenFileNameA: %s", problem.c_str());
        MessageBoxA(request->hwndOwner, problem.c_str(), title, MB_OK | MB_ICONWARNING);
    }

    // The terminator counts as well. A buffer size of 0 ends here for any path.
    if (path.size() + 1 > request->nMaxFile) {
        char text[96];
        snprintf(text, sizeof(text), "\nThe path is longer than the %lu characters the program can take.",
                 (unsigned long)request->nMaxFile);
        WARN("comdlg", "GetOpenFileNameA: %zu bytes do not fit in %lu", path.size() + 1,
             (unsigned long)request->nMaxFile);
        MessageBoxA(request->hwndOwner, (path + text).c_str(), title, MB_OK | MB_ICONWARNING);
        // The platform tells the size that is needed in the buffer's first two bytes.
        if (request->nMaxFile >= 2) {
            // A WORD holds at most 65535, so a longer path reports that number.
            WORD needed = (WORD)std::min<size_t>(path.size() + 1, 0xFFFF);
            memcpy(request->lpstrFile, &needed, sizeof(needed));
        }
        return Fail(FNERR_BUFFERTOOSMALL);
    }
    memcpy(request->lpstrFile, path.c_str(), path.size() + 1);
    size_t slash = path.rfind('/');
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    request->nFileOffset = (WORD)nameStart;
    // "/a/b.txt" has its name at 3 and its extension at 5. A dot in a folder, as in "/a.d/b", or
    // one that starts the name, as in "/a/.b", gives 0.
    request->nFileExtension = (WORD)(dot != std::string::npos && dot > nameStart ? dot + 1 : 0);
    if (request->lpstrFileTitle && request->nMaxFileTitle) {
        std::string name = path.substr(nameStart);
        // A name too long for the title buffer is cut and the call still succeeds: "readme.txt" in
        // 7 bytes becomes "readme".
        size_t n = std::min<size_t>(name.size(), request->nMaxFileTitle - 1);
        memcpy(request->lpstrFileTitle, name.data(), n);
        request->lpstrFileTitle[n] = '\0';
    }
    TRACE("comdlg", "GetOpenFileNameA: \"%s\"", path.c_str());
    return TRUE;
}

}  // extern "C"
