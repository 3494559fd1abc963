// FlagWriter: the flag stream's writer for every encoder. It packs 2-bit token
// kinds four to a byte, first token in the top bits, into a buffer the
// caller sized for its worst case. Kinds gather in a 64-bit word, a group of
// 32 tokens stored as eight bytes once full: adding a kind is a shift and an
// or, and the store's branch is taken once in 32 tokens, where a store a
// byte costs a branch that mispredicts among the data's.
//
// A writer may start at any token of a stream: a part of a container written
// on its own thread starts at that part's first token. A byte shared with
// the tokens before `first`, or left unfinished at finish(), is then not
// stored but handed back in partial[], for the caller to join with its
// neighbours' bits (the other bits of such a byte are zero). No byte is
// stored but those of the tokens from `first` to the last one added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "KOVHD.h"

class FlagWriter {
public:
    struct Partial {
        uint64_t at;   // the byte's index in the stream
        uint8_t bits;  // this writer's kinds in it
    };

    // Writes token `first` of the stream on; base is the stream's byte 0.
    explicit FlagWriter(uint8_t *base, uint64_t first = 0) : base_(base), first_(first), next_(first) {}

    // Only the low two bits of `kind` count.
    void add_flag(uint8_t kind) {
        group_ |= uint64_t(kind & 3) << (2 * kGroup - 2 - 2 * unsigned(next_ % kGroup));
        if (++next_ % kGroup == 0) store_group();
    }

    // n < kGroup tokens: one of `kind`, then SINGLEs. A SINGLE's kind is
    // zero bits, so n = 0 with a SINGLE adds nothing. Only the group's end,
    // if they reach it, costs a store.
    void add_then_singles(uint8_t kind, unsigned n) {
        static_assert(kovlib::format::SINGLE == 0, "a SINGLE's kind is zero bits");
        group_ |= uint64_t(kind & 3) << (2 * kGroup - 2 - 2 * unsigned(next_ % kGroup));
        const unsigned room = unsigned(kGroup - next_ % kGroup);
        if (n >= room) {
            next_ += room;
            store_group();
            n -= room;
        }
        next_ += n;
    }

    // The first n kinds of the packed stream src: whole groups at a time once
    // this stream is at a group's start.
    void add_packed(const uint8_t *src, uint64_t n) {
        using kovlib::format::kind_at;
        uint64_t i = 0;
        for (; i < n && next_ % kGroup; ++i) add_flag(kind_at(src, i));
        // The group is empty here, so whole groups go straight to the stream.
        const uint64_t whole = (n - i) / kGroup * kGroupBytes;
        uint8_t *d = base_ + next_ / 4;
        const uint8_t *s = src + i / 4;  // src may be null when n is 0
        if (i % 4 == 0) {
            if (whole) memcpy(d, s, size_t(whole));
        } else {  // s[whole] still holds a token before n
            const unsigned shift = unsigned(2 * (i % 4));
            for (uint64_t k = 0; k < whole; ++k) d[k] = uint8_t(s[k] << shift | s[k + 1] >> (8 - shift));
        }
        next_ += 4 * whole;
        for (i += 4 * whole; i < n; ++i) add_flag(kind_at(src, i));
    }

    // Stores the unfinished group's bytes, handing back its unfinished last
    // byte, if any, in partial[].
    void finish() { store_bytes(next_ - next_ % kGroup, next_); }

    // The bits of the kinds added so far.
    uint32_t get_bits() const { return uint32_t(2 * tokens()); }
    uint64_t tokens() const { return next_ - first_; }

    Partial partial[2] = {};
    int partials = 0;

private:
    static constexpr unsigned kGroup = kovlib::format::kGroup;
    static constexpr unsigned kGroupBytes = kovlib::format::kGroupBytes;

    // The byte of the current group that holds token t.
    uint8_t group_byte(uint64_t t) const { return uint8_t(group_ >> (56 - 8 * unsigned(t % kGroup / 4))); }

    // The group just filled, as eight bytes in one store unless it holds
    // tokens before `first` (only a writer's first group may).
    void store_group() {
        const uint64_t start = next_ - kGroup;
        if (start >= first_) {
            uint8_t bytes[kGroupBytes];
            for (unsigned k = 0; k < kGroupBytes; ++k) bytes[k] = uint8_t(group_ >> (56 - 8 * k));
            memcpy(base_ + start / 4, bytes, kGroupBytes);
        } else {
            store_bytes(start, next_);
        }
        group_ = 0;
    }

    // The current group's bytes of tokens [from, to), from at a byte's start:
    // a byte of tokens before `first` only is left alone, one shared with
    // them or unfinished goes to partial[].
    void store_bytes(uint64_t from, uint64_t to) {
        for (uint64_t t = from; t < to; t += 4) {
            if (t + 4 <= first_) continue;
            if (t < first_ || t + 4 > to) partial[partials++] = {t / 4, group_byte(t)};
            else base_[t / 4] = group_byte(t);
        }
    }

    uint8_t *base_;
    uint64_t first_, next_;
    uint64_t group_ = 0;  // kinds of tokens [next_ - next_ % kGroup, next_), the first in the top bits
};
