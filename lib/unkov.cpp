// The decoder, and the header's byte layout.
#include <cstring>

#include "KOVHD.h"
#include "codec.h"

namespace kovlib::format {

static uint32_t get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

KOVHD read_header(const uint8_t *raw) {
    KOVHD h;
    memcpy(h.magic, raw, 4);
    h.flag_bits = get_le32(raw + 4);
    h.data_length = get_le32(raw + 8);
    h.original_length = get_le32(raw + 12);
    return h;
}

void write_header(const KOVHD &h, uint8_t *raw) {
    memcpy(raw, h.magic, 4);
    put_le32(raw + 4, h.flag_bits);
    put_le32(raw + 8, h.data_length);
    put_le32(raw + 12, h.original_length);
}

bool magic_ok(const KOVHD &h) { return memcmp(h.magic, kMagic, 4) == 0; }

}  // namespace kovlib::format

using namespace kovlib;
using namespace kovlib::format;

namespace {

// Tokens between two progress reports: often enough for a bar redrawn ten
// times a second, rare enough that the call never shows in a profile.
constexpr uint64_t kProgressStride = 4096;

// The fast loop moves bytes kWide at a time, so a token may write (and a RUN
// read) up to kWide - 1 bytes past its own end. The most a token makes is
// 1 byte for a SINGLE, 255 for a RUN or FILL, 15 for a COPY; the most it
// takes from the data stream is 1, 256, 2 and 2. While one flag byte's four
// tokens at their most, plus kWide, fit in what is left of the output and of
// the data stream, those tokens and their overruns stay inside the buffers,
// and no end checks are needed. The overrun bytes are never read: every
// later token writes from the current end, and a COPY only reads bytes
// already produced.
constexpr size_t kWide = 16;

struct FastNeed {
    uint16_t out[256];
    uint16_t in[256];
};

constexpr FastNeed fast_need() {
    constexpr uint16_t most_out[4] = {1, kMaxTokenOutput, kMaxTokenOutput, kMaxCopy};
    constexpr uint16_t most_in[4] = {1, kMaxTokenOutput + 1, 2, 2};
    FastNeed need{};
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
constexpr FastNeed kNeed = fast_need();

// Loads all kWide bytes before storing any, so the source may overlap the
// destination: only the first n bytes stored are kept, and those are right
// whenever they were produced before the copy began (distance >= n).
inline void copy_wide(uint8_t *dst, const uint8_t *src) {
    uint8_t chunk[kWide];
    memcpy(chunk, src, kWide);
    memcpy(dst, chunk, kWide);
}

// n bytes from src, n from one byte, kWide at a time: each writes up to
// kWide - 1 bytes past its end (and move_wide reads as far past src + n).
inline void move_wide(uint8_t *dst, const uint8_t *src, size_t n) {
    for (size_t j = 0; j < n; j += kWide) copy_wide(dst + j, src + j);
}
inline void fill_wide(uint8_t *dst, uint8_t v, size_t n) {
    uint8_t pattern[kWide];
    memset(pattern, v, kWide);
    for (size_t j = 0; j < n; j += kWide) copy_wide(dst + j, pattern);
}

// Rejects a damaged container: the one way a check leaves the decoder.
#define KOV_CHECK(cond, status) \
    do {                        \
        if (!(cond)) return (status); \
    } while (0)

// Called at flag-byte boundaries with the tokens decoded so far: false when
// the caller asked to stop.
inline bool report(const Progress &progress, uint64_t i, uint64_t tokens) {
    return i % kProgressStride != 0 || i == 0 || progress.go_on(i, tokens);
}

}  // namespace

kov_result unkov(const KOVHD &header, const uint8_t *flags, const uint8_t *data, uint8_t *out,
                 const Progress &progress) {
    const uint64_t tokens = token_count(header.flag_bits);
    const uint8_t *ip = data;
    const uint8_t *const iend = data + header.data_length;
    uint8_t *op = out;
    uint8_t *const oend = out + header.original_length;

    // Fast loop: whole flag bytes while the worst case of their four tokens fits.
    uint64_t i = 0;
    for (const uint64_t full = tokens & ~uint64_t(3); i < full; i += 4) {
        unsigned f = flags[i / kKindsPerByte];
        if (size_t(oend - op) < kNeed.out[f] || size_t(iend - ip) < kNeed.in[f]) break;
        KOV_CHECK(report(progress, i, tokens), KOV_ERR_CANCELLED);
        if (f == 0) {  // four singles, common in literal stretches
            memcpy(op, ip, 4);
            op += 4;
            ip += 4;
            continue;
        }
        // Unrolled, and tested in the order of how common the kinds are, so
        // that each token costs one well-predicted branch or two.
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k, f <<= 2) {
            const unsigned kind = f >> flag_shift(0) & 3;
            if (kind == COPY) {
                const size_t d = copy_distance(ip), n = copy_length(ip);
                ip += 2;
                if (n == 0) continue;  // reads nothing, so it cannot reach anywhere
                // The one check the fast loop keeps: a copy stays inside the output.
                KOV_CHECK(d != 0 && d <= size_t(op - out), KOV_ERR_COPY_BEFORE_START);
                if (d >= n) {
                    copy_wide(op, op - d);
                    op += n;
                } else {  // repeats its own output: byte by byte
                    for (const uint8_t *src = op - d, *stop = op + n; op != stop;) *op++ = *src++;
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

    // Checked loop: the rest, one token at a time.
    for (; i < tokens;) {
        KOV_CHECK(report(progress, i, tokens), KOV_ERR_CANCELLED);
        unsigned f = flags[i / kKindsPerByte];
        for (unsigned k = 0; k < kKindsPerByte && i < tokens; ++k, ++i, f <<= 2) {
            switch (f >> flag_shift(0) & 3) {
            case SINGLE:
                KOV_CHECK(ip < iend, KOV_ERR_OPERANDS_PAST_END);
                KOV_CHECK(op < oend, KOV_ERR_OUTPUT_OVERFLOW);
                *op++ = *ip++;
                break;
            case RUN: {
                KOV_CHECK(ip < iend, KOV_ERR_OPERANDS_PAST_END);
                const size_t n = *ip++;
                KOV_CHECK(size_t(iend - ip) >= n, KOV_ERR_OPERANDS_PAST_END);
                KOV_CHECK(size_t(oend - op) >= n, KOV_ERR_OUTPUT_OVERFLOW);
                // Wide where the overrun stays inside both buffers.
                if (size_t(iend - ip) >= n + kWide && size_t(oend - op) >= n + kWide) move_wide(op, ip, n);
                else memcpy(op, ip, n);
                op += n;
                ip += n;
                break;
            }
            case FILL: {
                KOV_CHECK(iend - ip >= 2, KOV_ERR_OPERANDS_PAST_END);
                const size_t n = ip[0];
                KOV_CHECK(size_t(oend - op) >= n, KOV_ERR_OUTPUT_OVERFLOW);
                if (size_t(oend - op) >= n + kWide) fill_wide(op, ip[1], n);
                else memset(op, ip[1], n);
                op += n;
                ip += 2;
                break;
            }
            case COPY: {
                KOV_CHECK(iend - ip >= 2, KOV_ERR_OPERANDS_PAST_END);
                const size_t d = copy_distance(ip);
                size_t n = copy_length(ip);
                ip += 2;
                if (n == 0) break;  // reads nothing, so it cannot reach anywhere
                KOV_CHECK(d != 0 && d <= size_t(op - out), KOV_ERR_COPY_BEFORE_START);
                KOV_CHECK(size_t(oend - op) >= n, KOV_ERR_OUTPUT_OVERFLOW);
                if (d >= n && size_t(oend - op) >= kWide) {
                    copy_wide(op, op - d);
                    op += n;
                    break;
                }
                // Byte by byte: a distance below the length repeats the last d bytes.
                for (const uint8_t *src = op - d; n; --n) *op++ = *src++;
                break;
            }
            }
        }
    }
    KOV_CHECK(op == oend, KOV_ERR_OUTPUT_SHORT);
    return KOV_OK;
}
