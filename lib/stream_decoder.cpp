// The streaming decoder of kov.h: the decoder's core run over pieces of the
// container, its output made in a window that keeps the last kHistory bytes
// for the copies that reach back into them.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "decode.h"

using namespace kovlib;
using namespace kovlib::format;
using namespace kovlib::decoder;

namespace {

// Output made between two slides of the window: large enough that the
// slide's copy of kHistory bytes costs little, small enough to stay in the
// CPU's second-level cache.
constexpr size_t kBlock = size_t(256) << 10;

// Room below which the window slides before decoding: one group's worst
// case and its margin, so the group loops are not held back at its end.
constexpr size_t kLowRoom = 32 * kMaxTokenOutput + 64;

// Operand bytes of a token cut by the end of a piece, kept until the next
// piece: less than the most one token takes (a RUN's 256), plus as many
// again from the next piece, so the token is whole in here.
constexpr size_t kCarry = 2 * (kMaxTokenOutput + 1);

// The tokens' kinds a reader that can seek gets ahead of the tokens decoded
// before it is sent to the operands again: 16 KiB of the flag stream.
constexpr uint64_t kFlagsAhead = uint64_t(64) << 10;

enum class Phase : uint8_t {
    header,    // before the 16 header bytes are in
    body,      // taking the flag and the operand streams
    closing,   // every token decoded or the damage found: waiting for the container's last byte
    finished,  // whole and sound
    failed,    // `verdict` names why
};

}  // namespace

struct kov_decoder {
    Progress progress;
    Phase phase = Phase::header;
    kov_result verdict = KOV_OK;  // in closing: what the container gets once its length is seen
    uint8_t head[kHeaderSize];
    size_t head_have = 0;
    KOVHD h{};
    uint64_t data_at = 0, size = 0;  // the operand stream's offset; the container's size
    uint64_t seen_end = 0;           // the input holds bytes up to here

    std::vector<uint8_t> flags;  // flag bytes from token `first`
    uint64_t flags_taken = 0;    // bytes of the flag stream received

    uint64_t data_taken = 0;  // bytes of the operand stream received (decoded or carried)
    uint8_t carry[kCarry];
    size_t carry_len = 0;

    std::unique_ptr<uint8_t[]> window;
    size_t window_size = 0;
    size_t op_at = 0;   // where the next output byte goes in the window
    uint64_t made = 0;  // output bytes made
    State st{};

    uint64_t flag_bytes_total() const { return flag_bytes(h.flag_bits); }

    void fail(kov_result r) {
        phase = Phase::failed;
        verdict = r;
    }

    // Every token decoded, or damage found: the verdict waits for the
    // container's last byte, as the one-shot call checks the length first.
    void close(kov_result r) {
        phase = Phase::closing;
        verdict = r;
    }

    void conclude() {
        if (verdict == KOV_OK) phase = Phase::finished;
        else phase = Phase::failed;
    }

    kov_result start_body() {
        kov_header info;
        const kov_result r = kov_read_header(head, kHeaderSize, &info);
        if (r != KOV_OK) return r;
        h = read_header(head);
        size = info.container_size;
        data_at = kHeaderSize + flag_bytes_total();
        window_size = kHistory + size_t(std::min<uint64_t>(h.original_length, kBlock));
        window.reset(new (std::nothrow) uint8_t[window_size]);
        if (!window) return KOV_ERR_NO_MEMORY;
        st.tokens = token_count(h.flag_bits);
        phase = Phase::body;
        if (st.tokens == 0) close(h.original_length == 0 ? KOV_OK : KOV_ERR_OUTPUT_SHORT);
        return KOV_OK;
    }

    // The window's last kHistory bytes moved to its front, once what is
    // behind them has been handed out and the room is low.
    void slide() {
        if (op_at <= kHistory || (op_at < kHistory + kBlock / 2 && window_size - op_at >= kLowRoom)) return;
        memmove(window.get(), window.get() + op_at - kHistory, kHistory);
        op_at = kHistory;
    }

    uint64_t tokens_at_hand() const {
        return std::min(st.tokens, st.first + kKindsPerByte * uint64_t(flags.size()));
    }

    void take_flags(const uint8_t *p, size_t n) {
        // Drops the bytes of the tokens decoded, when they are most of the buffer.
        const size_t done = size_t((st.i - st.first) / kKindsPerByte);
        if (done > flags.size() / 2 && done >= 4096) {
            flags.erase(flags.begin(), flags.begin() + ptrdiff_t(done));
            st.first += kKindsPerByte * uint64_t(done);
        }
        flags.insert(flags.end(), p, p + n);
        flags_taken += n;
    }

    // The core over operand bytes [ip, iend); returns the bytes it took.
    size_t run(const uint8_t *ip, const uint8_t *iend, bool final) {
        st.flags = flags.data();
        st.avail = tokens_at_hand();
        st.ip = ip;
        st.iend = iend;
        st.in_final = final;
        uint8_t *const op = window.get() + op_at;
        const uint64_t left = h.original_length - made;
        const size_t room = window_size - op_at;
        st.op = op;
        st.oend = op + size_t(std::min<uint64_t>(left, room));
        st.out_final = left <= room;
        st.ostart = window.get();
        const kov_result r = decode(st, progress);
        made += uint64_t(st.op - op);
        op_at = size_t(st.op - window.get());
        if (r != KOV_OK) close(r);
        else if (st.wait == Wait::none) close(made == h.original_length ? KOV_OK : KOV_ERR_OUTPUT_SHORT);
        return size_t(st.ip - ip);
    }

    // Decodes from the operand bytes p[0, n), the next of the stream, until
    // they are all taken or the decoder waits for room or for flags.
    // Returns the bytes taken.
    size_t take_data(const uint8_t *p, size_t n) {
        size_t took = 0;
        while (phase == Phase::body) {
            if (carry_len) {
                // A token cut by the last piece: completed from this one.
                const size_t kept = carry_len, a = std::min(n - took, kCarry - carry_len);
                memcpy(carry + carry_len, p + took, a);
                carry_len += a;
                took += a;
                data_taken += a;
                const size_t k = run(carry, carry + carry_len, data_taken == h.data_length);
                if (k >= kept) {  // past the cut: the rest is read from the piece itself
                    const size_t back = carry_len - k;
                    took -= back;
                    data_taken -= back;
                    carry_len = 0;
                    if (st.wait == Wait::input || phase != Phase::body) continue;
                    return took;
                }
                if (st.wait != Wait::input) {
                    // Stopped before the cut: the bytes from this piece go
                    // back to it, so that the caller gives them again and
                    // never ends its input with bytes held here.
                    carry_len -= a;
                    took -= a;
                    data_taken -= a;
                }
                memmove(carry, carry + k, carry_len - k);
                carry_len -= k;
                return took;
            }
            // With the whole stream in, the tokens left are decoded even
            // without new bytes (they wait on room or flags, or are damage).
            if (took == n && data_taken < h.data_length) return took;
            const size_t k = run(p + took, p + n, data_taken + (n - took) == h.data_length);
            took += k;
            data_taken += k;
            if (phase != Phase::body || st.wait != Wait::input) return took;
            // The piece ends inside a token: its bytes wait for the next piece.
            carry_len = n - took;
            memcpy(carry, p + took, carry_len);
            data_taken += carry_len;
            took = n;
        }
        return took;
    }

    uint64_t next_offset() const {
        switch (phase) {
        case Phase::header: return head_have;
        case Phase::body:
            if (flags_taken < flag_bytes_total() && tokens_at_hand() - st.i < kFlagsAhead)
                return kHeaderSize + flags_taken;
            return data_at + data_taken;
        case Phase::closing: return seen_end >= size ? size : size - 1;
        case Phase::finished:
        case Phase::failed: break;
        }
        return phase == Phase::failed && head_have < kHeaderSize ? head_have : size;
    }

    // A piece at `offset` is of use: where the header, the flag stream or
    // the operand stream goes on, or anywhere once only the length is left.
    bool wants(uint64_t offset) const {
        switch (phase) {
        case Phase::header: return offset == head_have;
        case Phase::body:
            return (flags_taken < flag_bytes_total() && offset == kHeaderSize + flags_taken) ||
                   offset == data_at + data_taken;
        case Phase::closing: return true;
        case Phase::finished:
        case Phase::failed: break;
        }
        return false;
    }

    // Takes what it can of the bytes src[0, n) at `offset` (which it wants);
    // returns how many.
    size_t take(uint64_t offset, const uint8_t *src, size_t n) {
        size_t used = 0;
        while (used < n) {
            const uint64_t at = offset + used;
            const size_t left = n - used;
            if (phase == Phase::header) {
                const size_t a = std::min(left, kHeaderSize - head_have);
                memcpy(head + head_have, src + used, a);
                head_have += a;
                used += a;
                if (head_have == kHeaderSize) {
                    const kov_result r = start_body();
                    if (r != KOV_OK) fail(r);
                }
            } else if (phase == Phase::body) {
                if (flags_taken < flag_bytes_total() && at == kHeaderSize + flags_taken) {
                    const size_t a = size_t(std::min<uint64_t>(left, flag_bytes_total() - flags_taken));
                    take_flags(src + used, a);
                    used += a;
                    if (data_taken == h.data_length) run_held();
                } else if (at == data_at + data_taken && data_taken < h.data_length) {
                    const size_t a = size_t(std::min<uint64_t>(left, h.data_length - data_taken));
                    const size_t k = take_data(src + used, a);
                    used += k;
                    if (k < a && phase == Phase::body) break;  // waiting for room or for flags
                } else {
                    break;
                }
            } else if (phase == Phase::closing) {
                // Only the container's length is left to see: its bytes are passed over.
                used += at < size ? size_t(std::min<uint64_t>(left, size - at)) : 0;
                break;
            } else {
                break;
            }
        }
        seen_end = std::max(seen_end, offset + n);
        settle();
        return used;
    }

    // With every operand byte in, decodes what is held (the tokens that
    // waited on room or flags) without a new piece.
    void run_held() {
        if (phase == Phase::body && data_taken == h.data_length) take_data(carry + carry_len, 0);
        settle();
    }

    void settle() {
        if (phase == Phase::closing && seen_end >= size) conclude();
    }
};

extern "C" {

kov_decoder *kov_decoder_create(kov_progress_fn progress, void *user) {
    kov_decoder *d = new (std::nothrow) kov_decoder;
    if (d) d->progress = Progress{progress, user};
    return d;
}

void kov_decoder_free(kov_decoder *decoder) { delete decoder; }

kov_result kov_decoder_decode(kov_decoder *d, uint64_t offset, const void *src, size_t n, size_t *consumed,
                              const void **out, size_t *out_size) {
    if (!d || (!src && n) || !consumed || !out || !out_size) return KOV_ERR_INVALID_ARGUMENT;
    *consumed = 0;
    *out = nullptr;
    *out_size = 0;
    if (d->phase == Phase::failed) return d->verdict;
    if (d->phase == Phase::finished) return KOV_OK;
    if (n && !d->wants(offset)) return KOV_ERR_INVALID_ARGUMENT;
    if (d->window) d->slide();
    const size_t mark = d->op_at;
    try {
        d->run_held();
        if (n == 0) {
            // The input's end: what is held may still make output (then
            // this is called again), else the container was cut short.
            if (d->phase != Phase::finished && d->phase != Phase::failed && d->op_at == mark)
                d->fail(d->phase == Phase::header ? KOV_ERR_NOT_A_CONTAINER : KOV_ERR_TRUNCATED);
        } else if (d->phase != Phase::finished && d->phase != Phase::failed) {
            *consumed = d->take(offset, static_cast<const uint8_t *>(src), n);
        }
    } catch (const std::bad_alloc &) {
        d->fail(KOV_ERR_NO_MEMORY);
        return d->verdict;
    }
    if (d->window) {
        *out = d->window.get() + mark;
        *out_size = d->op_at - mark;
    }
    return d->phase == Phase::failed ? d->verdict : KOV_OK;
}

uint64_t kov_decoder_next_offset(const kov_decoder *d) { return d ? d->next_offset() : 0; }

int kov_decoder_finished(const kov_decoder *d) { return d && d->phase == Phase::finished; }

}  // extern "C"
