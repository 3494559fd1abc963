// seek_symb on its defining examples, and the hash-chain finder against it:
// per position, and as whole containers.
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"
#include "match_finder.h"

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
