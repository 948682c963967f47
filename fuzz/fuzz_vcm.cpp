// libFuzzer harness for the compression manager: the input picks a codec, a
// picture size and bit depth, then carries frames (each after a 16-bit length)
// that are decompressed one after another into a picture buffer guarded by
// bytes that must stay untouched. The colour table is asked for before and
// after. With VELMORA_FUZZ_SEEDS=DIR it writes its seed files there and exits.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <vfw.h>

#include "vcm/vcm.h"

namespace {

// Codes of the stream's compression, one per decoder family worth shaking.
const DWORD kCompressions[] = {
    BI_RGB,
    BI_RLE8,
    mmioFOURCC('c', 'v', 'i', 'd'),
    mmioFOURCC('C', 'R', 'A', 'M'),
    mmioFOURCC('M', 'J', 'P', 'G'),
    mmioFOURCC('F', 'M', 'P', '4'),
    mmioFOURCC('H', '2', '6', '4'),
    mmioFOURCC('Z', 'M', 'B', 'V'),
    mmioFOURCC('D', 'I', 'V', '3'),
    mmioFOURCC('I', 'V', '3', '2'),
};
const WORD kBitCounts[] = {8, 16, 24, 32};

// Output guard: bytes after the picture that no decode may write.
constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuard = 0xA5;

void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "fuzz_vcm: %s\n", what);
        __builtin_trap();
    }
}

void WriteSeed(const std::string& dir, const char* name, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen((dir + "/" + name).c_str(), "wb");
    if (!f) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// The input's layout: compression index, width, height, bit-count index,
// then frames of (16-bit little-endian length, bytes).
std::vector<uint8_t> Seed(uint8_t compression, uint8_t width, uint8_t height, uint8_t bits,
                          const std::vector<std::vector<uint8_t>>& frames) {
    std::vector<uint8_t> out = {compression, width, height, bits};
    for (const auto& f : frames) {
        out.push_back(uint8_t(f.size()));
        out.push_back(uint8_t(f.size() >> 8));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

void WriteSeeds(const std::string& dir) {
    // A 6 x 3 run-length key frame and a delta frame.
    WriteSeed(
        dir, "rle8",
        Seed(1, 6, 3, 0,
             {{6, 1, 0, 0, 0, 4, 2, 3, 4, 5, 2, 9, 0, 0, 3, 7, 3, 8, 0, 1}, {0, 2, 2, 1, 2, 12, 0, 1}}));
    // Raw 8- and 24-bit pictures.
    WriteSeed(dir, "raw8", Seed(0, 5, 2, 0, {std::vector<uint8_t>(16, 7)}));
    WriteSeed(dir, "raw24", Seed(0, 5, 2, 2, {std::vector<uint8_t>(32, 200)}));
    // A few bytes for each other codec, as a start.
    for (uint8_t c = 2; c < sizeof kCompressions / sizeof kCompressions[0]; c++) {
        std::string name = "codec" + std::to_string(c);
        WriteSeed(dir, name.c_str(), Seed(c, 16, 16, 2, {std::vector<uint8_t>(64, uint8_t(c * 17))}));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = getenv("VELMORA_FUZZ_SEEDS")) {
        WriteSeeds(dir);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    DWORD compression = kCompressions[data[0] % (sizeof kCompressions / sizeof kCompressions[0])];
    LONG width = 1 + data[1] % 96, height = 1 + data[2] % 64;
    WORD bits = kBitCounts[data[3] % 4];
    if (compression == BI_RLE8) bits = 8;
    data += 4;
    size -= 4;

    // The input format with a full colour table, and the output format with
    // room for the decompressor's.
    std::vector<uint8_t> in(40 + 1024, 0), out(40 + 1024, 0);
    BITMAPINFOHEADER* input = (BITMAPINFOHEADER*)in.data();
    input->biSize = 40;
    input->biWidth = width;
    input->biHeight = height;
    input->biPlanes = 1;
    input->biBitCount = bits;
    input->biCompression = compression;
    input->biSizeImage = (DWORD)(((width * bits + 31) / 32) * 4 * height);
    input->biClrUsed = bits <= 8 ? 256 : 0;
    for (int i = 0; i < 1024; i++) in[40 + i] = uint8_t(i * 7);
    memcpy(out.data(), in.data(), 40);
    BITMAPINFOHEADER* output = (BITMAPINFOHEADER*)out.data();
    output->biBitCount = 8;
    output->biCompression = BI_RGB;

    HIC hic = ICLocate(ICTYPE_VIDEO, compression, input, output, ICMODE_DECOMPRESS);
    if (!hic) return 0;
    Check(ICSendMessage(hic, ICM_DECOMPRESS_GET_PALETTE, (DWORD_PTR)input, (DWORD_PTR)output) == ICERR_OK,
          "GET_PALETTE failed");
    const size_t pictureBytes = (((size_t)width + 3) & ~3u) * height;
    std::vector<uint8_t> picture(pictureBytes + kGuardBytes, kGuard);
    while (size >= 2) {
        size_t length = data[0] | data[1] << 8;
        data += 2;
        size -= 2;
        if (length > size) length = size;
        vcm::DecompressBytes(hic, 0, input, data, (LONG)length, output, picture.data());
        for (size_t i = pictureBytes; i < picture.size(); i++)
            Check(picture[i] == kGuard, "wrote past the picture");
        data += length;
        size -= length;
    }
    Check(ICSendMessage(hic, ICM_DECOMPRESS_GET_PALETTE, (DWORD_PTR)input, (DWORD_PTR)output) == ICERR_OK,
          "GET_PALETTE failed");
    ICSendMessage(hic, ICM_DECOMPRESS_END, 0, 0);
    ICClose(hic);
    return 0;
}
