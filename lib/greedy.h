// The greedy encoder's pieces shared by its serial and parallel drivers:
// the decision at one position, the pending literals and how save_hangup
// writes them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "KOVHD.h"
#include "container_writer.h"
#include "flagMgr.h"
#include "match_finder.h"

namespace kovlib::greedy {

using namespace format;

// The greedy pass asks for a match only where no FILL starts, so its finder
// may leave fill starts out of the chains.
using GreedyFinder = match::HashChainFinder<kMinCopy, true>;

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
        const unsigned n = match::run_length(data + pos, unsigned(std::min<int32_t>(length - pos, kMaxCount)));
        sink.fill(pos, n);
        return pos + int32_t(n);
    }
    const uint16_t word = finder.find(pos);
    if (match_length(word) < kMinCopy) {
        sink.literal(pos);
        return pos + 1;
    }
    sink.copy(pos, word);
    return pos + int32_t(match_length(word));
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
inline void save_hangup(pending &queue, flagMgr *flags, OperandWriter &data_stream) {
    const uint8_t *p = queue.start;
    uint32_t q = queue.count;
    if (q > kMaxLiterals) {
        for (; q > kMaxCount; p += kMaxCount, q -= kMaxCount) put_run(*flags, data_stream, p, kMaxCount);
        if (q > kMaxLiterals) {
            put_run(*flags, data_stream, p, q);
            q = 0;
        }
    }
    for (; q; --q) put_single(*flags, data_stream, *p++);
    queue.count = 0;
}

}  // namespace kovlib::greedy
