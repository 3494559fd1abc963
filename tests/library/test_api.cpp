// The library's C interface, around the codec:
// - its checks before the decoder;
// - the statuses' messages;
// - buffers never overrun;
// - the callback that stops the work;
// - threads that do not disturb each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "helpers.h"
#include "kov.h"

namespace {

Bytes pack(const Bytes &in, int smallest = 0) {
    Bytes out(kov_compress_bound(in.size()));
    const kov_compress_options options = {smallest, 1, nullptr, nullptr};
    size_t n = 0;
    EXPECT_EQ(kov_compress(in.data(), in.size(), out.data(), out.size(), &n, &options), KOV_OK);
    out.resize(n);
    return out;
}

kov_result unpack(const Bytes &c, Bytes &out) {
    size_t made = 0;
    const kov_result r = kov_decompress(c.data(), c.size(), out.data(), out.size(), &made, nullptr, nullptr);
    if (r == KOV_OK) {
        EXPECT_EQ(made, out.size());
    }
    return r;
}

Bytes sample() {
    Bytes in;
    std::mt19937 rng(5);
    for (int i = 0; i < 40000; ++i) in.push_back(uint8_t(i % 977 < 500 ? 'a' + rng() % 4 : i & 0xFF));
    return in;
}

}  // namespace

TEST(Library, RoundTripsBothModes) {
    const Bytes in = sample();
    for (int smallest : {0, 1}) {
        const Bytes c = pack(in, smallest);
        EXPECT_LE(c.size(), kov_compress_bound(in.size()));
        Bytes out(in.size());
        EXPECT_EQ(unpack(c, out), KOV_OK);
        EXPECT_EQ(out, in);
    }
    EXPECT_EQ(pack(in), compress(in));  // the format's own container
}

TEST(Library, BoundHoldsForTheWorstInputs) {
    std::mt19937 rng(9);
    for (size_t n : {0, 1, 4, 5, 127, 128, 131, 132, 1000, 70000}) {
        Bytes noise(n);
        for (auto &b : noise) b = uint8_t(rng());
        for (int smallest : {0, 1}) {
            Bytes out(kov_compress_bound(n));
            size_t got = 0;
            const kov_compress_options o = {smallest, 1, nullptr, nullptr};
            EXPECT_EQ(kov_compress(noise.data(), n, out.data(), out.size(), &got, &o), KOV_OK) << n;
        }
    }
    EXPECT_EQ(kov_compress_bound(KOV_MAX_INPUT + 1), 0u);
}

// What the interface checks before the decoder runs. A verdict of the
// decoder's own is handed on as it is; the decoder's table has the others.
// Nothing is claimed in *written on failure.
TEST(Library, ChecksAroundTheDecoder) {
    struct Case {
        const char *name;
        Bytes file;
        kov_result expected;
        bool header_says;  // kov_read_header gives the same verdict
    } cases[] = {
        {"shorter than a header", {'K', 'O', 'V', 0, 2, 0, 0}, KOV_ERR_NOT_A_CONTAINER, true},
        {"foreign magic", Bytes(20, 'P'), KOV_ERR_NOT_A_CONTAINER, true},
        {"cut short", [] { Bytes f = ContainerBuilder().run(bytes_of("abcde")).file(5); f.pop_back(); return f; }(),
         KOV_ERR_TRUNCATED, false},
        {"length no tokens can make", ContainerBuilder().fill(3, 'a').file(256), KOV_ERR_LENGTH_IMPOSSIBLE, true},
        {"the decoder's verdict", ContainerBuilder().single('a').copy(2, 1).file(2), KOV_ERR_COPY_BEFORE_START,
         false},
    };
    for (const Case &c : cases) {
        Bytes out(300);
        size_t made = 12345;
        EXPECT_EQ(kov_decompress(c.file.data(), c.file.size(), out.data(), out.size(), &made, nullptr, nullptr),
                  c.expected)
            << c.name;
        EXPECT_EQ(made, 12345u) << c.name;
        kov_header h;
        if (c.header_says) {
            EXPECT_EQ(kov_read_header(c.file.data(), c.file.size(), &h), c.expected) << c.name;
        }
    }
}

// Every status has a message of its own; a value no status has is named as such.
TEST(Library, NamesEveryStatus) {
    std::set<std::string> seen;
    for (int r = KOV_OK; r <= KOV_ERR_INVALID_ARGUMENT; ++r) {
        const std::string message = kov_result_message(kov_result(r));
        EXPECT_NE(message, "unknown status") << r;
        EXPECT_TRUE(seen.insert(message).second) << r << ": " << message;
    }
    EXPECT_STREQ(kov_result_message(kov_result(KOV_ERR_INVALID_ARGUMENT + 1)), "unknown status");
}

TEST(Library, BoundsTheOriginalLengthByTheOperandsToo) {
    // Three tokens in four operand bytes: one FILL of 255 at most, so 257
    // bytes, reached exactly. One more is refused from the header alone.
    // A header whose flag stream alone could make 4 GiB, but whose operands
    // cannot, is refused before a caller allocates for it.
    const Bytes most = ContainerBuilder().single('a').fill(255, 'b').single('c').file(257);
    const Bytes past = ContainerBuilder().single('a').fill(255, 'b').single('c').file(258);
    const uint8_t bomb[16] = {'K', 'O', 'V', 0, 0x00, 0x00, 0x00, 0x02, 16, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char *name;
        const uint8_t *file;
        size_t n;
        kov_result expected;
    } cases[] = {
        {"as much as its operands can make", most.data(), most.size(), KOV_OK},
        {"a byte more", past.data(), past.size(), KOV_ERR_LENGTH_IMPOSSIBLE},
        {"2^24 tokens in 16 operand bytes", bomb, sizeof bomb, KOV_ERR_LENGTH_IMPOSSIBLE},
    };
    for (const Case &c : cases) {
        kov_header h;
        EXPECT_EQ(kov_read_header(c.file, c.n, &h), c.expected) << c.name;
    }
    Bytes out(257);
    EXPECT_EQ(unpack(most, out), KOV_OK);
    EXPECT_EQ(out, bytes_of("a" + std::string(255, 'b') + "c"));
}

TEST(Library, ReadsTheHeaderFromItsFirstSixteenBytes) {
    const Bytes c = pack(bytes_of("abcdeabcde"));
    kov_header h;
    ASSERT_EQ(kov_read_header(c.data(), 16, &h), KOV_OK);
    EXPECT_EQ(h.flag_bits, 4u);
    EXPECT_EQ(h.data_length, 8u);
    EXPECT_EQ(h.original_length, 10u);
    EXPECT_EQ(h.container_size, c.size());
}

TEST(Library, DestinationsOneByteShortFail) {
    const Bytes in = sample();
    const Bytes c = pack(in);
    // Compressing into exactly the container's size works; one byte less fails.
    for (int smallest : {0, 1}) {
        const size_t size = pack(in, smallest).size();
        for (size_t cap : {size, size - 1}) {
            Bytes out(cap);
            size_t n = 0;
            const kov_compress_options o = {smallest, 1, nullptr, nullptr};
            EXPECT_EQ(kov_compress(in.data(), in.size(), out.data(), cap, &n, &o),
                      cap == size ? KOV_OK : KOV_ERR_DST_TOO_SMALL)
                << smallest;
        }
    }
    Bytes exact(in.size()), small(in.size() - 1);
    EXPECT_EQ(unpack(c, exact), KOV_OK);
    EXPECT_EQ(unpack(c, small), KOV_ERR_DST_TOO_SMALL);
}

TEST(Library, TheCallbackCanStopTheWork) {
    Bytes in(200000);  // literals: a token a byte, a report every few thousand
    std::mt19937 rng(3);
    for (auto &b : in) b = uint8_t(rng());
    struct Count {
        int calls = 0;
        static int stop(uint64_t done, uint64_t total, void *self) {
            EXPECT_LE(done, total);
            return ++static_cast<Count *>(self)->calls >= 2;
        }
    };
    for (int smallest : {0, 1}) {
        Count count;
        Bytes out(kov_compress_bound(in.size()));
        size_t n = 0;
        const kov_compress_options o = {smallest, 1, Count::stop, &count};
        EXPECT_EQ(kov_compress(in.data(), in.size(), out.data(), out.size(), &n, &o), KOV_ERR_CANCELLED);
        EXPECT_EQ(count.calls, 2);
    }
    ContainerBuilder singles;  // a token a byte
    for (int i = 0; i < 20000; ++i) singles.single(uint8_t(i));
    const Bytes many = singles.file(20000);
    Count count;
    Bytes out(20000);
    size_t made = 0;
    EXPECT_EQ(kov_decompress(many.data(), many.size(), out.data(), out.size(), &made, Count::stop, &count),
              KOV_ERR_CANCELLED);
    EXPECT_EQ(count.calls, 2);
}

// A caller draws its progress from the reports. In every mode and on every
// path they only go forward. Some fall inside the work, not all at its ends.
TEST(Library, ProgressOnlyGoesForward) {
    Bytes in(3 << 20);  // past a chunk of the parallel encoder
    std::mt19937 rng(7);
    for (auto &b : in) b = uint8_t('a' + rng() % 4);
    struct Reports {
        std::vector<uint64_t> done;
        uint64_t total = 0;
        static int note(uint64_t done, uint64_t total, void *self) {
            auto &r = *static_cast<Reports *>(self);
            r.done.push_back(done);
            r.total = total;
            return 0;
        }
        // `inside`: the reports strictly between the start and the end that
        // a run must make. The single-threaded encoders and the decoder report
        // every few thousand positions, so a 3 MiB input gives many. The
        // parallel encoder reports from the calling thread between its chunks
        // and while it waits, so how many depends on the scheduler: only the
        // order is checked there.
        void check(const char *what, size_t min_inside) const {
            SCOPED_TRACE(what);
            ASSERT_FALSE(done.empty());
            for (size_t i = 1; i < done.size(); ++i) ASSERT_LE(done[i - 1], done[i]) << "report " << i;
            EXPECT_LE(done.back(), total);
            size_t inside = 0;
            for (uint64_t d : done) inside += d > 0 && d < total;
            EXPECT_GE(inside, min_inside);
        }
    };
    const struct {
        const char *what;
        int smallest;
        unsigned threads;
        size_t min_inside;
    } modes[] = {{"own", 0, 1, 2}, {"smallest", 1, 1, 2}, {"own, parallel", 0, 4, 0}};
    Bytes container;
    for (const auto &m : modes) {
        Reports r;
        Bytes out(kov_compress_bound(in.size()));
        size_t n = 0;
        const kov_compress_options o = {m.smallest, m.threads, Reports::note, &r};
        ASSERT_EQ(kov_compress(in.data(), in.size(), out.data(), out.size(), &n, &o), KOV_OK);
        r.check(m.what, m.min_inside);
        out.resize(n);
        if (!m.smallest) container = out;
    }
    Reports r;
    Bytes plain(in.size());
    size_t made = 0;
    ASSERT_EQ(kov_decompress(container.data(), container.size(), plain.data(), plain.size(), &made, Reports::note, &r),
              KOV_OK);
    r.check("decoder", 2);
}

TEST(Library, RefusesNullBuffers) {
    Bytes buf(64);
    size_t n = 0;
    EXPECT_EQ(kov_compress(nullptr, 1, buf.data(), buf.size(), &n, nullptr), KOV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kov_compress(buf.data(), 1, nullptr, 0, &n, nullptr), KOV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kov_decompress(buf.data(), buf.size(), buf.data(), buf.size(), nullptr, nullptr, nullptr),
              KOV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kov_read_header(nullptr, 16, nullptr), KOV_ERR_INVALID_ARGUMENT);
    // An empty input needs no source bytes.
    EXPECT_EQ(kov_compress(nullptr, 0, buf.data(), buf.size(), &n, nullptr), KOV_OK);
    EXPECT_EQ(n, 16u);
}

TEST(Library, TheHeadersVersionIsTheLibrarys) {
    EXPECT_STREQ(kov_version_string(), KOV_VERSION_STRING);
#if KOV_VERSION_NUMBER != KOV_VERSION_MAJOR * 10000 + KOV_VERSION_MINOR * 100 + KOV_VERSION_PATCH
#error "KOV_VERSION_NUMBER is not MAJOR * 10000 + MINOR * 100 + PATCH"
#endif
    EXPECT_EQ(kov_version_number(), unsigned(KOV_VERSION_NUMBER));
}

TEST(Library, ThreadsAtOnceGiveWhatOneGives) {
    const Bytes in = sample();
    const Bytes want = pack(in), want_small = pack(in, 1);
    std::vector<std::thread> threads;
    std::vector<int> same(8, 0);
    for (size_t t = 0; t < same.size(); ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 3; ++k) {
                const Bytes c = pack(in, int(t % 2));
                Bytes out(in.size());
                same[t] += c == (t % 2 ? want_small : want) && unpack(c, out) == KOV_OK && out == in;
            }
        });
    for (auto &th : threads) th.join();
    for (int s : same) EXPECT_EQ(s, 3);
}

// Threads that pack and then end, while others write small blocks they
// allocate. Nothing of the library's may run on freed memory at a thread's
// end. Under mingw-w64, emulated TLS frees a thread's storage before its
// objects' destructors run. So each thread here ends slowly, in a destructor
// of its own that runs before the library's. The others then reuse what was
// freed, and a library destructor that touched it would be caught.
TEST(Library, ThreadsThatPackAndEndLeaveTheHeapSound) {
    struct SlowEnd {
        ~SlowEnd() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
    };
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&] {
            while (!done) {
                std::unique_ptr<uint8_t[]> blocks[8];
                for (size_t k = 0; k < 8; ++k) {
                    blocks[k].reset(new uint8_t[16 + 8 * k]);
                    memset(blocks[k].get(), 0xA5, 16 + 8 * k);
                }
            }
        });
    const Bytes in = sample(), want = pack(in);
    std::atomic<int> same{0};
    for (int round = 0; round < 60; ++round) {
        std::vector<std::thread> packers;
        for (int t = 0; t < 4; ++t)
            packers.emplace_back([&] {
                same += pack(in) == want;
                static thread_local SlowEnd slow;
                (void)slow;
            });
        for (auto &t : packers) t.join();
    }
    done = true;
    for (auto &t : writers) t.join();
    EXPECT_EQ(same, 60 * 4);
}

TEST(Library, RefusesOverlappingBuffers) {
    const Bytes text = sample();
    const Bytes packed = pack(text);
    const size_t bound = kov_compress_bound(text.size());
    // One block holding the source at `src` and the destination at `dst`.
    struct Case {
        const char *name;
        size_t src, dst;
        kov_result expected;
    } compress_cases[] = {
        {"in place", 0, 0, KOV_ERR_INVALID_ARGUMENT},
        {"destination inside the source", 0, text.size() - 1, KOV_ERR_INVALID_ARGUMENT},
        {"source inside the destination", bound - 1, 0, KOV_ERR_INVALID_ARGUMENT},
        {"destination right after the source", 0, text.size(), KOV_OK},
        {"source right after the destination", bound, 0, KOV_OK},
    };
    for (const Case &c : compress_cases) {
        Bytes block(text.size() + bound);
        memcpy(block.data() + c.src, text.data(), text.size());
        size_t n = 0;
        EXPECT_EQ(kov_compress(block.data() + c.src, text.size(), block.data() + c.dst, bound, &n, nullptr), c.expected)
            << c.name;
        if (c.expected == KOV_OK) {
            EXPECT_EQ(Bytes(block.begin() + c.dst, block.begin() + c.dst + n), packed) << c.name;
        }
    }
    // Only what is read and written counts: bytes after the container and
    // spare room at the end of the destination may be shared.
    const size_t room = text.size() + 100;
    Case decompress_cases[] = {
        {"in place", 0, 0, KOV_ERR_INVALID_ARGUMENT},
        {"output over the container's end", 0, packed.size() - 1, KOV_ERR_INVALID_ARGUMENT},
        {"container over the output's end", text.size() - 1, 0, KOV_ERR_INVALID_ARGUMENT},
        {"output right after the container", 0, packed.size(), KOV_OK},
        {"container in the spare room", text.size(), 0, KOV_OK},
    };
    for (const Case &c : decompress_cases) {
        Bytes block(packed.size() + room);
        memcpy(block.data() + c.src, packed.data(), packed.size());
        size_t made = 0;
        EXPECT_EQ(kov_decompress(block.data() + c.src, block.size() - c.src, block.data() + c.dst, room, &made,
                                 nullptr, nullptr),
                  c.expected)
            << c.name;
        if (c.expected == KOV_OK) {
            EXPECT_EQ(Bytes(block.begin() + c.dst, block.begin() + c.dst + made), text) << c.name;
        }
    }
}

TEST(Library, OptionsOfEverySizeSinceTheFirst) {
    const Bytes in = sample();
    const Bytes own = pack(in), smallest = pack(in, 1);
    // Options as a later header may lay them out: this struct and more.
    struct Later {
        kov_options known;
        uint64_t added;
    };
    struct Case {
        const char *name;
        size_t size;
        uint64_t added;
        kov_result expected;
    } cases[] = {
        {"this header's", sizeof(kov_options), 0, KOV_OK},
        {"a later one's, its new field at its default", sizeof(Later), 0, KOV_OK},
        {"a later one's, its new field set", sizeof(Later), 1, KOV_ERR_INVALID_ARGUMENT},
        {"size not set", 0, 0, KOV_ERR_INVALID_ARGUMENT},
        {"one byte short", sizeof(kov_options) - 1, 0, KOV_ERR_INVALID_ARGUMENT},
    };
    for (const Case &c : cases)
        for (int s : {0, 1}) {
            Later o = {KOV_OPTIONS_INIT, c.added};
            o.known.sizeof_options = c.size;
            o.known.smallest = s;
            o.known.threads = 1;
            Bytes out(kov_compress_bound(in.size()));
            size_t n = 0;
            EXPECT_EQ(kov_compress2(in.data(), in.size(), out.data(), out.size(), &n, &o.known), c.expected) << c.name;
            if (c.expected == KOV_OK) {
                EXPECT_EQ(Bytes(out.begin(), out.begin() + n), s ? smallest : own) << c.name;
            }
        }
    Bytes out(kov_compress_bound(in.size()));
    size_t n = 0;
    ASSERT_EQ(kov_compress2(in.data(), in.size(), out.data(), out.size(), &n, nullptr), KOV_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), own);
}

TEST(Library, TellsWhetherAContainerIsTheEncodersOwn) {
    const Bytes text = sample();
    const Bytes own = pack(text), smallest = pack(text, 1);
    ASSERT_NE(own, smallest);
    Bytes trailing = own;
    trailing.push_back(0);
    // "aaaa" as a single and a copy, where the encoder writes a fill.
    const Bytes foreign = ContainerBuilder().single('a').copy(1, 3).file(4);
    struct Case {
        const char *name;
        Bytes container;
        int smallest;
        kov_result expected;
        int exact;
    } cases[] = {
        {"the format's own", own, 0, KOV_OK, 1},
        {"the smallest, against the format's own", smallest, 0, KOV_OK, 0},
        {"the smallest, against the smallest", smallest, 1, KOV_OK, 1},
        {"the format's own, against the smallest", own, 1, KOV_OK, 0},
        {"a byte after the container", trailing, 0, KOV_OK, 0},
        {"another encoder's tokens", foreign, 0, KOV_OK, 0},
        {"the format's own of nothing", pack({}), 0, KOV_OK, 1},
        {"cut short", Bytes(own.begin(), own.end() - 1), 0, KOV_ERR_TRUNCATED, -1},
        {"damaged", ContainerBuilder().single('a').copy(2, 1).file(2), 0, KOV_ERR_COPY_BEFORE_START, -1},
        {"not a container", bytes_of("KOX"), 0, KOV_ERR_NOT_A_CONTAINER, -1},
    };
    for (const Case &c : cases) {
        kov_options o = KOV_OPTIONS_INIT;
        o.smallest = c.smallest;
        o.threads = 1;
        int exact = -1;
        EXPECT_EQ(kov_is_exact(c.container.data(), c.container.size(), &exact, &o), c.expected) << c.name;
        EXPECT_EQ(exact, c.exact) << c.name;  // untouched on failure
    }
    int exact = 0;
    EXPECT_EQ(kov_is_exact(own.data(), own.size(), &exact, nullptr), KOV_OK);
    EXPECT_EQ(exact, 1);
    EXPECT_EQ(kov_is_exact(nullptr, 16, &exact, nullptr), KOV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kov_is_exact(own.data(), own.size(), nullptr, nullptr), KOV_ERR_INVALID_ARGUMENT);
}
