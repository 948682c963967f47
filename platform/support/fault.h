// Fault injection for the layer's calls (VELMORA_FAIL=CALL[:CODE][@N],...).
// Each API area registers the calls it can fail, with the code each fails with
// by default; PlatformStart parses the setting, and an unknown name is an error.
// The entry point of a failable call asks FaultCheck first and returns the
// code it gives when that is not 0.
#pragma once

#include <windows.h>

#include <string>

namespace support {

struct FaultCall {
    const char* name;  // as the setting names it, e.g. "IDirectSoundBuffer::Lock"
    LONG defaultCode;  // the result the call returns when no code is given
};

void FaultRegister(const FaultCall* calls, size_t count);
template <size_t N>
void FaultRegister(const FaultCall (&calls)[N]) {
    FaultRegister(calls, N);
}

// Registers an area's calls from a static object in the file that defines
// them, so that whatever links the calls also knows their names.
struct FaultRegistration {
    template <size_t N>
    explicit FaultRegistration(const FaultCall (&calls)[N]) {
        FaultRegister(calls, N);
    }
};

// Parses the setting against the registered calls. False, with a message in
// *error, when it names an unknown call or is malformed.
bool FaultConfigure(const std::string& setting, std::string* error);

// Counts one call of `name`; returns the code it must fail with this time, or
// 0 when it goes on as usual.
LONG FaultCheck(const char* name);

}  // namespace support
