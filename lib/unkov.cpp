// The decoder, and the header's byte layout.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "decode.h"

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
using namespace kovlib::decoder;

namespace {

// Rejects a damaged container where the limit it passes is final, and
// otherwise stops before the token to wait for more: the one way a check
// leaves the checked loop.
#define KOV_CHECK(cond, final, status_, wait_) \
    do {                                       \
        if (!(cond)) {                         \
            if (final) status = (status_);     \
            else s.wait = (wait_);             \
            goto stop;                         \
        }                                      \
    } while (0)

// The checked loop, one token at a time up to token `until`, every check in
// the order the statuses name: operands, then a copy's reach, then room.
// Wider moves only where their overrun stays inside both buffers.
kov_result checked(State &s, const Progress &progress, uint64_t until) {
    // Everything read from s is held in locals: stores through op may alias it.
    const uint8_t *ip = s.ip;
    uint8_t *op = s.op;
    uint64_t i = s.i;
    const uint8_t *const iend = s.iend, *const ostart = s.ostart, *const flags = s.flags;
    uint8_t *const oend = s.oend;
    const uint64_t first = s.first;
    const bool in_final = s.in_final, out_final = s.out_final;
    kov_result status = KOV_OK;
    s.wait = Wait::none;
    // The flag byte of token i, shifted so that its kind is in bits 7-6.
    unsigned f = unsigned(flags[(i - first) / kKindsPerByte]) << (6 - flag_shift(i));
    while (i < until) {
        if (i % kKindsPerByte == 0) {
            s.i = i;
            if (!report(s, progress)) {
                status = KOV_ERR_CANCELLED;
                goto stop;
            }
            f = flags[(i - first) / kKindsPerByte];
        }
        switch ((f >> 6) & 3) {
        case SINGLE:
            KOV_CHECK(ip < iend, in_final, KOV_ERR_OPERANDS_PAST_END, Wait::input);
            KOV_CHECK(op < oend, out_final, KOV_ERR_OUTPUT_OVERFLOW, Wait::room);
            *op++ = *ip++;
            break;
        case RUN: {
            KOV_CHECK(ip < iend, in_final, KOV_ERR_OPERANDS_PAST_END, Wait::input);
            const size_t n = ip[0];
            KOV_CHECK(size_t(iend - ip) - 1 >= n, in_final, KOV_ERR_OPERANDS_PAST_END, Wait::input);
            KOV_CHECK(size_t(oend - op) >= n, out_final, KOV_ERR_OUTPUT_OVERFLOW, Wait::room);
            ++ip;
            if (size_t(iend - ip) >= n + kWide && size_t(oend - op) >= n + kWide) move_wide(op, ip, n);
            else memcpy(op, ip, n);
            op += n;
            ip += n;
            break;
        }
        case FILL: {
            KOV_CHECK(iend - ip >= 2, in_final, KOV_ERR_OPERANDS_PAST_END, Wait::input);
            const size_t n = ip[0];
            KOV_CHECK(size_t(oend - op) >= n, out_final, KOV_ERR_OUTPUT_OVERFLOW, Wait::room);
            if (size_t(oend - op) >= n + kWide) fill_wide(op, ip[1], n);
            else memset(op, ip[1], n);
            op += n;
            ip += 2;
            break;
        }
        case COPY: {
            KOV_CHECK(iend - ip >= 2, in_final, KOV_ERR_OPERANDS_PAST_END, Wait::input);
            const size_t d = copy_distance(ip);
            size_t n = copy_length(ip);
            if (n) {  // a copy of nothing reads nothing, so it cannot reach anywhere
                KOV_CHECK(d != 0 && d <= size_t(op - ostart), true, KOV_ERR_COPY_BEFORE_START, Wait::none);
                KOV_CHECK(size_t(oend - op) >= n, out_final, KOV_ERR_OUTPUT_OVERFLOW, Wait::room);
                if (d >= n && size_t(oend - op) >= kWide) {
                    copy_wide(op, op - d);
                    op += n;
                } else {  // byte by byte: a distance below the length repeats the last d bytes
                    for (const uint8_t *src = op - d; n; --n) *op++ = *src++;
                }
            }
            ip += 2;
            break;
        }
        }
        f <<= 2;
        ++i;
    }
stop:
    s.ip = ip;
    s.op = op;
    s.i = i;
    return status;
}

#undef KOV_CHECK

}  // namespace

namespace kovlib::decoder {

kov_result decode(State &s, const Progress &progress, Path path) {
    // A group needs kHistory bytes made before it and room after them: where
    // the output cannot hold both, the simple loop never stops to try one.
    const GroupLoop groups = size_t(s.oend - s.ostart) > kHistory ? group_loop(path) : nullptr;
    // Where the vector path turns groups down one after another (noise, long
    // literal runs) it is tried again after 1, 2, 4, ... up to 64 groups, so
    // that such data costs next to nothing more than the simple loop.
    uint64_t retry = 0;
    uint64_t wait_groups = 1;
    for (;;) {
        s.wait = Wait::none;
        if (s.i == s.tokens) return KOV_OK;
        if (s.i == s.avail) {
            s.wait = Wait::flags;
            return KOV_OK;
        }
        if (groups && s.i % kGroup == 0 && s.i >= retry && s.avail - s.i >= kGroup &&
            size_t(s.op - s.ostart) >= kHistory) {
            const uint64_t from = s.i;
            bool declined = false;
            const kov_result r = groups(s, progress, declined);
            if (r != KOV_OK) return r;
            if (declined) {
                if (s.i != from) wait_groups = 1;
                retry = s.i + kGroup * wait_groups;
                wait_groups = std::min<uint64_t>(2 * wait_groups, 64);
            } else if (s.i != from) {
                continue;
            }
        }
        // Where no group is taken: flag byte by flag byte while each one's
        // bound holds (up to a group's start where groups can be tried
        // again), then checked up to the next group's start.
        uint64_t stretch = 1;  // groups' worth of tokens for the checked loop
        if (path != Path::checked && s.i % kKindsPerByte == 0) {
            const uint64_t from = s.i;
            const kov_result r = decode_bytes(s, progress, s.avail, groups ? std::max(retry, from + 1) : UINT64_MAX);
            if (r != KOV_OK) return r;
            if (s.i == s.avail || (s.i != from && s.i % kGroup == 0)) continue;
            // Near an end a byte's bound rarely holds again soon: the checked
            // loop takes a longer stretch before it is tried again.
            if (s.i == from) stretch = 8;
        }
        const kov_result r = checked(s, progress, std::min((s.i / kGroup + stretch) * kGroup, s.avail));
        if (r != KOV_OK || s.wait != Wait::none) return r;
    }
}

}  // namespace kovlib::decoder

kov_result kovlib::decoder::decode_all(const KOVHD &header, const uint8_t *flags, const uint8_t *data, uint8_t *out,
                              const Progress &progress, Path path) {
    State s{};
    s.flags = flags;
    s.avail = s.tokens = token_count(header.flag_bits);
    s.ip = data;
    s.iend = data + header.data_length;
    s.in_final = true;
    s.op = out;
    s.oend = out + header.original_length;
    s.out_final = true;
    s.ostart = out;
    const kov_result r = decode(s, progress, path);
    if (r != KOV_OK) return r;
    return s.op == s.oend ? KOV_OK : KOV_ERR_OUTPUT_SHORT;
}

kov_result unkov(const KOVHD &header, const uint8_t *flags, const uint8_t *data, uint8_t *out,
                 const Progress &progress) {
    return decode_all(header, flags, data, out, progress, Path::best);
}
