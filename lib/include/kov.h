/* kov.h: the .kov container codec as a library.
 *
 * The container
 * - A 16-byte header: "KOV", a zero byte, then three 32-bit little-endian
 *   counts (flag bits, operand bytes, original length).
 * - A stream of 2-bit token kinds.
 * - A stream of operand bytes.
 *
 * The calls
 * - kov_compress() writes exactly the containers of the format's own greedy
 *   encoder. On request it writes the smallest container the format's tokens
 *   can make.
 * - kov_decompress() checks every token. It never reads or writes outside
 *   the buffers it is given.
 * - The library prints nothing and never exits. Every function returns a
 *   kov_result; kov_result_message() names it.
 * - Any number of threads may compress and decompress at once.
 *
 * Global state
 * - The pool: a process-wide set of worker threads. It is made on the first
 *   call that packs a large input on more than one thread. Every caller
 *   shares it, and it is kept (idle, waiting) until the process ends.
 *   Decompressing never uses it.
 * - The pool is safe across fork(). A child's first call that needs threads
 *   makes the child's own pool; the parent's pool is untouched. (A child
 *   forked from inside a call, by a progress callback, must not return into
 *   that call.)
 * - The encoder also keeps the match tables that finished calls used, for
 *   the next calls of any thread. It keeps no more than ran at once, and at
 *   most 64 of up to 256 KiB.
 *
 * Buffers
 * - The buffers a call reads and writes may not overlap. A source that
 *   shares bytes with the destination gives KOV_ERR_INVALID_ARGUMENT.
 */
#ifndef KOV_H
#define KOV_H

#include <stddef.h>
#include <stdint.h>

/* Linking: the shared library (libkov.so, kov.dll) or the static one
 * (libkov.a). A program that uses kov.dll defines KOV_SHARED before including
 * this header; pkg-config's --cflags and CMake's kov::kov do it. Nothing is
 * needed otherwise. KOV_SHARED_BUILD is the library's own, while it is built. */
#if (defined(_WIN32) || defined(__CYGWIN__)) && defined(KOV_SHARED_BUILD)
#define KOV_API __declspec(dllexport)
#elif (defined(_WIN32) || defined(__CYGWIN__)) && defined(KOV_SHARED)
#define KOV_API __declspec(dllimport)
#elif defined(__GNUC__) && defined(KOV_SHARED_BUILD)
#define KOV_API __attribute__((visibility("default")))
#else
#define KOV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KOV_VERSION_MAJOR 1
#define KOV_VERSION_MINOR 0
#define KOV_VERSION_PATCH 0
#define KOV_VERSION_STRING "1.0.0"
/* MAJOR * 10000 + MINOR * 100 + PATCH, as kov_version_number() gives it. */
#define KOV_VERSION_NUMBER (KOV_VERSION_MAJOR * 10000 + KOV_VERSION_MINOR * 100 + KOV_VERSION_PATCH)

/* The most input bytes one container can hold. Its lengths are 32-bit, and
 * the format's own tools take them as signed. */
#define KOV_MAX_INPUT ((size_t)0x7FFFFFFF)

/* The size of a container's header. */
#define KOV_HEADER_SIZE 16

typedef enum kov_result {
    KOV_OK = 0,
    /* A damaged or foreign container, one value per kind of damage. */
    KOV_ERR_NOT_A_CONTAINER,   /* shorter than a header, or without the "KOV\0" magic */
    KOV_ERR_TRUNCATED,         /* shorter than its header says */
    KOV_ERR_LENGTH_IMPOSSIBLE, /* the original length is more than its tokens can make */
    KOV_ERR_OPERANDS_PAST_END, /* a token's operands run past the operand stream */
    KOV_ERR_COPY_BEFORE_START, /* a copy reaches before the first output byte */
    KOV_ERR_OUTPUT_OVERFLOW,   /* the tokens make more than the original length */
    KOV_ERR_OUTPUT_SHORT,      /* the tokens make less than the original length */
    /* Limits and the caller's side. */
    KOV_ERR_TOO_LARGE,        /* input past KOV_MAX_INPUT, or a container past it */
    KOV_ERR_DST_TOO_SMALL,    /* the result does not fit the destination */
    KOV_ERR_NO_MEMORY,        /* working memory could not be allocated, by the calling
                                 thread or by a worker of the pool */
    KOV_ERR_CANCELLED,        /* the progress callback asked to stop */
    KOV_ERR_INVALID_ARGUMENT  /* a null pointer where bytes are needed, a source that
                                 overlaps the destination, or options of an unknown size */
} kov_result;

/* What the status means, in a few words without a final stop (for example
 * "a copy reaches before the start of the output"). Never NULL. */
KOV_API const char *kov_result_message(kov_result result);

/* The version of the library the program runs with: "MAJOR.MINOR.PATCH",
 * and MAJOR * 10000 + MINOR * 100 + PATCH. (KOV_VERSION_STRING and
 * KOV_VERSION_NUMBER are those of the header it was compiled with.) */
KOV_API const char *kov_version_string(void);
KOV_API unsigned kov_version_number(void);

/* Progress: `done` of `total` units. The units are input bytes when
 * compressing and tokens when decompressing. It is called now and then from
 * the thread that does the work; with threads > 1, from one thread at a time.
 * Returning non-zero stops the work, which then returns KOV_ERR_CANCELLED. */
typedef int (*kov_progress_fn)(uint64_t done, uint64_t total, void *user);

/* The largest container kov_compress() can make of n input bytes, in either
 * mode. A destination of this size never gives KOV_ERR_DST_TOO_SMALL. 0 when
 * n is past KOV_MAX_INPUT. */
KOV_API size_t kov_compress_bound(size_t n);

/* What a compression is asked for.
 * - sizeof_options comes first. It holds the struct's size as the program
 *   was compiled.
 * - Later versions add fields only after every older one. For a program
 *   built before them, they take their defaults. Every field's default is
 *   zero.
 * - A library older than the program's header takes the fields it knows. It
 *   refuses options that set one it does not know (KOV_ERR_INVALID_ARGUMENT).
 * Start from KOV_OPTIONS_INIT, which sets the size and the defaults:
 *
 *     kov_options options = KOV_OPTIONS_INIT;
 *     options.threads = 4;
 */
typedef struct kov_options {
    size_t sizeof_options;   /* sizeof(kov_options) */
    int smallest;            /* 0: the format's own container; else the smallest (slower) */
    unsigned threads;        /* 0: every CPU the process may use when the call starts
                                (its affinity mask on Linux).
                                1: the calling thread only.
                                N: the calling thread and up to N - 1 of the pool. N is
                                cut to the CPUs the process may use.
                                Inputs under 1 MiB, and those the parallel encoder would
                                not speed up, stay on the calling thread. The container
                                is the same whatever the count. */
    kov_progress_fn progress; /* may be NULL */
    void *user;              /* handed to progress */
} kov_options;

#define KOV_OPTIONS_INIT {sizeof(kov_options), 0, 0, NULL, NULL}

/* Compresses src[0, n) into dst[0, capacity) and stores the container's size
 * in *written. options may be NULL: the format's own container, on every CPU.
 * - KOV_ERR_TOO_LARGE when n or the container passes KOV_MAX_INPUT. The
 *   container is refused as soon as the one being built passes it.
 * - KOV_ERR_DST_TOO_SMALL when the container passes capacity. dst's content
 *   is then unspecified.
 * - Bytes of dst past the container, up to kov_compress_bound(n), may be
 *   overwritten: the encoder works there.
 * - KOV_ERR_NO_MEMORY when working memory runs out, in the calling thread or
 *   in a worker of the pool. The call returns once every other worker has
 *   finished its part. Nothing it allocated stays allocated.
 * - A thread the system will not start costs speed only. The pool's other
 *   threads, or the calling thread, do its part. */
KOV_API kov_result kov_compress2(const void *src, size_t n, void *dst, size_t capacity, size_t *written,
                                 const kov_options *options);

/* The first form of kov_options and kov_compress2(). It has the same fields
 * and meaning but no room to grow. It is kept for programs built against it. */
typedef struct kov_compress_options {
    int smallest;
    unsigned threads;
    kov_progress_fn progress;
    void *user;
} kov_compress_options;

KOV_API kov_result kov_compress(const void *src, size_t n, void *dst, size_t capacity, size_t *written,
                                const kov_compress_options *options);

typedef struct kov_header {
    uint32_t flag_bits;        /* two per token */
    uint32_t data_length;      /* bytes in the operand stream */
    uint32_t original_length;  /* bytes the container decodes to */
    uint64_t container_size;   /* bytes the container takes: header, flag and operand streams */
} kov_header;

/* Reads and checks a container's header from its first n bytes. n >= 16;
 * the rest need not be there. Returns KOV_ERR_NOT_A_CONTAINER,
 * KOV_ERR_LENGTH_IMPOSSIBLE, or KOV_OK with *header filled in. */
KOV_API kov_result kov_read_header(const void *src, size_t n, kov_header *header);

/* Decodes the container in src[0, n) into dst[0, capacity). Stores the
 * number of bytes made (its original length) in *written.
 * - Bytes after the container are ignored.
 * - Damage gives the value of its kind.
 * - A destination smaller than the original length gives
 *   KOV_ERR_DST_TOO_SMALL before any decoding.
 * - progress may be NULL.
 * The library allocates nothing here. So capacity bounds what an untrusted
 * container can cost. A header may announce up to 4 GiB: read it first
 * (kov_read_header()), and refuse an original_length past your own limit
 * before allocating dst. */
KOV_API kov_result kov_decompress(const void *src, size_t n, void *dst, size_t capacity, size_t *written,
                                  kov_progress_fn progress, void *user);

/* Whether the container in src[0, n) is exactly the one kov_compress2()
 * makes of what it decodes to. It uses options' smallest, threads and
 * progress; options may be NULL. smallest 0 means the format's own
 * container: the one that repacking an untouched file reproduces. Any other
 * value means the smallest.
 * - Sets *exact to 1 or 0.
 * - *exact is 0 when bytes follow the container: a file that holds them is
 *   not what the encoder writes.
 * - A damaged container gives the value of its damage.
 * Working memory: the decoded content and one container. */
KOV_API kov_result kov_is_exact(const void *src, size_t n, int *exact, const kov_options *options);

/* The streaming decoder: a container of any size, decoded in pieces.
 * - Memory: a few hundred kilobytes, besides its flag stream (a quarter byte
 *   per token).
 * - Statuses: those kov_decompress() gives the same bytes.
 * - A COPY reaches at most 4095 bytes back. So the decoder keeps that much
 *   output and hands the rest out as it is made.
 *
 * The container's bytes are given with their offset in the container.
 * - A caller reading a pipe gives them in order, each piece where the last
 *   one ended. The decoder then keeps the whole flag stream, which comes
 *   first.
 * - A caller that can read anywhere (pread, a mapped file) reads each piece
 *   at kov_decoder_next_offset(). The decoder then asks for the flag and the
 *   operand streams in turns. Its memory stays bounded whatever the size.
 *
 *     kov_decoder *d = kov_decoder_create(NULL, NULL);
 *     for (;;) {
 *         uint64_t at = kov_decoder_next_offset(d);
 *         n = pread(fd, buf, sizeof buf, at);        (0 at the end of the file)
 *         r = kov_decoder_decode(d, at, buf, n, &used, &out, &made);
 *         if (r != KOV_OK) break;                    (discard what was written)
 *         write out[0, made);
 *         if (kov_decoder_finished(d)) break;
 *     }
 *     kov_decoder_free(d);
 *
 * One decoder decodes one container, from one thread at a time. */
typedef struct kov_decoder kov_decoder;

/* A decoder for one container. progress (may be NULL) is called as for
 * kov_decompress(). NULL when memory is short. */
KOV_API kov_decoder *kov_decoder_create(kov_progress_fn progress, void *user);

/* Frees the decoder and the output it last handed out. NULL is ignored. */
KOV_API void kov_decoder_free(kov_decoder *decoder);

/* Takes the container's bytes src[0, n) from container offset `offset`.
 * - *consumed: how many it took. It never takes bytes past the container's
 *   end, so whatever follows the container is left.
 * - *out and *out_size: the next piece of output. It stays valid until the
 *   next call on this decoder.
 * It takes all n bytes unless its output room fills or it needs bytes from
 * elsewhere (see kov_decoder_next_offset()). Give it the rest in the next
 * call.
 *
 * n = 0 says the input has ended. Then a container shorter than a header
 * gives KOV_ERR_NOT_A_CONTAINER, and a container cut short gives
 * KOV_ERR_TRUNCATED.
 *
 * Results:
 * - KOV_OK while nothing is wrong. The container is whole once
 *   kov_decoder_finished() says so.
 * - A damaged container gives the status kov_decompress() gives it. It comes
 *   once the decoder has seen the container's last byte, or the end of the
 *   input (giving KOV_ERR_TRUNCATED). The output handed out until then is to
 *   be discarded. Every later call returns the same status.
 * - A piece at an offset the decoder cannot use gives
 *   KOV_ERR_INVALID_ARGUMENT and changes nothing. */
KOV_API kov_result kov_decoder_decode(kov_decoder *decoder, uint64_t offset, const void *src, size_t n,
                                      size_t *consumed, const void **out, size_t *out_size);

/* The container offset of the bytes the decoder would take next. */
KOV_API uint64_t kov_decoder_next_offset(const kov_decoder *decoder);

/* Non-zero once the whole container has been decoded, checked and its
 * output handed out. */
KOV_API int kov_decoder_finished(const kov_decoder *decoder);

#ifdef __cplusplus
}
#endif

#endif /* KOV_H */
