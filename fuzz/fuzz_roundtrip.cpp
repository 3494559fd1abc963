// Any input compresses, by the greedy encoder and by the smallest-container
// parse, to containers that decode to the same bytes; the smallest is never
// larger than the greedy one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "KOVHD.h"

namespace {

// Decodes `c` (n bytes) from exact-size buffers and checks it gives `in`.
void expect_round_trip(const uint8_t *c, int32_t n, const uint8_t *in, size_t size) {
    if (n < int32_t(kovfmt::kHeaderSize)) abort();
    const KOVHD h = kovfmt::read_header(c);
    if (!kovfmt::magic_ok(h) || kovfmt::container_size(h) != uint64_t(n) || h.original_length != size) abort();
    const uint8_t *flags = c + kovfmt::kHeaderSize;
    std::unique_ptr<uint8_t[]> data(new uint8_t[h.data_length]);
    if (h.data_length) memcpy(data.get(), flags + kovfmt::flag_bytes(h.flag_bits), h.data_length);
    std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
    if (unkov(h, flags, data.get(), out.get()) != kov_status::ok) abort();
    if (size && memcmp(out.get(), in, size) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!freopen("/dev/null", "w", stdout)) abort();  // the codec's progress lines
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t size) {
    uint8_t *greedy = nullptr, *smallest = nullptr;
    const int32_t ng = kov(in, int32_t(size), &greedy);
    const int32_t ns = kov_smallest(in, int32_t(size), &smallest);
    std::unique_ptr<uint8_t[]> g(greedy), s(smallest);
    expect_round_trip(greedy, ng, in, size);
    expect_round_trip(smallest, ns, in, size);
    if (ns > ng) abort();
    return 0;
}
