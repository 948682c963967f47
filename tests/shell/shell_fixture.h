// Shared by the shell's tests: start the headless host with a capture
// directory, give the process a standard input, and read boxes.tsv back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/platform.h"
#include "shell/player.h"

namespace shell_test {

// One line of boxes.tsv, split at its tabs.
struct Box {
    std::string timeMs, thread, owner, style, caption, text;
};

inline std::vector<Box> ReadBoxes(const std::string& captureDir) {
    std::vector<Box> boxes;
    std::istringstream in(testing_support::ReadFile(captureDir + "/boxes.tsv"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t pos = 0;
        for (;;) {
            size_t tab = line.find('\t', pos);
            f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
            if (tab == std::string::npos) break;
            pos = tab + 1;
        }
        EXPECT_EQ(f.size(), 6u) << "boxes.tsv line: " << line;
        f.resize(6);
        boxes.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
    }
    return boxes;
}

// Makes `text` the process's standard input (what the headless dialog reads).
inline void StandardInputFrom(const std::string& text) {
    std::string path = testing_support::MakeTempDir("stdin") + "/input.txt";
    {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
    close(fd);
}

// What is left unread on standard input.
inline std::string RestOfStandardInput() {
    std::string rest;
    char buffer[256];
    ssize_t n;
    while ((n = read(STDIN_FILENO, buffer, sizeof(buffer))) > 0) rest.append(buffer, (size_t)n);
    return rest;
}

// Starts the headless host on the virtual clock with a fresh capture
// directory, which it returns. Standard input is empty unless a test sets it,
// and never the developer's terminal: the host looks once, at its start,
// whether it runs at a terminal.
inline std::string StartShellHost(host::HostOptions options = testing_support::VirtualHeadless()) {
    StandardInputFrom("");
    options.captureDir = testing_support::MakeTempDir("capture");
    testing_support::StartHeadless(options);
    return options.captureDir;
}

// An existing file whose absolute path is exactly `length` bytes long.
inline std::string FileWithPathLength(size_t length) {
    std::string path = testing_support::MakeTempDir("deep");
    while (path.size() + 1 + 60 < length) {
        path += "/" + std::string(50, 'd');
        mkdir(path.c_str(), 0755);
    }
    size_t nameLength = length - path.size() - 1;
    std::string name = std::string(nameLength - 4, 'f') + ".avi";
    path += "/" + name;
    std::ofstream(path, std::ios::binary) << "RIFF";
    EXPECT_EQ(path.size(), length);
    return path;
}

}  // namespace shell_test
