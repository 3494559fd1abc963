// The greedy encoder on several threads, writing exactly kov()'s container.
//
// Why this works. The greedy decision at a position depends on that
// position alone (greedy.h), so the serial parse is a fixed function
// next(p), and a finder restarted anywhere answers as the serial one. Cut
// the input into chunks [begin, end). The serial parse enters a chunk at
// the first position it reaches at or after begin, one of the chunk's
// first 127 (no token is longer), or past a chunk shorter than that.
//
// Phase 1, every chunk at once: follow the parses from all its 127 entry
// positions together, in position order, recording each decision; two
// parses that reach the same position are one from there on. On real data
// they have all met within a few hundred bytes: from that merge point one
// parse is followed to the chunk's end, its tokens written as it goes.
// Where they do not meet soon (periodic data strides by 15 in lockstep,
// runs of equal bytes by 127, and following them all costs many times a
// serial parse) the chunk gives up after a bounded look.
//
// A chunk that gave up is parsed from its true entry, which is known as
// soon as the chunk before has one exit whatever its entry (it merged) or
// was itself parsed from its entry: the thread that learns it parses the
// chunk, and carries on with the same finder into the next ones whose
// entry that makes known and which gave up or were not yet taken. A run of
// such chunks costs what the serial encoder spends on it; the chunk 0,
// whose entry is known from the start, begins such a run.
//
// Phase 2, the stitch: each chunk's entry is the previous one's exit; the
// recorded decisions lead from it to the merge point, a few hundred steps.
//
// Phase 3, the container. save_hangup splits a stretch of literals by its
// length alone (RUNs of 127 from its start, then a RUN or SINGLEs), so a
// stretch that crosses chunks is written in closed form: every chunk
// writes the tokens that start inside it. Token and operand counts are
// prefix-summed, every chunk writes its part in place, and the flag bytes
// two chunks share are put together last.
//
// Where every chunk would give up, the threads only cost time: the library
// looks at a few places first (parses_meet) and stays on kov() there.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "codec.h"
#include "container_writer.h"
#include "flag_writer.h"
#include "greedy.h"
#include "threads.h"

namespace kovlib::parallel {

using namespace format;
using greedy::GreedyFinder;
using greedy::greedy_run;
using greedy::greedy_step;

namespace {

// The serial parse enters a chunk within its first kEntries positions.
constexpr int32_t kEntries = int32_t(kMaxCount);
static_assert(((kEntries + 1) & kEntries) == 0, "positions ahead of a decision are kept in a ring of kEntries + 1");

// How far past its entries a chunk follows their parses before giving up,
// and an earlier look: on the corpus all parses have met within about 750
// bytes (1.2 KB at worst), while where they never meet at least 15 stay
// apart. Both bound the work a chunk that gives up wastes to a few thousand
// decisions, under 1% of a serial parse of a 1 MiB chunk.
constexpr int32_t kSweepLimit = 4096;
constexpr int32_t kEarlyLook = 512;
constexpr int32_t kEarlyMost = 8;  // parses still apart at the early look that make a chunk give up

// A decision of the greedy pass as a 16-bit code: 0 for a literal, a
// FILL's count (3..127, below 1 << 12), or a COPY's match word (its length,
// 5..15, in the top four bits).
struct Decision {
    uint16_t code = 0;
    void literals(int32_t, int32_t) { code = 0; }
    void fill(int32_t, unsigned n) { code = uint16_t(n); }
    void copy(int32_t, uint16_t word) { code = word; }
};
bool is_copy(uint16_t code) { return match_length(code) != 0; }
int32_t step_of(uint16_t code) { return is_copy(code) ? int32_t(match_length(code)) : code ? code : 1; }

// A worker's store for the tokens it writes while parsing: blocks left
// uninitialised, so that only the pages written are ever touched, from the
// allocator's heap, which hands them warm to the next call (blocks aligned
// for large pages came fresh from the system on every call: a caller packing
// one large input after another on every CPU ran at half the speed).
class Arena {
public:
    // Room for n bytes at the returned address, kept by commit().
    uint8_t *reserve(size_t n) {
        if (n > left_) {
            left_ = std::max(n, kBlock);
            blocks_.emplace_back(new uint8_t[left_]);
            top_ = blocks_.back().get();
        }
        return top_;
    }
    void commit(size_t n) {
        top_ += n;
        left_ -= n;
    }

private:
    static constexpr size_t kBlock = size_t(16) << 20;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    uint8_t *top_ = nullptr;
    size_t left_ = 0;
};

// A finder restarted at `from` when a decision first needs it: in a run of
// equal bytes every decision is a FILL, and a look there clears no table.
struct LazyFinder {
    GreedyFinder &finder;
    int32_t from;
    bool ready = false;
    uint16_t find(int32_t pos) {
        if (!ready) finder.restart(from);
        ready = true;
        return finder.find(pos);
    }
};

// What became of the parses from a chunk's entries, followed together.
enum class LookResult {
    merged,   // all met, at the merge point
    exited,   // all left the chunk before meeting
    gave_up,  // still apart at the limits
};

// Follows the parses from the entries of chunk [begin, end) together, in
// position order, merging two that reach the same position, and records
// each decision at decisions[p - begin] (room for kEntries + kSweepLimit).
LookResult look(const uint8_t *data, int32_t length, int32_t begin, int32_t end, LazyFinder &finder,
             uint16_t *decisions, int32_t *merge) {
    const int32_t entries_end = std::min(end, begin + kEntries);
    const int32_t look_end = std::min(end, begin + kEntries + kSweepLimit);
    // live[p % 128]: some entry's parse has reached p, which lies in
    // (q, q + 127] while q is decided.
    bool live[kEntries + 1] = {};
    int32_t apart = entries_end - begin;  // live positions
    for (int32_t p = begin; p < entries_end; ++p) live[p & kEntries] = true;
    bool left = false;  // a parse has left the chunk
    for (int32_t q = begin; q < look_end; ++q) {
        if (!live[q & kEntries]) continue;
        live[q & kEntries] = false;
        Decision d;
        const int32_t to = greedy_step(data, length, q, finder, d);
        decisions[q - begin] = d.code;
        if (to >= end) {
            left = true;
            --apart;
        } else if (live[to & kEntries]) {
            --apart;
        } else {
            live[to & kEntries] = true;
        }
        if (apart == 0) return LookResult::exited;
        if (apart == 1 && !left) {
            int32_t m = q + 1;
            while (!live[m & kEntries]) ++m;
            *merge = m;
            return LookResult::merged;
        }
        if (q - begin >= kEntries + kEarlyLook && apart > kEarlyMost) break;
    }
    return LookResult::gave_up;
}

struct Worker {
    Worker(const uint8_t *data, int32_t length) : finder(data, length) {}
    GreedyFinder finder;
    int32_t parsed_to = -1;  // where the finder's last parse ended, to go on from without a restart
    Arena flag_arena, op_arena;
};

struct Chunk {
    int32_t begin = 0, end = 0;
    enum class State : uint8_t {
        gave_up,  // to be parsed from its entry
        merged,   // every entry's parse reaches `merge`; decisions cover [begin, merge)
        exited,   // the entries' parses all left the chunk before meeting; decisions cover [begin, end)
        parsed,   // parsed from its true entry, `merge`
    } state = State::gave_up;
    std::vector<uint16_t> decisions;  // at begin + i, where an entry's parse decided
    int32_t merge = 0;

    // The one parse from `merge`: its exit (first position at or past end),
    // its first FILL or COPY (-1 if none), where its last one ends, and its
    // tokens from the first to the last, literals between them included.
    int32_t exit = 0, first = -1, last_end = 0;
    const uint8_t *flags = nullptr, *ops = nullptr;
    uint64_t tokens = 0, op_bytes = 0;

    // Taking turns, guarded by the encoder's mutex: a thread has taken the
    // chunk; it is finished; it gave up and waits for its entry; the entry.
    bool claimed = false, done = false, parked = false, entry_known = false;

    // Known after the stitch.
    int32_t entry = 0;
    bool uses_parse = false;                            // the entry's parse reaches `merge`
    std::vector<std::pair<int32_t, uint16_t>> events;  // its FILLs and COPYs before `merge`
    int32_t stretch_start = 0;                         // where the literals in progress at `entry` began
    int32_t next_event = 0;                            // the first FILL or COPY after this chunk, or the input's end
    uint64_t token_at = 0, op_at = 0;                  // this chunk's token and operand counts, then where they go
    FlagWriter::Partial partial[2] = {};
    int partials = 0;

    // The exit does not depend on the entry.
    bool exit_fixed() const {
        return state == State::parsed || (state == State::merged && end - begin >= kEntries);
    }
};

class ParallelEncoder {
public:
    ParallelEncoder(const uint8_t *data, int32_t length, unsigned threads, size_t chunk_size, const Progress &progress)
        : data_(data), length_(length), progress_(progress) {
        const int64_t step = int64_t(std::min<size_t>(std::max<size_t>(chunk_size, 1), size_t(INT32_MAX)));
        for (int64_t b = 0; b < length; b += step) {
            chunks_.emplace_back();
            chunks_.back().begin = int32_t(b);
            chunks_.back().end = int32_t(std::min<int64_t>(length, b + step));
        }
        if (!chunks_.empty()) chunks_[0].entry_known = true;  // at 0
        workers_ = std::max<size_t>(1, std::min<size_t>(std::max(threads, 1u), chunks_.size()));
    }

    kov_result run(const Destination &dst) {
        threads::Crew crew(workers_);
        // Each worker made by the thread that first runs it, so that the
        // threads clear their finders' tables at once.
        std::vector<std::unique_ptr<Worker>> workers(workers_);
        const auto worker = [&](size_t k) -> Worker & {
            if (!workers[k]) workers[k].reset(new Worker(data_, length_));
            return *workers[k];
        };
        const auto report = [&] {
            if (!progress_.go_on(uint64_t(done_bytes_.load()), uint64_t(length_))) cancelled_ = true;
        };
        report();
        const std::thread::id caller = std::this_thread::get_id();
        crew.run(workers_, [&](size_t k) {
            parse_chunks(worker(k), std::this_thread::get_id() == caller ? report : std::function<void()>());
        }, report);
        if (cancelled_) return KOV_ERR_CANCELLED;
        stitch();
        // Each chunk's counts, in closed form but for the decisions before
        // its merge point: a few hundred steps a chunk.
        for (Chunk &c : chunks_) count_tokens(c);
        uint64_t tokens = 0, ops = 0;
        for (Chunk &c : chunks_) {
            const uint64_t t = c.token_at, o = c.op_at;
            c.token_at = tokens;
            c.op_at = ops;
            tokens += t;
            ops += o;
        }
        ContainerLayout out;
        const kov_result fits = start_container(tokens, ops, length_, dst, &out);
        if (fits != KOV_OK) return fits;
        // Copying is quick: a thread for every few megabytes, no more. Most
        // of its time goes to the destination's first touches, which stall
        // each other where two threads touch the same stretch of pages: the
        // threads take runs of chunks in turn, each about a megabyte of
        // operand bytes, so that a thread the system holds up leaves the
        // rest to the others.
        const size_t copiers = std::min(workers_, size_t(1 + out.size / (size_t(4) << 20)));
        const size_t runs = 4 * copiers;
        const auto first_of = [&](size_t k) {
            if (k == runs) return chunks_.size();
            return size_t(std::partition_point(chunks_.begin(), chunks_.end(), [&](const Chunk &c) {
                       return c.op_at * runs < k * ops;
                   }) - chunks_.begin());
        };
        std::atomic<size_t> next{0};
        crew.run(copiers, [&](size_t) {
            for (size_t k; (k = next++) < runs;)
                for (size_t i = first_of(k), to = first_of(k + 1); i < to; ++i)
                    write_tokens(chunks_[i], out.flags, out.operands);
        }, [] {});
        // The flag bytes two or more chunks share: each chunk's bits joined.
        for (const Chunk &c : chunks_)
            for (int k = 0; k < c.partials; ++k) out.flags[c.partial[k].at] = 0;
        for (const Chunk &c : chunks_)
            for (int k = 0; k < c.partials; ++k) out.flags[c.partial[k].at] |= c.partial[k].bits;
        *dst.size = out.size;
        return KOV_OK;
    }

private:
    static constexpr size_t kNone = SIZE_MAX;

    // A chunk for a thread to work on: parsed from `entry` if direct, else
    // phase 1's look from all its entries.
    struct Task {
        size_t chunk = kNone;
        bool direct = false;
        int32_t entry = 0;
    };

    // Phase 1 on one thread, until no chunk is left to take.
    void parse_chunks(Worker &w, const std::function<void()> &report) {
        Task t;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            t = take();
        }
        while (t.chunk != kNone && !cancelled_) {
            Chunk &c = chunks_[t.chunk];
            if (t.direct) {
                c.state = Chunk::State::parsed;
                c.decisions.clear();
                if (w.parsed_to != t.entry) restart(w, t.entry);
                parse_from(c, std::max(t.entry, c.begin), w);
            } else {
                first_look(c, w);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                t = finish(t.chunk);
            }
            if (report) report();
        }
    }

    // The next chunk no thread has taken (mutex_ held).
    Task take() {
        while (next_claim_ < chunks_.size() && chunks_[next_claim_].claimed) ++next_claim_;
        if (next_claim_ == chunks_.size()) return {};
        Chunk &c = chunks_[next_claim_];
        c.claimed = true;
        return {next_claim_, c.entry_known, c.entry};
    }

    // Chunk i's look or parse is over (mutex_ held): what its thread does next.
    Task finish(size_t i) {
        Chunk &c = chunks_[i];
        if (c.state == Chunk::State::gave_up) {
            if (c.entry_known) return {i, true, c.entry};
            c.parked = true;
            return take();
        }
        c.done = true;
        done_bytes_ += c.end - c.begin;
        Task next;
        if (c.exit_fixed()) next = publish(i + 1, c.exit);
        else if (c.entry_known) next = publish(i + 1, follow(c, c.entry, nullptr));
        return next.chunk != kNone ? next : take();
    }

    // Chunk k's entry is now known (mutex_ held), and so are the entries of
    // the finished chunks after it that follow from it. Returns the chunk to
    // parse from its entry, if one is free: not yet taken, or given up.
    Task publish(size_t k, int32_t entry) {
        for (; k < chunks_.size(); ++k) {
            Chunk &c = chunks_[k];
            c.entry_known = true;
            c.entry = entry;
            if (!c.claimed || c.parked) {
                c.claimed = true;
                c.parked = false;
                return {k, true, entry};
            }
            // In work (its thread sees the entry when it finishes), or
            // finished with its own exit, already published.
            if (!c.done || c.exit_fixed()) return {};
            entry = follow(c, entry, nullptr);
        }
        return {};
    }

    static void restart(Worker &w, int32_t pos) {
        w.finder.restart(pos);
        w.parsed_to = -1;
    }

    // The entries' parses, and the one parse from where they meet.
    void first_look(Chunk &c, Worker &w) {
        LazyFinder finder{w.finder, c.begin};
        c.decisions.assign(size_t(std::min(c.end, c.begin + kEntries + kSweepLimit) - c.begin), 0);
        int32_t merge = 0;
        const LookResult outcome = look(data_, length_, c.begin, c.end, finder, c.decisions.data(), &merge);
        if (finder.ready) w.parsed_to = -1;
        if (outcome == LookResult::exited) {
            c.state = Chunk::State::exited;
        } else if (outcome == LookResult::merged) {
            c.state = Chunk::State::merged;
            c.decisions.resize(size_t(merge - c.begin));
            if (!finder.ready) restart(w, merge);
            parse_from(c, merge, w);
        } else {
            c.decisions.clear();
            c.decisions.shrink_to_fit();
        }
    }

    // The parse from `pos` to the chunk's end, its tokens from the first
    // FILL or COPY to the last written to the worker's arenas. The finder
    // holds the positions before pos.
    void parse_from(Chunk &c, int32_t pos, Worker &w) {
        c.merge = pos;
        const size_t span = size_t(std::max(c.end - pos, 0));
        // At most one token starts at each position; operands as in kov().
        const size_t flag_room = span / 4 + 1, op_room = span + span / kMaxCount + 2;
        uint8_t *const flag_base = w.flag_arena.reserve(flag_room);
        // The parse's tokens as greedy_run hands them over.
        // Everything the loop touches is local, out of reach of the stores
        // of operand bytes: the compiler keeps it in registers, which makes
        // the parse faster than through the worker and the chunk.
        struct Body {
            const uint8_t *data, *data_end;
            FlagWriter flags;
            OperandWriter ops;
            greedy::pending queue;
            int32_t first = -1, last_end = 0;
            void literals(int32_t pos, int32_t n) {
                if (queue.count == 0) queue.start = data + pos;
                queue.count += uint32_t(n);
            }
            void fill(int32_t pos, unsigned n) {
                before_event(pos);
                put_fill(flags, ops, n, data[pos]);
                last_end = pos + int32_t(n);
            }
            void copy(int32_t pos, uint16_t word) {
                before_event(pos);
                put_copy(flags, ops, word);
                last_end = pos + int32_t(match_length(word));
            }
            void before_event(int32_t pos) {
                if (first < 0) {
                    first = pos;
                    queue.count = 0;  // the literals before it are the stitch's
                } else {
                    greedy::flush_pending(queue, flags, ops, data_end);
                }
            }
        };
        uint8_t *const op_base = w.op_arena.reserve(op_room);
        Body body{data_, data_ + length_, FlagWriter(flag_base), OperandWriter{op_base, op_base + op_room}, {data_, 0}};
        GreedyFinder finder(std::move(w.finder));
        const uint8_t *const data = data_;
        const int32_t length = length_, end = c.end;
        pos = greedy_run(data, length, pos, end, finder, body);
        w.finder = std::move(finder);
        c.first = body.first;
        c.last_end = body.last_end;
        FlagWriter &flags = body.flags;
        const OperandWriter &ops = body.ops;
        c.exit = w.parsed_to = pos;
        flags.finish();
        for (int k = 0; k < flags.partials; ++k) flag_base[flags.partial[k].at] = flags.partial[k].bits;
        c.flags = flag_base;
        c.ops = op_base;
        c.tokens = flags.tokens();
        c.op_bytes = uint64_t(ops.p - op_base);
        w.flag_arena.commit(size_t((c.tokens + 3) / 4));
        w.op_arena.commit(size_t(c.op_bytes));
    }

    // A FILL or COPY recorded as a decision's code.
    void put_event(FlagWriter &flags, OperandWriter &ops, int32_t pos, uint16_t code) const {
        if (is_copy(code)) put_copy(flags, ops, code);
        else put_fill(flags, ops, code, data_[pos]);
    }

    // Where the parse from `entry` leaves chunk c, by its decisions, and its
    // FILLs and COPYs on the way (into events, if given).
    static int32_t follow(const Chunk &c, int32_t entry, std::vector<std::pair<int32_t, uint16_t>> *events) {
        if (entry >= c.end) return entry;  // jumped over
        if (c.state == Chunk::State::parsed) return c.exit;
        int32_t p = entry;
        const int32_t stop = c.state == Chunk::State::merged ? c.merge : c.end;
        while (p < stop) {
            const uint16_t code = c.decisions[size_t(p - c.begin)];
            if (code && events) events->push_back({p, code});
            p += step_of(code);
        }
        return c.state == Chunk::State::merged ? c.exit : p;
    }

    // Phase 2: entries, the decisions from them, and the literal stretches
    // around each chunk.
    void stitch() {
        int32_t entry = 0, stretch = 0;
        for (Chunk &c : chunks_) {
            c.entry = entry;
            c.stretch_start = stretch;
            entry = follow(c, entry, &c.events);
            c.uses_parse = c.entry < c.end && c.state != Chunk::State::exited;
            if (!c.events.empty()) stretch = c.events.back().first + step_of(c.events.back().second);
            if (c.uses_parse && c.first >= 0) stretch = c.last_end;
        }
        int32_t next = length_;
        for (size_t i = chunks_.size(); i-- > 0;) {
            Chunk &c = chunks_[i];
            c.next_event = next;
            if (!c.events.empty()) next = c.events.front().first;
            else if (c.uses_parse && c.first >= 0) next = c.first;
        }
    }

    // The tokens of the literal stretch [a, a + q) that start in [lo, hi),
    // as save_hangup writes the whole stretch, in runs of alike tokens:
    // fn(position, kind, literals each, tokens), the next token where the
    // one before ends.
    template <class Fn>
    static void stretch_tokens(int32_t a, int32_t q, int32_t lo, int32_t hi, Fn fn) {
        lo = std::max(lo, a);
        hi = std::min(hi, a + q);
        if (lo >= hi) return;
        int32_t rest_at = a;  // where the tokens after the RUNs of 127 start
        if (q > int32_t(kMaxLiterals)) {
            const int32_t full = int32_t(kMaxCount), runs = (q - 1) / full;
            rest_at = a + runs * full;
            const int32_t first = (lo - a + full - 1) / full, last = std::min(runs, (hi - a + full - 1) / full);
            if (first < last) fn(a + first * full, RUN, full, last - first);
            const int32_t rest = q - runs * full;
            if (rest > int32_t(kMaxLiterals)) {
                if (rest_at >= lo && rest_at < hi) fn(rest_at, RUN, rest, 1);
                return;
            }
        }
        const int32_t from = std::max(lo, rest_at);
        if (from < hi) fn(from, SINGLE, 1, hi - from);
    }

    // Chunk c's tokens, those that start inside it, in order: sink.literals()
    // for a stretch's alike tokens, sink.event() for a FILL or COPY before
    // the merge point, sink.parse() for the tokens written while parsing.
    template <class Sink>
    void each_token(const Chunk &c, Sink &sink) const {
        int32_t a = c.stretch_start;
        auto literals_to = [&](int32_t to) {
            stretch_tokens(a, to - a, c.begin, c.end,
                           [&](int32_t p, uint8_t kind, int32_t n, int32_t tokens) { sink.literals(p, kind, n, tokens); });
        };
        for (const auto &[pos, code] : c.events) {
            literals_to(pos);
            sink.event(pos, code);
            a = pos + step_of(code);
        }
        if (c.uses_parse && c.first >= 0) {
            literals_to(c.first);
            sink.parse(c);
            a = c.last_end;
        }
        literals_to(c.next_event);
    }

    void count_tokens(Chunk &c) const {
        struct Counter {
            uint64_t tokens = 0, ops = 0;
            void literals(int32_t, uint8_t kind, int32_t n, int32_t count) {
                tokens += uint64_t(count);
                ops += uint64_t(count) * (uint64_t(n) + (kind == RUN));
            }
            void event(int32_t, uint16_t) {
                ++tokens;
                ops += 2;
            }
            void parse(const Chunk &p) {
                tokens += p.tokens;
                ops += p.op_bytes;
            }
        } counter;
        each_token(c, counter);
        c.token_at = counter.tokens;
        c.op_at = counter.ops;
    }

    void write_tokens(Chunk &c, uint8_t *flag_stream, uint8_t *op_stream) const {
        struct Writer {
            const ParallelEncoder &enc;
            FlagWriter flags;
            OperandWriter ops;
            void literals(int32_t p, uint8_t kind, int32_t n, int32_t count) {
                if (kind == SINGLE) {
                    for (int32_t k = 0; k < count; ++k) flags.add_flag(SINGLE);
                    ops.put(enc.data_ + p, size_t(count));
                    return;
                }
                for (int32_t k = 0; k < count; ++k, p += n) put_run(flags, ops, enc.data_ + p, unsigned(n));
            }
            void event(int32_t pos, uint16_t code) { enc.put_event(flags, ops, pos, code); }
            void parse(const Chunk &p) {
                flags.add_packed(p.flags, p.tokens);
                ops.put(p.ops, size_t(p.op_bytes));
            }
        } writer{*this, FlagWriter(flag_stream, c.token_at), OperandWriter{op_stream + c.op_at}};
        each_token(c, writer);
        writer.flags.finish();
        c.partials = writer.flags.partials;
        std::copy(writer.flags.partial, writer.flags.partial + c.partials, c.partial);
    }

    const uint8_t *data_;
    int32_t length_;
    Progress progress_;
    std::vector<Chunk> chunks_;
    size_t workers_;  // threads, at most one a chunk
    std::mutex mutex_;
    size_t next_claim_ = 0;
    std::atomic<int64_t> done_bytes_{0};
    std::atomic<bool> cancelled_{false};
};

}  // namespace

kov_result encode(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
                  unsigned threads, size_t chunk_size, const Progress &progress) {
    return ParallelEncoder(data, length, threads, chunk_size, progress).run({dst, capacity, size});
}

bool parses_meet(const uint8_t *data, int32_t length, size_t chunk_size) {
    constexpr int kSamples = 8;
    GreedyFinder finder(data, length);
    std::vector<uint16_t> decisions(size_t(kEntries + kSweepLimit));
    for (int k = 1; k <= kSamples; ++k) {
        const int32_t begin = int32_t(int64_t(length) * k / (kSamples + 1));
        const int32_t end = int32_t(std::min<int64_t>(length, begin + int64_t(chunk_size)));
        LazyFinder lazy{finder, begin};
        int32_t merge = 0;
        if (look(data, length, begin, end, lazy, decisions.data(), &merge) == LookResult::merged) return true;
    }
    return false;
}

size_t chunk_size(size_t length, unsigned threads) {
    const size_t t = std::max(threads, 1u);
    // Chunks cost unlike amounts (text far more than images): at least
    // kRounds of them a thread keep the threads busy to the end, down to
    // chunks of kChunk / 4, below which the entries' parses, the
    // finder's restart and waking a thread start to show (a small input
    // takes fewer threads).
    constexpr size_t kRounds = 8;
    const size_t target = std::clamp(length / (t * kRounds), kChunk / 4, kChunk);
    const size_t rounds = std::max<size_t>(1, (length + target * t - 1) / (target * t));
    return std::max((length + rounds * t - 1) / (rounds * t), kChunk / 4);
}

}  // namespace kovlib::parallel
