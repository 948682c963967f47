// wsprintfA: the platform's small formatter. Conversions d i u x X s c, with
// the l (32-bit long) and h size prefixes, the flags - 0 # and the width and
// precision fields; no floating point, no '*'. At most 1024 bytes are written,
// the terminating zero included; the result is the length without it.
#include <windows.h>
#include <stdarg.h>
#include <string.h>

namespace {

// The platform's limit on the output of one call, terminating zero included.
const int kOutputLimit = 1024;

struct Output {
    char* buffer;
    int length = 0;
    void Put(char c) {
        if (length < kOutputLimit - 1) buffer[length++] = c;
    }
    void Pad(char c, int count) {
        for (int i = 0; i < count; i++) Put(c);
    }
};

}  // namespace

extern "C" int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
    if (!buffer || !format) return 0;
    Output out{buffer};
    va_list args;
    va_start(args, format);
    for (const char* p = format; *p; p++) {
        if (*p != '%') {
            out.Put(*p);
            continue;
        }
        p++;
        bool left = false, zero = false, alternate = false;
        for (;; p++) {
            if (*p == '-')
                left = true;
            else if (*p == '0')
                zero = true;
            else if (*p == '#')
                alternate = true;
            else
                break;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        int precision = -1;
        if (*p == '.') {
            p++;
            precision = 0;
            while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
        }
        bool isLong = false;
        if (*p == 'l') {
            isLong = true;
            p++;
        } else if (*p == 'h') {
            p++;
        }
        char conversion = *p;
        if (!conversion) break;

        // Text of the field before padding.
        char digits[32];
        const char* text = digits;
        int textLength = 0;
        const char* prefix = "";
        switch (conversion) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X': {
                // A long is 32 bits on the platform; read what the caller passed
                // and keep its low 32 bits.
                uint32_t bits = isLong ? (uint32_t)va_arg(args, long) : (uint32_t)va_arg(args, int);
                bool negative = false;
                uint32_t magnitude = bits;
                unsigned base = 10;
                if (conversion == 'd' || conversion == 'i') {
                    int32_t value = (int32_t)bits;
                    negative = value < 0;
                    magnitude = negative ? 0u - bits : bits;
                } else if (conversion != 'u') {
                    base = 16;
                    if (alternate && bits) prefix = conversion == 'x' ? "0x" : "0X";
                }
                const char* set = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
                char reversed[16];
                int n = 0;
                do {
                    reversed[n++] = set[magnitude % base];
                    magnitude /= base;
                } while (magnitude);
                if (precision == 0 && bits == 0) n = 0;
                int minimum = precision > n ? precision : n;
                if (negative) digits[textLength++] = '-';
                for (int i = n; i < minimum; i++) digits[textLength++] = '0';
                while (n) digits[textLength++] = reversed[--n];
                // Zero padding goes between the sign and the digits.
                int prefixLength = (int)strlen(prefix);
                int fill = width - textLength - prefixLength;
                if (!left && zero && precision < 0 && fill > 0) {
                    int signLength = negative ? 1 : 0;
                    for (int i = 0; i < signLength; i++) out.Put(digits[i]);
                    for (const char* x = prefix; *x; x++) out.Put(*x);
                    out.Pad('0', fill);
                    for (int i = signLength; i < textLength; i++) out.Put(digits[i]);
                    continue;
                }
                break;
            }
            case 's': {
                const char* s = va_arg(args, const char*);
                text = s ? s : "(null)";
                textLength = (int)strlen(text);
                if (precision >= 0 && textLength > precision) textLength = precision;
                break;
            }
            case 'c':
                digits[0] = (char)va_arg(args, int);
                textLength = 1;
                break;
            default:
                // An unknown conversion (and "%%") stands for itself.
                digits[0] = conversion;
                textLength = 1;
                break;
        }
        int prefixLength = (int)strlen(prefix);
        int fill = width - textLength - prefixLength;
        if (!left) out.Pad(' ', fill);
        for (const char* x = prefix; *x; x++) out.Put(*x);
        for (int i = 0; i < textLength; i++) out.Put(text[i]);
        if (left) out.Pad(' ', fill);
    }
    va_end(args);
    buffer[out.length] = '\0';
    return out.length;
}
