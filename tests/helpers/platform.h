// Test helpers: start the layer on the headless host inside a test process,
// and run the whole player binary as a user would.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "host/host.h"

namespace testing_support {

// Starts the platform on the headless host with the virtual clock unless the
// options say otherwise. Fails the test on error. Call once per test (each
// test case runs in a process of its own).
host::HostOptions VirtualHeadless();
void StartHeadless(host::HostOptions options = VirtualHeadless());

struct PlayerRun {
    int exitCode = -1;  // -1: killed by a signal or timed out
    std::string standardOutput;
    std::string standardError;
    std::string captureDir;  // VELMORA_CAPTURE of the run
    pid_t pid = -1;          // while it runs (StartPlayer)
};

// How the player is started: its command line, its current folder, and
// which binary.
struct PlayerCommand {
    std::vector<std::string> arguments;
    std::string folder;  // empty: the test's own
    std::string program = VELMORA_BINARY;
};

// Runs build/velmora with `environment` added to a clean headless set-up
// (VELMORA_HOST=headless, VELMORA_CLOCK=virtual, VELMORA_CAPTURE=<fresh dir>;
// an empty value unsets a variable), `input` on standard input, and a time
// limit in seconds.
PlayerRun RunPlayer(const std::map<std::string, std::string>& environment, const std::string& input,
                    int timeLimitSeconds = 60);
PlayerRun RunPlayer(const std::map<std::string, std::string>& environment, const std::string& input,
                    const PlayerCommand& command, int timeLimitSeconds = 60);
// The same, in two steps: StartPlayer returns at once with the run's pid;
// FinishPlayer waits for its end (killing it after the time limit) and
// reads its output.
PlayerRun StartPlayer(const std::map<std::string, std::string>& environment, const std::string& input,
                      const PlayerCommand& command);
void FinishPlayer(PlayerRun* run, int timeLimitSeconds = 60);
// True once a started run has ended (it is left for FinishPlayer to collect).
bool PlayerEnded(const PlayerRun& run);

// A fresh directory under the test's temporary directory; it goes when the
// test program ends, unless VELMORA_KEEP_TEST_FILES is set.
std::string MakeTempDir(const std::string& name);
// Writes `bytes` as f.avi in a fresh temporary directory named `dirName`;
// fails the test when it can't be written.
std::string WriteTempFile(const std::string& dirName, const std::vector<uint8_t>& bytes);
std::string ReadFile(const std::string& path);
// Runs a shell command; its exit status (-1 when killed), with its standard
// output and error together in `output`.
int RunShell(const std::string& command, std::string* output);

}  // namespace testing_support
