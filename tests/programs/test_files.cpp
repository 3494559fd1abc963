// The programs' file layer (files.h) on its own:
// - inputs opened in a held folder;
// - what stands at an output's name;
// - output folders made only when asked;
// - staged outputs that take their names only when committed;
// - file names and globs.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "folder_contents.h"
#include "platform.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

// A folder of its own for each test, removed with all it holds when the test's scope ends, also
// when an ASSERT returns early.
struct Scratch {
    fs::path path;
    Scratch() {
        std::random_device random;
        // Two random numbers in the name, because create_directories() accepts a folder that
        // already exists and two runs could otherwise share one.
        path = fs::temp_directory_path() / ("kov-files-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(path);
    }
    ~Scratch() { fs::remove_all(path); }
    plat::Folder open() const { return plat::open_folder(path.string().c_str()); }
    void put(const std::string &name, const std::string &bytes) const {
        // The unnamed stream is closed at the end of the statement, so the bytes are in the file
        // before the next step looks at it.
        std::ofstream(path / name, std::ios::binary) << bytes;
    }
};

}  // namespace

TEST(InputFile, OpensARegularFileInItsFolderAndRefusesWhatIsNone) {
    Scratch scratch;
    scratch.put("a", "abcde");
    fs::create_directory(scratch.path / "sub");
#ifndef _WIN32
    ASSERT_EQ(mkfifo((scratch.path / "fifo").c_str(), 0600), 0);
    // The target is relative to the link's own folder, so the link leads to the "a" written above.
    fs::create_symlink("a", scratch.path / "link");
#endif
    const plat::Folder folder = scratch.open();
    ASSERT_TRUE(folder);
    {
        const ruk::File::InputFile in(folder, "a", false);
        ASSERT_GE(in.fd(), 0);
        EXPECT_EQ(in.length(), 5);
        EXPECT_GT(in.modified(), 0);
    }
    const struct {
        const char *name;
        bool follow;
        int error;  // 0: opens
    } rows[] = {
        {"missing", true, ENOENT},
#ifndef _WIN32
        {"fifo", true, EINVAL},  // opened without waiting for a writer, and refused
        {"link", false, ELOOP},
        {"link", true, 0},
#endif
    };
    for (const auto &row : rows) {
        const ruk::File::InputFile in(folder, row.name, row.follow);
        // One column gives both expectations: a descriptor just where the error is 0, and error()
        // must then be 0 too.
        EXPECT_EQ(in.fd() >= 0, row.error == 0) << row.name;
        EXPECT_EQ(in.error(), row.error) << row.name;
    }
    EXPECT_LT(ruk::File::InputFile(folder, "sub", true).fd(), 0);  // a folder is never read
    // A null folder does not stand for the current directory: a lookup there would give ENOENT or
    // a descriptor, not EBADF.
    const ruk::File::InputFile none(nullptr, "a", true);
    EXPECT_EQ(none.fd(), -1);
    EXPECT_EQ(none.error(), EBADF);
    // The constructor with one argument takes a whole path and needs no held folder.
    const ruk::File::InputFile named((scratch.path / "a").string());
    EXPECT_GE(named.fd(), 0);
    EXPECT_EQ(named.length(), 5);
}

TEST(OutputPlace, SaysWhatStandsAtAName) {
    Scratch scratch;
    scratch.put("file", "12345678");
    fs::create_directory(scratch.path / "sub");
#ifndef _WIN32
    fs::create_symlink("file", scratch.path / "link");
    ASSERT_EQ(mkfifo((scratch.path / "fifo").c_str(), 0600), 0);
#endif
    const struct {
        const char *name;
        plat::NameKind kind;
        int64_t size;
    } rows[] = {
        {"missing", plat::NameKind::kMissing, 0},
        {"file", plat::NameKind::kFile, 8},
        {"sub", plat::NameKind::kFolder, 0},
#ifndef _WIN32
        {"link", plat::NameKind::kLink, 0},  // never followed
        {"fifo", plat::NameKind::kOther, 0},
#endif
    };
    for (const auto &row : rows) {
        // A new place for each row, so no kind or size is carried over from the row before.
        ruk::File::OutputPlace place{scratch.open()};
        int error = 0;
        ruk::File::look_at(place, row.name, &error);
        EXPECT_EQ(place.kind, row.kind) << row.name;
        // Only a regular file's size is compared; the 0 in the other rows is not checked.
        if (row.kind == plat::NameKind::kFile) {
            EXPECT_EQ(place.size, row.size);
        }
    }
}

TEST(OutputRoot, IsMadeOnlyWhenAskedTo) {
    Scratch scratch;
    int error = 0;
    ruk::File::OutputRoot looked((scratch.path / "out" / "deep").string(), false);
    EXPECT_FALSE(looked.get(&error));
    EXPECT_EQ(error, ENOENT);
    // Looks at the upper of the two missing levels, so even a half-made path would be noticed.
    EXPECT_FALSE(fs::exists(scratch.path / "out"));

    ruk::File::OutputRoot made((scratch.path / "out" / "deep").string(), true);
    const plat::Folder root = made.get(&error);
    ASSERT_TRUE(root);
    EXPECT_TRUE(fs::is_directory(scratch.path / "out" / "deep"));
    EXPECT_EQ(made.get(&error), root);  // opened once

    EXPECT_FALSE(ruk::File::folder_below(root, "a/b", false, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(fs::exists(scratch.path / "out" / "deep" / "a"));
    EXPECT_TRUE(ruk::File::folder_below(root, "a/b", true, &error));
    EXPECT_TRUE(fs::is_directory(scratch.path / "out" / "deep" / "a" / "b"));
}

// One output goes the whole way: look_at(), create(), write(), hand_on(), then flush and naming as
// a batch. A second one is dropped before hand_on(). The checks at the end tell the two apart.
TEST(StagedFile, TakesItsNameOnlyWhenCommittedAndLeavesNothingWhenDropped) {
    Scratch scratch;
    scratch.put("kept", "old");
    // The cast makes the product 64-bit: 10^18 fits in int64_t, whose limit is about 9.2 * 10^18.
    // A whole second also survives file systems that keep no fractions.
    const int64_t when = int64_t(1000000000) * 1000000000;  // 2001, in nanoseconds
    std::vector<int> fds, errors;
    {
        ruk::File::OutputPlace place{scratch.open()};
        int error = 0;
        // The look comes before create(), which is passed the place along with the kind found
        // there.
        ruk::File::look_at(place, "new", &error);
        ASSERT_EQ(place.kind, plat::NameKind::kMissing);
        ruk::File::StagedFile out;
        ASSERT_EQ(out.create(place, "new", 0640, false), 0);
        ASSERT_EQ(out.write("hello", 5), 0);
        // Set after the write, since writing would move the modification time to the present.
        ASSERT_EQ(out.set_modified(when), 0);
        EXPECT_FALSE(fs::exists(scratch.path / "new"));  // staged, not yet named
        // From here the batch holds the descriptor, so the end of this block does not drop the
        // output as it does with the one below.
        fds.push_back(out.hand_on());
    }
    {
        // Over an existing file, dropped before it is handed on: the file keeps its bytes.
        ruk::File::OutputPlace place{scratch.open()};
        int error = 0;
        ruk::File::look_at(place, "kept", &error);
        ASSERT_EQ(place.kind, plat::NameKind::kFile);
        ruk::File::StagedFile dropped;
        ASSERT_EQ(dropped.create(place, "kept", 0644, false), 0);
        ASSERT_EQ(dropped.write("partial", 7), 0);
    }
    // The bytes are flushed before any name is given, so that a crash in between cannot leave a
    // name on unwritten data.
    ASSERT_TRUE(ruk::File::flush_together(fds, errors));
    ruk::File::name_together(fds, errors);
    // One entry for each descriptor handed on: the dropped output never reached the batch, so a
    // single 0 is expected.
    ASSERT_EQ(errors, std::vector<int>{0});
    EXPECT_EQ(file_bytes(scratch.path / "new"), "hello");
    EXPECT_EQ(file_bytes(scratch.path / "kept"), "old");
    EXPECT_EQ(names_in(scratch.path), (std::set<std::string>{"kept", "new"}));  // no staging file left
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(stat((scratch.path / "new").c_str(), &st), 0);
    EXPECT_EQ(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, when);
    // The mask takes off the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
}

// Without a dot both functions return the whole name, so an empty extension means a trailing dot,
// not a missing one. Separators do not count: "dir.d/file" splits inside the folder's name.
TEST(FileNames, SplitAtTheLastDot) {
    struct Case {
        const char *name, *ext, *prefix;
    } cases[] = {
        {"notes.txt.kov", "kov", "notes.txt"},
        {"README", "README", "README"},
        {"name.", "", "name"},
        {".kov", "kov", ""},
        {"a.b.kov", "kov", "a.b"},
        {"dir.d/file", "d/file", "dir"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ruk::File::get_extention(c.name), c.ext) << c.name;
        EXPECT_EQ(ruk::File::get_prefix(c.name), c.prefix) << c.name;
    }
}

// The pattern has to cover the whole text. In "xaxxab" the first '*' of "*a*b" takes "x" and the
// second "xxa", which leaves the final 'b'; "xaxxa" has no 'b' to end on.
TEST(FileNames, GlobsMatchAsAShellDoes) {
    struct Case {
        const char *pattern, *text;
        bool match;
    } cases[] = {
        {"*.bak", "a.bak", true},
        {"*.bak", "a.bak.kov", false},
        {"*a*b", "xaxxab", true},  // the last '*' takes back what it gave
        {"*a*b", "xaxxa", false},
        {"movies/*", "movies/sub/a.tim", true},  // '*' crosses separators
        {"b?d.kov", "bad.kov", true},
        {"b?d.kov", "bd.kov", false},
        {"[ab]*", "b1", true},
        {"[!ab]*", "b1", false},
        {"[a-c]x", "cx", true},
        {"[]]x", "]x", true},  // a ']' first in a set is its member
        {"[x", "[x", true},    // a lone '[' is itself
        {"", "", true},
        {"**", "", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ruk::File::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
    // With sets off the brackets are plain characters and '*' takes the "a". As a set, "[1]" would
    // need a text that starts with '1'.
    EXPECT_TRUE(ruk::File::glob_match("[1]*.kov", "[1]a.kov", false));  // cmd.exe's wildcards have no sets
    // The third argument makes the comparison ignore case; without it "KOV" is not "kov".
    EXPECT_TRUE(ruk::File::has_extension("LOGO.PNG.KOV", "kov", true));
    EXPECT_FALSE(ruk::File::has_extension("LOGO.PNG.KOV", "kov"));  // kov's own rule stays case-sensitive
}
