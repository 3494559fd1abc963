// The decoder's core, shared by the one-shot call (unkov) and the streaming
// decoder (kov_decoder): it decodes the tokens at hand from the pieces of the
// two streams at hand into the room at hand, and stops where one of them
// runs out, so that a caller holding every byte and a caller holding a piece
// at a time get the same bytes and the same status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "KOVHD.h"
#include "codec.h"

namespace kovlib::decoder {

// A COPY's distance has 12 bits: the most output it may reach back, which
// the streaming decoder keeps in front of what it makes.
constexpr size_t kHistory = 4096;

// The simple loops move bytes kWide at a time, so a token may write (and a
// RUN read) up to kWide - 1 bytes past its own end.
constexpr size_t kWide = 16;

// Loads all kWide bytes before storing any, so the source may overlap the
// destination: only the first n bytes stored are kept, and those are right
// whenever they were produced before the copy began (distance >= n).
inline void copy_wide(uint8_t *dst, const uint8_t *src) {
    uint8_t chunk[kWide];
    memcpy(chunk, src, kWide);
    memcpy(dst, chunk, kWide);
}

// n bytes from src, n from one byte, kWide at a time: each writes up to
// kWide - 1 bytes past its end (and move_wide reads as far past src + n).
inline void move_wide(uint8_t *dst, const uint8_t *src, size_t n) {
    for (size_t j = 0; j < n; j += kWide) copy_wide(dst + j, src + j);
}
inline void fill_wide(uint8_t *dst, uint8_t v, size_t n) {
    uint8_t pattern[kWide];
    memset(pattern, v, kWide);
    for (size_t j = 0; j < n; j += kWide) copy_wide(dst + j, pattern);
}

// Why decode() returned KOV_OK before the last token.
enum class Wait : uint8_t {
    none,   // every token is decoded
    flags,  // the next token's kind is not at hand
    input,  // the next token's operands run past the piece at hand
    room,   // the next token's output does not fit the room at hand
};

struct State {
    // The flag stream at hand: flags[0] is the flag byte of token `first`
    // (a multiple of 4), and the kinds of tokens before `avail` are there.
    const uint8_t *flags;
    uint64_t first;
    uint64_t avail;
    uint64_t tokens;  // the container's token count
    uint64_t i;       // the next token
    // The operand bytes at hand; in_final: iend is the data stream's end.
    const uint8_t *ip;
    const uint8_t *iend;
    bool in_final;
    // The room at hand; out_final: oend is the end of the original length.
    uint8_t *op;
    uint8_t *oend;
    bool out_final;
    // A copy may reach back to here: op - ostart is the bytes made so far,
    // or at least kHistory of them.
    const uint8_t *ostart;
    uint64_t reported;  // the token count last reported to the progress callback
    Wait wait;
};

// Which loops decode:
// - checked: the checked loop alone;
// - portable: the simple loop, flag byte by flag byte under each byte's
//   bound, with the checked loop for the ends; any CPU;
// - simd128 (WebAssembly), avx2, avx512 (x86-64): groups of 32 tokens by that path (lib/decoder/), with the
//   simple loop where it does not take them; where the CPU or the build
//   lacks it, the simple loop alone;
// - best: the path chosen for this process (chosen_path()).
// Every path gives the same bytes and the same status; the tests and the
// benchmark name one to compare them.
enum class Path : uint8_t { checked, portable, simd128, avx2, avx512, best };

// The paths a test or the benchmark compares, slowest first.
constexpr Path kEveryPath[] = {Path::checked, Path::portable, Path::simd128, Path::avx2, Path::avx512};

// True when this build and this CPU have the path (checked, portable: always).
bool have_path(Path path);

// KOV_CPU's value (null where it is unset) read as a path:
// - unset or empty: the fastest path this build and CPU have;
// - "portable", "simd128", "avx2", "avx512" (in any case): that path, or where the CPU or the
//   build lacks it, the fastest path below it that they have;
// - anything else: portable, the path every CPU has.
// The variable can take paths away, never add one the CPU lacks.
Path path_for(const char *kov_cpu);

// What Path::best stands for: path_for(getenv("KOV_CPU")), read once.
Path chosen_path();

// The path's name, as KOV_CPU spells it ("checked" and "best" too).
const char *path_name(Path path);

// Decodes from s.i as far as the streams and the room at hand go. Returns a
// damage status, KOV_ERR_CANCELLED, or KOV_OK with s.wait saying why it
// stopped; a token that waits has consumed nothing. A limit marked final
// turns a token that runs past it into the status of its kind, in the
// checked loop's order (operands, then the copy's reach, then the room).
kov_result decode(State &s, const Progress &progress, Path path = Path::best);

// unkov() by the path named: the tests' and the benchmark's way to compare them.
kov_result decode_all(const KOVHD &header, const uint8_t *flags, const uint8_t *data, uint8_t *out,
                      const Progress &progress, Path path);

// The group loop of the path (null for checked and portable, or where the
// CPU or the build lacks it): whole groups of 32 tokens from s.i (a
// multiple of 32, with at least kHistory bytes made, so that no copy can
// reach before the output's start) while one group's worst case, from the
// counts of its kinds, fits the room and the operands at hand with a margin
// for 32-byte moves. It returns at the first group that does not fit, or
// that the path declines (then `declined` is set), or with KOV_ERR_CANCELLED.
using GroupLoop = kov_result (*)(State &s, const Progress &progress, bool &declined);
GroupLoop group_loop(Path path);

// The simple loop (decoder/portable.cpp): whole flag bytes from s.i (a multiple of 4) up to token
// `until`, while one byte's four tokens at their worst fit what is at hand.
// Returns at the first byte that does not fit, at a group's start from
// token groups_at on once kHistory bytes are made (where groups can be
// taken again), or with the status of a copy that reaches before the
// output's start.
kov_result decode_bytes(State &s, const Progress &progress, uint64_t until, uint64_t groups_at);

// Tokens between two progress reports: a multiple of a group's 32.
constexpr uint64_t kProgressStride = 4096;

// Called at a flag-byte boundary: reports the tokens decoded every few
// thousand tokens, once each; false when the caller asked to stop.
inline bool report(State &s, const Progress &progress) {
    if (s.i % kProgressStride != 0 || s.i == 0 || s.i == s.reported) return true;
    s.reported = s.i;
    return progress.go_on(s.i, s.tokens);
}

}  // namespace kovlib::decoder
