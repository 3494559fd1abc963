// The decoder on arbitrary bytes.
// - The input's first 12 bytes are the header's three counts (the magic is
//   taken as read). The rest is the flag stream and the data stream.
// - Sizes are checked as the front end checks them. Then every buffer is
//   allocated at its exact size, so AddressSanitizer sees any overrun.
// - The result must match a plain token-at-a-time decoder: the same verdict,
//   and on success the same bytes.
// - Every loop of the decoder must give the same status and bytes: the
//   checked loop alone, the portable and the vector group loops.
// - So must the streaming decoder, given the container in pieces (in order,
//   and where it asks).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "decode.h"

namespace {

// The format's meaning, written as simply as possible.
bool oracle(const KOVHD &h, const uint8_t *flags, const uint8_t *data, std::vector<uint8_t> &out) {
    size_t ip = 0;
    for (uint64_t i = 0; i < kovlib::format::token_count(h.flag_bits); ++i) {
        const unsigned kind = kovlib::format::kind_at(flags, i);
        const size_t need = kind == kovlib::format::SINGLE ? 1 : kind == kovlib::format::RUN ? 1 : 2;
        if (h.data_length - ip < need) return false;
        if (kind == kovlib::format::SINGLE) {
            out.push_back(data[ip++]);
        } else if (kind == kovlib::format::RUN) {
            size_t n = data[ip++];
            if (h.data_length - ip < n) return false;
            out.insert(out.end(), data + ip, data + ip + n);
            ip += n;
        } else if (kind == kovlib::format::FILL) {
            out.insert(out.end(), size_t(data[ip]), data[ip + 1]);
            ip += 2;
        } else {
            const size_t d = kovlib::format::copy_distance(data + ip), n = kovlib::format::copy_length(data + ip);
            ip += 2;
            if (n && (d == 0 || d > out.size())) return false;
            for (size_t k = 0; k < n; ++k) out.push_back(out[out.size() - d]);
        }
        if (out.size() > h.original_length) return false;
    }
    return out.size() == h.original_length;
}

// A buffer of exactly `n` bytes, copied from `src` unless it is null.
std::unique_ptr<uint8_t[]> exact(const uint8_t *src, size_t n) {
    std::unique_ptr<uint8_t[]> p(new uint8_t[n]);
    if (src && n) memcpy(p.get(), src, n);
    return p;
}

// The streaming decoder on `file`, in pieces of `piece` bytes. Each piece is
// in a buffer of its own exact size.
kov_result streamed(const std::vector<uint8_t> &file, size_t piece, bool seek, std::vector<uint8_t> &out) {
    kov_decoder *d = kov_decoder_create(nullptr, nullptr);
    if (!d) abort();
    size_t pos = 0;
    kov_result r = KOV_OK;
    for (size_t calls = 0; r == KOV_OK && !kov_decoder_finished(d); ++calls) {
        if (seek) pos = size_t(std::min<uint64_t>(kov_decoder_next_offset(d), file.size()));
        const size_t n = std::min(piece, file.size() - pos);
        auto bytes = exact(file.data() + pos, n);
        size_t used = 0, made = 0;
        const void *o = nullptr;
        r = kov_decoder_decode(d, pos, bytes.get(), n, &used, &o, &made);
        out.insert(out.end(), static_cast<const uint8_t *>(o), static_cast<const uint8_t *>(o) + made);
        pos += used;
        if (calls > 4 * file.size() + 100) {
            fprintf(stderr, "the streaming decoder makes no progress\n");
            abort();
        }
    }
    kov_decoder_free(d);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t size) {
    if (size < 12) return 0;
    uint8_t raw[16] = {'K', 'O', 'V', 0};
    memcpy(raw + 4, in, 12);
    const KOVHD h = kovlib::format::read_header(raw);
    const uint8_t *body = in + 12;
    const size_t body_size = size - 12;
    const uint64_t nflags = kovlib::format::flag_bytes(h.flag_bits);
    if (nflags + h.data_length > body_size) return 0;  // the front end refuses a short file
    if (h.original_length > kovlib::format::token_count(h.flag_bits) * kovlib::format::kMaxTokenOutput) return 0;
    if (h.original_length > (1u << 22)) return 0;  // keep each run small

    auto flags = exact(body, nflags);
    auto data = exact(body + nflags, h.data_length);
    auto out = exact(nullptr, h.original_length);
    const kov_result status = unkov(h, flags.get(), data.get(), out.get());
    for (kovlib::decoder::Path path : kovlib::decoder::kEveryPath) {
        if (!kovlib::decoder::have_path(path)) continue;
        auto again = exact(nullptr, h.original_length);
        const kov_result s = kovlib::decoder::decode_all(h, flags.get(), data.get(), again.get(), {}, path);
        if (s != status || (s == KOV_OK && h.original_length && memcmp(again.get(), out.get(), h.original_length))) {
            fprintf(stderr, "path %s: status %d or bytes differ from %d\n", kovlib::decoder::path_name(path), int(s),
                    int(status));
            abort();
        }
    }
    // The container as a file, with whatever bytes follow it in the input.
    std::vector<uint8_t> file(raw, raw + 16);
    file.insert(file.end(), body, body + body_size);
    const size_t piece = 1 + (size * 2654435761u >> 8) % 700;
    // The streaming decoder checks the header as kov_read_header() does. A
    // length past what the streams can make is refused before any token.
    const kov_result streamed_status =
        h.original_length > kovlib::format::most_output(h) ? KOV_ERR_LENGTH_IMPOSSIBLE : status;
    for (bool seek : {false, true}) {
        std::vector<uint8_t> got;
        const kov_result s = streamed(file, piece, seek, got);
        if (s != streamed_status || (s == KOV_OK && (got.size() != h.original_length ||
                                                     (h.original_length && memcmp(got.data(), out.get(), h.original_length))))) {
            fprintf(stderr, "streaming decoder (pieces of %zu%s): status %d or bytes differ from %d\n", piece,
                    seek ? ", where asked" : "", int(s), int(streamed_status));
            abort();
        }
    }

    std::vector<uint8_t> expected;
    const bool sound = oracle(h, body, body + nflags, expected);
    if (sound != (status == KOV_OK)) {
        fprintf(stderr, "verdicts differ: decoder %d, oracle %s\n", int(status), sound ? "sound" : "damaged");
        abort();
    }
    if (sound && h.original_length > kovlib::format::most_output(h)) {
        fprintf(stderr, "a sound container past the header's bound\n");
        abort();
    }
    if (sound && (h.original_length && memcmp(out.get(), expected.data(), h.original_length) != 0)) {
        fprintf(stderr, "decoded bytes differ\n");
        abort();
    }
    return 0;
}
