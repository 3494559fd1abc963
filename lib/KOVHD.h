// The .kov container: its header record, the token alphabet, and the codec's
// internal entry points (include/kov.h is the library's public face). Everything that knows the layout of a container names the
// constants here rather than repeating numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kov.h"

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

// How the codec reports progress, and hears that it is to stop.
struct Progress {
    kov_progress_fn fn = nullptr;
    void *user = nullptr;
    // False when the caller asked to stop.
    bool go_on(uint64_t done, uint64_t total) const { return !fn || fn(done, total, user) == 0; }
};

// Decodes the token streams of a container into `out`.
// `flags` holds flag_bytes(header.flag_bits) bytes, `data` header.data_length
// bytes and `out` room for exactly header.original_length bytes: no spare
// bytes are needed. Whatever the streams hold, nothing outside those buffers
// is read or written; KOV_OK means exactly original_length bytes were made.
// Reports the tokens decoded every few thousand tokens.
kov_result unkov(const KOVHD &header, const uint8_t *flags, const uint8_t *data, uint8_t *out,
                 const Progress &progress = {});

// The encoders. Each writes the container of `length` bytes into
// dst[0, capacity) and stores its size in *size; KOV_ERR_TOO_LARGE as soon as
// the container passes INT32_MAX bytes, KOV_ERR_DST_TOO_SMALL as soon as it
// passes `capacity`. Progress is reported in input bytes.
//
// kov(): the format's own greedy encoder.
kov_result kov(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
               const Progress &progress = {});

// The smallest container the format's common tokens can make (an exact
// optimal parse; see kov.cpp). About fifteen times slower than kov().
kov_result kov_smallest(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
                        const Progress &progress = {});

// kov_smallest() with the parse's costs in 64 bits, as inputs of more than
// 2^28 bytes take them, whatever the length: the same containers. Tests only.
kov_result kov_smallest_wide(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
                             const Progress &progress = {});

// The same greedy encoder driven by the exhaustive seek_symb: the definition the
// fast encoder is checked against. Slow (a few hundred kB/s); tests and the
// benchmark only.
kov_result kov_reference(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
                         const Progress &progress = {});

// The worst case of either encoder for `length` bytes: every byte a SINGLE
// (a quarter flag byte and one operand byte each) or RUNs of them (a count
// byte per 127).
inline uint64_t container_bound(uint64_t length) {
    return kovfmt::kHeaderSize + (length + 3) / 4 + length + length / kovfmt::kMaxCount + 2;
}
