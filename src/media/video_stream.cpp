// Opening the video stream and making the playback plan: the decoded format,
// the row length, the buffer sizes, the frame period and the whole frame rate,
// and the decompressor with its palette. A file that can't be played is
// refused here, before anything plays, with one box that says why.
#include <stdlib.h>
#include <string.h>

#include "shell/player.h"

namespace {

// The largest picture the 800 x 600 display mode shows unscaled.
const LONG kMaxWidth = 800;
const LONG kMaxHeight = 600;

// Bytes the output format has beyond the input's: a full 256-entry colour table.
const LONG kColourTableBytes = 1024;

// The most of a stream's suggested buffer size that is believed: one
// 800 x 600 picture of 32 bits a pixel.
const DWORD kLargestSuggestionBytes = kMaxWidth * kMaxHeight * 4;

// Releases whatever the set-up has opened so far; every field goes back to
// null so that nothing later uses or frees it twice.
void ReleaseVideoSetup() {
    if (player.decompressor) {
        ICClose(player.decompressor);
        player.decompressor = NULL;
    }
    if (player.videoStream) {
        AVIStreamRelease(player.videoStream);
        player.videoStream = NULL;
    }
    AVIFileExit();
    free(player.inputFormat);
    player.inputFormat = NULL;
    free(player.outputFormat);
    player.outputFormat = NULL;
    free(player.compressedFrame);
    player.compressedFrame = NULL;
    free(player.decodedFrame);
    player.decodedFrame = NULL;
}

int RefuseVideo(LPCSTR reason) {
    ReleaseVideoSetup();
    RefuseVideoFile(reason);
    return VIDEO_REFUSED;
}

const char kNoMemory[] = "There is not enough memory to play this video.";
// Files that hold a header and no frame, or frames without any bytes: cut
// short, or an index that points outside the file.
const char kNoPictures[] = "The file holds no pictures: its video stream has no frames to show.";

// A four-character code as text, with anything unprintable shown as '?'.
void CodeText(DWORD code, CHAR text[5]) {
    for (int i = 0; i < 4; i++) {
        CHAR c = (CHAR)((code >> (8 * i)) & 0xff);
        text[i] = (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    text[4] = 0;
}

int RefuseCodec() {
    const BITMAPINFOHEADER* format = player.inputFormat;
    CHAR text[160];
    CHAR handler[5];
    CodeText(player.streamInfo.fccHandler, handler);
    if (format->biCompression == BI_RGB) {
        wsprintfA(text, "No installed decompressor can show the video's uncompressed %d-bit pictures.",
                  (int)format->biBitCount);
    } else {
        CHAR compression[5];
        CodeText(format->biCompression, compression);
        wsprintfA(text,
                  "No decompressor is installed for the video's codec \"%s\" (handler \"%s\", %d bits).",
                  compression, handler, (int)format->biBitCount);
    }
    return RefuseVideo(text);
}

LPCSTR OpenFailure(HRESULT result) {
    if (result == AVIERR_FILEOPEN) return "The file could not be opened.";
    if (result == AVIERR_BADFORMAT) return "The file is not an AVI file, or its headers are damaged.";
    if (result == AVIERR_NODATA) return "The file has no video stream.";
    return "The file could not be read.";
}

// Colour-table entries the format declares after its header.
DWORD ColourEntries(const BITMAPINFOHEADER* format) {
    DWORD entries = format->biClrUsed;
    if (entries == 0 && format->biBitCount <= 8) entries = 1u << format->biBitCount;
    return entries > 256 ? 256 : entries;
}

// The largest frame of the stream, asking the file library for each frame's
// size without reading it.
DWORD LargestFrameBytes() {
    DWORD largest = 0;
    for (DWORD k = 0; k < player.videoLength; k++) {
        LONG bytes = 0;
        if (AVIStreamRead(player.videoStream, (LONG)(player.videoStart + k), 1, NULL, 0, &bytes, NULL) == 0 &&
            bytes > 0 && (DWORD)bytes > largest)
            largest = (DWORD)bytes;
    }
    return largest;
}

}  // namespace

int OpenVideoStream() {
    AVIFileInit();
    HRESULT opened =
        AVIStreamOpenFromFileA(&player.videoStream, player.fileName, streamtypeVIDEO, 0, OF_READ, NULL);
    if (opened != 0 || !player.videoStream) {
        player.videoStream = NULL;
        return RefuseVideo(OpenFailure(opened));
    }

    player.formatSize = 0;
    if (AVIStreamReadFormat(player.videoStream, 0, NULL, &player.formatSize) != 0 ||
        player.formatSize < (LONG)sizeof(BITMAPINFOHEADER))
        return RefuseVideo("The video's format could not be read.");
    player.inputFormat = (BITMAPINFOHEADER*)calloc(player.formatSize, 1);
    player.outputFormat = (BITMAPINFOHEADER*)calloc(player.formatSize + kColourTableBytes, 1);
    if (!player.inputFormat || !player.outputFormat) return RefuseVideo(kNoMemory);
    LONG formatRead = player.formatSize;
    if (AVIStreamReadFormat(player.videoStream, 0, player.inputFormat, &formatRead) != 0 ||
        formatRead != player.formatSize)
        return RefuseVideo("The video's format could not be read.");
    BITMAPINFOHEADER* input = player.inputFormat;

    // Rows stored top-down have a negative height; the limit is on the
    // picture's real height either way.
    if (input->biWidth > kMaxWidth || input->biHeight > kMaxHeight || input->biHeight < -kMaxHeight) {
        AVIStreamRelease(player.videoStream);
        player.videoStream = NULL;
        AVIFileExit();
        return VIDEO_TOO_LARGE;
    }
    if (input->biWidth <= 0 || input->biHeight == 0)
        return RefuseVideo("The video's picture has no width or no height.");
    // Uncompressed rows may be stored top-down; compressed pictures have no
    // such order.
    if (input->biHeight < 0 && input->biCompression != BI_RGB && input->biCompression != BI_BITFIELDS)
        return RefuseVideo("The video's picture is stored top-down, which this player can't show.");
    // The decompressor reads the whole header, codec bytes included.
    if (input->biSize < sizeof(BITMAPINFOHEADER) || input->biSize > (DWORD)player.formatSize)
        return RefuseVideo("The video's format is damaged: its header is longer than the format.");

    LONG length = AVIStreamLength(player.videoStream);
    if (length < 0) return RefuseVideo("The video's frames could not be counted.");
    if (length == 0) return RefuseVideo(kNoPictures);
    player.videoLength = (DWORD)length;

    memcpy(player.outputFormat, input, player.formatSize);
    BITMAPINFOHEADER* output = player.outputFormat;
    output->biBitCount = 8;
    output->biCompression = BI_RGB;
    // Decoded pictures are bottom-up whichever way the file stores its rows.
    if (output->biHeight < 0) output->biHeight = -output->biHeight;
    player.rowBytes = (DWORD)output->biWidth * (output->biBitCount / 8);
    // DIB rows are padded to four bytes; the decompressor writes them so.
    player.frameStride = (player.rowBytes + 3) & ~3u;
    output->biSizeImage = player.frameStride * (DWORD)output->biHeight;

    if (AVIStreamInfoA(player.videoStream, &player.streamInfo, sizeof(player.streamInfo)) != 0)
        return RefuseVideo("The video stream's information could not be read.");
    player.videoScale = player.streamInfo.dwScale;
    player.videoRate = player.streamInfo.dwRate;
    player.videoStart = player.streamInfo.dwStart;
    if (player.videoRate == 0 || player.videoScale == 0)
        return RefuseVideo("The video has no frame rate: its rate or its scale is zero.");

    // The compressed buffer holds the largest frame: an uncompressed frame of
    // more than 8 bits, or a big key frame, is larger than one 8-bit picture.
    // The stream's suggestion is only its header's word, and a damaged one
    // must not make the buffer huge: it counts up to one picture of the
    // largest size at 32 bits; the frames themselves are measured below.
    DWORD bufferSize = output->biSizeImage;
    DWORD suggested = player.streamInfo.dwSuggestedBufferSize;
    if (suggested > kLargestSuggestionBytes) suggested = kLargestSuggestionBytes;
    if (suggested > bufferSize) bufferSize = suggested;
    DWORD largestFrame = LargestFrameBytes();
    // Every frame empty: nothing to decode, nothing to show.
    if (largestFrame == 0) return RefuseVideo(kNoPictures);
    if (largestFrame > bufferSize) bufferSize = largestFrame;
    if (bufferSize > 0x7fffffffu) return RefuseVideo(kNoMemory);
    player.compressedFrameSize = (LONG)bufferSize;

    // Rounded to the nearest millisecond, in the stream's own 32-bit units.
    player.framePeriodMs = (player.videoRate / 2 + player.videoScale * 1000) / player.videoRate;
    player.framesPerSecond = player.videoRate / player.videoScale;
    if (player.framesPerSecond == 0) return RefuseVideo("The video has fewer than one frame per second.");
    if (player.framePeriodMs == 0)
        return RefuseVideo("The video has too many frames per second for a timer of whole milliseconds.");

    player.compressedFrame = (BYTE*)calloc(player.compressedFrameSize, 1);
    player.decodedFrame = (BYTE*)calloc(output->biSizeImage, 1);
    if (!player.compressedFrame || !player.decodedFrame) return RefuseVideo(kNoMemory);

    player.decompressor = ICLocate(ICTYPE_VIDEO, player.streamInfo.fccHandler, player.inputFormat,
                                   player.outputFormat, ICMODE_DECOMPRESS);
    if (!player.decompressor) return RefuseCodec();

    // The decompressor writes its colours 40 bytes into the output format and
    // may read the input's table, so the input grows by a whole table too.
    BITMAPINFOHEADER* grown =
        (BITMAPINFOHEADER*)realloc(player.inputFormat, player.formatSize + kColourTableBytes);
    if (!grown) return RefuseVideo(kNoMemory);
    player.inputFormat = grown;
    // A colour table that the file's format declares but does not hold would
    // be read from the added bytes; its missing entries are black instead.
    DWORD tableEnd = grown->biSize + ColourEntries(grown) * sizeof(RGBQUAD);
    if (tableEnd > (DWORD)player.formatSize)
        memset((BYTE*)player.inputFormat + player.formatSize, 0, tableEnd - player.formatSize);
    ICSendMessage(player.decompressor, ICM_DECOMPRESS_GET_PALETTE, (DWORD_PTR)player.inputFormat,
                  (DWORD_PTR)player.outputFormat);
    return 0;
}
