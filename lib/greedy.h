// The greedy encoder's pieces shared by its serial and parallel drivers:
// the decision at one position, the pending literals and how save_hangup
// writes them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "KOVHD.h"
#include "container_writer.h"
#include "flag_writer.h"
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
// sink.literals(pos, count), which ends at `end` at the latest. A count
// may be 0. Whether a FILL starts where a search is made is
// finder.fill_start's answer. After a FILL the next one is tested on the
// data, so runs of equal bytes longer than the finder's blocks leave those
// blocks unbuilt.
template <class Finder, class Sink>
inline int32_t greedy_run(const uint8_t *data, int32_t length, int32_t pos, int32_t end, Finder &finder,
                          Sink &sink) {
    while (pos < end) {
        // The stretch may be empty. A branch on whether it is costs more
        // than a sink's handling of none.
        const int32_t next = finder.next_search(pos, end);
        sink.literals(pos, next - pos);
        pos = next;
        if (pos == end) break;
        if (finder.fill_start(pos)) {
            unsigned n = match::run_length(data + pos, unsigned(std::min<int32_t>(length - pos, kMaxCount)));
            do {
                sink.fill(pos, n);
                pos += int32_t(n);
            } while (pos < end && (n = fill_at(data, length, pos)) != 0);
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

// save_hangup's tokens for the pending literals. Up to kMaxCount of them
// become SINGLEs or one RUN with no branch on their count or kind. That
// holds where 16-byte pieces fit the input (before data_end) and the
// operand buffer (before ops.end). The bytes a piece writes past the
// literals are overwritten by the next token's, or left after the
// stream's end. The queue's start must point into the input, even with
// nothing pending.
inline void flush_pending(pending &queue, FlagWriter &flags, OperandWriter &ops, const uint8_t *data_end) {
    const uint32_t q = queue.count;
    const uint8_t *const src = queue.start;
    if (q <= kMaxCount && data_end - src >= ptrdiff_t(q) + 32 && ops.end - ops.p >= ptrdiff_t(q) + 33) {
        const bool run = q > kMaxLiterals;
        flags.add_then_singles(run ? RUN : SINGLE, run ? 1 : q);
        *ops.p = uint8_t(q);  // a RUN's count, else overwritten
        uint8_t *const out = ops.p + run;
        memcpy(out, src, 16);
        memcpy(out + 16, src + 16, 16);
        for (uint32_t i = 32; i < q; i += 16) memcpy(out + i, src + i, 16);
        ops.p = out + q;
        queue.count = 0;
    } else if (q) {
        save_hangup(queue, &flags, ops);
    }
}

// Any other writers: save_hangup where literals are pending.
template <class Flags, class Ops>
inline void flush_pending(pending &queue, Flags &flags, Ops &ops, const uint8_t *) {
    if (queue.count) save_hangup(queue, &flags, ops);
}

}  // namespace kovlib::greedy
