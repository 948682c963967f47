// The system version query, the program's module handle and the calling
// thread's last-error value.
#include <windows.h>
#include <string.h>

#include "host/host.h"
#include "support/fault.h"
#include "support/trace.h"

namespace {

const support::FaultCall kFaultCalls[] = {
    {"GetVersionExA", ERROR_INVALID_PARAMETER},
};
const support::FaultRegistration faults(kFaultCalls);

// The program's own module: the start-up code hands the same value to WinMain.
HMODULE const kProgramModule = reinterpret_cast<HMODULE>(0x400000);

thread_local DWORD lastError = ERROR_SUCCESS;

struct KnownVersion {
    DWORD major, minor;
    DWORD build;
    DWORD platformId;
};

// Build numbers and platform families of the releases a user is likely to
// name in VELMORA_WINVER; any other pair reports build 0.
const KnownVersion kKnownVersions[] = {
    {4, 0, 950, VER_PLATFORM_WIN32_WINDOWS},   {4, 10, 1998, VER_PLATFORM_WIN32_WINDOWS},
    {4, 90, 3000, VER_PLATFORM_WIN32_WINDOWS}, {5, 0, 2195, VER_PLATFORM_WIN32_NT},
    {5, 1, 2600, VER_PLATFORM_WIN32_NT},       {5, 2, 3790, VER_PLATFORM_WIN32_NT},
    {6, 0, 6002, VER_PLATFORM_WIN32_NT},       {6, 1, 7601, VER_PLATFORM_WIN32_NT},
    {6, 2, 9200, VER_PLATFORM_WIN32_NT},       {10, 0, 19045, VER_PLATFORM_WIN32_NT},
};

}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void) {
    return lastError;
}

void WINAPI SetLastError(DWORD error) {
    lastError = error;
}

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) {
    TRACE("kernel", "GetVersionExA(%p)", (void*)info);
    if (LONG code = support::FaultCheck("GetVersionExA")) {
        WARN("kernel", "GetVersionExA: injected failure %ld", (long)code);
        SetLastError((DWORD)code);
        return FALSE;
    }
    if (!info) {
        WARN("kernel", "GetVersionExA: no record");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The size field is the record's version; only the basic record is known.
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        WARN("kernel", "GetVersionExA: record size %lu, expected %zu",
             (unsigned long)info->dwOSVersionInfoSize, sizeof(OSVERSIONINFOA));
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const host::HostOptions& options = host::CurrentOptions();
    info->dwMajorVersion = options.winverMajor;
    info->dwMinorVersion = options.winverMinor;
    info->dwBuildNumber = 0;
    info->dwPlatformId = options.winverMajor >= 5 ? VER_PLATFORM_WIN32_NT : VER_PLATFORM_WIN32_WINDOWS;
    for (const KnownVersion& known : kKnownVersions) {
        if (known.major == options.winverMajor && known.minor == options.winverMinor) {
            info->dwBuildNumber = known.build;
            info->dwPlatformId = known.platformId;
        }
    }
    memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    TRACE("kernel", "GetVersionExA: %lu.%lu build %lu", (unsigned long)info->dwMajorVersion,
          (unsigned long)info->dwMinorVersion, (unsigned long)info->dwBuildNumber);
    return TRUE;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
    TRACE("kernel", "GetModuleHandleA(%s)", name ? name : "(null)");
    if (!name) return kProgramModule;
    WARN("kernel", "GetModuleHandleA: no module \"%s\"", name);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

}  // extern "C"
