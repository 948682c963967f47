// Key frames through AVIStreamFindSample for every kind of index, and what
// the file library remembers about reads and formats: which stream and sample
// a buffer holds, which stream a format block came from, and that neither
// record keeps a released stream alive nor names one that is gone.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <vfw.h>

#include "avifile/avifile.h"
#include "helpers/avi_writer.h"
#include "helpers/platform.h"

namespace {

using namespace avi_writer;
using Bytes = std::vector<uint8_t>;

std::string WriteTemp(const Bytes& bytes) {
    return testing_support::WriteTempFile("records", bytes);
}

PAVISTREAM Open(const std::string& path, DWORD type) {
    PAVISTREAM s = nullptr;
    EXPECT_EQ(AVIStreamOpenFromFileA(&s, path.c_str(), type, 0, OF_READ, nullptr), AVIERR_OK);
    return s;
}

// Video chunks flagged key (K) or not (d), and "0" for a dropped key-less
// frame of no bytes, with PCM sound chunks between them.
File KeyPattern(const char* pattern, uint32_t start = 0) {
    File file;
    file.streams.push_back(VideoStream(mmioFOURCC('M', 'S', 'V', 'C'), 16, 8, 15, 1));
    file.streams.back().header.start = start;
    file.streams.push_back(AudioStream(1, 300, 8));
    for (const char* p = pattern; *p; p++) {
        Bytes data = *p == '0' ? Bytes() : Bytes(5, uint8_t(p - pattern));
        file.movi.push_back(Chunk(ChunkId(0, "dc"), data, *p == 'K' ? kIndexKeyFrame : 0));
        file.movi.push_back(Chunk(ChunkId(1, "wb"), Bytes(20, 0x80), 0));
    }
    return file;
}

struct Search {
    LONG position;
    LONG flags;
    LONG found;         // with the index's key flags
    LONG foundAllKeys;  // when every chunk counts as a key frame
};

TEST(AviFileRecords, KeyFramesOfEveryIndex) {
    AVIFileInit();
    // Samples:               0123456789
    const char* pattern = "KdddKdd0dK";
    const Search searches[] = {
        {0, FIND_PREV | FIND_KEY, 0, 0},
        {3, FIND_PREV | FIND_KEY, 0, 3},
        {4, FIND_PREV | FIND_KEY, 4, 4},
        {8, FIND_PREV | FIND_KEY, 4, 8},
        {9, FIND_PREV | FIND_KEY, 9, 9},
        {1, FIND_NEXT | FIND_KEY, 4, 1},
        {5, FIND_NEXT | FIND_KEY, 9, 5},
        {9, FIND_NEXT | FIND_KEY, 9, 9},
        {10, FIND_NEXT | FIND_KEY, -1, -1},
        {50, FIND_PREV | FIND_KEY, 9, 9},
        {-3, FIND_NEXT | FIND_KEY, 0, 0},
        {-1, FIND_PREV | FIND_KEY, -1, -1},
        {6, FIND_PREV | FIND_ANY, 6, 6},
        {6, FIND_NEXT | FIND_ANY, 6, 6},
        {50, FIND_PREV | FIND_ANY, 9, 9},
        {10, FIND_NEXT | FIND_ANY, -1, -1},
        {6, FIND_KEY, -1, -1},
        {6, FIND_PREV | 0x40, -1, -1},               // no direction; a format search
        {6, FIND_PREV | FIND_KEY | 0x1000, -1, -1},  // a length asked for
    };
    struct Layout {
        const char* name;
        Idx1 idx1;
        bool openDml;
        bool keysKept;  // false: the index is rebuilt by a scan, every chunk a key frame
    };
    const Layout layouts[] = {
        {"idx1 movi-relative", Idx1::kMoviRelative, false, true},
        {"idx1 absolute", Idx1::kAbsolute, false, true},
        {"OpenDML", Idx1::kNone, true, true},
        {"no index", Idx1::kNone, false, false},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        File file = KeyPattern(pattern);
        file.idx1 = layout.idx1;
        file.openDml = layout.openDml;
        std::string path = WriteTemp(Build(file));
        PAVISTREAM video = Open(path, streamtypeVIDEO);
        PAVISTREAM audio = Open(path, streamtypeAUDIO);
        ASSERT_TRUE(video && audio);
        for (const Search& s : searches)
            EXPECT_EQ(AVIStreamFindSample(video, s.position, s.flags),
                      layout.keysKept ? s.found : s.foundAllKeys)
                << "from " << s.position << " flags " << s.flags;
        // The helpers, and sound: every sample of it is a key sample, though
        // its chunks are flagged as nothing.
        EXPECT_EQ(AVIStreamNearestKeyFrame(video, 6), layout.keysKept ? 4 : 6);
        EXPECT_EQ(AVIStreamNextKeyFrame(video, 4), layout.keysKept ? 9 : 5);
        EXPECT_EQ(AVIStreamPrevKeyFrame(video, 4), layout.keysKept ? 0 : 3);
        EXPECT_EQ(AVIStreamIsKeyFrame(video, 4), true);
        EXPECT_EQ(AVIStreamIsKeyFrame(video, 5), !layout.keysKept);
        LONG soundLength = AVIStreamLength(audio);
        EXPECT_EQ(AVIStreamFindSample(audio, 37, FIND_PREV | FIND_KEY), 37);
        EXPECT_EQ(AVIStreamFindSample(audio, 37, FIND_NEXT | FIND_KEY), 37);
        EXPECT_EQ(AVIStreamFindSample(audio, soundLength + 5, FIND_PREV | FIND_KEY), soundLength - 1);
        EXPECT_EQ(AVIStreamFindSample(audio, soundLength, FIND_NEXT | FIND_KEY), -1);
        AVIStreamRelease(video);
        AVIStreamRelease(audio);
    }
    EXPECT_EQ(AVIStreamFindSample(nullptr, 0, FIND_PREV | FIND_KEY), -1);
    AVIFileExit();
}

TEST(AviFileRecords, KeyFramesCountFromTheStreamStartAndAnIndexWithoutKeysHasOnlyKeys) {
    AVIFileInit();
    // Samples 100..104 of a stream that starts at 100.
    std::string path = WriteTemp(Build(KeyPattern("dKddK", 100)));
    PAVISTREAM video = Open(path, streamtypeVIDEO);
    ASSERT_TRUE(video);
    EXPECT_EQ(AVIStreamFindSample(video, 103, FIND_PREV | FIND_KEY), 101);
    EXPECT_EQ(AVIStreamFindSample(video, 100, FIND_PREV | FIND_KEY), -1) << "no key frame before the first";
    EXPECT_EQ(AVIStreamFindSample(video, 99, FIND_PREV | FIND_ANY), -1);
    EXPECT_EQ(AVIStreamFindSample(video, 0, FIND_NEXT | FIND_KEY), 101);
    AVIStreamRelease(video);

    // A writer that flags nothing: every frame can be decoded on its own as
    // far as the index knows.
    path = WriteTemp(Build(KeyPattern("ddddd")));
    video = Open(path, streamtypeVIDEO);
    ASSERT_TRUE(video);
    for (LONG k = 0; k < 5; k++) EXPECT_EQ(AVIStreamFindSample(video, k, FIND_PREV | FIND_KEY), k);
    AVIStreamRelease(video);
    AVIFileExit();
}

TEST(AviFileRecords, ReadRecordNamesTheStreamAndSample) {
    AVIFileInit();
    std::string path = WriteTemp(Build(KeyPattern("KdKdd", 7)));
    PAVISTREAM video = Open(path, streamtypeVIDEO);
    PAVISTREAM audio = Open(path, streamtypeAUDIO);
    ASSERT_TRUE(video && audio);
    Bytes frame(64), sound(64), small(2);
    avifile::ReadRecord record = {};
    ASSERT_EQ(AVIStreamRead(video, 9, 1, frame.data(), 64, nullptr, nullptr), AVIERR_OK);
    ASSERT_EQ(AVIStreamRead(audio, 33, 10, sound.data(), 64, nullptr, nullptr), AVIERR_OK);
    ASSERT_TRUE(avifile::LastReadInto(frame.data(), &record));
    EXPECT_EQ(record.stream, video);
    EXPECT_EQ(record.sample, 9);
    EXPECT_EQ(record.bytes, 5u);
    ASSERT_TRUE(avifile::LastReadInto(sound.data(), &record));
    EXPECT_EQ(record.stream, audio);
    EXPECT_EQ(record.sample, 33);
    EXPECT_EQ(record.bytes, 10u);
    // A read that fails still says what was asked of which stream, with no bytes.
    EXPECT_EQ(AVIStreamRead(video, 8, 1, small.data(), 2, nullptr, nullptr), AVIERR_BUFFERTOOSMALL);
    ASSERT_TRUE(avifile::LastReadInto(small.data(), &record));
    EXPECT_EQ(record.stream, video);
    EXPECT_EQ(record.sample, 8);
    EXPECT_EQ(record.bytes, 0u);
    // A buffer filled by hand has no stream.
    avifile::RecordReadInto(small.data(), 2);
    ASSERT_TRUE(avifile::LastReadInto(small.data(), &record));
    EXPECT_EQ(record.stream, nullptr);
    EXPECT_EQ(record.sample, -1);
    EXPECT_EQ(record.bytes, 2u);

    // The stream's last release wipes it from the records; the bytes stay
    // what the buffer holds.
    AVIStreamRelease(video);
    ASSERT_TRUE(avifile::LastReadInto(frame.data(), &record));
    EXPECT_EQ(record.stream, nullptr);
    EXPECT_EQ(record.bytes, 5u);
    ASSERT_TRUE(avifile::LastReadInto(sound.data(), &record));
    EXPECT_EQ(record.stream, audio);
    AVIStreamRelease(audio);
    AVIFileExit();
}

TEST(AviFileRecords, StreamOfFormatIsANewReferenceThatDoesNotOutliveItsStream) {
    AVIFileInit();
    std::string path = WriteTemp(Build(KeyPattern("KdK")));
    PAVISTREAM video = Open(path, streamtypeVIDEO);
    PAVISTREAM audio = Open(path, streamtypeAUDIO);
    ASSERT_TRUE(video && audio);
    Bytes videoFormat(64), audioFormat(64);
    LONG size = 64;
    EXPECT_EQ(avifile::StreamOfFormat(videoFormat.data()), nullptr) << "nothing read there yet";
    ASSERT_EQ(AVIStreamReadFormat(video, 0, videoFormat.data(), &size), AVIERR_OK);
    size = 64;
    ASSERT_EQ(AVIStreamReadFormat(audio, 0, audioFormat.data(), &size), AVIERR_OK);
    // A size query copies nothing and records nothing.
    ASSERT_EQ(AVIStreamReadFormat(audio, 0, nullptr, &size), AVIERR_OK);

    PAVISTREAM found = avifile::StreamOfFormat(videoFormat.data());
    EXPECT_EQ(found, video);
    PAVISTREAM foundAudio = avifile::StreamOfFormat(audioFormat.data());
    EXPECT_EQ(foundAudio, audio);
    EXPECT_EQ(avifile::StreamOfFormat(videoFormat.data() + 1), nullptr) << "only the block's start";
    AVIStreamRelease(foundAudio);

    // The found reference keeps the stream usable after the opener lets go.
    EXPECT_EQ(AVIStreamRelease(video), 1u);
    Bytes frame(16);
    LONG bytes = 0;
    EXPECT_EQ(AVIStreamRead(found, 2, 1, frame.data(), 16, &bytes, nullptr), AVIERR_OK);
    EXPECT_EQ(bytes, 5);
    PAVISTREAM again = avifile::StreamOfFormat(videoFormat.data());
    EXPECT_EQ(again, found);
    EXPECT_EQ(AVIStreamRelease(again), 1u);
    EXPECT_EQ(AVIStreamRelease(found), 0u);
    EXPECT_EQ(avifile::StreamOfFormat(videoFormat.data()), nullptr) << "the stream is gone";

    // Reading another stream's format into a block makes it that stream's.
    size = 64;
    ASSERT_EQ(AVIStreamReadFormat(audio, 0, videoFormat.data(), &size), AVIERR_OK);
    found = avifile::StreamOfFormat(videoFormat.data());
    EXPECT_EQ(found, audio);
    AVIStreamRelease(found);
    AVIStreamRelease(audio);
    EXPECT_EQ(avifile::StreamOfFormat(audioFormat.data()), nullptr);
    AVIFileExit();
}

TEST(AviFileRecords, AFailedFormatReadForgetsTheBlock) {
    host::HostOptions options = testing_support::VirtualHeadless();
    options.fail = "AVIStreamReadFormat@2";
    testing_support::StartHeadless(options);
    AVIFileInit();
    std::string path = WriteTemp(Build(KeyPattern("K")));
    PAVISTREAM video = Open(path, streamtypeVIDEO);
    ASSERT_TRUE(video);
    Bytes format(64);
    LONG size = 64;
    ASSERT_EQ(AVIStreamReadFormat(video, 0, format.data(), &size), AVIERR_OK);
    PAVISTREAM found = avifile::StreamOfFormat(format.data());
    EXPECT_EQ(found, video);
    if (found) AVIStreamRelease(found);
    size = 64;
    EXPECT_NE(AVIStreamReadFormat(video, 0, format.data(), &size), AVIERR_OK);
    EXPECT_EQ(avifile::StreamOfFormat(format.data()), nullptr);
    AVIStreamRelease(video);
    AVIFileExit();
    host::PlatformStop();
}

// One thread opens a stream, records its format and lets it go, over and
// over; another looks the block up meanwhile. A lookup must get a live
// stream (it reads through it) or none, never a destroyed one.
TEST(AviFileRecords, LookupsRaceWithTheLastRelease) {
    AVIFileInit();
    std::string path = WriteTemp(Build(KeyPattern("KdKdK")));
    Bytes format(64);
    std::atomic<bool> done{false};
    std::atomic<int> found{0}, badReads{0};
    std::thread looker([&] {
        Bytes frame(16);
        while (!done) {
            PAVISTREAM s = avifile::StreamOfFormat(format.data());
            if (!s) continue;
            found++;
            LONG bytes = 0;
            if (AVIStreamRead(s, 1, 1, frame.data(), 16, &bytes, nullptr) != AVIERR_OK || bytes != 5)
                badReads++;
            AVIStreamRelease(s);
        }
    });
    for (int round = 0; round < 2000; round++) {
        PAVISTREAM s = Open(path, streamtypeVIDEO);
        ASSERT_TRUE(s);
        LONG size = 64;
        AVIStreamReadFormat(s, 0, format.data(), &size);
        if (round % 50 == 0) std::this_thread::yield();
        AVIStreamRelease(s);
    }
    done = true;
    looker.join();
    EXPECT_EQ(badReads, 0);
    EXPECT_EQ(avifile::StreamOfFormat(format.data()), nullptr);
    AVIFileExit();
}

}  // namespace
