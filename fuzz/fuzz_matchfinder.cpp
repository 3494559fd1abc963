// On small inputs the hash-chain encoder and the exhaustive one write
// identical containers.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KOVHD.h"
#include "codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t size) {
    if (size > 4096) return 0;  // the exhaustive encoder costs ~30k steps a byte
    std::vector<uint8_t> fast(kovlib::format::container_bound(size)), slow(fast.size());
    size_t nf = 0, ns = 0;
    if (kov(in, int32_t(size), fast.data(), fast.size(), &nf) != KOV_OK ||
        kovlib::greedy::reference(in, int32_t(size), slow.data(), slow.size(), &ns) != KOV_OK)
        abort();
    if (nf != ns || memcmp(fast.data(), slow.data(), nf) != 0) abort();
    return 0;
}
