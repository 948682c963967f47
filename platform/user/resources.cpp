// Stock objects, icons and cursors. The system's own icons and cursors exist
// as fixed handles; a program module carries no resources, so loading an icon
// or a cursor from it finds nothing.
#include <windows.h>
#include <stdint.h>

#include "support/trace.h"

namespace {

// Stock objects are fixed handles: kStockBase + the object's number.
const uintptr_t kStockBase = 0x00800000;
// Numbers GetStockObject knows (WHITE_BRUSH .. DC_PEN); 9 is not used.
const int kLastStockObject = 19;
const int kUnusedStockObject = 9;

const uintptr_t kSystemIconBase = 0x00010000;
const uintptr_t kSystemCursorBase = 0x00020000;

// The system's predefined icons and cursors by resource number.
bool IsSystemIcon(uintptr_t id) {
    return id >= 32512 && id <= 32518;  // application, error, question, warning, information, logo, shield
}

bool IsSystemCursor(uintptr_t id) {
    return (id >= 32512 && id <= 32516) || (id >= 32640 && id <= 32651);
}

}  // namespace

extern "C" {

HGDIOBJ WINAPI GetStockObject(int object) {
    if (object < 0 || object > kLastStockObject || object == kUnusedStockObject) {
        WARN("user", "GetStockObject(%d): no such object", object);
        return nullptr;
    }
    return reinterpret_cast<HGDIOBJ>(kStockBase + (uintptr_t)object);
}

HICON WINAPI LoadIconA(HINSTANCE instance, LPCSTR name) {
    TRACE("user", "LoadIconA(%p, %p)", (void*)instance, (const void*)name);
    if (!instance && name && IS_INTRESOURCE(name) && IsSystemIcon((uintptr_t)name))
        return reinterpret_cast<HICON>(kSystemIconBase + (uintptr_t)name);
    WARN("user", "LoadIconA: no icon resource");
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HCURSOR WINAPI LoadCursorA(HINSTANCE instance, LPCSTR name) {
    TRACE("user", "LoadCursorA(%p, %p)", (void*)instance, (const void*)name);
    if (!instance && name && IS_INTRESOURCE(name) && IsSystemCursor((uintptr_t)name))
        return reinterpret_cast<HCURSOR>(kSystemCursorBase + (uintptr_t)name);
    WARN("user", "LoadCursorA: no cursor resource");
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

}  // extern "C"
