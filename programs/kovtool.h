// kovtool: whole folders of resources at once. The pieces the command line
// (kovtool.cpp), the per-file work (kovtool_commands.cpp) and the job runner
// (kovtool_runner.cpp) share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files.h"
#include "platform.h"

namespace kovtool {

struct CommandRow;

// What the command line asked for.
struct Settings {
    const CommandRow *command = nullptr;
    std::vector<std::string> paths;
    std::string out_dir;       // -o: outputs under this folder, mirroring the tree
    std::shared_ptr<ruk::File::OutputRoot> out_root;  // that folder, when out_dir is set
    std::string against;       // test --against: the plain files under this folder, mirroring the tree
    std::vector<std::string> excludes;  // --exclude: globs of paths and names left out
    bool to_stdout = false;    // -c, or "-" as the only path
    bool force = false;        // -f
    bool best = false;         // --best
    bool fit = false;          // --fit
    bool existing = false;     // pack --existing: only files that already have a container
    bool json = false;         // --json
    bool dry_run = false;      // -n: say what would be written, write nothing
    bool stdout_is_terminal = false;  // where -c would write a container
    bool quiet = false;        // -q
    bool verbose = false;      // -v
    unsigned jobs = 1;         // -j
    unsigned codec_threads = 1;  // handed to kov_compress for each file
};

// One file to work on. The names are for messages; the files themselves are
// reached through the folders the walk opened.
struct Job {
    std::string input;   // "-" for standard input
    std::string output;  // "" when nothing is written, "-" for standard output
    int64_t size = 0;    // input bytes, for the progress line
    bool named = false;  // the input is opened by `input`, as the user named it
    plat::FolderRef folder;  // the input's folder (nullptr where it could not be opened)
    std::string name;       // the input's name in it
    std::string out_below;  // with -o: the output's folder below the -o folder
    std::string out_name;   // the output's name in its folder
    size_t order = 0;    // its place in the order of the paths, for info's records
    std::string plain;       // test: the plain file to compare with ("" for none)
    std::string plain_name;  // its name in `folder` when it lies beside the container ("" under --against)
};

// How a file ended, as the summary counts it.
enum class Verdict {
    kWritten,  // an output took its name
    kKept,     // pack: "unchanged"; unpack: "up to date"; test: decodes; info: read
    kMatched,  // test: decodes to exactly the plain file beside it
    kNew,      // pack --existing: no container beside it, left alone
    kSkipped,  // left alone on purpose (an edited file, a name the command does not take)
    kNoFit,    // pack --fit: the old container is kept, no new one fits its size
    kDiffers,  // test: decodes, but not to the plain file beside it
    kFailed,   // could not be done
};
constexpr int kVerdicts = int(Verdict::kFailed) + 1;

// `text` as a JSON string. Bytes that are not UTF-8 become U+FFFD.
std::string json_string(const std::string &text);
// A record's "path" field for `path`. A path that is not UTF-8 reads with
// U+FFFD there, so its bytes follow in hex in "path_bytes": two such names
// stay apart, and a script can open the file again.
std::string json_path(const std::string &path);

struct Result {
    Verdict verdict = Verdict::kFailed;
    std::string detail;  // in words: why it failed or was skipped, or what was done
    std::string text;    // info's record of the container (a line of text or a JSON object)
    int staged = -1;     // a written output still waiting for its name
    uint64_t in = 0;     // bytes read: the input file
    uint64_t out = 0;    // bytes written: the output, once it has its name (a dry run: would be)
    bool replaces = false;  // a dry run's kWritten: a file stands at the output's name
};

// How far the file in hand has come, for the progress line: its input bytes
// counted as done. The codec's progress callback moves it, on whichever
// thread the codec calls from; the runner adds `in_hand` to the bytes of the
// files finished. It never goes back.
class FileProgress {
public:
    FileProgress(std::atomic<uint64_t> &in_hand, uint64_t size) : in_hand_(in_hand), size_(size) {}
    // The codec calls that follow do the part [from, to) of the file's work.
    void part(double from, double to) {
        from_ = from;
        to_ = to;
    }
    // A kov_progress_fn; `user` is the FileProgress. Never cancels.
    static int report(uint64_t done, uint64_t total, void *user);
    uint64_t counted() const { return counted_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> &in_hand_;
    const uint64_t size_;
    double from_ = 0, to_ = 1;
    std::atomic<uint64_t> counted_{0};
};

// The memory the files worked on at once hold together. A file takes its
// share before it allocates what it will hold, and gives it back when it
// ends: while the others hold too much it waits, and a file that alone needs
// more than the whole budget waits until it is alone, so -j never multiplies
// what a few large files need. A file takes one share at a time, so no two
// ever wait for each other.
class MemoryBudget {
public:
    explicit MemoryBudget(uint64_t bytes) : budget_(bytes) {}

    class Share {
    public:
        Share() = default;
        Share(Share &&other) noexcept : owner_(other.owner_), bytes_(other.bytes_) { other.owner_ = nullptr; }
        Share &operator=(Share &&other) noexcept;
        ~Share();

    private:
        friend class MemoryBudget;
        Share(MemoryBudget *owner, uint64_t bytes) : owner_(owner), bytes_(bytes) {}
        MemoryBudget *owner_ = nullptr;
        uint64_t bytes_ = 0;
    };

    // Waits until `bytes` fit beside what the others hold, or nothing is held.
    Share take(uint64_t bytes);

private:
    void give_back(uint64_t bytes);

    const uint64_t budget_;
    std::mutex mutex_;
    std::condition_variable freed_;
    uint64_t held_ = 0;  // guarded by mutex_
};

// What a command's work on one file has in hand: `folder` is the input's,
// held while the work runs (nullptr for a file named by its path with
// nothing beside it); the work takes its memory from `budget`, moves
// `progress` and sets `bytes_in` to what it read.
struct Work {
    const Job &job;
    const plat::Folder &folder;
    const Settings &settings;
    MemoryBudget &budget;
    FileProgress &progress;
    uint64_t bytes_in = 0;
};

// What a command takes on its command line besides PATH and --exclude.
enum Option : unsigned {
    kForce = 1u << 0,      // -f, with the command's own help
    kOutputDir = 1u << 1,  // -o
    kStdout = 1u << 2,     // -c
    kDryRun = 1u << 3,     // -n
    kBest = 1u << 4,       // --best
    kFit = 1u << 5,        // --fit
    kExisting = 1u << 6,   // --existing
    kAgainst = 1u << 7,    // --against: compares containers with their plain files
    kJson = 1u << 8,       // --json
};

// One count of a command's summary: the files that ended with `verdict`,
// as "N word"; with `only_with`, only when that setting is on.
struct Count {
    Verdict verdict;
    const char *word;
    bool Settings::*only_with = nullptr;
};

// A command of kovtool, described once: the command line, the walk, the
// runner and the summary take from here all they need to know of it, so a
// new command is one row of commands() and one work function.
struct CommandRow {
    const char *name;        // as typed
    const char *help;        // its line in --help
    unsigned options;        // the Options it takes
    const char *force_help;  // what -f does for it, where it takes -f
    bool packs;              // walks the files that are not containers (else the containers)
    bool writes;             // writes outputs: "-" goes to standard output, the summary counts bytes out, the
                             // walk removes a killed run's staging files
    bool records;            // prints a record of each file on standard output (messages go to standard error)
    bool on_drop;            // what a drop runs (paths and no command)
    std::vector<Count> summary;  // the summary's counts, in order ("N failed" ends every summary)
    // The work on one file: reads, decodes or packs, compares, and leaves any
    // output staged in Result::staged, to be named by the runner. Safe to run
    // on any number of threads at once.
    Result (*work)(Work &w);
};

// Every command, in the order --help lists them.
const std::vector<CommandRow> &commands();

// The work on one file, as its command does it, in the folder it holds for
// the time of the work. Safe to run on any number of threads at once.
Result run_job(const Job &job, const Settings &settings, MemoryBudget &budget, FileProgress &progress);

// Called on the runner's own thread for each finished file, in the order the
// files finish.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    virtual void finished(const Job &job, const Result &result) = 0;
    // Called now and then while files are in progress; done <= total. The
    // bytes done count those done inside the files in hand.
    virtual void progress(size_t files_done, size_t files, uint64_t bytes_done, uint64_t bytes) = 0;
};

// Runs every job on settings.jobs threads (fewer where the limit on open
// descriptors would not hold them all). Staged outputs take their names in
// batches, after one flush to disk of the whole batch, so no file takes its
// name before its bytes are on disk. A failing file never stops the others.
void run_all(const std::vector<Job> &jobs, const Settings &settings, RunObserver &observer);

}  // namespace kovtool
