// InitPlayer up to the file dialog: the window class and the window it
// makes, and the ways set-up ends quietly before the sound device is made
// (a cancelled dialog, a path that does not fit, a window that can't be made).
#include "shell_fixture.h"

namespace {

// The class is looked up by this exact name, and the program gives the same string as its menu
// name, so the test compares it in both places.
const char kClassName[] = "Velmora with AVI's";
const char kTitle[] = "Velmora for 800x600 and smaller AVI's";

// The empty input cancels the dialog, so InitPlayer returns FALSE; by then the class is registered
// and the window is shown, and both stay behind to be examined.
TEST(InitPlayer, RegistersTheClassAndCoversTheScreenWithAVisiblePopUp) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.screenWidth = 1024;  // not the display mode: the window follows the desktop
    options.screenHeight = 768;
    std::string capture = shell_test::StartShellHost(options);
    shell_test::StandardInputFrom("");
    HINSTANCE instance = GetModuleHandleA(NULL);

    EXPECT_FALSE(InitPlayer(instance, SW_SHOWDEFAULT));

    WNDCLASSA c;
    // The fill makes the zero and null checks below mean something: a member that GetClassInfoA
    // leaves unwritten would read as 0xEE bytes.
    memset(&c, 0xEE, sizeof(c));
    ASSERT_TRUE(GetClassInfoA(instance, kClassName, &c));
    EXPECT_EQ(c.style, (UINT)(CS_VREDRAW | CS_HREDRAW));
    EXPECT_EQ(c.lpfnWndProc, &MainWndProc);
    EXPECT_EQ(c.cbClsExtra, 0);
    EXPECT_EQ(c.cbWndExtra, 0);
    EXPECT_EQ(c.hInstance, instance);
    EXPECT_EQ(c.hIcon, nullptr) << "the program's module has no icon";
    EXPECT_NE(c.hCursor, nullptr);
    // A system cursor is shared, so loading it again gives the same handle and the two can be
    // compared directly.
    EXPECT_EQ(c.hCursor, LoadCursorA(NULL, IDC_ARROW));
    EXPECT_EQ(c.hbrBackground, (HBRUSH)GetStockObject(BLACK_BRUSH));
    EXPECT_STREQ(c.lpszMenuName, kClassName);
    EXPECT_STREQ(c.lpszClassName, kClassName);

    HWND window = player.mainWindow;
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_EQ((DWORD)GetWindowLongA(window, GWL_STYLE), (DWORD)(WS_POPUP | WS_VISIBLE));
    EXPECT_EQ(GetWindowLongA(window, GWL_EXSTYLE), 0);
    EXPECT_EQ((WNDPROC)GetWindowLongPtrA(window, GWLP_WNDPROC), &MainWndProc);
    EXPECT_EQ((HINSTANCE)GetWindowLongPtrA(window, GWLP_HINSTANCE), instance);
    RECT r;
    ASSERT_TRUE(GetWindowRect(window, &r));
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, 1024);
    EXPECT_EQ(r.bottom, 768);
    char text[128];
    // The returned count leaves out the terminating zero, so it equals strlen as long as the text
    // fits the 128 bytes.
    EXPECT_EQ(GetWindowTextA(window, text, sizeof(text)), (int)strlen(kTitle));
    EXPECT_STREQ(text, kTitle);
    EXPECT_EQ(GetClassNameA(window, text, sizeof(text)), (int)strlen(kClassName));
    EXPECT_STREQ(text, kClassName);
    EXPECT_EQ(GetMenu(window), nullptr) << "there is no menu resource";
    // UpdateWindow painted it: nothing is left for the message loop to paint.
    MSG m;
    // WM_PAINT is reported while some part of the window still needs painting, so finding none
    // means the whole window has been painted. The filter ignores other messages that may be
    // waiting.
    EXPECT_FALSE(PeekMessageA(&m, NULL, WM_PAINT, WM_PAINT, PM_NOREMOVE));
}

// The name becomes the end of the test's name, so it may hold only letters, digits and
// underscores.
struct CancelCase {
    const char* name;
    const char* input;
    const char* rest;  // left unread: the dialog reads one line
};

const CancelCase kCancels[] = {
    {"EndOfInput", "", ""},
    {"EmptyLine", "\nnot read\n", "not read\n"},
    {"EmptyTerminalLine", "\r\nnot read\n", "not read\n"},
};

void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

class CancelTest : public testing::TestWithParam<CancelCase> {};

// Set-up runs in the order window, dialog, sound device, video. The null pointers show that it
// stopped after the dialog, and the unread input shows that the cancel took one line and didn't
// ask again.
TEST_P(CancelTest, EndsQuietlyBeforeTheSoundDevice) {
    std::string capture = shell_test::StartShellHost();
    shell_test::StandardInputFrom(GetParam().input);

    EXPECT_FALSE(InitPlayer(GetModuleHandleA(NULL), SW_SHOWDEFAULT));

    EXPECT_EQ(player.fileName[0], '\0');
    EXPECT_EQ(player.directSound, nullptr) << "InitSound must not run on a cancel";
    EXPECT_EQ(player.videoStream, nullptr);
    EXPECT_EQ(player.directDraw, nullptr);
    EXPECT_TRUE(shell_test::ReadBoxes(capture).empty()) << "a cancel shows nothing";
    EXPECT_EQ(shell_test::RestOfStandardInput(), GetParam().rest);
    // The start message is not posted on a cancel.
    MSG m;
    // With no window and no message range given, this sees any message in the thread's queue, so
    // it also fails if something other than the start message is left behind.
    EXPECT_FALSE(PeekMessageA(&m, NULL, 0, 0, PM_NOREMOVE));
}

INSTANTIATE_TEST_SUITE_P(Dialog, CancelTest, testing::ValuesIn(kCancels),
                         [](const testing::TestParamInfo<CancelCase>& info) { return info.param.name; });

// Follows the dialog's refusal through InitPlayer: the single box shows that InitPlayer adds no
// message of its own, and FNERR_BUFFERTOOSMALL can still be read after it returns.
TEST(InitPlayer, PathTooLongForTheBufferIsRefusedByTheDialogAndEndsQuietly) {
    std::string capture = shell_test::StartShellHost();
    std::string path = shell_test::FileWithPathLength(300);
    shell_test::StandardInputFrom(path + "\n");

    EXPECT_FALSE(InitPlayer(GetModuleHandleA(NULL), SW_SHOWDEFAULT));

    EXPECT_EQ(player.fileName[0], '\0');
    EXPECT_EQ(player.directSound, nullptr);
    std::vector<shell_test::Box> boxes = shell_test::ReadBoxes(capture);
    ASSERT_EQ(boxes.size(), 1u) << "the dialog's own message";
    EXPECT_EQ(boxes[0].owner, "desktop");
    EXPECT_EQ(boxes[0].caption, "Open");
    // The box names the full 300-byte path, not one cut to the size of the 260-byte buffer.
    EXPECT_EQ(boxes[0].text.substr(0, path.size()), path);
    EXPECT_EQ(CommDlgExtendedError(), (DWORD)FNERR_BUFFERTOOSMALL);
}

TEST(InitPlayer, WindowThatCannotBeMadeEndsSilentlyBeforeTheDialog) {
    host::HostOptions options = testing_support::VirtualHeadless();
    // The host makes the named call fail, which brings about a failure that a test could hardly
    // cause otherwise.
    options.fail = "CreateWindowExA";
    std::string capture = shell_test::StartShellHost(options);
    shell_test::StandardInputFrom("/some/file.avi\n");

    EXPECT_FALSE(InitPlayer(GetModuleHandleA(NULL), SW_SHOWDEFAULT));

    EXPECT_EQ(player.mainWindow, nullptr);
    EXPECT_TRUE(shell_test::ReadBoxes(capture).empty());
    // The path is still unread, so the window is made before the dialog and its failure ends
    // set-up there; asking first would have used up the line.
    EXPECT_EQ(shell_test::RestOfStandardInput(), "/some/file.avi\n") << "no dialog was shown";
}

}  // namespace
