// The greedy encoder's pieces shared by its serial and parallel drivers:
// the decision at one position, the pending literals and how save_hangup
// writes them, and a COPY's operand bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "KOVHD.h"
#include "match_finder.h"

namespace kovgreedy {

using namespace kovfmt;

// The greedy pass asks for a match only where no FILL starts, so its finder
// may leave fill starts out of the chains.
using GreedyFinder = kovmf::HashChainFinder<kMinCopy, true>;

// One step of the greedy pass at `pos`: a FILL if three equal bytes start
// there, else a COPY if the finder has a match of kMinCopy or more, else a
// literal, handed to sink.fill(pos, count), sink.copy(pos, match word) or
// sink.literal(pos); returns the position after it. The decision depends
// on pos alone, given a finder that holds the positions of the window
// before pos (see match_finder.h).
template <class Finder, class Sink>
inline int32_t greedy_step(const uint8_t *data, int32_t length, int32_t pos, Finder &finder, Sink &sink) {
    const uint8_t v = data[pos];
    if (length - pos >= int32_t(kMinFill) && data[pos + 1] == v && data[pos + 2] == v) {
        const unsigned n = kovmf::run_length(data + pos, unsigned(std::min<int32_t>(length - pos, kMaxCount)));
        sink.fill(pos, n);
        return pos + int32_t(n);
    }
    const uint16_t word = finder.find(pos);
    if ((word >> 12) < kMinCopy) {
        sink.literal(pos);
        return pos + 1;
    }
    sink.copy(pos, word);
    return pos + int32_t(word >> 12);
}

// The pending literals: always the bytes just before the current position,
// so a first-in first-out queue of them is a stretch of the input.
struct pending {
    const uint8_t *start = nullptr;
    uint32_t count = 0;
};

// Writes the pending literals as the format's encoder does: RUNs of 127
// while more than 127 are left, then one RUN of the rest if it is more
// than kMaxLiterals, else that many SINGLEs.
template <class Flags, class Stream>
void save_hangup(pending &queue, Flags *flags, Stream &data_stream) {
    const uint8_t *p = queue.start;
    uint32_t q = queue.count;
    if (q > kMaxLiterals) {
        while (q > kMaxCount) {
            flags->add_flag(RUN);
            data_stream.put(uint8_t(kMaxCount));
            data_stream.put(p, kMaxCount);
            p += kMaxCount;
            q -= kMaxCount;
        }
        if (q > kMaxLiterals) {
            flags->add_flag(RUN);
            data_stream.put(uint8_t(q));
            data_stream.put(p, q);
            q = 0;
        }
    }
    for (; q; --q) {
        flags->add_flag(SINGLE);
        data_stream.put(*p++);
    }
    queue.count = 0;
}

// A FILL's two operand bytes: its count, then the byte it repeats.
template <class Stream>
void put_fill(Stream &stream, unsigned count, uint8_t value) {
    stream.put(uint8_t(count));
    stream.put(value);
}

// A COPY's two operand bytes: the distance's high eight bits, then its low
// four bits above the length.
template <class Stream>
void put_copy(Stream &stream, unsigned len, unsigned dist) {
    stream.put(uint8_t(dist >> 4));
    stream.put(uint8_t((dist & 0x0F) << 4 | len));
}

}  // namespace kovgreedy
