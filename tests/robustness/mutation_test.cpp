// Damaged copies of files that play, each run through the whole player
// binary: every fixture cut off at each of its pieces' boundaries and at
// points spread over the file, every header field, chunk size and index
// entry set in turn to zero, one, the extreme signed numbers, -1, -2 and a
// number past the end of the file, and copies with a few bytes changed at
// places drawn from fixed seeds. Each run must obey the rule of
// hostile_run.h (playback or one refusal, a clean exit in bounded time, no
// checker report). The cases are one test each, so they run in parallel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "robustness/hostile_fixtures.h"
#include "robustness/hostile_run.h"

namespace {

using hostile::Bytes;
using hostile::Fixture;

// Cut points spread evenly over each file, besides its pieces' boundaries.
constexpr int kSpreadCuts = 24;
// Cut points per test case.
constexpr size_t kCutsPerCase = 12;
// Copies of each fixture with a few bytes changed at random places (drawn
// from fixed seeds), and how many go in one test case.
constexpr size_t kScatteredCopies = 48;
constexpr size_t kScatteredPerCase = 12;

const std::vector<Fixture>& Fixtures() {
    static const std::vector<Fixture> fixtures = hostile::AllFixtures();
    return fixtures;
}

struct Case {
    size_t fixture;
    enum Kind { kCuts, kField, kScattered } kind;
    size_t first, count;  // kCuts, kScattered: the range of cut points or seeds; kField: the field's index
};

void PrintTo(const Case& c, std::ostream* out) {
    const char* kinds[] = {" cuts from ", " field ", " scattered from "};
    *out << Fixtures()[c.fixture].name << kinds[c.kind] << c.first;
}

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (size_t i = 0; i < Fixtures().size(); i++) {
        size_t cuts = hostile::CutPoints(Fixtures()[i], kSpreadCuts).size();
        for (size_t first = 0; first < cuts; first += kCutsPerCase)
            cases.push_back({i, Case::kCuts, first, std::min(kCutsPerCase, cuts - first)});
        for (size_t f = 0; f < Fixtures()[i].fields.size(); f++) cases.push_back({i, Case::kField, f, 1});
        for (size_t first = 0; first < kScatteredCopies; first += kScatteredPerCase)
            cases.push_back({i, Case::kScattered, first, kScatteredPerCase});
    }
    return cases;
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    const Fixture& f = Fixtures()[c.fixture];
    std::string name = f.name + "_" +
                       (c.kind == Case::kCuts        ? "cut_" + std::to_string(c.first)
                        : c.kind == Case::kScattered ? "scattered_" + std::to_string(c.first)
                                                     : f.fields[c.first].name);
    for (char& ch : name)
        if (!isalnum((unsigned char)ch)) ch = '_';
    return name;
}

class Mutation : public testing::TestWithParam<Case> {};

TEST_P(Mutation, PlaysOrIsRefusedAndEndsCleanly) {
    const Case& c = GetParam();
    const Fixture& f = Fixtures()[c.fixture];
    std::string dir = testing_support::MakeTempDir("mutation");
    std::vector<std::pair<std::string, Bytes>> inputs;
    if (c.kind == Case::kCuts) {
        std::vector<uint64_t> cuts = hostile::CutPoints(f, kSpreadCuts);
        for (size_t i = c.first; i < c.first + c.count; i++)
            inputs.push_back({"cut at " + std::to_string(cuts[i]) + " of " + std::to_string(f.bytes.size()),
                              Bytes(f.bytes.begin(), f.bytes.begin() + cuts[i])});
    } else if (c.kind == Case::kScattered) {
        for (size_t seed = c.first; seed < c.first + c.count; seed++) {
            uint32_t drawn = uint32_t(c.fixture * 1000 + seed);
            inputs.push_back(
                {"bytes changed by seed " + std::to_string(drawn), hostile::Scattered(f.bytes, drawn)});
        }
    } else {
        const hostile::Field& field = f.fields[c.first];
        for (uint32_t value : hostile::HostileValues(field, f.bytes.size()))
            inputs.push_back(
                {field.name + " = " + hostile::Hex(value), hostile::WithField(f.bytes, field, value)});
    }
    for (const auto& [what, bytes] : inputs) {
        SCOPED_TRACE(f.name + ", " + what);
        hostile::Run run = hostile::RunOn(hostile::WriteBytes(dir, "damaged.avi", bytes));
        EXPECT_EQ(hostile::Violations(run), "") << hostile::Describe(run);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Mutation, testing::ValuesIn(AllCases()), CaseName);

// The undamaged fixtures play to their end: tick n shows frame n - delay,
// and the last tick stops, so a file of L frames shows L - 1 pictures.
TEST(MutationBase, EveryFixturePlaysWholeAndUndamaged) {
    const struct {
        const char* name;
        size_t pictures;
    } expected[] = {{"raw", 4}, {"rle-opendml", 5}, {"interleaved", 3}, {"adpcm", 4}};
    ASSERT_EQ(Fixtures().size(), std::size(expected));
    std::string dir = testing_support::MakeTempDir("base");
    for (size_t i = 0; i < Fixtures().size(); i++) {
        const Fixture& f = Fixtures()[i];
        SCOPED_TRACE(f.name);
        ASSERT_EQ(f.name, expected[i].name);
        hostile::Run run = hostile::RunOn(hostile::WriteBytes(dir, f.name + ".avi", f.bytes));
        EXPECT_EQ(hostile::Violations(run), "") << hostile::Describe(run);
        EXPECT_TRUE(hostile::Played(run)) << hostile::Describe(run);
        EXPECT_EQ(run.pictureTimesMs.size(), expected[i].pictures) << hostile::Describe(run);
        // Only the chunk-size report: the fixtures have nothing to complain about.
        ASSERT_EQ(run.boxes.size(), 1u) << hostile::Describe(run);
        EXPECT_TRUE(hostile::IsNumber(run.boxes[0].text)) << hostile::Describe(run);
    }
}

}  // namespace
