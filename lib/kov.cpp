// The encoders. greedy::encode(), and kov() over it: the format's own, one
// greedy pass preferring a FILL, then a COPY of five or more bytes, else
// setting the byte aside as a pending literal; greedy::reference(): the same
// pass over the exhaustive seek_symb.
// smallest::encode(): the smallest container, by an optimal parse.
#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "KOVHD.h"
#include "codec.h"
#include "container_writer.h"
#include "flagMgr.h"
#include "flag_writer.h"
#include "greedy.h"
#include "match_finder.h"

using namespace kovlib;
using namespace kovlib::format;
using namespace kovlib::greedy;

namespace {

constexpr unsigned kProgressStride = 4096;  // positions between progress reports
constexpr int32_t kCheckStride = 32 << 10;  // input bytes between the greedy pass's checks

// A container's two streams while its tokens are written, in room for the
// worst case of `tokens` tokens and `operand_bytes` operand bytes: in the
// destination itself where it holds the header and both (a destination of
// the bound does), the flags in their place and the operands after the
// flags' worst case until assemble() moves them down; else in buffers of
// their own. Large fresh buffers cost the kernel's zeroing of every page
// they take; small ones come warm from the allocator and are faster than
// the destination (by 1-2% on inputs of a few KiB), so they stay below
// kInPlaceFrom tokens.
struct Streams {
    static constexpr size_t kInPlaceFrom = 64 << 10;

    Streams(size_t tokens, size_t operand_bytes, const Destination *dst = nullptr) : flags(nullptr), ops{nullptr} {
        const size_t flag_room = (tokens + kKindsPerByte - 1) / kKindsPerByte;
        if (dst && tokens >= kInPlaceFrom && dst->capacity >= kHeaderSize + flag_room &&
            dst->capacity - kHeaderSize - flag_room >= operand_bytes) {
            flag_start = dst->buf + kHeaderSize;
            op_start = flag_start + flag_room;
        } else {
            flag_buf.reset(new uint8_t[flag_room]);
            op_buf.reset(new uint8_t[operand_bytes]);
            flag_start = flag_buf.get();
            op_start = op_buf.get();
        }
        flags = FlagWriter(flag_start);
        ops.p = op_start;
    }

    size_t operand_bytes() const { return size_t(ops.p - op_start); }

    // The container's size so far: header, flag bytes and operand bytes.
    uint64_t size_so_far() const {
        return kHeaderSize + flag_bytes(flags.get_bits()) + operand_bytes();
    }

    // Joins the header, the flag stream and the operand stream in the
    // destination; the last use of the streams.
    kov_result assemble(int32_t length, const Destination &dst) {
        ContainerLayout out;
        const kov_result r = start_container(flags.tokens(), operand_bytes(), length, dst, &out);
        if (r != KOV_OK) return r;
        // A writer from token 0 hands back its unfinished last byte alone.
        flags.finish();
        if (flags.partials) flag_start[flags.partial[0].at] = flags.partial[0].bits;
        if (flag_buf) memcpy(out.flags, flag_start, size_t(out.operands - out.flags));
        if (operand_bytes()) memmove(out.operands, op_start, operand_bytes());
        *dst.size = out.size;
        return KOV_OK;
    }

    std::unique_ptr<uint8_t[]> flag_buf, op_buf;  // unless in the destination
    uint8_t *flag_start, *op_start;
    FlagWriter flags;
    OperandWriter ops;
};

// The greedy pass over the whole input. The sink turns its decisions into
// tokens, kCheckStride bytes at a time (sink.run(pos, end, finder): where
// greedy_run stopped); between them it is asked whether to go on
// (sink.check(pos): KOV_OK or why to stop).
template <class Finder, class Sink>
kov_result greedy_pass(const uint8_t *data, int32_t length, Sink &sink) {
    Finder finder(data, length);
    int32_t pos = 0;
    while (pos < length) {
        if (pos) {
            const kov_result r = sink.check(pos);
            if (r != KOV_OK) return r;
        }
        pos = sink.run(pos, length - pos > kCheckStride ? pos + kCheckStride : length, finder);
    }
    return KOV_OK;
}

// The greedy pass's decisions as tokens, kinds to Flags and operands to
// Ops: greedy_run's sink.
template <class Flags, class Ops>
struct TokenSink {
    const uint8_t *data;
    Flags flags;
    Ops ops;
    pending queue;
    void literals(int32_t pos, int32_t n) {
        if (queue.count == 0) queue.start = data + pos;
        queue.count += uint32_t(n);
    }
    void fill(int32_t pos, unsigned n) {
        flush();
        put_fill(flags, ops, n, data[pos]);
    }
    void copy(int32_t, uint16_t word) {
        flush();
        put_copy(flags, ops, word);
    }
    // Writes the pending literals, if any, before the next token.
    void flush() {
        if (queue.count) save_hangup(queue, &flags, ops);
    }
};

// Writes the greedy pass's decisions as the container's tokens.
class ContainerSink {
public:
    // Pending literals take one operand byte each, plus a count byte per RUN:
    // at most ceil(q / 127) for q of them, where the FILL or COPY that ends
    // them saves at least one byte; so all operands fit in length + length /
    // 127 + 1 bytes. A destination without a buffer is made by finish_new().
    ContainerSink(const uint8_t *data, int32_t length, const Destination &dst, const Progress &progress)
        : data_(data), length_(length), dst_(dst), progress_(progress),
          streams_(size_t(length), size_t(length) + size_t(length) / kMaxCount + 2, dst.buf ? &dst_ : nullptr) {}
    template <class Finder>
    int32_t run(int32_t pos, int32_t end, Finder &finder) {
        // The writer is copied into this frame for the stretch, out of reach
        // of the stores of operand bytes: the compiler keeps it in
        // registers instead of loading it again after every byte.
        Tokens tokens{data_, streams_.flags, streams_.ops, queue_};
        pos = greedy_run(data_, length_, pos, end, finder, tokens);
        keep(tokens);
        return pos;
    }
    kov_result check(int32_t pos) const {
        if (!progress_.go_on(uint64_t(pos), uint64_t(length_))) return KOV_ERR_CANCELLED;
        return dst_.fits(streams_.size_so_far());
    }
    kov_result finish() {
        flush();
        return streams_.assemble(length_, dst_);
    }
    // finish() into a buffer of the container's size, made with new[]: *out
    // owns it on KOV_OK.
    kov_result finish_new(uint8_t **out) {
        flush();
        const uint64_t size = streams_.size_so_far();
        kov_result r = dst_.fits(size);
        if (r != KOV_OK) return r;
        std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size_t(size)]);
        if (!buf) return KOV_ERR_NO_MEMORY;
        dst_.buf = buf.get();
        dst_.capacity = size_t(size);
        r = streams_.assemble(length_, dst_);
        if (r == KOV_OK) *out = buf.release();
        return r;
    }

private:
    using Tokens = TokenSink<FlagWriter, OperandWriter>;
    void flush() {
        Tokens tokens{data_, streams_.flags, streams_.ops, queue_};
        tokens.flush();
        keep(tokens);
    }
    void keep(const Tokens &tokens) {
        streams_.flags = tokens.flags;
        streams_.ops = tokens.ops;
        queue_ = tokens.queue;
    }

    const uint8_t *data_;
    int32_t length_;
    Destination dst_;
    Progress progress_;
    Streams streams_;
    pending queue_;
};

// The format's own encoder as it is defined: the greedy pass over seek_symb,
// its kinds in a flagMgr and its operands in a growing byte string, joined
// in the destination once the pass is done.
class ReferenceSink {
public:
    ReferenceSink(const uint8_t *data, int32_t length, const Destination &dst, const Progress &progress)
        : length_(length), dst_(dst), progress_(progress), tokens_{data, {}, {}, {}} {}
    template <class Finder>
    int32_t run(int32_t pos, int32_t end, Finder &finder) {
        return greedy_run(tokens_.data, length_, pos, end, finder, tokens_);
    }
    kov_result check(int32_t pos) const {
        if (!progress_.go_on(uint64_t(pos), uint64_t(length_))) return KOV_ERR_CANCELLED;
        // The completed flag bytes and the operands: no more than the container holds.
        return dst_.fits(kHeaderSize + tokens_.flags.bytes.size() + tokens_.ops.bytes.size());
    }
    kov_result finish() {
        tokens_.flush();
        const uint32_t flag_bits = tokens_.flags.get_bits();
        const std::vector<uint8_t> flags = tokens_.flags.get_flag();
        const std::vector<uint8_t> &data_stream = tokens_.ops.bytes;
        ContainerLayout out;
        const kov_result r = start_container(flag_bits / 2, data_stream.size(), length_, dst_, &out);
        if (r != KOV_OK) return r;
        if (!flags.empty()) memcpy(out.flags, flags.data(), flags.size());
        if (!data_stream.empty()) memcpy(out.operands, data_stream.data(), data_stream.size());
        *dst_.size = out.size;
        return KOV_OK;
    }

private:
    int32_t length_;
    Destination dst_;
    Progress progress_;
    TokenSink<flagMgr, ByteString> tokens_;
};

template <class Finder, class Sink>
kov_result greedy_encode(const uint8_t *data, int32_t length, const Destination &dst, const Progress &progress) {
    Sink sink(data, length, dst, progress);
    const kov_result r = greedy_pass<Finder>(data, length, sink);
    return r != KOV_OK ? r : sink.finish();
}

// Inputs whose -b costs fit 32 bits: at most 5 x 2^28 + 9 < 2^31.
constexpr int32_t kNarrowCosts = int32_t(1) << 28;

// The smallest container, by an exact optimal parse.
//
// cost(p) is the least cost of writing the first p input bytes as tokens,
// in quarter bytes: each token costs 1 (its two flag bits), each operand
// byte 4. A parse of T tokens and D operand bytes then costs 4(D + T/4),
// while its container holds D + ceil(T/4) bytes after the header. The parse
// of least cost V/4 is also the smallest container: any parse's container
// is at least its own D + T/4 >= V/4, and this one's is below V/4 + 1, and
// both are whole bytes.
//
// Tokens, limited to what every decoder of the format reads:
//   SINGLE                                  5
//   RUN of c = 1..127 literals              1 + 4(1 + c)
//   FILL of c = 2..127 equal bytes          9
//   COPY of L = 2..15 from d back, L <= d <= min(p, 2048), never
//        overlapping its own source         9
// A RUN or FILL ending at q starts anywhere in a window of earlier
// positions at a cost linear in (RUN) or independent of (FILL) its length,
// so a sliding-window minimum over the window's start points finds the best
// in O(1) per position. A COPY from p may have any length up to the longest
// match there, all taken from that match's nearest source; the finder's
// walk is bounded, so the greedy encoder's own copies (found exactly) are
// added as candidates too. The greedy parse is therefore one of the paths
// considered, and the result is never larger than its container.
//
// Costs are counted in Cost: a quarter-byte cost is at most 5 per input byte
// (SINGLEs), plus 4 per byte in the run window's key, so 32 bits hold them
// for inputs up to kNarrowCosts bytes and larger inputs take 64.
template <class Cost>
class SmallestParse {
public:
    SmallestParse(const uint8_t *data, int32_t length)
        : data_(data), n_(length), cost_(size_t(length) + 1, kUnreached), step_(size_t(length) + 1, 0) {}

    kov_result run(const Destination &dst, const Progress &progress) {
        struct CopyList {  // the greedy pass's copies, in position order
            std::vector<std::pair<int32_t, uint16_t>> copies;
            const Progress &progress;
            int32_t length;
            void literals(int32_t, int32_t) {}
            void fill(int32_t, unsigned) {}
            void copy(int32_t pos, uint16_t word) { copies.push_back({pos, word}); }
            // The pass is short beside the parse that follows, which reports
            // the bytes done: this one only asks whether to go on, so the
            // count never goes back.
            kov_result check(int32_t) const {
                return progress.go_on(0, uint64_t(length)) ? KOV_OK : KOV_ERR_CANCELLED;
            }
            int32_t run(int32_t pos, int32_t end, GreedyFinder &finder) {
                return greedy_run(data, length, pos, end, finder, *this);
            }
            const uint8_t *data;
        } greedy{{}, progress, n_, data_};
        const kov_result r = greedy_pass<GreedyFinder>(data_, n_, greedy);
        if (r != KOV_OK) return r;
        auto next_greedy = greedy.copies.begin();

        cost_[0] = 0;
        match::HashChainFinder<3> finder(data_, n_, kMaxChain);
        // The two latest starts of each byte pair, in as many buckets as the
        // input can fill (a bucket may mix pairs: each start is checked).
        size_t buckets = 256;
        while (buckets < 65536 && buckets < size_t(n_)) buckets *= 2;
        pair_mask_ = buckets - 1;
        std::vector<int32_t> last(2 * buckets, -int32_t(kWindow) - 1);
        int32_t fill_start = 0;  // where the stretch of equal bytes ending before q began
        for (int32_t q = 0; q <= n_; ++q) {
            if (q % int32_t(kProgressStride) == 0 && q) {
                if (!progress.go_on(uint64_t(q), uint64_t(n_))) return KOV_ERR_CANCELLED;
                const kov_result room = dst.fits(least_size(q - 1));
                if (room != KOV_OK) return room;
            }
            if (q >= 2 && data_[q - 1] != data_[q - 2]) fill_start = q - 1;
            if (q > 0) settle(q, fill_start);
            if (q + 1 < n_) push_copies(q, finder.find(q), last);
            if (next_greedy != greedy.copies.end() && next_greedy->first == q) relax_copies(q, next_greedy++->second);
        }
        return emit(dst);
    }

private:
    // Only ever the initial value a reached cost is compared against.
    static constexpr Cost kUnreached = std::numeric_limits<Cost>::max();
    // Candidates visited per position: enough for nearly every longest
    // match, and a bound on inputs (long stretches of a few byte values)
    // whose chains would otherwise cover the whole window at every position.
    static constexpr unsigned kMaxChain = 24;
    static constexpr Cost kToken = 1, kByte = 4;  // quarter bytes
    enum : uint32_t { kLenShift = 2, kDistShift = 10 };

    static uint32_t pack(unsigned kind, unsigned len, unsigned dist) {
        return kind | len << kLenShift | dist << kDistShift;
    }

    // The least container any parse of the whole input can make, from the
    // settled cost of q (settle(q) has run): every parse has a token
    // boundary b at most kMaxCount bytes before q, and q is reached from b
    // by SINGLEs, so cost(b) >= cost(q) - 5 (q - b); and the container
    // holds at least cost(b) / 4 bytes after its header.
    uint64_t least_size(int32_t q) const {
        const Cost slack = (kToken + kByte) * Cost(kMaxCount);
        const Cost c = cost_[size_t(q)];
        return kHeaderSize + uint64_t(c > slack ? c - slack : 0) / 4;
    }

    void relax(int32_t q, Cost value, uint32_t step) {
        if (value < cost_[size_t(q)]) {
            cost_[size_t(q)] = value;
            step_[size_t(q)] = step;
        }
    }

    // Sliding-window minimum of a key over start points: the candidates kept
    // in increasing order of key, oldest first.
    struct Window {
        struct Entry {
            Cost key;
            int32_t start;
        };
        Entry ring[256];  // a window spans at most kMaxCount start points
        size_t head = 0, tail = 0;
        void push(int32_t start, Cost key) {
            while (tail != head && ring[(tail - 1) & 255].key >= key) --tail;
            ring[tail++ & 255] = {key, start};
        }
        void drop_before(int32_t left) {
            while (head != tail && ring[head & 255].start < left) ++head;
        }
        bool empty() const { return head == tail; }
        const Entry &front() const { return ring[head & 255]; }
    };

    // Every way of reaching q from an earlier, settled position.
    void settle(int32_t q, int32_t fill_start) {
        const Cost before = cost_[size_t(q) - 1];
        relax(q, before + kToken + kByte, pack(SINGLE, 1, 0));
        runs_.push(q - 1, before - kByte * (q - 1));
        runs_.drop_before(q - int32_t(kMaxCount));
        const auto &run = runs_.front();
        relax(q, run.key + kByte * q + kToken + kByte, pack(RUN, unsigned(q - run.start), 0));
        if (q >= 2) fills_.push(q - 2, cost_[size_t(q) - 2]);
        fills_.drop_before(std::max(q - int32_t(kMaxCount), fill_start));
        if (!fills_.empty()) {
            const auto &fill = fills_.front();
            relax(q, fill.key + kToken + 2 * kByte, pack(FILL, unsigned(q - fill.start), 0));
        }
    }

    // Copies from p: every length up to the longest match, from its source;
    // without a match of 3, a pair of bytes seen at a usable distance.
    void push_copies(int32_t p, uint16_t word, std::vector<int32_t> &last) {
        unsigned longest = match_length(word), dist = match_distance(word);
        const size_t pair = ((size_t(data_[p]) | size_t(data_[p + 1]) << 8) * 40503u >> 4) & pair_mask_;
        if (longest == 0) {
            for (int k = 0; k < 2; ++k) {
                const int32_t cand = last[2 * pair + size_t(k)];
                const int32_t d = p - cand;
                if (d >= 2 && d <= int32_t(kWindow) && data_[cand] == data_[p] && data_[cand + 1] == data_[p + 1]) {
                    longest = 2;
                    dist = unsigned(d);
                    break;
                }
            }
        }
        last[2 * pair + 1] = last[2 * pair];
        last[2 * pair] = p;
        relax_copies(p, match_word(longest, dist));
    }

    // Copies from p of every length from 2 up to the match word's, from its source.
    void relax_copies(int32_t p, uint16_t word) {
        const unsigned longest = match_length(word), dist = match_distance(word);
        const Cost value = cost_[size_t(p)] + kToken + 2 * kByte;
        for (unsigned len = 2; len <= longest; ++len) relax(p + int32_t(len), value, pack(COPY, len, dist));
    }

    kov_result emit(const Destination &dst) {
        std::vector<uint32_t> steps;
        for (int32_t q = n_; q > 0; q -= int32_t((steps.back() >> kLenShift) & 0xFF)) steps.push_back(step_[size_t(q)]);
        Streams streams(steps.size(), 2 * size_t(n_) + 2);  // no token takes over 2 operand bytes per input byte
        FlagWriter &flags = streams.flags;
        OperandWriter &ops = streams.ops;
        int32_t pos = 0;
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
            const unsigned kind = *it & 3, len = (*it >> kLenShift) & 0xFF, dist = *it >> kDistShift;
            switch (kind) {
            case SINGLE: put_single(flags, ops, data_[pos]); break;
            case RUN: put_run(flags, ops, data_ + pos, len); break;
            case FILL: put_fill(flags, ops, len, data_[pos]); break;
            case COPY: put_copy(flags, ops, match_word(len, dist)); break;
            }
            pos += int32_t(len);
        }
        return streams.assemble(n_, dst);
    }

    const uint8_t *data_;
    int32_t n_;
    std::vector<Cost> cost_;
    std::vector<uint32_t> step_;
    size_t pair_mask_ = 0;
    Window runs_, fills_;
};

}  // namespace

int32_t kov(const uint8_t *data, int32_t length, uint8_t **out) {
    *out = nullptr;
    if (length < 0 || (!data && length)) return -int32_t(KOV_ERR_INVALID_ARGUMENT);
    try {
        size_t size = 0;
        ContainerSink sink(data, length, {nullptr, SIZE_MAX, &size}, {});
        kov_result r = greedy_pass<GreedyFinder>(data, length, sink);
        if (r == KOV_OK) r = sink.finish_new(out);
        return r == KOV_OK ? int32_t(size) : -int32_t(r);
    } catch (const std::bad_alloc &) {
        return -int32_t(KOV_ERR_NO_MEMORY);
    }
}

namespace kovlib {

kov_result greedy::encode(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
                          const Progress &progress) {
    return greedy_encode<GreedyFinder, ContainerSink>(data, length, {dst, capacity, size}, progress);
}

kov_result greedy::reference(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
                             const Progress &progress) {
    return greedy_encode<match::ExhaustiveFinder, ReferenceSink>(data, length, {dst, capacity, size}, progress);
}

kov_result smallest::encode(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
                            const Progress &progress) {
    const Destination out{dst, capacity, size};
    if (length <= kNarrowCosts) return SmallestParse<int32_t>(data, length).run(out, progress);
    return SmallestParse<int64_t>(data, length).run(out, progress);
}

kov_result smallest::encode_wide(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
                                 const Progress &progress) {
    return SmallestParse<int64_t>(data, length).run({dst, capacity, size}, progress);
}

}  // namespace kovlib
