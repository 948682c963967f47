// Our own declarations of the subset of the Win32 base API (types, USER, GDI,
// kernel) that the player calls. Names, values and record layouts follow the
// platform; everything else of the real header is left out on purpose.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define WINAPI
#define CALLBACK
#define APIENTRY
#define STDMETHODCALLTYPE

#ifndef NULL
#define NULL 0
#endif
#define TRUE 1
#define FALSE 0

// ---- Base types: 32-bit where the platform's are 32-bit, pointer-sized where
// the platform's are pointer-sized.
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
// Fixed at 32 bits because a C long has 64 on many 64-bit systems. The record layouts and the sign
// tests on HRESULT depend on this width.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int32_t BOOL;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
// Pointer-sized despite the DWORD in its name, so callback and message parameters can carry an
// address without losing its upper half.
typedef uintptr_t DWORD_PTR;
typedef LONG HRESULT;
typedef LONG SCODE;
typedef WORD ATOM;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef WORD* LPWORD;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef LONG* LPLONG;
typedef BOOL* LPBOOL;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;

typedef void* HANDLE;
struct HWND__;
// Pointing to a distinct incomplete struct lets the compiler reject, say, a menu passed as a
// window. HANDLE and HGDIOBJ are plain void pointers and get no such check.
typedef HWND__* HWND;
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
struct HICON__;
typedef HICON__* HICON;
typedef HICON HCURSOR;
struct HBRUSH__;
typedef HBRUSH__* HBRUSH;
struct HMENU__;
typedef HMENU__* HMENU;
typedef void* HGDIOBJ;

// `a` is the low byte: MAKEWORD(0x34, 0x12) is 0x1234. Both arguments are cut to eight bits first.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | ((WORD)((BYTE)(b))) << 8))
#define MAKELONG(a, b) ((LONG)(((WORD)(a)) | ((DWORD)((WORD)(b))) << 16))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
// The mask follows the shift because the value may be 64 bits wide; bits 32 and up are dropped.
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))

// ---- Result codes
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
// Severity goes to bit 31, the facility to bit 16 and up, the code to the bottom. Severity 1,
// facility 7 and code 87 give 0x80070057, the value of E_INVALIDARG. The final cast to 32 bits is
// what turns bit 31 into the sign.
#define MAKE_HRESULT(sev, fac, code) \
    ((HRESULT)(((unsigned long)(sev) << 31) | ((unsigned long)(fac) << 16) | ((unsigned long)(code))))
#define MAKE_SCODE(sev, fac, code) MAKE_HRESULT(sev, fac, code)
// Only the sign counts, so S_FALSE passes as a success; compare with S_OK where the difference
// matters.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
// Without the cast the constant is a positive number where long has 64 bits, and it would never
// equal the negative HRESULT holding the same bits.
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)

// ---- COM basics
struct GUID {
    // The four fields fill 16 bytes without padding (4+2+2+8), so two GUIDs can be compared as raw
    // memory.
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
typedef const IID& REFIID;

struct IUnknown {
    // The order of these three methods fixes the first slots of the virtual table, and derived
    // interfaces add theirs after them. Don't reorder them or insert another virtual method.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    // Being protected, the destructor stops `delete` through an interface pointer; an object's
    // life ends through Release. It is not virtual, since that would add entries to the virtual
    // table.
    ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

// ---- Geometry
struct RECT {
    LONG left;
    LONG top;
    // The right and bottom edges lie just outside the rectangle, so the width is right - left:
    // from 0 to 800 is 800 pixels.
    LONG right;
    LONG bottom;
};
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;
struct POINT {
    LONG x;
    LONG y;
};

// ---- GDI records
struct RGBQUAD {
    // Blue comes first here but red comes first in PALETTEENTRY, so copy colours between the two
    // field by field; a block copy swaps red and blue.
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};
struct BITMAPINFOHEADER {
    // Holds the header's size, 40 bytes for this record, and tells a reader which layout follows.
    DWORD biSize;
    LONG biWidth;
    // A positive height means the rows are stored bottom up, a negative one top down, so take the
    // absolute value before computing sizes.
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    // Zero stands for the full table at indexed depths: 256 entries at 8 bits per pixel.
    DWORD biClrUsed;
    DWORD biClrImportant;
};
typedef BITMAPINFOHEADER* LPBITMAPINFOHEADER;
typedef BITMAPINFOHEADER* PBITMAPINFOHEADER;
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    // Declared with one entry, but the table runs on past the record. A 256-colour image needs 40
    // + 256 * 4 = 1064 bytes, so sizeof(BITMAPINFO) is too small to allocate.
    RGBQUAD bmiColors[1];
};
typedef BITMAPINFO* LPBITMAPINFO;
#define BI_RGB 0L
#define BI_RLE8 1L
#define BI_RLE4 2L
#define BI_BITFIELDS 3L

struct PALETTEENTRY {
    BYTE peRed;
    BYTE peGreen;
    BYTE peBlue;
    BYTE peFlags;
};
typedef PALETTEENTRY* LPPALETTEENTRY;

#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
extern "C" HGDIOBJ WINAPI GetStockObject(int object);

// ---- Kernel
struct OSVERSIONINFOA {
    // Set this to sizeof(OSVERSIONINFOA), 148 bytes, before calling GetVersionExA, which refuses
    // any other size with ERROR_INSUFFICIENT_BUFFER.
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};
typedef OSVERSIONINFOA* LPOSVERSIONINFOA;
#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

// The lock's storage belongs to the kernel layer; the program only declares
// one and hands its address to the functions below.
struct CRITICAL_SECTION {
    // Points to a heap-allocated host::ClockMutex that InitializeCriticalSection creates and
    // DeleteCriticalSection frees. Null marks a lock that is not initialised, on which entering,
    // leaving or deleting aborts the process. Don't copy the record, as both copies would refer to
    // one mutex.
    void* LockImplementation;
    LONG LockCount;
    // Changed only while the mutex is held. The owner is cleared when this returns to zero, so
    // each enter needs its own leave.
    LONG RecursionCount;
    // Holds the address of a thread-local byte, not a real handle. It is read and written
    // atomically because a thread that doesn't hold the lock may check it.
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

extern "C" {
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info);
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lock);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lock);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lock);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lock);
void WINAPI Sleep(DWORD milliseconds);
// The millisecond count wraps after about 49.7 days. Subtract two readings as DWORD and the span
// stays right: 5 - 0xFFFFFFFB is 10.
DWORD WINAPI GetTickCount(void);
LONG WINAPI InterlockedExchange(LONG volatile* target, LONG value);
// Returns the value found in `target`; the exchange took place exactly when that equals
// `comparand`.
LONG WINAPI InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand);
LONG WINAPI InterlockedIncrement(LONG volatile* target);
// Returns the new value, unlike InterlockedExchange, which returns the old one. Of several threads
// counting down, just the one that receives 0 was last.
LONG WINAPI InterlockedDecrement(LONG volatile* target);
// The value is kept per thread, and success doesn't reset it in GetVersionExA or GetModuleHandleA,
// so read it only after a call has reported failure.
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD error);
// A null name gives the program's own module. Any other name returns null and sets
// ERROR_MOD_NOT_FOUND.
HMODULE WINAPI GetModuleHandleA(LPCSTR name);
}

#define INFINITE 0xFFFFFFFF  // Sleep: wait for ever

#define ERROR_SUCCESS 0L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_INVALID_MENU_HANDLE 1401L

// ---- USER: windows, messages, boxes
typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};
typedef WNDCLASSA* LPWNDCLASSA;

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG* LPMSG;

// Carries a 16-bit number in a pointer's place, so the result must not be read as a string.
// IS_INTRESOURCE tells the two apart: nothing is set above bit 15.
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define IS_INTRESOURCE(p) ((((ULONG_PTR)(p)) >> 16) == 0)
#define IDI_APPLICATION MAKEINTRESOURCEA(32512)
#define IDC_ARROW MAKEINTRESOURCEA(32512)

#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002

#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_VISIBLE 0x10000000L
#define WS_CAPTION 0x00C00000L
#define CW_USEDEFAULT ((int)0x80000000)

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWDEFAULT 10

#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_SHOWWINDOW 0x0018
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSKEYUP 0x0105
#define WM_TIMER 0x0113
#define WM_USER 0x0400

#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_PAUSE 0x13
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_INSERT 0x2D
#define VK_DELETE 0x2E
#define VK_F1 0x70
#define VK_F2 0x71
#define VK_F3 0x72
#define VK_F4 0x73
#define VK_F5 0x74
#define VK_F6 0x75
#define VK_F7 0x76
#define VK_F8 0x77
#define VK_F9 0x78
#define VK_F10 0x79
#define VK_F11 0x7A
#define VK_F12 0x7B

#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_ABORTRETRYIGNORE 0x00000002L
#define MB_YESNOCANCEL 0x00000003L
#define MB_YESNO 0x00000004L
#define MB_RETRYCANCEL 0x00000005L
// The icon values are choices, not independent bits: 0x30 is the warning, although it equals 0x10
// | 0x20. Mask a style with MB_ICONMASK and compare the whole result.
#define MB_ICONHAND 0x00000010L
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020L
#define MB_ICONEXCLAMATION 0x00000030L
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040L
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONMASK 0x000000F0L
#define MB_TYPEMASK 0x0000000FL
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
// The GWLP indexes name pointer-sized values, so read them with GetWindowLongPtrA; GetWindowLongA
// returns 32 bits and would cut an address short.
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_ID (-12)

#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001

// What WM_NCCREATE and WM_CREATE carry in lParam.
struct CREATESTRUCTA {
    // Receives the last argument of CreateWindowExA, which lets a window procedure pick up its
    // object during creation.
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    // Height precedes width and y precedes x, the reverse of CreateWindowExA's arguments; set
    // these by name.
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
};
typedef CREATESTRUCTA* LPCREATESTRUCTA;

extern "C" {
ATOM WINAPI RegisterClassA(const WNDCLASSA* windowClass);
HICON WINAPI LoadIconA(HINSTANCE instance, LPCSTR name);
HCURSOR WINAPI LoadCursorA(HINSTANCE instance, LPCSTR name);
int WINAPI GetSystemMetrics(int index);
HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                            int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
BOOL WINAPI ShowWindow(HWND window, int showCommand);
BOOL WINAPI UpdateWindow(HWND window);
BOOL WINAPI DestroyWindow(HWND window);
BOOL WINAPI IsWindow(HWND window);
// Returns 0 for WM_QUIT and can return -1 on an error, so a loop should continue on a result above
// zero, not merely a nonzero one.
BOOL WINAPI GetMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax);
BOOL WINAPI TranslateMessage(const MSG* message);
LRESULT WINAPI DispatchMessageA(const MSG* message);
LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Waits for the window procedure's result, whereas PostMessageA queues the message and returns at
// once.
LRESULT WINAPI SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void WINAPI PostQuitMessage(int exitCode);
HWND WINAPI GetDesktopWindow(void);
int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style);
// The attribute has the compiler check the arguments from the third on against `format`. No buffer
// size is passed, so the caller must provide enough room.
int __attribute__((format(printf, 2, 3))) wsprintfA(LPSTR buffer, LPCSTR format, ...);
BOOL WINAPI PeekMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE instance);
BOOL WINAPI GetClassInfoA(HINSTANCE instance, LPCSTR className, LPWNDCLASSA windowClass);
int WINAPI GetClassNameA(HWND window, LPSTR className, int maxCount);
LONG WINAPI GetWindowLongA(HWND window, int index);
LONG_PTR WINAPI GetWindowLongPtrA(HWND window, int index);
BOOL WINAPI GetWindowRect(HWND window, LPRECT rect);
int WINAPI GetWindowTextA(HWND window, LPSTR text, int maxCount);
BOOL WINAPI IsWindowVisible(HWND window);
HMENU WINAPI GetMenu(HWND window);
}

// The program's entry point; the layer's start-up code calls it.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand);
