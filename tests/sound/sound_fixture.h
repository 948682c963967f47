// Shared by the sound program's tests: the headless host with a zero-filled
// player state as set-up leaves it before the sound steps, AVI fixtures with
// an audio stream written in code, and the message boxes a call shows.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "helpers/avi_writer.h"
#include "helpers/platform.h"
#include "shell/player.h"

namespace sound_test {

// The program's window as the layer sees it; the sound device only keeps it.
inline HWND FakeWindow() {
    return reinterpret_cast<HWND>(0x5150);
}

// An audio stream's format and the bytes of its sound.
struct Audio {
    uint16_t formatTag = WAVE_FORMAT_PCM;
    uint16_t channels = 1;
    uint32_t samplesPerSec = 11025;
    uint16_t bits = 8;
    std::vector<uint8_t> sound;
    uint32_t start = 0;          // dwStart, in samples
    uint32_t initialFrames = 0;  // dwInitialFrames
    // dwScale and dwRate; 0 and 0 keep the writer's (block, bytes per second).
    uint32_t scale = 0, rate = 0;
    bool zeroScale = false, zeroRate = false;
    size_t chunkBytes = 1000;     // the file's audio chunks (not the player's)
    bool shortForm = false;       // a 16-byte format without cbSize
    std::vector<uint8_t> format;  // 'strf' as given, instead of one made from the fields
    uint32_t blockAlign() const { return uint32_t(channels) * bits / 8; }
};

// Sound of `bytes` bytes whose every byte differs from its neighbours and
// from the bytes one chunk of any plan away.
inline std::vector<uint8_t> Pattern(size_t bytes) {
    std::vector<uint8_t> s(bytes);
    for (size_t i = 0; i < bytes; i++) s[i] = uint8_t(i * 151 + (i >> 8) * 7 + (i >> 16) + 1);
    return s;
}

// A file with a tiny video stream (one 4 x 4 frame) and, when `audio` is
// given, an audio stream.
inline std::string WriteFile(const std::string& dir, const std::string& name, const Audio* audio) {
    avi_writer::File file;
    avi_writer::Stream video = avi_writer::VideoStream(0, 4, 4, 15, 1);
    file.streams.push_back(video);
    file.movi.push_back(avi_writer::Chunk(avi_writer::ChunkId(0, "db"), std::vector<uint8_t>(16, 3)));
    if (audio) {
        avi_writer::Stream a = avi_writer::AudioStream(audio->channels, audio->samplesPerSec, audio->bits);
        a.format = audio->format.empty()
                       ? avi_writer::AudioFormat(audio->formatTag, audio->channels, audio->samplesPerSec,
                                                 audio->bits, audio->shortForm)
                       : audio->format;
        a.header.start = audio->start;
        a.header.initialFrames = audio->initialFrames;
        if (audio->scale) a.header.scale = audio->scale;
        if (audio->rate) a.header.rate = audio->rate;
        if (audio->zeroScale) a.header.scale = 0;
        if (audio->zeroRate) a.header.rate = 0;
        file.streams.push_back(a);
        for (size_t at = 0; at < audio->sound.size(); at += audio->chunkBytes) {
            size_t n = std::min(audio->chunkBytes, audio->sound.size() - at);
            file.movi.push_back(avi_writer::Chunk(
                avi_writer::ChunkId(1, "wb"),
                std::vector<uint8_t>(audio->sound.begin() + at, audio->sound.begin() + at + n)));
        }
    }
    std::string path = dir + "/" + name + ".avi";
    EXPECT_TRUE(avi_writer::WriteFile(file, path));
    return path;
}

// The texts of the boxes in what the headless host wrote on standard error
// ("[caption] text" per box).
inline std::vector<std::string> BoxTexts(const std::string& err) {
    std::vector<std::string> texts;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t end = err.find('\n', pos);
        if (end == std::string::npos) end = err.size();
        std::string line = err.substr(pos, end - pos);
        size_t close = line.find("] ");
        if (!line.empty() && line[0] == '[' && close != std::string::npos)
            texts.push_back(line.substr(close + 2));
        pos = end + 1;
    }
    return texts;
}

class SoundTest : public ::testing::Test {
protected:
    void SetUp() override { Start(testing_support::VirtualHeadless()); }

    void Start(host::HostOptions options) {
        testing_support::StartHeadless(options);
        AVIFileInit();
        Reset();
        dir = testing_support::MakeTempDir("sound");
        ASSERT_FALSE(dir.empty());
    }

    // The state as Parts before the sound leave it: a window, and a video of
    // 15 frames per second that starts at 0.
    void Reset() {
        memset((void*)&player, 0, sizeof player);
        player.mainWindow = FakeWindow();
        player.framesPerSecond = 15;
        player.framePeriodMs = 67;
        player.videoScale = 1;
        player.videoRate = 15;
        player.videoStart = 0;
    }

    // Releases what the sound steps made (as the stop and CloseMedia do).
    void Release() {
        StopSound();
        ReleaseSound();
        if (player.audioStream) AVIStreamRelease(player.audioStream);
        player.audioStream = nullptr;
        free(player.audioFormat);
        player.audioFormat = nullptr;
    }

    void TearDown() override {
        Release();
        AVIFileExit();
        host::PlatformStop();
    }

    // InitSound and OpenSoundStream on `path`, with the boxes they showed.
    std::vector<std::string> SetUpSound(const std::string& path) {
        strncpy(player.fileName, path.c_str(), sizeof player.fileName - 1);
        ::testing::internal::CaptureStderr();
        InitSound();
        OpenSoundStream();
        return BoxTexts(::testing::internal::GetCapturedStderr());
    }

    // A call of the program, with the boxes it showed.
    template <typename F>
    std::vector<std::string> Boxes(F call) {
        ::testing::internal::CaptureStderr();
        call();
        return BoxTexts(::testing::internal::GetCapturedStderr());
    }

    // The bytes of the streaming buffer at `offset`, as the program wrote them.
    std::vector<uint8_t> BufferBytes(DWORD offset, DWORD bytes) {
        void *p1 = nullptr, *p2 = nullptr;
        DWORD n1 = 0, n2 = 0;
        EXPECT_EQ(player.soundBuffer->Lock(offset, bytes, &p1, &n1, &p2, &n2, 0), DS_OK);
        std::vector<uint8_t> out(static_cast<uint8_t*>(p1), static_cast<uint8_t*>(p1) + n1);
        player.soundBuffer->Unlock(p1, n1, p2, n2);
        return out;
    }

    // The device, stopped, stands at the start of frame `frame`'s chunk, as
    // a playing one does when tick `frame` comes.
    void DeviceAtFrame(DWORD frame) {
        ASSERT_EQ(
            player.soundBuffer->SetCurrentPosition(player.chunkBytes * (frame % player.framesPerSecond)),
            DS_OK);
    }

    std::string dir;
};

}  // namespace sound_test
