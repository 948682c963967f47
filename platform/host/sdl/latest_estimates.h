// The latest few estimates of one moment (when a stream's first frame is
// heard), and the one of them at a rank, so that one estimate taken early or
// late (a question held up on its way, a thread held back) does not move what
// is placed by it. Not thread-safe: its owner's lock guards it.
#pragma once

#include <stdint.h>

#include <algorithm>

namespace host {

class LatestEstimates {
public:
    // About a quarter of a second of estimates at one a callback.
    static constexpr int kKept = 25;

    void Clear() { count = next = 0; }
    int Count() const { return count; }
    // Keeps `us` in place of the oldest.
    void Add(int64_t us) {
        kept[next] = us;
        next = (next + 1) % kKept;
        if (count < kKept) count++;
    }
    // The one of those kept at `rank` hundredths from the earliest (50: the
    // middle one); there must be one.
    int64_t Ranked(int rank) const {
        int64_t sorted[kKept];
        std::copy(kept, kept + count, sorted);
        int at = count * rank / 100;
        std::nth_element(sorted, sorted + at, sorted + count);
        return sorted[at];
    }

private:
    int64_t kept[kKept] = {};
    int count = 0, next = 0;
};

}  // namespace host
