// The public C interface (include/kov.h) over the codec's internal entry points.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "KOVHD.h"
#include "codec.h"
#include "threads.h"

using namespace kovlib;
using namespace kovlib::format;

namespace {

// Runs `work` and turns a failed allocation inside it into a status. The C
// interface lets no exception out.
template <class Work>
kov_result guarded(Work work) {
    try {
        return work();
    } catch (const std::bad_alloc &) {
        return KOV_ERR_NO_MEMORY;
    }
}

// Whether a[0, a_size) and b[0, b_size) share a byte. The addresses are
// compared as integers, which unrelated objects' pointers cannot be.
bool overlap(const void *a, size_t a_size, const void *b, size_t b_size) {
    if (a_size == 0 || b_size == 0) return false;
    const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x <= y ? y - x < a_size : x - y < b_size;
}

// The size of the first kov_options, up to its field `user`. Every caller's
// options have at least this.
constexpr size_t kFirstOptionsSize = offsetof(kov_options, user) + sizeof(void *);

// The caller's options as this library knows them. Returns false for options
// smaller than the first ones. It also returns false for larger ones that set
// a field added after this library. (Every such field's default is zero.)
bool read_options(const kov_options *given, kov_options &o) {
    o = kov_options KOV_OPTIONS_INIT;
    if (!given) return true;
    const size_t size = given->sizeof_options;
    if (size < kFirstOptionsSize) return false;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(given);
    for (size_t i = sizeof(kov_options); i < size; ++i)
        if (bytes[i]) return false;
    memcpy(&o, given, std::min(size, sizeof(kov_options)));
    o.sizeof_options = sizeof(kov_options);
    return true;
}

kov_result compress(const void *src, size_t n, void *dst, size_t capacity, size_t *written, const kov_options &o) {
    if ((!src && n) || !dst || !written) return KOV_ERR_INVALID_ARGUMENT;
    if (n > KOV_MAX_INPUT) return KOV_ERR_TOO_LARGE;
    // What the encoders may write: no more than the bound.
    if (overlap(src, n, dst, std::min(capacity, kov_compress_bound(n)))) return KOV_ERR_INVALID_ARGUMENT;
    const Progress progress{o.progress, o.user};
    const uint8_t *in = static_cast<const uint8_t *>(src);
    uint8_t *out = static_cast<uint8_t *>(dst);
    return guarded([&] {
        // One thread below a chunk of input: there threads would cost more
        // than they save. More threads than the process may run on only wait
        // for each other. The CPU count is asked at every call that could be
        // split, never kept: the process may change its affinity between
        // calls.
        unsigned threads = 1;
        if (n >= parallel::kChunk && o.threads != 1) {
            const unsigned cpus = threads::usable_cpus();
            threads = o.threads ? std::min(o.threads, cpus) : cpus;
        }
        if (o.smallest) return smallest::encode(in, int32_t(n), out, capacity, written, threads, progress);
        if (threads == 1) return greedy::encode(in, int32_t(n), out, capacity, written, progress);
        // Where the chunks' parses never meet, the greedy encoder stays on one thread.
        const size_t chunk = parallel::chunk_size(n, threads);
        if (parallel::parses_meet(in, int32_t(n), chunk))
            return parallel::encode(in, int32_t(n), out, capacity, written, threads, chunk, progress);
        return greedy::encode(in, int32_t(n), out, capacity, written, progress);
    });
}

// The magic, and an original length the streams can make. A sound container
// is never refused. No caller allocates for more than its tokens can make.
kov_result check_header(const KOVHD &h) {
    if (!magic_ok(h)) return KOV_ERR_NOT_A_CONTAINER;
    if (h.original_length > most_output(h)) return KOV_ERR_LENGTH_IMPOSSIBLE;
    return KOV_OK;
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
    case KOV_ERR_INVALID_ARGUMENT: return "a null pointer, overlapping buffers or options of an unknown size";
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

kov_result kov_compress2(const void *src, size_t n, void *dst, size_t capacity, size_t *written,
                         const kov_options *options) {
    kov_options o;
    if (!read_options(options, o)) return KOV_ERR_INVALID_ARGUMENT;
    return compress(src, n, dst, capacity, written, o);
}

kov_result kov_compress(const void *src, size_t n, void *dst, size_t capacity, size_t *written,
                        const kov_compress_options *options) {
    kov_options o = KOV_OPTIONS_INIT;
    if (options) {
        o.smallest = options->smallest;
        o.threads = options->threads;
        o.progress = options->progress;
        o.user = options->user;
    }
    return compress(src, n, dst, capacity, written, o);
}

kov_result kov_read_header(const void *src, size_t n, kov_header *header) {
    if (!src || !header) return KOV_ERR_INVALID_ARGUMENT;
    if (n < kHeaderSize) return KOV_ERR_NOT_A_CONTAINER;
    const KOVHD h = read_header(static_cast<const uint8_t *>(src));
    const kov_result r = check_header(h);
    if (r == KOV_OK) *header = {h.flag_bits, h.data_length, h.original_length, container_size(h)};
    return r;
}

kov_result kov_decompress(const void *src, size_t n, void *dst, size_t capacity, size_t *written,
                          kov_progress_fn progress, void *user) {
    if (!src || !written) return KOV_ERR_INVALID_ARGUMENT;
    if (n < kHeaderSize) return KOV_ERR_NOT_A_CONTAINER;
    const uint8_t *in = static_cast<const uint8_t *>(src);
    // Read once, so every check and the decoder see the same counts. This
    // holds even when the caller's bytes change meanwhile.
    const KOVHD h = read_header(in);
    const kov_result r = check_header(h);
    if (r != KOV_OK) return r;
    if (n < container_size(h)) return KOV_ERR_TRUNCATED;
    if (capacity < h.original_length) return KOV_ERR_DST_TOO_SMALL;
    if (!dst && h.original_length) return KOV_ERR_INVALID_ARGUMENT;
    // Only the bytes read and the bytes written count. What follows the
    // container, or dst's spare room, may be shared.
    if (overlap(src, size_t(container_size(h)), dst, h.original_length)) return KOV_ERR_INVALID_ARGUMENT;
    const uint8_t *flags = in + kHeaderSize;
    const kov_result d = unkov(h, flags, flags + flag_bytes(h.flag_bits), static_cast<uint8_t *>(dst),
                               Progress{progress, user});
    if (d == KOV_OK) *written = h.original_length;
    return d;
}

kov_result kov_is_exact(const void *src, size_t n, int *exact, const kov_options *options) {
    kov_options o;
    if (!src || !exact || !read_options(options, o)) return KOV_ERR_INVALID_ARGUMENT;
    kov_header h;
    const kov_result r = kov_read_header(src, n, &h);
    if (r != KOV_OK) return r;
    if (n < h.container_size) return KOV_ERR_TRUNCATED;  // before the content is allocated
    return guarded([&] {
        std::vector<uint8_t> content(h.original_length);
        size_t made = 0;
        kov_result d = kov_decompress(src, n, content.data(), content.size(), &made, nullptr, nullptr);
        if (d != KOV_OK) return d;
        if (n != h.container_size) {
            *exact = 0;
            return KOV_OK;
        }
        // Room for the container itself. The encoder's own status differs if
        // it would not fit.
        std::vector<uint8_t> own(n);
        size_t size = 0;
        d = compress(content.data(), content.size(), own.data(), own.size(), &size, o);
        if (d == KOV_ERR_DST_TOO_SMALL || d == KOV_ERR_TOO_LARGE) {
            *exact = 0;
            return KOV_OK;
        }
        if (d == KOV_OK) *exact = size == n && memcmp(own.data(), src, n) == 0;
        return d;
    });
}

}  // extern "C"
