// The test data the suites run on, made at test time: a fixed set of named
// files of the kinds the codec meets (text, palette images, tables, runs,
// periodic data, noise), the same bytes on every machine and build. The
// bytes come from a seeded generator of its own (no standard distribution,
// whose results differ between C++ libraries), so a container made of a file
// on one platform can be compared with one made on another.
//
// C++ tests link kov_datagen and call these functions; the Python suites, the
// Windows comparison and the benchmarks run the program kov_datagen, which
// writes the set into a folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace datagen {

using Bytes = std::vector<uint8_t>;

// Prose of a seeded vocabulary, common words far more often than rare ones,
// in sentences, lines of about 70 columns and paragraphs, with phrases
// repeated from up to a few windows back.
Bytes text(size_t n, uint32_t seed);
// A TIM-like 8-bit image: a 16-byte header, a palette of 256 16-bit colours,
// then `width * height` palette indexes: flat areas, gradients, dithering,
// sprites repeated across the picture and a few stray pixels.
Bytes image(size_t width, size_t height, uint32_t seed);
// Records of 32 bytes: rising ids, a few kinds, small counters, names from
// a short list padded with zeros.
Bytes table(size_t n, uint32_t seed);
// Runs of equal bytes (1 to 600 long) between short stretches of noise.
Bytes runs(size_t n, uint32_t seed);
// `period` random bytes, repeated to `n`.
Bytes periodic(size_t n, size_t period, uint32_t seed);
// Incompressible bytes.
Bytes noise(size_t n, uint32_t seed);

struct File {
    std::string name;
    Bytes bytes;
};

// The set, about 2 MB in a dozen files, made on the first call.
const std::vector<File> &set();
// The file of the set of that name; throws std::out_of_range naming it when
// there is none.
const Bytes &file(const std::string &name);

}  // namespace datagen
