/*
 * Compresses a short text in memory, unpacks it again and compares the bytes; the exit status is 0
 * only after an intact round trip.
 */
#include <kov.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    const char text[] = "tra la la, tra la la, tra la la la la la la";
    char packed[128], back[sizeof text]; /* 128 >= kov_compress_bound(sizeof text) */
    size_t n = 0, m = 0;
    kov_result r = kov_compress(text, sizeof text, packed, sizeof packed, &n, NULL);
    if (r == KOV_OK) r = kov_decompress(packed, n, back, sizeof back, &m, NULL, NULL);
    if (r != KOV_OK) { fprintf(stderr, "kov: %s\n", kov_result_message(r)); return 1; }
    /* The length is compared first, so memcmp reads only bytes that were unpacked. */
    int same = m == sizeof text && memcmp(text, back, m) == 0;
    printf("%zu bytes, packed into %zu, unpacked %s\n", m, n, same ? "intact" : "WRONG");
    return same ? 0 : 1;
}
