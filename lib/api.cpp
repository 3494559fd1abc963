// The public C interface (include/kov.h) over the codec's internal entry points.
#include <climits>
#include <new>

#include "KOVHD.h"
#include "codec.h"
#include "threads.h"

using namespace kovlib;
using namespace kovlib::format;

namespace {

// Runs `work`, turning a failed allocation inside it into a status: the C
// interface lets no exception out.
template <class Work>
kov_result guarded(Work work) {
    try {
        return work();
    } catch (const std::bad_alloc &) {
        return KOV_ERR_NO_MEMORY;
    }
}

}  // namespace

extern "C" {

const char *kov_result_message(kov_result result) {
    switch (result) {
    case KOV_OK: return "no error";
    case KOV_ERR_NOT_A_CONTAINER: return "not a .kov container";
    case KOV_ERR_TRUNCATED: return "the container is shorter than its header says";
    case KOV_ERR_LENGTH_IMPOSSIBLE: return "the original length is more than its tokens can make";
    case KOV_ERR_OPERANDS_PAST_END: return "a token's operands run past the data stream";
    case KOV_ERR_COPY_BEFORE_START: return "a copy reaches before the start of the output";
    case KOV_ERR_OUTPUT_OVERFLOW: return "the tokens make more than the original length";
    case KOV_ERR_OUTPUT_SHORT: return "the tokens make less than the original length";
    case KOV_ERR_TOO_LARGE: return "the input or its container is larger than 2147483647 bytes";
    case KOV_ERR_DST_TOO_SMALL: return "the destination buffer is too small";
    case KOV_ERR_NO_MEMORY: return "not enough memory";
    case KOV_ERR_CANCELLED: return "cancelled";
    case KOV_ERR_INVALID_ARGUMENT: return "a null pointer where bytes are needed";
    }
    return "unknown status";
}

const char *kov_version_string(void) { return KOV_VERSION_STRING; }

unsigned kov_version_number(void) {
    return KOV_VERSION_MAJOR * 10000 + KOV_VERSION_MINOR * 100 + KOV_VERSION_PATCH;
}

size_t kov_compress_bound(size_t n) {
    if (n > KOV_MAX_INPUT) return 0;
    return size_t(container_bound(n));
}

kov_result kov_compress(const void *src, size_t n, void *dst, size_t capacity, size_t *written,
                        const kov_compress_options *options) {
    if ((!src && n) || !dst || !written) return KOV_ERR_INVALID_ARGUMENT;
    if (n > KOV_MAX_INPUT) return KOV_ERR_TOO_LARGE;
    const kov_compress_options defaults = {0, 0, nullptr, nullptr};
    const kov_compress_options &o = options ? *options : defaults;
    const Progress progress{o.progress, o.user};
    const uint8_t *in = static_cast<const uint8_t *>(src);
    uint8_t *out = static_cast<uint8_t *>(dst);
    return guarded([&] {
        if (o.smallest) return smallest::encode(in, int32_t(n), out, capacity, written, progress);
        // One thread below a chunk of input, where threads would cost more
        // than they save, and where the chunks' parses never meet.
        const unsigned threads = o.threads ? o.threads : threads::usable_cpus();
        const size_t chunk = parallel::chunk_size(n, threads);
        if (threads > 1 && n >= parallel::kChunk && parallel::parses_meet(in, int32_t(n), chunk))
            return parallel::encode(in, int32_t(n), out, capacity, written, threads, chunk, progress);
        return kov(in, int32_t(n), out, capacity, written, progress);
    });
}

kov_result kov_read_header(const void *src, size_t n, kov_header *header) {
    if (!src || !header) return KOV_ERR_INVALID_ARGUMENT;
    if (n < kHeaderSize) return KOV_ERR_NOT_A_CONTAINER;
    const KOVHD h = read_header(static_cast<const uint8_t *>(src));
    if (!magic_ok(h)) return KOV_ERR_NOT_A_CONTAINER;
    if (h.original_length > token_count(h.flag_bits) * kMaxTokenOutput) return KOV_ERR_LENGTH_IMPOSSIBLE;
    *header = {h.flag_bits, h.data_length, h.original_length, container_size(h)};
    return KOV_OK;
}

kov_result kov_decompress(const void *src, size_t n, void *dst, size_t capacity, size_t *written,
                          kov_progress_fn progress, void *user) {
    if (!src || !written) return KOV_ERR_INVALID_ARGUMENT;
    kov_header info;
    const kov_result r = kov_read_header(src, n, &info);
    if (r != KOV_OK) return r;
    if (n < info.container_size) return KOV_ERR_TRUNCATED;
    if (capacity < info.original_length) return KOV_ERR_DST_TOO_SMALL;
    if (!dst && info.original_length) return KOV_ERR_INVALID_ARGUMENT;
    const uint8_t *in = static_cast<const uint8_t *>(src);
    const KOVHD h = read_header(in);
    const uint8_t *flags = in + kHeaderSize;
    const kov_result d = unkov(h, flags, flags + flag_bytes(h.flag_bits), static_cast<uint8_t *>(dst),
                               Progress{progress, user});
    if (d == KOV_OK) *written = h.original_length;
    return d;
}

}  // extern "C"
