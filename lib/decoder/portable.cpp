// The simple loop, the portable path: flag byte by flag byte under each
// byte's own bound, on any CPU. It takes what the group loops do not, and
// the whole stream where no group loop runs.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "decode.h"

using namespace kovlib::format;

namespace kovlib::decoder {

namespace {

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

}  // namespace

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
    uint64_t group = groups_at == UINT64_MAX ? UINT64_MAX : (std::max(groups_at, i) + kGroup - 1) & ~uint64_t(kGroup - 1);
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
