// What every encoder writes with:
// - the operand stream's writer;
// - each token as its flag and operand bytes;
// - where a container goes, with the one function that checks its size and
//   writes its header.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "KOVHD.h"
#include "kov.h"

namespace kovlib {

// The operand stream's writer: a cursor into a buffer that the caller sized
// for its worst case. So appending a byte is a store. `end`, where the
// caller gives it, is the buffer's end. Writes in whole pieces that may
// pass the bytes written (greedy::flush_pending) stay before it.
struct OperandWriter {
    uint8_t *p;
    uint8_t *end = nullptr;
    void put(uint8_t b) { *p++ = b; }
    // Two bytes in one store. A byte stored through p may alias the cursor
    // itself, which a second put() would load again.
    void put(uint8_t b0, uint8_t b1) {
        const uint8_t two[2] = {b0, b1};
        memcpy(p, two, 2);
        p += 2;
    }
    void put(const uint8_t *src, size_t n) {
        memcpy(p, src, n);
        p += n;
    }
    // A RUN's n <= kMaxCount literals, in pieces of 16, 8 or 4 bytes. The
    // pieces overlap at the end rather than pass it. At these sizes a call to
    // memcpy costs more than the copy. Nothing outside [src, src + n) is
    // read.
    void put_literals(const uint8_t *src, unsigned n) {
        if (n >= 16) {
            for (unsigned i = 0; i + 16 < n; i += 16) memcpy(p + i, src + i, 16);
            memcpy(p + n - 16, src + n - 16, 16);
        } else if (n >= 8) {
            memcpy(p, src, 8);
            memcpy(p + n - 8, src + n - 8, 8);
        } else if (n >= 4) {
            memcpy(p, src, 4);
            memcpy(p + n - 4, src + n - 4, 4);
        } else {
            for (unsigned i = 0; i < n; ++i) p[i] = src[i];
        }
        p += n;
    }
};

// The operand stream as a byte string that grows by appending. The
// reference encoder uses it; it sizes nothing ahead.
struct ByteString {
    std::vector<uint8_t> bytes;
    void put(uint8_t b) { bytes.push_back(b); }
    void put(uint8_t b0, uint8_t b1) { bytes.insert(bytes.end(), {b0, b1}); }
    void put_literals(const uint8_t *src, unsigned n) { bytes.insert(bytes.end(), src, src + n); }
};

// The tokens, each as its kind (to a FlagWriter or a flagMgr) and its
// operand bytes (to an OperandWriter or a ByteString).
template <class Flags, class Ops>
inline void put_single(Flags &flags, Ops &ops, uint8_t literal) {
    flags.add_flag(format::SINGLE);
    ops.put(literal);
}
template <class Flags, class Ops>
inline void put_run(Flags &flags, Ops &ops, const uint8_t *literals, unsigned count) {
    flags.add_flag(format::RUN);
    ops.put(uint8_t(count));
    ops.put_literals(literals, count);
}
template <class Flags, class Ops>
inline void put_fill(Flags &flags, Ops &ops, unsigned count, uint8_t value) {
    flags.add_flag(format::FILL);
    ops.put(uint8_t(count), value);
}
template <class Flags, class Ops>
inline void put_copy(Flags &flags, Ops &ops, uint16_t match_word) {
    flags.add_flag(format::COPY);
    const format::CopyOperands c =
        format::copy_operands(format::match_length(match_word), format::match_distance(match_word));
    ops.put(c.b0, c.b1);
}

// Where a container goes, and the checks on its growing size.
struct Destination {
    uint8_t *buf;
    size_t capacity;
    size_t *size;

    // KOV_OK while a container of `bytes` still fits both the format's limit
    // and the buffer.
    kov_result fits(uint64_t bytes) const {
        if (bytes > uint64_t(INT32_MAX)) return KOV_ERR_TOO_LARGE;
        if (bytes > capacity) return KOV_ERR_DST_TOO_SMALL;
        return KOV_OK;
    }
};

// Where a container's streams go in its destination, and its size.
struct ContainerLayout {
    uint8_t *flags, *operands;
    size_t size;
};

// The container of `tokens` tokens and `operand_bytes` operand bytes that
// decodes to `length` bytes. If the whole of it fits dst, this writes its
// header and tells where its streams go; else it says why not. Nothing is
// claimed in *dst.size: the caller does so when the streams are written.
inline kov_result start_container(uint64_t tokens, uint64_t operand_bytes, int32_t length, const Destination &dst,
                                  ContainerLayout *layout) {
    const uint64_t flag_bytes = (tokens + format::kKindsPerByte - 1) / format::kKindsPerByte;
    const uint64_t total = format::kHeaderSize + flag_bytes + operand_bytes;
    const kov_result r = dst.fits(total);
    if (r != KOV_OK) return r;
    // Every token an encoder writes makes a byte or more. So 2 * tokens <=
    // 2 * length fits 32 bits. The container's size bounds the rest.
    KOVHD h;
    memcpy(h.magic, format::kMagic, sizeof h.magic);
    h.flag_bits = uint32_t(2 * tokens);
    h.data_length = uint32_t(operand_bytes);
    h.original_length = uint32_t(length);
    format::write_header(h, dst.buf);
    layout->flags = dst.buf + format::kHeaderSize;
    layout->operands = layout->flags + flag_bytes;
    layout->size = size_t(total);
    return KOV_OK;
}

}  // namespace kovlib
