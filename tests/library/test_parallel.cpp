// The parallel encoder writes the serial encoder's container byte for byte,
// whatever the thread count and chunk size.
// - It is checked against the serial encoder and, on small inputs, against
//   the exhaustive one that defines it.
// - The inputs are those where its chunks' parses meet late, never meet,
//   jump over a chunk, or leave literal stretches across many chunks.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "helpers.h"
#include "kov.h"

namespace {

Bytes parallel(const Bytes &in, unsigned threads, size_t chunk) {
    Bytes c(format::container_bound(in.size()));
    size_t n = 0;
    EXPECT_EQ(kovlib::parallel::encode(in.data(), int32_t(in.size()), c.data(), c.size(), &n, threads, chunk), KOV_OK);
    c.resize(n);
    return c;
}

struct Input {
    std::string name;
    Bytes bytes;
};

// Every thread count and chunk size against `want` (the serial container).
void expect_same(const Input &in, const Bytes &want, std::initializer_list<size_t> chunks,
                 std::initializer_list<unsigned> threads = {1, 2, 3, 8}) {
    for (size_t chunk : chunks)
        for (unsigned t : threads)
            ASSERT_EQ(parallel(in.bytes, t, chunk), want)
                << in.name << " (" << in.bytes.size() << " bytes), chunks of " << chunk << ", " << t << " threads";
}

Bytes random_bytes(size_t n, unsigned alphabet, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b) x = uint8_t(rng() % alphabet);
    return b;
}

// `n` bytes repeating a pattern of `period` random bytes.
Bytes periodic(size_t n, size_t period) {
    const Bytes pattern = random_bytes(period, 256, unsigned(period));
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = pattern[i % period];
    return b;
}

}  // namespace

// The test set's files, one after another.
Bytes concatenated(std::initializer_list<const char *> names) {
    Bytes b;
    for (const char *name : names) {
        const Bytes &f = datagen::file(name);
        b.insert(b.end(), f.begin(), f.end());
    }
    return b;
}

TEST(ParallelEncoder, WritesTheSerialContainerOfEveryTestSetFile) {
    for (const datagen::File &f : datagen::set()) {
        const Input in{f.name, f.bytes};
        expect_same(in, compress(in.bytes), {4096, 65536, size_t(1) << 20}, {2, 8});
    }
}

TEST(ParallelEncoder, WritesTheSerialContainerOfTheTestSetConcatenated) {
    Input in{"the test set concatenated", {}};
    for (const datagen::File &f : datagen::set()) in.bytes.insert(in.bytes.end(), f.bytes.begin(), f.bytes.end());
    expect_same(in, compress(in.bytes), {100000, size_t(1) << 20}, {3, 8});
}

// Chunks from a byte to a few windows, and chunks shorter than the longest
// token, which the parse can jump over. Checked against the definition.
TEST(ParallelEncoder, MatchesTheExhaustiveEncoderAtEveryChunkSize) {
    std::vector<Input> inputs;
    for (const char *name : {"text.txt", "table.gtb", "font.tim", "noise.bin"})
        inputs.push_back({std::string(name) + " (start)", slice(datagen::file(name), 0, 3000)});
    {
        Bytes mixed;
        for (const Input &in : inputs) mixed.insert(mixed.end(), in.bytes.begin(), in.bytes.begin() + 1500);
        inputs.push_back({"slices concatenated", mixed});
    }
    for (const Input &in : inputs) {
        const Bytes want = compress(in.bytes, /*reference=*/true);
        ASSERT_EQ(compress(in.bytes), want) << in.name;
        expect_same(in, want, {1, 2, 3, 5, 100, 126, 127, 128, 129, 254, 1000, 2047, 2048, 2049}, {1, 3});
    }
}

// Periodic data and runs, where the entry parses stride in lockstep and
// never meet. Chunks give up and are parsed from their entries, in runs
// handed from one thread to the next.
TEST(ParallelEncoder, WritesTheSerialContainerWhereParsesNeverMeet) {
    std::vector<size_t> periods;
    for (size_t p = 1; p <= 32; ++p) periods.push_back(p);
    for (size_t p : {2047, 2048, 2049}) periods.push_back(p);
    for (size_t p : periods) {
        const Input in{"period " + std::to_string(p), periodic(6 * 8192 + 77, p)};
        expect_same(in, compress(in.bytes), {8192}, {2, 8});
    }
    // Text broken by periodic stretches: chunks that merge beside ones that
    // give up. So runs of the latter start at every kind of neighbour.
    Bytes text = slice(datagen::file("text.txt"), 0, 100000);
    for (size_t at : {10000, 30000, 31000, 60000}) {
        const Bytes p = periodic(9000, 1 + at % 7);
        std::copy(p.begin(), p.end(), text.begin() + long(at));
    }
    const Input mixed{"text with periodic stretches", text};
    expect_same(mixed, compress(mixed.bytes), {1000, 4096, 8192});
    // Chunks of text and of periodic data in turn. The periodic ones give up
    // long before their entry is known, and wait for it. The text ones merge
    // and hand their exit on.
    constexpr size_t kChunk = 65536;
    const Bytes &book = datagen::file("book.txt");
    Bytes turns;
    for (size_t k = 0; k < 24; ++k) {
        const Bytes part = k % 2 ? periodic(kChunk, 3 + k) : slice(book, k / 2 * kChunk % (book.size() - kChunk), kChunk);
        turns.insert(turns.end(), part.begin(), part.end());
    }
    const Input alternate{"text and periodic data in turns", turns};
    expect_same(alternate, compress(alternate.bytes), {kChunk}, {3, 8});
}

// A chunk's finder starts from the window before the chunk. A copy from its
// first position may reach back the whole window, and no farther.
TEST(ParallelEncoder, CopiesFromAChunksStartReachTheWholeWindow) {
    constexpr size_t kChunk = 3048;
    for (size_t distance : {2047u, 2048u, 2049u}) {
        // Noise, where the parse enters every chunk at its start, and at
        // each chunk's start the 15 bytes from `distance` back.
        Bytes b = random_bytes(40 * kChunk, 256, unsigned(distance));
        for (size_t at = kChunk; at < b.size(); at += kChunk)
            for (size_t i = 0; i < 15; ++i) b[at + i] = b[at - distance + i];
        const Input in{"copies from " + std::to_string(distance) + " back", b};
        expect_same(in, compress(in.bytes), {kChunk, kChunk / 24}, {8});
    }
}

// Chunks that start on each side of the finder's blocks of 2048 positions
// and its ring of 4096.
// - The inputs are text and images made here, edited so the parses meet at
//   varied places.
// - Some runs are carried by a FILL from one chunk into the next.
TEST(ParallelEncoder, WritesTheSerialContainerWhereChunksCrossTheFindersBlocks) {
    Bytes runs = edited(datagen::text(120000, 4), 200, 4);
    for (size_t at = 2040; at + 300 < runs.size(); at += 6143)
        std::fill(runs.begin() + long(at), runs.begin() + long(at + 10 + at % 290), uint8_t('='));
    const Input inputs[] = {
        {"edited text", edited(datagen::text(120000, 1), 300, 1)},
        {"edited image", edited(image_bytes(120000, 2), 300, 2)},
        {"text with runs across chunks", runs},
    };
    for (const Input &in : inputs) expect_same(in, compress(in.bytes), {2047, 2048, 2049, 4095, 4097, 6145, 8193}, {2, 3});
    const Input small{"edited text, 9000 bytes", slice(inputs[0].bytes, 0, 9000)};
    expect_same(small, compress(small.bytes, /*reference=*/true), {2047, 2049, 4097}, {3});
}

TEST(ParallelEncoder, WritesTheSerialContainerWhereRunsCrossChunks) {
    constexpr size_t kChunk = 4096;
    // Runs of equal bytes, in noise, starting a little before a chunk's end
    // and ending inside the next chunk, at its end or beyond.
    for (size_t length : std::initializer_list<size_t>{3, 126, 127, 128, 254, 255, 381, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5})
        for (size_t before : {1u, 2u, 3u, 64u, 127u, 128u}) {
            Bytes b = random_bytes(5 * kChunk, 256, unsigned(length + before));
            const size_t at = 2 * kChunk - before;
            std::fill(b.begin() + long(at), b.begin() + long(std::min(b.size(), at + length)), uint8_t(0xAA));
            const Input in{"a run of " + std::to_string(length) + " from " + std::to_string(before) +
                               " before a chunk's end",
                           b};
            expect_same(in, compress(in.bytes), {kChunk}, {2, 3});
        }
    const Input zeros{"zeros", Bytes(5 * kChunk + 3, 0)};
    expect_same(zeros, compress(zeros.bytes), {127, 128, kChunk});
}

// Noise is one literal stretch, written in RUNs of 127 counted from its
// start, across every chunk; few letters make short stretches between copies.
TEST(ParallelEncoder, WritesTheSerialContainerOfLiteralStretchesAcrossChunks) {
    for (unsigned alphabet : {256u, 4u}) {
        for (size_t n : {4u, 5u, 127u, 128u, 131u, 132u, 254u, 255u}) {
            const Input in{std::to_string(n) + " bytes over " + std::to_string(alphabet) + " letters",
                           random_bytes(n, alphabet, unsigned(n))};
            expect_same(in, compress(in.bytes), {1, 4, 5, 100, 127});
        }
        const Input in{"50000 bytes over " + std::to_string(alphabet) + " letters", random_bytes(50000, alphabet, 3)};
        expect_same(in, compress(in.bytes), {127, 1000, 4096});
    }
}

TEST(ParallelEncoder, WritesTheSerialContainerOfEveryLengthAroundAChunk) {
    constexpr size_t kChunk = 300;
    const Bytes &text = datagen::file("text.txt");
    for (size_t n : std::initializer_list<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk - 1, 2 * kChunk,
                     2 * kChunk + 1, 3 * kChunk + 7}) {
        const Input in{"html's first " + std::to_string(n) + " bytes", slice(text, 0, n)};
        expect_same(in, compress(in.bytes), {kChunk - 1, kChunk, kChunk + 1});
    }
}

// The library takes the parallel encoder only where chunks' parses meet:
// elsewhere each chunk would wait for its entry, at the cost of threads.
TEST(ParallelEncoder, IsChosenWhereChunksParsesMeet) {
    constexpr size_t kChunk = 1 << 18;
    const Bytes text = concatenated({"text.txt", "table.gtb", "picture.tim", "book.txt", "mixed.bin", "tiles.tim"});
    const size_t n = text.size();
    ASSERT_GE(n, 4 * kChunk);
    struct Case {
        const char *name;
        Bytes input;
        bool meet;
    } cases[] = {
        {"test set files", text, true},
        {"noise", random_bytes(n, 256, 1), true},
        {"zeros", Bytes(n, 0), false},
        {"period 15", periodic(n, 15), false},
        {"period 2048", periodic(n, 2048), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kovlib::parallel::parses_meet(c.input.data(), int32_t(c.input.size()), kChunk), c.meet) << c.name;
}

// The library's entry point uses the parallel encoder for large inputs.
// Cases: every thread count, the caller's many threads at once, a
// destination one byte short, and a cancel from the progress callback.
TEST(ParallelEncoder, BehindTheLibrarysCompressCall) {
    const Bytes in = concatenated({"picture.tim", "text.txt", "table.gtb", "book.txt"});
    ASSERT_GE(in.size(), kovlib::parallel::kChunk);
    const Bytes want = compress(in);
    auto pack = [&](unsigned threads, size_t capacity, kov_progress_fn progress, void *user, size_t *n) {
        Bytes out(capacity);
        const kov_compress_options options = {0, threads, progress, user};
        const kov_result r = kov_compress(in.data(), in.size(), out.data(), out.size(), n, &options);
        out.resize(r == KOV_OK ? *n : 0);
        return std::make_pair(r, out);
    };
    size_t n = 0;
    for (unsigned threads : {0u, 1u, 2u, 15u}) EXPECT_EQ(pack(threads, want.size(), nullptr, nullptr, &n).second, want);
    EXPECT_EQ(pack(4, want.size() - 1, nullptr, nullptr, &n).first, KOV_ERR_DST_TOO_SMALL);

    std::atomic<int> calls{0};
    auto cancel = [](uint64_t done, uint64_t total, void *user) {
        EXPECT_LE(done, total);
        ++*static_cast<std::atomic<int> *>(user);
        return 1;
    };
    EXPECT_EQ(pack(4, want.size(), cancel, &calls, &n).first, KOV_ERR_CANCELLED);
    EXPECT_GE(calls.load(), 1);

    std::vector<std::thread> callers;
    std::atomic<int> same{0};
    for (int k = 0; k < 4; ++k)
        callers.emplace_back([&] {
            size_t m = 0;
            same += pack(3, want.size(), nullptr, nullptr, &m).second == want;
        });
    for (std::thread &t : callers) t.join();
    EXPECT_EQ(same.load(), 4);
}
