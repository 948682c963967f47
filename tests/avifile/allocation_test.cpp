// One AVIStreamRead, and the palette of a frame, allocate nothing: this
// program counts every allocation made through operator new and malloc's
// C++ callers while reads run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include <vfw.h>

#include "avifile/avifile.h"
#include "helpers/avi_writer.h"
#include "helpers/platform.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(size_t size) {
    allocations++;
    if (void* p = malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete[](void* p) noexcept {
    free(p);
}
void operator delete(void* p, size_t) noexcept {
    free(p);
}
void operator delete[](void* p, size_t) noexcept {
    free(p);
}

namespace {

using namespace avi_writer;

TEST(AviFileAllocation, ReadsAllocateNothing) {
    // OpenDML in two RIFFs (the index from ix##), video and 16-bit audio in
    // chunks that samples straddle, and a palette change every third frame.
    File file;
    file.openDml = true;
    file.streams.push_back(VideoStream(mmioFOURCC('M', 'S', 'V', 'C'), 16, 8, 15, 1));
    file.streams.push_back(AudioStream(2, 11025, 16));
    for (int i = 0; i < 50; i++) {
        if (i == 25) file.movi.push_back(Segment());
        if (i % 3 == 0)
            file.movi.push_back(
                PaletteChangeChunk(0, PaletteChange(uint8_t(i), 3, {0x102030, 0x405060, 0x708090})));
        file.movi.push_back(Chunk(ChunkId(0, "dc"), std::vector<uint8_t>(size_t(i % 9) * 5, uint8_t(i))));
        file.movi.push_back(Chunk(ChunkId(1, "wb"), std::vector<uint8_t>(size_t(730 + i % 3), uint8_t(i))));
    }
    std::string path = testing_support::MakeTempDir("allocation") + "/f.avi";
    ASSERT_TRUE(WriteFile(file, path));
    AVIFileInit();
    PAVISTREAM video = nullptr, audio = nullptr;
    ASSERT_EQ(AVIStreamOpenFromFileA(&video, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr), AVIERR_OK);
    ASSERT_EQ(AVIStreamOpenFromFileA(&audio, path.c_str(), streamtypeAUDIO, 0, OF_READ, nullptr), AVIERR_OK);
    static uint8_t buffer[4096];
    LONG videoLength = AVIStreamLength(video), audioLength = AVIStreamLength(audio);
    ASSERT_EQ(videoLength, 50);
    ASSERT_GT(audioLength, 9000);

    // The first call of an entry point counts it for fault injection (a map
    // entry, once per process); the reads after it are what is measured.
    ASSERT_EQ(AVIStreamRead(video, 0, 1, buffer, sizeof buffer, nullptr, nullptr), AVIERR_OK);
    long before = allocations.load();
    long failures = 0;
    for (LONG i = 0; i < videoLength; i++) {
        LONG bytes = 0, samples = 0;
        failures += AVIStreamRead(video, i, 1, nullptr, 0, &bytes, &samples) != AVIERR_OK;
        failures += AVIStreamRead(video, i, 1, buffer, sizeof buffer, &bytes, &samples) != AVIERR_OK;
        uint32_t colours[256];
        int serial = -1;
        failures += !avifile::PaletteAt(video, i, colours, &serial) || serial != i / 3 + 1;
    }
    for (LONG i = 0; i < audioLength; i += 333) {
        LONG bytes = 0, samples = 0;
        failures += AVIStreamRead(audio, i, 700, buffer, sizeof buffer, &bytes, &samples) != AVIERR_OK;
        failures += AVIStreamRead(audio, audioLength - 1 - i, -1, buffer, sizeof buffer, &bytes, &samples) !=
                    AVIERR_OK;
    }
    long made = allocations.load() - before;
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(made, 0) << "allocations during reads";
    // The counter counts: opening a stream allocates.
    PAVISTREAM again = nullptr;
    ASSERT_EQ(AVIStreamOpenFromFileA(&again, path.c_str(), streamtypeVIDEO, 0, OF_READ, nullptr), AVIERR_OK);
    EXPECT_GT(allocations.load() - before, 0);
    AVIStreamRelease(again);
    AVIStreamRelease(video);
    AVIStreamRelease(audio);
    AVIFileExit();
}

}  // namespace
