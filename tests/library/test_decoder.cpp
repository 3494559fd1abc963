// The decoder on hand-built containers: what each token makes, and every way
// a damaged container is refused.
#include <gtest/gtest.h>

#include "helpers.h"

namespace {

Decoded decode(const ContainerBuilder &b, uint32_t original_length) {
    return decode_file(b.file(original_length));
}

}  // namespace

TEST(Codec, PrintsNothing) {
    const Bytes in = bytes_of(std::string(20000, 'x') + "abcdeabcde");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const Decoded d = decode_file(compress(in));
    encode_with(smallest_encode, in);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(d.out, in);
}

// What containers decode to: some written byte by byte, the rest built
// token by token (for these the original length is the expected output's).
TEST(Decoder, TokensMakeWhatTheyEncode) {
    struct Case {
        const char *name;
        ContainerBuilder tokens;
        std::string expected;
        Bytes file;  // the whole container, where the row gives it
    } cases[] = {
        {"empty: the header alone", {}, "", {'K', 'O', 'V', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // flag_bits 2, data_length 1, original_length 1; flags 0x00; data 'a'
        {"one single in 18 bytes", {}, "a", {'K', 'O', 'V', 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x00, 'a'}},
        {"fill of three", {}, "aaa", {'K', 'O', 'V', 0, 2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0x80, 0x03, 'a'}},
        // flag_bits 3 means one token; the flag byte's other pairs say COPY
        // but lie beyond the token count
        {"odd flag bits and spare pairs are ignored", {}, "a",
         {'K', 'O', 'V', 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x3F, 'a'}},
        {"copy of 15 at distance 1 repeats the last byte", ContainerBuilder().single('x').copy(1, 15),
         std::string(16, 'x'), {}},
        {"copy shorter than its distance", ContainerBuilder().run(bytes_of("abcde")).copy(5, 3), "abcdeabc", {}},
        {"copy at distance 2 repeats a pair", ContainerBuilder().single('a').single('b').copy(2, 5), "abababa", {}},
        {"counts of 0 consume their operands", ContainerBuilder().run({}).fill(0, 'z').single('q'), "q", {}},
        {"zero-length copy reads nothing, even at distance 0", ContainerBuilder().copy(0, 0).single('k'), "k", {}},
        {"fill and run of 255", ContainerBuilder().fill(255, 'f').run(Bytes(255, 'r')),
         std::string(255, 'f') + std::string(255, 'r'), {}},
        {"copy reaching back the whole window",
         ContainerBuilder().run(Bytes(127, 'a')).fill(255, 'b').fill(255, 'c').fill(255, 'd').fill(255, 'e')
             .fill(255, 'f').fill(255, 'g').fill(255, 'h').fill(176, 'i').copy(2048, 4),
         std::string(127, 'a') + std::string(255, 'b') + std::string(255, 'c') + std::string(255, 'd') +
             std::string(255, 'e') + std::string(255, 'f') + std::string(255, 'g') + std::string(255, 'h') +
             std::string(176, 'i') + "aaaa", {}},
    };
    for (const Case &c : cases) {
        const Decoded d = decode_file(c.file.empty() ? c.tokens.file(uint32_t(c.expected.size())) : c.file);
        EXPECT_EQ(d.status, KOV_OK) << c.name;
        EXPECT_EQ(d.out, bytes_of(c.expected)) << c.name;
    }
}

TEST(Decoder, RefusesDamagedContainers) {
    struct Case {
        const char *name;
        ContainerBuilder tokens;
        size_t drop_data;  // operand bytes cut from the end of the data stream
        uint32_t original_length;
        kov_result expected;
    } cases[] = {
        {"single without its byte", ContainerBuilder().single('a'), 1, 1, KOV_ERR_OPERANDS_PAST_END},
        {"run without its count", ContainerBuilder().run(bytes_of("abcde")), 6, 5, KOV_ERR_OPERANDS_PAST_END},
        {"run count past the stream", ContainerBuilder().run(bytes_of("abcde")), 1, 5,
         KOV_ERR_OPERANDS_PAST_END},
        {"fill without its value", ContainerBuilder().fill(3, 'a'), 1, 3, KOV_ERR_OPERANDS_PAST_END},
        {"copy without its second byte", ContainerBuilder().single('a').copy(1, 3), 1, 4,
         KOV_ERR_OPERANDS_PAST_END},
        {"copy at distance 0", ContainerBuilder().single('a').copy(0, 3), 0, 4, KOV_ERR_COPY_BEFORE_START},
        {"copy before the first byte", ContainerBuilder().single('a').copy(2, 2), 0, 3,
         KOV_ERR_COPY_BEFORE_START},
        {"copy into empty output", ContainerBuilder().copy(1, 1), 0, 1, KOV_ERR_COPY_BEFORE_START},
        {"fill past the original length", ContainerBuilder().fill(4, 'a'), 0, 3, KOV_ERR_OUTPUT_OVERFLOW},
        {"run past the original length", ContainerBuilder().run(bytes_of("abcde")), 0, 4,
         KOV_ERR_OUTPUT_OVERFLOW},
        {"copy past the original length", ContainerBuilder().single('a').copy(1, 5), 0, 5,
         KOV_ERR_OUTPUT_OVERFLOW},
        {"single past the original length", ContainerBuilder().single('a').single('b'), 0, 1,
         KOV_ERR_OUTPUT_OVERFLOW},
        {"tokens end early", ContainerBuilder().single('a'), 0, 2, KOV_ERR_OUTPUT_SHORT},
    };
    for (const Case &c : cases) {
        ContainerBuilder b = c.tokens;
        b.data.resize(b.data.size() - c.drop_data);
        Decoded d = decode(b, c.original_length);
        EXPECT_EQ(d.status, c.expected) << c.name;
    }
}

TEST(Decoder, FastLoopKeepsTheCopyCheck) {
    // Far from both ends, where whole flag bytes are decoded without end
    // checks. (More than a flag byte's worst case of output and operands is
    // left.) A copy reaching one byte before the output's start, one at
    // distance 0, and, for contrast, a sound one.
    struct Case {
        unsigned distance;
        kov_result expected;
    } cases[] = {{601, KOV_ERR_COPY_BEFORE_START}, {0, KOV_ERR_COPY_BEFORE_START}, {600, KOV_OK}};
    for (const Case &c : cases) {
        ContainerBuilder b;
        for (int k = 0; k < 4; ++k) b.run(Bytes(150, uint8_t('a' + k)));  // 600 bytes
        b.copy(c.distance, 15).single('s').single('s').single('s');
        for (int k = 0; k < 12; ++k) b.run(Bytes(127, 'r'));  // 1536 operand bytes still to come
        const uint32_t length = 600 + 15 + 3 + 12 * 127;
        Decoded d = decode(b, length);
        EXPECT_EQ(d.status, c.expected) << "distance " << c.distance;
        if (c.expected == KOV_OK) {
            EXPECT_EQ(Bytes(d.out.begin() + 600, d.out.begin() + 615), Bytes(15, 'a'));
        }
    }
}
