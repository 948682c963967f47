// Our own declarations of the Video for Windows subset the player calls: the
// AVI file library (streams by type and number, formats, information, reads)
// and the compression manager's decompression calls.
#pragma once

#include <mmsystem.h>
#include <windows.h>

// ---- AVI file library
struct IAVIStream;  // opaque: the file library's stream object
typedef IAVIStream* PAVISTREAM;

#define streamtypeVIDEO mmioFOURCC('v', 'i', 'd', 's')
#define streamtypeAUDIO mmioFOURCC('a', 'u', 'd', 's')
#define streamtypeMIDI mmioFOURCC('m', 'i', 'd', 's')
#define streamtypeTEXT mmioFOURCC('t', 'x', 't', 's')

#define OF_READ 0x00000000

struct AVISTREAMINFOA {
    DWORD fccType;
    DWORD fccHandler;
    DWORD dwFlags;
    DWORD dwCaps;
    WORD wPriority;
    WORD wLanguage;
    // Samples per second are dwRate divided by dwScale: a rate of 30000 with a scale of 1001 is
    // about 29.97 frames a second. Keep the pair as a fraction, since a rounded rate drifts over a
    // long film.
    DWORD dwScale;
    DWORD dwRate;
    DWORD dwStart;
    DWORD dwLength;
    DWORD dwInitialFrames;
    DWORD dwSuggestedBufferSize;
    DWORD dwQuality;
    DWORD dwSampleSize;
    RECT rcFrame;
    DWORD dwEditCount;
    DWORD dwFormatChangeCount;
    CHAR szName[64];
};
typedef AVISTREAMINFOA* LPAVISTREAMINFOA;

#define AVISTREAMINFO_DISABLED 0x00000001
#define AVISTREAMINFO_FORMATCHANGES 0x00010000

// Sets the failure bit and the interface facility around the code: 101 is 0x65, so
// AVIERR_UNSUPPORTED becomes 0x80044065. That is negative as an HRESULT, so FAILED recognises it.
#define MAKE_AVIERR(error) MAKE_SCODE(SEVERITY_ERROR, FACILITY_ITF, 0x4000 + (error))
#define AVIERR_OK 0L
#define AVIERR_UNSUPPORTED MAKE_AVIERR(101)
#define AVIERR_BADFORMAT MAKE_AVIERR(102)
#define AVIERR_MEMORY MAKE_AVIERR(103)
#define AVIERR_INTERNAL MAKE_AVIERR(104)
#define AVIERR_BADFLAGS MAKE_AVIERR(105)
#define AVIERR_BADPARAM MAKE_AVIERR(106)
#define AVIERR_BADSIZE MAKE_AVIERR(107)
#define AVIERR_BADHANDLE MAKE_AVIERR(108)
#define AVIERR_FILEREAD MAKE_AVIERR(109)
#define AVIERR_FILEWRITE MAKE_AVIERR(110)
#define AVIERR_FILEOPEN MAKE_AVIERR(111)
#define AVIERR_COMPRESSOR MAKE_AVIERR(112)
#define AVIERR_NOCOMPRESSOR MAKE_AVIERR(113)
#define AVIERR_READONLY MAKE_AVIERR(114)
#define AVIERR_NODATA MAKE_AVIERR(115)
#define AVIERR_BUFFERTOOSMALL MAKE_AVIERR(116)
#define AVIERR_CANTCOMPRESS MAKE_AVIERR(117)
#define AVIERR_USERABORT MAKE_AVIERR(198)
#define AVIERR_ERROR MAKE_AVIERR(199)

extern "C" {
void WINAPI AVIFileInit(void);
void WINAPI AVIFileExit(void);
// On success the caller holds a reference to the stream and gives it back with AVIStreamRelease.
HRESULT WINAPI AVIStreamOpenFromFileA(PAVISTREAM* stream, LPCSTR fileName, DWORD fccType, LONG streamNumber,
                                      UINT mode, CLSID* handlerClass);
// `formatSize` works both ways: the buffer's size goes in and the format's size comes out, so set
// it again before each call.
HRESULT WINAPI AVIStreamReadFormat(PAVISTREAM stream, LONG position, LPVOID format, LONG* formatSize);
HRESULT WINAPI AVIStreamInfoA(PAVISTREAM stream, LPAVISTREAMINFOA info, LONG infoSize);
LONG WINAPI AVIStreamLength(PAVISTREAM stream);
LONG WINAPI AVIStreamStart(PAVISTREAM stream);
// `start` and `samples` count samples, while `bufferSize` counts bytes.
HRESULT WINAPI AVIStreamRead(PAVISTREAM stream, LONG start, LONG samples, LPVOID buffer, LONG bufferSize,
                             LONG* bytesRead, LONG* samplesRead);
ULONG WINAPI AVIStreamRelease(PAVISTREAM stream);
// The sample found from `position` in the direction and of the type `flags`
// name, or -1 when there is none.
LONG WINAPI AVIStreamFindSample(PAVISTREAM stream, LONG position, LONG flags);
}

// AVIStreamFindSample flags: a direction and a type.
#define FIND_DIR 0x0000000FL
#define FIND_NEXT 0x00000001L  // at or after the position
#define FIND_PREV 0x00000004L  // at or before the position
// Masks separate the two halves of the flags: FIND_PREV | FIND_KEY is 0x14, of which 0x10 is the
// type and 0x04 the direction.
#define FIND_TYPE 0x000000F0L
#define FIND_KEY 0x00000010L  // a key frame
#define FIND_ANY 0x00000020L  // any sample

// The search includes `position` itself, so a key frame is its own nearest one.
#define AVIStreamNearestKeyFrame(stream, position) AVIStreamFindSample(stream, position, FIND_PREV | FIND_KEY)
// Steps back one sample first because FIND_PREV would otherwise return `position` itself. With key
// frames at 0 and 12, asking from 12 searches from 11 and finds 0.
#define AVIStreamPrevKeyFrame(stream, position) \
    AVIStreamFindSample(stream, (position)-1, FIND_PREV | FIND_KEY)
// The mirror case: FIND_NEXT also includes its starting point, so the search begins one sample
// later.
#define AVIStreamNextKeyFrame(stream, position) \
    AVIStreamFindSample(stream, (position) + 1, FIND_NEXT | FIND_KEY)
// `position` is expanded twice, so pass an expression without side effects.
#define AVIStreamIsKeyFrame(stream, position) (AVIStreamNearestKeyFrame(stream, position) == (position))

// ---- Compression manager
struct HIC__;
typedef HIC__* HIC;

#define ICTYPE_VIDEO mmioFOURCC('v', 'i', 'd', 'c')
#define ICTYPE_AUDIO mmioFOURCC('a', 'u', 'd', 'c')

#define ICMODE_COMPRESS 1
#define ICMODE_DECOMPRESS 2
#define ICMODE_FASTDECOMPRESS 3
#define ICMODE_QUERY 4

#define ICERR_OK 0L
// The positive codes are notices rather than failures; errors are the negative values. These are
// small plain numbers, not HRESULTs made by MAKE_AVIERR, so the two families can't be compared
// with each other.
#define ICERR_DONTDRAW 1L
#define ICERR_NEWPALETTE 2L
#define ICERR_UNSUPPORTED -1L
#define ICERR_BADFORMAT -2L
#define ICERR_MEMORY -3L
#define ICERR_INTERNAL -4L
#define ICERR_BADFLAGS -5L
#define ICERR_BADPARAM -6L
#define ICERR_BADSIZE -7L
#define ICERR_BADHANDLE -8L
#define ICERR_CANTUPDATE -9L
#define ICERR_ABORT -10L
#define ICERR_ERROR -100L
#define ICERR_BADBITDEPTH -200L
#define ICERR_BADIMAGESIZE -201L

#define ICM_USER (0x4000)
// The decompression messages are offsets from ICM_USER, for example 0x4000 + 10 = 0x400A, and
// travel through ICSendMessage. A film is decoded in the order query, begin, one decompress per
// frame, end.
#define ICM_DECOMPRESS_GET_FORMAT (ICM_USER + 10)
#define ICM_DECOMPRESS_GET_PALETTE (ICM_USER + 30)
#define ICM_DECOMPRESS_QUERY (ICM_USER + 11)
#define ICM_DECOMPRESS_BEGIN (ICM_USER + 12)
#define ICM_DECOMPRESS (ICM_USER + 13)
#define ICM_DECOMPRESS_END (ICM_USER + 14)

// Each flag is a separate high bit, so they combine with |: a late frame that is not a key frame
// carries 0x88000000.
#define ICDECOMPRESS_HURRYUP 0x80000000L
#define ICDECOMPRESS_UPDATE 0x40000000L
#define ICDECOMPRESS_PREROLL 0x20000000L
#define ICDECOMPRESS_NULLFRAME 0x10000000L
#define ICDECOMPRESS_NOTKEYFRAME 0x08000000L

extern "C" {
// `flags` takes one of the ICMODE values. A handle obtained here is given back with ICClose.
HIC WINAPI ICLocate(DWORD fccType, DWORD fccHandler, LPBITMAPINFOHEADER input, LPBITMAPINFOHEADER output,
                    WORD flags);
LRESULT WINAPI ICSendMessage(HIC decompressor, UINT message, DWORD_PTR param1, DWORD_PTR param2);
// The result is unsigned, so a negative ICERR code arrives as a large number: -2 becomes
// 0xFFFFFFFE. Convert it to LONG before testing its sign or comparing it with an error code.
DWORD ICDecompress(HIC decompressor, DWORD flags, LPBITMAPINFOHEADER format, LPVOID data,
                   LPBITMAPINFOHEADER outputFormat, LPVOID bits);
LRESULT WINAPI ICClose(HIC decompressor);
}
