// The encoders. greedy::encode(), and kov() over it: the format's own, one
// greedy pass preferring a FILL, then a COPY of five or more bytes, else
// setting the byte aside as a pending literal; greedy::reference(): the same
// pass over the exhaustive seek_symb.
#include <cstdint>
#include <cstring>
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

constexpr int32_t kCheckStride = 32 << 10;  // input bytes between the greedy pass's checks

// A container's two streams while its tokens are written, in room for the
// worst case of `tokens` tokens and `operand_bytes` operand bytes: in the
// destination itself where it holds the header and both (a destination of
// the bound does), the flags in their place and the operands after the
// flags' worst case until assemble() moves them down; else in buffers of
// their own. Large fresh buffers cost the kernel's zeroing of every page
// they take; small ones come warm from the allocator and are faster than
// the destination (on inputs of a few KiB), so they stay below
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
        ops.end = op_start + operand_bytes;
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
    const uint8_t *data, *data_end;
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
    void flush() { flush_pending(queue, flags, ops, data_end); }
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
          streams_(size_t(length), size_t(length) + size_t(length) / kMaxCount + 2, dst.buf ? &dst_ : nullptr),
          queue_{data, 0} {}
    template <class Finder>
    int32_t run(int32_t pos, int32_t end, Finder &finder) {
        // The writer is copied into this frame for the stretch, out of reach
        // of the stores of operand bytes: the compiler keeps it in
        // registers instead of loading it again after every byte.
        Tokens tokens{data_, data_ + length_, streams_.flags, streams_.ops, queue_};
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
        Tokens tokens{data_, data_ + length_, streams_.flags, streams_.ops, queue_};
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
        : length_(length), dst_(dst), progress_(progress), tokens_{data, data + length, {}, {}, {data, 0}} {}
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

}  // namespace kovlib
