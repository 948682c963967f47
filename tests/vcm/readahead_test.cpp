// A decompressor that knows the stream its format came from, on files made
// by the ffmpeg command line with B-frames: the frame asked for is the
// picture handed out even when the decoder holds pictures back, every packet
// is decoded once in forward play, a jump restarts once, a failure of one
// call shifts no later frame, and a decompressor whose format (or frame)
// came from elsewhere decodes what it is handed, as it always did.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <vfw.h>

#include "avifile/avifile.h"
#include "helpers/platform.h"
#include "support/trace.h"

namespace {

constexpr int kWidth = 64, kHeight = 48, kFrames = 12;

// An MPEG-4 file with two B-frames between anchors, made by ffmpeg.
std::string MakeBFrameFile() {
    std::string dir = testing_support::MakeTempDir("readahead");
    std::string path = dir + "/bframes.avi";
    std::string command = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=" + std::to_string(kWidth) +
                          "x" + std::to_string(kHeight) + ":rate=15 -frames:v " + std::to_string(kFrames) +
                          " -c:v mpeg4 -bf 2 -g 6 '" + path + "'";
    return system(command.c_str()) == 0 ? path : std::string();
}

struct Stream {
    PAVISTREAM stream = nullptr;
    std::vector<uint8_t> format;  // as the file library copied it, with room for a colour table
    std::vector<uint8_t> output;
    std::vector<uint8_t> frame;  // the compressed frame buffer

    bool Open(const std::string& path) {
        if (AVIStreamOpenFromFileA(&stream, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr) != 0)
            return false;
        LONG size = 0;
        if (AVIStreamReadFormat(stream, 0, nullptr, &size) != 0) return false;
        format.assign(size_t(size) + 1024, 0);
        if (AVIStreamReadFormat(stream, 0, format.data(), &size) != 0) return false;
        output.assign(40 + 1024, 0);
        memcpy(output.data(), format.data(), 40);
        BITMAPINFOHEADER* out = (BITMAPINFOHEADER*)output.data();
        out->biSize = 40;
        out->biBitCount = 8;
        out->biCompression = BI_RGB;
        frame.assign(size_t(avifile::LargestSampleBytes(stream)), 0);
        return true;
    }
    ~Stream() {
        if (stream) AVIStreamRelease(stream);
    }
    BITMAPINFOHEADER* In() { return (BITMAPINFOHEADER*)format.data(); }
    BITMAPINFOHEADER* Out() { return (BITMAPINFOHEADER*)output.data(); }
    // Reads frame k into the frame buffer as the player does.
    void Read(LONG k) { AVIStreamRead(stream, k, 1, frame.data(), LONG(frame.size()), nullptr, nullptr); }
};

std::vector<uint8_t> Bits() {
    return std::vector<uint8_t>(size_t((kWidth + 3) & ~3) * kHeight, 0);
}

class ReadAhead : public ::testing::Test {
protected:
    void SetUp() override { Start(testing_support::VirtualHeadless()); }
    void Start(host::HostOptions options) {
        testing_support::StartHeadless(options);
        AVIFileInit();
        path = MakeBFrameFile();
        ASSERT_FALSE(path.empty());
    }
    void TearDown() override {
        AVIFileExit();
        host::PlatformStop();
    }
    std::string path;
};

TEST_F(ReadAhead, FramesOfTheFormatsStreamComeOutAtOnceOthersAsHandedIn) {
    Stream s;
    ASSERT_TRUE(s.Open(path));
    std::vector<uint8_t> elsewhere = s.format;  // the same format in a block the library did not fill
    HIC known = ICLocate(ICTYPE_VIDEO, 0, s.In(), s.Out(), ICMODE_DECOMPRESS);
    HIC unknown = ICLocate(ICTYPE_VIDEO, 0, (BITMAPINFOHEADER*)elsewhere.data(), s.Out(), ICMODE_DECOMPRESS);
    HIC handed = ICLocate(ICTYPE_VIDEO, 0, s.In(), s.Out(), ICMODE_DECOMPRESS);
    ASSERT_TRUE(known && unknown && handed);
    std::vector<uint8_t> bits = Bits();
    s.Read(0);
    EXPECT_EQ(ICDecompress(known, 0, s.In(), s.frame.data(), s.Out(), bits.data()), (DWORD)ICERR_OK)
        << "frame 0 read ahead for";
    EXPECT_EQ(
        ICDecompress(unknown, 0, (BITMAPINFOHEADER*)elsewhere.data(), s.frame.data(), s.Out(), bits.data()),
        (DWORD)ICERR_DONTDRAW)
        << "a format from nowhere: the decoder holds the picture back, as it always did";
    // A frame filled by hand is not one of the stream's: it is decoded as
    // handed in, and the stream's next frame starts over what it disturbed,
    // giving the picture the undisturbed decompressor gives.
    std::vector<uint8_t> copy = s.frame;
    size_t bytes = 0;
    ASSERT_TRUE(avifile::LastReadInto(s.frame.data(), &bytes));
    avifile::RecordReadInto(copy.data(), bytes);
    HIC fresh = ICLocate(ICTYPE_VIDEO, 0, s.In(), s.Out(), ICMODE_DECOMPRESS);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(ICDecompress(fresh, 0, s.In(), copy.data(), s.Out(), bits.data()), (DWORD)ICERR_DONTDRAW);
    ICClose(fresh);
    EXPECT_EQ(ICDecompress(handed, 0, s.In(), s.frame.data(), s.Out(), bits.data()), (DWORD)ICERR_OK);
    for (LONG k = 1; k < 4; k++) ICDecompress(handed, 0, s.In(), copy.data(), s.Out(), bits.data());
    std::vector<uint8_t> expected = Bits();
    s.Read(1);
    EXPECT_EQ(ICDecompress(known, 0, s.In(), s.frame.data(), s.Out(), expected.data()), (DWORD)ICERR_OK);
    EXPECT_EQ(ICDecompress(handed, 0, s.In(), s.frame.data(), s.Out(), bits.data()), (DWORD)ICERR_OK);
    EXPECT_EQ(bits, expected);
    for (HIC h : {known, unknown, handed}) ICClose(h);
}

// The trace names each picture's sample and every restart; forward play
// decodes each packet once, and a jump back restarts once at its key frame.
TEST_F(ReadAhead, ForwardPlayDecodesEveryPacketOnce) {
    Stream s;
    ASSERT_TRUE(s.Open(path));
    HIC hic = ICLocate(ICTYPE_VIDEO, 0, s.In(), s.Out(), ICMODE_DECOMPRESS);
    ASSERT_NE(hic, nullptr);
    std::vector<uint8_t> bits = Bits();
    support::TraceConfigure("vcm");
    auto play = [&](const std::vector<LONG>& frames) {
        ::testing::internal::CaptureStderr();
        for (LONG k : frames) {
            s.Read(k);
            EXPECT_EQ(ICDecompress(hic, 0, s.In(), s.frame.data(), s.Out(), bits.data()), (DWORD)ICERR_OK)
                << "frame " << k;
        }
        return ::testing::internal::GetCapturedStderr();
    };
    auto count = [](const std::string& text, const std::regex& pattern, std::map<std::string, int>* each) {
        int n = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
            n++;
            if (each) (*each)[(*it)[1]]++;
        }
        return n;
    };
    const std::regex restart("restarting at sample (\\d+)"), picture("the picture of sample (\\d+) shows");
    std::vector<LONG> forward;
    for (LONG k = 0; k < kFrames; k++) forward.push_back(k);
    std::string trace = play(forward);
    std::map<std::string, int> samples;
    EXPECT_EQ(count(trace, restart, nullptr), 1) << "only the start";
    EXPECT_EQ(count(trace, picture, &samples), kFrames);
    EXPECT_EQ(samples.size(), size_t(kFrames)) << "a packet's picture came twice";

    // Back to frame 8: one restart, at the key frame at or before it.
    LONG key = AVIStreamFindSample(s.stream, 8, FIND_PREV | FIND_KEY);
    ASSERT_GT(key, 0);
    trace = play({8, 9});
    std::map<std::string, int> restarts;
    EXPECT_EQ(count(trace, restart, &restarts), 1);
    EXPECT_EQ(restarts.count(std::to_string(key)), 1u) << trace;
    support::TraceConfigure("");
    ICClose(hic);
}

// One call that fails (VELMORA_FAIL) leaves the frames after it where they
// were: each is the picture a decompressor without the failure gives.
class ReadAheadFailure : public ReadAhead {
protected:
    void SetUp() override {
        host::HostOptions options = testing_support::VirtualHeadless();
        options.fail = "ICDecompress@3";
        Start(options);
    }
};

TEST_F(ReadAheadFailure, AFailedCallShiftsNoLaterFrame) {
    Stream s;
    ASSERT_TRUE(s.Open(path));
    HIC failing = ICLocate(ICTYPE_VIDEO, 0, s.In(), s.Out(), ICMODE_DECOMPRESS);
    HIC clean = ICLocate(ICTYPE_VIDEO, 0, s.In(), s.Out(), ICMODE_DECOMPRESS);
    ASSERT_TRUE(failing && clean);
    std::vector<uint8_t> a = Bits(), b = Bits();
    // Calls 1, 3, 5, ... are the failing decompressor's; the third call of
    // all is its frame 1.
    for (LONG k = 0; k < kFrames; k++) {
        SCOPED_TRACE(::testing::Message() << "frame " << k);
        s.Read(k);
        DWORD result = ICDecompress(failing, 0, s.In(), s.frame.data(), s.Out(), a.data());
        DWORD expected = ICDecompress(clean, 0, s.In(), s.frame.data(), s.Out(), b.data());
        EXPECT_EQ(expected, (DWORD)ICERR_OK);
        if (k == 1) {
            EXPECT_EQ(result, (DWORD)ICERR_ERROR);
            continue;
        }
        EXPECT_EQ(result, (DWORD)ICERR_OK);
        EXPECT_EQ(a, b);
    }
    ICClose(failing);
    ICClose(clean);
}

}  // namespace
