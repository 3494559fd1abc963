// kov_datagen DIR: writes the generated test set into DIR (made if missing),
// one file per entry, for the suites and benchmarks that read files.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "datagen.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: kov_datagen DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        fprintf(stderr, "kov_datagen: cannot make %s: %s\n", argv[1], error.message().c_str());
        return 1;
    }
    for (const datagen::File &f : datagen::set()) {
        const std::string path = (dir / f.name).string();
        FILE *out = fopen(path.c_str(), "wb");
        const bool ok = out && fwrite(f.bytes.data(), 1, f.bytes.size(), out) == f.bytes.size();
        if (!out || fclose(out) != 0 || !ok) {
            fprintf(stderr, "kov_datagen: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
