// The open-file dialog: ChooseVideoFile's request, the buffer size it gives
// (the real 260 bytes), and GetOpenFileNameA's checks of the record, the
// filters, the flags and the buffer, on the headless host's stdin dialog.
#include <commdlg.h>

#include "comdlg/comdlg_private.h"
#include "host/file_filter.h"
#include "shell_fixture.h"

namespace {

// Each name and pattern ends in its own zero byte. The last written \0 and the literal's closing
// one together form the empty entry that ends the list, so sizeof covers all of it, while a plain
// string comparison would stop after "Video (*.avi)". The same bytes are the expected value for
// ChooseVideoFile and the input for Request and ParseFilterList.
const char kFilter[] = "Video (*.avi)\0*.AVI\0All Files (*.*)\0*.*\0";

// With nothing on standard input the dialog ends at once as a cancel, so the record can be read
// back just as ChooseVideoFile filled it, with no result of a choice mixed in.
TEST(ChooseVideoFile, FillsTheRequestAsTheProgramDefinesIt) {
    shell_test::StartShellHost();
    shell_test::StandardInputFrom("");
    memset(&player.openFileName, 0xEE, sizeof(player.openFileName));  // every member must be written

    ChooseVideoFile();

    const OPENFILENAMEA& r = player.openFileName;
    EXPECT_EQ(r.lStructSize, (DWORD)OPENFILENAME_SIZE_VERSION_400A);
    EXPECT_EQ(r.hwndOwner, GetDesktopWindow());
    EXPECT_EQ(r.hInstance, nullptr);
    ASSERT_NE(r.lpstrFilter, nullptr);
    EXPECT_EQ(memcmp(r.lpstrFilter, kFilter, sizeof(kFilter)), 0) << "two entries and the closing empty one";
    EXPECT_EQ(r.lpstrCustomFilter, nullptr);
    EXPECT_EQ(r.nMaxCustFilter, 0u);
    EXPECT_EQ(r.nFilterIndex, 1u);
    EXPECT_EQ(r.lpstrFile, player.fileName);
    EXPECT_EQ(r.nMaxFile, 260u) << "the buffer's real size";
    EXPECT_EQ(r.lpstrFileTitle, nullptr);
    EXPECT_EQ(r.nMaxFileTitle, 0u);
    EXPECT_EQ(r.lpstrInitialDir, nullptr);
    EXPECT_EQ(r.lpstrTitle, nullptr);
    // 0x1801 is OFN_FILEMUSTEXIST (0x1000), OFN_PATHMUSTEXIST (0x800) and OFN_READONLY (0x1).
    EXPECT_EQ(r.Flags, 0x1801u);
    EXPECT_EQ(r.nFileOffset, 0);
    EXPECT_EQ(r.nFileExtension, 0);
    EXPECT_EQ(r.lpstrDefExt, nullptr);
    EXPECT_EQ(r.lCustData, 0);
    EXPECT_EQ(r.lpfnHook, nullptr);
    EXPECT_EQ(r.lpTemplateName, nullptr);
    EXPECT_EQ(r.pvReserved, nullptr);
    EXPECT_EQ(r.dwReserved, 0u);
    EXPECT_EQ(r.FlagsEx, 0u);
}

// The length counts the path's bytes without the terminating zero: 259 + 1 fills the buffer
// exactly, while 260 would need 261.
struct PathCase {
    size_t length;
    bool fits;
};

// 128 to 259 bytes fit the 260-byte buffer with its terminating zero.
const PathCase kPaths[] = {{100, true}, {127, true},  {128, true}, {200, true},
                           {259, true}, {260, false}, {300, false}};

// GoogleTest finds this by argument type, so it must stay in the namespace of PathCase; without it
// a failing case would be printed as raw bytes.
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.length << " bytes";
}

class PathLengthTest : public testing::TestWithParam<PathCase> {};

// The file exists at every length, so the existence flags are satisfied and the length alone
// decides between a choice and a refusal.
TEST_P(PathLengthTest, PathsUpToTheBufferSizeAreChosenLongerOnesRefused) {
    std::string capture = shell_test::StartShellHost();
    std::string path = shell_test::FileWithPathLength(GetParam().length);
    shell_test::StandardInputFrom(path + "\n");

    ChooseVideoFile();

    std::vector<shell_test::Box> boxes = shell_test::ReadBoxes(capture);
    if (GetParam().fits) {
        EXPECT_EQ(std::string(player.fileName), path);
        EXPECT_TRUE(boxes.empty());
        // Both offsets are zero-based indexes into the path: the first byte after the last slash,
        // and the first byte after the dot. For a 100-byte path ending in ".avi" the extension
        // starts at 97.
        EXPECT_EQ(player.openFileName.nFileOffset, path.rfind('/') + 1);
        EXPECT_EQ(player.openFileName.nFileExtension, path.size() - 3);
    } else {
        EXPECT_EQ(player.fileName[0], '\0') << "nothing was chosen";
        ASSERT_EQ(boxes.size(), 1u);
        // Only the limit is looked for, so the rest of the wording may change without breaking
        // this test.
        EXPECT_NE(boxes[0].text.find("260"), std::string::npos) << boxes[0].text;
        EXPECT_EQ(CommDlgExtendedError(), (DWORD)FNERR_BUFFERTOOSMALL);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, PathLengthTest, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<PathCase>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique within the suite, so two rows of kPaths can't share a
                             // length.
                             return "bytes" + std::to_string(info.param.length);
                         });

// Builds a valid request that each test then spoils or changes in one respect. The record keeps
// only a pointer, so the buffer must outlive the call. Both existence flags are on: a test whose
// path doesn't exist has to clear them.
OPENFILENAMEA Request(char* buffer, DWORD size) {
    OPENFILENAMEA r = {};
    r.lStructSize = OPENFILENAME_SIZE_VERSION_400A;
    r.lpstrFilter = kFilter;
    r.nFilterIndex = 1;
    r.lpstrFile = buffer;
    r.nMaxFile = size;
    r.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
    return r;
}

TEST(GetOpenFileNameA, AcceptsTheVersionFourAndTodaysRecordSizesOnly) {
    shell_test::StartShellHost();
    std::string path = shell_test::FileWithPathLength(120);
    const DWORD sizes[] = {OPENFILENAME_SIZE_VERSION_400A,    sizeof(OPENFILENAMEA), 0, 76, 88,
                           OPENFILENAME_SIZE_VERSION_400A + 4};
    std::string lines;
    // The two accepted sizes stand first in the list and use up both lines. Keep that order: a
    // refused size placed before them must not take a line, and the later ones meet an input that
    // is already at its end.
    for (size_t i = 0; i < 2; i++) lines += path + "\n";  // one line for each accepted size
    shell_test::StandardInputFrom(lines);
    for (DWORD size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        // A fresh buffer for each size, so that a path left by an accepted size can't show up
        // under a refused one.
        char buffer[260] = "";
        OPENFILENAMEA r = Request(buffer, sizeof(buffer));
        r.lStructSize = size;
        bool valid = size == OPENFILENAME_SIZE_VERSION_400A || size == sizeof(OPENFILENAMEA);
        EXPECT_EQ(GetOpenFileNameA(&r), valid ? TRUE : FALSE);
        // A cancel returns FALSE too, but with error 0; this code is what tells a refused record
        // from an input that has run out.
        EXPECT_EQ(CommDlgExtendedError(), valid ? 0u : (DWORD)CDERR_STRUCTSIZE);
        EXPECT_EQ(std::string(buffer), valid ? path : "");
    }
}

// One call reads all three lines: the first two are answered with a box each and asked again, and
// only the third ends the dialog.
TEST(GetOpenFileNameA, MissingFileIsToldAndAskedAgain) {
    std::string capture = shell_test::StartShellHost();
    std::string path = shell_test::FileWithPathLength(110);
    // Here the folder exists and only the file is missing, so the two bad paths reach different
    // messages.
    std::string missing = path.substr(0, path.rfind('/')) + "/missing.avi";
    std::string noFolder = path + ".d/clip.avi";  // its folder does not exist
    shell_test::StandardInputFrom(missing + "\n" + noFolder + "\n" + path + "\n");
    char buffer[260] = "";
    OPENFILENAMEA r = Request(buffer, sizeof(buffer));
    r.hwndOwner = GetDesktopWindow();

    EXPECT_TRUE(GetOpenFileNameA(&r));

    EXPECT_EQ(std::string(buffer), path);
    std::vector<shell_test::Box> boxes = shell_test::ReadBoxes(capture);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].owner, "desktop");
    EXPECT_EQ(boxes[0].caption, "Open");
    // The captured text shows a line break as two characters, a backslash and an n, which is why 2
    // is added to the path's length.
    EXPECT_EQ(boxes[0].text.substr(0, missing.size() + 2), missing + "\\n");
    EXPECT_NE(boxes[0].text.find("File not found"), std::string::npos);
    EXPECT_NE(boxes[1].text.find("folder does not exist"), std::string::npos);
}

// The folder "sub" is never made, so the ".." has to be resolved from the text of the path alone;
// asking the file system would fail.
TEST(GetOpenFileNameA, WithoutTheExistenceFlagsAnyPathIsTakenAndMadeAbsolute) {
    shell_test::StartShellHost();
    std::string dir = testing_support::MakeTempDir("relative");
    // This changes the folder of the whole test process and isn't undone, so later tests in the
    // same run must not rely on relative paths.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    shell_test::StandardInputFrom("sub/../later.avi\n");
    char buffer[260] = "";
    OPENFILENAMEA r = Request(buffer, sizeof(buffer));
    r.Flags = 0;
    // Eight bytes hold seven characters and the zero, so "later.avi" becomes "later.a".
    char title[8];
    r.lpstrFileTitle = title;
    r.nMaxFileTitle = sizeof(title);

    EXPECT_TRUE(GetOpenFileNameA(&r));

    EXPECT_EQ(std::string(buffer), dir + "/later.avi");
    EXPECT_STREQ(title, "later.a") << "the title is cut to its buffer";
}

// The line still waiting on standard input proves that both bad requests are turned down before
// the dialog reads anything.
TEST(GetOpenFileNameA, RefusesARequestWithoutAFileBuffer) {
    shell_test::StartShellHost();
    shell_test::StandardInputFrom("/x.avi\n");
    OPENFILENAMEA r = Request(nullptr, 260);
    EXPECT_FALSE(GetOpenFileNameA(&r));
    EXPECT_EQ(CommDlgExtendedError(), (DWORD)CDERR_INITIALIZATION);
    EXPECT_FALSE(GetOpenFileNameA(nullptr));
    EXPECT_EQ(CommDlgExtendedError(), (DWORD)CDERR_INITIALIZATION);
    EXPECT_EQ(shell_test::RestOfStandardInput(), "/x.avi\n") << "no dialog was shown";
}

TEST(FilterList, SplitsNamesAndPatternsUpToTheEmptyEntry) {
    std::vector<host::FileFilter> f = comdlg::ParseFilterList(kFilter);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].name, "Video (*.avi)");
    EXPECT_EQ(f[0].pattern, "*.AVI");
    EXPECT_EQ(f[1].name, "All Files (*.*)");
    EXPECT_EQ(f[1].pattern, "*.*");
    EXPECT_TRUE(comdlg::ParseFilterList(nullptr).empty());
    // An empty literal is a single zero byte, so the parser must stop at the first empty name and
    // not look for a second zero behind it.
    EXPECT_TRUE(comdlg::ParseFilterList("").empty());
    // A name without its pattern ends the list.
    const char dangling[] = "Video\0*.avi\0Orphan\0";
    EXPECT_EQ(comdlg::ParseFilterList(dangling).size(), 1u);
}

struct MatchCase {
    const char* patterns;
    const char* name;
    bool matches;
};

// The rows fix these rules: the whole name must match, so "clip.avi.txt" fails; the dot is
// literal, so "clipavi" fails; "*.*" also takes a name without a dot; a semicolon separates
// alternatives and a space after it is skipped; an empty pattern matches nothing.
const MatchCase kMatches[] = {
    {"*.AVI", "clip.avi", true},      {"*.AVI", "CLIP.AVI", true},      {"*.avi", "Clip.AvI", true},
    {"*.AVI", "clip.avi.txt", false}, {"*.AVI", "clipavi", false},      {"*.*", "README", true},
    {"*.*", "clip.avi", true},        {"*.mov;*.AVI", "a.avi", true},   {"*.mov; *.avi", "a.avi", true},
    {"*.mov;*.mkv", "a.avi", false},  {"clip?.avi", "clip1.AVI", true}, {"", "a.avi", false},
};

TEST(FilterPatterns, MatchCaseInsensitivelyAsOnThePlatform) {
    for (const MatchCase& c : kMatches) {
        SCOPED_TRACE(testing::Message() << "\"" << c.patterns << "\" against \"" << c.name << "\"");
        EXPECT_EQ(host::FileFilterMatches(c.patterns, c.name), c.matches);
    }
}

}  // namespace
