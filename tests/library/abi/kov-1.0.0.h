/* kov.h: the .kov container codec as a library.
 *
 * A .kov container is a 16-byte header ("KOV", a zero byte, then three 32-bit
 * little-endian counts: flag bits, operand bytes, original length), a stream
 * of 2-bit token kinds and a stream of operand bytes. kov_compress() writes
 * exactly the containers of the format's own greedy encoder, or on request the
 * smallest container the format's tokens can make; kov_decompress() checks
 * every token and never reads or writes outside the buffers it is given.
 *
 * The library prints nothing, never exits and keeps no global state: any
 * number of threads may compress and decompress at once. Every function
 * returns a kov_result; kov_result_message() names it.
 */
#ifndef KOV_H
#define KOV_H

#include <stddef.h>
#include <stdint.h>

/* Linking: the shared library (libkov.so, kov.dll) or the static one (libkov.a).
 * A program that uses kov.dll defines KOV_SHARED before including this header
 * (pkg-config's --cflags and CMake's kov::kov do it); nothing is needed
 * otherwise. KOV_SHARED_BUILD is the library's own, while it is built. */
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

/* The most input bytes one container can hold: its lengths are 32-bit, and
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
    KOV_ERR_NO_MEMORY,        /* working memory could not be allocated */
    KOV_ERR_CANCELLED,        /* the progress callback asked to stop */
    KOV_ERR_INVALID_ARGUMENT  /* a null pointer where bytes are needed */
} kov_result;

/* What the status means, in a few words without a final stop (for example
 * "a copy reaches before the start of the output"). Never NULL. */
KOV_API const char *kov_result_message(kov_result result);

/* The library's version, "MAJOR.MINOR.PATCH", and as MAJOR * 10000 +
 * MINOR * 100 + PATCH. */
KOV_API const char *kov_version_string(void);
KOV_API unsigned kov_version_number(void);

/* Progress, called now and then from the thread that does the work (with
 * threads > 1, from one thread at a time): `done` of `total` units (input
 * bytes when compressing, tokens when decompressing). Returning non-zero
 * stops the work, which then returns KOV_ERR_CANCELLED. */
typedef int (*kov_progress_fn)(uint64_t done, uint64_t total, void *user);

/* The largest container kov_compress() can make of n input bytes, in either
 * mode: a destination of this size never gives KOV_ERR_DST_TOO_SMALL. 0 when
 * n is past KOV_MAX_INPUT. */
KOV_API size_t kov_compress_bound(size_t n);

typedef struct kov_compress_options {
    int smallest;            /* 0: the format's own container; else the smallest (slower) */
    unsigned threads;        /* 0: every CPU the process may use; 1: the calling thread only.
                                The container is the same whatever the count. */
    kov_progress_fn progress; /* may be NULL */
    void *user;              /* handed to progress */
} kov_compress_options;

/* Compresses src[0, n) into dst[0, capacity) and stores the container's size
 * in *written. options may be NULL: the format's own container, on every CPU.
 * KOV_ERR_TOO_LARGE when n or the container passes KOV_MAX_INPUT (found as
 * soon as the container being built passes it), KOV_ERR_DST_TOO_SMALL when it
 * passes capacity (dst's content is then unspecified). */
KOV_API kov_result kov_compress(const void *src, size_t n, void *dst, size_t capacity, size_t *written,
                                const kov_compress_options *options);

typedef struct kov_header {
    uint32_t flag_bits;        /* two per token */
    uint32_t data_length;      /* bytes in the operand stream */
    uint32_t original_length;  /* bytes the container decodes to */
    uint64_t container_size;   /* bytes the container takes: header, flag and operand streams */
} kov_header;

/* Reads and checks a container's header from its first n bytes (n >= 16; the
 * rest need not be there): KOV_ERR_NOT_A_CONTAINER, KOV_ERR_LENGTH_IMPOSSIBLE
 * or KOV_OK with *header filled in. */
KOV_API kov_result kov_read_header(const void *src, size_t n, kov_header *header);

/* Decodes the container in src[0, n) into dst[0, capacity) and stores the
 * number of bytes made (its original length) in *written. Bytes after the
 * container are ignored. Damage gives the value of its kind; a destination
 * smaller than the original length gives KOV_ERR_DST_TOO_SMALL before any
 * decoding. progress may be NULL. */
KOV_API kov_result kov_decompress(const void *src, size_t n, void *dst, size_t capacity, size_t *written,
                                  kov_progress_fn progress, void *user);

#ifdef __cplusplus
}
#endif

#endif /* KOV_H */
