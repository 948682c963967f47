// ReportMessage and RefuseVideoFile: the text in messageText, the box's
// owner, style and caption, and the desktop surface brought forward first
// when the display exists.
#include <limits.h>

#include "shell_fixture.h"

namespace {

// One row drives one run. With a format, number is the input and text is only the expected result;
// without one, text is both and number is ignored.
struct ReportCase {
    const char* name;
    const char* format;  // null: the text overload
    int number;
    const char* text;  // the text given, or the expected text
};

const ReportCase kReports[] = {
    {"Code", nullptr, 0, "234237"},
    {"LongCode", nullptr, 0, "351532524"},
    {"Zero", "%d", 0, "0"},
    {"ChunkBytes", "%d", 735, "735"},
    {"Negative", "%d", -2005401590, "-2005401590"},
    {"MinusOne", "%d", -1, "-1"},
    {"Largest", "%d", INT_MAX, "2147483647"},
    {"Smallest", "%d", INT_MIN, "-2147483648"},
};

// GoogleTest finds this overload by argument type and uses it to print the parameter; otherwise a
// failure would show the struct as raw bytes.
void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.name;
}

class ReportTest : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportTest, FormatsIntoMessageTextAndShowsAnOwnerlessOkBox) {
    const ReportCase& c = GetParam();
    std::string capture = shell_test::StartShellHost();
    // Fills the whole array, last byte included, so no terminator is left. The string comparison
    // below can then pass only if ReportMessage writes both the text and its own terminating zero.
    memset(player.messageText, 'x', sizeof(player.messageText));

    if (c.format)
        ReportMessage(c.format, c.number);
    else
        ReportMessage(c.text);

    EXPECT_STREQ(player.messageText, c.text);
    std::vector<shell_test::Box> boxes = shell_test::ReadBoxes(capture);
    // An ASSERT, because indexing boxes[0] below would be out of range if no box had been
    // recorded.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, "none");
    EXPECT_EQ(boxes[0].style, "0x00000000");
    EXPECT_EQ(boxes[0].caption, "Velmora with AVI's");
    EXPECT_EQ(boxes[0].text, c.text);
}

// The suffix from each row's name becomes part of the test name, so names in kReports must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Reports, ReportTest, testing::ValuesIn(kReports),
                         [](const testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

TEST(ReportMessage, TextIsShownAsWrittenAndNeverRunsPastMessageText) {
    std::string capture = shell_test::StartShellHost();
    // Even "100% done" holds a conversion: "% d" is %d with the space flag. Passed through a
    // formatter, this text would ask for three arguments that were never given.
    ReportMessage("100% done %d %s");
    EXPECT_STREQ(player.messageText, "100% done %d %s") << "a text is not a format";

    // Must be at least as long as messageText can hold: the length check below expects a cut to
    // sizeof - 1 characters, so an array of more than 401 bytes needs a longer text here.
    std::string longText(400, 'L');
    memset(player.messageText, 0, sizeof(player.messageText));
    ReportMessage(longText.c_str());
    EXPECT_EQ(strlen(player.messageText), sizeof(player.messageText) - 1);
    EXPECT_EQ(player.messageText[sizeof(player.messageText) - 1], '\0');
    // The field after messageText is untouched.
    EXPECT_EQ(player.videoStream, nullptr);
}

// A display device that records when the desktop is brought forward.
class RecordingDirectDraw : public IDirectDraw {
public:
    explicit RecordingDirectDraw(std::string capture) : capture_(std::move(capture)) {}
    int flips = 0;
    // Overwritten by each flip, so after several it tells only about the last one.
    size_t boxesAtFlip = 0;

    HRESULT STDMETHODCALLTYPE FlipToGDISurface() override {
        // Counts the boxes already in boxes.tsv at the moment of the call, which turns the order
        // of flip and box into a number a test can check.
        flips++;
        boxesAtFlip = shell_test::ReadBoxes(capture_).size();
        return DD_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The object lives on the test's stack, so the reference counts are constants and Release
    // deletes nothing.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 0; }
    HRESULT STDMETHODCALLTYPE CreatePalette(DWORD, LPPALETTEENTRY, LPDIRECTDRAWPALETTE*, IUnknown*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateSurface(LPDDSURFACEDESC, LPDIRECTDRAWSURFACE*, IUnknown*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RestoreDisplayMode() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDisplayMode(DWORD, DWORD, DWORD) override { return E_NOTIMPL; }

private:
    std::string capture_;
};

TEST(ReportMessage, BringsTheDesktopForwardBeforeTheBoxWhenTheDisplayExists) {
    std::string capture = shell_test::StartShellHost();
    RecordingDirectDraw display(capture);
    player.directDraw = &display;

    // The first flip sees 0 boxes, then box one is recorded; the second flip sees 1. Flipping
    // after the box instead would leave 2 in boxesAtFlip.
    ReportMessage("%d", 42);
    ReportMessage("4234125");

    EXPECT_EQ(display.flips, 2);
    EXPECT_EQ(display.boxesAtFlip, 1u) << "the second flip came after the first box and before the second";
    EXPECT_EQ(shell_test::ReadBoxes(capture).size(), 2u);
    // player outlives this test while display does not, so the pointer must be cleared. The checks
    // above are EXPECTs, which do not return early and skip this.
    player.directDraw = nullptr;
}

TEST(RefuseVideoFile, ShowsTheReasonInABoxOwnedByTheMainWindow) {
    std::string capture = shell_test::StartShellHost();
    // Must precede InitPlayer, whose file dialog reads standard input; with nothing to read, the
    // dialog counts as cancelled.
    shell_test::StandardInputFrom("");
    InitPlayer(GetModuleHandleA(NULL), SW_SHOWDEFAULT);  // the window, then a cancelled dialog
    ASSERT_NE(player.mainWindow, nullptr);

    // The "% o" in "50% of" would be an octal conversion to a formatter, so the exact match below
    // also shows that the reason is not used as a format.
    RefuseVideoFile("The file has no video stream (50% of it is missing).");

    std::vector<shell_test::Box> boxes = shell_test::ReadBoxes(capture);
    // Exactly one box also means that the cancelled dialog in InitPlayer recorded none.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, "main");
    EXPECT_EQ(boxes[0].style, "0x00000000");
    EXPECT_EQ(boxes[0].caption, "Velmora for 800x600 and smaller AVI's");
    EXPECT_EQ(boxes[0].text, "The file has no video stream (50% of it is missing).");
}

}  // namespace
