// The open-file dialog's helpers, shared with its tests.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "host/dialogs.h"

namespace comdlg {

// Splits a filter list ("name\0pattern\0...\0\0") into its entries. A name
// without a pattern ends the list.
std::vector<host::FileFilter> ParseFilterList(LPCSTR list);

// The path made absolute against the current directory, with "." and ".."
// and repeated separators removed; the file need not exist.
std::string AbsolutePath(const std::string& path);

}  // namespace comdlg
