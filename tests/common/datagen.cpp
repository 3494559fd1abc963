/*
 * Turns small seeds into byte vectors that imitate several kinds of file. Random choices come from
 * an Rng whose state moves on with every draw, so adding, dropping or reordering a draw changes
 * the bytes after it. The generators that append whole pieces run past the wanted size and then
 * cut back to it. set() calls them with fixed sizes and seeds and keeps the results for the life
 * of the program, and file() looks names up there.
 */
#include "datagen.h"

#include <algorithm>
#include <stdexcept>

namespace datagen {
namespace {

// splitmix64: a fixed sequence for a seed on every platform.
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // In [0, n), n > 0.
    size_t below(size_t n) { return size_t(next() % n); }
    // In [lo, hi].
    size_t between(size_t lo, size_t hi) { return lo + below(hi - lo + 1); }
    // Small values far more often than large ones, in [0, n).
    size_t skewed(size_t n) {
        // The top 53 bits give u in [0, 1), and its fourth power pulls results towards 0: with n =
        // 2000, u = 0.5 gives 125 and u = 0.9 gives 1312. The min() keeps the result below n
        // should the product round up to it.
        const double u = double(next() >> 11) / double(1ull << 53);
        return std::min(n - 1, size_t(double(n) * u * u * u * u));
    }
};

// Draws from the caller's rng, so a change here also shifts everything the caller draws later.
// Each word has at least one syllable and only lower-case letters, which text() relies on to
// capitalise w[0]. Duplicates may occur.
std::vector<std::string> vocabulary(Rng &rng, size_t words) {
    static const char *const kSyllables[] = {"a",  "an", "ar", "be", "ca", "de", "di", "el", "en", "er", "es", "ha",
                                             "he", "in", "is", "it", "la", "le", "li", "ma", "ne", "no", "on", "or",
                                             "ou", "ra", "re", "ri", "ro", "sa", "se", "st", "ta", "te", "th", "ti",
                                             "to", "un", "ve", "wa", "we", "wi", "yo", "ly", "ng", "ck", "ow", "ea"};
    std::vector<std::string> v;
    for (size_t i = 0; i < words; ++i) {
        std::string w;
        // Common words (low indexes) are short.
        const size_t syllables = 1 + rng.below(i < 40 ? 2 : 4);
        for (size_t s = 0; s < syllables; ++s) w += kSyllables[rng.below(std::size(kSyllables))];
        v.push_back(w);
    }
    return v;
}

}  // namespace

Bytes text(size_t n, uint32_t seed) {
    Rng rng(seed);
    const std::vector<std::string> words = vocabulary(rng, 2000);
    std::string out;
    // The last pass can overshoot n by a phrase, a space, a stop and two newlines, which the spare
    // room covers.
    out.reserve(n + 128);
    size_t column = 0;
    while (out.size() < n) {
        const size_t sentence = rng.between(4, 22);
        for (size_t k = 0; k < sentence && out.size() < n; ++k) {
            std::string w;
            // The 200-byte minimum keeps the upper bound for `back` above its lower bound of 30,
            // as between() needs lo <= hi.
            if (out.size() > 200 && rng.below(25) == 0) {
                // A phrase said before, from up to four windows back.
                const size_t back = rng.between(30, std::min<size_t>(out.size() - 1, 8000));
                const size_t from = out.size() - back;
                w = out.substr(from, std::min(back, rng.between(8, 60)));
                // `column` grows by the whole length of w, so a line break inside a copied phrase
                // would make it wrong.
                std::replace(w.begin(), w.end(), '\n', ' ');
            } else {
                w = words[rng.skewed(words.size())];
                if (k == 0) w[0] = char(w[0] - 'a' + 'A');
            }
            // The joining space is not counted here: at column 60 a 10-letter word still fits and
            // ends the line at 71.
            if (column + w.size() > 70) {
                out += '\n';
                column = 0;
            } else if (column) {
                out += ' ';
                ++column;
            }
            out += w;
            column += w.size();
        }
        out += ".!?"[rng.skewed(3)];
        ++column;
        if (rng.below(8) == 0) {
            out += "\n\n";
            column = 0;
        }
    }
    out.resize(n);
    return Bytes(out.begin(), out.end());
}

// Both sides must be above zero, since below() divides by them, and fit the header's 16-bit
// fields. The result takes 16 + 512 + width * height bytes, so 128 x 96 gives 12816.
Bytes image(size_t width, size_t height, uint32_t seed) {
    Rng rng(seed);
    Bytes out = {0x10, 0, 0, 0, 0x09, 0, 0, 0};  // TIM magic, 8-bit with a palette
    auto u16 = [&](size_t v) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    };
    u16(width);
    u16(height);
    u16(256);  // palette entries
    u16(1);    // palettes
    // A palette of a few colour ramps, then black.
    for (size_t i = 0; i < 256; ++i) {
        const size_t ramp = i / 32, step = i % 32;
        // The bits of `ramp` choose which channels rise at full rate. Entry 37 is ramp 1, step 5:
        // r = 5, g = 1, b = 26. Each channel stays within 0 to 31, so the 5-bit fields packed
        // below cannot overlap.
        const size_t r = ramp & 1 ? step : step / 2, g = ramp & 2 ? step : step / 3, b = ramp & 4 ? step : 31 - step;
        u16(i < 224 ? (r | g << 5 | b << 10) : 0);
    }
    Bytes px(width * height, 0);
    // Clips the rectangle at the right and bottom edges, so callers may start it anywhere inside
    // the picture. `colour` receives picture coordinates, not offsets into the rectangle.
    auto fill = [&](size_t x0, size_t y0, size_t w, size_t h, auto colour) {
        for (size_t y = y0; y < std::min(height, y0 + h); ++y)
            for (size_t x = x0; x < std::min(width, x0 + w); ++x) px[y * width + x] = uint8_t(colour(x, y));
    };
    // Background: horizontal bands of one colour each.
    for (size_t y = 0; y < height; y += 8) {
        const size_t c = rng.below(224);
        fill(0, y, width, 8, [&](size_t, size_t) { return c; });
    }
    const size_t areas = width * height / 4096 + 4;
    for (size_t k = 0; k < areas; ++k) {
        const size_t x = rng.below(width), y = rng.below(height);
        const size_t w = rng.between(4, width / 3 + 4), h = rng.between(4, height / 3 + 4);
        // All three are drawn whichever pattern follows. `base` is the first entry of one of the
        // seven ramps, and the limit of 224 avoids the black tail of the palette.
        const size_t base = rng.below(7) * 32, c = rng.below(224), d = rng.below(224);
        switch (rng.below(3)) {
            case 0: fill(x, y, w, h, [&](size_t, size_t) { return c; }); break;
            // The offset is below w, so the shade stays within the ramp's 32 entries: with w = 64
            // and base = 96, offset 10 gives 96 + 5 = 101.
            case 1: fill(x, y, w, h, [&](size_t px_x, size_t) { return base + (px_x - x) * 32 / w; }); break;
            default: fill(x, y, w, h, [&](size_t px_x, size_t px_y) { return (px_x + px_y) % 2 ? c : d; });
        }
    }
    // A few sprites of 16 x 16, each stamped in several places.
    for (size_t s = 0; s < 4; ++s) {
        Bytes sprite(256);
        // Zero means transparent when stamping, so about two thirds of a sprite lets the picture
        // show through.
        for (auto &b : sprite) b = rng.below(3) ? uint8_t(0) : uint8_t(rng.below(224));
        for (size_t copies = rng.between(3, 12); copies; --copies) {
            const size_t x0 = rng.below(width), y0 = rng.below(height);
            for (size_t y = 0; y < 16 && y0 + y < height; ++y)
                for (size_t x = 0; x < 16 && x0 + x < width; ++x)
                    if (sprite[y * 16 + x]) px[(y0 + y) * width + x0 + x] = sprite[y * 16 + x];
        }
    }
    // One draw per 50 pixels, and positions may repeat. Unlike the areas and sprites, these can
    // use the black entries from 224 up.
    for (size_t k = px.size() / 50; k; --k) px[rng.below(px.size())] = uint8_t(rng.below(256));
    out.insert(out.end(), px.begin(), px.end());
    return out;
}

Bytes table(size_t n, uint32_t seed) {
    Rng rng(seed);
    static const char *const kNames[] = {"sword", "shield", "potion", "ether", "herb", "key", "map", "ring",
                                         "arrow", "bow", "staff", "robe", "boots", "gem", "scroll", "lamp"};
    Bytes out;
    out.reserve(n + 32);
    for (uint32_t id = 1000; out.size() < n; id += uint32_t(rng.between(1, 3))) {
        uint8_t record[32] = {};
        // Low byte first: id 1000 is stored as E8 03 00 00.
        for (int i = 0; i < 4; ++i) record[i] = uint8_t(id >> (8 * i));
        record[4] = uint8_t(rng.skewed(6));
        record[5] = uint8_t(rng.below(2) << 7 | rng.skewed(4));
        const size_t price = 10 * rng.between(1, 200);
        record[8] = uint8_t(price);
        record[9] = uint8_t(price >> 8);
        record[10] = uint8_t(rng.skewed(100));
        record[12] = uint8_t(rng.skewed(10));
        const std::string name = kNames[rng.skewed(std::size(kNames))];
        // Names must fit the 16 bytes left in the record; the zeroed array supplies the padding.
        std::copy(name.begin(), name.end(), record + 16);
        out.insert(out.end(), record, record + 32);
    }
    // Cuts the last record short when n is not a multiple of 32: 30000 bytes end with half a
    // record.
    out.resize(n);
    return out;
}

Bytes runs(size_t n, uint32_t seed) {
    Rng rng(seed);
    Bytes out;
    // A pass adds at most 600 + 20 bytes, so the buffer never has to grow.
    out.reserve(n + 640);
    while (out.size() < n) {
        out.insert(out.end(), rng.skewed(600) + 1, uint8_t(rng.below(256)));
        for (size_t k = rng.between(1, 20); k; --k) out.push_back(uint8_t(rng.below(256)));
    }
    out.resize(n);
    return out;
}

// `period` must be above zero when n is, because of the modulo.
Bytes periodic(size_t n, size_t period, uint32_t seed) {
    const Bytes pattern = noise(period, seed);
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = pattern[i % period];
    return out;
}

Bytes noise(size_t n, uint32_t seed) {
    Rng rng(seed);
    Bytes out(n);
    for (auto &b : out) b = uint8_t(rng.next() >> 56);
    return out;
}

const std::vector<File> &set() {
    // Initialised once, even with several threads calling, and never changed, so references from
    // set() and file() stay valid.
    static const std::vector<File> files = [] {
        std::vector<File> v = {
            {"book.txt", text(512 << 10, 1)},
            {"font.tim", image(128, 96, 2)},
            {"icon.tim", image(64, 72, 3)},
            {"noise.bin", noise(120000, 4)},
            {"period-7.bin", periodic(65536, 7, 5)},
            {"picture.tim", image(640, 480, 6)},
            {"runs.bin", runs(65536, 7)},
            {"small.tim", image(40, 40, 8)},
            {"table.gtb", table(184320, 9)},
            {"text.txt", text(160000, 10)},
            {"tiles.tim", image(256, 256, 11)},
        };
        // Parts of different kinds in one file.
        Bytes mixed;
        // The parts join without padding or markers, 178728 bytes in all.
        for (const Bytes &part : {text(40000, 12), image(160, 120, 13), noise(20000, 14), table(30000, 15),
                                  periodic(9000, 3, 16), text(60000, 17)})
            mixed.insert(mixed.end(), part.begin(), part.end());
        v.push_back({"mixed.bin", mixed});
        return v;
    }();
    return files;
}

const Bytes &file(const std::string &name) {
    for (const File &f : set())
        if (f.name == name) return f.bytes;
    throw std::out_of_range("no file " + name + " in the generated test set");
}

}  // namespace datagen
