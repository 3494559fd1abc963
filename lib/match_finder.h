// Match finders for the encoder. Both answer the same question at a position
// p: the longest earlier occurrence of the bytes at p, as a match word
// (length << 12 | distance), where
//   - the source lies wholly in the window: distance d in [1, min(p, 2048)]
//     and length <= d, so a copy never reads bytes it is itself writing;
//   - the length is at most 15 and at most the bytes left in the input;
//   - the longest wins, and among equally long ones the nearest.
//
// seek_symb is the definition: an exhaustive table over the whole window,
// about 15 x 2048 comparisons a call. HashChainFinder<MinLen> computes the
// same answer for every match of MinLen bytes or more and reports shorter
// ones as 0; the smallest-container parse uses MinLen = 3. The greedy
// encoder, which turns any answer shorter than kMinCopy into a literal,
// uses SkipFinder (skip_finder.h): HashChainFinder<kMinCopy, true>'s
// answers, found only where a copy can start. The tests hold the two
// against each other where seek_symb would be too slow.
//
// Algorithm. A match of MinLen or more bytes begins with the same MinLen
// bytes as the position, so only earlier positions whose first MinLen bytes
// hash alike can give one. Every position is put at the head of its hash bucket's chain
// (prev[] is a 2048-entry ring indexed by position), so walking the chain
// visits candidates nearest first; the walk stops at the first one outside
// the window. A candidate replaces the best only when strictly longer, which
// keeps the nearest of equals; a single byte compare at the current best
// length rejects most candidates, and the walk ends as soon as no candidate
// can be longer (best == min(15, bytes left)). Positions inside fills and
// copies are inserted too, since later matches may start there. The ring
// entry of a position in the window is never overwritten before the walk
// reads it: it is only reused by the position 2048 later, which is not yet
// inserted while the window still holds the first.
//
// SkipFills: for a caller that never asks at a position whose first three
// bytes are equal (the greedy pass writes a FILL there). No match of three
// or more bytes for any other position can start at such a position either,
// so those positions are left out of the chains: inside fills, which make
// up most of some images, nothing is inserted at all.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "KOVHD.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "common_wide counts bytes from the low end");

// The exhaustive search (match_finder.cpp): the match word of the longest
// start of [first, end) (at most 15 bytes) that lies wholly inside
// [window, first), the nearest among equals; 0 for none.
uint16_t seek_symb(const uint8_t *window, const uint8_t *first, const uint8_t *end);

namespace kovlib::match {

using format::match_word;

// How many bytes from p on equal p[0], counting at most `most` (>= 1) and
// reading nothing at or past p + most.
inline unsigned run_length(const uint8_t *p, unsigned most) {
    unsigned n = 0;
#if defined(__SSE2__)
    // Sixteen bytes a step: a FILL of the longest count takes seven, and
    // the loop's speed no longer hangs on where the compiler places it.
    const __m128i bytes = _mm_set1_epi8(char(p[0]));
    for (; n + 16 <= most; n += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + n));
        const unsigned equal = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, bytes)));
        if (equal != 0xFFFF) return n + unsigned(__builtin_ctz(~equal));
    }
#endif
    const uint64_t pattern = p[0] * 0x0101010101010101ull;
    for (; n + 8 <= most; n += 8) {
        uint64_t x;
        memcpy(&x, p + n, 8);
        if (x != pattern) return n + unsigned(__builtin_ctzll(x ^ pattern)) / 8;
    }
    if (n == most) return n;
    if (most >= 8) {
        // The last 8 bytes, overlapping the ones already known equal.
        uint64_t x;
        memcpy(&x, p + most - 8, 8);
        return x == pattern ? most : most - 8 + unsigned(__builtin_ctzll(x ^ pattern)) / 8;
    }
    while (n < most && p[n] == p[0]) ++n;
    return n;
}

// seek_symb with the encoder's window and look-ahead at position `pos`.
class ExhaustiveFinder {
public:
    ExhaustiveFinder(const uint8_t *data, int32_t length) : data_(data), length_(length) {}
    uint16_t find(int32_t pos) const {
        int32_t window = pos > int32_t(format::kWindow) ? pos - int32_t(format::kWindow) : 0;
        int32_t end = length_ - pos > int32_t(format::kMaxCopy) ? pos + int32_t(format::kMaxCopy) : length_;
        return seek_symb(data_ + window, data_ + pos, data_ + end);
    }
    // Every position is searched.
    int32_t next_search(int32_t pos, int32_t) const { return pos; }
    // Whether three equal bytes start at `pos`.
    bool fill_start(int32_t pos) const {
        return length_ - pos >= int32_t(format::kMinFill) && data_[pos] == data_[pos + 1] && data_[pos] == data_[pos + 2];
    }

private:
    const uint8_t *data_;
    int32_t length_;
};

template <unsigned MinLen, bool SkipFills = false>
class HashChainFinder {
    static_assert(MinLen == 3 || MinLen == 5, "hashes cover 3 or 5 bytes");

public:
    // `max_chain` bounds the candidates one call visits. Unbounded, the answer
    // is exactly seek_symb's; a bound trades that for speed on inputs with
    // long chains (a caller that only needs good candidates, not the
    // definition's match).
    HashChainFinder(const uint8_t *data, int32_t length, unsigned max_chain = format::kWindow)
        : data_(data), length_(length), max_chain_(max_chain) {
        // A small input needs few buckets; never clear more table than it can fill.
        while (hash_bits_ < kMaxHashBits && (int64_t(1) << hash_bits_) < length) ++hash_bits_;
        head_.assign(size_t(1) << hash_bits_, kNone);
    }

    // Forgets every position, to be asked next at `pos` or later: the
    // positions from the window before `pos` on are inserted as the next
    // call needs them, so the answers are those of a finder that saw the
    // whole input from its start.
    void restart(int32_t pos) {
        std::fill(head_.begin(), head_.end(), kNone);
        next_ = pos > int32_t(format::kWindow) ? pos - int32_t(format::kWindow) : 0;
    }

    // Positions must be asked in increasing order; each call first inserts
    // every position before `pos`, and then `pos`. With SkipFills, never at
    // a position whose first three bytes are equal.
    uint16_t find(int32_t pos) {
        insert_until(pos);
        const int32_t left = length_ - pos;
        if (left < int32_t(MinLen)) return 0;
        const unsigned limit = left > int32_t(format::kMaxCopy) ? format::kMaxCopy : unsigned(left);
        const int32_t window = pos > int32_t(format::kWindow) ? int32_t(format::kWindow) : pos;
        const uint8_t *const cur = data_ + pos;
        const bool wide = left >= 16;  // both 8-byte loads of a compare stay in the input

        unsigned best = MinLen - 1;
        unsigned best_dist = 0;
        unsigned visits = max_chain_;
        int32_t &bucket = head_[hash(cur)];
        for (int32_t cand = bucket; int64_t(pos) - cand <= window && visits--; cand = prev_[cand & kRingMask]) {
            const unsigned dist = unsigned(pos - cand);
            const unsigned most = dist < limit ? dist : limit;
            const uint8_t *src = data_ + cand;
            if (most <= best || src[best] != cur[best]) continue;
            const unsigned len = wide ? common_wide(src, cur, most) : common_bytes(src, cur, most);
            if (len > best) {
                best = len;
                best_dist = dist;
                if (best == limit) break;
            }
        }
        // Insert pos itself while its bucket is at hand. Its ring entry was
        // the position 2048 back, which no later search can reach.
        prev_[pos & kRingMask] = bucket;
        bucket = pos;
        next_ = pos + 1;
        return best_dist ? match_word(best, best_dist) : 0;
    }

private:
    static constexpr int32_t kNone = -(1 << 30);  // farther back than any window
    static constexpr unsigned kRingMask = format::kWindow - 1;
    static constexpr int kMaxHashBits = 15;  // few collisions among a window's 2048 entries
    static_assert((format::kWindow & kRingMask) == 0, "the ring is indexed by masking");

    void insert_until(int32_t pos) {
        const int32_t last = length_ - int32_t(MinLen);  // a hash needs MinLen bytes
        const int32_t stop = pos - 1 < last ? pos - 1 : last;
        for (; next_ <= stop; ++next_) {
            const uint8_t *p = data_ + next_;
            if (SkipFills && p[0] == p[1] && p[1] == p[2]) {
                // Every position of a run but its last two is a fill start.
                // Measured no farther than this call inserts (to stop + 2),
                // so that a long run costs one look at each byte however
                // often the finder is restarted inside it.
                const int32_t most = std::min(length_ - next_, stop + 3 - next_);
                next_ += int32_t(run_length(p, unsigned(most))) - 3;
                continue;
            }
            int32_t &h = head_[hash(p)];
            prev_[next_ & kRingMask] = h;
            h = next_;
        }
    }

    size_t hash(const uint8_t *p) const {
        if (MinLen == 3) {
            const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
            return size_t((v * 2654435761u) >> (32 - hash_bits_));
        }
        uint32_t lo;
        memcpy(&lo, p, 4);
        uint64_t v = (uint64_t(p[4]) << 32 | lo) << 24;
        return size_t((v * 889523592379ull) >> (64 - hash_bits_));
    }

    static unsigned common_bytes(const uint8_t *a, const uint8_t *b, unsigned most) {
        unsigned n = 0;
        while (n < most && a[n] == b[n]) ++n;
        return n;
    }

    // Two 8-byte compares cover the longest copy (15); the caller guarantees
    // 16 readable bytes at both (a is before b).
    static unsigned common_wide(const uint8_t *a, const uint8_t *b, unsigned most) {
        uint64_t x, y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        unsigned n;
        if (x != y) {
            n = unsigned(__builtin_ctzll(x ^ y)) / 8;
        } else {
            memcpy(&x, a + 8, 8);
            memcpy(&y, b + 8, 8);
            n = x != y ? 8 + unsigned(__builtin_ctzll(x ^ y)) / 8 : 16;
        }
        return n < most ? n : most;
    }

    const uint8_t *data_;
    int32_t length_;
    unsigned max_chain_;
    int hash_bits_ = 6;
    int32_t next_ = 0;
    std::vector<int32_t> head_;
    int32_t prev_[format::kWindow];
};

}  // namespace kovlib::match
