// The group loops against the checked loop: the same bytes and the same
// status on every container. Cases sit at every group boundary and partial
// group, and on both sides of each limit of a group's bound and of the
// vector path.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "decode.h"
#include "helpers.h"

namespace {

using kovlib::decoder::Path;

Decoded decode_by(const ContainerBuilder &b, uint32_t original_length, Path path) {
    const KOVHD h = b.header(original_length);
    const Bytes flags = b.flags(), data = b.data;
    Decoded d{KOV_OK, Bytes(original_length)};
    d.status = kovlib::decoder::decode_all(h, flags.data(), data.data(), d.out.data(), {}, path);
    return d;
}

// What the tokens make, read as far as their operands go: the length at
// which a sound container decodes.
size_t made_by(const ContainerBuilder &b) {
    size_t made = 0, at = 0;
    const Bytes &d = b.data;
    for (uint8_t kind : b.kinds) {
        if (at >= d.size()) break;
        if (kind == kovlib::format::SINGLE) made += 1, at += 1;
        else if (kind == kovlib::format::RUN) made += d[at], at += 1 + d[at];
        else if (at + 1 < d.size()) made += kind == kovlib::format::FILL ? d[at] : d[at + 1] & 15, at += 2;
    }
    return made;
}

// Every path on the container at `length` and at a byte either side: the
// checked loop's status, and its bytes where it succeeds.
void expect_paths_agree(const ContainerBuilder &b, size_t length, const std::string &what) {
    for (size_t n : {length, length - (length > 0), length + 1}) {
        const Decoded want = decode_by(b, uint32_t(n), Path::checked);
        for (Path p : kovlib::decoder::kEveryPath) {
            if (p == Path::checked || !kovlib::decoder::have_path(p)) continue;
            const Decoded got = decode_by(b, uint32_t(n), p);
            ASSERT_EQ(got.status, want.status) << what << ", length " << n << ", path " << kovlib::decoder::path_name(p);
            if (want.status == KOV_OK) {
                ASSERT_EQ(got.out, want.out) << what << ", path " << kovlib::decoder::path_name(p);
            }
        }
    }
}

// 32 tokens making 4096 bytes, after which the vector path may take groups.
ContainerBuilder history() {
    ContainerBuilder b;
    for (int k = 0; k < 16; ++k) b.fill(255, uint8_t('a' + k)).single(uint8_t('A' + k));
    return b;
}

// Tokens chosen at random, with their counts and distances drawn to sit on
// the limits:
// - short and long runs and fills;
// - copies shorter and longer than their distance;
// - copies of nothing;
// - now and then one reaching before the output's start.
ContainerBuilder random_tokens(std::mt19937 &rng, ContainerBuilder b, size_t tokens, size_t made) {
    const unsigned counts[] = {0, 1, 2, 5, 15, 16, 17, 31, 32, 33, 64, 127, 255};
    for (size_t t = 0; t < tokens; ++t) {
        const unsigned kind = rng() % 8;
        if (kind < 3) {
            b.single(uint8_t(rng()));
            made += 1;
        } else if (kind == 3) {
            const unsigned n = rng() % 4 ? rng() % 34 : counts[rng() % 13];
            Bytes lit(n);
            for (auto &x : lit) x = uint8_t(rng());
            b.run(lit);
            made += n;
        } else if (kind == 4) {
            const unsigned n = rng() % 4 ? rng() % 34 : counts[rng() % 13];
            b.fill(uint8_t(n), uint8_t(rng()));
            made += n;
        } else {
            const unsigned n = rng() % 16;
            unsigned d = 1 + rng() % (rng() % 3 ? 40 : 4095);
            if (rng() % 64 == 0) d = rng() % 2 ? 0 : unsigned(made) + 1;
            b.copy(d, n);
            made += n;
        }
    }
    return b;
}

// A group of runs of the given lengths, each of its own letters, and singles
// after them. Then two runs of 255 after the group. That gives operands
// enough for the vector path to take a group whose operands span up to 512
// bytes.
void runs_then_tail(ContainerBuilder &b, std::initializer_list<size_t> lengths) {
    uint8_t letter = 'A';
    for (size_t n : lengths) {
        Bytes lit(n);
        for (auto &x : lit) x = letter++;
        b.run(lit);
    }
    for (size_t k = lengths.size(); k < 32; ++k) b.single(uint8_t('a' + k % 26));
    b.run(Bytes(255, 'y')).run(Bytes(255, 'z'));
}

}  // namespace

TEST(GroupLoops, AgreeWithTheCheckedLoopOnRandomContainers) {
    std::mt19937 rng(24);
    for (int round = 0; round < 600; ++round) {
        // Every token count from none to past three groups, then longer ones;
        // half of them after the history the vector path needs.
        const size_t tokens = round < 200 ? size_t(round % 100) : 100 + rng() % 400;
        const bool long_output = round % 2;
        ContainerBuilder start = long_output ? history() : ContainerBuilder();
        const ContainerBuilder b = random_tokens(rng, start, tokens, long_output ? 4096 : 0);
        const size_t n = made_by(b);
        expect_paths_agree(b, n, "round " + std::to_string(round));
        // The operand stream cut by a byte or two.
        for (size_t cut : {1, 2})
            if (b.data.size() >= cut) {
                ContainerBuilder c = b;
                c.data.resize(c.data.size() - cut);
                expect_paths_agree(c, n, "round " + std::to_string(round) + " cut " + std::to_string(cut));
            }
    }
}

TEST(GroupLoops, AgreeOnDamageAtEveryTokenOfTheFirstGroups) {
    // A sound container of three groups and a part after the history. Each
    // token in turn is replaced by a copy reaching one byte before the start,
    // then by a run whose count passes the operands' end.
    ContainerBuilder base = history();
    for (int t = 0; t < 100; ++t) base.single(uint8_t('a' + t % 26)).copy(1 + t % 9, 4);
    for (size_t at = 32; at < base.kinds.size(); ++at) {
        ContainerBuilder c = base;
        c.kinds[at] = kovlib::format::COPY;
        expect_paths_agree(c, made_by(c), "copy at token " + std::to_string(at));
        ContainerBuilder r = base;
        r.kinds[at] = kovlib::format::RUN;
        expect_paths_agree(r, made_by(r), "run at token " + std::to_string(at));
    }
}

TEST(GroupLoops, AgreeOnBothSidesOfEachLimit) {
    // Each row is a group after the history (or before it), followed by
    // `after` single tokens. Every length is tried at the tokens' own output
    // and a byte either side. That moves the room at the group's start across
    // its bound.
    struct Case {
        const char *name;
        std::function<void(ContainerBuilder &)> group;
        bool after_history;
    } cases[] = {
        {"32 singles", [](ContainerBuilder &b) { for (int k = 0; k < 32; ++k) b.single(uint8_t(k)); }, true},
        {"runs of 32, within the operand window",
         [](ContainerBuilder &b) { for (int k = 0; k < 32; ++k) k < 2 ? (void)b.run(Bytes(32, 'r')) : (void)b.single('s'); }, true},
        {"a run of 33", [](ContainerBuilder &b) { b.run(Bytes(33, 'r')); for (int k = 1; k < 32; ++k) b.single('s'); }, true},
        {"operands of 128 bytes",
         [](ContainerBuilder &b) { b.run(Bytes(32, 'r')); b.run(Bytes(31, 'q')); b.run(Bytes(2, 'p'));
                                   for (int k = 3; k < 32; ++k) b.single('s'); }, true},
        {"operands of 129 bytes",
         [](ContainerBuilder &b) { b.run(Bytes(32, 'r')); b.run(Bytes(32, 'q')); b.run(Bytes(2, 'p'));
                                   for (int k = 3; k < 32; ++k) b.single('s'); }, true},
        {"a run of 240, the operands' end less than 512 bytes on",
         [](ContainerBuilder &b) { b.run(Bytes(240, 'r')); for (int k = 1; k < 32; ++k) b.single('s'); }, true},
        {"operands of 256 bytes, 512 more after them", [](ContainerBuilder &b) { runs_then_tail(b, {112, 112}); }, true},
        {"operands of 257 bytes, 512 more after them", [](ContainerBuilder &b) { runs_then_tail(b, {112, 113}); }, true},
        {"operands of 512 bytes, 512 more after them", [](ContainerBuilder &b) { runs_then_tail(b, {120, 120, 120, 120}); }, true},
        {"operands of 513 bytes, 512 more after them", [](ContainerBuilder &b) { runs_then_tail(b, {120, 120, 121, 120}); }, true},
        {"fills of 127, all 32 of them", [](ContainerBuilder &b) { for (int k = 0; k < 32; ++k) b.fill(127, uint8_t(k)); }, true},
        {"fills of 32 and 33", [](ContainerBuilder &b) { b.fill(32, 'f'); b.fill(33, 'g');
                                   for (int k = 2; k < 32; ++k) b.single('s'); }, true},
        {"copies at their length's distance",
         [](ContainerBuilder &b) { for (int k = 0; k < 32; ++k) b.copy(15, 15); }, true},
        {"a copy one closer than its length",
         [](ContainerBuilder &b) { for (int k = 0; k < 31; ++k) b.copy(15, 15); b.copy(14, 15); }, true},
        {"copies of nothing at distance 0", [](ContainerBuilder &b) { for (int k = 0; k < 32; ++k) b.copy(0, 0); }, true},
        {"a copy of one at distance 0", [](ContainerBuilder &b) { b.copy(0, 1); for (int k = 1; k < 32; ++k) b.single('s'); }, true},
        {"copies reaching the whole 4095", [](ContainerBuilder &b) { for (int k = 0; k < 32; ++k) b.copy(4095, 5); }, true},
        {"copies reaching back a move's 16 bytes, one of them 15",
         [](ContainerBuilder &b) { for (int k = 0; k < 32; ++k) b.copy(k == 20 ? 15 : 16, 15); }, true},
        {"copies repeating the byte before them", [](ContainerBuilder &b) { for (int k = 0; k < 32; ++k) b.copy(1, 15); }, true},
        {"copies reaching back 16 bytes, of nothing and of 1 to 15",
         [](ContainerBuilder &b) { for (int k = 0; k < 32; ++k) b.copy(16, unsigned(k % 16)); }, true},
        {"four copies, the third of nothing at distance 0",
         [](ContainerBuilder &b) { for (int k = 0; k < 32; ++k) k == 2 ? (void)b.copy(0, 0) : (void)b.copy(15, 15); }, true},
        {"four copies, the last one closer than its length",
         [](ContainerBuilder &b) { for (int k = 0; k < 32; ++k) b.copy(k % 4 == 3 ? 3 : 15, 15); }, true},
        {"four copies, the last reaching one byte too far in the first 4 KiB",
         [](ContainerBuilder &b) { b.fill(255, 'x').single('a').single('b').single('c');
                                   b.copy(5, 5).copy(5, 5).copy(5, 5).copy(274, 3);
                                   for (int k = 8; k < 32; ++k) b.single('s'); }, false},
        {"four copies, the last reaching the first byte in the first 4 KiB",
         [](ContainerBuilder &b) { b.fill(255, 'x').single('a').single('b').single('c');
                                   b.copy(5, 5).copy(5, 5).copy(5, 5).copy(273, 3);
                                   for (int k = 8; k < 32; ++k) b.single('s'); }, false},
        {"a copy reaching one byte too far in the first 4 KiB",
         [](ContainerBuilder &b) { b.fill(255, 'x'); for (int k = 1; k < 31; ++k) b.single('s'); b.copy(286, 3); }, false},
        {"a copy reaching the first byte in the first 4 KiB",
         [](ContainerBuilder &b) { b.fill(255, 'x'); for (int k = 1; k < 31; ++k) b.single('s'); b.copy(285, 3); }, false},
    };
    for (const Case &c : cases)
        for (size_t after : {0, 1, 31, 32, 33, 40, 63, 64, 100}) {
            ContainerBuilder b = c.after_history ? history() : ContainerBuilder();
            c.group(b);
            for (size_t k = 0; k < after; ++k) b.single('t');
            expect_paths_agree(b, made_by(b), std::string(c.name) + ", " + std::to_string(after) + " after");
        }
}

TEST(GroupLoops, AgreeOnEncodedData) {
    // The encoder's own containers, of text, of short and long repeats and of noise.
    std::mt19937 rng(3);
    Bytes text;
    const char *words[] = {"the ", "kov ", "container ", "of ", "tokens ", "and ", "runs\n", "copies, "};
    while (text.size() < 60000) {
        const char *w = words[rng() % 8];
        text.insert(text.end(), w, w + strlen(w));
        if (rng() % 50 == 0) text.insert(text.end(), 40 + rng() % 300, uint8_t(rng()));
        if (rng() % 40 == 0)
            for (int k = 0; k < 60; ++k) text.push_back(uint8_t(rng()));
    }
    const Bytes c = compress(text);
    const KOVHD h = kovlib::format::read_header(c.data());
    const uint8_t *flags = c.data() + kovlib::format::kHeaderSize;
    for (Path p : {Path::checked, Path::portable, Path::simd128, Path::avx2, Path::avx512, Path::best}) {
        Bytes out(h.original_length);
        ASSERT_EQ(kovlib::decoder::decode_all(h, flags, flags + kovlib::format::flag_bytes(h.flag_bits), out.data(), {}, p), KOV_OK);
        EXPECT_EQ(out, text) << "path " << kovlib::decoder::path_name(p);
    }
}

TEST(CpuPaths, KovCpuNamesTheFastestPathAllowed) {
    using kovlib::decoder::have_path;
    using kovlib::decoder::path_for;
    // The fastest path this build and CPU have, and the fastest of them at
    // or below each one.
    Path fastest = Path::portable;
    for (Path p : kovlib::decoder::kEveryPath)
        if (p != Path::checked && have_path(p)) fastest = p;
    const Path simd128 = have_path(Path::simd128) ? Path::simd128 : Path::portable;
    const Path avx2 = have_path(Path::avx2) ? Path::avx2 : simd128;
    const Path avx512 = have_path(Path::avx512) ? Path::avx512 : avx2;
    const struct {
        const char *value;
        Path want;
    } rows[] = {
        {nullptr, fastest},     {"", fastest},           {"portable", Path::portable}, {"Portable", Path::portable},
        {"avx2", avx2},         {"Avx2", avx2},          {"avx512", avx512},           {"AVX512", avx512},
        {"simd128", simd128},   {"avx5120", Path::portable}, {"avx", Path::portable},
        {"checked", Path::portable}, {"best", Path::portable}, {" avx512", Path::portable},
    };
    for (const auto &r : rows)
        EXPECT_EQ(path_for(r.value), r.want) << (r.value ? r.value : "unset");
}
