// The AVX2 path (with BMI2), a group of 32 tokens at a time, in two
// registers of 16 tokens each. It finds every token's operand offset with
// prefix sums of the kinds' sizes (a RUN's count added to the tokens after
// it), reads each token's two operand bytes with one load from that offset,
// then finds every length, output offset and source for all 32 at once, and
// moves each token with one 32-byte load and store, in order, without a
// branch on its kind (RUNs and FILLs longer than a move get their further
// moves first). Without AVX-512's byte permutes the operands are read one
// token at a time, so a group's operands may span any length its bound
// allows. Groups it does not take go to the simple loop: a copy shorter in
// distance than in length (which repeats its own output, or at distance 0
// is damage), 32 RUNs or FILLs all longer than a move (long runs of one
// byte), a group of 32 COPYs one of which reaches back less than 16 bytes
// (periodic data with a short period: a group of 32 COPYs is otherwise read
// in place and moved 16 bytes a copy), and any group in the first kHistory
// bytes of output, where a copy's reach must be checked.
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

#define KOV_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))


// A group's 32 lanes of 16 bits: tokens 0-15 in lo, 16-31 in hi.
struct Lanes {
    __m256i lo, hi;
};

// Lane t of the result: the sum of lanes 0..t of x, within each 128-bit
// half by byte shifts, then the low half's total added to the high half.
KOV_AVX2_TARGET inline __m256i sums_within(__m256i v) {
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 2));
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 8));
    return _mm256_add_epi16(v, _mm256_permute2x128_si256(_mm256_shuffle_epi8(v, _mm256_set1_epi16(0x0F0E)), v, 0x08));
}

// The same over a group's 32 lanes: tokens 0-15's total added to 16-31.
KOV_AVX2_TARGET inline Lanes inclusive_sums(Lanes x) {
    x.lo = sums_within(x.lo);
    x.hi = sums_within(x.hi);
    const __m256i total = _mm256_shuffle_epi8(x.lo, _mm256_set1_epi16(0x0F0E));
    x.hi = _mm256_add_epi16(x.hi, _mm256_permute2x128_si256(total, total, 0x11));
    return x;
}

// Each token's kind (0-3) in its lane, from the group's flag word: lane t
// takes flag byte t / 4 (pick: the byte's index in the low byte of each
// lane, 0x80 above it for a zero), whose kinds lie first-most-significant,
// and shifts its kind to bits 7-6 by a multiply.
KOV_AVX2_TARGET inline __m256i kinds_of(__m256i word, __m256i pick) {
    const __m256i shift = _mm256_set_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
    const __m256i byte = _mm256_shuffle_epi8(word, pick);
    return _mm256_and_si256(_mm256_srli_epi16(_mm256_mullo_epi16(byte, shift), 6), _mm256_set1_epi16(3));
}

KOV_AVX2_TARGET inline Lanes kinds_of(uint64_t w) {
    const __m256i word = _mm256_set1_epi64x(int64_t(w));
    const char z = char(0x80);
    return {kinds_of(word, _mm256_setr_epi8(0, z, 0, z, 0, z, 0, z, 1, z, 1, z, 1, z, 1, z, 2, z, 2, z, 2, z, 2, z, 3, z,
                                            3, z, 3, z, 3, z)),
            kinds_of(word, _mm256_setr_epi8(4, z, 4, z, 4, z, 4, z, 5, z, 5, z, 5, z, 5, z, 6, z, 6, z, 6, z, 6, z, 7, z,
                                            7, z, 7, z, 7, z))};
}

// COPYs' lengths and distances from its two operand bytes, b0 | b1 << 8.
KOV_AVX2_TARGET inline __m256i copy_lengths(__m256i ops) {
    return _mm256_and_si256(_mm256_srli_epi16(ops, 8), _mm256_set1_epi16(0x0F));
}
KOV_AVX2_TARGET inline __m256i copy_distances(__m256i ops) {
    return _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(ops, _mm256_set1_epi16(0xFF)), 4), _mm256_srli_epi16(ops, 12));
}

// Sixteen tokens' lengths and sources (a copy's as its distance, negated,
// until its output offset is known), from their kinds k, their first two
// operand bytes and their operand offsets. Sets `reject` for a copy shorter
// in distance than in length; returns two bits a token longer than a move.
KOV_AVX2_TARGET inline uint32_t lengths_and_sources(__m256i k, __m256i ops, __m256i off, __m256i &len, __m256i &from,
                                                    bool &reject) {
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i b0 = _mm256_and_si256(ops, _mm256_set1_epi16(0xFF)), b1 = _mm256_srli_epi16(ops, 8);
    const __m256i is_single = _mm256_cmpeq_epi16(k, _mm256_setzero_si256()), is_run = _mm256_cmpeq_epi16(k, one),
                  is_fill = _mm256_cmpeq_epi16(k, _mm256_set1_epi16(FILL)),
                  is_copy = _mm256_cmpeq_epi16(k, _mm256_set1_epi16(COPY));
    len = _mm256_blendv_epi8(b0, one, is_single);
    len = _mm256_blendv_epi8(len, copy_lengths(ops), is_copy);
    const __m256i dist = copy_distances(ops);
    // Both below 2^15, so a signed compare.
    reject |= !_mm256_testz_si256(_mm256_cmpgt_epi16(len, dist), is_copy);
    // A RUN's literals after its count (is_run is -1), a FILL's pattern.
    from = _mm256_sub_epi16(off, is_run);
    from = _mm256_blendv_epi8(from, _mm256_slli_epi16(b1, 5), is_fill);
    from = _mm256_blendv_epi8(from, _mm256_sub_epi16(_mm256_setzero_si256(), dist), is_copy);
    return uint32_t(_mm256_movemask_epi8(_mm256_cmpgt_epi16(len, _mm256_set1_epi16(kMove))));
}

// How far back every copy of a group of COPYs reaches for copy_group(): far
// enough that a 16-byte move reads only bytes made before it.
constexpr unsigned kFarCopy = 16;
static_assert(kFarCopy > kMaxCopy, "a copy_group() copy reaches back further than it is long");

// A group of 32 COPYs, as periodic data makes them one after another, if
// the AVX2 path takes it: its operands are the group's first 64 bytes, in
// order, read in place, and each copy is one 16-byte move. Where a copy
// reaches back less than a move's 16 bytes, the simple loop takes the group.
KOV_AVX2_TARGET inline bool copy_group(State &s) {
    const Lanes ops = {_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s.ip)),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s.ip + 32))};
    const __m256i far = _mm256_set1_epi16(kFarCopy);
    const Lanes len = {copy_lengths(ops.lo), copy_lengths(ops.hi)};
    const Lanes dist = {copy_distances(ops.lo), copy_distances(ops.hi)};
    if (!_mm256_testz_si256(_mm256_or_si256(_mm256_cmpgt_epi16(far, dist.lo), _mm256_cmpgt_epi16(far, dist.hi)),
                            _mm256_set1_epi16(-1)))
        return false;
    const Lanes ends = inclusive_sums(len);
    const Lanes at = {_mm256_sub_epi16(ends.lo, len.lo), _mm256_sub_epi16(ends.hi, len.hi)};
    alignas(32) uint16_t to[32];
    alignas(32) int16_t source[32];
    _mm256_store_si256(reinterpret_cast<__m256i *>(to), at.lo);
    _mm256_store_si256(reinterpret_cast<__m256i *>(to + 16), at.hi);
    _mm256_store_si256(reinterpret_cast<__m256i *>(source), _mm256_sub_epi16(at.lo, dist.lo));
    _mm256_store_si256(reinterpret_cast<__m256i *>(source + 16), _mm256_sub_epi16(at.hi, dist.hi));
    __asm__("" : "+m"(to), "+m"(source));
    uint8_t *const op = s.op;
#pragma GCC unroll 32
    for (unsigned t = 0; t < kGroup; ++t)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(op + to[t]),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(op + source[t])));
    s.op = op + uint16_t(_mm256_extract_epi16(ends.hi, 15));
    s.ip += 2 * kGroup;
    s.i += kGroup;
    return true;
}

// The group at s.i, if the AVX2 path takes it; false (nothing done) if not.
KOV_AVX2_TARGET inline bool avx2_group(State &s, uint64_t w) {
    const uint64_t order = tokens_in_order(w);
    if (order == ~0ull) return copy_group(s);  // its 64 operand bytes are within the group's bound
    const uint64_t lo2 = order & 0x5555555555555555ull, hi2 = order >> 1 & 0x5555555555555555ull;
    const uint64_t runs = lo2 & ~hi2;
    const uint8_t *const ip = s.ip;

    const Lanes kind = kinds_of(w);
    const __m256i one = _mm256_set1_epi16(1);
    // Each RUN moves the operands of the tokens after it by its count: found
    // run by run, the counts added to those tokens' offsets.
    const __m256i index_lo = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m256i index_hi = _mm256_add_epi16(index_lo, _mm256_set1_epi16(16));
    Lanes size = {_mm256_add_epi16(one, _mm256_srli_epi16(kind.lo, 1)), _mm256_add_epi16(one, _mm256_srli_epi16(kind.hi, 1))};
    unsigned extra = 0;
    for (uint64_t m = runs; m; m &= m - 1) {
        const unsigned b = unsigned(__builtin_ctzll(m)), t = b / 2;
        const unsigned n = ip[t + popcount(_bzhi_u64(hi2, b)) + extra];
        extra += n;
        const __m256i lane = _mm256_set1_epi16(short(t)), count = _mm256_set1_epi16(short(n));
        size.lo = _mm256_add_epi16(size.lo, _mm256_and_si256(_mm256_cmpeq_epi16(index_lo, lane), count));
        size.hi = _mm256_add_epi16(size.hi, _mm256_and_si256(_mm256_cmpeq_epi16(index_hi, lane), count));
    }
    const unsigned span = kGroup + popcount(hi2) + extra;

    // Operand offsets, then each token's first two operand bytes, b0 | b1 << 8.
    const Lanes next = inclusive_sums(size);
    const Lanes off = {_mm256_sub_epi16(next.lo, size.lo), _mm256_sub_epi16(next.hi, size.hi)};
    alignas(32) uint16_t offset[32], pair[32];
    _mm256_store_si256(reinterpret_cast<__m256i *>(offset), off.lo);
    _mm256_store_si256(reinterpret_cast<__m256i *>(offset + 16), off.hi);
#pragma GCC unroll 32
    for (unsigned t = 0; t < kGroup; ++t) memcpy(&pair[t], ip + offset[t], 2);
    const Lanes ops = {_mm256_load_si256(reinterpret_cast<const __m256i *>(pair)),
                       _mm256_load_si256(reinterpret_cast<const __m256i *>(pair + 16))};

    Lanes len, from;
    bool reject = false;
    const uint32_t longer_lo = lengths_and_sources(kind.lo, ops.lo, off.lo, len.lo, from.lo, reject);
    const uint32_t longer_hi = lengths_and_sources(kind.hi, ops.hi, off.hi, len.hi, from.hi, reject);
    if (reject) return false;
    // Two bits a token (one lane's two bytes): token t at bits 2t and 2t + 1.
    const uint64_t longer = longer_lo | uint64_t(longer_hi) << 32;
    // 32 tokens longer than a move: the simple loop's own moves cost no more.
    if (longer == ~0ull) return false;

    const Lanes ends = inclusive_sums(len);
    const Lanes at = {_mm256_sub_epi16(ends.lo, len.lo), _mm256_sub_epi16(ends.hi, len.hi)};
    // A copy's source: its output offset less its distance.
    const __m256i copy = _mm256_set1_epi16(COPY);
    const __m256i copies_lo = _mm256_cmpeq_epi16(kind.lo, copy), copies_hi = _mm256_cmpeq_epi16(kind.hi, copy);
    from.lo = _mm256_add_epi16(from.lo, _mm256_and_si256(at.lo, copies_lo));
    from.hi = _mm256_add_epi16(from.hi, _mm256_and_si256(at.hi, copies_hi));
    alignas(32) uint16_t to[32], end[32];
    alignas(32) int16_t source[32];
    _mm256_store_si256(reinterpret_cast<__m256i *>(to), at.lo);
    _mm256_store_si256(reinterpret_cast<__m256i *>(to + 16), at.hi);
    _mm256_store_si256(reinterpret_cast<__m256i *>(end), ends.lo);
    _mm256_store_si256(reinterpret_cast<__m256i *>(end + 16), ends.hi);
    _mm256_store_si256(reinterpret_cast<__m256i *>(source), from.lo);
    _mm256_store_si256(reinterpret_cast<__m256i *>(source + 16), from.hi);
    __asm__("" : "+m"(to), "+m"(source));

    uint8_t *const op = s.op;
    const uint8_t *const base[4] = {ip, ip, kFills.value[0], op};
    move_group(op, base, order, to, end, source, longer & 0x5555555555555555ull, 2);
    s.op = op + end[kGroup - 1];
    s.ip = ip + span;
    s.i += kGroup;
    return true;
}

KOV_GROUP_LOOP(avx2_groups, KOV_AVX2_TARGET, avx2_group)

#undef KOV_AVX2_TARGET

bool supported() {
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                             __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    return have;
}

}  // namespace

const CpuPath kAvx2Path = {Path::avx2, "avx2", supported, avx2_groups};

#else

const CpuPath kAvx2Path = {Path::avx2, "avx2", [] { return false; }, nullptr};

#endif  // KOV_X86_PATHS

}  // namespace kovlib::decoder
