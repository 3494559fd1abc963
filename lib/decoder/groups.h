// What every group loop shares: a group's kinds in token order, and its
// bound. A group is 32 tokens, one 64-bit word of the flag stream.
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
#pragma once

#include <cstdint>
#include <cstring>

#include "decode.h"

namespace kovlib::decoder {

// What a group may write past its last byte and read past its last operand:
// the group loops' 32-byte moves (the simple loop's are shorter).
constexpr size_t kMargin = 32;

// The 32 kinds of the flag word `w` (the group's 8 flag bytes, first byte
// lowest): each byte holds its four kinds first-most-significant, so the
// pairs are reversed within each byte to put token t at bits 2t and 2t + 1.
inline uint64_t tokens_in_order(uint64_t w) {
    w = (w >> 4 & 0x0F0F0F0F0F0F0F0Full) | (w & 0x0F0F0F0F0F0F0F0Full) << 4;
    return (w >> 2 & 0x3333333333333333ull) | (w & 0x3333333333333333ull) << 2;
}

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
inline constexpr FillPatterns kFills = fill_patterns();

inline uint32_t popcount(uint64_t x) { return uint32_t(__builtin_popcountll(x)); }

// The group's worst case fits what is at hand, with the margin.
inline bool fits(const State &s, uint64_t w) {
    using namespace kovlib::format;
    const uint64_t lo = w & 0x5555555555555555ull, hi = w >> 1 & 0x5555555555555555ull;
    const uint64_t copies = popcount(lo & hi), runs = popcount(lo) - copies, fills = popcount(hi) - copies;
    const uint64_t singles = kGroup - runs - fills - copies;
    const uint64_t out = singles + kMaxTokenOutput * (runs + fills) + kMaxCopy * copies + kMargin;
    const uint64_t in = singles + (kMaxTokenOutput + 1) * runs + 2 * (fills + copies) + kMargin;
    return size_t(s.oend - s.op) >= out && size_t(s.iend - s.ip) >= in;
}

// Defines `name`, a path's GroupLoop (decode.h) over its group function
// (bool group(State &, uint64_t flag_word): the group at s.i taken, or false
// with nothing done), compiled for the path's target so that the group
// function inlines into it: whole groups while each one's bound holds.
#define KOV_GROUP_LOOP(name, target, group)                                         \
    target kov_result name(State &s, const Progress &progress, bool &declined) {   \
        while (s.avail - s.i >= kovlib::format::kGroup) {                           \
            uint64_t w;                                                             \
            memcpy(&w, s.flags + (s.i - s.first) / kovlib::format::kKindsPerByte, sizeof w); \
            if (!fits(s, w)) return KOV_OK;                                         \
            if (!report(s, progress)) return KOV_ERR_CANCELLED;                     \
            if (!group(s, w)) {                                                     \
                declined = true;                                                    \
                return KOV_OK;                                                      \
            }                                                                       \
        }                                                                           \
        return KOV_OK;                                                              \
    }

}  // namespace kovlib::decoder
