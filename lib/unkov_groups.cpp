// The decoder's group loops: 32 tokens at a time, from one 64-bit word of
// the flag stream, under one bound for the whole group.
//
// The bound. A group's kinds are known before any operand is read, and each
// kind's worst case is fixed: a SINGLE makes 1 byte from 1, a RUN at most 255
// from 256, a FILL 255 from 2, a COPY 15 from 2. While the worst case of the
// group's 32 tokens, plus kMargin, fits both the room and the operands at
// hand, no token of the group can run past either, whatever the operands say,
// and the group is decoded without end checks; overruns of up to kMargin
// bytes stay inside the buffers, and every later token writes over them
// before they are read (a COPY reads only bytes already made). The one check
// left is a copy's reach, which no bound on counts can settle. Where a group
// does not fit, the simple loop goes on flag byte by flag byte under each
// byte's own bound, and where that does not fit either the checked loop
// names the damage of the first token that runs past an end, as it would
// have done alone.
//
// The vector path (AVX-512 VBMI) finds every token's operand offset,
// length, output offset and source for all 32 at once with byte permutes,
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
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "decode.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
// Not on Windows: its 64-bit ABI does not promise the stack alignment that
// spilled 512-bit registers need, and GCC does not realign it.
#define KOV_VECTOR_PATH 1
#include <immintrin.h>
#else
#define KOV_VECTOR_PATH 0
#endif

using namespace kovlib::format;

namespace kovlib::decoder {

namespace {

#if KOV_VECTOR_PATH  // the group helpers, which only the vector path calls

// What a group may write past its last byte and read past its last operand:
// the vector path's 32-byte moves (the simple loop's are shorter).
constexpr size_t kMargin = 32;

// The 32 kinds of the flag word `w` (the group's 8 flag bytes, first byte
// lowest): each byte holds its four kinds first-most-significant, so the
// pairs are reversed within each byte to put token t at bits 2t and 2t + 1.
inline uint64_t tokens_in_order(uint64_t w) {
    w = (w >> 4 & 0x0F0F0F0F0F0F0F0Full) | (w & 0x0F0F0F0F0F0F0F0Full) << 4;
    return (w >> 2 & 0x3333333333333333ull) | (w & 0x3333333333333333ull) << 2;
}

inline uint32_t popcount(uint64_t x) { return uint32_t(__builtin_popcountll(x)); }

// The group's worst case fits what is at hand, with the margin.
inline bool fits(const State &s, uint64_t w) {
    const uint64_t lo = w & 0x5555555555555555ull, hi = w >> 1 & 0x5555555555555555ull;
    const uint64_t copies = popcount(lo & hi), runs = popcount(lo) - copies, fills = popcount(hi) - copies;
    const uint64_t singles = kGroup - runs - fills - copies;
    const uint64_t out = singles + kMaxTokenOutput * (runs + fills) + kMaxCopy * copies + kMargin;
    const uint64_t in = singles + (kMaxTokenOutput + 1) * runs + 2 * (fills + copies) + kMargin;
    return size_t(s.oend - s.op) >= out && size_t(s.iend - s.ip) >= in;
}

#endif  // KOV_VECTOR_PATH

// The worst case of one flag byte's four tokens, with the simple loop's
// margin, in output and in operand bytes: the bound where a whole group's
// does not hold (near the ends of small or fill-heavy containers).
struct ByteNeed {
    uint16_t out[256];
    uint16_t in[256];
};
constexpr ByteNeed byte_need() {
    constexpr uint16_t most_out[4] = {1, kMaxTokenOutput, kMaxTokenOutput, kMaxCopy};
    constexpr uint16_t most_in[4] = {1, kMaxTokenOutput + 1, 2, 2};
    ByteNeed need{};
    for (unsigned f = 0; f < 256; ++f) {
        unsigned out = kWide, in = kWide;
        for (unsigned k = 0; k < 4; ++k) {
            out += most_out[(f >> (2 * k)) & 3];
            in += most_in[(f >> (2 * k)) & 3];
        }
        need.out[f] = uint16_t(out);
        need.in[f] = uint16_t(in);
    }
    return need;
}
constexpr ByteNeed kByteNeed = byte_need();

#if KOV_VECTOR_PATH

#define KOV_VECTOR_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,bmi,bmi2,popcnt")))

// Where a FILL's 32-byte load comes from: each byte value 32 times.
struct FillPatterns {
    alignas(64) uint8_t value[256][32];
};
constexpr FillPatterns fill_patterns() {
    FillPatterns p{};
    for (unsigned v = 0; v < 256; ++v)
        for (unsigned j = 0; j < 32; ++j) p.value[v][j] = uint8_t(v);
    return p;
}
constexpr FillPatterns kFills = fill_patterns();

// The operands the permutes can reach: eight 64-byte registers, of which the
// second four are loaded only for a group whose operands need them.
constexpr unsigned kSpan = 512;
constexpr unsigned kHalfSpan = kSpan / 2;
// What one move makes: a RUN or a FILL longer than this takes more moves.
constexpr unsigned kMove = 32;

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
    // Past the first move of long RUNs and FILLs first: those bytes read no
    // output, and only their own tokens' first moves, in order, write over
    // them (each move writes at most kMove bytes from its token's start).
    for (uint32_t m = longer; m; m &= m - 1) {
        const unsigned t = unsigned(__builtin_ctz(m)), n = end[t] - to[t];
        const unsigned kind = order >> (2 * t) & 3, step = kind == RUN ? kMove : 0;
        const uint8_t *src = base[kind] + source[t] + step;
        for (unsigned j = kMove; j < n; j += kMove, src += step)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(op + to[t] + j),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src)));
    }
#pragma GCC unroll 32
    for (unsigned t = 0; t < kGroup; ++t) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(base[order >> (2 * t) & 3] + source[t]));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(op + to[t]), v);
    }
    s.op = op + end[kGroup - 1];
    s.ip = ip + span;
    s.i += kGroup;
    return true;
}

KOV_VECTOR_TARGET kov_result vector_groups(State &s, const Progress &progress, bool &declined) {
    while (s.avail - s.i >= kGroup) {
        uint64_t w;
        memcpy(&w, s.flags + (s.i - s.first) / kKindsPerByte, sizeof w);
        if (!fits(s, w)) return KOV_OK;
        if (!report(s, progress)) return KOV_ERR_CANCELLED;
        if (!vector_group(s, w)) {
            declined = true;
            return KOV_OK;
        }
    }
    return KOV_OK;
}

#undef KOV_VECTOR_TARGET

#endif  // KOV_VECTOR_PATH

}  // namespace

bool have_vector_path() {
#if KOV_VECTOR_PATH
    static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                             __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    return have;
#else
    return false;
#endif
}

kov_result decode_groups(State &s, const Progress &progress, bool &declined) {
#if KOV_VECTOR_PATH
    return vector_groups(s, progress, declined);
#else
    (void)s;
    (void)progress;
    declined = true;
    return KOV_OK;
#endif
}

kov_result decode_bytes(State &s, const Progress &progress, uint64_t until, uint64_t groups_at) {
    // Everything read from s is held in locals: stores through op may alias
    // it, and would make the compiler read it again after every token.
    const uint8_t *ip = s.ip;
    uint8_t *op = s.op;
    uint64_t i = s.i;
    const uint8_t *const flags = s.flags;
    const uint64_t first = s.first;
    const uint8_t *const iend = s.iend, *const ostart = s.ostart;
    uint8_t *const oend = s.oend;
    const uint64_t last = i + ((until - i) & ~uint64_t(kKindsPerByte - 1));
    // The first group start where groups may be taken again.
    uint64_t group = groups_at == UINT64_MAX ? UINT64_MAX : (std::max(groups_at, i) + kGroup - 1) & ~(kGroup - 1);
    kov_result status = KOV_OK;
    // Stretches between the points where the loop has more to do than
    // decode: a progress report, a group start, the end.
    while (i < last) {
        s.i = i;
        if (!report(s, progress)) {
            status = KOV_ERR_CANCELLED;
            break;
        }
        if (i == group) {
            if (size_t(op - ostart) >= kHistory) break;
            group += kGroup;
        }
        const uint64_t stop = std::min({last, group, (i | (kProgressStride - 1)) + 1});
        for (; i < stop; i += kKindsPerByte) {
            unsigned k = flags[(i - first) / kKindsPerByte];
            if (size_t(oend - op) < kByteNeed.out[k] || size_t(iend - ip) < kByteNeed.in[k]) goto stop;
            if (k == 0) {  // four singles, common in literal stretches
                memcpy(op, ip, 4);
                op += 4;
                ip += 4;
                continue;
            }
            // Unrolled, and tested in the order of how common the kinds are,
            // so that each token costs one well-predicted branch or two.
#pragma GCC unroll 4
            for (int t = 0; t < 4; ++t, k <<= 2) {
                const unsigned kind = (k >> 6) & 3;
                if (kind == COPY) {
                    const size_t d = copy_distance(ip), n = copy_length(ip);
                    ip += 2;
                    if (n == 0) continue;  // reads nothing, so it cannot reach anywhere
                    if (d == 0 || d > size_t(op - ostart)) {
                        ip -= 2;
                        i += unsigned(t);
                        status = KOV_ERR_COPY_BEFORE_START;
                        goto stop;
                    }
                    if (d >= n) {
                        copy_wide(op, op - d);
                        op += n;
                    } else {  // repeats its own output: byte by byte
                        for (const uint8_t *src = op - d, *end = op + n; op != end;) *op++ = *src++;
                    }
                } else if (kind == RUN) {
                    const size_t n = *ip++;
                    copy_wide(op, ip);  // most runs are short: their first chunk without a test
                    move_wide(op + kWide, ip + kWide, n > kWide ? n - kWide : 0);
                    op += n;
                    ip += n;
                } else if (kind == SINGLE) {
                    *op++ = *ip++;
                } else {
                    fill_wide(op, ip[1], ip[0]);
                    op += ip[0];
                    ip += 2;
                }
            }
        }
    }
stop:
    s.ip = ip;
    s.op = op;
    s.i = i;
    return status;
}

}  // namespace kovlib::decoder
