// The header record, the flag stream's and operand stream's writers and the
// console utilities.
#include <gtest/gtest.h>

#include <memory>

#include "KOVHD.h"
#include "console.h"
#include "container_writer.h"
#include "flagMgr.h"
#include "flag_writer.h"
#include "helpers.h"

TEST(Header, RoundTripsLittleEndianFields) {
    const uint8_t raw[16] = {'K', 'O', 'V', 0, 0x02, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
    KOVHD h = format::read_header(raw);
    EXPECT_TRUE(format::magic_ok(h));
    EXPECT_EQ(h.flag_bits, 2u);
    EXPECT_EQ(h.data_length, 0x04030201u);
    EXPECT_EQ(h.original_length, 0xFFFFFFFFu);
    uint8_t back[16];
    format::write_header(h, back);
    EXPECT_EQ(Bytes(back, back + 16), Bytes(raw, raw + 16));
}

TEST(Header, MagicNeedsTheZeroByte) {
    const uint8_t raw[16] = {'K', 'O', 'V', '!'};
    EXPECT_FALSE(format::magic_ok(format::read_header(raw)));
}

// The format's own writer: the packed stream, its length and the fields
// after each count of tokens. Counts go from none, through a byte filled by
// four, to partial bytes after whole ones.
TEST(FlagMgr, PacksFourKindsToAByteAndOwnsThem) {
    struct Case {
        std::vector<uint8_t> kinds;
        Bytes packed;
    } cases[] = {
        {{}, {}},
        {{1, 3, 2, 0}, {0x78}},
        {{3, 3, 3, 3, 3}, {0xFF, 0xC0}},  // a partial byte after a whole one: its spare pairs zero
        {{7}, {0xC0}},                     // only the low two bits count
        {{1, 2}, {0x60}},
        {{3, 3, 3, 3, 3, 3, 3, 1, 2, 1}, {0xFF, 0xFD, 0x90}},
        {{0, 0, 0, 0, 0, 0, 0, 0}, {0x00, 0x00}},
    };
    for (const Case &c : cases) {
        flagMgr f;
        EXPECT_EQ(f.total_bits, UINT32_MAX);
        for (uint8_t k : c.kinds) f.add_flag(k);
        const size_t n = c.kinds.size();
        EXPECT_EQ(f.bytes.size(), n / 4) << n;
        EXPECT_EQ(f.bit_count, 2 * (n % 4)) << n;
        EXPECT_EQ(f.total_bits, UINT32_MAX) << "counted before get_bits(), " << n;
        const uint32_t bits = f.get_bits();
        EXPECT_EQ(bits, 2 * n);
        EXPECT_EQ(f.total_bits, bits);
        const Bytes got = f.get_flag();
        EXPECT_EQ(got.size(), (bits + 7) / 8) << n;
        EXPECT_EQ(got, c.packed) << n;
    }
}

// The whole stream of a writer from token 0 into buf, once finished as the
// encoder finishes it. The unfinished last byte (its spare low pairs zero)
// comes back in partial[].
Bytes finished(FlagWriter &f, Bytes &buf) {
    f.finish();
    for (int k = 0; k < f.partials; ++k) buf[f.partial[k].at] = f.partial[k].bits;
    return buf;
}

TEST(FlagWriter, PacksFirstTokenIntoTopBits) {
    std::vector<uint8_t> nine;  // a full 32-token word, then one more byte
    for (int i = 0; i < 9; ++i) nine.insert(nine.end(), {1, 3, 2, 0});
    struct Case {
        std::vector<uint8_t> kinds;
        Bytes packed;
        uint32_t bits;
    } cases[] = {
        {{}, {}, 0},
        {{1, 3, 2, 0}, {0x78}, 8},
        {{3, 3, 3, 3, 3}, {0xFF, 0xC0}, 10},
        {{7}, {0xC0}, 2},  // only the low two bits count
        {nine, Bytes(9, 0x78), 72},
    };
    for (const Case &c : cases) {
        Bytes buf(c.packed.size());  // exactly the stream
        FlagWriter f(buf.data());
        for (uint8_t k : c.kinds) f.add_flag(k);
        EXPECT_EQ(f.get_bits(), c.bits);
        EXPECT_EQ(finished(f, buf), c.packed);
    }
}

// A stream written in two parts is the stream written at once. The second
// part starts from any token, and partly from packed bytes at any offset.
// The bytes the parts share are joined from their partial[]. The kinds fill
// two of the writer's 32-token words and part of a third. Every buffer is
// exactly its stream's size, so AddressSanitizer catches a store past it.
TEST(FlagWriter, PartsFromAnyTokenJoinToTheWholeStream) {
    std::vector<uint8_t> kinds = {1, 3, 2, 0, 3, 3, 1, 2, 0, 1, 2, 3, 3, 2, 1};
    for (unsigned i = 0; kinds.size() < 75; ++i) kinds.push_back(uint8_t((i * 7 + i / 5) & 3));
    const size_t size = (kinds.size() + 3) / 4;
    Bytes whole(size);
    FlagWriter one(whole.data());
    for (uint8_t k : kinds) one.add_flag(k);
    const Bytes want = finished(one, whole);
    for (size_t cut = 0; cut <= kinds.size(); ++cut)
        for (size_t plain = 0; cut + plain <= kinds.size(); ++plain) {
            // The second part: `plain` kinds one by one, the rest packed.
            const std::vector<uint8_t> rest(kinds.begin() + long(cut + plain), kinds.end());
            Bytes packed((rest.size() + 3) / 4);
            FlagWriter p(packed.data());
            for (uint8_t k : rest) p.add_flag(k);
            packed = finished(p, packed);

            Bytes got(size, 0xAA);  // bytes no part stores keep this
            FlagWriter first(got.data()), second(got.data(), cut);
            for (size_t i = 0; i < cut; ++i) first.add_flag(kinds[i]);
            for (size_t i = cut; i < cut + plain; ++i) second.add_flag(kinds[i]);
            second.add_packed(packed.data(), rest.size());
            first.finish();
            second.finish();
            for (const FlagWriter *part : {&first, &second})
                for (int k = 0; k < part->partials; ++k) got[part->partial[k].at] = 0;
            for (const FlagWriter *part : {&first, &second})
                for (int k = 0; k < part->partials; ++k) got[part->partial[k].at] |= part->partial[k].bits;
            EXPECT_EQ(Bytes(got.begin(), got.begin() + long(want.size())), want) << cut << " + " << plain;
            EXPECT_EQ(second.tokens(), kinds.size() - cut);
        }
}

// A RUN's literals of every count, copied in order after what the stream
// already holds. Source and stream have exactly that many bytes, so
// AddressSanitizer catches a piece read or written past either end.
TEST(OperandWriter, PutsEveryCountOfLiteralsExactly) {
    for (unsigned n = 0; n <= format::kMaxCount; ++n) {
        Bytes src(n);
        for (unsigned i = 0; i < n; ++i) src[i] = uint8_t(i * 37 + 1);
        std::unique_ptr<uint8_t[]> out(new uint8_t[n + 1]);
        kovlib::OperandWriter ops{out.get()};
        ops.put(uint8_t(0xA5));
        ops.put_literals(src.data(), n);
        ASSERT_EQ(ops.p, out.get() + n + 1) << n;
        EXPECT_EQ(out[0], 0xA5) << n;
        EXPECT_EQ(Bytes(out.get() + 1, out.get() + n + 1), src) << n;
    }
}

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
