// The encoder: exact containers for hand-picked inputs, literal flushing and
// fill boundaries, and round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "helpers.h"
#include "kov.h"

namespace {

// The container's tokens as short strings: "S" single, "R5" run of 5,
// "F127" fill of 127, "C20/15" copy of 15 at distance 20.
std::vector<std::string> tokens_of(const Bytes &c) {
    KOVHD h = format::read_header(c.data());
    const uint8_t *flags = c.data() + format::kHeaderSize;
    const uint8_t *ip = flags + format::flag_bytes(h.flag_bits);
    std::vector<std::string> out;
    for (uint64_t i = 0; i < format::token_count(h.flag_bits); ++i) {
        switch (format::kind_at(flags, i)) {
        case format::SINGLE: out.push_back("S"); ip += 1; break;
        case format::RUN: out.push_back("R" + std::to_string(ip[0])); ip += 1 + ip[0]; break;
        case format::FILL: out.push_back("F" + std::to_string(ip[0])); ip += 2; break;
        case format::COPY:
            out.push_back("C" + std::to_string(format::copy_distance(ip)) + "/" + std::to_string(format::copy_length(ip)));
            ip += 2;
            break;
        }
    }
    return out;
}

Bytes decode_ok(const Bytes &c) {
    Decoded d = decode_file(c);
    EXPECT_EQ(d.status, KOV_OK);
    return d.out;
}

Bytes header_bytes(uint32_t flag_bits, uint32_t data_length, uint32_t original_length) {
    Bytes h(16);
    format::write_header(KOVHD{{'K', 'O', 'V', 0}, flag_bits, data_length, original_length}, h.data());
    return h;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Bytes that never repeat three in a row nor five anywhere: all distinct.
Bytes distinct(size_t n, uint8_t first = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
    return b;
}

// What kov(data, length, out) makes of `in`: its result is the size of the
// buffer it hands over.
Bytes classic_kov(const Bytes &in) {
    uint8_t *out = nullptr;
    const int32_t size = kov(in.data(), int32_t(in.size()), &out);
    EXPECT_GE(size, 16);
    if (size < 16) return {};
    Bytes c(out, out + size);
    delete[] out;
    return c;
}

}  // namespace

TEST(Encoder, WritesTheExactContainers) {
    const std::string twenty = "abcdefghijklmnopqrst";
    struct Case {
        const char *name;
        Bytes input, container;
    } cases[] = {
        {"empty", {}, header_bytes(0, 0, 0)},
        {"one byte", bytes_of("a"), cat({header_bytes(2, 1, 1), {0x00, 'a'}})},
        {"three equal bytes", bytes_of("aaa"), cat({header_bytes(2, 2, 3), {0x80, 0x03, 'a'}})},
        {"singles then a fill", bytes_of("abcdzzzz"),
         cat({header_bytes(10, 6, 8), {0x00, 0x80}, bytes_of("abcd"), {0x04, 'z'}})},
        {"two equal bytes are no fill", bytes_of("xyzaa"), cat({header_bytes(2, 6, 5), {0x40, 0x05}, bytes_of("xyzaa")})},
        {"run then copy", bytes_of("abcdeabcde"),
         cat({header_bytes(4, 8, 10), {0x70, 0x05}, bytes_of("abcde"), {0x00, 0x55}})},
        {"copies of 15 and 5", bytes_of(twenty + twenty),
         cat({header_bytes(6, 25, 40), {0x7C, 20}, bytes_of(twenty), {0x01, 0x4F, 0x01, 0x45}})},
        {"300 equal bytes", Bytes(300, 'q'), cat({header_bytes(6, 6, 300), {0xA8, 127, 'q', 127, 'q', 46, 'q'}})},
        {"130 unrepeated bytes", distinct(130),
         cat({header_bytes(8, 131, 130), {0x40, 127}, distinct(127), distinct(3, 127)})},
    };
    for (const Case &c : cases) {
        Bytes got = compress(c.input);
        EXPECT_EQ(got, c.container) << c.name;
        EXPECT_EQ(compress(c.input, true), c.container) << c.name;
        EXPECT_EQ(classic_kov(c.input), c.container) << c.name;
        EXPECT_EQ(decode_ok(got), c.input) << c.name;
    }
}

// kov(data, length, out):
// - The container comes in a new[] buffer of exactly its size.
//   AddressSanitizer catches a copy past it, or a free that is not delete[].
// - It is the same as the fast entry's, from one byte to several flag
//   groups, and past a flag byte's and the in-place streams' edges.
// - A length it cannot take is refused with a null buffer.
TEST(Encoder, ClassicEntryAllocatesTheContainerAtItsSize) {
    std::vector<Bytes> inputs;
    for (const datagen::File &f : datagen::set()) inputs.push_back(f.bytes);
    for (size_t n : {1, 4, 5, 131, 132}) inputs.push_back(distinct(n));
    inputs.push_back(image_bytes(64 << 10, 3));
    for (const Bytes &in : inputs) EXPECT_EQ(classic_kov(in), compress(in)) << "input of " << in.size();
    uint8_t unset = 0;
    uint8_t *out = &unset;
    EXPECT_EQ(kov(inputs[0].data(), -1, &out), -int32_t(KOV_ERR_INVALID_ARGUMENT));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(kov(nullptr, 5, &out), -int32_t(KOV_ERR_INVALID_ARGUMENT));
    EXPECT_EQ(kov(nullptr, 0, &out), 16);
    EXPECT_EQ(Bytes(out, out + 16), header_bytes(0, 0, 0));
    delete[] out;
}

TEST(Encoder, FlushesPendingLiteralsAndSplitsFills) {
    struct Case {
        Bytes input;
        std::vector<std::string> tokens;
    } cases[] = {
        {distinct(4), {"S", "S", "S", "S"}},
        {distinct(5), {"R5"}},
        {distinct(127), {"R127"}},
        {distinct(128), {"R127", "S"}},
        {distinct(131), {"R127", "S", "S", "S", "S"}},
        {distinct(132), {"R127", "R5"}},
        {cat({distinct(132), Bytes(3, 0xF0)}), {"R127", "R5", "F3"}},  // flushed before the fill
        {Bytes(126, 'a'), {"F126"}},
        {Bytes(127, 'a'), {"F127"}},
        {Bytes(128, 'a'), {"F127", "S"}},
        {Bytes(129, 'a'), {"F127", "S", "S"}},
        {Bytes(130, 'a'), {"F127", "F3"}},
        {Bytes(254, 'a'), {"F127", "F127"}},
        {Bytes(255, 'a'), {"F127", "F127", "S"}},
        {cat({Bytes(9, 'a'), bytes_of("b")}), {"F9", "S"}},  // ends inside the second 8-byte step
        {cat({Bytes(17, 'a'), bytes_of("bcd")}), {"F17", "S", "S", "S"}},
        // a match of exactly four bytes is not used; five is
        {cat({bytes_of("abcd"), distinct(6, 0x80), bytes_of("abcd")}), {"R14"}},
        {cat({bytes_of("abcde"), distinct(6, 0x80), bytes_of("abcde")}), {"R11", "C11/5"}},
        // stretches flushed before a token with input to spare after them,
        // where whole 16-byte pieces are written: each kind and count edge
        {cat({Bytes(3, 'a'), Bytes(40, 0xF0)}), {"F3", "F40"}},  // none pending
        {cat({distinct(1), Bytes(40, 0xF0)}), {"S", "F40"}},
        {cat({distinct(4), Bytes(40, 0xF0)}), {"S", "S", "S", "S", "F40"}},
        {cat({distinct(5), Bytes(40, 0xF0)}), {"R5", "F40"}},
        {cat({distinct(16), Bytes(40, 0xF0)}), {"R16", "F40"}},
        {cat({distinct(17), Bytes(40, 0xF0)}), {"R17", "F40"}},
        {cat({distinct(33), Bytes(40, 0xF0)}), {"R33", "F40"}},
        {cat({distinct(127), Bytes(40, 0xF0)}), {"R127", "F40"}},
        {cat({distinct(128), Bytes(40, 0xF0)}), {"R127", "S", "F40"}},
        {cat({bytes_of("abcde"), distinct(6, 0x80), bytes_of("abcde"), Bytes(40, 0xF0)}), {"R11", "C11/5", "F40"}},
    };
    for (const Case &c : cases) {
        Bytes got = compress(c.input);
        EXPECT_EQ(tokens_of(got), c.tokens) << "input of " << c.input.size();
        EXPECT_EQ(decode_ok(got), c.input);
    }
}

TEST(Encoder, CopiesReachExactlyTheWindow) {
    // Five marker bytes, filler, then the marker again at distance 2048 or 2049.
    std::mt19937 rng(7);
    Bytes filler(2043 + 1);
    for (auto &b : filler) b = uint8_t(rng() % 200);  // markers are 250..254
    const Bytes marker = {250, 251, 252, 253, 254};
    for (size_t gap : {size_t(2043), size_t(2044)}) {
        Bytes in = cat({marker, Bytes(filler.begin(), filler.begin() + long(gap)), marker});
        std::vector<std::string> t = tokens_of(compress(in));
        bool reached = std::find(t.begin(), t.end(), "C2048/5") != t.end();
        EXPECT_EQ(reached, gap == 2043) << "distance " << gap + 5;
        EXPECT_EQ(decode_ok(compress(in)), in);
    }
}

TEST(Encoder, RoundTripsTheTestSet) {
    for (const datagen::File &f : datagen::set()) EXPECT_EQ(decode_ok(compress(f.bytes)), f.bytes) << f.name;
}

// A destination of the bound holds a large input's streams while they are
// written; a smaller one does not. The container is the same either way,
// whatever the destination held before. Token counts go around a flag
// byte's and a flag group's edges, and operands move down by any amount.
TEST(Encoder, WritesTheSameContainerInAnyRoom) {
    std::vector<Bytes> inputs;
    for (const datagen::File &f : datagen::set()) inputs.push_back(f.bytes);
    for (size_t n : {0, 1, 2, 3, 4, 5, 31, 32, 33, 127, 128, 131, 132}) inputs.push_back(distinct(n));
    for (size_t n : {3, 4, 5, 130, 4096}) inputs.push_back(Bytes(n, 'z'));
    // The streams go to the destination from inputs of 64 KiB.
    for (size_t n : {(64 << 10) - 1, 64 << 10, (64 << 10) + 1, (64 << 10) + 2, (64 << 10) + 3})
        inputs.push_back(image_bytes(n, unsigned(n)));
    for (const Bytes &in : inputs) {
        const Bytes want = compress(in);
        for (size_t room : {want.size(), want.size() + 1, format::container_bound(in.size()) - 1,
                            format::container_bound(in.size()), format::container_bound(in.size()) + 100}) {
            for (uint8_t before : {0x00, 0xFF}) {
                Bytes out(room, before);
                size_t n = 0;
                ASSERT_EQ(kovlib::greedy::encode(in.data(), int32_t(in.size()), out.data(), out.size(), &n), KOV_OK);
                out.resize(n);
                EXPECT_EQ(out, want) << "input of " << in.size() << ", room " << room;
            }
        }
    }
}

TEST(SmallestEncoder, FindsTheCheapestParse) {
    struct Case {
        const char *name;
        Bytes input;
        size_t size;
    } cases[] = {
        {"empty", {}, 16},
        {"one byte", bytes_of("a"), 18},
        // three singles and a copy of 3 (5 operand bytes, 1 flag byte), where
        // the greedy encoder writes one run of 6 (7 operand bytes)
        {"a short copy beats a run", bytes_of("abcabc"), 22},
        {"a fill of two", bytes_of("qq"), 19},
        // a run of 6 (7 bytes) and a fill of 127 (2 bytes), 1 flag byte
        {"run then fill", cat({distinct(6), Bytes(127, 0xEE)}), 26},
    };
    for (const Case &c : cases) {
        const Bytes got = encode_with(smallest_encode, c.input);
        EXPECT_EQ(got.size(), c.size) << c.name;
        EXPECT_EQ(decode_ok(got), c.input) << c.name;
    }
}

TEST(SmallestEncoder, RoundTripsAndNeverLosesToTheGreedyEncoder) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (const char *name : {"text.txt", "picture.tim", "noise.bin", "font.tim", "table.gtb", "icon.tim",
                             "small.tim", "tiles.tim", "runs.bin", "mixed.bin"})
        inputs.push_back({name, datagen::file(name)});
    std::mt19937 rng(11);
    for (unsigned alphabet : {1u, 2u, 5u, 256u}) {
        Bytes b(5000);
        for (auto &x : b) x = uint8_t(rng() % alphabet);
        inputs.push_back({"random over " + std::to_string(alphabet), b});
    }
    for (const auto &[name, in] : inputs) {
        ASSERT_FALSE(in.empty()) << name;
        const Bytes got = encode_with(smallest_encode, in);
        const Bytes greedy = compress(in);
        EXPECT_LE(got.size(), greedy.size()) << name;
        EXPECT_EQ(smallest_tuned(in, 1, kovlib::smallest::kBlock, true), got) << name;  // the costs of inputs past 2^28 bytes
        EXPECT_EQ(decode_ok(got), in) << name;
    }
}

// The parse's candidates, found in blocks by any number of threads, are
// those of one finder that saw every position. So blocks of any size, on one
// thread or several, give the container of a single block. Copies, fills,
// pairs and the greedy pass's copies cross the blocks' edges. The window's
// edge falls on, before and after one.
TEST(SmallestEncoder, BlocksAndThreadsChangeNoContainer) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (const char *name : {"text.txt", "picture.tim", "runs.bin", "mixed.bin", "table.gtb"}) {
        Bytes b = datagen::file(name);
        b.resize(std::min<size_t>(b.size(), 12000));
        inputs.push_back({name, b});
    }
    std::mt19937 rng(3);
    Bytes pairs(9000);
    for (auto &x : pairs) x = uint8_t(rng() % 3);
    inputs.push_back({"random over 3", pairs});
    for (const auto &[name, in] : inputs) {
        const Bytes want = smallest_tuned(in, 1, int32_t(in.size()), false);
        EXPECT_EQ(decode_ok(want), in) << name;
        for (int32_t block : {1000, 2047, 2048, 2049, 5000})
            for (unsigned threads : {1u, 3u})
                EXPECT_EQ(smallest_tuned(in, threads, block, false), want)
                    << name << ", blocks of " << block << " on " << threads << " threads";
    }
    // The library's blocks and threads, over several blocks and more slots
    // than the ring holds.
    Bytes large;
    for (const datagen::File &f : datagen::set()) large.insert(large.end(), f.bytes.begin(), f.bytes.end());
    const Bytes want = smallest_tuned(large, 1, int32_t(large.size()), false);
    for (unsigned threads : {1u, 2u, 4u}) {
        const kov_compress_options options = {1, threads, nullptr, nullptr};
        Bytes got(format::container_bound(large.size()));
        size_t n = 0;
        ASSERT_EQ(kov_compress(large.data(), large.size(), got.data(), got.size(), &n, &options), KOV_OK);
        got.resize(n);
        EXPECT_EQ(got, want) << threads << " threads";
    }
}

// Stopped early on several threads, by the progress callback or by a full
// destination, the parse returns its status once every thread is done. No
// thread waits on a parse that has ended; none takes more work.
TEST(SmallestEncoder, StopsOnEveryThreadAtOnce) {
    Bytes in;
    for (const datagen::File &f : datagen::set()) in.insert(in.end(), f.bytes.begin(), f.bytes.end());
    ASSERT_GE(in.size(), size_t(1) << 20);  // large enough for threads
    struct Stop {
        uint64_t at;
        static int when(uint64_t done, uint64_t, void *self) { return done >= static_cast<Stop *>(self)->at; }
    };
    Bytes out(format::container_bound(in.size())), small(64 << 10);
    for (unsigned threads : {2u, 4u}) {
        for (uint64_t at : {uint64_t(1), uint64_t(200000), uint64_t(1) << 20}) {
            Stop stop{at};
            const kov_compress_options o = {1, threads, Stop::when, &stop};
            size_t n = 0;
            EXPECT_EQ(kov_compress(in.data(), in.size(), out.data(), out.size(), &n, &o), KOV_ERR_CANCELLED)
                << threads << " threads, stopped at " << at;
        }
        const kov_compress_options o = {1, threads, nullptr, nullptr};
        size_t n = 0;
        EXPECT_EQ(kov_compress(in.data(), in.size(), small.data(), small.size(), &n, &o), KOV_ERR_DST_TOO_SMALL)
            << threads << " threads";
    }
}

// A container that cannot fit is refused while it is being built, not once
// the whole input is encoded. (The same check refuses one past the format's
// 2^31 - 1 bytes.) With room for 64 KiB, an incompressible 4 MiB input stops
// within a few progress strides of the point where its container passes it.
TEST(Encoder, RefusesAsSoonAsTheContainerPassesItsRoom) {
    std::mt19937 rng(5);
    Bytes noise(4 << 20);
    for (auto &x : noise) x = uint8_t(rng());
    Bytes room(64 << 10);
    // How far the last sweep over the input got. -b sweeps twice: the greedy
    // pass for its copies, then the parse, which can tell early.
    struct Sweep {
        uint64_t last = 0, furthest = 0;
        static int track(uint64_t done, uint64_t, void *self) {
            Sweep &s = *static_cast<Sweep *>(self);
            if (done < s.last) s.furthest = 0;
            s.last = done;
            s.furthest = done > s.furthest ? done : s.furthest;
            return 0;
        }
    };
    for (int smallest : {0, 1}) {
        Sweep sweep;
        const kov_compress_options options = {smallest, 1, Sweep::track, &sweep};
        size_t written = 0;
        EXPECT_EQ(kov_compress(noise.data(), noise.size(), room.data(), room.size(), &written, &options),
                  KOV_ERR_DST_TOO_SMALL)
            << smallest;
        EXPECT_LT(sweep.furthest, uint64_t(256 << 10)) << smallest;
    }
}
