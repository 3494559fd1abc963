// The streaming decoder against the one-shot call: the same bytes and the
// same status for every container. Containers are cut into pieces of every
// size, given in order or read where the decoder asks.
#include <gtest/gtest.h>

#include <random>

#include "helpers.h"

namespace {

struct Result {
    kov_result status;
    Bytes out;
    size_t consumed = 0;      // container bytes the decoder took, in order
    size_t flag_reads = 0;    // pieces read from the flag stream, reading where asked
};

Result one_shot(const Bytes &input) {
    kov_header info;
    const uint8_t none = 0;
    Result r{kov_read_header(input.empty() ? &none : input.data(), input.size(), &info), {}};
    if (r.status != KOV_OK) return r;
    if (input.size() >= info.container_size) r.out.resize(info.original_length);  // a cut one is refused first
    size_t written = 0;
    r.status = kov_decompress(input.data(), input.size(), r.out.data(), r.out.size(), &written, nullptr, nullptr);
    return r;
}

// The input in pieces of at most `piece` bytes, each in a buffer of its own
// exact size. In order, each piece starts where the last one's taken bytes
// ended. With `seek`, each is at the decoder's next offset. A piece of
// nothing comes at the input's end.
Result streamed(const Bytes &input, size_t piece, bool seek, kov_progress_fn progress = nullptr) {
    kov_decoder *d = kov_decoder_create(progress, nullptr);
    Result r{KOV_OK, {}};
    kov_header info;
    const bool header = kov_read_header(input.data(), input.size(), &info) == KOV_OK;
    size_t pos = 0;
    for (size_t calls = 0;; ++calls) {
        if (seek) pos = size_t(std::min<uint64_t>(kov_decoder_next_offset(d), input.size()));
        const size_t n = std::min(piece, input.size() - pos);
        const Bytes bytes = slice(input, pos, n);
        if (header && n && pos >= kovlib::format::kHeaderSize && pos < kovlib::format::kHeaderSize + kovlib::format::flag_bytes(info.flag_bits))
            ++r.flag_reads;
        size_t used = 0, made = 0;
        const void *out = nullptr;
        r.status = kov_decoder_decode(d, pos, n ? bytes.data() : nullptr, n, &used, &out, &made);
        const uint8_t *o = static_cast<const uint8_t *>(out);
        if (made) r.out.insert(r.out.end(), o, o + made);
        pos += used;
        if (!seek) r.consumed = pos;
        if (r.status != KOV_OK || kov_decoder_finished(d)) break;
        if (calls > 4 * input.size() + 100) {
            ADD_FAILURE() << "the decoder makes no progress";
            break;
        }
    }
    // Once done, it stays done: the same status and nothing more.
    size_t used = 1, made = 1;
    const void *out = nullptr;
    const uint8_t byte = 0;
    EXPECT_EQ(kov_decoder_decode(d, input.size(), &byte, 1, &used, &out, &made), r.status);
    EXPECT_EQ(used + made, 0u);
    kov_decoder_free(d);
    return r;
}

Bytes text_like(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    const char *words[] = {"the ", "window ", "of ", "4095 ", "bytes ", "slides\n", "over ", "copies, "};
    Bytes b;
    while (b.size() < n) {
        const char *w = words[rng() % 8];
        b.insert(b.end(), w, w + strlen(w));
        if (rng() % 60 == 0) b.insert(b.end(), 20 + rng() % 400, uint8_t(rng()));
        if (rng() % 30 == 0)
            for (int k = 0; k < 50; ++k) b.push_back(uint8_t(rng()));
    }
    b.resize(n);
    return b;
}

// A container with one count of its header changed: at 8 the operand
// stream's length, at 12 the original length.
Bytes with_header(Bytes c, size_t at, uint32_t value) {
    KOVHD h = kovlib::format::read_header(c.data());
    (at == 8 ? h.data_length : h.original_length) = value;
    kovlib::format::write_header(h, c.data());
    return c;
}

}  // namespace

TEST(StreamDecoder, MatchesTheOneShotCallInEveryPieceSize) {
    const Bytes big = compress(text_like(700000, 1));     // slides the window a few times
    const Bytes small = compress(text_like(5000, 2));
    const Bytes tiny = compress(bytes_of("abcabcabcabcabcab"));
    ContainerBuilder far;  // a copy 4095 back, across the window's slide
    for (int k = 0; k < 1100; ++k) far.fill(255, uint8_t(k));
    far.copy(4095, 15).copy(1, 15);
    const Bytes far_copy = far.file(1100 * 255 + 30);
    const size_t big_data = big.size() - kovlib::format::flag_bytes(kovlib::format::read_header(big.data()).flag_bits) - 16;
    Bytes trailing = small;
    trailing.insert(trailing.end(), {'K', 'O', 'V', 0, 9, 9});
    Bytes deep_damage = big;  // a copy's distance turned to 0 far into the operand stream
    {
        const KOVHD h = kovlib::format::read_header(big.data());
        const size_t flags_at = kovlib::format::kHeaderSize;
        for (uint64_t t = kovlib::format::token_count(h.flag_bits) * 3 / 4, at = 0;; ++t)
            if (((big[flags_at + t / 4] >> (6 - 2 * (t % 4))) & 3) == kovlib::format::COPY) {
                // the token's operands: walk the stream to it
                size_t ip = 0;
                for (uint64_t u = 0; u < t; ++u) {
                    const unsigned kind = (big[flags_at + u / 4] >> (6 - 2 * (u % 4))) & 3;
                    const uint8_t *data = big.data() + flags_at + kovlib::format::flag_bytes(h.flag_bits);
                    ip += kind == kovlib::format::SINGLE ? 1 : kind == kovlib::format::RUN ? 1 + data[ip] : 2;
                }
                at = flags_at + kovlib::format::flag_bytes(h.flag_bits) + ip;
                deep_damage[at] = 0;
                deep_damage[at + 1] &= 0x0F;
                break;
            }
    }
    Bytes foreign = small;
    foreign[3] = '!';
    Bytes cut_and_damaged = deep_damage;  // the damage first, the cut at the end: the cut is named
    cut_and_damaged.pop_back();
    struct Case {
        const char *name;
        Bytes input;
        kov_result expected;
    } cases[] = {
        {"text, many windows", big, KOV_OK},
        {"text", small, KOV_OK},
        {"tiny", tiny, KOV_OK},
        {"a copy 4095 back across the slide", far_copy, KOV_OK},
        {"bytes after the container are left", trailing, KOV_OK},
        {"empty container", ContainerBuilder().file(0), KOV_OK},
        {"no bytes", {}, KOV_ERR_NOT_A_CONTAINER},
        {"half a header", slice(small, 0, 9), KOV_ERR_NOT_A_CONTAINER},
        {"the header alone", slice(small, 0, 16), KOV_ERR_TRUNCATED},
        {"cut in the flag stream", slice(small, 0, 40), KOV_ERR_TRUNCATED},
        {"cut in the operands", slice(big, 0, big.size() - big_data / 2), KOV_ERR_TRUNCATED},
        {"cut by its last byte", slice(big, 0, big.size() - 1), KOV_ERR_TRUNCATED},
        {"wrong magic", foreign, KOV_ERR_NOT_A_CONTAINER},
        {"impossible length", with_header(tiny, 12, 1000000), KOV_ERR_LENGTH_IMPOSSIBLE},
        {"a copy at distance 0 deep inside", deep_damage, KOV_ERR_COPY_BEFORE_START},
        {"that copy, and the container cut", cut_and_damaged, KOV_ERR_TRUNCATED},
        {"one byte more than its tokens make", with_header(small, 12, 5001), KOV_ERR_OUTPUT_SHORT},
        {"one byte less", with_header(small, 12, 4999), KOV_ERR_OUTPUT_OVERFLOW},
        {"a header announcing 2 GiB, cut after 20 bytes",
         {'K', 'O', 'V', 0, 0xFE, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0x40, 0, 0, 0},
         KOV_ERR_TRUNCATED},
        {"a token and no operand stream", {'K', 'O', 'V', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00},
         KOV_ERR_OPERANDS_PAST_END},
        {"an operand stream a byte short", with_header(slice(small, 0, small.size() - 1), 8,
                                                       kovlib::format::read_header(small.data()).data_length - 1),
         KOV_ERR_OPERANDS_PAST_END},
    };
    for (const Case &c : cases) {
        const Result want = one_shot(c.input);
        ASSERT_EQ(want.status, c.expected) << c.name;
        const size_t whole = std::max<size_t>(c.input.size(), 1);
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(255), size_t(256), size_t(257), size_t(4096),
                             size_t(65536), whole}) {
            if (piece < 256 && c.input.size() > 100000) continue;  // long enough in bigger pieces
            for (bool seek : {false, true}) {
                const Result got = streamed(c.input, piece, seek);
                const std::string what = std::string(c.name) + ", pieces of " + std::to_string(piece) +
                                         (seek ? ", read where asked" : ", in order");
                ASSERT_EQ(got.status, want.status) << what;
                if (want.status == KOV_OK) {
                    ASSERT_EQ(got.out, want.out) << what;
                    if (!seek) {
                        EXPECT_EQ(got.consumed, size_t(kovlib::format::container_size(kovlib::format::read_header(c.input.data()))))
                            << what;
                    }
                }
            }
        }
    }
}

TEST(StreamDecoder, ReadingWhereAskedKeepsFewFlags) {
    // 1.2 million tokens: a flag stream of 300 KB, asked for a part at a time
    // rather than taken whole before the operands.
    ContainerBuilder b;
    for (int k = 0; k < 1200000; ++k) b.single(uint8_t(k));
    const Bytes c = b.file(1200000);
    const Result got = streamed(c, 4096, true);
    ASSERT_EQ(got.status, KOV_OK);
    EXPECT_EQ(got.out, b.data);
    EXPECT_GE(got.flag_reads, 300000u / 4096);
}

TEST(StreamDecoder, RefusesPiecesItCannotUse) {
    const Bytes c = compress(text_like(3000, 3));
    kov_decoder *d = kov_decoder_create(nullptr, nullptr);
    ASSERT_NE(d, nullptr);
    size_t used = 9, made = 9;
    const void *out = nullptr;
    struct Case {
        const char *name;
        uint64_t offset;
        const void *src;
        size_t n;
        size_t *used;
    } cases[] = {
        {"before the header's next byte", 1, c.data() + 1, 10, &used},
        {"the operands before the flags", 16 + 100, c.data() + 116, 10, &used},
        {"no bytes to go with a count", 0, nullptr, 10, &used},
        {"nowhere to store the count taken", 0, c.data(), 10, nullptr},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(kov_decoder_decode(d, k.offset, k.src, k.n, k.used, &out, &made), KOV_ERR_INVALID_ARGUMENT) << k.name;
    }
    // Nothing was changed: the whole container still decodes.
    ASSERT_EQ(kov_decoder_decode(d, 0, c.data(), c.size(), &used, &out, &made), KOV_OK);
    EXPECT_EQ(used, c.size());
    EXPECT_TRUE(kov_decoder_finished(d));
    kov_decoder_free(d);
    kov_decoder_free(nullptr);
}

TEST(StreamDecoder, StopsWhenProgressSaysSo) {
    const Bytes c = compress(text_like(400000, 4));
    auto stop = [](uint64_t, uint64_t, void *) { return 1; };
    EXPECT_EQ(streamed(c, 1 << 16, false, stop).status, KOV_ERR_CANCELLED);
    Bytes out(400000);
    size_t w = 0;
    EXPECT_EQ(kov_decompress(c.data(), c.size(), out.data(), out.size(), &w, stop, nullptr), KOV_ERR_CANCELLED);
}
