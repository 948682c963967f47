// How fast the installed decompressors turn a stream into 8-bit pictures,
// next to the ffmpeg tool measured in the same run on the same files: for
// every codec at 320 x 240 and 800 x 600, our loop (AVIStreamRead and
// ICDecompress per frame, as the player decodes) against
// `ffmpeg -threads 1 -i FILE -f null -`, which decodes the same frames to the
// codec's own pixel format and converts nothing; each clip is decoded
// kLoops times over, by us and by ffmpeg (-stream_loop). The ratio is our
// time over ffmpeg's; the conversion to 8 bits is the difference. How close
// that conversion stays to the true colours is bench/colour's.
#include <stdio.h>
#include <string.h>

#include <string>

#include "common/decoding.h"

namespace {

using namespace bench_decoding;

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

}  // namespace

int main(int argc, char** argv) {
    bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    if (!StartRun("decode")) return 1;
    Speed(quick);
    EndRun();
    return 0;
}
