// The parallel encoder writes the serial encoder's container whatever the
// thread count and chunk size, both taken from the input's first bytes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KOVHD.h"
#include "codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t size) {
    if (size < 3) return 0;
    const unsigned threads = 1 + in[0] % 8;
    size_t chunk = 1 + (in[1] | size_t(in[2]) << 8) % 8192;
    const uint8_t *data = in + 3;
    const size_t n = size - 3;
    // Each chunk restarts a finder: at most a few hundred of them an input.
    chunk = std::max(chunk, n / 256);
    std::vector<uint8_t> serial(kovlib::format::container_bound(n)), parallel(serial.size());
    size_t ns = 0, np = 0;
    if (kovlib::greedy::encode(data, int32_t(n), serial.data(), serial.size(), &ns) != KOV_OK ||
        kovlib::parallel::encode(data, int32_t(n), parallel.data(), parallel.size(), &np, threads, chunk) != KOV_OK)
        abort();
    if (ns != np || memcmp(serial.data(), parallel.data(), ns) != 0) abort();
    return 0;
}
