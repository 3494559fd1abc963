// The module's one source of its own: the library's structs as kov_face.js
// reads and writes them by offset in wasm32's memory. A change to their
// layout in kov.h stops the build here until the face's tables follow.
#include <cstddef>

#include "kov.h"

static_assert(sizeof(void *) == 4 && sizeof(size_t) == 4, "the face passes pointers and sizes as 32-bit");

static_assert(sizeof(kov_compress_options) == 16, "OPTIONS.size in kov_face.js");
static_assert(offsetof(kov_compress_options, smallest) == 0, "OPTIONS.smallest");
static_assert(offsetof(kov_compress_options, threads) == 4, "OPTIONS.threads");
static_assert(offsetof(kov_compress_options, progress) == 8, "OPTIONS.progress");
static_assert(offsetof(kov_compress_options, user) == 12, "OPTIONS.user");

static_assert(sizeof(kov_header) == 24, "HEADER.size in kov_face.js");
static_assert(offsetof(kov_header, flag_bits) == 0, "HEADER.flagBits");
static_assert(offsetof(kov_header, data_length) == 4, "HEADER.dataLength");
static_assert(offsetof(kov_header, original_length) == 8, "HEADER.originalLength");
static_assert(offsetof(kov_header, container_size) == 16, "HEADER.containerSize");
static_assert(KOV_HEADER_SIZE == 16, "HEADER_SIZE");
static_assert(KOV_MAX_INPUT == 0x7FFFFFFF, "MAX_INPUT");

// REASONS in kov_face.js lists the statuses in this order.
static_assert(KOV_OK == 0 && KOV_ERR_NOT_A_CONTAINER == 1 && KOV_ERR_TRUNCATED == 2 && KOV_ERR_OUTPUT_SHORT == 7,
              "REASONS");
static_assert(KOV_ERR_TOO_LARGE == 8 && KOV_ERR_NO_MEMORY == 10 && KOV_ERR_INVALID_ARGUMENT == 12, "REASONS");
