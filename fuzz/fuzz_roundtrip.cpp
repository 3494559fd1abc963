// Any input compresses to a container that decodes to the same bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "KOVHD.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!freopen("/dev/null", "w", stdout)) abort();  // the codec's progress lines
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t size) {
    uint8_t *raw = nullptr;
    const int32_t n = kov(in, int32_t(size), &raw);
    std::unique_ptr<uint8_t[]> c(raw);
    if (n < int32_t(kovfmt::kHeaderSize)) abort();
    const KOVHD h = kovfmt::read_header(c.get());
    if (!kovfmt::magic_ok(h) || kovfmt::container_size(h) != uint64_t(n) || h.original_length != size) abort();

    const uint8_t *flags = c.get() + kovfmt::kHeaderSize;
    const uint64_t nflags = kovfmt::flag_bytes(h.flag_bits);
    std::unique_ptr<uint8_t[]> data(new uint8_t[h.data_length]);
    if (h.data_length) memcpy(data.get(), flags + nflags, h.data_length);
    std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
    if (unkov(h, flags, data.get(), out.get()) != kov_status::ok) abort();
    if (size && memcmp(out.get(), in, size) != 0) abort();
    return 0;
}
