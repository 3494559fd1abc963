// kovtool: packs, unpacks, tests and describes whole folders of .kov
// containers at once, on every processor. The command line and the console:
// what the user asked for, the list of files, their reports and the summary.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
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

using kovtool::CommandRow;
using kovtool::Job;
using kovtool::Verdict;
using kovtool::Result;
using kovtool::Settings;

const char *const kExtension = "kov";
constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;

// Whether `path` names something that can be looked up (a dangling link does not).
bool exists(const std::string &path) {
    int64_t size = 0;
    int error = 0;
    return !(plat::path_kind(path.c_str(), &size, &error) == plat::EntryKind::kBroken && error == ENOENT);
}

// Started with paths and no command, as Explorer starts a program that files
// or folders were dropped onto: every argument names something that exists,
// and the first is no command.
bool dropped(int argc, char **argv) {
    if (argc < 2) return false;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '\0' || argv[i][0] == '-' || !exists(argv[i])) return false;
        for (const CommandRow &c : kovtool::commands())
            if (i == 1 && strcmp(argv[i], c.name) == 0) return false;
    }
    return true;
}

// Parses the command line into `s`: -1 to go on, else the exit status (after
// --help, --version or a usage error, whose message has been printed).
int parse(int argc, char **argv, Settings &s) {
    s.jobs = plat::cpu_count();
    if (dropped(argc, argv)) {
        for (const CommandRow &c : kovtool::commands())
            if (c.on_drop) s.command = &c;
        s.paths.assign(argv + 1, argv + argc);
        for (std::string &p : s.paths) p = ruk::File::native(p);
        return -1;
    }
    CLI::App app{"Packs, unpacks, tests and describes .kov containers, whole folders at once.\n"
                 "A folder is walked recursively (links to files followed, links to folders not): pack\n"
                 "takes its files whose names do not end in .kov (in any case), the other commands those\n"
                 "that do; the systems' own Thumbs.db, desktop.ini and .DS_Store are never packed.\n"
                 "'-' as the only PATH reads standard input and writes standard output.\n"
                 "Started with paths and no command (files or folders dropped onto kovtool.exe), it\n"
                 "unpacks the containers among them and packs nothing. On Windows a '*' or '?' in a\n"
                 "PATH's last name matches the names in its folder, and a window that the run opened\n"
                 "for itself (a drop, Send To) waits for Enter at the end.\n"
                 "Exit status: 0 done, 1 a file failed, did not fit or differs, or a PATH held nothing\n"
                 "to work on (or a wildcard matched nothing), 2 a usage error.",
                 "kovtool"};
    app.set_version_flag("-V,--version", std::string("kovtool ") + KOV_VERSION_STRING + " (kov library " +
                                             kov_version_string() + ")\n" + KOV_LICENCE_LINE);
    app.require_subcommand(1, 1);
    app.fallthrough();
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return std::string("kovtool: ") + e.what() + "\nRun 'kovtool --help' for the options.\n";
    });
    app.add_option("-j,--jobs", s.jobs, "Files worked on at once (default: the processors this process may use)")
        ->check(CLI::Range(1u, 4096u));
    CLI::Option *quiet = app.add_flag("-q,--quiet", s.quiet, "Print errors only");
    app.add_flag("-v,--verbose", s.verbose, "Print a line for each file")->excludes(quiet);

    for (const CommandRow &row : kovtool::commands()) {
        CLI::App *cmd = app.add_subcommand(row.name, row.help);
        cmd->add_option("PATH", s.paths, "Files and folders")->required();
        cmd->callback([&s, &row] { s.command = &row; });
        cmd->add_option("--exclude", s.excludes,
                        "Leave out the files whose path below the named folder, or whose name, matches GLOB "
                        "(*, ?, [a-z]; repeatable)")
            ->type_name("GLOB")
            ->take_all()
            ->allow_extra_args(false);
        const auto takes = [&row](unsigned option) { return (row.options & option) != 0; };
        if (takes(kovtool::kForce)) cmd->add_flag("-f,--force", s.force, row.force_help);
        CLI::Option *out = nullptr, *to_stdout = nullptr;
        if (takes(kovtool::kOutputDir))
            out = cmd->add_option("-o,--output-dir", s.out_dir,
                                  "Write under DIR, mirroring the tree, instead of beside each file");
        if (takes(kovtool::kStdout)) {
            to_stdout = cmd->add_flag("-c,--stdout", s.to_stdout, "Write the result of the one file to standard output");
            if (out) to_stdout->excludes(out);
        }
        if (takes(kovtool::kDryRun)) {
            CLI::Option *dry = cmd->add_flag("-n,--dry-run", s.dry_run,
                                             "Write nothing: name each file as it would be written, replaced, kept or "
                                             "skipped, as -v does, and end with the status the run would have");
            if (to_stdout) dry->excludes(to_stdout);
        }
        if (takes(kovtool::kBest)) cmd->add_flag("--best", s.best, "Pack the smallest way (slower; any decoder reads it)");
        if (takes(kovtool::kFit))
            cmd->add_flag("--fit", s.fit,
                          "Never grow past the container being replaced: the format's own container if it "
                          "fits, else the smallest, else keep the old one and fail");
        if (takes(kovtool::kExisting))
            cmd->add_flag("--existing", s.existing,
                          "Only the files that already have a container beside them (new files are left alone "
                          "and counted); with --fit, how an archive's resources are rebuilt after edits");
        if (takes(kovtool::kAgainst))
            cmd->add_option("--against", s.against,
                            "Compare with the plain files under DIR, mirroring the tree, instead of beside each "
                            "container")
                ->type_name("DIR");
        if (takes(kovtool::kJson)) cmd->add_flag("--json", s.json, "Print the records as a JSON array");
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
    if (s.paths[0] == "-" && s.dry_run) {
        ruk::IO::complain("kovtool: --dry-run writes nothing, and standard input is written to standard output\n");
        return kStatusUsage;
    }
    if (s.paths[0] == "-" && s.command->writes) s.to_stdout = true;
    if (s.dry_run && !s.quiet) s.verbose = true;
    for (std::string *p : {&s.out_dir, &s.against}) *p = ruk::File::native(*p);
    for (std::string &p : s.paths) p = ruk::File::native(p);
    return -1;
}

// A name ending in .kov in any case: a container, for kovtool.
bool is_container_name(const std::string &name) { return ruk::File::has_extension(name, kExtension, true); }

// `name` without its ".kov" (in any case).
std::string without_extension(const std::string &name) { return name.substr(0, name.size() - strlen(kExtension) - 1); }

// The files of the systems' own that no one means to pack: Windows'
// thumbnail cache and folder settings, macOS's folder settings.
bool is_metadata_name(const std::string &name) {
    for (const char *own : {"Thumbs.db", "desktop.ini", ".DS_Store"})
        if (name.size() == strlen(own) && std::equal(name.begin(), name.end(), own, [](char a, char b) {
                return tolower((unsigned char)a) == tolower((unsigned char)b);
            }))
            return true;
    return false;
}

// Where pack writes the container of `base`: the container already there, in
// whatever case its .kov is (an old archive's .KOV), else base.kov.
// `beside` holds the containers the walk met, by their names without .kov;
// where the walk `listed` base's folder, they are all there are.
std::string container_of(const std::string &base, const std::map<std::string, std::string> &beside, bool listed,
                         bool &there) {
    const auto met = beside.find(base);
    there = true;
    if (met != beside.end()) return met->second;
    for (const char *ext : {".kov", ".KOV"})
        if (!listed && exists(base + ext)) return base + ext;
    there = false;
    return base + "." + kExtension;
}

// The output a file is written to, or why it has none (`why` set); for pack,
// `there` tells whether a container already lies at it.
std::string output_of(const ruk::File::Found &f, const Settings &s, const std::map<std::string, std::string> &beside,
                      bool &there, std::string &why) {
    there = false;
    if (!s.command->writes) return "";
    if (s.to_stdout) return "-";
    const std::string base = s.out_dir.empty() ? f.path : ruk::File::join(s.out_dir, f.relative);
    if (s.command->packs) {
        const bool listed = s.out_dir.empty() && !f.named;
        return container_of(base, s.out_dir.empty() ? beside : decltype(beside){}, listed, there);
    }
    if (!is_container_name(base)) {
        why = "the name does not end in .kov, so there is no name to unpack it to";
        return "";
    }
    const std::string plain = without_extension(base);
    if (plain.empty() || plat::is_separator(plain.back())) {
        why = "the name is .kov alone, so there is no name to unpack it to";
        return "";
    }
    return plain;
}

// test: the plain file a container is compared with, beside it or under
// --against ("" for none: a name without .kov, or .kov alone).
std::string plain_of(const ruk::File::Found &f, const Settings &s) {
    if (!(s.command->options & kovtool::kAgainst) || f.path == "-" || !is_container_name(f.path)) return "";
    const std::string plain = without_extension(s.against.empty() ? f.path : ruk::File::join(s.against, f.relative));
    return plain.empty() || plat::is_separator(plain.back()) ? "" : plain;
}

// The folders of a walk's relative path, without its last name ("" for none).
std::string folder_of(const std::string &relative) { return ruk::File::parent(relative); }

// The run's report on the console: each file's line as it finishes, the
// progress line on a terminal, the summary. info's records are printed in
// the order of the paths, whichever file finishes first.
class RunReport : public kovtool::RunObserver {
public:
    explicit RunReport(const Settings &s) : s_(s), bar_(plat::is_terminal(2) && !s.quiet) {}

    void finished(const Job &job, const Result &r) override {
        clear_bar();
        ++counts_[int(r.verdict)];
        replaced_ += r.replaces;
        in_ += r.in;
        out_ += r.out;
        const char *name = job.input == "-" ? "(standard input)" : job.input.c_str();
        switch (r.verdict) {
        case Verdict::kFailed:
        case Verdict::kNoFit:
        case Verdict::kDiffers: ruk::IO::complain("kovtool: %s: %s\n", name, r.detail.c_str()); break;
        case Verdict::kSkipped:
            if (!s_.quiet) ruk::IO::complain("kovtool: %s: skipped: %s\n", name, r.detail.c_str());
            break;
        default:
            if (!s_.verbose) break;
            if (r.verdict == Verdict::kWritten && job.output != "-")
                ruk::IO::say("%s -> %s: %s\n", name, job.output.c_str(), r.detail.c_str());
            else
                ruk::IO::say("%s: %s\n", name, r.detail.c_str());
        }
        if (!s_.command->records) return;
        std::string record = r.text;
        if (record.empty() && s_.json)  // a file that could not be read is a record too
            record = "{" + kovtool::json_path(job.input) + ", \"error\": " +
                     kovtool::json_string(r.verdict == Verdict::kSkipped ? "skipped: " + r.detail : r.detail) + "}";
        records_[job.order] = record;
        for (auto next = records_.begin(); next != records_.end() && next->first == printed_;
             next = records_.erase(next), ++printed_) {
            if (next->second.empty()) continue;
            const std::string text = s_.json ? (shown_++ ? ",\n  " : "[\n  ") + next->second : next->second;
            result(text.data(), text.size());
        }
    }

    // "3/10 files, 12.5/60.0 MB, 20%, 17.5 MB/s, 3 s left": the bytes (and
    // the share) count those done inside the files in hand; the time left
    // shows once some bytes are done.
    void progress(size_t files_done, size_t files, uint64_t bytes_done, uint64_t bytes) override {
        const int64_t now = plat::clock_ms();
        if (!bar_ || (width_ && now - drawn_ < 100)) return;
        drawn_ = now;
        const double seconds = double(now - start_) / 1000;
        const double rate = seconds > 0 ? double(bytes_done) / seconds : 0.0;  // bytes a second
        const double share = bytes ? double(bytes_done) / double(bytes) : files ? double(files_done) / double(files) : 1;
        char left[32] = "";
        if (rate > 0) {
            const double rest = double(bytes - bytes_done) / rate;
            if (rest < 100)
                snprintf(left, sizeof left, ", %.0f s left", rest);
            else
                snprintf(left, sizeof left, ", %.0f min left", rest / 60);
        }
        char line[192];
        int n = snprintf(line, sizeof line, "\r%llu/%llu files, %.1f/%.1f MB, %d%%, %.1f MB/s%s ",
                         (unsigned long long)files_done, (unsigned long long)files, double(bytes_done) / 1e6,
                         double(bytes) / 1e6, int(share * 100), rate / 1e6, left);
        // A shorter line covers what is left of the one before.
        const size_t width = std::max(size_t(n) - 1, width_);
        std::string text(line, size_t(n));
        text.append(width + 1 - text.size(), ' ');
        plat::write_text(2, text.data(), text.size());
        width_ = width;
    }

    // A PATH that held nothing to work on: named, and the run fails.
    void nothing_in(const std::string &path, bool had_new, bool unmatched = false) {
        clear_bar();
        ++empty_paths_;
        const char *what = unmatched ? "no file matches it"
                           : !s_.command->packs ? "no .kov containers found"
                           : had_new ? "none of its files has a container beside it (--existing packs only those)"
                                     : "no files to pack found";
        ruk::IO::complain("kovtool: %s: %s\n", path.c_str(), what);
    }

    // The summary line; returns the exit status.
    int close() {
        clear_bar();
        if (s_.json) {
            const char *end = shown_ ? "\n]\n" : "[]\n";
            result(end, strlen(end));
        }
        auto count = [this](Verdict o) { return counts_[int(o)]; };
        std::string line;
        for (const kovtool::Count &c : s_.command->summary) {
            if (c.only_with && !(s_.*c.only_with)) continue;
            // A dry run counts what a real run would write, and says that it wrote nothing.
            if (c.verdict == Verdict::kWritten && s_.dry_run)
                line += "dry run, nothing written: " + std::to_string(count(c.verdict)) + " would be written (" +
                        std::to_string(replaced_) + " replacing a file), ";
            else
                line += std::to_string(count(c.verdict)) + " " + c.word + ", ";
        }
        const unsigned long long failed = count(Verdict::kFailed);
        const bool writes = s_.command->writes;
        char bytes[96];
        if (writes)
            snprintf(bytes, sizeof bytes, "; %llu bytes in, %llu out", (unsigned long long)in_,
                     (unsigned long long)out_);
        else
            snprintf(bytes, sizeof bytes, "; %llu bytes read", (unsigned long long)in_);
        ruk::IO::say("%s%llu failed%s, %.2f s\n", line.c_str(), failed, bytes, double(plat::clock_ms()) / 1000);
        // Standard output lost what the run printed there (info's records,
        // or the messages): named once, and the run fails.
        const int lost = result_error_ ? result_error_ : ruk::IO::output_error();
        if (lost != 0) ruk::IO::complain("kovtool: cannot write to standard output: %s\n", plat::error_text(lost).c_str());
        return failed || count(Verdict::kNoFit) || count(Verdict::kDiffers) || empty_paths_ || lost ? kStatusFailed : 0;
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
    unsigned long long counts_[kovtool::kVerdicts] = {};
    std::map<size_t, std::string> records_;  // info: the records that wait for one before them
    size_t printed_ = 0;                     // info: the next record to print
    size_t shown_ = 0;                       // info --json: records printed
    size_t empty_paths_ = 0;
    uint64_t in_ = 0, out_ = 0;  // bytes read and written, for the summary
    unsigned long long replaced_ = 0;  // a dry run: the outputs that would replace a file
    int result_error_ = 0;  // why the records could not be written
};

// The files of one PATH that the walk found, and the containers beside them
// that pack replaces (by their names without .kov).
struct Walked {
    std::string path;
    std::vector<ruk::File::Found> found;
    std::map<std::string, std::string> containers;
    bool unmatched = false;  // a wildcard that matched nothing
};

// What a PATH stands for. Where no shell has expanded its wildcards, a '*'
// or '?' in its last name matches the names in its folder, in byte order,
// as cmd.exe users expect; an empty list for a pattern that matches nothing.
std::vector<std::string> expanded(const std::string &path) {
    const std::string pattern = ruk::File::base_name(path);
    if (plat::shell_expands_wildcards() || pattern.find_first_of("*?") == std::string::npos) return {path};
    const std::string folder = path.substr(0, path.size() - pattern.size());  // with its separator
    std::vector<plat::FolderEntry> entries;
    std::vector<std::string> names;
    const plat::Folder in = plat::open_folder(folder.empty() ? "." : folder.c_str());
    if (in && plat::list_folder(in, entries, false) == 0)
        for (const plat::FolderEntry &e : entries)
            if (ruk::File::glob_match(pattern, e.name, false)) names.push_back(folder + e.name);
    std::sort(names.begin(), names.end());
    return names;
}

// Walks each PATH, leaving out what --exclude names, the systems' metadata
// files (pack) and, for pack, the containers, which are noted instead.
std::vector<Walked> walk_paths(const Settings &s) {
    const bool pack = s.command->packs;
    // pack takes every name and sorts the containers out itself.
    auto take = [pack](const std::string &name) { return pack || is_container_name(name); };
    std::vector<Walked> walked;
    std::vector<std::string> paths;
    for (const std::string &given : s.paths) {
        const std::vector<std::string> names = expanded(given);
        if (names.empty()) walked.push_back({given, {}, {}, true});
        paths.insert(paths.end(), names.begin(), names.end());
    }
    for (const std::string &p : paths) {
        Walked w{p, {}, {}, false};
        std::vector<ruk::File::Found> found;
        if (p == "-")
            found.push_back({"-", "-", plat::EntryKind::kFile, 0, 0, true, nullptr, "-"});
        else
            ruk::File::walk(p, take, s.command->writes && !s.dry_run, found);
        const std::string root = p == "-" ? "" : ruk::File::root_name(p);
        for (ruk::File::Found &f : found) {
            const std::string &name = f.name;
            // The path below the named folder; a named file, or a named folder
            // that cannot be listed, is its own name.
            const std::string below =
                f.named || root.empty() || f.relative.size() <= root.size() ? f.relative
                                                                            : f.relative.substr(root.size() + 1);
            bool excluded = false;
            for (const std::string &glob : s.excludes)
                excluded = excluded || ruk::File::glob_match(glob, below) || ruk::File::glob_match(glob, name);
            const bool entry = f.kind != plat::EntryKind::kFolderLink && f.kind != plat::EntryKind::kBroken;
            // A container left out by --exclude is still where its file's container goes.
            const bool container = pack && entry && !f.named && is_container_name(name);
            if (container) w.containers[without_extension(f.path)] = f.path;
            if (excluded) {
                if (s.verbose) ruk::IO::say("%s: excluded\n", f.path.c_str());
                continue;
            }
            if (container) continue;
            // A broken link under a container's name is nothing pack takes.
            if (pack && f.kind == plat::EntryKind::kBroken && !f.named && is_container_name(name)) continue;
            if (pack && entry && is_metadata_name(name)) {
                if (s.verbose) ruk::IO::say("%s: a system's own metadata file, not packed\n", f.path.c_str());
                continue;
            }
            w.found.push_back(std::move(f));
        }
        walked.push_back(std::move(w));
    }
    return walked;
}

// The jobs for the files the walks found. What needs no work (a name the
// command cannot take, a file that cannot be read, an output that two files
// would share, pack --existing's new files) is reported to `report` at
// once, and so is a PATH that held nothing to work on.
std::vector<Job> plan(const std::vector<Walked> &walked, const Settings &s, RunReport &report) {
    std::set<std::string> inputs, outputs;
    for (const Walked &w : walked)
        for (const ruk::File::Found &f : w.found)
            if (f.kind == plat::EntryKind::kFile) inputs.insert(f.path);
    std::set<std::string> planned;
    std::vector<Job> jobs;
    size_t order = 0;
    for (const Walked &w : walked) {
        if (w.unmatched) {
            report.nothing_in(w.path, false, true);
            continue;
        }
        size_t work = 0, news = 0;
        for (const ruk::File::Found &f : w.found) {
            if (f.kind == plat::EntryKind::kFolderLink) {
                if (s.verbose) ruk::IO::say("%s: a link to a folder, not followed\n", f.path.c_str());
                continue;
            }
            if (!planned.insert(f.path).second) {  // named twice
                ++work;
                continue;
            }
            Job job{f.path, "", f.size, f.named, f.folder, f.name, "", "", order++, plain_of(f, s), ""};
            if (!job.plain.empty() && s.against.empty()) job.plain_name = without_extension(f.name);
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
                bool there = false;
                job.output = output_of(f, s, w.containers, there, why);
                const bool beside = !job.output.empty() && job.output != "-";
                // A pipe or a device is read only where the user named it and
                // nothing is written beside it.
                if (why.empty() && f.kind == plat::EntryKind::kOther && (beside || !f.named))
                    why = "not a regular file";
                const char *bad = nullptr;
                if (why.empty() && beside) {
                    job.out_name = ruk::File::base_name(job.output);
                    job.out_below = s.out_dir.empty() ? "" : folder_of(f.relative);
                    bad = plat::name_refused(job.out_name.c_str());
                }
                if (!why.empty())
                    verdict = Verdict::kSkipped;
                else if (bad)
                    why = "its output " + job.output + ": " + bad;
                else if (s.existing && beside && !there)
                    why = "new, not packed (no container beside it)", verdict = Verdict::kNew;
                else if (beside && !outputs.insert(job.output).second)
                    why = "its output " + job.output + " is also another file's output";
                else if (beside && inputs.count(job.output))
                    why = "its output " + job.output + " is also an input of this run";
            }
            if (verdict == Verdict::kNew)
                ++news;
            else
                ++work;
            if (why.empty())
                jobs.push_back(job);
            else
                report.finished(job, {verdict, why, {}, -1});
        }
        if (work == 0) report.nothing_in(w.path, news > 0);
    }
    return jobs;
}

}  // namespace

// The run; returns the exit status.
int run(int argc, char **argv) {
    Settings s;
    const int status = parse(argc, argv, s);
    if (status >= 0) return status;
    if (s.quiet) ruk::IO::be_quiet();
    if (s.to_stdout || s.command->records) ruk::IO::messages_to_stderr();
    s.stdout_is_terminal = plat::is_terminal(1);

    // The files, each sorted out before any work starts: the walk never meets
    // a file this run writes.
    std::vector<Walked> walked = walk_paths(s);
    size_t files = 0;
    for (const Walked &w : walked) files += w.found.size();
    if (s.to_stdout && files != 1) {
        ruk::IO::complain("kovtool: -c writes one file to standard output, and %llu were found\n",
                          (unsigned long long)files);
        return kStatusUsage;
    }

    if (!s.out_dir.empty()) s.out_root = std::make_shared<ruk::File::OutputRoot>(s.out_dir, !s.dry_run);
    RunReport report(s);
    const std::vector<Job> jobs = plan(walked, s, report);
    walked.clear();
    // A run of one file gives the codec every processor; a batch gives each file one.
    s.codec_threads = jobs.size() == 1 ? s.jobs : 1;
    kovtool::run_all(jobs, s, report);
    return report.close();
}

int main(int argc, char **argv) {
    plat::init("kovtool");
    plat::raise_descriptor_limit();  // kovtool starts no other program
    plat::binary_stdio();
    const int status = run(argc, argv);
    // A window opened for this run alone closes with it: it waits, so that
    // the summary (or the usage) can be read.
    if (plat::console_of_its_own()) {
        const char *prompt = "Press Enter to close this window.\n";
        plat::write_text(2, prompt, strlen(prompt));
        for (int c = getchar(); c != EOF && c != '\n'; c = getchar()) {
        }
    }
    return status;
}
