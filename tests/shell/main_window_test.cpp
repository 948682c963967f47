// MainWndProc and the message loop of WinMain: Esc and F12 post the destroy
// notification to the window itself, other keys do nothing, the destroy
// notification ends the loop with exit code 0; keys reach the loop from the
// host's script, and the headless host ends an idle run with Esc.
#include "shell_fixture.h"

namespace {

// The window InitPlayer makes, left standing after a cancelled dialog.
HWND MakeMainWindow(host::HostOptions options = testing_support::VirtualHeadless()) {
    shell_test::StartShellHost(options);
    shell_test::StandardInputFrom("");
    EXPECT_FALSE(InitPlayer(GetModuleHandleA(NULL), SW_SHOWDEFAULT));
    EXPECT_NE(player.mainWindow, nullptr);
    return player.mainWindow;
}

// WinMain's loop; returns the quit message's wParam.
int RunMessageLoop(std::vector<MSG>* seen = nullptr) {
    MSG m;
    while (GetMessageA(&m, NULL, 0, 0)) {
        if (seen) seen->push_back(m);
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    return (int)m.wParam;
}

std::vector<MSG> TakePosted() {
    std::vector<MSG> posted;
    MSG m;
    while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) posted.push_back(m);
    return posted;
}

struct KeyCase {
    const char* name;
    WPARAM key;
    bool ends;
};

const KeyCase kKeys[] = {
    {"Escape", VK_ESCAPE, true}, {"F12", VK_F12, true},        {"F11", VK_F11, false},
    {"F1", VK_F1, false},        {"Return", VK_RETURN, false}, {"Space", VK_SPACE, false},
    {"LetterQ", 'Q', false},     {"Digit1", '1', false},       {"Left", VK_LEFT, false},
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyTest, OnlyEscapeAndF12PostTheDestroyNotificationToTheWindow) {
    HWND window = MakeMainWindow();
    ASSERT_TRUE(TakePosted().empty());

    EXPECT_EQ(MainWndProc(window, WM_KEYDOWN, GetParam().key, 0x00010001), 0);

    std::vector<MSG> posted = TakePosted();
    if (GetParam().ends) {
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].hwnd, window);
        EXPECT_EQ(posted[0].message, (UINT)WM_DESTROY);
        EXPECT_EQ(posted[0].wParam, 0u);
        EXPECT_EQ(posted[0].lParam, 0);
    } else {
        EXPECT_TRUE(posted.empty());
    }
    EXPECT_TRUE(IsWindow(window)) << "the window is never destroyed by a key";
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyTest, testing::ValuesIn(kKeys),
                         [](const testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

TEST(MainWndProc, KeyPressedTwicePostsTwoNotificationsAndTheLoopEndsWithZero) {
    HWND window = MakeMainWindow();
    MainWndProc(window, WM_KEYDOWN, VK_ESCAPE, 0);
    MainWndProc(window, WM_KEYDOWN, VK_F12, 0);

    std::vector<MSG> seen;
    EXPECT_EQ(RunMessageLoop(&seen), 0);

    int destroys = 0;
    for (const MSG& m : seen) destroys += m.message == WM_DESTROY;
    EXPECT_EQ(destroys, 2) << "both notifications are handled before the quit message";
    EXPECT_TRUE(IsWindow(window));
}

TEST(MainWndProc, PassesEveryMessageOnToTheDefaultProcedure) {
    HWND window = MakeMainWindow();
    // The default procedure's answers: WM_NCCREATE goes on, WM_ERASEBKGND is done.
    EXPECT_EQ(MainWndProc(window, WM_NCCREATE, 0, 0), TRUE);
    EXPECT_EQ(MainWndProc(window, WM_ERASEBKGND, 0, 0), 1);
    // WM_CLOSE reaches DefWindowProcA, which destroys the window, which ends the loop.
    MainWndProc(window, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(RunMessageLoop(), 0);
}

TEST(MessageLoop, ScriptedKeysArriveAtTheirHostTimesAndEscapeEndsTheRun) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.keys = "f5@100,a@100,esc@250,f12@400";
    HWND window = MakeMainWindow(options);
    int64_t shownAt = host::ClockNowMs();

    std::vector<MSG> seen;
    EXPECT_EQ(RunMessageLoop(&seen), 0);

    std::vector<std::pair<WPARAM, DWORD>> keys;
    for (const MSG& m : seen) {
        if (m.message != WM_KEYDOWN) continue;
        EXPECT_EQ(m.hwnd, window);
        keys.push_back({m.wParam, m.time - (DWORD)shownAt});
    }
    std::vector<std::pair<WPARAM, DWORD>> expected = {{VK_F5, 100}, {'A', 100}, {VK_ESCAPE, 250}};
    EXPECT_EQ(keys, expected) << "F12 at 400 comes after the quit message";
    EXPECT_EQ(host::ClockNowMs() - shownAt, 250);
}

TEST(MessageLoop, DesktopCloseRequestDestroysTheWindowAndEndsTheRun) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.keys = "close@300";
    HWND window = MakeMainWindow(options);

    std::vector<MSG> seen;
    EXPECT_EQ(RunMessageLoop(&seen), 0);

    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().message, (UINT)WM_CLOSE);
    EXPECT_FALSE(IsWindow(window));
}

TEST(HeadlessHost, IdleRunWithoutAScriptEndsWithEscapeAfterOneSecond) {
    HWND window = MakeMainWindow();
    int64_t start = host::ClockNowMs();

    std::vector<MSG> seen;
    EXPECT_EQ(RunMessageLoop(&seen), 0);

    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].message, (UINT)WM_KEYDOWN);
    EXPECT_EQ(seen[0].wParam, (WPARAM)VK_ESCAPE);
    EXPECT_EQ(seen[0].hwnd, window);
    EXPECT_EQ(host::ClockNowMs() - start, 1000);
}

void CALLBACK OneShot(UINT, UINT, DWORD_PTR fired, DWORD_PTR, DWORD_PTR) {
    *reinterpret_cast<bool*>(fired) = true;
}

TEST(HeadlessHost, IdlenessCountsFromTheLastTimerAndTheScriptsEnd) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.keys = "f1@500";
    MakeMainWindow(options);
    int64_t start = host::ClockNowMs();
    bool fired = false;
    // A one-shot timer is alive until it fires at 3000 ms.
    ASSERT_NE(timeSetEvent(3000, 1, OneShot, (DWORD_PTR)&fired, TIME_ONESHOT), 0u);

    std::vector<MSG> seen;
    EXPECT_EQ(RunMessageLoop(&seen), 0);

    EXPECT_TRUE(fired);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].wParam, (WPARAM)VK_F1);
    EXPECT_EQ(seen[0].time - (DWORD)start, 500u);
    int64_t escapeAt = -1;
    for (const MSG& m : seen)
        if (m.message == WM_KEYDOWN && m.wParam == VK_ESCAPE) escapeAt = (int64_t)m.time - start;
    // Idle from the timer's end (seen within one look of 100 ms) for 1000 ms.
    EXPECT_GE(escapeAt, 4000);
    EXPECT_LE(escapeAt, 4100);
}

}  // namespace
