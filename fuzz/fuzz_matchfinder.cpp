// On small inputs the hash-chain encoder and the exhaustive one write
// identical containers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "KOVHD.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t size) {
    if (size > 4096) return 0;  // the exhaustive encoder costs ~30k steps a byte
    uint8_t *fast = nullptr, *slow = nullptr;
    const int32_t nf = kov(in, int32_t(size), &fast);
    const int32_t ns = kov_reference(in, int32_t(size), &slow);
    std::unique_ptr<uint8_t[]> f(fast), s(slow);
    if (nf != ns || memcmp(fast, slow, size_t(nf)) != 0) abort();
    return 0;
}
