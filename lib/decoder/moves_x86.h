// The moves of a group that an x86 path (avx2.cpp, avx512.cpp) takes, once
// every token's output offset, end and source are known.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "groups.h"

namespace kovlib::decoder {

// What one move makes: a RUN or a FILL longer than this takes more moves.
constexpr unsigned kMove = 32;

// Token t makes op[to[t], end[t]) from base[its kind] + source[t] (base:
// the operands for SINGLEs and RUNs, the FILL patterns, the output for
// COPYs), with one 32-byte move, in order, without a branch on its kind.
// `longer` has bit stride * t set for each token longer than a move: those
// get their further moves first, which read no output, and which only
// their own tokens' first moves, in order, write over (each move writes at
// most kMove bytes from its token's start).
__attribute__((target("avx2"))) inline void move_group(uint8_t *op, const uint8_t *const base[4], uint64_t order,
                                                       const uint16_t *to, const uint16_t *end,
                                                       const int16_t *source, uint64_t longer, unsigned stride) {
    using kovlib::format::RUN;
    for (uint64_t m = longer; m; m &= m - 1) {
        const unsigned t = unsigned(__builtin_ctzll(m)) / stride, n = end[t] - to[t];
        const unsigned kind = order >> (2 * t) & 3, step = kind == RUN ? kMove : 0;
        const uint8_t *src = base[kind] + source[t] + step;
        for (unsigned j = kMove; j < n; j += kMove, src += step)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(op + to[t] + j),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src)));
    }
#pragma GCC unroll 32
    for (unsigned t = 0; t < kovlib::format::kGroup; ++t) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(base[order >> (2 * t) & 3] + source[t]));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(op + to[t]), v);
    }
}

}  // namespace kovlib::decoder
