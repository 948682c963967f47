// Splitting packed 24-bit pixels into their channels with SSE2, shared by
// the dithers of the fixed palette and of the file's own palette.
#pragma once

#ifdef __SSE2__
#include <emmintrin.h>

#include <stdint.h>

namespace colour {

// Sixteen packed 3-byte pixels (48 bytes at `pixels`) as three vectors of
// their first, second and third bytes: blue, green, red for BGR24.
inline void SplitPacked24(const uint8_t* pixels, __m128i* first, __m128i* second, __m128i* third) {
    __m128i t0 = _mm_loadu_si128((const __m128i*)pixels), t1 = _mm_loadu_si128((const __m128i*)(pixels + 16)),
            t2 = _mm_loadu_si128((const __m128i*)(pixels + 32));
    // Four rounds of interleaving with the other two thirds split the bytes
    // into their channels.
    for (int round = 0; round < 4; round++) {
        __m128i u0 = _mm_unpacklo_epi8(t0, _mm_unpackhi_epi64(t1, t1));
        __m128i u1 = _mm_unpacklo_epi8(_mm_unpackhi_epi64(t0, t0), t2);
        __m128i u2 = _mm_unpacklo_epi8(t1, _mm_unpackhi_epi64(t2, t2));
        t0 = u0;
        t1 = u1;
        t2 = u2;
    }
    *first = t0;
    *second = t1;
    *third = t2;
}

}  // namespace colour
#endif
