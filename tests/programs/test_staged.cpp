// The staged outputs and mapped views of the platform layer.
// - Outputs, many at once from several threads: committed one by one or as
//   a batch, or discarded; unnamed or named. Nothing is left but the
//   committed files.
// - Views opened and closed by many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "folder_contents.h"
#include "platform.h"

#ifdef __linux__
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

struct Folder {
    fs::path path;
    Folder() {
        std::random_device random;
        path = fs::temp_directory_path() / ("kov-staged-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
};

bool write_all(int fd, const std::string &s) {
    return plat::write(fd, s.data(), unsigned(s.size())) == int(s.size());
}

}  // namespace

TEST(StagedOutput, ManyAtOnceFromSeveralThreads) {
    Folder folder;
    constexpr int kThreads = 8, kFiles = 24;
    // Every third target exists already and is replaced.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kFiles; i += 3)
            std::ofstream(folder.path / ("out-" + std::to_string(t) + "-" + std::to_string(i))) << "old";
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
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
            failures[t] += plat::flush_staged(batch.data(), batch.size()) != 0;
            if (t % 2) {  // one by one, or all at once (by several threads)
                for (int fd : batch) failures[t] += plat::commit_staged(fd, false) != 0;
            } else {
                std::vector<int> errors(batch.size(), -1);
                plat::commit_staged_all(batch.data(), batch.size(), errors.data());
                for (int e : errors) failures[t] += e != 0;
            }
        });
    }
    for (auto &th : threads) th.join();
    std::set<std::string> want;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "out-" + std::to_string(t) + "-" + std::to_string(i);
            if (i % 4 == 1) {  // discarded: an existing target keeps its bytes
                if (i % 3 == 0) {
                    want.insert(name);
                    EXPECT_EQ(file_bytes(folder.path / name), "old") << name;
                }
                continue;
            }
            want.insert(name);
            EXPECT_EQ(file_bytes(folder.path / name), name) << name;
#ifndef _WIN32
            EXPECT_EQ(int(fs::status(folder.path / name).permissions()), 0644) << name;
#endif
        }
    }
    EXPECT_EQ(names_in(folder.path), want);  // no temporary file is left
}

TEST(StagedOutput, FailsAsOpeningForWritingWould) {
    Folder folder;
    errno = 0;
    EXPECT_EQ(plat::create_staged("", 0644), -1);
    EXPECT_EQ(plat::error(), ENOENT);
    EXPECT_EQ(plat::create_staged((folder.path / "missing" / "out").string().c_str(), 0644), -1);
    EXPECT_EQ(plat::error(), ENOENT);
    EXPECT_EQ(plat::create_staged(folder.path.string().c_str(), 0644), -1);
    EXPECT_EQ(plat::error(), EISDIR);
    EXPECT_TRUE(names_in(folder.path).empty());
}

// Views of one unchanged file opened and closed by many threads at once.
// Every close says the bytes were whole. Every slot is free again after.
TEST(MappedView, ManyThreadsOpenAndCloseViewsOfOneFile) {
    plat::init("test_staged");
    Folder folder;
    const fs::path file = folder.path / "in";
    std::string bytes(size_t(64) << 10, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + i / 251);
    std::ofstream(file, std::ios::binary) << bytes;
    const int fd = plat::open_read(file.string().c_str());
    ASSERT_GE(fd, 0);
    // How many views can be open at once (none where the system maps none).
    auto free_slots = [&] {
        std::vector<const uint8_t *> open;
        while (const uint8_t *v = plat::open_view(fd, bytes.size())) open.push_back(v);
        int closed = 0;
        for (const uint8_t *v : open) closed += plat::close_view(v, bytes.size()) == 0;
        EXPECT_EQ(closed, int(open.size()));
        return open.size();
    };
    const size_t slots = free_slots();
    if (slots == 0) {
        plat::close(fd);
        GTEST_SKIP() << "no views on this system";
    }
    std::atomic<int> opened{0}, failed{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4000; ++i) {
                const uint8_t *v = plat::open_view(fd, bytes.size());
                if (!v) continue;  // all slots taken for the moment
                ++opened;
                const size_t at = size_t(t * 4000 + i) % bytes.size();
                if (v[at] != uint8_t(bytes[at]) || plat::view_whole(v) != 0) ++wrong;
                if (plat::close_view(v, bytes.size()) != 0) ++failed;
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_GT(opened.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(free_slots(), slots);
    plat::close(fd);
}

#ifdef __linux__
// create_staged_at() for `name` in `at`, after the look at the name its
// callers take first.
int stage_at(const plat::Folder &at, const char *name, bool replace_link) {
    int64_t size;
    int error;
    return plat::create_staged_at(at, name, plat::name_kind(at, name, &size, &error), 0644, replace_link);
}

// A system call that a child's seccomp filter makes fail with `error`: only
// when its third argument has `flag`, where one is given. With kKilled it
// ends the process instead, as SIGKILL would there (no handler runs).
struct Refused {
    unsigned nr;
    unsigned flag;
    int error;
};
constexpr int kKilled = -1;

// A child process gets a filter refusing `refused` and runs `body`; its exit
// status (or minus the signal that ended it) is returned.
template <class Body>
int in_child_refusing(std::vector<Refused> refused, Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<sock_filter> filter;
        for (const Refused &r : refused) {
            filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, r.nr, 0, static_cast<unsigned char>(r.flag ? 3 : 1)));
            if (r.flag) {
                filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
                filter.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, r.flag, 0, 1));
            }
            filter.push_back(BPF_STMT(BPF_RET | BPF_K, r.error == kKilled ? SECCOMP_RET_KILL_PROCESS
                                                                         : SECCOMP_RET_ERRNO | unsigned(r.error)));
        }
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(99);
        plat::init("test_staged");
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

const Refused kNoUnnamedFiles = {__NR_openat, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP};  // O_TMPFILE's own bit

// Where the file system refuses unnamed files (NFS, FAT, ...), the output is
// staged under a short name, which a terminating signal removes. Here every
// O_TMPFILE open fails as on such a file system.
template <class Body>
int in_child_without_unnamed_files(Body body) {
    return in_child_refusing({kNoUnnamedFiles}, body);
}

// Folders below a held one are reached following no link. That is by
// openat2, or one name at a time where the kernel has none (ENOSYS).
TEST(HeldFolder, FollowsNoLinkOnTheWayWithOrWithoutOpenat2) {
    Folder folder;
    fs::create_directories(folder.path / "tree" / "sub");
    fs::create_directories(folder.path / "elsewhere");
    fs::create_directory_symlink("../elsewhere", folder.path / "tree" / "lnk");
    const auto check = [&] {
        const plat::Folder tree = plat::open_folder((folder.path / "tree").string().c_str());
        if (!tree || !plat::open_below(tree, "sub", false)) return 1;
        if (plat::open_below(tree, "lnk", false) || plat::error() != ELOOP) return 2;
        if (plat::open_below(tree, "lnk/new", true) || plat::error() != ELOOP) return 3;
        if (plat::open_below(tree, "..", false)) return 4;
        const plat::Folder made = plat::open_below(tree, "sub/a/b", true);
        return made && fs::is_directory(folder.path / "tree" / "sub" / "a" / "b") ? 0 : 5;
    };
    EXPECT_EQ(check(), 0);
    fs::remove_all(folder.path / "tree" / "sub" / "a");
    EXPECT_EQ(in_child_refusing({{SYS_openat2, 0, ENOSYS}}, check), 0);
    EXPECT_TRUE(fs::is_empty(folder.path / "elsewhere"));
}

// Removes `name` in `dir` and all it holds, by descriptors: paths past
// PATH_MAX too.
void remove_below(int dir, const char *name) {
    const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (DIR *d = fd >= 0 ? fdopendir(fd) : nullptr) {
        while (const dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) remove_below(fd, e->d_name);
        closedir(d);
    }
    unlinkat(dir, name, fd >= 0 ? AT_REMOVEDIR : 0);
}

// Folders opened again, with and without openat2.
// - A folder no longer kept open is opened again below its root, following
//   no link.
// - A root is opened by its path only where the same folder is still there.
// - A folder held all along stays the one it was.
TEST(HeldFolder, RecalledOnceClosedNeverThroughALink) {
    Folder folder;
    fs::create_directories(folder.path / "elsewhere");
    std::string deep = "deep";  // names below the root longer together than a path may be
    while (deep.size() <= PATH_MAX) deep += "/" + std::string(200, 'n');
    const auto check = [&](const fs::path &tree) {
        fs::create_directories(tree / "sub");
        plat::FolderRef top, sub, far;
        plat::Folder held;
        {
            const plat::Folder root = plat::open_folder(tree.string().c_str());
            if (!root) return 1;
            top = plat::remember(root);
            sub = plat::remember(plat::open_below(root, "sub", false));
            far = plat::remember(plat::open_below(root, deep, true));
            held = plat::recall(sub);
        }
        // As many other folders as are kept open push out the ones before them.
        const auto push_out = [&] {
            const plat::Folder root = plat::recall(top);
            for (unsigned i = 0; root && i < plat::recalled_folders(); ++i)
                if (!plat::remember(plat::open_below(root, "o" + std::to_string(i), true))) return false;
            return bool(root);
        };
        if (!sub || !far || !held || !push_out()) return 2;
        if (!plat::recall(far) || !plat::recall(sub)) return 3;
        fs::rename(tree / "sub", tree / "was-sub");
        fs::create_directory_symlink(folder.path / "elsewhere", tree / "sub");
        if (!push_out()) return 4;
        if (plat::recall(sub) || plat::error() != ELOOP) return 5;
        const int fd = stage_at(held, "out", false);
        if (fd < 0 || plat::commit_staged(fd) != 0 || !fs::exists(tree / "was-sub" / "out")) return 6;
        fs::rename(tree, tree.string() + "-was");
        fs::create_directories(tree / "sub");
        if (!push_out()) return 7;  // in the new folder at the root's path
        if (plat::recall(top) || plat::error() != ESTALE) return 8;
        if (plat::recall(far) || plat::error() != ESTALE) return 9;
        return 0;
    };
    EXPECT_EQ(check(folder.path / "a"), 0);
    EXPECT_EQ(in_child_refusing({{SYS_openat2, 0, ENOSYS}}, [&] { return check(folder.path / "b"); }), 0);
    EXPECT_TRUE(fs::is_empty(folder.path / "elsewhere"));
    const int at = open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const char *name : {"a", "b", "a-was", "b-was"}) remove_below(at, name);
    close(at);
}

// What stands at an output name decides: a link is replaced only when asked
// (and what it names never touched), a FIFO never opened.
TEST(HeldFolder, StagesOverNothingButARegularFileOrAnAllowedLink) {
    Folder folder;
    std::ofstream(folder.path / "victim") << "secret";
    fs::create_symlink("victim", folder.path / "link");
    ASSERT_EQ(mkfifo((folder.path / "fifo").c_str(), 0600), 0);
    const plat::Folder at = plat::open_folder(folder.path.string().c_str());
    ASSERT_TRUE(at);
    EXPECT_EQ(stage_at(at, "link", false), -1);
    EXPECT_EQ(plat::error(), ELOOP);
    EXPECT_EQ(stage_at(at, "fifo", true), -1);
    EXPECT_EQ(plat::error(), EEXIST);
    const int fd = stage_at(at, "link", true);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, "new"));
    ASSERT_EQ(plat::commit_staged(fd), 0);
    EXPECT_FALSE(fs::is_symlink(folder.path / "link"));
    EXPECT_EQ(file_bytes(folder.path / "link"), "new");
    EXPECT_EQ(file_bytes(folder.path / "victim"), "secret");
}

TEST(StagedOutput, NamedWhereTheFileSystemHasNoUnnamedFiles) {
    Folder folder;
    const std::string target = (folder.path / "out").string(), fresh = (folder.path / "new").string();
    std::ofstream(target) << "old";
    EXPECT_EQ(in_child_without_unnamed_files([&] {
                  const int a = plat::create_staged(target.c_str(), 0640);
                  const int b = plat::create_staged(fresh.c_str(), 0640);
                  const int c = plat::create_staged((folder.path / "gone").string().c_str(), 0640);
                  if (a < 0 || b < 0 || c < 0) return 1;
                  if (names_in(folder.path).size() != 4) return 2;  // out and three temporaries
                  plat::discard_staged(c);
                  if (!write_all(a, "replaced") || !write_all(b, "made")) return 3;
                  return plat::commit_staged(a) != 0 || plat::commit_staged(b) != 0 ? 4 : 0;
              }),
              0);
    EXPECT_EQ(names_in(folder.path), (std::set<std::string>{"new", "out"}));
    EXPECT_EQ(file_bytes(target), "replaced");
    EXPECT_EQ(file_bytes(fresh), "made");
    EXPECT_EQ(int(fs::status(target).permissions()), 0640);

    // A signal in the middle removes the temporary file and leaves the target.
    EXPECT_EQ(in_child_without_unnamed_files([&] {
                  const int a = plat::create_staged(target.c_str(), 0640);
                  if (a < 0 || !write_all(a, "partial") || names_in(folder.path).size() != 3) return 1;
                  raise(SIGTERM);
                  return 2;
              }),
              -SIGTERM);
    EXPECT_EQ(names_in(folder.path), (std::set<std::string>{"new", "out"}));
    EXPECT_EQ(file_bytes(target), "replaced");
}

// A named staging file carries its mark from the start, also for a user
// without the power to write to any file (as nobody, when the tests run as
// root). A user's extended attribute needs write permission to be set.
TEST(StagedOutput, NamedStagingFileIsMarkedForAnUnprivilegedUser) {
    Folder folder;
    if (geteuid() == 0) {
        ASSERT_EQ(chown(folder.path.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(in_child_without_unnamed_files([&] {
                  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 1;
                  const int a = plat::create_staged((folder.path / "out").string().c_str(), 0644);
                  if (a < 0) return 2;
                  for (const std::string &name : names_in(folder.path)) {
                      char mark[32];
                      const ssize_t n = getxattr((folder.path / name).c_str(), "user.kov.staging", mark, sizeof mark);
                      if (n < 0 && errno == ENOTSUP) return 0;  // a file system without them marks nothing
                      if (n < 4 || memcmp(mark, "kov ", 4) != 0) return 3;
                  }
                  return names_in(folder.path).size() == 1 ? 0 : 4;
              }),
              0);
}

// A staging file is removed only on evidence that an ended run made it:
// - its mark names a process that has gone;
// - or, without a mark (a file system that keeps none), it stands at the
//   name derived from the output being staged, and has bits a staging file
//   has (the made ones, or its output's).
// Listing the folder without tidying removes nothing at all. Each row: the
// file, then what stays.
TEST(StagedOutput, OnlyAnEndedRunsStagingFileIsRemoved) {
    const std::vector<Refused> no_marks = {kNoUnnamedFiles, {__NR_fsetxattr, 0, EOPNOTSUPP},
                                           {__NR_fgetxattr, 0, EOPNOTSUPP}};
    for (const bool marks : {true, false}) {
        SCOPED_TRACE(marks ? "marks kept" : "no marks");
        Folder folder;
        const std::vector<Refused> refused = marks ? std::vector<Refused>{kNoUnnamedFiles} : no_marks;
        const std::string out = (folder.path / "out").string();
        // A killed run leaves its staging file for `out`.
        EXPECT_EQ(in_child_refusing(refused, [&] {
                      if (plat::create_staged(out.c_str(), 0644) < 0) return 1;
                      raise(SIGKILL);
                      return 2;
                  }),
                  -SIGKILL);
        const std::set<std::string> left = names_in(folder.path);
        ASSERT_EQ(left.size(), 1u);
        const std::string staging = *left.begin();
        // The user's own files of that form: a dotfile of the made bits; one
        // at the derived name of another output; copies of the killed run's
        // file with the bits of an output.
        const std::vector<std::pair<std::string, mode_t>> users = {{".kovconfig", 0600}, {".kovsecret", 0400}};
        for (const auto &[name, mode] : users) {
            std::ofstream(folder.path / name) << "mine";
            ASSERT_EQ(chmod((folder.path / name).c_str(), mode), 0);
        }
        // Listing removes nothing without tidying, and never an unmarked file.
        for (const bool tidy : {false, true}) {
            EXPECT_EQ(in_child_refusing(refused, [&] {
                          const plat::Folder f = plat::open_folder(folder.path.c_str());
                          std::vector<plat::FolderEntry> entries;
                          return f && plat::list_folder(f, entries, tidy) == 0 ? int(entries.size()) : -1;
                      }),
                      marks && tidy ? 2 : 3);
            if (marks && tidy) break;
        }
        if (marks) {  // the listing removed the killed run's file by its mark
            EXPECT_EQ(names_in(folder.path), (std::set<std::string>{".kovconfig", ".kovsecret"}));
            continue;
        }
        // A file with bits that no staging file for this output has (neither
        // the made bits nor the output's 0644) is not one the program made.
        ASSERT_EQ(chmod((folder.path / staging).c_str(), 0640), 0);
        EXPECT_EQ(in_child_refusing(refused, [&] {
                      const int fd = plat::create_staged(out.c_str(), 0644);
                      if (fd < 0) return 1;
                      plat::discard_staged(fd);
                      return 0;
                  }),
                  0);
        EXPECT_EQ(names_in(folder.path), (std::set<std::string>{staging, ".kovconfig", ".kovsecret"}));
        // With the made bits, the next run for `out` removes it, and only it.
        ASSERT_EQ(chmod((folder.path / staging).c_str(), 0600), 0);
        EXPECT_EQ(in_child_refusing(refused, [&] {
                      const int fd = plat::create_staged((folder.path / "other").string().c_str(), 0644);
                      if (fd < 0) return 1;
                      plat::discard_staged(fd);
                      return names_in(folder.path).count(staging) ? 0 : 2;
                  }),
                  0);
        EXPECT_EQ(in_child_refusing(refused, [&] {
                      const int fd = plat::create_staged(out.c_str(), 0644);
                      if (fd < 0 || !write_all(fd, "new")) return 1;
                      return plat::commit_staged(fd);
                  }),
                  0);
        EXPECT_EQ(names_in(folder.path), (std::set<std::string>{"out", ".kovconfig", ".kovsecret"}));
    }
}

// Where the file system keeps no marks, a run killed at its commit, after the
// staging file got the output's bits and before its rename, leaves it under
// the name derived from the output, with those bits; the next run for that
// output removes it. Rows: a named staging file, and an unnamed one linked
// under that name to replace the target.
TEST(StagedOutput, AStagingFileKilledAtItsRenameIsRemovedWithoutMarks) {
    const Refused no_set = {__NR_fsetxattr, 0, EOPNOTSUPP}, no_get = {__NR_fgetxattr, 0, EOPNOTSUPP};
    const Refused killed[] = {{__NR_renameat, 0, kKilled}, {__NR_renameat2, 0, kKilled}};
    for (const bool unnamed : {false, true}) {
        SCOPED_TRACE(unnamed ? "unnamed file" : "named file");
        std::vector<Refused> refused = {no_set, no_get};
        if (!unnamed) refused.push_back(kNoUnnamedFiles);
        std::vector<Refused> dying = refused;
        dying.insert(dying.end(), std::begin(killed), std::end(killed));
        Folder folder;
        const std::string out = (folder.path / "out").string();
        std::ofstream(out) << "old";
        const auto commit = [&](const char *bytes) {
            const int fd = plat::create_staged(out.c_str(), 0644);
            return fd >= 0 && write_all(fd, bytes) ? plat::commit_staged(fd) : 1;
        };
        EXPECT_EQ(in_child_refusing(dying, [&] { return commit("cut"); }), -SIGSYS);
        const std::set<std::string> left = names_in(folder.path);
        ASSERT_EQ(left.size(), 2u);
        const std::string staging = *left.begin();  // ".kov..." sorts before "out"
        ASSERT_EQ(staging.substr(0, 4), ".kov");
        EXPECT_EQ(int(fs::status(folder.path / staging).permissions()), 0644);
        EXPECT_EQ(file_bytes(out), "old");
        EXPECT_EQ(in_child_refusing(refused, [&] { return commit("new"); }), 0);
        EXPECT_EQ(names_in(folder.path), (std::set<std::string>{"out"}));
        EXPECT_EQ(file_bytes(out), "new");
    }
}
#endif
