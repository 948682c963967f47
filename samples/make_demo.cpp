// Writes samples/demo.avi, the file a new user can open at once: ten seconds
// of an 8-bit RLE-compressed 320 x 240 animation at 15 frames per second with
// an 8-bit mono 11025 Hz tone whose pitch steps up every second, so that
// picture and sound can be seen and heard to keep together.
//
//     velmora_make_demo OUTPUT.avi
#include <math.h>
#include <stdio.h>

#include <vector>

#include "helpers/avi_writer.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFramesPerSecond = 15;
constexpr int kSeconds = 10;
constexpr int kFrames = kFramesPerSecond * kSeconds;
constexpr int kSampleRate = 11025;
constexpr int kSamplesPerFrame = kSampleRate / kFramesPerSecond;  // 735: whole samples per frame

// Palette: entry 0 black (the player leaves the rest of the screen in entry
// 0), a 191-colour rainbow for the scrolling bands, then 64 greys for the
// ball and the progress bar.
constexpr int kRainbowFirst = 1;
constexpr int kRainbowColours = 191;
constexpr int kGreyFirst = kRainbowFirst + kRainbowColours;
constexpr int kBallColour = 255;
constexpr int kBarColour = 224;
constexpr int kBarHeight = 8;
constexpr int kBallRadius = 24;

void PutRgb(std::vector<uint8_t>& format, int index, int red, int green, int blue) {
    uint8_t* quad = &format[40 + 4 * index];  // RGBQUAD: blue, green, red, reserved
    quad[0] = uint8_t(blue);
    quad[1] = uint8_t(green);
    quad[2] = uint8_t(red);
    quad[3] = 0;
}

std::vector<uint8_t> Format() {
    std::vector<uint8_t> format = avi_writer::VideoFormat(kWidth, kHeight, 8, 1 /* BI_RLE8 */, 256);
    PutRgb(format, 0, 0, 0, 0);
    for (int i = 0; i < kRainbowColours; i++) {
        double hue = 6.0 * i / kRainbowColours;
        int sector = int(hue);
        double f = hue - sector;
        int up = int(255 * f), down = int(255 * (1 - f));
        const int rgb[6][3] = {{255, up, 0},   {down, 255, 0}, {0, 255, up},
                               {0, down, 255}, {up, 0, 255},   {255, 0, down}};
        PutRgb(format, kRainbowFirst + i, rgb[sector][0], rgb[sector][1], rgb[sector][2]);
    }
    for (int i = kGreyFirst; i < 256; i++) {
        int grey = (i - kGreyFirst) * 255 / (255 - kGreyFirst);
        PutRgb(format, i, grey, grey, grey);
    }
    return format;
}

// Picture of frame t, rows top-down.
std::vector<uint8_t> Picture(int t) {
    std::vector<uint8_t> pixels(kWidth * kHeight);
    // The ball bounces across the screen in a little under two seconds.
    double phase = t * 2.0 * M_PI / 27.0;
    int ballX = kWidth / 2 + int((kWidth / 2 - kBallRadius) * sin(phase));
    int ballY = kHeight / 2 + int((kHeight / 2 - kBallRadius - kBarHeight) * fabs(cos(phase * 1.5)));
    int barWidth = (t + 1) * kWidth / kFrames;
    for (int y = 0; y < kHeight; y++) {
        uint8_t band = uint8_t(kRainbowFirst + (y / 4 + t * 2) % kRainbowColours);
        for (int x = 0; x < kWidth; x++) {
            int dx = x - ballX, dy = y - ballY;
            uint8_t c = band;
            if (dx * dx + dy * dy <= kBallRadius * kBallRadius) c = kBallColour;
            if (y >= kHeight - kBarHeight && x < barWidth) c = kBarColour;
            pixels[y * kWidth + x] = c;
        }
    }
    return pixels;
}

// RLE8: each row bottom-up as runs of (count, colour), an end-of-line code
// after each row and an end-of-picture code at the end.
std::vector<uint8_t> EncodeRle8(const std::vector<uint8_t>& pixels) {
    std::vector<uint8_t> out;
    for (int y = kHeight - 1; y >= 0; y--) {
        const uint8_t* row = &pixels[y * kWidth];
        for (int x = 0; x < kWidth;) {
            int run = 1;
            while (x + run < kWidth && run < 255 && row[x + run] == row[x]) run++;
            out.push_back(uint8_t(run));
            out.push_back(row[x]);
            x += run;
        }
        out.push_back(0);
        out.push_back(y == 0 ? 1 : 0);  // end of line; end of picture after the last row
    }
    return out;
}

std::vector<uint8_t> Tone(int t) {
    // A major scale, one note per second.
    const double kNotes[] = {440.0, 493.9, 554.4, 587.3, 659.3, 740.0, 830.6, 880.0, 830.6, 740.0};
    std::vector<uint8_t> samples(kSamplesPerFrame);
    for (int i = 0; i < kSamplesPerFrame; i++) {
        long n = long(t) * kSamplesPerFrame + i;
        double hz = kNotes[(n / kSampleRate) % 10];
        samples[i] = uint8_t(128 + 48 * sin(2.0 * M_PI * hz * n / kSampleRate));
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT.avi\n", argv[0]);
        return 2;
    }
    avi_writer::File file;
    file.main.microSecPerFrame = 1000000 / kFramesPerSecond;
    file.main.flags = avi_writer::kMainIsInterleaved;
    file.main.width = kWidth;
    file.main.height = kHeight;

    avi_writer::Stream video =
        avi_writer::VideoStream(avi_writer::Fcc("mrle"), kWidth, kHeight, kFramesPerSecond, 1);
    video.format = Format();
    video.header.suggestedBufferSize = kWidth * kHeight;
    file.streams.push_back(video);
    avi_writer::Stream audio = avi_writer::AudioStream(1, kSampleRate, 8);
    audio.header.suggestedBufferSize = kSamplesPerFrame;
    file.streams.push_back(audio);

    for (int t = 0; t < kFrames; t++) {
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(0, "dc"), EncodeRle8(Picture(t))));
        file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(1, "wb"), Tone(t)));
    }
    if (!avi_writer::WriteFile(file, argv[1])) {
        fprintf(stderr, "%s: can't write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
