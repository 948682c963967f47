// The window manager beneath the shell: classes, creation and destruction,
// and the message queue across threads, on the headless host.
#include "host/clock.h"
#include "shell_fixture.h"

namespace {

// Every message that reaches RecordingProcedure is appended here, whether it was sent or
// dispatched, and the list grows until a test clears it. MakeWindow ties that procedure to a
// window, so a test can compare the exact sequence a call caused. The queue tests mostly read
// messages straight from GetMessageA or PeekMessageA instead, and those that are not dispatched
// never appear in this list.
std::vector<UINT> received;

LRESULT CALLBACK RecordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    received.push_back(message);
    // The doubled wParam gives senders a result that shows this procedure ran and its return value
    // came back: 21 yields 42.
    if (message == WM_USER + 7) return (LRESULT)(wParam * 2);
    // Creation depends on this default handling: WM_NCCREATE must return nonzero, or
    // CreateWindowExA gives up and returns NULL.
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND MakeWindow(const char* className = "Recorder") {
    WNDCLASSA c = {};
    c.lpfnWndProc = RecordingProcedure;
    c.hInstance = GetModuleHandleA(NULL);
    c.lpszClassName = className;
    // The result is not checked: if the name is already registered for this module, the call is
    // refused and the window below uses the earlier registration.
    RegisterClassA(&c);
    return CreateWindowExA(0, className, "t", WS_POPUP, 0, 0, 10, 10, NULL, NULL, GetModuleHandleA(NULL),
                           NULL);
}

TEST(WindowClass, NamesAreCaseInsensitiveAndRegisteredOncePerModule) {
    shell_test::StartShellHost();
    WNDCLASSA c = {};
    c.lpfnWndProc = RecordingProcedure;
    c.hInstance = GetModuleHandleA(NULL);
    c.lpszClassName = "Velmora Test";
    ATOM atom = RegisterClassA(&c);
    EXPECT_NE(atom, 0);
    c.lpszClassName = "VELMORA TEST";
    EXPECT_EQ(RegisterClassA(&c), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLASS_ALREADY_EXISTS);

    SetLastError(0);
    HWND other = CreateWindowExA(0, "velmora test", "", WS_POPUP, 0, 0, 1, 1, NULL, NULL,
                                 reinterpret_cast<HINSTANCE>(0x1234000), NULL);
    EXPECT_EQ(other, nullptr) << "a class belongs to its module";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CANNOT_FIND_WND_CLASS);
    // MAKEINTRESOURCEA passes the atom in the pointer's low word, so the class is found without
    // any name string.
    HWND byAtom = CreateWindowExA(0, MAKEINTRESOURCEA(atom), "", WS_POPUP, 0, 0, 1, 1, NULL, NULL,
                                  GetModuleHandleA(NULL), NULL);
    EXPECT_NE(byAtom, nullptr);
}

TEST(Window, CreationSendsItsMessagesAndDestructionIsSynchronous) {
    shell_test::StartShellHost();
    HWND window = MakeWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(received, (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
    EXPECT_FALSE(IsWindowVisible(window));

    received.clear();
    // ShowWindow returns the previous visibility, not success, so FALSE is the right answer for a
    // window created without WS_VISIBLE.
    EXPECT_FALSE(ShowWindow(window, SW_SHOW)) << "it was hidden";
    EXPECT_TRUE(UpdateWindow(window));
    // No message loop runs here: UpdateWindow sends WM_PAINT straight to the procedure, past the
    // queue.
    EXPECT_EQ(received, (std::vector<UINT>{WM_SHOWWINDOW, WM_PAINT}));

    received.clear();
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_EQ(received, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY})) << "sent before DestroyWindow returns";
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0)) << "a destroyed window takes no messages";
}

TEST(MessageQueue, PostedMessagesComeInOrderBeforeTheQuitMessage) {
    shell_test::StartShellHost();
    HWND window = MakeWindow();
    PostMessageA(window, WM_USER + 1, 1, 0);
    // The quit request is held back until no posted message is left, so WM_USER + 2 still comes
    // out first although it is posted later. GetMessageA then returns 0, which ends the loop with
    // WM_QUIT in m and the exit code 3 in its wParam.
    PostQuitMessage(3);
    PostMessageA(window, WM_USER + 2, 2, 0);
    PostMessageA(NULL, WM_USER + 3, 3, 0);  // a thread message

    MSG m;
    std::vector<UINT> order;
    while (GetMessageA(&m, NULL, 0, 0)) order.push_back(m.message);
    EXPECT_EQ(order, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_USER + 3}));
    EXPECT_EQ(m.message, (UINT)WM_QUIT);
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_FALSE(PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) << "the quit message is taken once";
}

TEST(MessageQueue, PostFromAnotherThreadWakesTheWaitingLoop) {
    shell_test::StartShellHost();
    HWND window = MakeWindow();
    host::ClockThread* poster = host::ClockStartThread("timer", [window] {
        // The sleep is in microseconds: 250 * 1000 is the 250 ms that the clock must show once the
        // loop wakes.
        host::ClockSleepFor(250 * 1000);
        PostMessageA(window, WM_USER + 5, 55, 0);
    });

    MSG m;
    ASSERT_TRUE(GetMessageA(&m, NULL, 0, 0));
    EXPECT_EQ(m.message, (UINT)(WM_USER + 5));
    EXPECT_EQ(m.wParam, 55u);
    EXPECT_EQ(host::ClockNowMs(), 250) << "woken by the post, not by the idle Esc";
    host::ClockJoinThread(poster);
}

TEST(MessageQueue, SendFromAnotherThreadRunsOnTheWindowThread) {
    shell_test::StartShellHost();
    HWND window = MakeWindow();
    LRESULT result = 0;
    host::ClockThread* sender = host::ClockStartThread("timer", [window, &result] {
        // This blocks until the window's thread, waiting inside GetMessageA, has run the
        // procedure. The quit is therefore requested only once result is set, and it is what ends
        // the loop below.
        result = SendMessageA(window, WM_USER + 7, 21, 0);
        PostQuitMessage(0);
    });

    MSG m;
    while (GetMessageA(&m, NULL, 0, 0)) DispatchMessageA(&m);
    // The thread writes result through a reference to this test's local, so it must be joined
    // before result is read or goes out of scope.
    host::ClockJoinThread(sender);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(SendMessageA(window, WM_USER + 7, 4, 0), 8) << "and directly on its own thread";
}

TEST(MessageQueue, FiltersLeaveOtherMessagesQueued) {
    shell_test::StartShellHost();
    HWND window = MakeWindow();
    PostMessageA(window, WM_USER + 1, 0, 0);
    PostMessageA(window, WM_USER + 2, 0, 0);
    MSG m;
    // The range holds just WM_USER + 2, which is taken out of turn while the older WM_USER + 1
    // stays queued. PM_NOREMOVE then shows that one without taking it, so the next PM_REMOVE finds
    // it again.
    ASSERT_TRUE(PeekMessageA(&m, NULL, WM_USER + 2, WM_USER + 2, PM_REMOVE));
    EXPECT_EQ(m.message, (UINT)(WM_USER + 2));
    ASSERT_TRUE(PeekMessageA(&m, window, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, (UINT)(WM_USER + 1));
    ASSERT_TRUE(PeekMessageA(&m, NULL, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, (UINT)(WM_USER + 1));
    EXPECT_FALSE(PeekMessageA(&m, NULL, 0, 0, PM_REMOVE));
}

TEST(MessageBox, RefusesAnOwnerThatIsNotAWindow) {
    std::string capture = shell_test::StartShellHost();
    SetLastError(0);
    EXPECT_EQ(MessageBoxA(reinterpret_cast<HWND>(0x7777), "t", "c", MB_OK), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(MessageBoxA(NULL, "two\tparts\nand a \\", NULL, MB_YESNO | MB_ICONWARNING), IDYES);
    std::vector<shell_test::Box> boxes = shell_test::ReadBoxes(capture);
    // MessageBoxA was called twice, but the refused call leaves no record.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Error") << "the platform's caption when none is given";
    // Tabs, newlines and backslashes are captured as escapes, which keeps each box on one line of
    // tab-separated fields.
    EXPECT_EQ(boxes[0].text, "two\\tparts\\nand a \\\\");
    // MB_YESNO is 0x04 and MB_ICONWARNING 0x30, together 0x34.
    EXPECT_EQ(boxes[0].style, "0x00000034");
}

}  // namespace
