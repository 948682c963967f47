// The system version test of WinMain, through the version query's setting:
// every 4.x and every x.0 version runs, any other is refused with a box owned
// by the desktop window before a window exists.
#include "shell_fixture.h"

namespace {

// Runs WinMain once per listed version: the version goes in through the host options, and the
// outcome is read back from player.mainWindow and the captured boxes. WinMain is expected to
// return 0 either way, so the window and the box are what tell acceptance from refusal. The
// GetVersionExA tests query the host directly, without WinMain. In each test the options must be
// filled in before the host starts.
struct VersionCase {
    uint32_t major, minor;
    bool accepted;
};

const VersionCase kVersions[] = {
    {4, 0, true},  {4, 10, true}, {4, 90, true},  {5, 0, true},   {6, 0, true},
    {5, 1, false}, {6, 1, false}, {3, 51, false}, {10, 1, false},
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter, so it must
// stay in the namespace of VersionCase.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.major << "." << c.minor << (c.accepted ? " accepted" : " refused");
}

class VersionTest : public testing::TestWithParam<VersionCase> {};

// Either condition is enough: 4.10 passes by its major and 6.0 by its minor, while 5.1 meets
// neither and is refused.
TEST_P(VersionTest, RefusesOnlyWhenNeitherMajorIsFourNorMinorIsZero) {
    const VersionCase& c = GetParam();
    host::HostOptions options = testing_support::VirtualHeadless();
    options.winverMajor = c.major;
    options.winverMinor = c.minor;
    std::string capture = shell_test::StartShellHost(options);
    // An accepted run reaches the dialog, which is cancelled by the empty input.
    shell_test::StandardInputFrom("");

    static char commandLine[] = "";
    int code = WinMain(GetModuleHandleA(NULL), NULL, commandLine, SW_SHOWDEFAULT);

    EXPECT_EQ(code, 0);
    std::vector<shell_test::Box> boxes = shell_test::ReadBoxes(capture);
    if (c.accepted) {
        EXPECT_NE(player.mainWindow, nullptr) << "an accepted version goes on to the window";
        EXPECT_TRUE(boxes.empty());
    } else {
        EXPECT_EQ(player.mainWindow, nullptr) << "no window before the refusal";
        // An ASSERT, because boxes[0] below would be out of range if no box was captured.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].owner, "desktop");
        EXPECT_EQ(boxes[0].style, "0x00000010");
        EXPECT_EQ(boxes[0].caption, "Velmora with AVI's");
        EXPECT_EQ(boxes[0].text, "Samples is designed for Windows 95!");
        EXPECT_EQ(boxes[0].thread, "main");
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionTest, testing::ValuesIn(kVersions),
                         [](const testing::TestParamInfo<VersionCase>& info) {
                             // GoogleTest allows no dot in a test name, so 4.10 becomes v4_10.
                             return "v" + std::to_string(info.param.major) + "_" +
                                    std::to_string(info.param.minor);
                         });

TEST(GetVersionExA, FillsTheRecordOfItsOwnSizeOnly) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.winverMajor = 4;
    options.winverMinor = 10;
    testing_support::StartHeadless(options);

    OSVERSIONINFOA info;
    memset(&info, 0xEE, sizeof(info));  // poison: see what the call writes
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwMajorVersion, 4u);
    EXPECT_EQ(info.dwMinorVersion, 10u);
    EXPECT_EQ(info.dwPlatformId, (DWORD)VER_PLATFORM_WIN32_WINDOWS);
    EXPECT_EQ(info.szCSDVersion[0], '\0');

    const DWORD badSizes[] = {0, sizeof(info) - 1, sizeof(info) + 8};
    for (DWORD size : badSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        OSVERSIONINFOA other;
        memset(&other, 0xEE, sizeof(other));
        other.dwOSVersionInfoSize = size;
        // Cleared for each size, so that the error code left by the previous round can't satisfy
        // the check below.
        SetLastError(0);
        EXPECT_FALSE(GetVersionExA(&other));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(other.dwMajorVersion, 0xEEEEEEEEu) << "nothing is written";
    }
}

TEST(GetVersionExA, InjectedFailureRefusesNothingButFailsTheCall) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.fail = "GetVersionExA";
    testing_support::StartHeadless(options);
    // The size is right, so the failure comes from the injected fault; its error code also differs
    // from the one for a bad size.
    OSVERSIONINFOA info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    EXPECT_FALSE(GetVersionExA(&info));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

}  // namespace
