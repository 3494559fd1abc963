// kovtool: packs, unpacks, tests and describes whole folders of .kov
// containers at once, on every processor. The command line and the console:
// what the user asked for, the list of files, their reports and the summary.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "console.h"
#include "files.h"
#include "kov.h"
#include "kovtool.h"
#include "platform.h"
#include "version.h"

namespace {

using kovtool::Command;
using kovtool::Job;
using kovtool::Verdict;
using kovtool::Result;
using kovtool::Settings;

const char *const kExtension = "kov";
constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;

const char *name_of(Command c) {
    switch (c) {
    case Command::kUnpack: return "unpack";
    case Command::kPack: return "pack";
    case Command::kTest: return "test";
    case Command::kInfo: return "info";
    }
    return "";
}

// Parses the command line into `s`: -1 to go on, else the exit status (after
// --help, --version or a usage error, whose message has been printed).
int parse(int argc, char **argv, Settings &s) {
    CLI::App app{"Packs, unpacks, tests and describes .kov containers, whole folders at once.\n"
                 "A folder is walked recursively (links to files followed, links to folders not): pack\n"
                 "takes its files whose names do not end in .kov, the other commands those that do.\n"
                 "'-' as the only PATH reads standard input and writes standard output.\n"
                 "Exit status: 0 done, 1 a file failed (or did not fit), 2 a usage error.",
                 "kovtool"};
    app.set_version_flag("-V,--version", std::string("kovtool ") + KOV_VERSION_STRING + " (kov library " +
                                             kov_version_string() + ")\n" + KOV_LICENCE_LINE);
    app.require_subcommand(1, 1);
    app.fallthrough();
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return std::string("kovtool: ") + e.what() + "\nRun 'kovtool --help' for the options.\n";
    });
    s.jobs = plat::cpu_count();
    app.add_option("-j,--jobs", s.jobs, "Files worked on at once (default: the processors this process may use)")
        ->check(CLI::Range(1u, 4096u));
    CLI::Option *quiet = app.add_flag("-q,--quiet", s.quiet, "Print errors only");
    app.add_flag("-v,--verbose", s.verbose, "Print a line for each file")->excludes(quiet);

    struct Sub {
        Command command;
        const char *help;
    };
    const Sub subs[] = {
        {Command::kUnpack, "Write NAME beside each NAME.kov; an existing NAME with other content is left alone"},
        {Command::kPack, "Write NAME.kov beside each NAME; a container that already holds NAME is kept"},
        {Command::kTest, "Decode every container and report it sound or how it is damaged; writes nothing"},
        {Command::kInfo, "Print each container's header, sizes, ratio, whether it is exactly the format's own "
                         "container, and what --best would save"},
    };
    for (const Sub &sub : subs) {
        CLI::App *cmd = app.add_subcommand(name_of(sub.command), sub.help);
        cmd->add_option("PATH", s.paths, "Files and folders")->required();
        cmd->callback([&s, sub] { s.command = sub.command; });
        if (sub.command == Command::kPack || sub.command == Command::kUnpack) {
            cmd->add_flag("-f,--force", s.force,
                          sub.command == Command::kPack ? "Rewrite containers that already hold their file"
                                                        : "Replace files whose content differs from the container");
            CLI::Option *out = cmd->add_option("-o,--output-dir", s.out_dir,
                                               "Write under DIR, mirroring the tree, instead of beside each file");
            cmd->add_flag("-c,--stdout", s.to_stdout, "Write the result of the one file to standard output")
                ->excludes(out);
        }
        if (sub.command == Command::kPack) {
            cmd->add_flag("--best", s.best, "Pack the smallest way (slower; any decoder reads it)");
            cmd->add_flag("--fit", s.fit,
                          "Never grow past the container being replaced: the format's own container if it "
                          "fits, else the smallest, else keep the old one and fail");
        }
        if (sub.command == Command::kInfo) cmd->add_flag("--json", s.json, "Print the records as a JSON array");
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : kStatusUsage;
    }
    for (const std::string &p : s.paths)
        if (p == "-" && s.paths.size() > 1) {
            ruk::IO::complain("kovtool: '-' (standard input) must be the only PATH\n");
            return kStatusUsage;
        }
    if (s.paths[0] == "-" && !s.out_dir.empty()) {
        ruk::IO::complain("kovtool: standard input is written to standard output, not under -o\n");
        return kStatusUsage;
    }
    if (s.paths[0] == "-" && s.command != Command::kTest && s.command != Command::kInfo) s.to_stdout = true;
    return -1;
}

// The output a file is written to, or why it has none (`why` set).
std::string output_of(const ruk::File::Found &f, const Settings &s, std::string &why) {
    if (s.command == Command::kTest || s.command == Command::kInfo) return "";
    if (s.to_stdout) return "-";
    const std::string base = s.out_dir.empty() ? f.path : ruk::File::join(s.out_dir, f.relative);
    if (s.command == Command::kPack) return base + "." + kExtension;
    if (!ruk::File::has_extension(base, kExtension)) {
        why = "the name does not end in .kov, so there is no name to unpack it to";
        return "";
    }
    const std::string plain = base.substr(0, base.size() - strlen(kExtension) - 1);
    if (plain.empty() || plat::is_separator(plain.back())) {
        why = "the name is .kov alone, so there is no name to unpack it to";
        return "";
    }
    return plain;
}

// The folders of a walk's relative path (names joined by '/'), without its
// last name ("" for none).
std::string folder_of(const std::string &relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? "" : relative.substr(0, slash);
}

// The console: each file's report as it finishes, the progress line on a
// terminal, the summary.
class Console : public kovtool::RunObserver {
public:
    explicit Console(const Settings &s) : s_(s), bar_(plat::is_terminal(2) && !s.quiet) {}

    void finished(const Job &job, const Result &r) override {
        clear_bar();
        ++counts_[int(r.verdict)];
        const char *name = job.input == "-" ? "(standard input)" : job.input.c_str();
        if (r.verdict == Verdict::kFailed) {
            ruk::IO::complain("kovtool: %s: %s\n", name, r.detail.c_str());
        } else if (r.verdict == Verdict::kSkipped) {
            if (!s_.quiet) ruk::IO::complain("kovtool: %s: skipped: %s\n", name, r.detail.c_str());
        } else if (s_.verbose) {
            if (r.verdict == Verdict::kWritten && job.output != "-")
                ruk::IO::say("%s -> %s: %s\n", name, job.output.c_str(), r.detail.c_str());
            else
                ruk::IO::say("%s: %s\n", name, r.detail.c_str());
        }
        if (!r.text.empty()) {
            const std::string record = s_.json ? (records_++ ? ",\n  " : "[\n  ") + r.text : r.text;
            result(record.data(), record.size());
        }
    }

    void progress(size_t files_done, size_t files, uint64_t bytes_done, uint64_t bytes) override {
        const int64_t now = plat::clock_ms();
        if (!bar_ || (width_ && now - drawn_ < 100)) return;
        drawn_ = now;
        const double seconds = double(now - start_) / 1000;
        char line[160];
        const int n = snprintf(line, sizeof line, "\r%llu/%llu files, %.1f/%.1f MB, %.1f MB/s ",
                               (unsigned long long)files_done, (unsigned long long)files,
                               double(bytes_done) / 1e6, double(bytes) / 1e6,
                               seconds > 0 ? double(bytes_done) / 1e6 / seconds : 0.0);
        plat::write_text(2, line, size_t(n));
        width_ = size_t(n) - 1;
    }

    // The summary line; returns the exit status.
    int close() {
        clear_bar();
        if (s_.json) {
            const char *end = records_ ? "\n]\n" : "[]\n";
            result(end, strlen(end));
        }
        const unsigned long long written = counts_[int(Verdict::kWritten)], kept = counts_[int(Verdict::kKept)],
                                 skipped = counts_[int(Verdict::kSkipped)], failed = counts_[int(Verdict::kFailed)];
        switch (s_.command) {
        case Command::kPack:
        case Command::kUnpack:
            ruk::IO::say("%llu written, %llu %s, %llu skipped, %llu failed\n", written, kept,
                         s_.command == Command::kPack ? "unchanged" : "up to date", skipped, failed);
            break;
        case Command::kTest: ruk::IO::say("%llu sound, %llu skipped, %llu failed\n", kept, skipped, failed); break;
        case Command::kInfo: ruk::IO::say("%llu read, %llu skipped, %llu failed\n", kept, skipped, failed); break;
        }
        // Standard output lost what the run printed there (info's records,
        // or the messages): named once, and the run fails.
        const int lost = result_error_ ? result_error_ : ruk::IO::output_error();
        if (lost != 0) ruk::IO::complain("kovtool: cannot write to standard output: %s\n", plat::error_text(lost).c_str());
        return failed || lost ? kStatusFailed : 0;
    }

private:
    // Writes info's records to standard output; after the first failure
    // nothing more is tried.
    void result(const char *text, size_t n) {
        if (result_error_ == 0 && plat::write_text(1, text, n) != 0) result_error_ = plat::error();
    }

    void clear_bar() {
        if (!width_) return;
        const std::string blank = "\r" + std::string(width_, ' ') + "\r";
        plat::write_text(2, blank.data(), blank.size());
        width_ = 0;
    }

    const Settings &s_;
    const bool bar_;
    const int64_t start_ = plat::clock_ms();
    int64_t drawn_ = start_;
    size_t width_ = 0;  // of the progress line on the screen, 0 before the first
    unsigned long long counts_[4] = {0, 0, 0, 0};
    size_t records_ = 0;
    int result_error_ = 0;  // why the records could not be written
};

// The jobs for the files a walk found. What needs no work (a name the
// command cannot take, a file that cannot be read, an output that two files
// would share) is reported to `console` at once.
std::vector<Job> plan(const std::vector<ruk::File::Found> &found, const Settings &s, Console &console) {
    std::set<std::string> inputs, outputs;
    for (const ruk::File::Found &f : found)
        if (f.kind == plat::EntryKind::kFile) inputs.insert(f.path);
    std::set<std::string> planned;
    std::vector<Job> jobs;
    for (const ruk::File::Found &f : found) {
        if (f.kind == plat::EntryKind::kFolderLink) {
            if (s.verbose) ruk::IO::say("%s: a link to a folder, not followed\n", f.path.c_str());
            continue;
        }
        if (!planned.insert(f.path).second) continue;  // named twice
        Job job{f.path, "", f.size, f.named, f.folder, f.name, "", ""};
        std::string why;
        Verdict verdict = Verdict::kFailed;
        const char *refused = f.named ? nullptr : plat::name_refused(f.name.c_str());
        if (f.kind == plat::EntryKind::kBroken) {
            why = "cannot be read: " + plat::error_text(f.error);
        } else if (refused) {
            why = refused;
            verdict = Verdict::kSkipped;
        } else if (!f.named && plat::is_staging_name(f.name.c_str())) {
            why = "named as kov's staging files are (one left by a run that was killed, or in use)";
            verdict = Verdict::kSkipped;
        } else {
            job.output = output_of(f, s, why);
            const bool beside = !job.output.empty() && job.output != "-";
            // A pipe or a device is read only where the user named it and
            // nothing is written beside it.
            if (why.empty() && f.kind == plat::EntryKind::kOther && (beside || !f.named))
                why = "not a regular file";
            const char *bad = nullptr;
            if (why.empty() && beside) {
                job.out_name = s.command == Command::kPack ? f.name + "." + kExtension
                                                           : f.name.substr(0, f.name.size() - strlen(kExtension) - 1);
                job.out_below = s.out_dir.empty() ? "" : folder_of(f.relative);
                bad = plat::name_refused(job.out_name.c_str());
            }
            if (!why.empty())
                verdict = Verdict::kSkipped;
            else if (bad)
                why = "its output " + job.output + ": " + bad;
            else if (beside && !outputs.insert(job.output).second)
                why = "its output " + job.output + " is also another file's output";
            else if (beside && inputs.count(job.output))
                why = "its output " + job.output + " is also an input of this run";
        }
        if (why.empty())
            jobs.push_back(job);
        else
            console.finished(job, {verdict, why, {}, -1});
    }
    return jobs;
}

}  // namespace

int main(int argc, char **argv) {
    plat::init();
    plat::raise_descriptor_limit();  // kovtool starts no other program
    plat::binary_stdio();
    Settings s;
    const int status = parse(argc, argv, s);
    if (status >= 0) return status;
    if (s.quiet) ruk::IO::be_quiet();
    if (s.to_stdout || s.command == Command::kInfo) ruk::IO::messages_to_stderr();

    // The files, each sorted out before any work starts: the walk never meets
    // a file this run writes.
    const bool pack = s.command == Command::kPack;
    auto take = [pack](const std::string &name) { return ruk::File::has_extension(name, kExtension) != pack; };
    std::vector<ruk::File::Found> found;
    for (const std::string &p : s.paths) {
        if (p == "-")
            found.push_back({"-", "-", plat::EntryKind::kFile, 0, 0, true, nullptr, "-"});
        else
            ruk::File::walk(p, take, found);
    }

    if (s.to_stdout && found.size() != 1) {
        ruk::IO::complain("kovtool: -c writes one file to standard output, and %llu were found\n",
                          (unsigned long long)found.size());
        return kStatusUsage;
    }

    if (!s.out_dir.empty()) s.out_root = std::make_shared<kovtool::OutputRoot>(s.out_dir);
    Console console(s);
    const std::vector<Job> jobs = plan(found, s, console);
    found.clear();
    // A run of one file gives the codec every processor; a batch gives each file one.
    s.codec_threads = jobs.size() == 1 ? s.jobs : 1;
    kovtool::run_all(jobs, s, console);
    return console.close();
}
