// What the decoding benchmarks share: the player's decoding loop (AVIStreamRead
// and ICDecompress per frame), the ffmpeg tool's on the same file, clips made
// by ffmpeg, and a run's temporary folder and headless platform.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vfw.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/host.h"

namespace bench_decoding {

// Each measurement is the best of this many runs, to leave out the noise of
// a busy machine.
constexpr int kRuns = 3;
// Each run decodes its clip this many times over, so that even the fastest
// decoders run long enough for ffmpeg's millisecond clock.
constexpr int kLoops = 5;

// The run's temporary folder (see StartRun).
inline std::string tempDir;

// Runs a shell command; its standard output and error, or "" with ok false.
inline std::string Shell(const std::string& command, bool* ok = nullptr) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        if (ok) *ok = false;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = pclose(pipe);
    if (ok) *ok = status == 0;
    return out;
}

inline bool HasEncoder(const std::string& name) {
    bool ok = false;
    Shell("ffmpeg -hide_banner -encoders | grep -q ' " + name + " '", &ok);
    return ok;
}

inline std::string MakeClip(const std::string& name, const std::string& source, int width, int height,
                            int frames, const std::string& arguments) {
    std::string path = tempDir + "/" + name + ".avi";
    for (char& c : path)
        if (c == ' ') c = '_';
    bool ok = false;
    Shell("ffmpeg -nostdin -y -v error -f lavfi -i " + source + "=size=" + std::to_string(width) + "x" +
              std::to_string(height) + ":rate=25 -frames:v " + std::to_string(frames) + " " + arguments +
              " " + path,
          &ok);
    return ok ? path : std::string();
}

// The decoding set-up of the player: the stream's format, an 8-bit bottom-up
// output format with room for the colour table, buffers for the largest
// frame and the padded picture, and the located decompressor.
struct Decoding {
    PAVISTREAM stream = nullptr;
    std::vector<uint8_t> input, output, compressed, picture;
    HIC decompressor = nullptr;
    LONG length = 0;
    LONG start = 0;
    DWORD stride = 0;
    DWORD handler = 0;  // the stream's, as the player locates with it

    BITMAPINFOHEADER* in() { return (BITMAPINFOHEADER*)input.data(); }
    BITMAPINFOHEADER* out() { return (BITMAPINFOHEADER*)output.data(); }

    bool Open(const std::string& path) {
        AVIFileInit();
        if (AVIStreamOpenFromFileA(&stream, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr) != 0)
            return false;
        LONG size = 0;
        AVIStreamReadFormat(stream, 0, nullptr, &size);
        input.assign(size + 1024, 0);
        output.assign(size + 1024, 0);
        AVIStreamReadFormat(stream, 0, input.data(), &size);
        memcpy(output.data(), input.data(), size);
        out()->biBitCount = 8;
        out()->biCompression = BI_RGB;
        stride = ((DWORD)out()->biWidth + 3) & ~3u;
        picture.assign(stride * out()->biHeight, 0);
        AVISTREAMINFOA info;
        AVIStreamInfoA(stream, &info, sizeof info);
        length = AVIStreamLength(stream);
        start = AVIStreamStart(stream);
        LONG largest = (LONG)picture.size();
        for (LONG k = 0; k < length; k++) {
            LONG bytes = 0;
            AVIStreamRead(stream, start + k, 1, nullptr, 0, &bytes, nullptr);
            if (bytes > largest) largest = bytes;
        }
        compressed.assign(largest, 0);
        handler = info.fccHandler;
        decompressor = ICLocate(ICTYPE_VIDEO, handler, in(), out(), ICMODE_DECOMPRESS);
        if (!decompressor) return false;
        ICSendMessage(decompressor, ICM_DECOMPRESS_GET_PALETTE, (DWORD_PTR)in(), (DWORD_PTR)out());
        return true;
    }
    DWORD Decode(LONG k) {
        AVIStreamRead(stream, start + k, 1, compressed.data(), (LONG)compressed.size(), nullptr, nullptr);
        return ICDecompress(decompressor, 0, in(), compressed.data(), out(), picture.data());
    }
    ~Decoding() {
        if (decompressor) ICClose(decompressor);
        if (stream) AVIStreamRelease(stream);
        AVIFileExit();
    }
};

inline double OurSeconds(const std::string& path, LONG* frames) {
    double best = 1e30;
    for (int run = 0; run < kRuns; run++) {
        Decoding d;
        if (!d.Open(path)) return -1;
        auto begin = std::chrono::steady_clock::now();
        for (int loop = 0; loop < kLoops; loop++)
            for (LONG k = 0; k < d.length; k++) d.Decode(k);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (seconds < best) best = seconds;
        *frames = d.length * kLoops;
    }
    return best;
}

// ffmpeg's own account of its decoding loop ("rtime" of -benchmark), which
// leaves out its start-up.
inline double FfmpegSeconds(const std::string& path) {
    double best = 1e30;
    for (int run = 0; run < kRuns; run++) {
        std::string out = Shell("ffmpeg -hide_banner -nostdin -benchmark -threads 1 -stream_loop " +
                                std::to_string(kLoops - 1) + " -i " + path + " -f null -");
        size_t at = out.find("rtime=");
        if (at == std::string::npos) return -1;
        double seconds = atof(out.c_str() + at + 6);
        if (seconds < best) best = seconds;
    }
    return best;
}

// Makes the run's temporary folder (named for `bench`) and starts the
// platform on the headless host; false, with a message, when either fails.
inline bool StartRun(const char* bench) {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/velmora-bench-" + bench + "-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back(0);
    if (!mkdtemp(name.data())) {
        perror("mkdtemp");
        return false;
    }
    tempDir = name.data();
    host::HostOptions options;
    options.host = "headless";
    if (const char* debug = getenv("VELMORA_DEBUG")) options.debug = debug;
    std::string error;
    if (!host::PlatformStart(options, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    return true;
}

inline void EndRun() {
    host::PlatformStop();
    Shell("rm -rf " + tempDir);
}

}  // namespace bench_decoding
