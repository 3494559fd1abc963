// flagMgr: the flag stream's writer for every encoder. It packs 2-bit token
// kinds four to a byte, first token in the top bits, into a buffer the
// caller sized for its worst case, so that adding a kind is a shift and at
// most one store.
//
// A writer may start at any token of a stream: a part of a container written
// on its own thread starts at that part's first token. A byte shared with
// the tokens before `first`, or left unfinished at finish(), is then not
// stored but handed back in partial[], for the caller to join with its
// neighbours' bits (the other bits of such a byte are zero).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "KOVHD.h"

class flagMgr {
public:
    struct Partial {
        uint64_t at;   // the byte's index in the stream
        uint8_t bits;  // this writer's kinds in it
    };

    // Writes token `first` of the stream on; base is the stream's byte 0.
    explicit flagMgr(uint8_t *base, uint64_t first = 0) : base_(base), first_(first), next_(first) {}

    // Only the low two bits of `kind` count.
    void add_flag(uint8_t kind) {
        using kovlib::format::flag_shift;
        bits_ |= uint8_t((kind & 3) << flag_shift(next_));
        if (++next_ % kovlib::format::kKindsPerByte == 0) store(next_ / 4 - 1, next_ - 4 < first_);
    }

    // The first n kinds of the packed stream src: whole bytes at a time once
    // this stream is at a byte's start.
    void add_packed(const uint8_t *src, uint64_t n) {
        using kovlib::format::kind_at;
        uint64_t i = 0;
        for (; i < n && (next_ & 3); ++i) add_flag(kind_at(src, i));
        const uint64_t whole = (n - i) / 4;
        uint8_t *d = base_ + next_ / 4;
        if (i == 0) {
            if (whole) memcpy(d, src, size_t(whole));  // src may be null when n is 0
        } else {  // i is 1..3, the rest of src's first byte onwards
            const unsigned shift = unsigned(2 * i);
            for (uint64_t k = 0; k < whole; ++k) d[k] = uint8_t(src[k] << shift | src[k + 1] >> (8 - shift));
        }
        next_ += 4 * whole;
        for (i += 4 * whole; i < n; ++i) add_flag(kind_at(src, i));
    }

    // Hands back the unfinished last byte, if any, in partial[].
    void finish() {
        if (next_ & 3) store(next_ / 4, true);
    }

    // The bits of the kinds added so far.
    uint32_t get_bits() const { return uint32_t(2 * tokens()); }
    uint64_t tokens() const { return next_ - first_; }

    // A writer from token 0: its packed stream so far, the unfinished byte
    // included (its spare low pairs zero).
    std::vector<uint8_t> get_flag() const {
        std::vector<uint8_t> out(base_, base_ + next_ / 4);
        if (next_ & 3) out.push_back(bits_);
        return out;
    }

    Partial partial[2] = {};
    int partials = 0;

private:
    void store(uint64_t at, bool shared) {
        if (shared) partial[partials++] = {at, bits_};
        else base_[at] = bits_;
        bits_ = 0;
    }

    uint8_t *base_;
    uint64_t first_, next_;
    uint8_t bits_ = 0;
};
