// flagMgr: the flag stream as the format's own encoder writes it. A small
// value class that owns its bytes and grows them by appending: the
// reference encoder's writer. The fast encoders write with FlagWriter
// (flag_writer.h) into a buffer sized ahead.
//
// Calling order: construct; add_flag once per token, in token order;
// get_bits; get_flag.
#pragma once

#include <cstdint>
#include <vector>

class flagMgr {
public:
    // Only the low two bits of `kind` count. The first token of a byte goes
    // to its top bits, the fourth to its low bits.
    void add_flag(uint8_t kind) {
        current = uint8_t(current | (kind & 3) << (6 - bit_count));
        bit_count += 2;
        if (bit_count > 6) {
            bytes.push_back(current);
            current = 0;
            bit_count = 0;
        }
    }

    // The bits recorded so far, kept in total_bits.
    uint32_t get_bits() {
        total_bits = uint32_t(8 * bytes.size() + bit_count);
        return total_bits;
    }

    // The packed stream: (get_bits() + 7) / 8 bytes, the spare low pairs of
    // a last, partial byte zero.
    std::vector<uint8_t> get_flag() const {
        std::vector<uint8_t> out(bytes);
        if (bit_count) out.push_back(current);
        return out;
    }

    std::vector<uint8_t> bytes;  // the completed bytes, in order
    uint8_t current = 0;         // the byte being filled
    uint32_t bit_count = 0;      // bits used in current: 0, 2, 4 or 6
    uint32_t total_bits = UINT32_MAX;  // all bits set until get_bits() counts them
};
