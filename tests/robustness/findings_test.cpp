// Files that once made the player misbehave, found by the mutation runs and
// the fuzz harness, kept as they were found (made small) with the outcome
// each must have now. Run through the whole binary and the rule of
// hostile_run.h, like every other hostile file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "robustness/hostile_fixtures.h"
#include "robustness/hostile_run.h"

namespace {

enum class Outcome { kPlays, kDisplayFails };

struct Finding {
    const char* name;
    avi_writer::File (*make)();
    Outcome outcome;
};

const Finding kFindings[] = {
    // compressedFrame was sized by the suggestion: a 2 GiB calloc for a file of 3 KiB.
    {"SuggestedBufferOf2GiB",
     [] {
         avi_writer::File f = hostile::RawFile();
         f.streams[0].header.suggestedBufferSize = 0x7FFFFFFF;
         return f;
     },
     Outcome::kPlays},
    // The decompressor's first packet buffer was sized by biSizeImage and
    // zero-filled: 4 GiB for a picture of 12 x 4 pixels.
    {"ImageSizeOf4GiB",
     [] {
         avi_writer::File f = hostile::InterleavedFile();
         avi_writer::PutU32(f.streams[0].format, 20, 0xFFFFFFF0);
         return f;
     },
     Outcome::kPlays},
    // A picture one line high asks for an off-screen surface of no lines:
    // the display fails when playback starts and says so once.
    {"PictureOneLineHigh",
     [] {
         avi_writer::File f = hostile::RawFile();
         avi_writer::PutU32(f.streams[0].format, 8, 1);
         return f;
     },
     Outcome::kDisplayFails},
};

void PrintTo(const Finding& f, std::ostream* out) {
    *out << f.name;
}

class Findings : public testing::TestWithParam<Finding> {};

TEST_P(Findings, EndAsTheyShould) {
    const Finding& f = GetParam();
    std::string dir = testing_support::MakeTempDir("finding");
    hostile::Run run = hostile::RunOn(hostile::WriteBytes(dir, "found.avi", avi_writer::Build(f.make())));
    EXPECT_EQ(hostile::Violations(run), "") << hostile::Describe(run);
    ASSERT_FALSE(run.boxes.empty()) << hostile::Describe(run);
    switch (f.outcome) {
        case Outcome::kPlays:
            EXPECT_TRUE(hostile::Played(run)) << hostile::Describe(run);
            EXPECT_FALSE(run.pictureTimesMs.empty()) << hostile::Describe(run);
            break;
        case Outcome::kDisplayFails:
            EXPECT_TRUE(hostile::IsDisplayFailure(run.boxes.back())) << hostile::Describe(run);
            EXPECT_TRUE(run.pictureTimesMs.empty()) << hostile::Describe(run);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Kept, Findings, testing::ValuesIn(kFindings),
                         [](const testing::TestParamInfo<Finding>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
