// What a host screen shows, kept for VELMORA_CAPTURE: both hosts hand every
// mode change, picture and palette to one ScreenRecord, which writes
//   frames.tsv          one line per presented picture: host time in ms, a tab,
//                       and the CRC-32 of the screen's 8-bit pixels (8 hex digits)
//   frame-NNNNNN.png    with VELMORA_CAPTURE_EVERY=N, every N-th presented
//                       picture through the palette of that moment, numbered
//                       by presentation from 1
//   screen.png          at exit, the screen of the last exclusive mode through
//                       its palette as they stand then (only if a mode was set)
// All calls are thread-safe.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

class ScreenRecord {
public:
    explicit ScreenRecord(const HostOptions& options);
    ~ScreenRecord();

    void ModeSet(int width, int height);
    void Presented(const uint8_t* pixels, int pitch, int width, int height);
    void PaletteChanged(const ScreenColor palette[256]);
    // Writes screen.png and closes frames.tsv; later calls record nothing.
    void Finish();

private:
    std::mutex lock;
    // The screen as it stands: width x height pixels packed row after row.
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
    ScreenColor palette[256] = {};
    uint64_t presentations = 0;
    bool modeEverSet = false;
    std::string dir;
    int every = 0;
    FILE* frames = nullptr;
    bool finished = false;
};

// CRC-32 (the one of zlib and PNG) of `size` bytes.
uint32_t ScreenCrc32(const uint8_t* data, size_t size);
// Writes width x height 8-bit pixels through the palette as an RGB PNG.
bool WriteScreenPng(const std::string& path, const uint8_t* pixels, int pitch, int width, int height,
                    const ScreenColor palette[256]);

}  // namespace host
