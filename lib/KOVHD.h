// The .kov container's facts:
// - the header record;
// - the token alphabet;
// - the limits;
// - the layout of the flag stream, a COPY's operands and a match word.
// Everything that knows a container's layout names these. It never repeats
// their numbers or shifts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

// The 16-byte header at the front of every container. All counts are 32-bit
// little-endian on disk. read_header/write_header convert, so the record is
// used the same way on any host.
struct KOVHD {
    char magic[4];             // "KOV" and a zero byte
    uint32_t flag_bits;        // two bits per token
    uint32_t data_length;      // bytes in the operand stream
    uint32_t original_length;  // bytes the tokens decode to
};
static_assert(sizeof(KOVHD) == 16, "KOVHD must be the 16 bytes of the on-disk header");

namespace kovlib::format {

constexpr size_t kHeaderSize = sizeof(KOVHD);
constexpr char kMagic[4] = {'K', 'O', 'V', '\0'};

// Token kinds; the values are the 2-bit codes of the flag stream.
enum Token : uint8_t {
    SINGLE = 0,  // 1 operand byte: the literal
    RUN = 1,     // count n, then n literal bytes
    FILL = 2,    // count n, then the byte to repeat n times
    COPY = 3,    // two bytes: see copy_operands
};

constexpr unsigned kWindow = 2048;     // farthest distance a COPY may reach
constexpr unsigned kMaxCopy = 15;      // a COPY's length fits one nibble
constexpr unsigned kMaxCount = 127;    // longest RUN or FILL the encoder writes
constexpr unsigned kMinCopy = 5;       // shorter matches cost more than literals
constexpr unsigned kMinFill = 3;       // a FILL needs three equal bytes
constexpr unsigned kMaxLiterals = 4;   // up to this many pending bytes become SINGLEs
constexpr unsigned kMaxTokenOutput = 255;  // a count byte bounds what one token makes

// The flag stream: four kinds a byte, the first token in the top two bits.
constexpr unsigned kKindsPerByte = 4;
constexpr unsigned flag_shift(uint64_t token) { return 6 - 2 * unsigned(token % kKindsPerByte); }
inline uint8_t kind_at(const uint8_t *flags, uint64_t token) {
    return uint8_t(flags[token / kKindsPerByte] >> flag_shift(token) & 3);
}

// A group: the kinds of 32 tokens, one 64-bit word of the flag stream. The
// decoder's group loops and the fast flag writer work a group at a time.
constexpr unsigned kGroup = 32;
constexpr unsigned kGroupBytes = kGroup / kKindsPerByte;

inline uint64_t flag_bytes(uint32_t flag_bits) { return (uint64_t(flag_bits) + 7) / 8; }
inline uint64_t token_count(uint32_t flag_bits) { return flag_bits / 2; }
inline uint64_t container_size(const KOVHD &h) {
    return kHeaderSize + flag_bytes(h.flag_bits) + h.data_length;
}

// A COPY's two operand bytes:
// - byte 0: the distance's high eight bits;
// - byte 1: the distance's low four bits, above the length.
// The distance field has twelve bits, so a damaged container may name up to
// 4095.
struct CopyOperands {
    uint8_t b0, b1;
};
constexpr CopyOperands copy_operands(unsigned length, unsigned distance) {
    return {uint8_t(distance >> 4), uint8_t((distance & 0x0F) << 4 | length)};
}
inline size_t copy_distance(const uint8_t *operands) { return size_t(operands[0]) << 4 | operands[1] >> 4; }
inline size_t copy_length(const uint8_t *operands) { return operands[1] & 0x0F; }

// The match finders' answer: a COPY's two fields in 16 bits. The length is
// in the top four, the distance in the low twelve. 0 means no match.
constexpr uint16_t match_word(unsigned length, unsigned distance) {
    return uint16_t(length << 12 | (distance & 0x0FFF));
}
constexpr unsigned match_length(uint16_t word) { return word >> 12; }
constexpr unsigned match_distance(uint16_t word) { return word & 0x0FFF; }
static_assert(match_length(match_word(kMaxCopy, kWindow)) == kMaxCopy &&
                  match_distance(match_word(kMaxCopy, kWindow)) == kWindow,
              "the match word holds the longest copy from the window's far end");

// The most bytes the tokens of a container with this header can make, from
// the counts alone.
// - Every token takes at least one operand byte.
// - A token that takes one makes at most one byte (a SINGLE, or an empty
//   RUN).
// - A token that takes two or more makes at most kMaxTokenOutput (a FILL).
// With T tokens and D operand bytes, at most D - T tokens take more than
// one. So the bound is T + (kMaxTokenOutput - 1) * min(T, D - T). That many
// FILLs of 255, and SINGLEs for the other tokens, reach it exactly. Where
// D < T no container decodes at all. Then T is returned, which leaves the
// decoder to name what is missing.
inline uint64_t most_output(const KOVHD &h) {
    const uint64_t tokens = token_count(h.flag_bits), operands = h.data_length;
    const uint64_t wide = operands > tokens ? std::min(tokens, operands - tokens) : 0;
    return tokens + (kMaxTokenOutput - 1) * wide;
}

// Reads the header from 16 raw bytes / writes it as 16 raw bytes.
KOVHD read_header(const uint8_t *raw);
void write_header(const KOVHD &h, uint8_t *raw);
bool magic_ok(const KOVHD &h);

// The worst case of either encoder for `length` bytes: every byte a SINGLE
// (a quarter flag byte and one operand byte each), or RUNs of them (a count
// byte per 127).
inline uint64_t container_bound(uint64_t length) {
    return kHeaderSize + (length + 3) / 4 + length + length / kMaxCount + 2;
}

}  // namespace kovlib::format
