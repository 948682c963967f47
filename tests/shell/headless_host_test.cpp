// The headless host's public contract: the key script's syntax, a message
// box as one line on standard error, the dialog's line from standard input,
// and the settings that are refused.
#include <stdlib.h>

#include "host/keys.h"
#include "shell_fixture.h"

namespace {

// The script is out of order on purpose, and its empty item between two commas is skipped rather
// than refused. Esc and A share 1500 ms, so the sort must be stable to keep Esc first.
TEST(KeyScript, ParsesNamesAndTimesInTimeOrder) {
    std::vector<host::ScriptedKey> keys;
    std::string error;
    ASSERT_TRUE(host::ParseKeyScript("f12@3000,esc@1500,A@1500,close@4000,,7@0,Space@10", &keys, &error))
        << error;
    std::vector<std::pair<uint32_t, int64_t>> got;
    // A close request is no key, so it's entered as 0 and its virtualKey field is left out of the
    // comparison.
    for (const host::ScriptedKey& k : keys)
        got.push_back({k.event.kind == host::HostInputEvent::close ? 0u : k.event.virtualKey, k.atMs});
    std::vector<std::pair<uint32_t, int64_t>> expected = {{'7', 0},    {VK_SPACE, 10}, {VK_ESCAPE, 1500},
                                                          {'A', 1500}, {VK_F12, 3000}, {0, 4000}};
    EXPECT_EQ(got, expected) << "sorted by time, same times in the given order";
}

TEST(KeyScript, RefusesUnknownKeysAndBadTimes) {
    // In turn: no time, an empty time, a negative one, one with text after the number, function
    // keys just outside f1 to f12, an unknown name and no name.
    const char* bad[] = {"esc", "esc@", "esc@-5", "esc@12x", "f13@10", "f0@10", "hyper@10", "@10"};
    for (const char* setting : bad) {
        SCOPED_TRACE(setting);
        std::vector<host::ScriptedKey> keys;
        std::string error;
        EXPECT_FALSE(host::ParseKeyScript(setting, &keys, &error));
        EXPECT_NE(error.find("VELMORA_KEYS"), std::string::npos) << error;
    }
}

// Names ignore case, and a letter's key code is its capital, so "z" gives 'Z'. A lone "f" is the
// letter, not an unfinished function key. An unknown name gives 0.
TEST(KeyScript, VirtualKeysOfNamedKeys) {
    const std::pair<const char*, uint32_t> names[] = {
        {"esc", VK_ESCAPE},   {"ESCAPE", VK_ESCAPE}, {"f1", VK_F1}, {"F12", VK_F12},
        {"enter", VK_RETURN}, {"left", VK_LEFT},     {"z", 'Z'},    {"0", '0'},
        {"f", 'F'},           {"nothing", 0},
    };
    for (auto& [name, vk] : names) EXPECT_EQ(host::VirtualKeyFromName(name), vk) << name;
}

TEST(HeadlessHost, SettingsWithBadKeysAreRefusedAtStart) {
    setenv("VELMORA_KEYS", "esc@soon", 1);
    host::HostOptions options;
    std::string error;
    EXPECT_FALSE(host::HostOptionsFromEnvironment(&options, &error));
    EXPECT_NE(error.find("esc@soon"), std::string::npos) << error;
    // The environment belongs to the whole process. The checks above are EXPECTs, which carry on
    // after a failure, so this line still runs and later tests don't inherit the bad script.
    unsetenv("VELMORA_KEYS");
}

// A line break in the text comes out as a space, which keeps each box on one line. MB_RETRYCANCEL
// has Retry as its first and default button, so the second call answers IDRETRY and not IDCANCEL.
TEST(HeadlessHost, MessageBoxIsOneLineOnStandardErrorAndClosesWithItsDefaultButton) {
    shell_test::StartShellHost();
    testing::internal::CaptureStderr();
    int ok = MessageBoxA(NULL, "first line\nsecond line", "Caption", MB_OK);
    int cancel = MessageBoxA(NULL, "Retry?", "Disk", MB_RETRYCANCEL);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[Caption] first line second line\n[Disk] Retry?\n");
    EXPECT_EQ(ok, IDOK);
    EXPECT_EQ(cancel, IDRETRY);
}

TEST(HeadlessHost, DialogReadsOneLinePerRequestAndAnEmptyLineCancels) {
    shell_test::StartShellHost();
    shell_test::StandardInputFrom("/first.avi\r\n\n/third.avi");
    // The calls go straight to the host's dialog, below GetOpenFileNameA and its checks, so these
    // paths need not exist. The carriage return before a line break is removed along with it.
    host::HostDialogs* dialogs = host::CurrentHost().dialogs;
    host::OpenFileRequest request;
    std::string path;
    EXPECT_EQ(dialogs->OpenFile(request, &path), host::DialogResult::chosen);
    EXPECT_EQ(path, "/first.avi");
    EXPECT_EQ(dialogs->OpenFile(request, &path), host::DialogResult::cancelled);
    EXPECT_EQ(dialogs->OpenFile(request, &path), host::DialogResult::chosen);
    EXPECT_EQ(path, "/third.avi") << "the last line needs no line break";
    EXPECT_EQ(dialogs->OpenFile(request, &path), host::DialogResult::cancelled) << "end of input";
}

// The desktop's rectangle starts at 0,0, so its right and bottom edges equal the width and height.
TEST(HeadlessHost, DesktopIsTheScreenSetting) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.screenWidth = 640;
    options.screenHeight = 480;
    shell_test::StartShellHost(options);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 640);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 480);
    RECT r;
    ASSERT_TRUE(GetWindowRect(GetDesktopWindow(), &r));
    EXPECT_EQ(r.right, 640);
    EXPECT_EQ(r.bottom, 480);
}

}  // namespace
