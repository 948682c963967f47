// The real files of tests/fixtures/real, and ffmpeg's pictures of each under
// the frame numbers they show: the ground truth of the files' end-to-end test
// and of bench/colour. Header-only and without the test framework, for both.
#pragma once

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace real_files {

// How ffmpeg's pictures of a file are matched to its frames.
enum class Numbering {
    // Each packet ffmpeg reads gives one picture; the pictures, in display
    // order, show the frames of those packets (empty chunks have none).
    packets,
    // MPEG-4 pictures by their own times: ffmpeg copies the stream out as a
    // raw MPEG-4 stream, whose parser splits packed chunks into their
    // pictures, and each picture's time says its frame. ffmpeg's decoding of
    // the AVI itself loses a B-frame packed into the last chunk.
    pictureTimes,
};

struct RealFile {
    const char* name;
    int width, height;
    Numbering numbering;
    int fewestPaletteEntries;  // distinct colours the film's palette must have; 0: not checked
};

// Every file of the folder; the folder's README says where each came from.
inline const RealFile kFiles[] = {
    // H.264 under SMV2: biBitCount 0 with four bytes after the header, five
    // empty chunks first.
    {"h264_ref10_smv2.avi", 320, 240, Numbering::packets, 200},
    // Xvid with packed B-frames, cut after a chunk holding a P-frame and the
    // B-frame before it.
    {"xvid_packed_bframes.avi", 544, 352, Numbering::pictureTimes, 0},
};

// ffmpeg's palettegen + paletteuse with Bayer dithering: its own best 8-bit
// path, a palette made from every picture of the film.
inline const char kBayerFilters[] =
    "split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse=dither=bayer";

// Runs a shell command; its standard output (standard error goes to the
// caller's), false when it fails.
inline bool Run(const std::string& command, std::string* output) {
    output->clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
    int status = pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline std::vector<long long> Numbers(const std::string& text) {
    std::vector<long long> numbers;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line != "N/A") numbers.push_back(atoll(line.c_str()));
    return numbers;
}

// ffmpeg's pictures of one file, rgb24, top row first.
struct Pictures {
    std::map<int, std::string> byFrame;
    std::string error;  // why there are none
};

// ffmpeg's decoding of `path` with `filters` after it (empty: none), each
// picture under the frame it shows. `workDir` takes the stream copied out.
inline Pictures FfmpegPictures(const RealFile& file, const std::string& path, const std::string& workDir,
                               const std::string& filters = "") {
    Pictures result;
    std::string input = Quoted(path), inputFormat, out;
    std::vector<long long> frames;
    if (file.numbering == Numbering::packets) {
        if (!Run("ffprobe -v fatal -select_streams v:0 -show_entries packet=dts -of csv=p=0 " + input,
                 &out)) {
            result.error = "ffprobe could not list the packets";
            return result;
        }
        frames = Numbers(out);
        std::sort(frames.begin(), frames.end());
    } else {
        std::string stream = workDir + "/" + file.name + ".m4v";
        if (!Run("ffmpeg -nostdin -v fatal -y -i " + input + " -map 0:v -c:v copy -f m4v " + Quoted(stream),
                 &out) ||
            !Run("ffprobe -v fatal -f m4v -show_entries frame=pts -of csv=p=0 " + Quoted(stream), &out)) {
            result.error = "ffmpeg could not copy out the stream or read its times";
            return result;
        }
        input = Quoted(stream);
        inputFormat = "-f m4v ";
        std::vector<long long> times = Numbers(out);
        // A frame lasts the smallest step between two pictures' times.
        std::vector<long long> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        long long step = 0;
        for (size_t i = 1; i < sorted.size(); i++)
            if (sorted[i] > sorted[i - 1] && (step == 0 || sorted[i] - sorted[i - 1] < step))
                step = sorted[i] - sorted[i - 1];
        if (times.empty() || step == 0) {
            result.error = "the stream's pictures have no times";
            return result;
        }
        for (long long t : times) {
            if ((t - sorted[0]) % step != 0) {
                result.error = "a picture's time is between frames";
                return result;
            }
            frames.push_back((t - sorted[0]) / step);
        }
    }
    std::string command = "ffmpeg -nostdin -v fatal " + inputFormat + "-i " + input + " -map 0:v" +
                          (filters.empty() ? "" : " -lavfi " + Quoted(filters)) +
                          " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -";
    if (!Run(command, &out)) {
        result.error = "ffmpeg could not decode: " + command;
        return result;
    }
    const size_t bytes = (size_t)file.width * file.height * 3;
    if (out.size() % bytes != 0 || out.size() / bytes != frames.size()) {
        result.error = "ffmpeg gave " + std::to_string(out.size() / bytes) + " pictures for " +
                       std::to_string(frames.size()) + " frames";
        return result;
    }
    for (size_t k = 0; k < frames.size(); k++) {
        if (result.byFrame.count((int)frames[k])) {
            result.error = "two pictures of frame " + std::to_string(frames[k]);
            return result;
        }
        result.byFrame[(int)frames[k]] = out.substr(k * bytes, bytes);
    }
    return result;
}

// The distinct colours of the palette ffmpeg's palettegen makes for the
// whole film; 0 when it can't.
inline int FfmpegPaletteEntries(const std::string& path) {
    std::string out;
    if (!Run("ffmpeg -nostdin -v fatal -i " + Quoted(path) +
                 " -map 0:v -vf palettegen=stats_mode=full -f rawvideo -pix_fmt rgb24 -",
             &out))
        return 0;
    std::set<std::string> colours;
    for (size_t at = 0; at + 3 <= out.size(); at += 3) colours.insert(out.substr(at, 3));
    return (int)colours.size();
}

// The file's frame count and frame period (ms) as ffmpeg reads its
// header; false when it can't.
inline bool FfmpegTiming(const std::string& path, long long* frames, double* periodMs) {
    std::string out;
    if (!Run("ffprobe -v fatal -select_streams v:0 -show_entries stream=nb_frames,avg_frame_rate -of "
             "default=nw=1 " +
                 Quoted(path),
             &out))
        return false;
    long long count = -1, num = 0, den = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("nb_frames=", 0) == 0) count = atoll(line.c_str() + 10);
        if (line.rfind("avg_frame_rate=", 0) == 0) sscanf(line.c_str() + 15, "%lld/%lld", &num, &den);
    }
    if (count <= 0 || num <= 0 || den <= 0) return false;
    *frames = count;
    *periodMs = 1000.0 * (double)den / (double)num;
    return true;
}

// PSNR (dB) between two pictures of the same size.
inline double Psnr(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return -INFINITY;
    double error = 0;
    for (size_t i = 0; i < a.size(); i++) {
        double d = (double)(uint8_t)a[i] - (double)(uint8_t)b[i];
        error += d * d;
    }
    double mse = error / (double)a.size();
    return mse > 0 ? 10 * log10(255.0 * 255.0 / mse) : INFINITY;
}

}  // namespace real_files
