// The .kov container: its header record, the token alphabet, and the codec's
// two entry points. Everything that knows the layout of a container names the
// constants here rather than repeating numbers.
#pragma once

#include <cstddef>
#include <cstdint>

// The 16-byte header at the front of every container. All counts are 32-bit
// little-endian on disk; read_header/write_header convert, so the record can
// be used the same way on any host.
struct KOVHD {
    char magic[4];             // "KOV" and a zero byte
    uint32_t flag_bits;        // two bits per token
    uint32_t data_length;      // bytes in the operand stream
    uint32_t original_length;  // bytes the tokens decode to
};
static_assert(sizeof(KOVHD) == 16, "KOVHD must be the 16 bytes of the on-disk header");

namespace kovfmt {

constexpr size_t kHeaderSize = sizeof(KOVHD);
constexpr char kMagic[4] = {'K', 'O', 'V', '\0'};

// Token kinds; the values are the 2-bit codes of the flag stream.
enum Token : uint8_t {
    SINGLE = 0,  // 1 operand byte: the literal
    RUN = 1,     // count n, then n literal bytes
    FILL = 2,    // count n, then the byte to repeat n times
    COPY = 3,    // b0 b1: distance = b0 << 4 | b1 >> 4, length = b1 & 15
};

constexpr unsigned kWindow = 2048;     // farthest distance a COPY may reach
constexpr unsigned kMaxCopy = 15;      // a COPY's length fits one nibble
constexpr unsigned kMaxCount = 127;    // longest RUN or FILL the encoder writes
constexpr unsigned kMinCopy = 5;       // shorter matches cost more than literals
constexpr unsigned kMinFill = 3;       // a FILL needs three equal bytes
constexpr unsigned kMaxLiterals = 4;   // up to this many pending bytes become SINGLEs
constexpr unsigned kMaxTokenOutput = 255;  // a count byte bounds what one token makes

inline uint64_t flag_bytes(uint32_t flag_bits) { return (uint64_t(flag_bits) + 7) / 8; }
inline uint64_t token_count(uint32_t flag_bits) { return flag_bits / 2; }
inline uint64_t container_size(const KOVHD &h) {
    return kHeaderSize + flag_bytes(h.flag_bits) + h.data_length;
}

// Reads the header from 16 raw bytes / writes it as 16 raw bytes.
KOVHD read_header(const uint8_t *raw);
void write_header(const KOVHD &h, uint8_t *raw);
bool magic_ok(const KOVHD &h);

}  // namespace kovfmt

// What the decoder found. Every damaged container maps to exactly one value;
// the front end turns it into a message and an exit status.
enum class kov_status {
    ok,
    operands_past_end,  // a token's operands run past the data stream
    copy_before_start,  // a COPY reaches before the first output byte
    output_overflow,    // the tokens make more than original_length bytes
    output_short,       // the tokens end before original_length bytes are made
};

// Decodes the token streams of a container into `out`.
// `flags` holds flag_bytes(header.flag_bits) bytes, `data` header.data_length
// bytes and `out` room for exactly header.original_length bytes: no spare
// bytes are needed. Whatever the streams hold, nothing outside those buffers
// is read or written; ok means exactly original_length bytes were produced.
// Draws the progress bar and the closing "Done!" line on standard output.
kov_status unkov(const KOVHD &header, const uint8_t *flags, const uint8_t *data, uint8_t *out);

// Compresses `length` bytes into a newly allocated container (new[]), stored in
// *out; returns its size, or -1 (and no buffer) when the container would not
// fit a 32-bit signed size. Prints its start line and progress lines.
int32_t kov(const uint8_t *data, int32_t length, uint8_t **out);

// The smallest container the format's common tokens can make (an exact
// optimal parse; see kov.cpp). Same contract as kov(); about ten times slower.
int32_t kov_smallest(const uint8_t *data, int32_t length, uint8_t **out);

// The same greedy encoder driven by the exhaustive seek_symb: the definition the
// fast encoder is checked against. Slow (a few hundred kB/s); tests and the
// benchmark only.
int32_t kov_reference(const uint8_t *data, int32_t length, uint8_t **out);
