// On small inputs the encoder and the exhaustive one write identical
// containers. On any input, the greedy pass with the skipping finder makes
// the decisions of the finder that searches at every position. The pass is
// stopped at ends spaced as the input's first bytes say.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KOVHD.h"
#include "codec.h"
#include "greedy.h"
#include "match_finder.h"
#include "skip_finder.h"

namespace {

// The decision at each position the pass reaches (0 where it does not).
struct Decisions {
    std::vector<uint32_t> at;
    void literals(int32_t pos, int32_t n) {
        for (int32_t k = 0; k < n; ++k) at[size_t(pos + k)] = 1;
    }
    void fill(int32_t pos, unsigned n) { at[size_t(pos)] = 1 << 16 | n; }
    void copy(int32_t pos, uint16_t word) { at[size_t(pos)] = 2 << 16 | word; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t size) {
    if (size <= 4096) {  // the exhaustive encoder costs ~30k steps a byte
        std::vector<uint8_t> fast(kovlib::format::container_bound(size)), slow(fast.size());
        size_t nf = 0, ns = 0;
        if (kovlib::greedy::encode(in, int32_t(size), fast.data(), fast.size(), &nf) != KOV_OK ||
            kovlib::greedy::reference(in, int32_t(size), slow.data(), slow.size(), &ns) != KOV_OK)
            abort();
        if (nf != ns || memcmp(fast.data(), slow.data(), nf) != 0) abort();
    }
    if (size < 2) return 0;
    const int32_t stride = 1 + (in[0] | in[1] << 8);
    const int32_t n = int32_t(size);
    Decisions want{std::vector<uint32_t>(size)}, got{std::vector<uint32_t>(size)};
    kovlib::match::HashChainFinder<kovlib::format::kMinCopy, true> everywhere(in, n);
    for (int32_t pos = 0; pos < n;) pos = kovlib::greedy::greedy_step(in, n, pos, everywhere, want);
    kovlib::match::SkipFinder skipping(in, n);
    for (int32_t pos = 0; pos < n;) {
        const int32_t end = n - pos > stride ? pos + stride : n;
        pos = kovlib::greedy::greedy_run(in, n, pos, end, skipping, got);
        if (pos < end) abort();
    }
    if (want.at != got.at) abort();
    return 0;
}
