// The AVX-512 path (VBMI), a group of 32 tokens at a time. It finds every
// token's operand offset, length, output offset and source for all 32 at
// once with byte permutes,
// then moves each token with one 32-byte load and store, in order, without a
// branch on its kind (RUNs and FILLs longer than a move get their further
// moves first); a group of 32 COPYs, whose operands lie in order, is read in
// place and moved 16 bytes a copy. Groups it does not take go to the simple
// loop: operands spanning more than the 512 bytes its permutes reach (noise,
// long literal runs), a copy shorter in distance than in length (which
// repeats its own output, or at distance 0 is damage), a group of 32 COPYs
// one of which reaches back less than 16 bytes (periodic data with a short
// period), 32 RUNs or FILLs all longer than a move (long runs of one byte),
// and any group in the first kHistory bytes of output, where a copy's reach
// must be checked.
#include <cstdint>
#include <cstring>

#include "groups.h"
#include "paths.h"

#if KOV_X86_PATHS
#include <immintrin.h>

#include "moves_x86.h"
#endif

using namespace kovlib::format;

namespace kovlib::decoder {

#if KOV_X86_PATHS

namespace {

#define KOV_VECTOR_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,bmi,bmi2,popcnt")))

// The operands the permutes can reach: eight 64-byte registers, of which the
// second four are loaded only for a group whose operands need them.
constexpr unsigned kSpan = 512;
constexpr unsigned kHalfSpan = kSpan / 2;

// How far back every copy of a group of COPYs reaches for copy_group(): far
// enough that a 16-byte move reads only bytes made before it.
constexpr unsigned kFarCopy = 16;
static_assert(kFarCopy > kMaxCopy, "a copy_group() copy reaches back further than it is long");

// Lane t of the result: the sum of lanes 0..t of x (32 lanes of 16 bits).
// Within each 128-bit quarter by byte shifts of one cycle, then each
// quarter's total added to the quarters after it: a shorter chain than five
// permutes across the register, on the path from a group's flag word to its
// first move.
KOV_VECTOR_TARGET inline __m512i inclusive_sums(__m512i x) {
    x = _mm512_add_epi16(x, _mm512_bslli_epi128(x, 2));
    x = _mm512_add_epi16(x, _mm512_bslli_epi128(x, 4));
    x = _mm512_add_epi16(x, _mm512_bslli_epi128(x, 8));
    // Each quarter's total (its last lane) in all its lanes, then moved one,
    // two and three quarters up.
    const __m512i total = _mm512_shuffle_epi8(x, _mm512_set1_epi16(0x0F0E));
    const __m512i zero = _mm512_setzero_si512();
    const __m512i before = _mm512_add_epi16(_mm512_maskz_alignr_epi64(0xFF, total, zero, 6),
                                            _mm512_add_epi16(_mm512_maskz_alignr_epi64(0xFF, total, zero, 4),
                                                             _mm512_maskz_alignr_epi64(0xFF, total, zero, 2)));
    return _mm512_add_epi16(x, before);
}

// Byte j of the result: the byte at p + (byte j of pick): the low and the high
// 128 bytes picked apart, then chosen by bit 7.
KOV_VECTOR_TARGET inline __m512i pick_256(const uint8_t *p, __m512i pick) {
    const __m512i low = _mm512_permutex2var_epi8(_mm512_loadu_si512(p), pick, _mm512_loadu_si512(p + 64));
    const __m512i high = _mm512_permutex2var_epi8(_mm512_loadu_si512(p + 128), pick, _mm512_loadu_si512(p + 192));
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(pick), low, high);
}

// A group of 32 COPYs, as periodic data makes them one after another, if
// the vector path takes it: its operands are the group's first 64 bytes, in
// order, so no permute is needed, and each copy is one 16-byte move (no copy
// is longer than 15). Where a copy reaches back less than a move's 16 bytes,
// the simple loop takes the group: such data repeats a few bytes over and
// over, and its branches then always guess right.
KOV_VECTOR_TARGET inline bool copy_group(State &s) {
    const __m512i ops = _mm512_loadu_si512(s.ip);
    const __m512i len = _mm512_and_si512(_mm512_srli_epi16(ops, 8), _mm512_set1_epi16(0x0F));
    const __m512i dist = _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(ops, _mm512_set1_epi16(0xFF)), 4),
                                         _mm512_srli_epi16(ops, 12));
    if (_mm512_cmplt_epu16_mask(dist, _mm512_set1_epi16(kFarCopy))) return false;
    const __m512i ends = inclusive_sums(len);
    const __m512i at = _mm512_sub_epi16(ends, len);
    alignas(64) uint16_t to[32], end[32];
    alignas(64) int16_t source[32];
    _mm512_store_si512(to, at);
    _mm512_store_si512(end, ends);
    _mm512_store_si512(source, _mm512_sub_epi16(at, dist));
    __asm__("" : "+m"(to), "+m"(source));
    uint8_t *const op = s.op;
#pragma GCC unroll 32
    for (unsigned t = 0; t < kGroup; ++t)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(op + to[t]),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(op + source[t])));
    s.op = op + end[kGroup - 1];
    s.ip += 2 * kGroup;
    s.i += kGroup;
    return true;
}

// The group at s.i, if the vector path takes it; false (nothing done) if not.
KOV_VECTOR_TARGET inline bool vector_group(State &s, uint64_t w) {
    const uint64_t order = tokens_in_order(w);
    const uint32_t lo = uint32_t(_pext_u64(order, 0x5555555555555555ull));
    const uint32_t hi = uint32_t(_pext_u64(order, 0xAAAAAAAAAAAAAAAAull));
    const uint32_t runs = lo & ~hi, fills = hi & ~lo, copies = hi & lo;
    if (copies == ~0u) return copy_group(s);  // its 64 operand bytes are within the group's bound
    const size_t have = size_t(s.iend - s.ip);
    if (have < kHalfSpan) return false;
    const unsigned reach = have < kSpan ? kHalfSpan : kSpan;
    const uint8_t *const ip = s.ip;

    // Each RUN moves the operands of the tokens after it by its count: found
    // run by run, the counts added to those tokens' offsets in a register.
    const __m512i one = _mm512_set1_epi16(1);
    __m512i after_runs = _mm512_setzero_si512();
    unsigned extra = 0;
    for (uint32_t m = runs; m; m &= m - 1) {
        const unsigned t = unsigned(__builtin_ctz(m));
        const unsigned at = t + popcount(hi & ((1u << t) - 1)) + extra;
        if (at >= reach) return false;
        const unsigned n = ip[at];
        extra += n;
        after_runs = _mm512_mask_add_epi16(after_runs, __mmask32(~((2u << t) - 1)), after_runs,
                                           _mm512_set1_epi16(short(n)));
    }
    const unsigned span = kGroup + popcount(hi) + extra;
    if (span > reach) return false;

    // Operand offsets: 1 byte before a SINGLE or a RUN's count, 2 before a
    // FILL or a COPY, plus the runs' literals.
    const __m512i size = _mm512_mask_add_epi16(one, hi, one, one);
    const __m512i off = _mm512_add_epi16(_mm512_sub_epi16(inclusive_sums(size), size), after_runs);
    // Each token's first two operand bytes, b0 | b1 << 8, by the low 8 bits
    // of their offsets, and where the operands pass 256 bytes, chosen by bit 8
    // between the first 256 and the second.
    const __m512i pick = _mm512_or_si512(_mm512_and_si512(off, _mm512_set1_epi16(0xFF)),
                                         _mm512_slli_epi16(_mm512_add_epi16(off, one), 8));
    __m512i ops = pick_256(ip, pick);
    if (span > kHalfSpan) {
        const __m512i bit8 = _mm512_or_si512(_mm512_srli_epi16(off, 1),
                                             _mm512_slli_epi16(_mm512_srli_epi16(_mm512_add_epi16(off, one), 1), 8));
        ops = _mm512_mask_blend_epi8(_mm512_movepi8_mask(bit8), ops, pick_256(ip + kHalfSpan, pick));
    }
    const __m512i b0 = _mm512_and_si512(ops, _mm512_set1_epi16(0xFF)), b1 = _mm512_srli_epi16(ops, 8);

    __m512i len = _mm512_mask_mov_epi16(one, runs | fills, b0);
    len = _mm512_mask_mov_epi16(len, copies, _mm512_and_si512(b1, _mm512_set1_epi16(0x0F)));
    const __m512i dist = _mm512_or_si512(_mm512_slli_epi16(b0, 4), _mm512_srli_epi16(ops, 12));
    // A copy shorter in distance than in length repeats its own output (or,
    // at distance 0, is damage): the simple loop takes its group, and names
    // the damage. Taking such copies here byte by byte costs more than the
    // vector path gains in the groups that hold them.
    if (_mm512_cmplt_epu16_mask(dist, len) & copies) return false;
    const uint32_t longer = _mm512_cmpgt_epu16_mask(len, _mm512_set1_epi16(kMove)) & (runs | fills);
    // 32 tokens longer than a move (long runs of one byte, zeros): the
    // simple loop's own moves cost no more, and its branches guess right.
    if (longer == ~0u) return false;

    const __m512i ends = inclusive_sums(len);
    const __m512i at = _mm512_sub_epi16(ends, len);
    // Each token's source, from the base of its kind: its literal in the
    // operands, its byte's pattern, or the output d bytes back.
    __m512i from = _mm512_mask_add_epi16(off, runs, off, one);
    from = _mm512_mask_mov_epi16(from, fills, _mm512_slli_epi16(b1, 5));
    from = _mm512_mask_mov_epi16(from, copies, _mm512_sub_epi16(at, dist));
    alignas(64) uint16_t to[32], end[32];
    alignas(64) int16_t source[32];
    _mm512_store_si512(to, at);
    _mm512_store_si512(end, ends);
    _mm512_store_si512(source, from);
    // Read back from memory, one load each, rather than taken apart in
    // registers, which costs more instructions a token.
    __asm__("" : "+m"(to), "+m"(source));

    uint8_t *const op = s.op;
    const uint8_t *const base[4] = {ip, ip, kFills.value[0], op};
    move_group(op, base, order, to, end, source, longer, 1);
    s.op = op + end[kGroup - 1];
    s.ip = ip + span;
    s.i += kGroup;
    return true;
}

KOV_GROUP_LOOP(vector_groups, KOV_VECTOR_TARGET, vector_group)

#undef KOV_VECTOR_TARGET

bool supported() {
    static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                             __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    return have;
}

}  // namespace

const CpuPath kAvx512Path = {Path::avx512, "avx512", supported, vector_groups};

#else

const CpuPath kAvx512Path = {Path::avx512, "avx512", [] { return false; }, nullptr};

#endif  // KOV_X86_PATHS

}  // namespace kovlib::decoder
