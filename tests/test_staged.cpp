// The staged outputs of the platform layer: many at once from several
// threads, committed one by one or as a batch, or discarded; nothing but the
// committed files is left.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"

namespace fs = std::filesystem;

namespace {

// A scratch directory that lives as long as the object. The destructor removes it with its
// contents, also when a test returns early. The object's address in the name keeps two live
// folders of one process apart even within the same clock reading.
struct Folder {
    fs::path path;
    Folder() {
        path = fs::temp_directory_path() / ("kov-staged-" + std::to_string(plat::clock_ms()) + "-" +
                                            std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
};

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// catches a missing file.
std::string read_all(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Lists the folder's own entries by name, whatever they are, so a leftover temporary file shows up
// as an extra name.
std::set<std::string> names_in(const fs::path &folder) {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// A short write counts as a failure, just as an error does.
bool write_all(int fd, const std::string &s) {
    return plat::write(fd, s.data(), unsigned(s.size())) == int(s.size());
}

}  // namespace

// The index i picks both the starting state (i % 3) and the fate (i % 4). As 24 is twice 12, each
// thread meets every pairing of the two twice, for example discarding over an existing target at 9
// and 21.
TEST(StagedOutput, ManyAtOnceFromSeveralThreads) {
    Folder folder;
    constexpr int kThreads = 8, kFiles = 24;
    // Every third target exists already and is replaced.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kFiles; i += 3)
            std::ofstream(folder.path / ("out-" + std::to_string(t) + "-" + std::to_string(i))) << "old";
    std::vector<std::thread> threads;
    // Each thread adds only to its own element, so no lock is needed; the main thread reads them
    // after the joins.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            std::vector<int> batch;
            for (int i = 0; i < kFiles; ++i) {
                const std::string name = "out-" + std::to_string(t) + "-" + std::to_string(i);
                const int fd = plat::create_staged((folder.path / name).string().c_str(), 0644);
                if (fd < 0 || !write_all(fd, name)) {
                    ++failures[t];
                    continue;
                }
                switch (i % 4) {
                case 0: failures[t] += plat::commit_staged(fd) != 0; break;
                case 1: plat::discard_staged(fd); break;
                default: batch.push_back(fd); break;  // named together after one flush
                }
            }
            // The batch holds the files with i % 4 of 2 or 3, twelve per thread if none failed.
            // The flush must come before the commits, which pass false because it has already
            // covered these files.
            failures[t] += plat::flush_staged(batch.data(), batch.size()) != 0;
            for (int fd : batch) failures[t] += plat::commit_staged(fd, false) != 0;
        });
    }
    for (auto &th : threads) th.join();
    std::set<std::string> want;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "out-" + std::to_string(t) + "-" + std::to_string(i);
            // A discarded file is expected only where an old target stood, so a thread leaves 18
            // committed names and 2 old ones.
            if (i % 4 == 1) {  // discarded: an existing target keeps its bytes
                if (i % 3 == 0) {
                    want.insert(name);
                    EXPECT_EQ(read_all(folder.path / name), "old") << name;
                }
                continue;
            }
            want.insert(name);
            EXPECT_EQ(read_all(folder.path / name), name) << name;
#ifndef _WIN32
            EXPECT_EQ(int(fs::status(folder.path / name).permissions()), 0644) << name;
#endif
        }
    }
    EXPECT_EQ(names_in(folder.path), want);  // no temporary file is left
}

TEST(StagedOutput, FailsAsOpeningForWritingWould) {
    Folder folder;
    // Cleared so that an ENOENT left by earlier code cannot satisfy the first check.
    errno = 0;
    EXPECT_EQ(plat::create_staged("", 0644), -1);
    EXPECT_EQ(plat::error(), ENOENT);
    EXPECT_EQ(plat::create_staged((folder.path / "missing" / "out").string().c_str(), 0644), -1);
    EXPECT_EQ(plat::error(), ENOENT);
    // The target here is the folder itself, which exists but cannot be opened for writing as a
    // file.
    EXPECT_EQ(plat::create_staged(folder.path.string().c_str(), 0644), -1);
    EXPECT_EQ(plat::error(), EISDIR);
    EXPECT_TRUE(names_in(folder.path).empty());
}
