// libavcodec's messages on the layer's debug channels: the library has one
// log callback for the whole process, and a sound decoder's messages go to
// the audio compression manager's channel even after a video decompressor
// has opened.
#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "helpers/platform.h"
#include "vcm/vcm.h"

namespace {

// The line of `text` that holds `needle`, or "".
std::string LineWith(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) return line;
    return "";
}

TEST(LibraryMessages, EachDecoderKindOnItsOwnChannel) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.debug = "vcm,acm";
    testing_support::StartHeadless(options);
    AVCodecContext* sound = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_PCM_S16LE));
    ASSERT_NE(sound, nullptr);
    // A video decompressor opens after the sound decoder.
    std::vector<uint8_t> format(40 + 1024, 0), output(40 + 1024, 0);
    BITMAPINFOHEADER* in = (BITMAPINFOHEADER*)format.data();
    in->biSize = 40;
    in->biWidth = 16;
    in->biHeight = 8;
    in->biPlanes = 1;
    in->biBitCount = 24;
    in->biCompression = BI_RGB;
    memcpy(output.data(), format.data(), 40);
    ((BITMAPINFOHEADER*)output.data())->biBitCount = 8;
    HIC hic = ICLocate(ICTYPE_VIDEO, 0, in, (BITMAPINFOHEADER*)output.data(), ICMODE_DECOMPRESS);
    ASSERT_NE(hic, nullptr);

    testing::internal::CaptureStderr();
    av_log(sound, AV_LOG_WARNING, "sound warns %d\n", 1);
    av_log(hic->context, AV_LOG_ERROR, "picture fails %d\n", 2);
    av_log(nullptr, AV_LOG_WARNING, "nobody's warning\n");
    av_log(sound, AV_LOG_INFO, "sound chatters\n");
    std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_NE(LineWith(printed, "sound warns 1").find("acm: libavcodec: "), std::string::npos) << printed;
    EXPECT_NE(LineWith(printed, "picture fails 2").find("vcm: libavcodec: "), std::string::npos) << printed;
    EXPECT_NE(LineWith(printed, "nobody's warning").find("vcm: libavcodec: "), std::string::npos) << printed;
    EXPECT_EQ(LineWith(printed, "sound chatters"), "") << "information is not traced";

    ICClose(hic);
    avcodec_free_context(&sound);
    host::PlatformStop();
}

}  // namespace
