// What a test folder holds, read back through the standard library rather
// than the layer under test.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

// The bytes of the file at `p` ("" where there is none).
inline std::string file_bytes(const std::filesystem::path &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The names in `folder`.
inline std::set<std::string> names_in(const std::filesystem::path &folder) {
    std::set<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}
