// The codec's internal entry points, beneath the C interface of kov.h: the
// decoder, the encoders, and what the C interface asks before it picks one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KOVHD.h"
#include "kov.h"

namespace kovlib {

// How the codec reports progress, and hears that it is to stop.
struct Progress {
    kov_progress_fn fn = nullptr;
    void *user = nullptr;
    // False when the caller asked to stop.
    bool go_on(uint64_t done, uint64_t total) const { return !fn || fn(done, total, user) == 0; }
};

}  // namespace kovlib

// Decodes the token streams of a container into `out`.
// `flags` holds flag_bytes(header.flag_bits) bytes, `data` header.data_length
// bytes and `out` room for exactly header.original_length bytes: no spare
// bytes are needed. Whatever the streams hold, nothing outside those buffers
// is read or written; KOV_OK means exactly original_length bytes were made.
// Reports the tokens decoded every few thousand tokens.
kov_result unkov(const KOVHD &header, const uint8_t *flags, const uint8_t *data, uint8_t *out,
                 const kovlib::Progress &progress = {});

// kov(): the format's own encoder behind its classic entry. Makes the
// container of `length` bytes in a buffer of its size, made with new[] and
// stored in *out (the caller frees it with delete[]); returns its size.
// On failure *out is null and the result is minus a kov_result:
// KOV_ERR_INVALID_ARGUMENT for a negative length or null data,
// KOV_ERR_TOO_LARGE for a container past INT32_MAX bytes, KOV_ERR_NO_MEMORY.
// It runs kovlib::greedy::encode()'s pass (the same container), the streams
// in buffers of their own until the container's size is known.
int32_t kov(const uint8_t *data, int32_t length, uint8_t **out);

namespace kovlib {

// The encoders beneath it. Each writes the container of `length` bytes into
// dst[0, capacity) and stores its size in *size; KOV_ERR_TOO_LARGE as soon as
// the container passes INT32_MAX bytes, KOV_ERR_DST_TOO_SMALL as soon as it
// passes `capacity`. Progress is reported in input bytes. kov_compress()
// calls greedy::encode(), parallel::encode() or smallest::encode().

namespace greedy {
// kov()'s container in the caller's buffer: the fast entry.
kov_result encode(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
                  const Progress &progress = {});

// The same pass over the exhaustive seek_symb, writing with flagMgr: the
// definition the fast encoder is checked against. Slow (a few hundred kB/s);
// tests and the benchmark only.
kov_result reference(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
                     const Progress &progress = {});
}  // namespace greedy

namespace smallest {
// The smallest container the format's common tokens can make (an exact
// optimal parse; see smallest.cpp), on up to `threads` threads (at least
// 1): the parse on the calling thread, the candidates it reads found ahead
// of it on the others. The same container for any thread count. Progress
// is reported from the calling thread.
kov_result encode(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
                  unsigned threads, const Progress &progress = {});

// The positions encode() finds candidates for as one block.
constexpr int32_t kBlock = 1 << 16;

// encode() with candidates found in blocks of `block` positions (at least
// 1), and the parse's costs in 64 bits if `wide`, as inputs of more than
// 2^28 bytes take them whatever the length: the same containers. Tests only.
kov_result encode_tuned(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
                        unsigned threads, int32_t block, bool wide);
}  // namespace smallest

namespace parallel {
// Writes exactly kov()'s container, with the same contract, the input cut
// into chunks of `chunk_size` bytes (at least 1) parsed on up to `threads`
// threads (at least 1): the container is the same for every thread count
// and chunk size. Progress is reported from the calling thread; a full
// destination is found once the parse is done, before anything is written.
kov_result encode(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
                  unsigned threads, size_t chunk_size, const Progress &progress = {});

// The chunk size kov_compress() gives encode(): at most kChunk bytes,
// several chunks a thread, in a whole number of rounds over the threads.
// Inputs shorter than kChunk stay on greedy::encode().
constexpr size_t kChunk = size_t(1) << 20;
size_t chunk_size(size_t length, unsigned threads);

// Whether the parallel encoder pays: the parses from the entries of chunks
// of chunk_size bytes at a few places spread over the input meet. Where
// they never meet (periodic data, runs of equal bytes) a chunk gives up and
// waits to be parsed from its entry, and with so little to share the
// threads cost the single-threaded encoder's speed; greedy::encode() is
// then used.
bool parses_meet(const uint8_t *data, int32_t length, size_t chunk_size);
}  // namespace parallel

}  // namespace kovlib
