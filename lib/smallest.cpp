// smallest::encode(): the smallest container, by an exact optimal parse.
//
// The parse runs on the calling thread, one position after another. What it
// reads at each position does not depend on the parse: the longest copy a
// match finder has there, and the greedy pass's copy if it makes one there.
// Other threads find those candidates ahead of it, a block of positions at
// a time, into a ring of slots the parse frees as it goes. The parse keeps
// its costs for a few positions only and one 16-bit step per position; the
// tokens of the chosen path go straight to the destination at the end.
#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "KOVHD.h"
#include "codec.h"
#include "container_writer.h"
#include "flag_writer.h"
#include "greedy.h"
#include "match_finder.h"
#include "threads.h"

using namespace kovlib;
using namespace kovlib::format;

namespace {

constexpr unsigned kProgressStride = 4096;  // positions between progress reports
// Inputs whose costs fit 32 bits: at most 5 x 2^28 + 9 < 2^31.
constexpr int32_t kNarrowCosts = int32_t(1) << 28;
// Candidates visited per position: enough for nearly every longest match,
// and a bound on inputs (long stretches of a few byte values) whose chains
// would otherwise cover the whole window at every position.
constexpr unsigned kMaxChain = 24;

// A block's candidates: per position, the finder's longest copy (a pair of
// bytes where it has no copy of three) and the greedy pass's copy, as match
// words, 0 for none.
struct Slot {
    std::unique_ptr<uint16_t[]> found, greedy;
    int64_t found_block = -1, greedy_block = -1;  // whose candidates they hold, once complete
};

// The candidates of blocks of positions, found by any thread: the
// parse's own and the crew's. The greedy pass goes through the blocks in
// order, one at a time; the finder's blocks in any order. A block is found
// no more than the ring's size ahead of the block the parse reads.
class Candidates {
public:
    // A thread's own finder and pair table, made on its first block.
    struct Finder {
        std::optional<match::HashChainFinder<3>> chains;
        std::vector<int32_t> last;
    };

    Candidates(const uint8_t *data, int32_t length, int32_t block, size_t slots)
        : data_(data), n_(length), block_(block), blocks_((int64_t(length) + block - 1) / block),
          greedy_finder_(data, length) {
        slots_.resize(std::max<size_t>(1, std::min<size_t>(slots, size_t(blocks_))));
        const size_t room = size_t(std::min(length, block));
        for (Slot &s : slots_) {
            s.found.reset(new uint16_t[room]);
            s.greedy.reset(new uint16_t[room]);
        }
        buckets_ = 256;
        while (buckets_ < 65536 && buckets_ < size_t(length)) buckets_ *= 2;
    }

    // Block k's candidates (of positions k * block() on), once complete;
    // meanwhile the caller does block k's work if no thread has taken it.
    // Null when a thread ran out of memory.
    const Slot *wait(int64_t k, Finder &finder) {
        std::unique_lock<std::mutex> lock(mutex_);
        Slot &s = slot(k);
        for (;;) {
            if (failed_) return nullptr;
            if (s.found_block == k && s.greedy_block == k) return &s;
            Job job;
            if (greedy_next_ == k && !greedy_busy_) job = take_greedy();
            else if (next_find_ == k) job = take_find();
            if (job.kind == Job::kNone) {
                ready_.wait(lock);
                continue;
            }
            if (!perform(job, lock, finder)) return nullptr;
        }
    }

    // The parse has read block k: its slot takes a later block.
    void release(int64_t k) {
        std::lock_guard<std::mutex> lock(mutex_);
        consumed_ = k + 1;
        ready_.notify_all();
    }

    // The crew's threads take blocks until none is left, or stop() is called.
    void serve() {
        Finder finder;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopped_) {
            const int64_t limit = std::min(consumed_ + int64_t(slots_.size()), blocks_);
            Job job;
            if (!greedy_busy_ && greedy_next_ < limit) job = take_greedy();
            else if (next_find_ < limit) job = take_find();
            if (job.kind != Job::kNone) {
                if (!perform(job, lock, finder)) return;
            } else if (next_find_ == blocks_ && (greedy_next_ == blocks_ || greedy_busy_)) {
                return;  // the rest is taken
            } else {
                ready_.wait(lock);
            }
        }
    }

    // No block is taken any more: the parse is done or gives up.
    int32_t block() const { return block_; }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        ready_.notify_all();
    }

private:
    struct Job {
        enum Kind { kNone, kGreedy, kFind } kind = kNone;
        int64_t block = 0;
    };
    Job take_greedy() {
        greedy_busy_ = true;
        return {Job::kGreedy, greedy_next_};
    }
    Job take_find() { return {Job::kFind, next_find_++}; }

    Slot &slot(int64_t k) { return slots_[size_t(k % int64_t(slots_.size()))]; }

    // Does the job without the lock; false when memory ran out (the others
    // are then told to stop).
    bool perform(const Job &job, std::unique_lock<std::mutex> &lock, Finder &finder) {
        Slot &s = slot(job.block);
        lock.unlock();
        bool ok = true;
        try {
            if (job.kind == Job::kGreedy) greedy_block(job.block, s.greedy.get());
            else find_block(job.block, s.found.get(), finder);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
        lock.lock();
        if (!ok) {
            failed_ = stopped_ = true;
        } else if (job.kind == Job::kGreedy) {
            s.greedy_block = job.block;
            ++greedy_next_;
            greedy_busy_ = false;
        } else {
            s.found_block = job.block;
        }
        ready_.notify_all();
        return ok;
    }

    // The greedy pass's copies from the block's positions. Only the thread
    // that holds the pass runs it: its state goes on from block to block.
    void greedy_block(int64_t k, uint16_t *out) {
        const int32_t begin = int32_t(k * block_), end = int32_t(std::min<int64_t>(n_, begin + int64_t(block_)));
        std::fill(out, out + (end - begin), uint16_t(0));
        struct Copies {
            uint16_t *at;  // the block's first position's
            void literals(int32_t, int32_t) {}
            void fill(int32_t, unsigned) {}
            void copy(int32_t pos, uint16_t word) { at[pos] = word; }
        } copies{out - begin};
        greedy_pos_ = greedy::greedy_run(data_, n_, greedy_pos_, end, greedy_finder_, copies);
    }

    // The finder's longest copy from each of the block's positions, by a
    // finder and a pair table of this thread's, made as they would be by
    // one that saw every position before.
    void find_block(int64_t k, uint16_t *out, Finder &f) {
        if (!f.chains) {
            f.last.resize(2 * buckets_);
            f.chains.emplace(data_, n_, kMaxChain);
        }
        const int32_t begin = int32_t(k * block_), end = int32_t(std::min<int64_t>(n_, begin + int64_t(block_)));
        f.chains->restart(begin);
        std::fill(f.last.begin(), f.last.end(), -int32_t(kWindow) - 1);
        for (int32_t p = std::max(0, begin - int32_t(kWindow)); p < begin; ++p) pair_start(p, f.last);
        for (int32_t q = begin; q < end; ++q) out[q - begin] = q + 1 < n_ ? longest(q, f.chains->find(q), f.last) : 0;
    }

    size_t pair_bucket(int32_t p) const {
        return ((size_t(data_[p]) | size_t(data_[p + 1]) << 8) * 40503u >> 4) & (buckets_ - 1);
    }
    // The two latest starts of each byte pair, in as many buckets as the
    // input can fill (a bucket may mix pairs: each start is checked).
    void pair_start(int32_t p, std::vector<int32_t> &last) const {
        const size_t b = pair_bucket(p);
        last[2 * b + 1] = last[2 * b];
        last[2 * b] = p;
    }

    // The finder's word at p; without a match of 3, a pair of bytes seen at
    // a usable distance.
    uint16_t longest(int32_t p, uint16_t word, std::vector<int32_t> &last) const {
        if (match_length(word) == 0) {
            const size_t b = pair_bucket(p);
            for (int i = 0; i < 2; ++i) {
                const int32_t cand = last[2 * b + size_t(i)];
                const int32_t d = p - cand;
                if (d >= 2 && d <= int32_t(kWindow) && data_[cand] == data_[p] && data_[cand + 1] == data_[p + 1]) {
                    word = match_word(2, unsigned(d));
                    break;
                }
            }
        }
        pair_start(p, last);
        return word;
    }

    const uint8_t *data_;
    int32_t n_, block_;
    int64_t blocks_;
    size_t buckets_;
    std::vector<Slot> slots_;
    greedy::GreedyFinder greedy_finder_;
    int32_t greedy_pos_ = 0;

    std::mutex mutex_;
    std::condition_variable ready_;
    int64_t next_find_ = 0, greedy_next_ = 0, consumed_ = 0;
    bool greedy_busy_ = false, stopped_ = false, failed_ = false;
};

// The exact optimal parse.
//
// cost(p) is the least cost of writing the first p input bytes as tokens,
// in quarter bytes: each token costs 1 (its two flag bits), each operand
// byte 4. A parse of T tokens and D operand bytes then costs 4(D + T/4),
// while its container holds D + ceil(T/4) bytes after the header. The parse
// of least cost V/4 is also the smallest container: any parse's container
// is at least its own D + T/4 >= V/4, and this one's is below V/4 + 1, and
// both are whole bytes.
//
// Tokens, limited to what every decoder of the format reads:
//   SINGLE                                  5
//   RUN of c = 1..127 literals              1 + 4(1 + c)
//   FILL of c = 2..127 equal bytes          9
//   COPY of L = 2..15 from d back, L <= d <= min(p, 2048), never
//        overlapping its own source         9
// A RUN or FILL ending at q starts anywhere in a window of earlier
// positions at a cost linear in (RUN) or independent of (FILL) its length,
// so a sliding-window minimum over the window's start points finds the best
// in O(1) per position. A COPY from p may have any length up to the longest
// match there, all taken from that match's nearest source; the finder's
// walk is bounded, so the greedy encoder's own copies (found exactly) are
// added as candidates too. The greedy parse is therefore one of the paths
// considered, and the result is never larger than its container.
//
// Costs are counted in Cost: a quarter-byte cost is at most 5 per input byte
// (SINGLEs), plus 4 per byte in the run window's key, so 32 bits hold them
// for inputs up to kNarrowCosts bytes and larger inputs take 64. No cost is
// read more than kMaxCount positions back or written more than kMaxCopy
// ahead: they live in a ring.
template <class Cost>
class SmallestParse {
public:
    SmallestParse(const uint8_t *data, int32_t length)
        : data_(data), n_(length), step_(new uint16_t[size_t(length) + 1]) {
        std::fill(std::begin(cost_), std::end(cost_), kUnreached);
        step_[0] = 0;  // reached by no step, but read as the path's first is moved
    }

    kov_result run(const Destination &dst, const Progress &progress, unsigned threads, int32_t block) {
        // One slot for the calling thread alone, which finds each block as it
        // comes to it; with others, room for each of a few to work ahead.
        const size_t slots = threads <= 1 ? 1 : std::min<size_t>(2 * size_t(threads) + 2, kMostSlots);
        Candidates candidates(data_, n_, block, slots);
        if (threads <= 1) return parse(candidates, dst, progress);
        kov_result r = KOV_OK;
        const std::thread::id caller = std::this_thread::get_id();
        threads::Crew crew(threads);
        crew.run(threads, [&](size_t k) {
            if (k == 0) {
                r = parse(candidates, dst, progress);
            } else if (std::this_thread::get_id() != caller) {
                // A part run on the caller's own thread, where no other was
                // given, would wait for the parse that follows it.
                candidates.serve();
            }
        }, [] {});
        return r;
    }

private:
    // Only ever the initial value a reached cost is compared against.
    static constexpr Cost kUnreached = std::numeric_limits<Cost>::max();
    static constexpr Cost kToken = 1, kByte = 4;  // quarter bytes
    static constexpr int32_t kRing = 256;          // past kMaxCount + kMaxCopy
    static constexpr int32_t kAhead = int32_t(kMaxCopy) + 1;
    // The parse reads a block in about the time one thread finds one: a few
    // threads keep ahead of it, and more slots only hold memory.
    static constexpr size_t kMostSlots = 16;

    // A step in 16 bits: a COPY as 1, its length (4 bits) and its distance
    // less one (11 bits); another token as its kind (2 bits) and its length
    // (7 bits).
    static uint16_t pack(unsigned kind, unsigned len, unsigned dist) {
        return uint16_t(kind == COPY ? 0x8000u | len << 11 | (dist - 1) : kind << 7 | len);
    }
    static unsigned kind_of(uint16_t s) { return s & 0x8000 ? unsigned(COPY) : s >> 7; }
    static unsigned length_of(uint16_t s) { return s & 0x8000 ? (s >> 11) & 15u : s & 0x7Fu; }
    static unsigned distance_of(uint16_t s) { return (s & 0x7FFu) + 1; }

    Cost &cost(int32_t q) { return cost_[q & (kRing - 1)]; }

    kov_result parse(Candidates &candidates, const Destination &dst, const Progress &progress) {
        struct Stopper {  // however the parse ends, no thread takes more work
            Candidates &c;
            ~Stopper() { c.stop(); }
        } stopper{candidates};
        cost(0) = 0;
        int32_t fill_start = 0;  // where the stretch of equal bytes ending before q began
        const Slot *slot = nullptr;
        int64_t block = -1;
        Candidates::Finder finder;
        for (int32_t q = 0; q <= n_; ++q) {
            if (q % int32_t(kProgressStride) == 0 && q) {
                if (!progress.go_on(uint64_t(q), uint64_t(n_))) return KOV_ERR_CANCELLED;
                const kov_result room = dst.fits(least_size(q - 1));
                if (room != KOV_OK) return room;
            }
            if (q >= 2 && data_[q - 1] != data_[q - 2]) fill_start = q - 1;
            if (q > 0) settle(q, fill_start);
            if (q == n_) break;
            cost(q + kAhead) = kUnreached;  // the farthest a copy from q + 1 reaches
            if (q / candidates.block() != block) {
                if (block >= 0) candidates.release(block);
                block = q / candidates.block();
                if (!(slot = candidates.wait(block, finder))) return KOV_ERR_NO_MEMORY;
            }
            const int32_t i = q - int32_t(block) * candidates.block();
            relax_copies(q, slot->found[i]);
            if (slot->greedy[i]) relax_copies(q, slot->greedy[i]);
        }
        candidates.stop();
        return emit(dst);
    }

    // The least container any parse of the whole input can make, from the
    // settled cost of q (settle(q) has run): every parse has a token
    // boundary b at most kMaxCount bytes before q, and q is reached from b
    // by SINGLEs, so cost(b) >= cost(q) - 5 (q - b); and the container
    // holds at least cost(b) / 4 bytes after its header.
    uint64_t least_size(int32_t q) {
        const Cost slack = (kToken + kByte) * Cost(kMaxCount);
        const Cost c = cost(q);
        return kHeaderSize + uint64_t(c > slack ? c - slack : 0) / 4;
    }

    void relax(int32_t q, Cost value, uint16_t step) {
        if (value < cost(q)) {
            cost(q) = value;
            step_[size_t(q)] = step;
        }
    }

    // Sliding-window minimum of a key over start points: the candidates kept
    // in increasing order of key, oldest first.
    struct Window {
        struct Entry {
            Cost key;
            int32_t start;
        };
        Entry ring[256];  // a window spans at most kMaxCount start points
        size_t head = 0, tail = 0;
        void push(int32_t start, Cost key) {
            while (tail != head && ring[(tail - 1) & 255].key >= key) --tail;
            ring[tail++ & 255] = {key, start};
        }
        void drop_before(int32_t left) {
            while (head != tail && ring[head & 255].start < left) ++head;
        }
        bool empty() const { return head == tail; }
        const Entry &front() const { return ring[head & 255]; }
    };

    // Every way of reaching q from an earlier, settled position.
    void settle(int32_t q, int32_t fill_start) {
        const Cost before = cost(q - 1);
        relax(q, before + kToken + kByte, pack(SINGLE, 1, 0));
        runs_.push(q - 1, before - kByte * (q - 1));
        runs_.drop_before(q - int32_t(kMaxCount));
        const auto &run = runs_.front();
        relax(q, run.key + kByte * q + kToken + kByte, pack(RUN, unsigned(q - run.start), 0));
        if (q >= 2) fills_.push(q - 2, cost(q - 2));
        fills_.drop_before(std::max(q - int32_t(kMaxCount), fill_start));
        if (!fills_.empty()) {
            const auto &fill = fills_.front();
            relax(q, fill.key + kToken + 2 * kByte, pack(FILL, unsigned(q - fill.start), 0));
        }
    }

    // Copies from p of every length from 2 up to the match word's, from its source.
    void relax_copies(int32_t p, uint16_t word) {
        const unsigned longest = match_length(word), dist = match_distance(word);
        const Cost value = cost(p) + kToken + 2 * kByte;
        for (unsigned len = 2; len <= longest; ++len) relax(p + int32_t(len), value, pack(COPY, len, dist));
    }

    // The chosen path, traced back from the end, each of its steps moved
    // from the position it reaches to the one it starts from; then written
    // forward straight into the destination.
    kov_result emit(const Destination &dst) {
        uint64_t tokens = 0, operands = 0;
        uint16_t next = step_[size_t(n_)];  // the step that reaches q
        for (int32_t q = n_; q > 0;) {
            const uint16_t s = next;
            const int32_t p = q - int32_t(length_of(s));
            next = step_[size_t(p)];
            step_[size_t(p)] = s;  // now the step from p
            ++tokens;
            operands += kind_of(s) == SINGLE ? 1 : kind_of(s) == RUN ? 1 + length_of(s) : 2;
            q = p;
        }
        ContainerLayout out;
        const kov_result r = start_container(tokens, operands, n_, dst, &out);
        if (r != KOV_OK) return r;
        FlagWriter flags(out.flags);
        OperandWriter ops{out.operands};
        for (int32_t pos = 0; pos < n_; pos += int32_t(length_of(step_[size_t(pos)]))) {
            const uint16_t s = step_[size_t(pos)];
            switch (kind_of(s)) {
            case SINGLE: put_single(flags, ops, data_[pos]); break;
            case RUN: put_run(flags, ops, data_ + pos, length_of(s)); break;
            case FILL: put_fill(flags, ops, length_of(s), data_[pos]); break;
            case COPY: put_copy(flags, ops, match_word(length_of(s), distance_of(s))); break;
            }
        }
        // A writer from token 0 hands back its unfinished last byte alone.
        flags.finish();
        if (flags.partials) out.flags[flags.partial[0].at] = flags.partial[0].bits;
        *dst.size = out.size;
        return KOV_OK;
    }

    const uint8_t *data_;
    int32_t n_;
    Cost cost_[kRing];
    std::unique_ptr<uint16_t[]> step_;  // how the cheapest way reaches each position (then, on the path, leaves it)
    Window runs_, fills_;
};

}  // namespace

namespace kovlib {

kov_result smallest::encode(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
                            unsigned threads, const Progress &progress) {
    const Destination out{dst, capacity, size};
    if (length <= kNarrowCosts) return SmallestParse<int32_t>(data, length).run(out, progress, threads, kBlock);
    return SmallestParse<int64_t>(data, length).run(out, progress, threads, kBlock);
}

kov_result smallest::encode_tuned(const uint8_t *data, int32_t length, uint8_t *dst, size_t capacity, size_t *size,
                                  unsigned threads, int32_t block, bool wide) {
    const Destination out{dst, capacity, size};
    if (!wide) return SmallestParse<int32_t>(data, length).run(out, {}, threads, block);
    return SmallestParse<int64_t>(data, length).run(out, {}, threads, block);
}

}  // namespace kovlib
