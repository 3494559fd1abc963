// Any input compresses through the library's interface, by the greedy
// encoder and by the smallest-container parse. Both containers decode to
// the same bytes. The smallest is never larger than the greedy one.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kov.h"

namespace {

// Compresses `in` into a buffer of exactly kov_compress_bound() bytes. Then
// decodes the container, copied into a buffer of exactly its own size, into
// one of exactly the input's size. So AddressSanitizer sees any overrun.
size_t round_trip(const uint8_t *in, size_t size, int smallest) {
    std::unique_ptr<uint8_t[]> bound(new uint8_t[kov_compress_bound(size)]);
    const kov_compress_options options = {smallest, 1, nullptr, nullptr};
    size_t n = 0;
    if (kov_compress(in, size, bound.get(), kov_compress_bound(size), &n, &options) != KOV_OK) abort();
    std::unique_ptr<uint8_t[]> c(new uint8_t[n]);
    memcpy(c.get(), bound.get(), n);
    kov_header h;
    if (kov_read_header(c.get(), n, &h) != KOV_OK || h.container_size != n || h.original_length != size) abort();
    std::unique_ptr<uint8_t[]> out(new uint8_t[size ? size : 1]);
    size_t made = 0;
    if (kov_decompress(c.get(), n, out.get(), size, &made, nullptr, nullptr) != KOV_OK || made != size) abort();
    if (size && memcmp(out.get(), in, size) != 0) abort();
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t size) {
    if (round_trip(in, size, 1) > round_trip(in, size, 0)) abort();
    return 0;
}
