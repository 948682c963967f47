// Benchmark of the AVI file library's open: the parse of the headers and the
// building of the index of a 2 GiB OpenDML file of 100,000 frames, and of a
// file of the same size without an index (rebuilt by a scan of movi). Each
// is timed next to ffprobe -count_packets on the same file in the same run;
// ffprobe's own start-up (measured on a one-frame file) is shown apart, so
// that both ratios can be read.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <vfw.h>

#include "avifile/avifile.h"
#include "avifile/riff.h"
#include "helpers/avi_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace avi_writer;

constexpr int kFrames = 100000;
constexpr uint64_t kFrameBytes = 20000;  // with the audio, about 2 GiB in all
constexpr uint32_t kAudioRate = 22050;   // 8-bit mono: 1470 bytes per frame at 15 frames per second
constexpr int kFramesPerRiff = 45000;    // RIFF AVIX segments of about 1 GiB, as writers make them
constexpr int kRepeats = 5;              // each time is the median of this many runs

File BigFile(bool openDml, int frames) {
    File file;
    file.streams.push_back(VideoStream(mmioFOURCC('M', 'S', 'V', 'C'), 640, 480, 15, 1));
    file.streams.push_back(AudioStream(1, kAudioRate, 8));
    file.openDml = openDml;
    file.idx1 = openDml ? Idx1::kMoviRelative : Idx1::kNone;
    file.movi.reserve(size_t(frames) * 2 + 4);
    for (int i = 0; i < frames; i++) {
        if (openDml && i > 0 && i % kFramesPerRiff == 0) file.movi.push_back(Segment());
        // Sizes vary a little, as compressed frames do; some are odd.
        file.movi.push_back(FilledChunk(ChunkId(0, "dc"), kFrameBytes + uint64_t(i % 7) * 3, uint8_t(i)));
        file.movi.push_back(FilledChunk(ChunkId(1, "wb"), kAudioRate / 15, 0x80));
    }
    return file;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The memory the parsed file's indexes hold, per chunk.
double IndexBytesPerChunk(const std::string& path) {
    std::shared_ptr<avifile::RiffFile> file;
    if (avifile::RiffFile::Open(path.c_str(), &file) != AVIERR_OK) return 0;
    size_t chunks = 0, bytes = 0;
    for (const avifile::StreamData& s : file->streams) {
        chunks += s.index.size();
        bytes += s.index.capacity() * sizeof(avifile::IndexEntry);
    }
    return chunks ? double(bytes) / double(chunks) : 0;
}

// Our open and index: the first video stream (which parses the whole file).
double TimeOurs(const std::string& path, LONG* length) {
    std::vector<double> ms;
    for (int r = 0; r < kRepeats; r++) {
        auto t0 = Clock::now();
        PAVISTREAM s = nullptr;
        if (AVIStreamOpenFromFileA(&s, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr) != AVIERR_OK) {
            fprintf(stderr, "bench: can't open %s\n", path.c_str());
            exit(1);
        }
        auto t1 = Clock::now();
        *length = AVIStreamLength(s);
        AVIStreamRelease(s);  // the last stream: the next open parses again
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return Median(ms);
}

double TimeFfprobe(const std::string& path, std::string* packets) {
    std::vector<double> ms;
    std::string command =
        "ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + path + "'";
    for (int r = 0; r < kRepeats; r++) {
        auto t0 = Clock::now();
        FILE* p = popen(command.c_str(), "r");
        std::string out;
        char buffer[256];
        size_t n;
        while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        if (!p || pclose(p) != 0) {
            fprintf(stderr, "bench: ffprobe failed on %s\n", path.c_str());
            exit(1);
        }
        auto t1 = Clock::now();
        for (char& c : out)
            if (c == '\n') c = ' ';
        *packets = out;
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return Median(ms);
}

double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Every sample of both streams through AVIStreamRead (the player's reads:
// one frame, then one frame's sound), next to ffmpeg copying every packet
// of both streams to nowhere.
void TimeReads(const std::string& path) {
    PAVISTREAM video = nullptr, audio = nullptr;
    AVIStreamOpenFromFileA(&video, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr);
    AVIStreamOpenFromFileA(&audio, path.c_str(), streamtypeAUDIO, 0, OF_READ, nullptr);
    if (!video || !audio) return;
    std::vector<uint8_t> frame(size_t(avifile::LargestSampleBytes(video))), sound(kAudioRate / 15);
    std::vector<double> ours, theirs;
    uint64_t total = 0;
    for (int r = 0; r < kRepeats; r++) {
        auto t0 = Clock::now();
        total = 0;
        LONG frames = AVIStreamLength(video);
        for (LONG i = 0; i < frames; i++) {
            LONG bytes = 0;
            AVIStreamRead(video, i, 1, frame.data(), LONG(frame.size()), &bytes, nullptr);
            total += uint64_t(bytes);
            AVIStreamRead(audio, i * LONG(sound.size()), LONG(sound.size()), sound.data(), LONG(sound.size()),
                          &bytes, nullptr);
            total += uint64_t(bytes);
        }
        ours.push_back(Ms(t0, Clock::now()));
        t0 = Clock::now();
        std::string command = "ffmpeg -v error -i '" + path + "' -map 0 -c copy -f null - 2>/dev/null";
        if (system(command.c_str()) != 0) fprintf(stderr, "bench: ffmpeg failed\n");
        theirs.push_back(Ms(t0, Clock::now()));
    }
    AVIStreamRelease(video);
    AVIStreamRelease(audio);
    printf("%-34s %10.0f %12.2f %12.2f %8.1fx   (ffmpeg -c copy -f null; %.1f us per frame and its sound)\n",
           "  read every frame and its sound", double(total) / (1 << 20), Median(ours), Median(theirs),
           Median(theirs) / Median(ours), Median(ours) * 1000 / kFrames);
}

}  // namespace

int main() {
    const char* base = getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/velmora-bench-XXXXXX";
    if (!mkdtemp(dir.data())) {
        perror("bench: mkdtemp");
        return 1;
    }
    struct Case {
        const char* name;
        bool openDml;
        int frames;
    } cases[] = {
        {"one frame (ffprobe start-up)", true, 1},
        {"OpenDML, 100,000 frames", true, kFrames},
        {"no index, 100,000 frames (scan)", false, kFrames},
    };
    AVIFileInit();
    double startup = 0;
    printf("%-34s %10s %12s %12s %9s %14s\n", "file", "size MiB", "ours ms", "ffprobe ms", "ratio",
           "ratio -startup");
    for (const Case& c : cases) {
        std::string path = dir + "/bench.avi";
        if (!WriteFile(BigFile(c.openDml, c.frames), path)) {
            fprintf(stderr, "bench: can't write %s\n", path.c_str());
            return 1;
        }
        struct stat st;
        stat(path.c_str(), &st);
        LONG length = 0;
        double ours = TimeOurs(path, &length);
        std::string packets;
        double theirs = TimeFfprobe(path, &packets);
        if (c.frames == 1) startup = theirs;
        char ratios[64] = "";
        if (c.frames > 1)
            snprintf(ratios, sizeof ratios, "%8.1fx %13.1fx", theirs / ours, (theirs - startup) / ours);
        printf("%-34s %10.0f %12.2f %12.2f %24s   frames %d (ffprobe: %s), index %.1f bytes per chunk\n",
               c.name, double(st.st_size) / (1 << 20), ours, theirs, ratios, length, packets.c_str(),
               IndexBytesPerChunk(path));
        if (c.openDml && c.frames == kFrames) TimeReads(path);
        unlink(path.c_str());
    }
    AVIFileExit();
    rmdir(dir.c_str());
    printf(
        "ratio: ffprobe's time over ours (above 1: we are faster); -startup: ffprobe's time less its\n"
        "start-up on a one-frame file. Both read the files from the page cache, just written.\n");
    return 0;
}
