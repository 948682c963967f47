// Inputs that are not AVI files at all, or not files: each is refused with
// one box that says what is wrong, and the player ends cleanly with exit
// code 0 (the rule of hostile_run.h), whether the file library refuses it
// (a box owned by the main window) or the open-file dialog does (a box
// owned by the desktop, after which the run ends as a cancel does).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "robustness/hostile_fixtures.h"
#include "robustness/hostile_run.h"

namespace {

using hostile::Bytes;

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The first bytes of an MP4 file: an 'ftyp' box, then an empty 'moov' box.
Bytes Mp4() {
    Bytes b = {0,   0,   0,   0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0,   0,   2,   0,
               'i', 's', 'o', 'm',  'm', 'p', '4', '1', 0,   0,   0,   8,   'm', 'o', 'o', 'v'};
    return b;
}

// A ZIP archive holding one stored (uncompressed) file "a.avi" of the raw
// fixture's bytes: local header, data, central directory, end record.
Bytes Zip() {
    Bytes data = avi_writer::Build(hostile::RawFile());
    Bytes z;
    auto u16 = [&](uint16_t v) { z.insert(z.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    auto u32 = [&](uint32_t v) { u16(uint16_t(v)), u16(uint16_t(v >> 16)); };
    u32(0x04034b50);                                                 // local file header
    u16(10), u16(0), u16(0), u16(0), u16(0);                         // version, flags, stored, time, date
    u32(0), u32(uint32_t(data.size())), u32(uint32_t(data.size()));  // crc (not checked here), sizes
    u16(5), u16(0);
    z.insert(z.end(), {'a', '.', 'a', 'v', 'i'});
    z.insert(z.end(), data.begin(), data.end());
    uint32_t central = uint32_t(z.size());
    u32(0x02014b50);  // central directory entry
    u16(20), u16(10), u16(0), u16(0), u16(0), u16(0);
    u32(0), u32(uint32_t(data.size())), u32(uint32_t(data.size()));
    u16(5), u16(0), u16(0), u16(0), u16(0), u32(0), u32(0);
    z.insert(z.end(), {'a', '.', 'a', 'v', 'i'});
    uint32_t centralSize = uint32_t(z.size()) - central;
    u32(0x06054b50);  // end of central directory
    u16(0), u16(0), u16(1), u16(1), u32(centralSize), u32(central), u16(0);
    return z;
}

// A RIFF file of another form: a WAVE file with a format and no data.
Bytes Wave() {
    Bytes b = Text("RIFF");
    Bytes rest = Text("WAVEfmt ");
    Bytes fmt = avi_writer::AudioFormat(1, 1, 8000, 8, /*shortForm=*/true);
    rest.insert(rest.end(), {uint8_t(fmt.size()), 0, 0, 0});
    rest.insert(rest.end(), fmt.begin(), fmt.end());
    uint32_t size = uint32_t(rest.size());
    b.insert(b.end(), {uint8_t(size), uint8_t(size >> 8), 0, 0});
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

struct FileCase {
    const char* name;
    Bytes bytes;
    const char* refusal;  // what the one refusal box says
};

TEST(NotAviFiles, AreRefusedWithOneBoxThatSaysWhy) {
    const char kNotAvi[] = "The file is not an AVI file, or its headers are damaged.";
    const FileCase cases[] = {
        {"empty.avi", {}, kNotAvi},
        {"movie.mp4.avi", Mp4(), kNotAvi},
        {"archive.zip.avi", Zip(), kNotAvi},
        {"sound.wav.avi", Wave(), kNotAvi},
        {"text.avi", Text("This is not a video.\n"), kNotAvi},
        {"riff-header-only.avi", Text("RIFF\x04\0\0\0AVI "), kNotAvi},
    };
    std::string dir = testing_support::MakeTempDir("not-avi");
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        hostile::Run run = hostile::RunOn(hostile::WriteBytes(dir, c.name, c.bytes));
        EXPECT_EQ(hostile::Violations(run), "") << hostile::Describe(run);
        ASSERT_EQ(run.boxes.size(), 1u) << hostile::Describe(run);
        EXPECT_TRUE(hostile::IsRefusal(run.boxes[0])) << hostile::Describe(run);
        EXPECT_EQ(run.boxes[0].text, c.refusal);
    }
}

// An AVI file whose video stream the player can't use: each refusal names
// the reason.
TEST(NotAviFiles, UnplayableVideoIsRefusedWithItsReason) {
    struct Case {
        const char* name;
        void (*damage)(avi_writer::File&);
        const char* refusal;
    };
    const Case cases[] = {
        {"no video stream",
         [](avi_writer::File& f) { f.streams[0].header.fccType = avi_writer::Fcc("txts"); },
         "The file has no video stream."},
        {"picture too wide",
         [](avi_writer::File& f) { f.streams[0].format = avi_writer::VideoFormat(801, 8, 8, 0, 256); },
         "Video image outside maximum dimensions (320x240x8)!"},
        {"picture of no height",
         [](avi_writer::File& f) { f.streams[0].format = avi_writer::VideoFormat(16, 0, 8, 0, 256); },
         "The video's picture has no width or no height."},
        // Uncompressed rows may be stored top-down; compressed pictures can't.
        {"compressed picture stored top-down",
         [](avi_writer::File& f) {
             f.streams[0].format = avi_writer::VideoFormat(16, -8, 24, avi_writer::Fcc("MJPG"));
             f.streams[0].header.fccHandler = avi_writer::Fcc("mjpg");
         },
         "The video's picture is stored top-down, which this player can't show."},
        {"no frames", [](avi_writer::File& f) { f.movi.clear(); },
         "The file holds no pictures: its video stream has no frames to show."},
        {"no frame rate", [](avi_writer::File& f) { f.streams[0].header.rate = 0; },
         "The video has no frame rate: its rate or its scale is zero."},
        {"half a frame per second",
         [](avi_writer::File& f) {
             f.streams[0].header.rate = 1;
             f.streams[0].header.scale = 2;
         },
         "The video has fewer than one frame per second."},
        {"unknown codec",
         [](avi_writer::File& f) {
             f.streams[0].format = avi_writer::VideoFormat(16, 8, 8, avi_writer::Fcc("QQZZ"));
             f.streams[0].header.fccHandler = avi_writer::Fcc("QQZZ");
         },
         "No decompressor is installed for the video's codec \"QQZZ\" (handler \"QQZZ\", 8 bits)."},
    };
    std::string dir = testing_support::MakeTempDir("unplayable");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        avi_writer::File file = hostile::RawFile();
        c.damage(file);
        hostile::Run run = hostile::RunOn(hostile::WriteBytes(dir, "video.avi", avi_writer::Build(file)));
        EXPECT_EQ(hostile::Violations(run), "") << hostile::Describe(run);
        ASSERT_EQ(run.boxes.size(), 1u) << hostile::Describe(run);
        EXPECT_TRUE(hostile::IsRefusal(run.boxes[0])) << hostile::Describe(run);
        EXPECT_EQ(run.boxes[0].text, c.refusal);
    }
}

// Paths that are not readable regular files. Those the dialog refuses show
// its box (owned by the desktop); the rest reach the file library.
TEST(NotAviFiles, PathsThatAreNotReadableFilesAreRefused) {
    std::string dir = testing_support::MakeTempDir("paths");
    std::string folder = dir + "/folder.avi";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // A named pipe opens only when a writer comes, which never happens here:
    // the player must not wait for one.
    std::string pipe = dir + "/pipe.avi";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    // Longer than the program's 260-byte file name buffer, in folders that exist.
    std::string deep = dir;
    while (deep.size() < 300) {
        deep += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    std::string tooLong = hostile::WriteBytes(deep, "clip.avi", avi_writer::Build(hostile::RawFile()));
    std::string gone = dir + "/deleted.avi";

    struct Case {
        std::string name, path;
        const char* owner;
        const char* says;  // part of the box's text
    };
    const Case cases[] = {
        {"a folder", folder, "desktop", "File not found."},
        {"a named pipe", pipe, "main", "The file could not be opened."},
        {"a path longer than the dialog allows", tooLong, "desktop",
         "The path is longer than the 260 characters the program can take."},
        {"a file that does not exist", gone, "desktop", "File not found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hostile::Run run = hostile::RunOn(c.path);
        EXPECT_EQ(hostile::ProcessViolations(run), "") << hostile::Describe(run);
        ASSERT_EQ(run.boxes.size(), 1u) << hostile::Describe(run);
        EXPECT_EQ(run.boxes[0].owner, c.owner) << hostile::Describe(run);
        EXPECT_NE(run.boxes[0].text.find(c.says), std::string::npos) << hostile::Describe(run);
        EXPECT_TRUE(run.pictureTimesMs.empty());
    }
}

// A file its user may not read. Root reads every file whatever its mode, so
// as root the player runs as the unprivileged user "nobody".
TEST(NotAviFiles, AFileWithoutReadPermissionIsRefused) {
    constexpr int kNobody = 65534;
    std::string dir = testing_support::MakeTempDir("unreadable");
    std::string path = hostile::WriteBytes(dir, "locked.avi", avi_writer::Build(hostile::RawFile()));
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.substr(0, dir.rfind('/')).c_str(), 0755), 0);
    hostile::RunOptions options;
    if (geteuid() == 0) options.user = kNobody;
    hostile::Run run = hostile::RunOn(path, options);
    EXPECT_EQ(hostile::Violations(run), "") << hostile::Describe(run);
    ASSERT_EQ(run.boxes.size(), 1u) << hostile::Describe(run);
    EXPECT_TRUE(hostile::IsRefusal(run.boxes[0])) << hostile::Describe(run);
    EXPECT_EQ(run.boxes[0].text, "The file could not be opened.");
}

}  // namespace
