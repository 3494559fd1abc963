// The header record, the flag writer and the console utilities.
#include <gtest/gtest.h>

#include "KOVHD.h"
#include "console.h"
#include "flagMgr.h"
#include "helpers.h"

TEST(Header, RoundTripsLittleEndianFields) {
    // The four bytes 01 02 03 04 all differ, so a reader that took them in another order would not
    // give 0x04030201.
    const uint8_t raw[16] = {'K', 'O', 'V', 0, 0x02, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
    KOVHD h = kovfmt::read_header(raw);
    EXPECT_TRUE(kovfmt::magic_ok(h));
    EXPECT_EQ(h.flag_bits, 2u);
    EXPECT_EQ(h.data_length, 0x04030201u);
    EXPECT_EQ(h.original_length, 0xFFFFFFFFu);
    uint8_t back[16];
    kovfmt::write_header(h, back);
    // Comparing all 16 bytes also covers the magic and its zero byte, which the field checks above
    // do not compare one by one.
    EXPECT_EQ(Bytes(back, back + 16), Bytes(raw, raw + 16));
}

TEST(Header, MagicNeedsTheZeroByte) {
    // The twelve bytes not listed are zero, so the '!' in the fourth place is what makes the magic
    // fail.
    const uint8_t raw[16] = {'K', 'O', 'V', '!'};
    EXPECT_FALSE(kovfmt::magic_ok(kovfmt::read_header(raw)));
}

// Each flag takes two bits, filled from the top of the byte: 1, 3, 2, 0 become 01 11 10 00, which
// is 0x78. Five 3s need ten bits, so the second byte is 11 padded with zeros, 0xC0. get_bits
// counts the bits used, without the padding.
TEST(FlagMgr, PacksFirstTokenIntoTopBits) {
    struct Case {
        std::vector<uint8_t> kinds;
        Bytes packed;
        uint32_t bits;
    } cases[] = {
        {{}, {}, 0},
        {{1, 3, 2, 0}, {0x78}, 8},
        {{3, 3, 3, 3, 3}, {0xFF, 0xC0}, 10},
        {{7}, {0xC0}, 2},  // only the low two bits count
    };
    for (const Case &c : cases) {
        flagMgr f;
        for (uint8_t k : c.kinds) f.add_flag(k);
        EXPECT_EQ(f.get_bits(), c.bits);
        EXPECT_EQ(f.get_flag(), c.packed);
    }
}

// Without a dot, both calls return the whole name. A slash has no special meaning, so a dot in a
// folder name splits too.
TEST(FileNames, SplitAtTheLastDot) {
    struct Case {
        const char *name, *ext, *prefix;
    } cases[] = {
        {"notes.txt.kov", "kov", "notes.txt"},
        {"README", "README", "README"},
        {"name.", "", "name"},
        {".kov", "kov", ""},
        {"a.b.kov", "kov", "a.b"},
        {"dir.d/file", "d/file", "dir"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ruk::File::get_extention(c.name), c.ext) << c.name;
        EXPECT_EQ(ruk::File::get_prefix(c.name), c.prefix) << c.name;
    }
}

// The bar has 25 cells and rounds down: 2 of 4 gives 12.5, drawn as 12. The leading carriage
// return, with no newline, lets the next call draw over the same console line.
TEST(ProgressBar, DrawsPercentBarAndCounts) {
    struct Case {
        int32_t done, total;
        const char *text;
    } cases[] = {
        {0, 4, "\r  0% - [                         ]0/4"},
        {2, 4, "\r 50% - [############             ]2/4"},
        {4, 4, "\r100% - [#########################]4/4"},
        // The products are formed in 64 bits: no overflow near the limit.
        {2000000000, 2000000000, "\r100% - [#########################]2000000000/2000000000"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        ruk::gra::progress_bar(c.done, c.total);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
    }
}
