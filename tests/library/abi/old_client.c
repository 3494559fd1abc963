/* A program built against kov.h as version 1.0.0 shipped it (kov-1.0.0.h
 * beside this file, never to be edited), linked and run against the library
 * of this tree: every function and status that header names must still mean
 * what it said. Prints what differs and exits 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kov-1.0.0.h"

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "old_client: %s\n", what);
        ++failures;
    }
}

static int stop_at_once(uint64_t done, uint64_t total, void *calls) {
    (void)done;
    (void)total;
    ++*(int *)calls;
    return 1;
}

/* Text-like bytes, enough for the parallel encoder to take them. */
static unsigned char *sample(size_t n) {
    unsigned char *data = malloc(n);
    uint32_t state = 7;
    for (size_t i = 0; data && i < n; ++i) {
        state = state * 1103515245u + 12345u;
        data[i] = (unsigned char)(i % 700 < 400 ? 'a' + (state >> 16) % 6 : state >> 24);
    }
    return data;
}

static unsigned char *pack(const unsigned char *data, size_t n, int smallest, unsigned threads, size_t *size) {
    const size_t bound = kov_compress_bound(n);
    unsigned char *out = malloc(bound);
    const kov_compress_options options = {smallest, threads, NULL, NULL};
    if (out && kov_compress(data, n, out, bound, size, &options) == KOV_OK) return out;
    free(out);
    return NULL;
}

int main(void) {
    check(kov_version_number() / 10000 == KOV_VERSION_MAJOR, "the library's major version is not the header's");
    check(strncmp(kov_version_string(), "1.", 2) == 0, "the version string is not 1.x");

    /* Round trips in both modes, one thread and eight: the containers are
     * the same whatever the count, and the smallest is never larger. */
    const size_t n = (size_t)3 << 20;
    unsigned char *data = sample(n), *back = malloc(n);
    size_t own_size = 0, own8_size = 0, smallest_size = 0, made = 0;
    unsigned char *own = pack(data, n, 0, 1, &own_size), *own8 = pack(data, n, 0, 8, &own8_size);
    unsigned char *smallest = pack(data, n, 1, 1, &smallest_size);
    if (!data || !back || !own || !own8 || !smallest) {
        fprintf(stderr, "old_client: out of memory, or a compression failed\n");
        return 1;
    }
    check(own_size == own8_size && memcmp(own, own8, own_size) == 0, "eight threads made another container");
    check(smallest_size <= own_size, "the smallest container is larger");
    check(kov_decompress(own, own_size, back, n, &made, NULL, NULL) == KOV_OK && made == n && memcmp(back, data, n) == 0,
          "the format's own container did not round-trip");
    check(kov_decompress(smallest, smallest_size, back, n, &made, NULL, NULL) == KOV_OK && made == n &&
              memcmp(back, data, n) == 0,
          "the smallest container did not round-trip");

    kov_header h;
    check(kov_read_header(own, KOV_HEADER_SIZE, &h) == KOV_OK && h.original_length == n && h.container_size == own_size,
          "the header's fields are wrong");

    /* Each status by the number this header gave it. */
    size_t size = 0;
    check(kov_compress(data, n, back, 100, &size, NULL) == KOV_ERR_DST_TOO_SMALL, "a small destination: not DST_TOO_SMALL");
    check(kov_decompress(own, own_size - 1, back, n, &made, NULL, NULL) == KOV_ERR_TRUNCATED, "a cut container: not TRUNCATED");
    check(kov_decompress(own, own_size, back, n - 1, &made, NULL, NULL) == KOV_ERR_DST_TOO_SMALL,
          "a small output: not DST_TOO_SMALL");
    check(kov_decompress("KOX", 3, back, n, &made, NULL, NULL) == KOV_ERR_NOT_A_CONTAINER, "not NOT_A_CONTAINER");
    /* A single 'a', then a copy from two bytes back: before the start. */
    const unsigned char before_start[] = {'K', 'O', 'V', 0, 4, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0x30, 'a', 0x00, 0x21};
    check(kov_decompress(before_start, sizeof before_start, back, n, &made, NULL, NULL) == KOV_ERR_COPY_BEFORE_START,
          "a copy before the start: not COPY_BEFORE_START");
    int calls = 0;
    const kov_compress_options stop = {0, 1, stop_at_once, &calls};
    check(kov_compress(data, n, back, n, &size, &stop) == KOV_ERR_CANCELLED && calls == 1, "the callback did not stop it");
    check(kov_compress(NULL, 1, back, n, &size, NULL) == KOV_ERR_INVALID_ARGUMENT, "a null source: not INVALID_ARGUMENT");
    check(kov_compress_bound(KOV_MAX_INPUT + 1) == 0, "a bound past the limit");
    check(strcmp(kov_result_message(KOV_ERR_INVALID_ARGUMENT), "unknown status") != 0, "INVALID_ARGUMENT has no message");

    free(data);
    free(back);
    free(own);
    free(own8);
    free(smallest);
    if (failures) return 1;
    printf("old_client: a program built against kov.h 1.0.0 runs against kov %s\n", kov_version_string());
    return 0;
}
