// wsprintfA, the platform's formatter: its conversions, flags, widths and
// precisions, and its 1024-byte limit.
#include <limits.h>

#include "shell_fixture.h"

namespace {

// Each row of the table is one wsprintfA call with a single int argument, and the loop checks both
// the text and the returned length. Conversions that need other argument types, or several at
// once, have tests of their own.
struct IntCase {
    const char* format;
    int value;
    const char* expected;
};

// Sign and prefix count towards a zero-padded width: %05d makes -42 into -0042, and %#06x makes 10
// into 0x000a. Zero gets no 0x, and a width too small for the number never cuts it.
const IntCase kInts[] = {
    {"%d", 0, "0"},
    {"%d", -7, "-7"},
    {"%i", INT_MIN, "-2147483648"},
    {"%u", -1, "4294967295"},
    {"%x", 255, "ff"},
    {"%X", 0xBEEF, "BEEF"},
    {"%#x", 255, "0xff"},
    {"%#X", 255, "0XFF"},
    {"%#x", 0, "0"},
    {"%5d", 42, "   42"},
    {"%-5d|", 42, "42   |"},
    {"%05d", -42, "-0042"},
    {"%.3d", 7, "007"},
    {"%08X", 0xABC, "00000ABC"},
    {"%#06x", 10, "0x000a"},
    {"%1d", 1234, "1234"},
    {"[%d]", 5, "[5]"},
    {"%c", 'Z', "Z"},
};

TEST(Wsprintf, FormatsNumbersWithFlagsWidthsAndPrecisions) {
    for (const IntCase& c : kInts) {
        SCOPED_TRACE(c.format);
        char buffer[64];
        // Filled with x so that a missing terminating zero shows up in the comparison.
        memset(buffer, 'x', sizeof(buffer));
        int n = wsprintfA(buffer, c.format, c.value);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(n, (int)strlen(c.expected));
    }
}

TEST(Wsprintf, LongConversionsTakeALongAndKeepItsLow32Bits) {
    char buffer[64];
    wsprintfA(buffer, "%ld %lu %lx", (long)-5, (unsigned long)4000000000u, (unsigned long)0x1234abcdUL);
    EXPECT_STREQ(buffer, "-5 4000000000 1234abcd");
}

TEST(Wsprintf, StringsWithWidthPrecisionAndNull) {
    char buffer[64];
    wsprintfA(buffer, "%s|%6s|%-6s|%.2s", "ab", "ab", "ab", "abcdef");
    EXPECT_STREQ(buffer, "ab|    ab|ab    |ab");
    wsprintfA(buffer, "%s", (const char*)nullptr);
    EXPECT_STREQ(buffer, "(null)");
    wsprintfA(buffer, "100%% %q");
    EXPECT_STREQ(buffer, "100% q") << "an unknown conversion stands for itself";
}

TEST(Wsprintf, WritesAtMost1024BytesWithTheTerminatingZero) {
    std::string big(2000, 'b');
    // Larger than the text, so it is the formatter's limit that stops the output: 1023 characters
    // and the zero make 1024 bytes.
    std::vector<char> buffer(3000, 'x');
    int n = wsprintfA(buffer.data(), "%s", big.c_str());
    EXPECT_EQ(n, 1023);
    EXPECT_EQ(buffer[1023], '\0');
    EXPECT_EQ(buffer[1024], 'x') << "nothing is written past the limit";
}

}  // namespace
