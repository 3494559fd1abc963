// The table of the decoder's CPU paths, and KOV_CPU.
#include <cstdlib>

#include "paths.h"

namespace kovlib::decoder {

namespace {

bool always() { return true; }

const CpuPath kPortablePath = {Path::portable, "portable", always, nullptr};

// Slowest first: the rule of path_for() walks down from the one named.
const CpuPath *const kPaths[] = {&kPortablePath, &kSimd128Path, &kAvx2Path, &kAvx512Path};

const CpuPath *row(Path path) {
    for (const CpuPath *p : kPaths)
        if (p->path == path) return p;
    return nullptr;
}

bool same_name(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b) {
        const char x = *a >= 'A' && *a <= 'Z' ? char(*a - 'A' + 'a') : *a;
        if (x != *b) return false;
    }
    return *a == *b;
}

}  // namespace

bool have_path(Path path) {
    if (path == Path::checked || path == Path::best) return true;
    const CpuPath *p = row(path);
    return p && p->supported();
}

Path path_for(const char *kov_cpu) {
    constexpr size_t n = sizeof kPaths / sizeof kPaths[0];
    size_t top = n - 1;  // unset or empty: from the fastest down
    if (kov_cpu && *kov_cpu) {
        top = 0;  // a name not in the table: portable
        for (size_t k = 0; k < n; ++k)
            if (same_name(kov_cpu, kPaths[k]->name)) top = k;
    }
    for (size_t k = top; k > 0; --k)
        if (kPaths[k]->supported()) return kPaths[k]->path;
    return Path::portable;
}

Path chosen_path() {
    static const Path chosen = path_for(getenv("KOV_CPU"));
    return chosen;
}

const char *path_name(Path path) {
    if (path == Path::checked) return "checked";
    if (path == Path::best) return "best";
    const CpuPath *p = row(path);
    return p ? p->name : "";
}

GroupLoop group_loop(Path path) {
    if (path == Path::best) path = chosen_path();
    const CpuPath *p = row(path);
    return p && p->supported() ? p->groups : nullptr;
}

}  // namespace kovlib::decoder
