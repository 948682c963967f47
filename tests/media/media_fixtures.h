// Shared by the media tests: a fresh player state on the headless host, AVI
// fixtures made at test time by the ffmpeg command-line tool or written in
// code, ffmpeg's own decodes of them, and the message boxes a call shows.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helpers/avi_writer.h"
#include "helpers/platform.h"
#include "shell/player.h"

namespace media_test {

constexpr char kRefusalCaption[] = "Velmora for 800x600 and smaller AVI's";

// Runs a program with its arguments, output discarded; its exit code.
inline int Run(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool FfmpegHasEncoder(const std::string& name) {
    return Run({"sh", "-c", "ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' " + name + " '"}) == 0;
}

// An AVI of `frames` frames of the lavfi source (e.g. "testsrc2") made by
// ffmpeg with the codec arguments; an empty string when ffmpeg failed.
inline std::string MakeAvi(const std::string& dir, const std::string& name, const std::string& source,
                           int width, int height, int frames, const std::vector<std::string>& codec,
                           int rate = 15) {
    std::string path = dir + "/" + name + ".avi";
    std::vector<std::string> args = {"ffmpeg",
                                     "-nostdin",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     source + "=size=" + std::to_string(width) + "x" +
                                         std::to_string(height) + ":rate=" + std::to_string(rate),
                                     "-frames:v",
                                     std::to_string(frames)};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(path);
    return Run(args) == 0 ? path : std::string();
}

// ffmpeg's decode of every frame of `path` as raw pictures of `pixelFormat`
// (rows top-down, unpadded; "pal8" pictures are followed by their 1024-byte
// palette of 0xAARRGGBB words).
inline std::vector<uint8_t> FfmpegDecode(const std::string& path, const std::string& pixelFormat) {
    std::string out = path + "." + pixelFormat + ".raw";
    // Every decoded frame once, as the decoder gives them: no frame-rate
    // conversion that would repeat or drop frames by their timestamps.
    if (Run({"ffmpeg", "-nostdin", "-y", "-threads", "1", "-i", path, "-fps_mode", "passthrough", "-f",
             "rawvideo", "-pix_fmt", pixelFormat, out}) != 0)
        return {};
    std::string bytes = testing_support::ReadFile(out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The headless host and a zero-filled player state, as the process has it
// before set-up; the frame lock exists as playback makes it.
class MediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::StartHeadless();
        memset((void*)&player, 0, sizeof player);
        InitializeCriticalSection(&player.frameLock);
        dir = testing_support::MakeTempDir("media");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        if (player.videoStream) CloseMedia();
        DeleteCriticalSection(&player.frameLock);
        host::PlatformStop();
    }

    // OpenVideoStream on `path`, with the message boxes it showed (the
    // headless host writes each as "[caption] text" on standard error).
    int Open(const std::string& path, std::vector<std::string>* boxes = nullptr) {
        strncpy(player.fileName, path.c_str(), sizeof player.fileName - 1);
        ::testing::internal::CaptureStderr();
        int result = OpenVideoStream();
        std::string err = ::testing::internal::GetCapturedStderr();
        if (boxes) {
            boxes->clear();
            size_t pos = 0;
            while (pos < err.size()) {
                size_t end = err.find('\n', pos);
                if (end == std::string::npos) end = err.size();
                std::string line = err.substr(pos, end - pos);
                if (!line.empty() && line[0] == '[') boxes->push_back(line);
                pos = end + 1;
            }
        }
        return result;
    }

    std::string Write(const std::string& name, const avi_writer::File& file) {
        std::string path = dir + "/" + name + ".avi";
        EXPECT_TRUE(avi_writer::WriteFile(file, path));
        return path;
    }

    // The decoded picture's row y counted from the top (decodedFrame is
    // bottom-up, frameStride bytes per row).
    const uint8_t* TopRow(int y) const {
        return player.decodedFrame + (size_t)(player.outputFormat->biHeight - 1 - y) * player.frameStride;
    }

    std::string dir;
};

}  // namespace media_test
