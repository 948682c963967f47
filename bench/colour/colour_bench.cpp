// How close the 8-bit colour engine keeps a film to its true colours, next
// to the ffmpeg tool measured in the same run on the same pictures. Per file
// at 800 x 600: PSNR of our 8-bit frames (through the palette made for the
// file, as the player's decompressor makes it and dithers onto it) against
// ffmpeg's true-colour decoding of it, next to ffmpeg's best on the same
// pictures (a palette from the whole file, `palettegen=stats_mode=full`, and
// `paletteuse=dither=bayer`); the distinct colours of our palette; the time
// the set-up takes to make the palette; and the cost of our decoding loop
// against ffmpeg's decoding alone. Then the same for the real files of
// tests/fixtures/real at their own size, each picture against ffmpeg's
// picture of its frame. Last, the palette's set-up time for a two-hour film.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "helpers/bad_start.h"
#include "helpers/real_files.h"
#include "common/decoding.h"
#include "vcm/vcm.h"

namespace {

using namespace bench_decoding;

double Psnr(double squaredError, double samples) {
    double mse = squaredError / samples;
    return mse > 0 ? 10 * log10(255.0 * 255.0 / mse) : INFINITY;
}

// The files of the quality table: what real films are made of, at the
// player's screen size. Each is sampled for its palette as the player does.
struct QualityFile {
    const char* name;
    const char* source;  // ffmpeg's lavfi source
    const char* arguments;
    // Rewritten with a bad start (tests/helpers/bad_start.h); its pictures
    // are compared from the film's own first chunk on.
    bool badStart = false;
};

const QualityFile kQualityFiles[] = {
    {"mpeg4 asp", "testsrc2", "-c:v mpeg4 -q:v 3 -bf 1"},
    {"mpeg4 zoom", "mandelbrot", "-c:v mpeg4 -q:v 3 -bf 1"},
    {"msmpeg4v2", "testsrc2", "-c:v msmpeg4v2 -q:v 3"},
    {"h264", "smptehdbars", "-vf noise=alls=20:allf=t -c:v libx264 -preset fast -pix_fmt yuv420p"},
    {"cinepak 24", "testsrc2", "-c:v cinepak"},
    {"cinepak grey", "mandelbrot", "-vf format=gray -c:v cinepak -pix_fmt gray"},
    {"mpeg4 grey", "mandelbrot", "-vf hue=s=0 -c:v mpeg4 -q:v 3"},
    {"msvideo1 16", "testsrc2", "-c:v msvideo1"},
    {"raw 24", "mandelbrot", "-vf vflip,format=bgr24 -c:v rawvideo -flipped_raw_rgb 1"},
    // Bad starts after a fade from black: a key frame every second, and
    // only recovery points of intra refresh after the first.
    {"h264 bad start", "testsrc2", "-vf fade=in:0:3 -c:v libx264 -preset fast -pix_fmt yuv420p -g 25", true},
    {"h264 refresh", "testsrc2",
     "-vf fade=in:0:3 -c:v libx264 -preset fast -pix_fmt yuv420p -g 25 "
     "-x264-params intra-refresh=1:scenecut=0",
     true},
};

// The distinct colours of a palette.
int DistinctEntries(const RGBQUAD table[256]) {
    std::set<uint32_t> colours;
    for (int i = 0; i < 256; i++)
        colours.insert(uint32_t(table[i].rgbRed) << 16 | uint32_t(table[i].rgbGreen) << 8 | table[i].rgbBlue);
    return (int)colours.size();
}

// The squared error of one 8-bit picture (bottom-up rows through `table`)
// against a true-colour one (rgb24, top row first), and of ffmpeg's 8-bit
// picture (rgb24) against the same when it has one.
struct Errors {
    double ours = 0, theirs = 0, samples = 0;
    int compared = 0;
    void Add(const Decoding& d, const RGBQUAD* table, const uint8_t* want, const uint8_t* their) {
        const int width = (int)d.decompressor->width, height = (int)d.decompressor->height;
        for (int y = 0; y < height; y++) {
            const uint8_t* row = d.picture.data() + (size_t)(height - 1 - y) * d.stride;
            const uint8_t* wanted = want + (size_t)y * width * 3;
            const uint8_t* theirRow = their ? their + (size_t)y * width * 3 : nullptr;
            for (int x = 0; x < width; x++) {
                const RGBQUAD& q = table[row[x]];
                double dr = q.rgbRed - wanted[3 * x], dg = q.rgbGreen - wanted[3 * x + 1],
                       db = q.rgbBlue - wanted[3 * x + 2];
                ours += dr * dr + dg * dg + db * db;
                for (int c = 0; theirRow && c < 3; c++) {
                    double e = double(theirRow[3 * x + c]) - wanted[3 * x + c];
                    theirs += e * e;
                }
            }
        }
        samples += (double)width * height * 3;
        compared++;
    }
};

// The palette as the player's set-up makes it (ICLocate samples the stream
// the format was read from), timed in ms; false when nothing was located.
bool LocateAsThePlayerDoes(Decoding& d, double* ms) {
    auto begin = std::chrono::steady_clock::now();
    ICClose(d.decompressor);
    d.decompressor = ICLocate(ICTYPE_VIDEO, d.handler, d.in(), d.out(), ICMODE_DECOMPRESS);
    if (!d.decompressor) return false;
    ICSendMessage(d.decompressor, ICM_DECOMPRESS_GET_PALETTE, (DWORD_PTR)d.in(), (DWORD_PTR)d.out());
    *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    return true;
}

void PrintRow(const char* name, int width, int height, const Errors& e, bool theirsMeasured,
              const RGBQUAD* table, int theirEntries, double paletteMs, LONG decoded, double ourSeconds,
              double ffmpegSeconds) {
    char sizeText[16];
    snprintf(sizeText, sizeof sizeText, "%dx%d", width, height);
    double mine = Psnr(e.ours, e.samples), other = theirsMeasured ? Psnr(e.theirs, e.samples) : NAN;
    printf("%-20s %-8s %7d %7.2f %7.2f %+6.2f %7d %7d %6.1f ms %9.0f %7.2f\n", name, sizeText, e.compared,
           mine, other, mine - other, DistinctEntries(table), theirEntries, paletteMs, decoded / ourSeconds,
           ourSeconds / ffmpegSeconds);
    fflush(stdout);
}

// Reads whole frames of rgb24 from a command's standard output.
struct FramePipe {
    FILE* pipe = nullptr;
    explicit FramePipe(const std::string& command) { pipe = popen(command.c_str(), "r"); }
    bool Next(std::vector<uint8_t>* frame) {
        return pipe && fread(frame->data(), 1, frame->size(), pipe) == frame->size();
    }
    ~FramePipe() {
        if (pipe) pclose(pipe);
    }
};

// `only`: the files whose name holds it, or all.
void Quality(bool quick, const char* only) {
    printf(
        "True colour on the 8-bit screen: PSNR against ffmpeg's true-colour pictures (dB, higher is "
        "closer)\n");
    printf("ffmpeg: palettegen=stats_mode=full + paletteuse=dither=bayer on the same pictures\n");
    printf("%-20s %-8s %7s %7s %7s %6s %7s %7s %9s %9s %7s\n", "file", "size", "frames", "ours", "ffmpeg",
           "diff", "entries", "ffmpeg", "palette", "ours fps", "ratio");
    const int width = 800, height = 600, frames = quick ? 25 : 100;
    for (const QualityFile& file : kQualityFiles) {
        if (only && !strstr(file.name, only)) continue;
        std::string coded =
            MakeClip(std::string("quality_") + file.name, file.source, width, height, frames, file.arguments);
        std::string path = coded;
        if (!coded.empty() && file.badStart) {
            path = coded + ".bad.avi";
            if (!bad_start::Write(coded, path, mmioFOURCC('H', '2', '6', '4'))) path.clear();
        }
        if (path.empty()) {
            printf("%-20s ffmpeg could not make the file\n", file.name);
            continue;
        }
        const size_t frameBytes = (size_t)width * height * 3;
        std::vector<uint8_t> truth(frameBytes), theirs(frameBytes);
        FramePipe truthPipe("ffmpeg -nostdin -v error -i " + coded +
                            " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
        FramePipe theirPipe(
            "ffmpeg -nostdin -v error -i " + coded +
            " -lavfi 'split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse=dither=bayer'"
            " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
        Decoding d;
        if (!d.Open(path)) continue;
        // ffmpeg's pictures are read whole even where ours stop early.
        struct Drain {
            FramePipe& pipe;
            std::vector<uint8_t>& frame;
            ~Drain() {
                while (pipe.Next(&frame)) {
                }
            }
        } drainTruth{truthPipe, truth}, drainTheirs{theirPipe, theirs};
        double paletteMs = 0;
        if (!LocateAsThePlayerDoes(d, &paletteMs)) continue;
        const RGBQUAD* table = (const RGBQUAD*)(d.output.data() + 40);
        Errors errors;
        bool theirsMeasured = true;
        for (LONG k = file.badStart ? bad_start::kBadChunks : 0; k < d.length; k++) {
            // A decoder that holds pictures back shows each later: the
            // pictures are compared in the order they come out.
            if (d.Decode(k) != ICERR_OK) continue;
            if (!truthPipe.Next(&truth)) break;
            if (theirsMeasured && !theirPipe.Next(&theirs)) theirsMeasured = false;
            errors.Add(d, table, truth.data(), theirsMeasured ? theirs.data() : nullptr);
        }
        LONG decoded = 0;
        double ourSeconds = OurSeconds(path, &decoded);
        double ffmpegSeconds = FfmpegSeconds(coded);  // ffmpeg does not know a bad start's code
        if (!d.decompressor->filePalette) printf("(%s: no palette made for the file)\n", file.name);
        PrintRow(file.name, width, height, errors, theirsMeasured, table,
                 real_files::FfmpegPaletteEntries(coded), paletteMs, decoded, ourSeconds, ffmpegSeconds);
    }
}

// The real files, each at its own size: every picture the decompressor
// gives for frame k against ffmpeg's picture of frame k (see
// tests/helpers/real_files.h for how those are matched to frames).
void RealFiles(const char* only) {
    for (const real_files::RealFile& file : real_files::kFiles) {
        if (only && !strstr(file.name, only)) continue;
        const std::string path = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/real/" + file.name;
        real_files::Pictures truth = real_files::FfmpegPictures(file, path, tempDir);
        real_files::Pictures theirs =
            real_files::FfmpegPictures(file, path, tempDir, real_files::kBayerFilters);
        Decoding d;
        double paletteMs = 0;
        if (!truth.error.empty() || !theirs.error.empty() || !d.Open(path) ||
            !LocateAsThePlayerDoes(d, &paletteMs)) {
            printf("%-20s not measured %s%s\n", file.name, truth.error.c_str(), theirs.error.c_str());
            continue;
        }
        const RGBQUAD* table = (const RGBQUAD*)(d.output.data() + 40);
        Errors errors;
        for (LONG k = 0; k < d.length; k++) {
            auto want = truth.byFrame.find((int)k);
            if (d.Decode(k) != ICERR_OK || want == truth.byFrame.end()) continue;
            errors.Add(d, table, (const uint8_t*)want->second.data(),
                       (const uint8_t*)theirs.byFrame[(int)k].data());
        }
        LONG decoded = 0;
        double ourSeconds = OurSeconds(path, &decoded);
        std::string name(file.name);
        name = name.substr(0, name.rfind('.'));
        if (!d.decompressor->filePalette) printf("(%s: no palette made for the file)\n", name.c_str());
        PrintRow(name.c_str(), file.width, file.height, errors, true, table,
                 real_files::FfmpegPaletteEntries(path), paletteMs, decoded, ourSeconds, FfmpegSeconds(path));
    }
}

}  // namespace

// The palette's set-up time for a two-hour 800 x 600 MPEG-4 file: ten
// seconds of one picture (a key frame every ten seconds) copied 720 times
// over, so the file is small but its stream as long as a film's.
static void LongFile() {
    std::string clip = MakeClip("ten_seconds", "mandelbrot", 800, 600, 250,
                                "-vf loop=loop=-1:size=1 -c:v mpeg4 -q:v 3 -g 250 -bf 1");
    std::string path = tempDir + "/two_hours.avi";
    bool ok = false;
    if (!clip.empty())
        Shell("ffmpeg -nostdin -y -v error -stream_loop 719 -i " + clip + " -c copy " + path, &ok);
    Decoding d;
    if (!ok || !d.Open(path)) {
        printf("two-hour file: not measured\n");
        return;
    }
    double best = 1e30;
    for (int run = 0; run < kRuns; run++) {
        auto begin = std::chrono::steady_clock::now();
        ICClose(d.decompressor);
        d.decompressor = ICLocate(ICTYPE_VIDEO, d.handler, d.in(), d.out(), ICMODE_DECOMPRESS);
        if (!d.decompressor || !d.decompressor->filePalette) {
            printf("two-hour file: no palette\n");
            return;
        }
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        best = ms < best ? ms : best;
    }
    printf("two-hour 800x600 MPEG-4 file (%d frames): palette made in %.1f ms (best of %d)\n", (int)d.length,
           best, kRuns);
}

int main(int argc, char** argv) {
    bool quick = false;
    const char* only = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--quick") == 0) quick = true;
        if (argv[i][0] != '-') only = argv[i];
    }
    if (!StartRun("colour")) return 1;
    Quality(quick, only);
    RealFiles(only);
    LongFile();
    EndRun();
    return 0;
}
