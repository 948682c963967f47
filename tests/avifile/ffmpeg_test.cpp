// Files from an independent writer: the ffmpeg command line makes AVI files
// at test time; every field we report is cross-checked against ffprobe, and
// every stream's bytes read through AVIStreamRead are compared with ffmpeg's
// own stream copy of that stream.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <vfw.h>

#include "avifile/riff.h"
#include "helpers/platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

// ffprobe's "flat" output of one stream: key → value without quotes.
std::map<std::string, std::string> ProbeStream(const std::string& path, int index) {
    std::map<std::string, std::string> fields;
    std::istringstream in(RunCommand("ffprobe -v error -show_streams -of flat '" + path + "'"));
    std::string prefix = "streams.stream." + std::to_string(index) + ".";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        size_t eq = line.find('=');
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        fields[line.substr(prefix.size(), eq - prefix.size())] = value;
    }
    return fields;
}

// The sizes of the stream's packets as ffprobe reads them.
std::vector<LONG> PacketSizes(const std::string& path, int index) {
    std::vector<LONG> sizes;
    std::istringstream in(RunCommand("ffprobe -v error -select_streams " + std::to_string(index) +
                                     " -show_entries packet=size -of csv=p=0 '" + path + "'"));
    for (std::string line; std::getline(in, line);) sizes.push_back(std::stol(line));
    return sizes;
}

Bytes StreamCopy(const std::string& path, int index, const std::string& dir) {
    std::string out = dir + "/copy" + std::to_string(index) + ".bin";
    RunCommand("ffmpeg -v error -y -i '" + path + "' -map 0:" + std::to_string(index) + " -c copy -f data '" +
               out + "'");
    std::string s = testing_support::ReadFile(out);
    return Bytes(s.begin(), s.end());
}

DWORD U32(const Bytes& b, size_t at) {
    return DWORD(b[at]) | DWORD(b[at + 1]) << 8 | DWORD(b[at + 2]) << 16 | DWORD(b[at + 3]) << 24;
}
WORD U16(const Bytes& b, size_t at) {
    return WORD(b[at] | b[at + 1] << 8);
}

// Renames every chunk with the id `fcc` to JUNK (found by its id followed
// by a plausible size, wherever it is).
void HideChunks(Bytes& file, const char* fcc) {
    for (size_t i = 0; i + 8 <= file.size(); i++) {
        if (memcmp(&file[i], fcc, 4) == 0 && U32(file, i + 4) <= file.size() - i - 8)
            memcpy(&file[i], "JUNK", 4);
    }
}

struct Read {
    AVISTREAMINFOA info;
    Bytes format;
    Bytes bytes;                   // the whole stream, sample after sample
    std::vector<LONG> chunkSizes;  // chunk-per-sample streams: every non-empty sample's size
    LONG length = 0;
};

Read ReadStream(const std::string& path, DWORD type) {
    Read r;
    PAVISTREAM s = nullptr;
    EXPECT_EQ(AVIStreamOpenFromFileA(&s, path.c_str(), type, 0, OF_READ, nullptr), AVIERR_OK);
    if (!s) return r;
    LONG size = 0;
    EXPECT_EQ(AVIStreamReadFormat(s, 0, nullptr, &size), AVIERR_OK);
    r.format.resize(size_t(size));
    EXPECT_EQ(AVIStreamReadFormat(s, 0, r.format.data(), &size), AVIERR_OK);
    EXPECT_EQ(AVIStreamInfoA(s, &r.info, sizeof r.info), AVIERR_OK);
    r.length = AVIStreamLength(s);
    std::vector<uint8_t> buffer(1 << 20);
    for (LONG i = AVIStreamStart(s); i < AVIStreamStart(s) + r.length;) {
        LONG bytes = 0, samples = 0;
        HRESULT result = AVIStreamRead(s, i, 4096, buffer.data(), LONG(buffer.size()), &bytes, &samples);
        EXPECT_EQ(result, AVIERR_OK) << "sample " << i;
        if (result != AVIERR_OK || samples <= 0) break;
        r.bytes.insert(r.bytes.end(), buffer.begin(), buffer.begin() + bytes);
        if (r.info.dwSampleSize == 0 && bytes > 0) r.chunkSizes.push_back(bytes);
        i += samples;
    }
    AVIStreamRelease(s);
    return r;
}

TEST(AviFileFfmpeg, FieldsAndBytesAgreeWithAnIndependentReader) {
    struct Case {
        const char* name;
        const char* options;
    } cases[] = {
        {"msvideo1, 8-bit mono PCM", "-r 15 -c:v msvideo1 -c:a pcm_u8 -ac 1 -ar 11025"},
        {"mpeg4 at 30000/1001, 16-bit stereo PCM", "-r 30000/1001 -c:v mpeg4 -c:a pcm_s16le -ac 2 -ar 22050"},
        {"mjpeg with dropped frames, mp3", "-r 25 -c:v mjpeg -c:a libmp3lame -ac 1 -ar 22050"},
        {"uncompressed rows", "-r 10 -c:v rawvideo -pix_fmt bgr24 -c:a pcm_u8 -ac 1 -ar 8000"},
    };
    std::string dir = testing_support::MakeTempDir("ffmpeg");
    AVIFileInit();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/f.avi";
        RunCommand(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=2 ") +
                   "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 " + c.options +
                   " -metadata:s:v title=Picture -metadata:s:a title=Sound '" + path + "'");

        auto video = ProbeStream(path, 0);
        ASSERT_EQ(video["codec_type"], "video");
        Read v = ReadStream(path, streamtypeVIDEO);
        ASSERT_GE(v.format.size(), 40u);
        EXPECT_EQ(std::to_string(LONG(U32(v.format, 4))), video["width"]);
        // A top-down picture stores a negative height; ffprobe shows its size.
        EXPECT_EQ(std::to_string(abs(LONG(U32(v.format, 8)))), video["height"]);
        EXPECT_EQ(strtoul(video["codec_tag"].c_str(), nullptr, 16), U32(v.format, 16));
        unsigned long tbNum = 0, tbDen = 0;
        ASSERT_EQ(sscanf(video["time_base"].c_str(), "%lu/%lu", &tbNum, &tbDen), 2);
        EXPECT_EQ(uint64_t(v.info.dwScale) * tbDen, uint64_t(v.info.dwRate) * tbNum) << video["time_base"];
        EXPECT_EQ(std::to_string(v.length), video["nb_frames"]);
        EXPECT_EQ(std::string(v.info.szName), video["tags.title"]);
        EXPECT_EQ(v.chunkSizes, PacketSizes(path, 0));
        EXPECT_EQ(v.bytes, StreamCopy(path, 0, dir));

        auto audio = ProbeStream(path, 1);
        ASSERT_EQ(audio["codec_type"], "audio");
        Read a = ReadStream(path, streamtypeAUDIO);
        ASSERT_GE(a.format.size(), 16u);
        EXPECT_EQ(std::to_string(U16(a.format, 0)),
                  std::to_string(strtoul(audio["codec_tag"].c_str(), nullptr, 16)));
        EXPECT_EQ(std::to_string(U16(a.format, 2)), audio["channels"]);
        EXPECT_EQ(std::to_string(U32(a.format, 4)), audio["sample_rate"]);
        ASSERT_EQ(sscanf(audio["time_base"].c_str(), "%lu/%lu", &tbNum, &tbDen), 2);
        EXPECT_EQ(uint64_t(a.info.dwScale) * tbDen, uint64_t(a.info.dwRate) * tbNum) << audio["time_base"];
        EXPECT_EQ(std::to_string(a.length), audio["nb_frames"]);
        EXPECT_EQ(std::string(a.info.szName), audio["tags.title"]);
        if (a.info.dwSampleSize == 0) EXPECT_EQ(a.chunkSizes, PacketSizes(path, 1));
        Bytes audioCopy = StreamCopy(path, 1, dir);
        EXPECT_EQ(a.bytes, audioCopy);

        // The same file through each of our index paths: its idx1 (a file this
        // small has no OpenDML indexes), then a scan of movi with idx1 hidden.
        std::string text = testing_support::ReadFile(path);
        Bytes file(text.begin(), text.end());
        Bytes videoCopy = StreamCopy(path, 0, dir);
        using avifile::IndexSource;
        for (IndexSource source : {IndexSource::kIdx1MoviRelative, IndexSource::kScan}) {
            SCOPED_TRACE(int(source));
            if (source == IndexSource::kScan) HideChunks(file, "idx1");
            std::string variant = dir + "/variant.avi";
            FILE* f = fopen(variant.c_str(), "wb");
            ASSERT_TRUE(f);
            fwrite(file.data(), 1, file.size(), f);
            fclose(f);
            std::shared_ptr<avifile::RiffFile> parsed;
            ASSERT_EQ(avifile::RiffFile::Open(variant.c_str(), &parsed), AVIERR_OK);
            EXPECT_EQ(parsed->indexSource, source);
            parsed.reset();
            EXPECT_EQ(ReadStream(variant, streamtypeVIDEO).bytes, videoCopy);
            EXPECT_EQ(ReadStream(variant, streamtypeAUDIO).bytes, audioCopy);
        }
    }
    AVIFileExit();
}

}  // namespace
