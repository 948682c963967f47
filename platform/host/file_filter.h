// The open-file dialog's patterns, matched as the platform matches them:
// "*" and "?" wildcards, case-insensitive, several patterns joined by ';'.
#pragma once

#include <string>

namespace host {

bool FileFilterMatches(const std::string& patterns, const std::string& fileName);

}  // namespace host
