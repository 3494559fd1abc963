// The encoder: one greedy pass preferring a FILL, then a COPY of five or more
// bytes, else setting the byte aside as a pending literal.
#include <cstdio>
#include <cstring>
#include <vector>

#include "KOVHD.h"
#include "flagMgr.h"
#include "match_finder.h"
#include "platform.h"

using namespace kovfmt;

// Turns a block of bytes into a container held in memory. encode makes a single pass over the
// input and splits its tokens into two streams, the kinds in a flagMgr and the operands in a
// vector, which are joined behind the header once their sizes are known. Bytes that no token
// covers yet wait in pending, and save_hangup must write them before a FILL or COPY is added, or
// the output would come out in the wrong order. kov and kov_reference differ only in the match
// finder they pick.
uint16_t seek_symb(const uint8_t *window, const uint8_t *first, const uint8_t *end) {
    const int W = int(first - window);
    const int A = int(end - first);
    if (A == 0) return 0;
    // Row j, column k holds the length of the match that ends at window[k] and first[j]. Nothing
    // here checks bounds, so the window may hold at most kWindow bytes and the lookahead at most
    // kMaxCopy.
    uint8_t M[kMaxCopy][kWindow];
    for (int k = 0; k < W; ++k) M[0][k] = window[k] == first[0] ? 1 : 0;
    uint16_t best_len = 0, best_start = 0;
    for (int j = 1; j < A; ++j) {
        for (int k = j; k < W; ++k) {
            if (M[j - 1][k - 1] != 0 && window[k] == first[j]) {
                M[j][k] = uint8_t(M[j - 1][k - 1] + 1);
                // A nonzero cell in row j is j + 1, so >= lets a longer match win and, among
                // equals, the one nearest to first. With window abcab and lookahead abx, start 3
                // replaces start 0 and the distance is 2.
                if (M[j][k] >= best_len) {
                    best_start = uint16_t(k - M[j][k] + 1);
                    best_len = M[j][k];
                }
            } else {
                M[j][k] = 0;
            }
        }
    }
    if (best_len == 0) return 0;
    return kovmf::match_word(best_len, unsigned(W - best_start));
}

namespace {

// The pending literals: always the bytes just before the current position,
// so a first-in first-out queue of them is a stretch of the input.
struct pending {
    // Stale while count is 0; encode sets it again with the next byte it queues.
    const uint8_t *start = nullptr;
    uint32_t count = 0;
};

constexpr unsigned kProgressStride = 4096;  // positions between looks at the clock
constexpr int64_t kProgressMs = 999;

// 300 pending bytes become RUNs of 127, 127 and 46; 130 become a RUN of 127 and three SINGLEs.
// Four SINGLEs take 40 bits against 42 for a RUN, and at five both take 50.
void save_hangup(pending &queue, flagMgr *flags, std::vector<uint8_t> &data_stream) {
    const uint8_t *p = queue.start;
    uint32_t q = queue.count;
    if (q > kMaxLiterals) {
        while (q > kMaxCount) {
            flags->add_flag(RUN);
            data_stream.push_back(uint8_t(kMaxCount));
            data_stream.insert(data_stream.end(), p, p + kMaxCount);
            p += kMaxCount;
            q -= kMaxCount;
        }
        if (q > kMaxLiterals) {
            flags->add_flag(RUN);
            data_stream.push_back(uint8_t(q));
            data_stream.insert(data_stream.end(), p, p + q);
            q = 0;
        }
    }
    for (; q; --q) {
        flags->add_flag(SINGLE);
        data_stream.push_back(*p++);
    }
    queue.count = 0;
}

template <class Finder>
int32_t encode(const uint8_t *data, int32_t length, uint8_t **out) {
    printf("kov(): get data, length:%ld\n", long(length));
    Finder finder(data, length);
    std::vector<uint8_t> stream;
    stream.reserve(size_t(length) + size_t(length) / 32 + 64);  // literal worst case is ~1.01x
    pending queue;
    flagMgr flags;
    int64_t last_report = plat::clock_ms();
    unsigned tick = 0;

    int32_t pos = 0;
    while (pos < length) {
        if (++tick % kProgressStride == 0 && plat::clock_ms() - last_report > kProgressMs) {
            printf("\rProgress: %06lld/%06ldbyte(s) compressed", (long long)pos, long(length));
            fflush(stdout);
            last_report = plat::clock_ms();
        }
        const uint8_t v = data[pos];
        // The length test comes first because it keeps the two reads ahead inside the input.
        if (length - pos >= int32_t(kMinFill) && data[pos + 1] == v && data[pos + 2] == v) {
            save_hangup(queue, &flags, stream);
            unsigned n = 0;
            while (pos < length && data[pos] == v && n != kMaxCount) {
                ++n;
                ++pos;
            }
            stream.push_back(uint8_t(n));
            stream.push_back(v);
            flags.add_flag(FILL);
            continue;
        }
        // Positions inside a FILL or COPY are never asked for, so a finder must cope with pos
        // jumping ahead.
        const uint16_t word = finder.find(pos);
        const unsigned len = word >> 12;
        const unsigned dist = word & 0x0FFF;
        if (len < kMinCopy) {
            if (queue.count++ == 0) queue.start = data + pos;
            ++pos;
            continue;
        }
        save_hangup(queue, &flags, stream);
        flags.add_flag(COPY);
        stream.push_back(uint8_t(dist >> 4));
        // Length 5 at distance 100 (0x064) gives the bytes 0x06 and 0x45.
        stream.push_back(uint8_t((dist & 0x0F) << 4 | len));
        pos += int32_t(len);
    }
    if (queue.count) save_hangup(queue, &flags, stream);

    KOVHD h;
    memcpy(h.magic, kMagic, 4);
    h.flag_bits = flags.get_bits();
    h.data_length = uint32_t(stream.size());
    h.original_length = uint32_t(length);
    const uint64_t total = container_size(h);
    // Summed in 64 bits so the test cannot wrap; returning before the allocation leaves *out
    // untouched.
    if (total > uint64_t(INT32_MAX)) return -1;
    uint8_t *buf = new uint8_t[total];
    write_header(h, buf);
    const std::vector<uint8_t> packed = flags.get_flag();
    if (!packed.empty()) memcpy(buf + kHeaderSize, packed.data(), packed.size());
    if (!stream.empty()) memcpy(buf + kHeaderSize + packed.size(), stream.data(), stream.size());
    *out = buf;
    return int32_t(total);
}

}  // namespace

int32_t kov(const uint8_t *data, int32_t length, uint8_t **out) {
    return encode<kovmf::HashChainFinder>(data, length, out);
}

int32_t kov_reference(const uint8_t *data, int32_t length, uint8_t **out) {
    return encode<kovmf::ExhaustiveFinder>(data, length, out);
}
