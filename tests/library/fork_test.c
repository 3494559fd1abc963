/* fork_test: the library's pool of threads across fork(). A parent packs on
 * several threads (so the pool is running), forks, and the child packs with
 * threads 0 and 8 on threads of its own; then the same with a thread of the
 * parent packing while it forks. Each child has a deadline and is killed
 * past it, so a hang fails the test instead of stopping the suite. */
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kov.h"

// A hang is what fails; a sanitizer build on a loaded machine needs tens of
// seconds for what takes one here.
enum { kDeadlineSeconds = 180 };

/* AddressSanitizer's runtime in this toolchain (GCC 12's libasan) holds no
 * lock of its allocator across fork(): a child forked while another thread
 * allocates may wait forever on that lock before it reaches the library
 * (seen 2-3 times in 60 runs under load). Forks while a thread packs are
 * left to the other builds there, ThreadSanitizer's among them. */
#if defined(__SANITIZE_ADDRESS__)
#define KOV_FORK_WHILE_ALLOCATING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOV_FORK_WHILE_ALLOCATING 0
#endif
#endif
#ifndef KOV_FORK_WHILE_ALLOCATING
#define KOV_FORK_WHILE_ALLOCATING 1
#endif

static size_t input_size;
static unsigned char *input, *expected;
static size_t expected_size;

/* Text-like bytes, enough for the parallel encoder to take them. */
static unsigned char *sample(size_t n) {
    unsigned char *data = malloc(n);
    uint32_t state = 11;
    for (size_t i = 0; data && i < n; ++i) {
        state = state * 1103515245u + 12345u;
        data[i] = (unsigned char)(i % 900 < 500 ? 'a' + (state >> 16) % 5 : state >> 24);
    }
    return data;
}

/* Whether packing the input on `threads` threads gives the expected container. */
static int packs_right(unsigned threads) {
    const size_t bound = kov_compress_bound(input_size);
    unsigned char *out = malloc(bound);
    kov_options options = KOV_OPTIONS_INIT;
    options.threads = threads;
    size_t size = 0;
    const int ok = out && kov_compress2(input, input_size, out, bound, &size, &options) == KOV_OK &&
                   size == expected_size && memcmp(out, expected, size) == 0;
    free(out);
    return ok;
}

/* Forks a child that packs with threads 0 and 8; whether it did so in time. */
static int child_packs(const char *when) {
    const pid_t pid = fork();
    if (pid < 0) {
        perror("fork_test: fork");
        return 0;
    }
    if (pid == 0) {
        alarm(kDeadlineSeconds + 5); /* should the parent be gone */
        _exit(packs_right(0) && packs_right(8) ? 0 : 1);
    }
    int status = 0;
    const time_t deadline = time(NULL) + kDeadlineSeconds;
    pid_t done;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && time(NULL) < deadline) usleep(10000);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        fprintf(stderr, "fork_test: %s: the child still packed after %d s\n", when, kDeadlineSeconds);
        return 0;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "fork_test: %s: the child failed (status %#x)\n", when, status);
        return 0;
    }
    return 1;
}

static atomic_int stop_packing;

static void *keep_packing(void *failed) {
    while (!stop_packing)
        if (!packs_right(8)) *(int *)failed = 1;
    return NULL;
}

int main(void) {
    input_size = (size_t)4 << 20;
    input = sample(input_size);
    expected = malloc(kov_compress_bound(input_size));
    kov_options one = KOV_OPTIONS_INIT;
    one.threads = 1;
    if (!input || !expected ||
        kov_compress2(input, input_size, expected, kov_compress_bound(input_size), &expected_size, &one) != KOV_OK) {
        fprintf(stderr, "fork_test: could not pack the input\n");
        return 1;
    }
    int ok = packs_right(8); /* the pool is running */
    ok &= child_packs("after packing on threads");
    ok &= packs_right(8); /* the parent's pool is untouched */

    if (!KOV_FORK_WHILE_ALLOCATING) {
        if (!ok) return 1;
        printf("fork_test: children pack on their own threads (forks while a thread packs: not under AddressSanitizer)\n");
        return 0;
    }
    /* Forks while another thread packs, its jobs queued and its threads busy. */
    int failed = 0;
    pthread_t packer;
    if (pthread_create(&packer, NULL, keep_packing, &failed) != 0) {
        fprintf(stderr, "fork_test: no thread\n");
        return 1;
    }
    for (int i = 0; i < 5; ++i) ok &= child_packs("while a thread packs");
    stop_packing = 1;
    pthread_join(packer, NULL);
    ok &= !failed && packs_right(0);
    if (!ok) return 1;
    printf("fork_test: children pack on their own threads, the parent on its own\n");
    return 0;
}
