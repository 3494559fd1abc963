// Memory running out inside the library: a program of its own, since it
// replaces the global operator new to refuse chosen allocations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "kov.h"

namespace {

using Bytes = std::vector<uint8_t>;

// While set, allocations of this many bytes or more fail on every thread but
// the one that set it. So the pool's workers find no memory; the caller does.
std::atomic<size_t> refuse_from{0};
std::atomic<std::thread::id> spared;

}  // namespace

// The replacements pair malloc with free; g++'s check sees only free meeting
// the result of a new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void *operator new(size_t n) {
    const size_t limit = refuse_from.load(std::memory_order_relaxed);
    if (limit && n >= limit && std::this_thread::get_id() != spared.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }

namespace {

Bytes text_like(size_t n) {
    Bytes in(n);
    std::mt19937 rng(21);
    for (size_t i = 0; i < n; ++i) in[i] = uint8_t(i % 800 < 450 ? 'a' + rng() % 5 : rng());
    return in;
}

}  // namespace

// The greedy encoder's workers and the smallest parse's, which find its
// candidates ahead of it.
TEST(NoMemory, AWorkerWithoutMemoryFailsTheCallAndTheNextCallWorks) {
    const Bytes in = text_like(size_t(6) << 20);
    Bytes out(kov_compress_bound(in.size()));
    for (int smallest : {0, 1}) {
        kov_options o = KOV_OPTIONS_INIT;
        o.smallest = smallest;
        o.threads = 1;
        size_t n = 0;
        ASSERT_EQ(kov_compress2(in.data(), in.size(), out.data(), out.size(), &n, &o), KOV_OK);
        const Bytes want(out.begin(), out.begin() + n);
        o.threads = 8;
        ASSERT_EQ(kov_compress2(in.data(), in.size(), out.data(), out.size(), &n, &o), KOV_OK);  // the pool runs
        spared = std::this_thread::get_id();
        refuse_from = 16 * 1024;  // a worker itself is larger (its finder's ring), whatever tables earlier calls left
        const kov_result r = kov_compress2(in.data(), in.size(), out.data(), out.size(), &n, &o);
        refuse_from = 0;
        EXPECT_EQ(r, KOV_ERR_NO_MEMORY) << smallest;
        ASSERT_EQ(kov_compress2(in.data(), in.size(), out.data(), out.size(), &n, &o), KOV_OK);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), want) << smallest;
    }
}
