// flagMgr: collects the 2-bit token kinds of one encoder run and packs them
// four to a byte, first token in the top bits, as the flag stream is laid out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class flagMgr {
public:
    void add_flag(uint8_t kind) {
        current |= uint8_t((kind & 3) << (6 - bit_count));
        bit_count += 2;
        if (bit_count > 6) {
            bytes.push_back(current);
            current = 0;
            bit_count = 0;
        }
    }

    uint32_t get_bits() {
        total_bits = int32_t(8 * bytes.size() + bit_count);
        return uint32_t(total_bits);
    }

    // Bytes the packed stream takes so far, the partial one included.
    size_t byte_count() const { return bytes.size() + (bit_count != 0); }

    // The packed stream: the completed bytes, then the partial one if any.
    // Its spare low pairs are zero because `current` restarts at zero.
    std::vector<uint8_t> get_flag() const {
        std::vector<uint8_t> out(bytes);
        if (bit_count != 0) out.push_back(current);
        return out;
    }

private:
    std::vector<uint8_t> bytes;
    uint8_t current = 0;
    uint32_t bit_count = 0;
    int32_t total_bits = -1;
};
