// Files from an independent writer: the ffmpeg command line makes AVI files
// at test time; every field we report is cross-checked against ffprobe, and
// every stream's bytes read through AVIStreamRead are compared with ffmpeg's
// own stream copy of that stream.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <vfw.h>

#include "avifile/decoded_audio.h"
#include "avifile/riff.h"
#include "helpers/platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns what the command wrote to standard output. A non-zero exit status fails the test and
// names the command, so a missing tool or a failed conversion shows up here and not just as an odd
// mismatch later.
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
    // A line such as streams.stream.0.width=64 becomes the key "width" with the value "64". The
    // dot that ends the prefix keeps stream 1 from also matching stream 10. A field that ffprobe
    // did not print reads as an empty string through operator[].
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

// Lets ffmpeg write the stream's packets one after another with no container around them, which is
// the form Read::bytes has. The output name depends only on the index, so -y is needed to replace
// the copy left by an earlier case.
Bytes StreamCopy(const std::string& path, int index, const std::string& dir) {
    std::string out = dir + "/copy" + std::to_string(index) + ".bin";
    RunCommand("ffmpeg -v error -y -i '" + path + "' -map 0:" + std::to_string(index) + " -c copy -f data '" +
               out + "'");
    std::string s = testing_support::ReadFile(out);
    return Bytes(s.begin(), s.end());
}

// Reads little-endian whatever the host's order and needs no alignment. The caller must make sure
// that four bytes exist at `at`.
DWORD U32(const Bytes& b, size_t at) {
    return DWORD(b[at]) | DWORD(b[at + 1]) << 8 | DWORD(b[at + 2]) << 16 | DWORD(b[at + 3]) << 24;
}
WORD U16(const Bytes& b, size_t at) {
    return WORD(b[at] | b[at + 1] << 8);
}

// Renames every chunk with the id `fcc` to JUNK (found by its id followed
// by a plausible size, wherever it is).
void HideChunks(Bytes& file, const char* fcc) {
    // The loop condition guarantees eight bytes at i, so the subtraction in the size test cannot
    // wrap. Only the id changes and the size stays, so a reader can step over the renamed chunk
    // and no other offset in the file moves.
    for (size_t i = 0; i + 8 <= file.size(); i++) {
        if (memcmp(&file[i], fcc, 4) == 0 && U32(file, i + 4) <= file.size() - i - 8)
            memcpy(&file[i], "JUNK", 4);
    }
}

// Holds one stream completely in memory, which suits the two-second files; the test of the large
// file uses StreamCrc instead.
struct Read {
    AVISTREAMINFOA info;
    Bytes format;
    Bytes bytes;                   // the whole stream, sample after sample
    std::vector<LONG> chunkSizes;  // chunk-per-sample streams: every non-empty sample's size
    LONG length = 0;
};

// The stream as stored: compressed sound is opened decompressed, and its
// stored view is what ffmpeg's stream copy compares with.
Read ReadStream(const std::string& path, DWORD type) {
    Read r;
    PAVISTREAM opened = nullptr;
    EXPECT_EQ(AVIStreamOpenFromFileA(&opened, path.c_str(), type, 0, OF_READ, nullptr), AVIERR_OK);
    if (!opened) return r;
    // All queries and reads go through the stored view, but only `opened` is released at the end.
    PAVISTREAM s = avifile::StoredStream(opened);
    LONG size = 0;
    EXPECT_EQ(AVIStreamReadFormat(s, 0, nullptr, &size), AVIERR_OK);
    r.format.resize(size_t(size));
    EXPECT_EQ(AVIStreamReadFormat(s, 0, r.format.data(), &size), AVIERR_OK);
    EXPECT_EQ(AVIStreamInfoA(s, &r.info, sizeof r.info), AVIERR_OK);
    r.length = AVIStreamLength(s);
    // One MiB leaves ample room for the largest sample here, an uncompressed 64x48 picture of 9216
    // bytes at 24 bits.
    std::vector<uint8_t> buffer(1 << 20);
    // The position moves by the samples returned, not by bytes, because a dropped frame is a
    // sample with no bytes. No progress ends the loop.
    for (LONG i = AVIStreamStart(s); i < AVIStreamStart(s) + r.length;) {
        LONG bytes = 0, samples = 0;
        HRESULT result = AVIStreamRead(s, i, 4096, buffer.data(), LONG(buffer.size()), &bytes, &samples);
        EXPECT_EQ(result, AVIERR_OK) << "sample " << i;
        if (result != AVIERR_OK || samples <= 0) break;
        r.bytes.insert(r.bytes.end(), buffer.begin(), buffer.begin() + bytes);
        // Empty samples are left out because the list is compared with ffprobe's packets, while
        // the length, which counts them, is compared with nb_frames.
        if (r.info.dwSampleSize == 0 && bytes > 0) r.chunkSizes.push_back(bytes);
        i += samples;
    }
    AVIStreamRelease(opened);
    return r;
}

// For each codec pair, ffmpeg makes a short file, ffprobe's fields are compared with the stream's
// info and format, and the bytes are compared with a stream copy. Then the same bytes are read
// again through each index source a small file can offer.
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
        // Guards the fixed offsets used below: in a BITMAPINFOHEADER the width is at 4, the height
        // at 8 and the compression code at 16.
        ASSERT_GE(v.format.size(), 40u);
        EXPECT_EQ(std::to_string(LONG(U32(v.format, 4))), video["width"]);
        // A top-down picture stores a negative height; ffprobe shows its size.
        EXPECT_EQ(std::to_string(abs(LONG(U32(v.format, 8)))), video["height"]);
        // ffprobe prints the tag as hexadecimal text with a 0x prefix, which strtoul accepts in
        // base 16.
        EXPECT_EQ(strtoul(video["codec_tag"].c_str(), nullptr, 16), U32(v.format, 16));
        EXPECT_EQ(strtoul(video["codec_tag"].c_str(), nullptr, 16), v.info.fccHandler);
        EXPECT_EQ(video["start_pts"], std::to_string(v.info.dwStart));
        unsigned long rateNum = 0, rateDen = 0;
        ASSERT_EQ(sscanf(video["r_frame_rate"].c_str(), "%lu/%lu", &rateNum, &rateDen), 2);
        // Compares the fractions by cross-multiplying, so they need not be reduced alike:
        // 60000/2002 equals 30000/1001 because 60000 * 1001 and 2002 * 30000 are both 60060000.
        // The 64-bit casts keep the products from overflowing.
        EXPECT_EQ(uint64_t(v.info.dwRate) * rateDen, uint64_t(v.info.dwScale) * rateNum)
            << video["r_frame_rate"];
        unsigned long tbNum = 0, tbDen = 0;
        ASSERT_EQ(sscanf(video["time_base"].c_str(), "%lu/%lu", &tbNum, &tbDen), 2);
        // The time base is the length of one sample, the inverse of the rate, so rate and scale
        // change places.
        EXPECT_EQ(uint64_t(v.info.dwScale) * tbDen, uint64_t(v.info.dwRate) * tbNum) << video["time_base"];
        EXPECT_EQ(std::to_string(v.length), video["nb_frames"]);
        EXPECT_EQ(std::string(v.info.szName), video["tags.title"]);
        EXPECT_EQ(v.chunkSizes, PacketSizes(path, 0));
        EXPECT_EQ(v.bytes, StreamCopy(path, 0, dir));

        auto audio = ProbeStream(path, 1);
        ASSERT_EQ(audio["codec_type"], "audio");
        Read a = ReadStream(path, streamtypeAUDIO);
        // Offsets into the wave format: tag at 0, channels at 2, sample rate at 4 and bits per
        // sample at 14, so 16 bytes must be there.
        ASSERT_GE(a.format.size(), 16u);
        EXPECT_EQ(std::to_string(U16(a.format, 0)),
                  std::to_string(strtoul(audio["codec_tag"].c_str(), nullptr, 16)));
        EXPECT_EQ(std::to_string(U16(a.format, 2)), audio["channels"]);
        EXPECT_EQ(std::to_string(U32(a.format, 4)), audio["sample_rate"]);
        EXPECT_EQ(std::to_string(U16(a.format, 14)), audio["bits_per_sample"]);
        EXPECT_EQ(audio["start_pts"], std::to_string(a.info.dwStart));
        ASSERT_EQ(sscanf(audio["time_base"].c_str(), "%lu/%lu", &tbNum, &tbDen), 2);
        EXPECT_EQ(uint64_t(a.info.dwScale) * tbDen, uint64_t(a.info.dwRate) * tbNum) << audio["time_base"];
        EXPECT_EQ(std::to_string(a.length), audio["nb_frames"]);
        EXPECT_EQ(std::string(a.info.szName), audio["tags.title"]);
        // Sound with a fixed sample size is read across chunk borders, so only streams with one
        // chunk per sample have sizes to compare.
        if (a.info.dwSampleSize == 0) EXPECT_EQ(a.chunkSizes, PacketSizes(path, 1));
        Bytes audioCopy = StreamCopy(path, 1, dir);
        EXPECT_EQ(a.bytes, audioCopy);

        // The same file through each of our index paths: its idx1 (a file this
        // small has no OpenDML indexes), then a scan of movi with idx1 hidden.
        std::string text = testing_support::ReadFile(path);
        Bytes file(text.begin(), text.end());
        Bytes videoCopy = StreamCopy(path, 0, dir);
        using avifile::IndexSource;
        // The order matters: hiding idx1 alters `file` itself, so the round that needs the index
        // must come first.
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
            // Without this check both rounds could pass through the same index path, since the
            // bytes read would be equal.
            EXPECT_EQ(parsed->indexSource, source);
            parsed.reset();
            EXPECT_EQ(ReadStream(variant, streamtypeVIDEO).bytes, videoCopy);
            EXPECT_EQ(ReadStream(variant, streamtypeAUDIO).bytes, audioCopy);
        }
    }
    AVIFileExit();
}

// CRC-32 as zlib and ffmpeg's hash muxer compute it.
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size) {
    static uint32_t table[256];
    // Entry 1 tells whether the table is built, as it is non-zero afterwards; entry 0 is 0 even in
    // a finished table.
    if (!table[1]) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    }
    crc = ~crc;
    for (size_t i = 0; i < size; i++) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// The CRC of every byte of the stream, read sample after sample, and the
// number of non-empty samples.
uint32_t StreamCrc(const std::string& path, DWORD type, LONG* length, LONG* nonEmpty) {
    // Folds each read into the CRC and drops the bytes, so a stream of more than 1 GiB needs only
    // this one buffer. It reads the stream as opened, without asking for the stored view, which
    // fits the PCM sound of the large file.
    PAVISTREAM s = nullptr;
    EXPECT_EQ(AVIStreamOpenFromFileA(&s, path.c_str(), type, 0, OF_READ, nullptr), AVIERR_OK);
    if (!s) return 0;
    *length = AVIStreamLength(s);
    *nonEmpty = 0;
    std::vector<uint8_t> buffer(1 << 20);
    uint32_t crc = 0;
    for (LONG i = AVIStreamStart(s); i < AVIStreamStart(s) + *length;) {
        LONG bytes = 0, samples = 0;
        HRESULT result = AVIStreamRead(s, i, 65536, buffer.data(), LONG(buffer.size()), &bytes, &samples);
        EXPECT_EQ(result, AVIERR_OK) << "sample " << i;
        if (result != AVIERR_OK || samples <= 0) break;
        crc = Crc32(crc, buffer.data(), size_t(bytes));
        // For video this is compared with the packet count. A sound read can span many samples, so
        // there it counts reads, and the test does not check it.
        if (bytes > 0) ++*nonEmpty;
        i += samples;
    }
    AVIStreamRelease(s);
    return crc;
}

std::string FfmpegCrc(const std::string& path, int index) {
    std::string out = RunCommand("ffmpeg -v error -i '" + path + "' -map 0:" + std::to_string(index) +
                                 " -c copy -f hash -hash crc32 -");
    // Keeps the first line, in the form CRC32= and eight hex digits, which the test's snprintf
    // format reproduces.
    return out.substr(0, out.find('\n'));
}

// Past 1 GiB ffmpeg goes on in RIFF AVIX lists and indexes the file with
// OpenDML super and standard indexes: all of it must read as ffmpeg reads it,
// through those indexes, through idx1 and a scan of the extensions, and
// through a scan alone.
TEST(AviFileFfmpeg, OpenDmlFileOverOneGiB) {
    std::string dir = testing_support::MakeTempDir("ffmpeg");
    std::string path = dir + "/big.avi";
    // 200 seconds at 25 frames of 320 * 240 * 3 = 230400 bytes make 1152000000 bytes of pictures,
    // more than the 1073741824 of one GiB, so the file needs an extension RIFF.
    RunCommand(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=22050 -t 200 -c:v rawvideo -pix_fmt bgr24 -c:a pcm_u8 -ac 1 '" +
        path + "'");
    // All reference values are taken before the file is edited, so each later round is compared
    // with the intact file.
    auto video = ProbeStream(path, 0);
    auto audio = ProbeStream(path, 1);
    std::string videoCrc = FfmpegCrc(path, 0), audioCrc = FfmpegCrc(path, 1);
    size_t videoPackets = PacketSizes(path, 0).size();

    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Where the OpenDML super indexes and idx1 are, to hide them later.
    std::vector<off_t> superIndexes;
    // 0 means not found yet; it cannot be a real position, as the file starts with the RIFF
    // header.
    off_t idx1 = 0;
    {
        std::vector<char> head(65536);
        ASSERT_EQ(pread(fd, head.data(), head.size(), 0), ssize_t(head.size()));
        // Searches byte by byte in the first 64 KiB, where the stream headers lie. The check for
        // exactly two finds, one per stream, guards against a chance match.
        for (size_t i = 0; i + 4 <= head.size(); i++)
            if (memcmp(&head[i], "indx", 4) == 0) superIndexes.push_back(off_t(i));
        // Walks the chunks of the first RIFF from just after its 12-byte header. Sizes are rounded
        // up to even because of the pad byte: a size of 5 moves the position by 8 + 6 = 14. A walk
        // that runs off the file ends at the failed pread.
        for (off_t pos = 12; idx1 == 0;) {
            uint8_t h[8];
            ASSERT_EQ(pread(fd, h, 8, pos), 8);
            if (memcmp(h, "idx1", 4) == 0) idx1 = pos;
            pos += 8 + ((DWORD(h[4]) | DWORD(h[5]) << 8 | DWORD(h[6]) << 16 | DWORD(h[7]) << 24) + 1) / 2 * 2;
        }
    }
    ASSERT_EQ(superIndexes.size(), 2u);

    using avifile::IndexSource;
    AVIFileInit();
    // Each round hides one more index in the same file and nothing is restored, so the order must
    // go from the super indexes to idx1 to the bare scan.
    for (IndexSource source : {IndexSource::kOpenDml, IndexSource::kIdx1MoviRelative, IndexSource::kScan}) {
        SCOPED_TRACE(int(source));
        if (source == IndexSource::kIdx1MoviRelative)
            for (off_t at : superIndexes) ASSERT_EQ(pwrite(fd, "JUNK", 4, at), 4);
        if (source == IndexSource::kScan) ASSERT_EQ(pwrite(fd, "JUNK", 4, idx1), 4);
        std::shared_ptr<avifile::RiffFile> parsed;
        ASSERT_EQ(avifile::RiffFile::Open(path.c_str(), &parsed), AVIERR_OK);
        EXPECT_EQ(parsed->indexSource, source);
        parsed.reset();
        LONG length = 0, nonEmpty = 0;
        char crc[32];
        // StreamCrc runs while the arguments are evaluated, so `length` and `nonEmpty` are set
        // before the checks below use them.
        snprintf(crc, sizeof crc, "CRC32=%08x", StreamCrc(path, streamtypeVIDEO, &length, &nonEmpty));
        EXPECT_EQ(crc, videoCrc);
        EXPECT_EQ(std::to_string(length), video["nb_frames"]);
        EXPECT_EQ(size_t(nonEmpty), videoPackets);
        snprintf(crc, sizeof crc, "CRC32=%08x", StreamCrc(path, streamtypeAUDIO, &length, &nonEmpty));
        EXPECT_EQ(crc, audioCrc);
        EXPECT_EQ(std::to_string(length), audio["nb_frames"]);
    }
    AVIFileExit();
    close(fd);
    // Removes the file at once, as it takes more than 1 GiB of disk.
    unlink(path.c_str());
}

}  // namespace
