// seek_symb, the exhaustive match search that defines a match (see
// match_finder.h for the finders held against it).
#include "match_finder.h"

using namespace kovlib::format;

// M[j][k] is j + 1 when first[0..j] matches the window bytes ending at k, else 0; the window must
// not exceed kWindow bytes, nor the look-ahead kMaxCopy.
uint16_t seek_symb(const uint8_t *window, const uint8_t *first, const uint8_t *end) {
    const int W = int(first - window);
    const int A = int(end - first);
    if (A == 0) return 0;
    uint8_t M[kMaxCopy][kWindow];
    for (int k = 0; k < W; ++k) M[0][k] = window[k] == first[0] ? 1 : 0;
    uint16_t best_len = 0, best_start = 0;
    for (int j = 1; j < A; ++j) {
        // Cells with k < j are never written, and never read either.
        for (int k = j; k < W; ++k) {
            if (M[j - 1][k - 1] != 0 && window[k] == first[j]) {
                M[j][k] = uint8_t(M[j - 1][k - 1] + 1);
                // Equality lets the later, nearer start win: window "abab" before "abx" gives
                // start 2, distance 2.
                if (M[j][k] >= best_len) {
                    best_start = uint16_t(k - M[j][k] + 1);
                    best_len = M[j][k];
                }
            } else {
                M[j][k] = 0;
            }
        }
    }
    // A one-byte match also ends here, as row 0 never sets best_len.
    if (best_len == 0) return 0;
    return match_word(best_len, unsigned(W - best_start));
}
