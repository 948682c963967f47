// Host dialogs: modal message boxes (from any thread; each returns when the
// user closes it) and the open-file dialog (window thread).
#pragma once

#include <string>
#include <vector>

namespace host {

struct FileFilter {
    std::string name;     // "Video (*.avi)"
    std::string pattern;  // "*.AVI"; ';' separates several; matched case-insensitively
};

struct OpenFileRequest {
    std::vector<FileFilter> filters;
    int filterIndex = 1;  // 1-based, as the platform counts
    std::string initialPath;
    bool pathMustExist = false;
    bool fileMustExist = false;
};

enum class DialogResult { chosen, cancelled };

class HostDialogs {
public:
    virtual ~HostDialogs() = default;
    // style is the platform's MB_* value; returns the platform's ID* value.
    virtual int MessageBox(const std::string& text, const std::string& caption, unsigned style) = 0;
    virtual DialogResult OpenFile(const OpenFileRequest& request, std::string* path) = 0;
};

}  // namespace host
