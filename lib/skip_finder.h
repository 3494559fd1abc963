// The greedy encoder's match finder: HashChainFinder<kMinCopy, true>'s
// answers, and besides them where the next search is worth making.
//
// Most positions cannot start a copy. A copy of kMinCopy or more bytes from
// a position that starts no FILL has a source that starts none either, and
// with the same first five bytes: an earlier non-fill position with the
// same five-byte hash inside the window. Where the nearest such position is
// outside the window, the greedy pass writes a literal whatever the data;
// only the others, and the FILL starts, need a decision.
//
// Algorithm. The index is built a block of kBlock positions at a time,
// apart from the greedy loop: a bitmask of the block's FILL starts, then
// every other position put at the head of its hash bucket's chain, nearest
// first, its ring entry remembering the bucket's previous head. Where a word
// of 64 positions holds at most two FILL starts, they are put in too: every
// position of the word in one straight loop costs less than stepping round
// them (text has such words in plenty: "www", "..."). A position whose
// previous head lies inside the window gets a candidate bit. The loop jumps
// from one set bit of (FILL | candidate) to the next; every position jumped
// over is a literal.
//
// Why the answers stay exact: the chain from a position's ring entry holds
// every earlier same-hash non-fill position, nearest first, whatever was
// inserted after it; a hash collision shares at most four bytes and never
// beats the shortest useful match, nor does a FILL start in a chain, which
// shares at most two with a position that starts none (three equal bytes
// at both would make it one); only a strictly longer match replaces the
// best, so the nearest of equals wins. The ring of kRing entries is
// safe for blocks of kBlock: a walk from block [s, s + kBlock) reads
// entries at or after s - kWindow, overwritten only by positions from
// s - kWindow + kRing = s + kBlock on, inserted with the next block.
//
// Blocks are built when the loop first asks in them, from the block before
// on (the window of its first position): a FILL that jumps whole blocks
// leaves them unbuilt, so long runs of equal bytes cost the loop alone.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "KOVHD.h"
#include "match_finder.h"

namespace kovlib::match {

class SkipFinder {
public:
    SkipFinder(const uint8_t *data, int32_t length) : data_(data), length_(length) {
        // A small input needs few buckets: never more than it has
        // positions, nor past the ring's size more than one for every two
        // (clearing the table would cost it more than the false candidates
        // of fewer buckets). More buckets than the window's 2048 entries
        // pay: fewer false candidates outweigh the cache misses.
        const int64_t buckets = std::min<int64_t>(length, std::max<int64_t>(length / 2, kRing));
        while (hash_bits_ < kMaxHashBits && (int64_t(1) << hash_bits_) < buckets) ++hash_bits_;
        head_ = Shelf::take();
        head_.assign(size_t(1) << hash_bits_, kNone);
        std::fill(std::begin(prev_), std::end(prev_), kNone);  // near_bits() reads every entry
    }

    // The table goes back for a later finder: pages taken from the system
    // and given back on every call would cost a small input's packing as
    // much again (libc trims a freed heap top of 128 KiB or more).
    ~SkipFinder() { Shelf::put(head_); }
    SkipFinder(SkipFinder &&) = default;
    SkipFinder &operator=(SkipFinder &&) = default;

    // Forgets every position, to be asked next at `pos` or later, with the
    // answers of a finder that saw the whole input from its start.
    void restart(int32_t pos) {
        std::fill(head_.begin(), head_.end(), kNone);
        next_block_ = std::max(pos / int32_t(kBlock) - 1, 0);
        block_ = -1;
    }

    // The first position in [pos, end) that starts a FILL or may start a
    // copy, or end if none; every position before it is a literal of the
    // greedy pass. Positions must be asked in increasing order, here and in
    // find() together, and none that this call skips: the block it ends in
    // is the only one whose bits are kept.
    int32_t next_search(int32_t pos, int32_t end) {
        while (pos < end) {
            const int32_t block = block_of(pos);
            build_to(block);
            const int32_t base = block * int32_t(kBlock);
            unsigned w = unsigned(pos - base) / 64;
            uint64_t bits = events_[w] & (~uint64_t(0) << ((pos - base) & 63));
            while (!bits && ++w < kWords) bits = events_[w];
            if (bits) return std::min(end, base + int32_t(64 * w) + int32_t(__builtin_ctzll(bits)));
            pos = base + int32_t(kBlock);
        }
        return end;
    }

    // Whether a FILL starts at `pos`. pos is in the block where the last
    // next_search() ended, and that block's mask holds the answer.
    bool fill_start(int32_t pos) const {
        const unsigned off = unsigned(pos - block_ * int32_t(kBlock));
        return fills_[off / 64] >> (off & 63) & 1;
    }

    // The longest match at `pos` of kMinCopy or more bytes as a match word
    // (see match_finder.h), or 0. Never at a position whose first three
    // bytes are equal.
    uint16_t find(int32_t pos) {
        const int32_t left = length_ - pos;
        if (left < int32_t(format::kMinCopy)) return 0;
        build_to(block_of(pos));
        const unsigned limit = left > int32_t(format::kMaxCopy) ? format::kMaxCopy : unsigned(left);
        const uint8_t *const cur = data_ + pos;
        unsigned best = format::kMinCopy - 1, best_dist = 0;
        if (left >= 16) {
            // The 16 bytes a compare loads at either end stay in the input
            // (a source is before pos).
#if defined(__SSE2__)
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cur));
            const auto common = [&](int32_t cand, uint32_t dist) {
                // One compare of 16 bytes: the first unequal one, or 16
                // (two 8-byte compares and a pick are slower).
                const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data_ + cand));
                const unsigned equal = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(s, c)));
                return std::min({unsigned(__builtin_ctz(~equal)), unsigned(dist), limit});
            };
#else
            uint64_t c0, c1;
            memcpy(&c0, cur, 8);
            memcpy(&c1, cur + 8, 8);
            const auto common = [&](int32_t cand, uint32_t dist) {
                uint64_t s0, s1;
                memcpy(&s0, data_ + cand, 8);
                memcpy(&s1, data_ + cand + 8, 8);
                // The common length of the first 8 bytes, else 8 + that of
                // the next 7, picked by a mask: which one applies is as
                // unpredictable as the data.
                constexpr uint64_t kTop = uint64_t(1) << 63;
                const uint64_t x0 = s0 ^ c0;
                const unsigned n0 = unsigned(__builtin_ctzll(x0 | kTop)) / 8;
                const unsigned n1 = 8 + unsigned(__builtin_ctzll((s1 ^ c1) | kTop)) / 8;
                const unsigned second = 0u - unsigned(x0 == 0);
                return std::min({(n0 & ~second) | (n1 & second), unsigned(dist), limit});
            };
#endif
            int32_t cand = prev_[pos & kRingMask];
            // The first candidates branch-free but for the window's edge and
            // the longest possible length: most chains of text and tables
            // end within them.
            for (unsigned k = 0; k < kFullCompares; ++k, cand = prev_[cand & kRingMask]) {
                const uint32_t dist = uint32_t(pos) - uint32_t(cand);
                if (dist > format::kWindow) return best_dist ? match_word(best, best_dist) : 0;
                const unsigned len = common(cand, dist);
                const bool longer = len > best;
                best = longer ? len : best;
                best_dist = longer ? dist : best_dist;
                if (best == limit) return match_word(best, best_dist);
            }
            // Long chains (images, where many positions share five bytes):
            // the byte that would make a candidate longer than the best
            // rejects most of them.
            for (;; cand = prev_[cand & kRingMask]) {
                const uint32_t dist = uint32_t(pos) - uint32_t(cand);
                if (dist > format::kWindow) break;
                if (data_[cand + int32_t(best)] != cur[best]) continue;
                const unsigned len = common(cand, dist);
                if (len > best) {
                    best = len;
                    best_dist = dist;
                    if (best == limit) break;
                }
            }
        } else {
            for (int32_t cand = prev_[pos & kRingMask];; cand = prev_[cand & kRingMask]) {
                const uint32_t dist = uint32_t(pos) - uint32_t(cand);
                if (dist > format::kWindow) break;
                const unsigned most = std::min(unsigned(dist), limit);
                unsigned len = 0;
                while (len < most && data_[cand + int32_t(len)] == cur[len]) ++len;
                if (len > best) {
                    best = len;
                    best_dist = dist;
                    if (best == limit) break;
                }
            }
        }
        return best_dist ? match_word(best, best_dist) : 0;
    }

private:
    static constexpr unsigned kBlock = format::kWindow;
    static constexpr unsigned kRing = kBlock + format::kWindow;
    static constexpr unsigned kRingMask = kRing - 1;
    static constexpr unsigned kWords = kBlock / 64;
    static constexpr int kMaxHashBits = 17;
    static constexpr unsigned kFullCompares = 4;
    static constexpr int32_t kNone = -(1 << 30);  // farther back than any window
    static_assert((kRing & kRingMask) == 0, "the ring is indexed by masking");
    static_assert(kBlock % 64 == 0, "a block's bits fill whole words");

    // The tables of finders that ended, for the next finders of any thread.
    // Not a thread_local: under emulated TLS (mingw-w64) a thread's
    // thread_local storage is freed before the destructors of the objects in
    // it run, so at a thread's end a thread_local vector's destructor read
    // its pointer from freed memory and freed whatever another thread had
    // written there by then. Each slot is taken and filled by one atomic
    // operation: no lock, which a child of fork() could find held by a
    // thread it does not have. A finder makes a table only when it finds
    // none here, so the shelf keeps about as many as the most finders that
    // ever ran at once, never more than kShelved (of 2^kMaxHashBits entries
    // at most); a table given back to a full shelf is freed.
    class Shelf {
    public:
        // A table given back earlier, of any size; an empty one when none is.
        static std::vector<int32_t> take() {
            for (auto &slot : slots_) {
                if (!slot.load(std::memory_order_relaxed)) continue;
                if (std::vector<int32_t> *t = slot.exchange(nullptr, std::memory_order_acquire)) {
                    std::vector<int32_t> table = std::move(*t);
                    delete t;
                    return table;
                }
            }
            return {};
        }
        // Keeps `table` for a later take(), leaving it empty; one that finds
        // the shelf full (or no memory for its slot's box) is freed.
        static void put(std::vector<int32_t> &table) noexcept {
            if (table.capacity() == 0) return;
            std::vector<int32_t> *t;
            try {
                t = new std::vector<int32_t>(std::move(table));
            } catch (const std::bad_alloc &) {
                return;
            }
            for (auto &slot : slots_) {
                std::vector<int32_t> *empty = nullptr;
                if (slot.compare_exchange_strong(empty, t, std::memory_order_release, std::memory_order_relaxed))
                    return;
            }
            delete t;
        }

    private:
        static constexpr size_t kShelved = 64;
        static inline std::atomic<std::vector<int32_t> *> slots_[kShelved] = {};
    };

    // Makes the block the current one, building it and the block before
    // it where not yet built; blocks before those are out of every later
    // window and are skipped. Only the test is inlined into the greedy
    // loop, which runs it on every token; the building, once a block, is
    // out of line, off the loop's code and registers.
    void build_to(int32_t block) {
        if (__builtin_expect(block != block_, 0)) build_from(block);
    }
    __attribute__((noinline)) void build_from(int32_t block) {
        for (int32_t b = std::max(next_block_, block - 1); b <= block; ++b) build(b);
        next_block_ = block + 1;
        block_ = block;
    }

    // Positions are never negative: a shift, not a signed division.
    static int32_t block_of(int32_t pos) { return int32_t(uint32_t(pos) / kBlock); }

    // Out of line: inlined into the greedy loop, its locals would be
    // spilled to the stack and the insert loop would run far slower.
    __attribute__((noinline)) void build(int32_t block) {
        const int32_t base = block * int32_t(kBlock);
        const int32_t end = int32_t(std::min<int64_t>(int64_t(base) + kBlock, length_));
        // The next block's bytes are fetched while this one is built. The
        // next build reads them first.
        for (int32_t q = end; q < std::min<int64_t>(int64_t(end) + kBlock, length_); q += 64) __builtin_prefetch(data_ + q);
        fill_bits(base, end);
        std::copy(std::begin(fills_), std::end(fills_), std::begin(events_));
        // Locals, so that the loop keeps them in registers.
        int32_t *const head = head_.data();
        int32_t *const ring = prev_;
        const uint8_t *const data = data_;
        const unsigned shift = unsigned(64 - hash_bits_);
        // The bucket of a position whose first five bytes, or more, v holds.
        const auto bucket = [=](uint64_t v) -> int32_t & {
            return head[size_t(((v << 24) * 889523592379ull) >> shift)];
        };
        // Puts p at the head of its bucket.
        const auto insert = [=](int32_t p, uint64_t v) {
            int32_t &h = bucket(v);
            ring[p & kRingMask] = h;
            h = p;
        };
        // A hash needs five bytes; the 8-byte load stays inside the input
        // before length - 7.
        const int32_t last = std::min(end - 1, length_ - int32_t(format::kMinCopy));
        const int32_t wide_end = std::min(last + 1, length_ - 7);
        int32_t p = base;
        for (; p + 64 <= wide_end; p += 64) {
            const uint64_t fills = fills_[unsigned(p - base) / 64];
            const uint64_t but_one = fills & (fills - 1);
            if ((but_one & (but_one - 1)) == 0) {
                // At most two FILL starts: all 64 in. p is a multiple of
                // 64, and so is the ring's size: the word's 64 entries are
                // contiguous, addressed from one pointer as its bytes are.
                int32_t *const r = ring + (p & kRingMask);
                const uint8_t *const d = data + p;
                for (int32_t i = 0; i < 64; i += 4) {
                    // One load holds the five bytes of four positions.
                    uint64_t v;
                    memcpy(&v, d + i, 8);
#pragma GCC unroll 4
                    for (int32_t k = 0; k < 4; ++k) {
                        int32_t &h = bucket(v >> (8 * k));
                        r[i + k] = h;
                        h = p + i + k;
                    }
                }
            } else if (~fills) {
                insert_each(p, ~fills, insert);
            }
        }
        // The candidates, four at a time, once the block's inserts are done:
        // a 16-byte load of ring entries just stored waits for the stores.
        // A FILL start's ring entry may be stale, but its bit is set already.
        for (int32_t q = base; q < p; q += 64) events_[unsigned(q - base) / 64] |= near_bits(q);
        for (; p <= last; ++p) {
            const unsigned off = unsigned(p - base);
            if (fills_[off / 64] >> (off & 63) & 1) continue;
            uint64_t v;
            if (p < wide_end) {
                memcpy(&v, data + p, 8);
            } else {
                uint32_t lo;
                memcpy(&lo, data + p, 4);
                v = uint64_t(data[p + 4]) << 32 | lo;
            }
            insert(p, v);
            events_[off / 64] |= uint64_t(ring[p & kRingMask] >= p - int32_t(format::kWindow)) << (off & 63);
        }
    }

    // Puts the positions of the set bits of todo, from p on, in by
    // insert(q, v): a word with many FILL starts (images), out of line, so
    // that the straight loop of build() keeps its registers.
    template <class Insert>
    __attribute__((noinline)) void insert_each(int32_t p, uint64_t todo, Insert insert) const {
        for (; todo; todo &= todo - 1) {
            const int32_t q = p + int32_t(__builtin_ctzll(todo));
            uint64_t v;
            memcpy(&v, data_ + q, 8);
            insert(q, v);
        }
    }

    // The candidate bits of the 64 positions from p: those whose ring
    // entry, their bucket's head before them, is in the window.
    uint64_t near_bits(int32_t p) const {
        uint64_t bits = 0;
#if defined(__SSE2__)
        static_assert(kRing % 64 == 0, "a word's entries are contiguous in the ring");
        const __m128i *ring = reinterpret_cast<const __m128i *>(prev_ + (p & kRingMask));
        // prev >= q - kWindow as prev > q - kWindow - 1: no lane wraps,
        // positions and kNone being far from the int32 limits.
        __m128i edge = _mm_add_epi32(_mm_set1_epi32(p - int32_t(format::kWindow) - 1), _mm_setr_epi32(0, 1, 2, 3));
        for (unsigned i = 0; i < 64; i += 4) {
            const __m128i prev = _mm_loadu_si128(ring + i / 4);
            bits |= uint64_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(prev, edge)))) << i;
            edge = _mm_add_epi32(edge, _mm_set1_epi32(4));
        }
#else
        for (unsigned i = 0; i < 64; ++i)
            bits |= uint64_t(prev_[(p + int32_t(i)) & kRingMask] >= p + int32_t(i) - int32_t(format::kWindow)) << i;
#endif
        return bits;
    }

    // fills_ = the FILL starts of [base, end): positions p with p + 2 inside
    // the input and three equal bytes there; nothing past end.
    void fill_bits(int32_t base, int32_t end) {
        std::fill(std::begin(fills_), std::end(fills_), 0);
        int32_t p = base;
#if defined(__SSE2__)
        const int32_t sse_end = std::min(end, length_ - 2);
        const auto starts16 = [this](int32_t q) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data_ + q));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data_ + q + 1));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data_ + q + 2));
            return uint64_t(unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(a, c)))));
        };
        // A word at a time while its 66 bytes are in the input, then 16
        // positions a step.
        for (; p + 64 <= sse_end; p += 64)
            fills_[unsigned(p - base) / 64] =
                starts16(p) | starts16(p + 16) << 16 | starts16(p + 32) << 32 | starts16(p + 48) << 48;
        for (; p + 16 <= sse_end; p += 16) {
            const unsigned off = unsigned(p - base);
            fills_[off / 64] |= starts16(p) << (off & 63);
        }
#endif
        const int32_t scalar_end = std::min(end, length_ - 2);
        for (; p < scalar_end; ++p) {
            const uint8_t *d = data_ + p;
            const unsigned off = unsigned(p - base);
            fills_[off / 64] |= uint64_t(d[0] == d[1] && d[0] == d[2]) << (off & 63);
        }
    }

    const uint8_t *data_;
    int32_t length_;
    int hash_bits_ = 10;
    int32_t next_block_ = 0;  // the first block not yet built
    int32_t block_ = -1;      // the block events_ describes
    std::vector<int32_t> head_;
    uint64_t fills_[kWords];   // FILL starts of block_
    uint64_t events_[kWords];  // FILL starts and candidates of block_
    int32_t prev_[kRing];
};

}  // namespace kovlib::match
