/* load_dll DLL FILE: loads the kov DLL at run time by name, as a C# tool's
 * P/Invoke does, takes its functions by name and round-trips FILE through
 * them, then checks the bytes. kov.h is included for its types only; the
 * program links nothing of kov. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "kov.h"

static int fail(const char *what, const char *detail) {
    fprintf(stderr, "load_dll: %s%s\n", what, detail);
    return 1;
}

/* The whole file in a malloc'ed buffer, or NULL. */
static unsigned char *read_file(const char *path, size_t *size) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    unsigned char *data = NULL;
    if (fseek(f, 0, SEEK_END) == 0) {
        long n = ftell(f);
        if (n >= 0 && fseek(f, 0, SEEK_SET) == 0 && (data = malloc((size_t)n + 1)) != NULL) {
            *size = fread(data, 1, (size_t)n, f);
            if (*size != (size_t)n) {
                free(data);
                data = NULL;
            }
        }
    }
    fclose(f);
    return data;
}

int main(int argc, char **argv) {
    if (argc != 3) return fail("usage: load_dll DLL FILE", "");
    HMODULE dll = LoadLibraryA(argv[1]);
    if (!dll) return fail("cannot load ", argv[1]);

    /* The entry points by name, with the types the header gives them. */
    __typeof__(kov_version_string) *version = (void *)GetProcAddress(dll, "kov_version_string");
    __typeof__(kov_compress_bound) *bound = (void *)GetProcAddress(dll, "kov_compress_bound");
    __typeof__(kov_compress) *compress = (void *)GetProcAddress(dll, "kov_compress");
    __typeof__(kov_decompress) *decompress = (void *)GetProcAddress(dll, "kov_decompress");
    __typeof__(kov_result_message) *message = (void *)GetProcAddress(dll, "kov_result_message");
    if (!version || !bound || !compress || !decompress || !message) return fail("a kov_ function is missing", "");
    if (strcmp(version(), KOV_VERSION_STRING) != 0) return fail("the DLL's version is ", version());

    size_t n = 0;
    unsigned char *data = read_file(argv[2], &n);
    if (!data) return fail("cannot read ", argv[2]);
    const size_t capacity = bound(n);
    unsigned char *packed = malloc(capacity);
    unsigned char *back = malloc(n + 1);
    if (!packed || !back) return fail("out of memory", "");
    size_t packed_size = 0, back_size = 0;
    kov_result r = compress(data, n, packed, capacity, &packed_size, NULL);
    if (r == KOV_OK) r = decompress(packed, packed_size, back, n, &back_size, NULL, NULL);
    if (r != KOV_OK) return fail("", message(r));
    if (back_size != n || memcmp(data, back, n) != 0) return fail("the round trip changed the bytes", "");
    printf("%s: %u bytes, packed into %u, unpacked intact by kov %s\n", argv[2], (unsigned)n,
           (unsigned)packed_size, version());
    free(back);
    free(packed);
    free(data);
    FreeLibrary(dll);
    return 0;
}
