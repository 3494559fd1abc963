// The WebAssembly SIMD path (simd128, the page's module), a group of 32
// tokens at a time in four registers of 8 tokens each: the AVX2 path's way
// (avx2.cpp) with 16-byte moves. Operand offsets by prefix sums of the
// kinds' sizes, each RUN's count added run by run; each token's two operand
// bytes loaded into its lane; lengths, output offsets and sources for all
// 32 at once; then one 16-byte move a token, in order, without a branch on
// its kind, RUNs and FILLs longer than a move getting their further moves
// first; a group of 32 COPYs is read in place. It declines what the AVX2
// path declines: a copy shorter in distance than in length, 32 RUNs or FILLs
// all longer than a move, 32 COPYs one of which reaches back less than 16
// bytes, and any group in the first kHistory bytes of output.
#include <cstdint>
#include <cstring>

#include "groups.h"
#include "paths.h"

#if KOV_WASM_PATH
#include <wasm_simd128.h>
#endif

using namespace kovlib::format;

namespace kovlib::decoder {

#if KOV_WASM_PATH

namespace {

// What one move makes: a RUN or a FILL longer than this takes more moves.
constexpr unsigned kMove = 16;

// A group's 32 lanes of 16 bits, tokens 8r to 8r + 7 in r[r].
struct Lanes {
    v128_t r[4];
};

// Lane t of the result: the sum of lanes 0..t of x, register by register,
// each one's total carried into the next.
inline Lanes inclusive_sums(Lanes x) {
    const v128_t zero = wasm_i16x8_splat(0);
    v128_t carry = zero;
    for (v128_t &v : x.r) {
        v = wasm_i16x8_add(v, wasm_i16x8_shuffle(zero, v, 0, 8, 9, 10, 11, 12, 13, 14));
        v = wasm_i16x8_add(v, wasm_i16x8_shuffle(zero, v, 0, 0, 8, 9, 10, 11, 12, 13));
        v = wasm_i16x8_add(v, wasm_i16x8_shuffle(zero, v, 0, 0, 0, 0, 8, 9, 10, 11));
        v = wasm_i16x8_add(v, carry);
        carry = wasm_i16x8_shuffle(v, v, 7, 7, 7, 7, 7, 7, 7, 7);
    }
    return x;
}

inline Lanes minus(Lanes a, Lanes b) {
    for (int q = 0; q < 4; ++q) a.r[q] = wasm_i16x8_sub(a.r[q], b.r[q]);
    return a;
}

// Each token's kind (0-3) in its lane, from the group's flag word: lane t
// takes flag byte t / 4 (a swizzle index past 15 gives 0 above it), whose
// kinds lie first-most-significant, and shifts its kind to bits 7-6 by a
// multiply.
inline Lanes kinds_of(uint64_t w) {
    const v128_t word = wasm_i64x2_splat(int64_t(w));
    const v128_t shift = wasm_i16x8_make(1, 4, 16, 64, 1, 4, 16, 64);
    Lanes k;
    for (int q = 0; q < 4; ++q) {
        const int8_t a = int8_t(2 * q), b = int8_t(2 * q + 1), z = int8_t(0x80);
        const v128_t byte = wasm_i8x16_swizzle(word, wasm_i8x16_make(a, z, a, z, a, z, a, z, b, z, b, z, b, z, b, z));
        k.r[q] = wasm_v128_and(wasm_u16x8_shr(wasm_i16x8_mul(byte, shift), 6), wasm_i16x8_splat(3));
    }
    return k;
}

// COPYs' lengths and distances from their two operand bytes, b0 | b1 << 8.
inline v128_t copy_lengths(v128_t ops) { return wasm_v128_and(wasm_u16x8_shr(ops, 8), wasm_i16x8_splat(0x0F)); }
inline v128_t copy_distances(v128_t ops) {
    return wasm_v128_or(wasm_i16x8_shl(wasm_v128_and(ops, wasm_i16x8_splat(0xFF)), 4), wasm_u16x8_shr(ops, 12));
}

// How far back every copy of a group of COPYs reaches for copy_group(): far
// enough that a 16-byte move reads only bytes made before it.
constexpr unsigned kFarCopy = 16;
static_assert(kFarCopy > kMaxCopy, "a copy_group() copy reaches back further than it is long");

// A group of 32 COPYs, as periodic data makes them one after another, if
// this path takes it: its operands are the group's first 64 bytes, in order,
// read in place, and each copy is one 16-byte move. Where a copy reaches
// back less than a move's 16 bytes, the simple loop takes the group.
inline bool copy_group(State &s) {
    Lanes len, dist;
    v128_t near = wasm_i16x8_splat(0);
    for (int q = 0; q < 4; ++q) {
        const v128_t ops = wasm_v128_load(s.ip + 16 * q);
        len.r[q] = copy_lengths(ops);
        dist.r[q] = copy_distances(ops);
        near = wasm_v128_or(near, wasm_u16x8_lt(dist.r[q], wasm_i16x8_splat(kFarCopy)));
    }
    if (wasm_v128_any_true(near)) return false;
    const Lanes ends = inclusive_sums(len);
    const Lanes at = minus(ends, len);
    uint16_t to[32];
    int16_t source[32];
    for (int q = 0; q < 4; ++q) {
        wasm_v128_store(to + 8 * q, at.r[q]);
        wasm_v128_store(source + 8 * q, wasm_i16x8_sub(at.r[q], dist.r[q]));
    }
    uint8_t *const op = s.op;
#pragma clang loop unroll(full)
    for (unsigned t = 0; t < kGroup; ++t) wasm_v128_store(op + to[t], wasm_v128_load(op + source[t]));
    s.op = op + wasm_u16x8_extract_lane(ends.r[3], 7);
    s.ip += 2 * kGroup;
    s.i += kGroup;
    return true;
}

// The group at s.i, if this path takes it; false (nothing done) if not.
inline bool simd128_group(State &s, uint64_t w) {
    const uint64_t order = tokens_in_order(w);
    if (order == ~0ull) return copy_group(s);  // its 64 operand bytes are within the group's bound
    const uint64_t hi2 = order >> 1 & 0x5555555555555555ull, runs = order & ~hi2 & 0x5555555555555555ull;
    const uint8_t *const ip = s.ip;
    const v128_t one = wasm_i16x8_splat(1);

    const Lanes kind = kinds_of(w);
    Lanes size;
    for (int q = 0; q < 4; ++q) size.r[q] = wasm_i16x8_add(one, wasm_u16x8_shr(kind.r[q], 1));
    // Each RUN moves the operands of the tokens after it by its count: found
    // run by run, the count added to its own token's size.
    unsigned extra = 0;
    for (uint64_t m = runs; m; m &= m - 1) {
        const unsigned b = unsigned(__builtin_ctzll(m)), t = b / 2;
        const unsigned n = ip[t + popcount(hi2 & ((uint64_t(1) << b) - 1)) + extra];
        extra += n;
        const v128_t lane = wasm_i16x8_splat(short(t)), count = wasm_i16x8_splat(short(n));
        for (int q = 0; q < 4; ++q) {
            const v128_t index = wasm_i16x8_add(wasm_i16x8_make(0, 1, 2, 3, 4, 5, 6, 7), wasm_i16x8_splat(short(8 * q)));
            size.r[q] = wasm_i16x8_add(size.r[q], wasm_v128_and(wasm_i16x8_eq(index, lane), count));
        }
    }
    const unsigned span = kGroup + popcount(hi2) + extra;

    // Operand offsets, then each token's first two operand bytes, b0 | b1 << 8.
    const Lanes off = minus(inclusive_sums(size), size);
    uint16_t offset[32];
    for (int q = 0; q < 4; ++q) wasm_v128_store(offset + 8 * q, off.r[q]);
    Lanes ops;
#define KOV_LOAD_LANES(q)                                                       \
    {                                                                           \
        v128_t v = wasm_i16x8_splat(0);                                         \
        v = wasm_v128_load16_lane(ip + offset[8 * q + 0], v, 0);                \
        v = wasm_v128_load16_lane(ip + offset[8 * q + 1], v, 1);                \
        v = wasm_v128_load16_lane(ip + offset[8 * q + 2], v, 2);                \
        v = wasm_v128_load16_lane(ip + offset[8 * q + 3], v, 3);                \
        v = wasm_v128_load16_lane(ip + offset[8 * q + 4], v, 4);                \
        v = wasm_v128_load16_lane(ip + offset[8 * q + 5], v, 5);                \
        v = wasm_v128_load16_lane(ip + offset[8 * q + 6], v, 6);                \
        v = wasm_v128_load16_lane(ip + offset[8 * q + 7], v, 7);                \
        ops.r[q] = v;                                                           \
    }
    KOV_LOAD_LANES(0)
    KOV_LOAD_LANES(1)
    KOV_LOAD_LANES(2)
    KOV_LOAD_LANES(3)
#undef KOV_LOAD_LANES

    Lanes len, from;
    v128_t bad = wasm_i16x8_splat(0), copies[4];
    uint32_t longer = 0;
    for (int q = 0; q < 4; ++q) {
        const v128_t k = kind.r[q], op2 = ops.r[q];
        const v128_t b0 = wasm_v128_and(op2, wasm_i16x8_splat(0xFF)), b1 = wasm_u16x8_shr(op2, 8);
        const v128_t is_single = wasm_i16x8_eq(k, wasm_i16x8_splat(SINGLE)), is_run = wasm_i16x8_eq(k, one),
                     is_fill = wasm_i16x8_eq(k, wasm_i16x8_splat(FILL)), is_copy = wasm_i16x8_eq(k, wasm_i16x8_splat(COPY));
        v128_t l = wasm_v128_bitselect(one, b0, is_single);
        l = wasm_v128_bitselect(copy_lengths(op2), l, is_copy);
        const v128_t dist = copy_distances(op2);
        // Both below 2^15, so a signed compare.
        bad = wasm_v128_or(bad, wasm_v128_and(wasm_i16x8_gt(l, dist), is_copy));
        longer |= uint32_t(wasm_i16x8_bitmask(wasm_i16x8_gt(l, wasm_i16x8_splat(kMove)))) << (8 * q);
        // A RUN's literals after its count (is_run is -1), a FILL's pattern,
        // a copy's distance (negated until its output offset is known).
        v128_t f = wasm_i16x8_sub(off.r[q], is_run);
        f = wasm_v128_bitselect(wasm_i16x8_shl(b1, 5), f, is_fill);
        f = wasm_v128_bitselect(wasm_i16x8_sub(wasm_i16x8_splat(0), dist), f, is_copy);
        len.r[q] = l;
        from.r[q] = f;
        copies[q] = is_copy;
    }
    if (wasm_v128_any_true(bad)) return false;
    // 32 tokens longer than a move: the simple loop's own moves cost no more.
    if (longer == ~0u) return false;

    const Lanes ends = inclusive_sums(len);
    const Lanes at = minus(ends, len);
    uint16_t to[32], end[32];
    int16_t source[32];
    for (int q = 0; q < 4; ++q) {
        // A copy's source: its output offset less its distance.
        wasm_v128_store(source + 8 * q, wasm_i16x8_add(from.r[q], wasm_v128_and(at.r[q], copies[q])));
        wasm_v128_store(to + 8 * q, at.r[q]);
        wasm_v128_store(end + 8 * q, ends.r[q]);
    }

    uint8_t *const op = s.op;
    const uint8_t *const base[4] = {ip, ip, kFills.value[0], op};
    // Past the first move of long RUNs and FILLs first: those bytes read no
    // output, and only their own tokens' first moves, in order, write over
    // them (each move writes at most kMove bytes from its token's start).
    for (uint32_t m = longer; m; m &= m - 1) {
        const unsigned t = unsigned(__builtin_ctz(m)), n = end[t] - to[t];
        const unsigned k = order >> (2 * t) & 3, step = k == RUN ? kMove : 0;
        const uint8_t *src = base[k] + source[t] + step;
        for (unsigned j = kMove; j < n; j += kMove, src += step) wasm_v128_store(op + to[t] + j, wasm_v128_load(src));
    }
#pragma clang loop unroll(full)
    for (unsigned t = 0; t < kGroup; ++t)
        wasm_v128_store(op + to[t], wasm_v128_load(base[order >> (2 * t) & 3] + source[t]));
    s.op = op + end[kGroup - 1];
    s.ip = ip + span;
    s.i += kGroup;
    return true;
}

KOV_GROUP_LOOP(simd128_groups, , simd128_group)

bool supported() { return true; }  // an engine without simd128 does not load the module

}  // namespace

const CpuPath kSimd128Path = {Path::simd128, "simd128", supported, simd128_groups};

#else

const CpuPath kSimd128Path = {Path::simd128, "simd128", [] { return false; }, nullptr};

#endif  // KOV_WASM_PATH

}  // namespace kovlib::decoder
