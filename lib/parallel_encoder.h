// The greedy encoder on several threads (parallel_encoder.cpp), internal to
// the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KOVHD.h"

// Writes exactly kov()'s container, with the same contract, the input cut
// into chunks of `chunk_size` bytes (at least 1) parsed on up to `threads`
// threads (at least 1): the container is the same for every thread count
// and chunk size. Progress is reported from the calling thread; a full
// destination is found once the parse is done, before anything is written.
kov_result kov_parallel(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
                        unsigned threads, size_t chunk_size, const Progress &progress = {});

// The chunk size kov_compress() gives kov_parallel(): at most kParallelChunk
// bytes, several chunks a thread, in a whole number of rounds over the
// threads. Inputs shorter than kParallelChunk stay on kov().
constexpr size_t kParallelChunk = size_t(1) << 20;
size_t parallel_chunk_size(size_t length, unsigned threads);

// Whether the parallel encoder pays: the parses from the entries of chunks
// of chunk_size bytes at a few places spread over the input meet. Where
// they never meet (periodic data, runs of equal bytes) a chunk gives up and
// waits to be parsed from its entry, and with so little to share the
// threads cost the single-threaded encoder's speed; kov() is then used.
bool parses_meet(const uint8_t *data, int32_t length, size_t chunk_size);

// The CPUs this process may run on.
unsigned usable_cpus();
