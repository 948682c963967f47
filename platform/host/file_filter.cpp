// Pattern matching for the dialogs' filters: see file_filter.h.
#include "host/file_filter.h"

#include <fnmatch.h>

namespace host {

bool FileFilterMatches(const std::string& patterns, const std::string& fileName) {
    size_t pos = 0;
    while (pos <= patterns.size()) {
        size_t end = patterns.find(';', pos);
        if (end == std::string::npos) end = patterns.size();
        std::string pattern = patterns.substr(pos, end - pos);
        size_t first = pattern.find_first_not_of(' ');
        pattern = first == std::string::npos ? "" : pattern.substr(first);
        while (!pattern.empty() && pattern.back() == ' ') pattern.pop_back();
        // "*.*" names every file, with or without an extension, as on the platform.
        if (pattern == "*.*" || pattern == "*") return true;
        if (!pattern.empty() && fnmatch(pattern.c_str(), fileName.c_str(), FNM_CASEFOLD) == 0) return true;
        pos = end + 1;
    }
    return false;
}

}  // namespace host
