// How fast the installed decompressors turn a stream into 8-bit pictures, and
// how close the true-colour conversion stays to the true colours, each next to
// the ffmpeg tool measured in the same run on the same files.
//
// Speed: for every codec at 320 x 240 and 800 x 600, our loop (AVIStreamRead
// and ICDecompress per frame, as the player decodes) against
// `ffmpeg -threads 1 -i FILE -f null -`, which decodes the same frames to the
// codec's own pixel format and converts nothing; each clip is decoded
// kLoops times over, by us and by ffmpeg (-stream_loop). The ratio is our
// time over ffmpeg's; the conversion to 8 bits is the difference.
//
// Quality, per file at 800 x 600: PSNR of our 8-bit frames (through the
// palette made for the file) against ffmpeg's true-colour decoding of it,
// next to ffmpeg's best on the same pictures (a palette from the whole file,
// `palettegen=stats_mode=full`, and `paletteuse=dither=bayer`); the distinct
// colours of our palette; the time our set-up takes to make the palette; and
// the cost of our decoding loop against ffmpeg's decoding alone.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vfw.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "helpers/bad_start.h"
#include "host/host.h"
#include "vcm/vcm.h"

namespace {

// Each measurement is the best of this many runs, to leave out the noise of
// a busy machine.
constexpr int kRuns = 3;
// Each run decodes its clip this many times over, so that even the fastest
// decoders run long enough for ffmpeg's millisecond clock.
constexpr int kLoops = 5;

std::string tempDir;

// Runs a shell command; its standard output and error, or "" with ok false.
std::string Shell(const std::string& command, bool* ok = nullptr) {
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

bool HasEncoder(const std::string& name) {
    bool ok = false;
    Shell("ffmpeg -hide_banner -encoders | grep -q ' " + name + " '", &ok);
    return ok;
}

struct Codec {
    const char* name;
    const char* encoder;
    const char* arguments;  // ffmpeg's encoding arguments
};

const Codec kCodecs[] = {
    {"cinepak", "cinepak", "-c:v cinepak"},
    {"msvideo1 16-bit", "msvideo1", "-c:v msvideo1"},
    {"raw 8-bit", "rawvideo", "-vf vflip,format=pal8 -c:v rawvideo -flipped_raw_rgb 1"},
    {"raw 24-bit", "rawvideo", "-vf vflip,format=bgr24 -c:v rawvideo -flipped_raw_rgb 1"},
    {"mjpeg", "mjpeg", "-c:v mjpeg -q:v 3"},
    {"mpeg4", "mpeg4", "-c:v mpeg4 -q:v 3 -bf 1"},
    {"h264", "libx264", "-c:v libx264 -preset medium -pix_fmt yuv420p"},
};

std::string MakeClip(const std::string& name, const std::string& source, int width, int height, int frames,
                     const std::string& arguments) {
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

double OurSeconds(const std::string& path, LONG* frames) {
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
double FfmpegSeconds(const std::string& path) {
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

void Speed(bool quick) {
    printf("Decoding to 8 bits: our ICDecompress loop against ffmpeg -threads 1 -f null (one core)\n");
    printf("%-18s %-9s %7s %10s %10s %7s\n", "codec", "size", "frames", "ours fps", "ffmpeg fps", "ratio");
    const int sizes[2][2] = {{320, 240}, {800, 600}};
    for (const Codec& codec : kCodecs) {
        if (!HasEncoder(codec.encoder)) {
            printf("%-18s (ffmpeg has no %s encoder)\n", codec.name, codec.encoder);
            continue;
        }
        for (const auto& size : sizes) {
            int frames = quick ? 25 : (size[0] == 320 ? 250 : 100);
            std::string path = MakeClip(std::string(codec.name) + "_" + std::to_string(size[0]), "testsrc2",
                                        size[0], size[1], frames, codec.arguments);
            if (path.empty()) {
                printf("%-18s %dx%d: ffmpeg could not make the clip\n", codec.name, size[0], size[1]);
                continue;
            }
            LONG decoded = 0;
            double ours = OurSeconds(path, &decoded);
            double theirs = FfmpegSeconds(path);
            if (ours <= 0 || theirs <= 0) {
                printf("%-18s %dx%d: not measured\n", codec.name, size[0], size[1]);
                continue;
            }
            char sizeText[16];
            snprintf(sizeText, sizeof sizeText, "%dx%d", size[0], size[1]);
            printf("%-18s %-9s %7d %10.0f %10.0f %7.2f\n", codec.name, sizeText, (int)decoded, decoded / ours,
                   decoded / theirs, ours / theirs);
            fflush(stdout);
        }
    }
    printf("(msvideo1 8-bit and cinepak 8-bit: ffmpeg has no encoders for them)\n\n");
}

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
    printf("%-14s %-8s %7s %7s %7s %6s %7s %9s %9s %7s\n", "file", "size", "frames", "ours", "ffmpeg", "diff",
           "entries", "palette", "ours fps", "ratio");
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
            printf("%-14s ffmpeg could not make the file\n", file.name);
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
        // The palette as the player's set-up makes it (ICLocate samples the
        // stream the format was read from), timed.
        auto begin = std::chrono::steady_clock::now();
        ICClose(d.decompressor);
        d.decompressor = ICLocate(ICTYPE_VIDEO, d.handler, d.in(), d.out(), ICMODE_DECOMPRESS);
        if (!d.decompressor) continue;
        ICSendMessage(d.decompressor, ICM_DECOMPRESS_GET_PALETTE, (DWORD_PTR)d.in(), (DWORD_PTR)d.out());
        double paletteMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        const RGBQUAD* table = (const RGBQUAD*)(d.output.data() + 40);
        double ours = 0, theirError = 0, samples = 0;
        int compared = 0;
        bool theirsMeasured = true;
        for (LONG k = file.badStart ? bad_start::kBadChunks : 0; k < d.length; k++) {
            // A decoder that holds pictures back shows each later: the
            // pictures are compared in the order they come out.
            if (d.Decode(k) != ICERR_OK) continue;
            if (!truthPipe.Next(&truth)) break;
            if (theirsMeasured && !theirPipe.Next(&theirs)) theirsMeasured = false;
            for (int y = 0; y < height; y++) {
                const uint8_t* row = d.picture.data() + (size_t)(height - 1 - y) * d.stride;
                const uint8_t* want = truth.data() + (size_t)y * width * 3;
                const uint8_t* their = theirs.data() + (size_t)y * width * 3;
                for (int x = 0; x < width; x++) {
                    const RGBQUAD& q = table[row[x]];
                    double dr = q.rgbRed - want[3 * x], dg = q.rgbGreen - want[3 * x + 1],
                           db = q.rgbBlue - want[3 * x + 2];
                    ours += dr * dr + dg * dg + db * db;
                    for (int c = 0; theirsMeasured && c < 3; c++) {
                        double e = double(their[3 * x + c]) - want[3 * x + c];
                        theirError += e * e;
                    }
                }
            }
            samples += frameBytes;
            compared++;
        }
        LONG decoded = 0;
        double ourSeconds = OurSeconds(path, &decoded);
        double ffmpegSeconds = FfmpegSeconds(coded);  // ffmpeg does not know a bad start's code
        char sizeText[16];
        snprintf(sizeText, sizeof sizeText, "%dx%d", width, height);
        double mine = Psnr(ours, samples), other = theirsMeasured ? Psnr(theirError, samples) : NAN;
        if (!d.decompressor->filePalette) printf("(%s: no palette made for the file)\n", file.name);
        printf("%-14s %-8s %7d %7.2f %7.2f %+6.2f %7d %6.1f ms %9.0f %7.2f\n", file.name, sizeText, compared,
               mine, other, mine - other, DistinctEntries(table), paletteMs, decoded / ourSeconds,
               ourSeconds / ffmpegSeconds);
        fflush(stdout);
    }
}

}  // namespace

// The palette's set-up time for a two-hour 800 x 600 MPEG-4 file: ten
// seconds of one picture (a key frame every ten seconds) copied 720 times
// over, so the file is small but its stream as long as a film's.
void LongFile() {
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
    bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/velmora-bench-decode-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back(0);
    if (!mkdtemp(name.data())) {
        perror("mkdtemp");
        return 1;
    }
    tempDir = name.data();
    host::HostOptions options;
    options.host = "headless";
    if (const char* debug = getenv("VELMORA_DEBUG")) options.debug = debug;
    std::string error;
    if (!host::PlatformStart(options, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    bool qualityOnly = false;
    const char* only = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--quality") == 0) qualityOnly = true;
        if (argv[i][0] != '-') only = argv[i];
    }
    if (!qualityOnly) Speed(quick);
    Quality(quick, only);
    LongFile();
    host::PlatformStop();
    Shell("rm -rf " + tempDir);
    return 0;
}
