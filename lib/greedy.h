// The greedy encoder's pieces shared by its serial and parallel drivers:
// the decision at one position, the pending literals and how save_hangup
// writes them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "KOVHD.h"
#include "container_writer.h"
#include "match_finder.h"
#include "skip_finder.h"

namespace kovlib::greedy {

using namespace format;

using GreedyFinder = match::SkipFinder;

// The FILL that starts at `pos`, if three equal bytes do: its count, else 0.
inline unsigned fill_at(const uint8_t *data, int32_t length, int32_t pos) {
    const uint8_t v = data[pos];
    if (length - pos < int32_t(kMinFill) || data[pos + 1] != v || data[pos + 2] != v) return 0;
    return match::run_length(data + pos, unsigned(std::min<int32_t>(length - pos, kMaxCount)));
}

// The greedy decision at `pos` where no FILL starts: a COPY if the finder
// has a match of kMinCopy or more, else a literal.
template <class Finder, class Sink>
inline int32_t search_step(int32_t pos, Finder &finder, Sink &sink) {
    const uint16_t word = finder.find(pos);
    if (match_length(word) < kMinCopy) {
        sink.literals(pos, 1);
        return pos + 1;
    }
    sink.copy(pos, word);
    return pos + int32_t(match_length(word));
}

// One step of the greedy pass at `pos`: a FILL if three equal bytes start
// there, else a COPY if the finder has a match of kMinCopy or more, else a
// literal, handed to sink.fill(pos, count), sink.copy(pos, match word) or
// sink.literals(pos, 1); returns the position after it. The decision depends
// on pos alone, given a finder that holds the positions of the window
// before pos (see match_finder.h).
template <class Finder, class Sink>
inline int32_t greedy_step(const uint8_t *data, int32_t length, int32_t pos, Finder &finder, Sink &sink) {
    if (const unsigned n = fill_at(data, length, pos)) {
        sink.fill(pos, n);
        return pos + int32_t(n);
    }
    return search_step(pos, finder, sink);
}

// The greedy pass from `pos` until it reaches `end` or past it; returns
// where it stopped. The decisions are greedy_step's at every position
// reached, but the literals between searches worth making
// (finder.next_search) go to the sink as one stretch,
// sink.literals(pos, count), which ends at `end` at the latest.
template <class Finder, class Sink>
inline int32_t greedy_run(const uint8_t *data, int32_t length, int32_t pos, int32_t end, Finder &finder,
                          Sink &sink) {
    while (pos < end) {
        // A FILL first: where runs of equal bytes jump whole blocks, the
        // finder never builds them.
        unsigned n = fill_at(data, length, pos);
        if (n == 0) {
            const int32_t next = finder.next_search(pos, end);
            if (next > pos) {
                sink.literals(pos, next - pos);
                pos = next;
                if (pos == end) break;
                n = fill_at(data, length, pos);
            }
        }
        if (n) {
            sink.fill(pos, n);
            pos += int32_t(n);
        } else {
            pos = search_step(pos, finder, sink);
        }
    }
    return pos;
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
template <class Flags, class Ops>
inline void save_hangup(pending &queue, Flags *flags, Ops &data_stream) {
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
