// The match finders:
// - seek_symb on its defining examples;
// - the hash-chain finder against it;
// - the greedy encoder's finder, which skips the positions that cannot start
//   a copy, against both. It is checked per position, as the greedy pass's
//   decisions, and as whole containers.
#include <gtest/gtest.h>

#include <random>

#include "greedy.h"
#include "helpers.h"
#include "match_finder.h"
#include "skip_finder.h"

namespace {

uint16_t seek(const std::string &window, const std::string &ahead) {
    std::string all = window + ahead;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(all.data());
    return seek_symb(p, p + window.size(), p + all.size());
}

// Inputs where matches are plentiful and ties common.
std::vector<std::pair<std::string, Bytes>> structured_inputs() {
    std::vector<std::pair<std::string, Bytes>> v;
    std::mt19937 rng(42);
    for (unsigned alphabet : {2u, 3u, 4u, 16u}) {
        Bytes b(3000);
        for (auto &x : b) x = uint8_t('a' + rng() % alphabet);
        v.push_back({"random over " + std::to_string(alphabet) + " letters", b});
    }
    for (unsigned period : {1u, 2u, 3u, 5u, 7u, 15u, 16u, 17u}) {
        Bytes b(2500);
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i % period * 37);
        for (size_t i = 100; i < b.size(); i += 211) b[i] ^= 0x55;  // breaks that end matches at varied places
        v.push_back({"period " + std::to_string(period), b});
    }
    {
        Bytes b;
        for (int run = 1; run < 60; ++run) b.insert(b.end(), size_t(run), uint8_t(run % 3));
        v.push_back({"long runs", b});
    }
    {
        // A block repeated at distances 2047, 2048 and 2049.
        Bytes block(20);
        for (auto &x : block) x = uint8_t(200 + rng() % 50);
        Bytes b = block;
        for (unsigned gap : {2047u, 2048u, 2049u}) {
            Bytes filler(gap - block.size());
            for (auto &x : filler) x = uint8_t(rng() % 100);
            b.insert(b.end(), filler.begin(), filler.end());
            b.insert(b.end(), block.begin(), block.end());
        }
        v.push_back({"block at the window's edge", b});
    }
    for (size_t n : {0u, 1u, 5u, 9u, 14u, 15u, 16u}) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = uint8_t("abcab"[i % 5]);
        v.push_back({"short input of " + std::to_string(n), b});
    }
    return v;
}

bool fill_starts(const Bytes &in, int32_t pos) {
    return in.size() - size_t(pos) >= 3 && in[size_t(pos)] == in[size_t(pos) + 1] && in[size_t(pos)] == in[size_t(pos) + 2];
}

// `n` bytes repeating `period` random ones; with noise, a byte in about 97
// changed, which ends matches and periods at varied places.
Bytes periodic(size_t n, size_t period, bool noise) {
    std::mt19937 rng{unsigned(period)};
    Bytes pattern(period);
    for (auto &x : pattern) x = uint8_t(rng());
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = pattern[i % period];
    if (noise)
        for (size_t i = rng() % 97; i < n; i += 1 + rng() % 194) b[i] = uint8_t(rng());
    return b;
}

// The skipping finder's inputs:
// - lengths at every edge of its blocks of 2048 positions and its ring of
//   4096;
// - periods short and about the window;
// - runs crossing blocks and jumping whole ones;
// - edited text and images.
std::vector<std::pair<std::string, Bytes>> skip_inputs() {
    std::vector<std::pair<std::string, Bytes>> v;
    for (size_t n : {2047, 2048, 2049, 2050, 4095, 4096, 4097, 6143, 6144, 6145, 8191, 8192, 8193}) {
        const std::string len = std::to_string(n);
        std::mt19937 rng{unsigned(n)};
        Bytes letters(n);
        for (auto &x : letters) x = uint8_t('a' + rng() % 4);
        v.push_back({"4 letters, " + len, letters});
        v.push_back({"text, " + len, datagen::text(n, unsigned(n))});
        v.push_back({"image, " + len, image_bytes(n, unsigned(n))});
    }
    std::vector<size_t> periods;
    for (size_t p = 1; p <= 32; ++p) periods.push_back(p);
    for (size_t p = 2040; p <= 2056; ++p) periods.push_back(p);
    for (size_t p : periods)
        for (bool noise : {false, true})
            v.push_back({"period " + std::to_string(p) + (noise ? " with noise" : ""), periodic(3 * 2048 + 300, p, noise)});
    {
        // Runs that end on each side of a block's edge, one longer than a
        // block, and one that a FILL crosses three blocks of.
        Bytes b = datagen::text(16000, 3);
        const std::pair<size_t, size_t> runs[] = {{2030, 2045}, {2040, 2046}, {4090, 4097}, {6000, 8300}, {8400, 14800}};
        uint8_t value = 'x';
        for (const auto &[from, to] : runs) std::fill(b.begin() + long(from), b.begin() + long(to), value++);
        v.push_back({"runs across blocks", b});
    }
    for (unsigned seed : {1u, 2u}) {
        v.push_back({"edited text " + std::to_string(seed), edited(datagen::text(30000, seed), 80, seed)});
        v.push_back({"edited image " + std::to_string(seed), edited(image_bytes(30000, seed), 80, seed)});
        // A piece repeated with edits: matches at many distances, ties.
        const Bytes piece = datagen::text(3000, 10 + seed);
        Bytes b;
        for (unsigned k = 0; k < 5; ++k) {
            const Bytes e = edited(piece, 20, 20 * seed + k);
            b.insert(b.end(), e.begin(), e.end());
        }
        v.push_back({"edited repeats " + std::to_string(seed), b});
    }
    return v;
}

// Alphabets of one to six symbols, from the empty input to 300 bytes.
std::vector<std::pair<std::string, Bytes>> small_inputs() {
    std::vector<std::pair<std::string, Bytes>> v;
    std::mt19937 rng(6);
    for (unsigned alphabet = 1; alphabet <= 6; ++alphabet)
        for (size_t n = 0; n <= 300; n += n < 20 ? 1 : 11) {
            Bytes b(n);
            for (auto &x : b) x = uint8_t('a' + rng() % alphabet);
            v.push_back({std::to_string(alphabet) + " symbols, " + std::to_string(n), b});
        }
    return v;
}

// The skipping finder walked over the whole input as the greedy pass may
// walk it, from each position it names to the next. The positions it skips
// start no FILL and have no copy by the oracle. The ones it names are asked,
// and have the oracle's copy.
template <class Oracle>
void expect_skips_only_literals(const std::string &name, const Bytes &in) {
    const int32_t n = int32_t(in.size());
    Oracle oracle(in.data(), n);
    kovlib::match::SkipFinder fast(in.data(), n);
    const auto copy_at = [&](int32_t pos) {
        const uint16_t want = oracle.find(pos);
        return (want >> 12) >= kovlib::format::kMinCopy ? want : uint16_t(0);
    };
    for (int32_t pos = 0; pos < n;) {
        const int32_t next = fast.next_search(pos, n);
        ASSERT_GE(next, pos) << name;
        for (; pos < next; ++pos) {
            ASSERT_FALSE(fill_starts(in, pos)) << name << ": skipped the FILL at " << pos;
            ASSERT_EQ(copy_at(pos), 0) << name << ": skipped the copy at " << pos;
        }
        if (pos == n) break;
        if (!fill_starts(in, pos)) {
            ASSERT_EQ(fast.find(pos), copy_at(pos)) << name << " at " << pos;
        }
        ++pos;
    }
}

// The greedy pass's decision at each position: 0 where it does not reach,
// 1 for a literal, 1 << 16 | count for a FILL, 2 << 16 | word for a COPY.
struct Decisions {
    std::vector<uint32_t> at;
    void literals(int32_t pos, int32_t n) { std::fill(at.begin() + pos, at.begin() + pos + n, 1); }
    void fill(int32_t pos, unsigned n) { at[size_t(pos)] = 1 << 16 | n; }
    void copy(int32_t pos, uint16_t word) { at[size_t(pos)] = 2 << 16 | word; }
};

// Today's pass: greedy_step at every position reached, with the finder
// that searches at each.
Decisions stepwise(const Bytes &in) {
    const int32_t n = int32_t(in.size());
    Decisions d{std::vector<uint32_t>(in.size())};
    kovlib::match::HashChainFinder<kovlib::format::kMinCopy, true> finder(in.data(), n);
    for (int32_t pos = 0; pos < n;) pos = kovlib::greedy::greedy_step(in.data(), n, pos, finder, d);
    return d;
}

// greedy_run with the skipping finder over stretches of `stride` bytes, as
// the serial encoder and a chunk of the parallel one end theirs.
Decisions skipping(const Bytes &in, int32_t stride) {
    const int32_t n = int32_t(in.size());
    Decisions d{std::vector<uint32_t>(in.size())};
    kovlib::match::SkipFinder finder(in.data(), n);
    for (int32_t pos = 0; pos < n;) {
        const int32_t end = n - pos > stride ? pos + stride : n;
        const int32_t to = kovlib::greedy::greedy_run(in.data(), n, pos, end, finder, d);
        EXPECT_GE(to, end);
        pos = to;
    }
    return d;
}

}  // namespace

TEST(SeekSymb, FindsTheLongestThenTheNearest) {
    struct Case {
        std::string window, ahead;
        uint16_t word;
    } cases[] = {
        {"", "abc", 0},
        {"abcab", "", 0},
        {"abcab", "a", 0},
        {"abcab", "abx", 0x2002},
        {"xyzxyz", "xyzq", 0x3003},
        {"abzzzabyy", "abq", 0x2004},
        {"abcdzzzabq", "abcd", 0x400A},
        {std::string(2048, 'e'), std::string(15, 'e'), 0xF00F},
        {"vwxyz" + std::string(2043, '-'), "vwxyz", 0x5800},
        {"0123456789ABCDEF", "123456789ABCDEF", 0xF00F},
        {"a", "a", 0},  // a one-byte agreement is never a match
    };
    for (const Case &c : cases) EXPECT_EQ(seek(c.window, c.ahead), c.word) << c.window << "|" << c.ahead;
}

// Every match of at least MinLen bytes is seek_symb's, exactly; shorter ones
// are reported as none. A SkipFills finder is asked only where the greedy
// pass asks: not where three equal bytes start.
template <unsigned MinLen, bool SkipFills = false>
void expect_agreement() {
    for (const auto &[name, in] : structured_inputs()) {
        const int32_t n = int32_t(in.size());
        kovlib::match::ExhaustiveFinder slow(in.data(), n);
        kovlib::match::HashChainFinder<MinLen, SkipFills> fast(in.data(), n);
        for (int32_t pos = 0; pos < n; ++pos) {
            if (SkipFills && n - pos >= 3 && in[pos] == in[pos + 1] && in[pos] == in[pos + 2]) continue;
            const uint16_t want = slow.find(pos);
            const uint16_t got = fast.find(pos);
            if ((want >> 12) >= MinLen)
                ASSERT_EQ(got, want) << name << " at " << pos << ", MinLen " << MinLen;
            else
                ASSERT_EQ(got, 0) << name << " at " << pos << ", MinLen " << MinLen;
        }
    }
}

TEST(HashChainFinder, AgreesWithSeekSymbWhereverACopyIsMade) {
    expect_agreement<kovlib::format::kMinCopy>();
    expect_agreement<kovlib::format::kMinCopy, true>();
}

TEST(HashChainFinder, AgreesWithSeekSymbFromThreeBytes) { expect_agreement<3>(); }

// Restarted anywhere, the finder answers as one that saw every position:
// what lets the parallel encoder start a chunk's parse at the chunk.
TEST(HashChainFinder, AnswersAfterARestartAsFromTheStart) {
    for (const auto &input : structured_inputs()) {
        const std::string &name = input.first;
        const Bytes &in = input.second;
        const int32_t n = int32_t(in.size());
        auto asked = [&](int32_t pos) { return n - pos < 3 || in[pos] != in[pos + 1] || in[pos] != in[pos + 2]; };
        // Restarts at the window's edge behind the blocks of "block at the
        // window's edge" (at 0, 2047, 4095 and 6144), and back from the end.
        for (int32_t at : {1, 100, 2047, 2048, 2049, 4095, 4096, 6144}) {
            if (at >= n) continue;
            kovlib::match::HashChainFinder<kovlib::format::kMinCopy, true> whole(in.data(), n), restarted(in.data(), n);
            for (int32_t pos = 0; pos < n; ++pos)
                if (asked(pos)) restarted.find(pos);
            restarted.restart(at);
            for (int32_t pos = 0; pos < n; ++pos) {
                if (!asked(pos)) continue;
                const uint16_t want = whole.find(pos);
                if (pos >= at) {
                    ASSERT_EQ(restarted.find(pos), want) << name << " at " << pos << ", restarted at " << at;
                }
            }
        }
    }
}

TEST(HashChainFinder, EncoderWritesTheReferenceContainers) {
    std::vector<std::pair<std::string, Bytes>> inputs = structured_inputs();
    for (const char *name : {"small.tim", "icon.tim", "font.tim"}) inputs.push_back({name, datagen::file(name)});
    inputs.push_back({"picture.tim, first 17000 bytes", slice(datagen::file("picture.tim"), 0, 17000)});
    inputs.push_back({"text.txt, first 40000 bytes", slice(datagen::file("text.txt"), 0, 40000)});
    for (const auto &[name, in] : inputs) EXPECT_EQ(compress(in), compress(in, true)) << name;
}

TEST(SkipFinder, SkipsOnlyLiteralsAndFindsTheExhaustiveSearchsCopies) {
    for (const auto &[name, in] : small_inputs()) expect_skips_only_literals<kovlib::match::ExhaustiveFinder>(name, in);
    for (const auto &[name, in] : structured_inputs()) expect_skips_only_literals<kovlib::match::ExhaustiveFinder>(name, in);
    for (const auto &[name, in] : skip_inputs()) {
        if (in.size() <= 2050) expect_skips_only_literals<kovlib::match::ExhaustiveFinder>(name, in);
        // Longer inputs against the finder that searches everywhere,
        // itself checked against seek_symb above.
        else expect_skips_only_literals<kovlib::match::HashChainFinder<kovlib::format::kMinCopy, true>>(name, in);
    }
}

TEST(SkipFinder, GreedyPassMakesTheStepwiseDecisionsWhereverItStops) {
    for (const auto &[name, in] : skip_inputs()) {
        const Decisions want = stepwise(in);
        for (int32_t stride : {1, 5, 127, 2047, 2048, 1 << 30})
            ASSERT_EQ(skipping(in, stride).at, want.at) << name << ", stopping every " << stride;
    }
}

TEST(SkipFinder, EncoderWritesTheExhaustiveEncodersContainers) {
    std::vector<std::pair<std::string, Bytes>> inputs = small_inputs();
    for (const auto &input : skip_inputs())
        if (input.second.size() <= 2050 || input.first.rfind("period 204", 0) == 0) inputs.push_back(input);
    for (const auto &[name, in] : inputs) ASSERT_EQ(compress(in), compress(in, true)) << name;
}

namespace {

// The positions a walk like expect_skips_only_literals's names from `from`
// on, each with its match word (0 for a FILL start or no copy).
std::vector<std::pair<int32_t, uint16_t>> named(kovlib::match::SkipFinder &finder, const Bytes &in, int32_t from) {
    const int32_t n = int32_t(in.size());
    std::vector<std::pair<int32_t, uint16_t>> out;
    for (int32_t pos = from; (pos = finder.next_search(pos, n)) < n; ++pos)
        out.push_back({pos, fill_starts(in, pos) ? uint16_t(0) : finder.find(pos)});
    return out;
}

}  // namespace

// Restarted anywhere, after asking later positions, the finder answers as
// one that saw every position. A worker of the parallel encoder moves from
// chunk to chunk this way.
TEST(SkipFinder, AnswersAfterARestartAsFromTheStart) {
    for (const auto &[name, in] : skip_inputs()) {
        const int32_t n = int32_t(in.size());
        if (n < 8000 && name.rfind("period", 0) != 0) continue;  // the edges need the longer inputs
        kovlib::match::SkipFinder whole(in.data(), n);
        const auto all = named(whole, in, 0);
        for (int32_t at : {1, 100, 2047, 2048, 2049, 4095, 4096, 4097, 6143, 6144, 6145, 8191, 8192}) {
            if (at >= n) continue;
            kovlib::match::SkipFinder restarted(in.data(), n);
            named(restarted, in, n / 2);
            restarted.restart(at);
            const auto from = std::lower_bound(all.begin(), all.end(), std::make_pair(at, uint16_t(0)));
            ASSERT_EQ(named(restarted, in, at), decltype(all)(from, all.end())) << name << ", restarted at " << at;
        }
    }
}
