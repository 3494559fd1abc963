// Shared by the unit tests: a container built token by token, and the codec
// driven on byte vectors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "KOVHD.h"
#include "codec.h"
#include "datagen.h"

namespace format = kovlib::format;

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A container assembled field by field, for hand-made (and damaged) inputs.
struct ContainerBuilder {
    std::vector<uint8_t> kinds;
    Bytes data;

    ContainerBuilder &single(uint8_t b) { return token(format::SINGLE, {b}); }
    ContainerBuilder &run(const Bytes &literal) {
        Bytes ops{uint8_t(literal.size())};
        ops.insert(ops.end(), literal.begin(), literal.end());
        return token(format::RUN, ops);
    }
    ContainerBuilder &fill(uint8_t count, uint8_t value) { return token(format::FILL, {count, value}); }
    ContainerBuilder &copy(unsigned distance, unsigned length) {
        const format::CopyOperands c = format::copy_operands(length, distance);
        return token(format::COPY, {c.b0, c.b1});
    }
    ContainerBuilder &token(uint8_t kind, const Bytes &ops) {
        kinds.push_back(kind);
        data.insert(data.end(), ops.begin(), ops.end());
        return *this;
    }

    KOVHD header(uint32_t original_length) const {
        return KOVHD{{'K', 'O', 'V', 0}, uint32_t(2 * kinds.size()), uint32_t(data.size()), original_length};
    }
    Bytes flags() const {
        Bytes f((kinds.size() + 3) / 4, 0);
        for (size_t i = 0; i < kinds.size(); ++i) f[i / 4] |= uint8_t(kinds[i] << format::flag_shift(i));
        return f;
    }
    Bytes file(uint32_t original_length) const {
        Bytes out(format::kHeaderSize);
        format::write_header(header(original_length), out.data());
        Bytes f = flags();
        out.insert(out.end(), f.begin(), f.end());
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
};

// `n` bytes of `v` from `at`; a slice past the end is a failure of the
// test, and gives what there is.
inline Bytes slice(const Bytes &v, size_t at, size_t n) {
    if (at > v.size() || n > v.size() - at) {
        ADD_FAILURE() << "a slice of " << n << " bytes from " << at << " of " << v.size();
        at = std::min(at, v.size());
        n = v.size() - at;
    }
    return Bytes(v.begin() + long(at), v.begin() + long(at + n));
}

struct Decoded {
    kov_result status;
    Bytes out;
};

// Decodes a whole container file held in memory; the caller has checked its
// size against the header, as the front end does. Each buffer is allocated at
// its exact size.
inline Decoded decode_file(const Bytes &file) {
    KOVHD h = format::read_header(file.data());
    if (file.size() < format::container_size(h)) std::abort();  // the caller's check, not the decoder's
    const size_t flags_at = format::kHeaderSize;
    const size_t data_at = flags_at + format::flag_bytes(h.flag_bits);
    Bytes flag_buf = slice(file, flags_at, data_at - flags_at);
    Bytes data = slice(file, data_at, h.data_length);
    Decoded d{KOV_OK, Bytes(h.original_length)};
    d.status = unkov(h, flag_buf.data(), data.data(), d.out.data());
    return d;
}

using Encoder = kov_result (*)(const uint8_t *, int32_t, uint8_t *, size_t, size_t *, const kovlib::Progress &);

// The container `encoder` makes of `in`, in a buffer of the worst case.
inline Bytes encode_with(Encoder encoder, const Bytes &in) {
    Bytes c(format::container_bound(in.size()));
    size_t n = 0;
    if (encoder(in.data(), int32_t(in.size()), c.data(), c.size(), &n, {}) != KOV_OK) std::abort();
    c.resize(n);
    return c;
}

// smallest::encode() on the calling thread, as an Encoder.
inline kov_result smallest_encode(const uint8_t *data, int32_t n, uint8_t *dst, size_t capacity, size_t *size,
                                  const kovlib::Progress &progress) {
    return kovlib::smallest::encode(data, n, dst, capacity, size, 1, progress);
}

// smallest::encode_tuned()'s container of `in`.
inline Bytes smallest_tuned(const Bytes &in, unsigned threads, int32_t block, bool wide) {
    Bytes c(format::container_bound(in.size()));
    size_t n = 0;
    if (kovlib::smallest::encode_tuned(in.data(), int32_t(in.size()), c.data(), c.size(), &n, threads, block, wide) !=
        KOV_OK)
        std::abort();
    c.resize(n);
    return c;
}

inline Bytes compress(const Bytes &in, bool reference = false) {
    return encode_with(reference ? kovlib::greedy::reference : kovlib::greedy::encode, in);
}

// The first n bytes of a generated image (its header and palette, then
// rows of 128 pixels).
inline Bytes image_bytes(size_t n, uint32_t seed) {
    Bytes b = datagen::image(128, n / 128 + 1, seed);
    b.resize(n);
    return b;
}

// `in` with `edits` bytes replaced, inserted or removed at random places.
inline Bytes edited(Bytes in, unsigned edits, unsigned seed) {
    std::mt19937 rng(seed);
    for (unsigned k = 0; k < edits && !in.empty(); ++k) {
        const size_t at = rng() % in.size();
        switch (rng() % 3) {
        case 0: in[at] = uint8_t(rng()); break;
        case 1: in.insert(in.begin() + long(at), uint8_t(rng())); break;
        default: in.erase(in.begin() + long(at)); break;
        }
    }
    return in;
}
