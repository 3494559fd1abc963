// kovtool's work on one file, for each command. Everything here runs on the
// runner's worker threads: it touches no shared state, prints nothing and
// reports through the Result it returns.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "console.h"
#include "files.h"
#include "kov.h"
#include "kovtool.h"
#include "platform.h"

namespace kovtool {
namespace {

using ruk::File::Bytes;

// The most original bytes a container holds (its length is 32-bit), and the
// most the encoders take.
constexpr uint64_t kMostOriginal = UINT32_MAX;
constexpr uint64_t kMostPacked = KOV_MAX_INPUT;

// What the encoders hold while they work, per input byte, besides the input
// and the container: the measured peaks on 64 MiB of text, rounded up.
constexpr uint64_t kOwnWorkPerByte = 2, kSmallestWorkPerByte = 3;

uint64_t packing_memory(uint64_t n, bool smallest) {
    return kov_compress_bound(n) + n * (smallest ? kSmallestWorkPerByte : kOwnWorkPerByte);
}

Result failed(std::string why) { return {Verdict::kFailed, std::move(why), {}, -1}; }

std::string in_words(const char *what, int error) { return std::string(what) + ": " + plat::error_text(error); }

using ruk::File::InputFile;
using ruk::File::OutputPlace;

// The job's input: as the user named it, or by its name in its folder (a
// walk takes regular files only: one replaced by a FIFO or a device since is
// not read).
InputFile input_of(const Job &job, const plat::Folder &folder) {
    return job.named || job.input == "-" ? InputFile(job.input) : InputFile(folder, job.name, true);
}

// A container read from a file (its bytes, header and the bytes after it),
// and the permission bits and time of an output made from it.
struct Container : ruk::File::Container {
    int mode = 0;
    int64_t modified = -1;  // its file's modification time, which an output made from it gets
};

std::string damage(kov_result r) {
    if (r == KOV_ERR_NOT_A_CONTAINER) return "not a .kov container";
    if (r == KOV_ERR_NO_MEMORY) return "not enough memory";
    return std::string("damaged: ") + kov_result_message(r);
}

// The codec's progress callback and its argument for `progress` (which may be null).
kov_progress_fn callback(FileProgress *progress) { return progress ? FileProgress::report : nullptr; }

// Decodes a container: "" or the damage. `progress` (may be null) follows it.
std::string decode(const Container &c, Bytes &out, FileProgress *progress = nullptr) {
    try {
        out.resize(c.header.original_length);
    } catch (const std::bad_alloc &) {
        return damage(KOV_ERR_NO_MEMORY);
    }
    size_t made = 0;
    const kov_result r =
        kov_decompress(c.bytes.data(), c.bytes.size(), out.data(), out.size(), &made, callback(progress), progress);
    return r == KOV_OK ? "" : damage(r);
}

// How reading a container went: kOk, or why not (`why` in words).
enum class Read { kOk, kUnreadable, kDamaged, kNotContainer };
struct Reading {
    Read status;
    std::string why;
};

// Called once a container's header has been checked, before anything it
// announces is allocated: where the memory the file will hold is taken.
using Announced = std::function<void(const kov_header &)>;

// Reads the container in `in`. The header is checked before anything it
// announces is allocated; a stream (standard input, a pipe) is read up to
// the container's end and no further, so what follows it is never waited for.
Reading read_container(const InputFile &in, Container &c, const Announced &announced = {}) {
    if (in.fd() < 0) return {Read::kUnreadable, in_words("cannot be opened", in.error())};
    c.mode = in.mode();
    c.modified = in.modified();
    kov_result refused = KOV_OK;
    const int error = ruk::File::read_container(in.fd(), c, &refused, announced, in.length());
    if (error == ENOMEM) return {Read::kUnreadable, damage(KOV_ERR_NO_MEMORY)};
    if (error != 0) return {Read::kUnreadable, in_words("cannot be read", error)};
    if (refused == KOV_ERR_NOT_A_CONTAINER) return {Read::kNotContainer, damage(refused)};
    if (refused != KOV_OK) return {Read::kDamaged, damage(refused)};
    return {Read::kOk, ""};
}

// Reads and decodes the job's container, first taking from `budget` the
// container, its output and `more(header)` bytes: "" or why it cannot be had.
std::string read_and_decode(const Job &job, const plat::Folder &folder, Container &c, Bytes &plain, MemoryBudget &budget,
                            MemoryBudget::Share &share, const std::function<uint64_t(const kov_header &)> &more,
                            FileProgress &progress) {
    const Reading got = read_container(input_of(job, folder), c, [&](const kov_header &h) {
        share = budget.take(h.container_size + h.original_length + (more ? more(h) : 0));
    });
    return got.status == Read::kOk ? decode(c, plain, &progress) : got.why;
}

// A container opened for decoding in pieces: its header read and checked
// against the file's size, as read_container() does.
struct Opened {
    Reading reading;
    kov_header header{};
    uint8_t raw[KOV_HEADER_SIZE];
    size_t have = 0;
    int mode = 0;
};
void open_container(const InputFile &in, Opened &o) {
    o.reading = {Read::kOk, ""};
    if (in.fd() < 0) {
        o.reading = {Read::kUnreadable, in_words("cannot be opened", in.error())};
        return;
    }
    o.mode = in.mode();
    const int64_t got = ruk::File::read_all(in.fd(), o.raw, sizeof o.raw);
    if (got < 0) {
        o.reading = {Read::kUnreadable, in_words("cannot be read", plat::error())};
        return;
    }
    o.have = size_t(got);
    const kov_result r = kov_read_header(o.raw, o.have, &o.header);
    if (r != KOV_OK)
        o.reading = {r == KOV_ERR_NOT_A_CONTAINER ? Read::kNotContainer : Read::kDamaged, damage(r)};
    else if (in.length() >= 0 && uint64_t(in.length()) < o.header.container_size)
        o.reading = {Read::kDamaged, damage(KOV_ERR_TRUNCATED)};
}

// Decodes the rest of an opened container in pieces, each handed to `put`:
// "" or why it cannot be had (the damage, else the read's or put's error in
// words: `put_failed` names the put's).
std::string stream_container(const InputFile &in, const Opened &o, const ruk::File::Put &put, const char *put_failed,
                             FileProgress *progress = nullptr) {
    kov_result status = KOV_OK;
    int error = 0;
    if (ruk::File::decode_stream(in.fd(), o.raw, o.have, callback(progress), progress, put, &status, &error,
                                 in.length()) == 0)
        return "";
    if (status != KOV_OK) return damage(status);
    return in_words(put_failed ? put_failed : "cannot be read", error);
}

// The container of data[0, n), the format's own or the smallest.
std::string pack_bytes(const uint8_t *data, size_t n, bool smallest, unsigned threads, Bytes &container,
                       FileProgress &progress) {
    if (n > kMostPacked) return "too large: at most 2147483647 bytes fit a container";
    try {
        container.resize(kov_compress_bound(n));
    } catch (const std::bad_alloc &) {
        return damage(KOV_ERR_NO_MEMORY);
    }
    const kov_compress_options options = {smallest, threads, FileProgress::report, &progress};
    size_t size = 0;
    const kov_result r = kov_compress(data, n, container.data(), container.size(), &size, &options);
    if (r == KOV_ERR_TOO_LARGE) return "too large: the container would not fit in 2147483647 bytes";
    if (r != KOV_OK) return damage(r);
    container.resize(size);
    return "";
}

// Finds the place of the job's output beside its input in `folder`, or
// below the -o folder: "" or why nothing may be written there. Only a regular file of the
// user's (or nothing) is compared with or replaced; with -f a link is
// replaced too, never followed.
std::string find_place(const Job &job, const plat::Folder &folder, const Settings &settings, OutputPlace &t) {
    int error = 0;
    if (!settings.out_root) {
        t.folder = folder;
        if (!t.folder) return "cannot write " + job.output + ": its folder cannot be opened";
    } else if (plat::Folder root = settings.out_root->get(&error)) {
        t.folder = ruk::File::folder_below(root, job.out_below, !settings.dry_run, &error);
    }
    // A dry run makes no folder: one still missing holds nothing yet.
    if (!t.folder && settings.dry_run && settings.out_root && error == ENOENT) return "";
    if (!t.folder)
        return in_words(("cannot make the folder " + ruk::File::parent(job.output)).c_str(), error ? error : ENOENT);
    ruk::File::look_at(t, job.out_name, &error);
    switch (t.kind) {
    case plat::NameKind::kMissing:
    case plat::NameKind::kFile: return "";
    case plat::NameKind::kLink:
        return settings.force ? "" : job.output + " is a symbolic link, left alone (-f replaces the link, not what it names)";
    case plat::NameKind::kFolder: return "cannot write " + job.output + ": it is a folder";
    case plat::NameKind::kOther: return job.output + " is not a regular file (a FIFO, a device or a socket), left alone";
    case plat::NameKind::kForeign:
        return job.output + " belongs to another user in a folder that anyone may write, left alone";
    case plat::NameKind::kBroken: break;
    }
    return in_words(("cannot write " + job.output).c_str(), error);
}

// What a dry run reports instead of writing `bytes` output bytes to the
// target: `done` says what they are. A folder that would refuse the output
// fails it, as the real run would.
Result would_write(const Job &job, const OutputPlace &t, uint64_t bytes, const std::string &done) {
    if (const int error = t.folder ? ruk::File::may_stage(t, job.out_name) : 0)
        return failed(in_words(("cannot write " + job.output).c_str(), error));
    Result r{Verdict::kWritten, "", {}, -1};
    r.replaces = t.kind != plat::NameKind::kMissing;
    r.detail = (r.replaces ? "would replace the file there, " : "would be written, ") + done;
    r.out = bytes;
    return r;
}

// Writes `bytes` as the job's output: to standard output directly, or to a
// staged file at its place with permission bits `mode` and modification
// time `modified` (where it is known), which the runner names later.
// `result` is what a success reports.
Result write_output(const Job &job, const Settings &settings, const OutputPlace &t, const Bytes &bytes, int mode,
                    int64_t modified, Result result) {
    if (settings.dry_run) return would_write(job, t, bytes.size(), result.detail);
    if (job.output == "-") {
        if (ruk::File::write_all(1, bytes.data(), int64_t(bytes.size())) != 0)
            return failed(in_words("cannot write to standard output", plat::error()));
        result.out = bytes.size();
        return result;
    }
    ruk::File::StagedFile out;
    int error = out.create(t, job.out_name, mode, settings.force);
    if (error == 0) error = out.write(bytes.data(), bytes.size());
    if (error == 0) error = out.set_modified(modified);
    if (error != 0) return failed(in_words(("cannot write " + job.output).c_str(), error));
    result.staged = out.hand_on();
    result.out = bytes.size();
    return result;
}

std::string sizes(uint64_t from, uint64_t to) {
    char text[64];
    snprintf(text, sizeof text, "%llu -> %llu bytes", (unsigned long long)from, (unsigned long long)to);
    return text;
}

// Unpacks to a file in pieces, so memory stays bounded whatever the
// container's size. A file already there is compared with the output piece
// by piece: kept when they match, else left alone, or with -f replaced. The
// container is read once, so -f stages the output while it compares, and
// discards the staged file when nothing differs. A damaged container is
// named before anything about the target, as when it is decoded first.
Result unpack_in_pieces(Work &w) {
    const Job &job = w.job;
    const Settings &settings = w.settings;
    FileProgress &progress = w.progress;
    const InputFile in = input_of(job, w.folder);
    Opened o;
    open_container(in, o);
    if (o.reading.status != Read::kOk) return failed(o.reading.why);
    w.bytes_in = in.length() >= 0 ? uint64_t(in.length()) : o.header.container_size;
    // The output gets the container's modification time (the gzip convention).
    const int64_t modified = in.modified();
    // What failed about the target, unless the container is damaged.
    const auto target_failed = [&](const std::string &why) {
        const std::string damaged =
            stream_container(in, o, [](const uint8_t *, size_t) { return 0; }, nullptr, &progress);
        return failed(damaged.empty() ? why : damaged);
    };
    OutputPlace t;
    std::string why = find_place(job, w.folder, settings, t);
    if (!why.empty()) return target_failed(why);
    const uint64_t length = o.header.original_length;
    const bool force = settings.force;
    const std::string compare_with = "cannot compare with " + job.output, cannot_write = "cannot write " + job.output;
    // With -f, a file that cannot be read is replaced: it is not known to match.
    std::optional<InputFile> old;
    if (t.kind == plat::NameKind::kFile) {
        old.emplace(t.folder, job.out_name, false);
        if (old->fd() < 0 && !force) return target_failed(in_words(compare_with.c_str(), old->error()));
    }
    bool same = old && old->fd() >= 0 && old->length() == int64_t(length);
    const bool write = !settings.dry_run && (!old || force);
    ruk::File::StagedFile out;
    // A staged output that fails matters only once the old file is known to
    // differ: a matching one is kept even on a full disk.
    int write_error = write ? out.create(t, job.out_name, o.mode, force) : 0;
    if (write_error != 0 && !same) return target_failed(in_words(cannot_write.c_str(), write_error));
    std::vector<uint8_t> theirs;
    why = stream_container(in, o, [&](const uint8_t *bytes, size_t n) {
        if (same) {
            theirs.resize(n);
            const int64_t got = ruk::File::read_all(old->fd(), theirs.data(), int64_t(n));
            if (got < 0 && !force) return plat::error();
            same = got == int64_t(n) && memcmp(theirs.data(), bytes, n) == 0;
        }
        if (write && write_error == 0) write_error = out.write(bytes, n);
        return same ? 0 : write_error;
    }, write ? cannot_write.c_str() : compare_with.c_str(), &progress);
    if (!why.empty()) return failed(why);
    if (same) {  // a file that grew since its length was read differs
        uint8_t more;
        const int64_t extra = ruk::File::read_all(old->fd(), &more, 1);
        if (extra < 0 && !force) return failed(in_words(compare_with.c_str(), plat::error()));
        same = extra == 0;
    }
    if (same) return {Verdict::kKept, "up to date", {}, -1};
    if (old && !force)
        return {Verdict::kSkipped, job.output + " differs from what the container holds (-f replaces it)", {}, -1};
    if (settings.dry_run) return would_write(job, t, length, sizes(o.header.container_size, length));
    if (write_error == 0) write_error = out.set_modified(modified);
    if (write_error != 0) return failed(in_words(cannot_write.c_str(), write_error));
    Result r{Verdict::kWritten, sizes(o.header.container_size, length), {}, -1};
    r.staged = out.hand_on();
    r.out = length;
    return r;
}

Result unpack(Work &w) {
    if (w.job.output != "-") return unpack_in_pieces(w);
    // Standard output gets the output once it is known to be sound.
    // The share goes back only once the buffers it pays for are freed: it is
    // made first, so it is destroyed last.
    MemoryBudget::Share share;
    Container c;
    Bytes plain;
    const std::string why = read_and_decode(w.job, w.folder, c, plain, w.budget, share, {}, w.progress);
    if (!why.empty()) return failed(why);
    w.bytes_in = c.bytes.size() + c.trailing;
    return write_output(w.job, w.settings, OutputPlace(), plain, c.mode, c.modified,
                        {Verdict::kWritten, sizes(c.bytes.size(), plain.size()), {}, -1});
}

Result pack(Work &w) {
    const Job &job = w.job;
    const Settings &settings = w.settings;
    uint64_t &bytes_in = w.bytes_in;
    if (job.output == "-" && settings.stdout_is_terminal && !settings.force)
        return failed("a container is not written to a terminal (-f writes it anyway)");
    const char *const too_large = "too large: at most 2147483647 bytes fit a container";
    const InputFile in = input_of(job, w.folder);
    if (in.fd() < 0) return failed(in_words("cannot be opened", in.error()));
    const int mode = in.mode();
    const int64_t modified = in.modified();
    const int64_t length = in.length();  // -1 for a pipe: read as it comes

    // The container this one would replace: kept when it already holds the
    // file, whatever its size (up to the format's 4 GiB, past what the
    // encoders take), and the slot that --fit must not outgrow. A file there
    // that is no container at all is someone's own, replaced only with -f.
    OutputPlace t;
    if (job.output != "-") {
        const std::string why = find_place(job, w.folder, settings, t);
        if (!why.empty()) return failed(why);
    }
    const int64_t old_size = t.kind == plat::NameKind::kFile ? t.size : -1;
    const bool check = old_size >= 0 && !settings.force, compare = check && length >= 0;
    if (length >= 0 && uint64_t(length) > (compare ? kMostOriginal : kMostPacked)) return failed(too_large);
    const uint64_t n = length > 0 ? uint64_t(length) : 0;
    const MemoryBudget::Share share = w.budget.take(n + (check ? uint64_t(old_size) : 0) +
                                                  packing_memory(n, settings.best || settings.fit));

    // A large regular file is mapped; `plain` holds what the old container
    // decodes to, where that is as long as the file, then (unless mapped) the
    // file itself: one buffer for both.
    ruk::File::View view(in.fd(), length);
    Bytes plain;
    bool held = false;
    if (check) {
        Container old;
        const Reading got = read_container(InputFile(t.folder, job.out_name, false), old);
        if (got.status == Read::kUnreadable) return failed("cannot compare with " + job.output + ": " + got.why);
        // Someone's own file: kept, and the run says so even under -q.
        if (got.status == Read::kNotContainer)
            return failed(job.output + " is not a .kov container, left alone (-f replaces it)");
        held = compare && got.status == Read::kOk && old.header.original_length == n && decode(old, plain).empty();
        if (!held) plain.clear();
    }
    bytes_in = view.data() ? view.size() : 0;
    if (view.data()) {
        if (held && memcmp(plain.data(), view.data(), view.size()) == 0) return {Verdict::kKept, "unchanged", {}, -1};
    } else {
        bool same = false;
        const int error =
            ruk::File::read_to_end(in.fd(), compare ? kMostOriginal : kMostPacked, plain, &same, length);
        if (error == EFBIG) return failed(too_large);
        if (error != 0) return failed(in_words("cannot be read", error));
        bytes_in = plain.size();
        if (held && same) return {Verdict::kKept, "unchanged", {}, -1};
    }
    const uint8_t *data = view.data() ? view.data() : plain.data();
    const size_t size = view.data() ? view.size() : plain.size();

    Bytes packed;
    std::string why = pack_bytes(data, size, settings.best, settings.codec_threads, packed, w.progress);
    const bool fits_anything = !settings.fit || old_size < 0;
    bool smallest = settings.best;
    if (why.empty() && !fits_anything && int64_t(packed.size()) > old_size && !smallest) {
        smallest = true;
        why = pack_bytes(data, size, true, settings.codec_threads, packed, w.progress);
    }
    // Past the new end of a file that shrank, zeros were packed.
    if (!view.close()) return failed("cannot be read: the file shrank while it was read");
    if (!why.empty()) return failed(why);
    if (!fits_anything && int64_t(packed.size()) > old_size) {
        const long long over = (long long)(int64_t(packed.size()) - old_size);
        char text[160];
        snprintf(text, sizeof text, "does not fit: the smallest container is %lld byte%s larger than the %lld bytes of ",
                 over, over == 1 ? "" : "s", (long long)old_size);
        return {Verdict::kNoFit, text + job.output + ", which is kept", {}, -1};
    }
    std::string done = sizes(size, packed.size());
    if (smallest) done += ", the smallest";
    return write_output(job, settings, t, packed, mode, modified, {Verdict::kWritten, done, {}, -1});
}

// Decodes the container and, where its plain file lies beside it (or under
// --against), compares the bytes: the format has no checksum, so only the
// plain file can show a changed literal. Without a plain file the container
// is decoded in pieces, in bounded memory.
Result test(Work &w) {
    const Job &job = w.job;
    const bool compare = !job.plain.empty();
    if (!compare) {
        const InputFile in = input_of(job, w.folder);
        Opened o;
        open_container(in, o);
        std::string why = o.reading.why;
        if (o.reading.status == Read::kOk) {
            w.bytes_in = in.length() >= 0 ? uint64_t(in.length()) : o.header.container_size;
            why = stream_container(in, o, [](const uint8_t *, size_t) { return 0; }, nullptr, &w.progress);
        }
        return why.empty() ? Result{Verdict::kKept, "decodes (no file to compare with)", {}, -1} : failed(why);
    }
    // The share goes back only once the buffers it pays for are freed: it is
    // made first, so it is destroyed last.
    MemoryBudget::Share share;
    Container c;
    Bytes plain;
    // Comparing with the plain file holds a copy of it too.
    const std::string why = read_and_decode(job, w.folder, c, plain, w.budget, share, [](const kov_header &h) {
        return uint64_t(h.original_length) + 1;
    }, w.progress);
    if (!why.empty()) return failed(why);
    w.bytes_in = c.bytes.size() + c.trailing;
    // Beside the container it is reached through the container's folder, a
    // link to a file followed as the walk follows them; under --against by
    // its path.
    const InputFile file = job.plain_name.empty() ? InputFile(job.plain) : InputFile(w.folder, job.plain_name, true);
    if (file.fd() < 0 && file.error() == ENOENT) return {Verdict::kKept, "decodes (no file to compare with)", {}, -1};
    const std::string cannot = "decodes, but cannot be compared with " + job.plain + ": ";
    // A FIFO or a device is never read as a plain file (InputFile refuses one met by the walk with EINVAL).
    if (file.fd() >= 0 ? file.length() < 0 : file.error() == EINVAL) return failed(cannot + "not a regular file");
    if (file.fd() < 0) return failed(cannot + in_words("cannot be opened", file.error()));
    bool same = false;
    const int error = ruk::File::read_to_end(file.fd(), kMostOriginal, plain, &same, file.length());
    if (error == EFBIG) return {Verdict::kDiffers, "decodes, but not to " + job.plain, {}, -1};
    if (error != 0) return failed(cannot + in_words("cannot be read", error));
    return same ? Result{Verdict::kMatched, "decodes to exactly " + job.plain, {}, -1}
                : Result{Verdict::kDiffers, "decodes, but not to " + job.plain, {}, -1};
}

Result info(Work &w) {
    const Job &job = w.job;
    const Settings &settings = w.settings;
    FileProgress &progress = w.progress;
    // The share goes back only once the buffers it pays for are freed: it is
    // made first, so it is destroyed last.
    MemoryBudget::Share share;
    Container c;
    Bytes plain;
    // Whether the format's own encoder makes the container is asked first,
    // then the smallest is made. The progress line gives each part of the
    // work a share of the file as the parts' costs roughly go.
    progress.part(0, 0.1);
    std::string why = read_and_decode(job, w.folder, c, plain, w.budget, share, [](const kov_header &h) {
        return h.original_length > kMostPacked ? 0 : kov_compress_bound(h.original_length) +
                                                       packing_memory(h.original_length, true);
    }, progress);
    w.bytes_in = c.bytes.size() + c.trailing;
    // Past what the encoders take, no encoder of the format makes the
    // container, and there is nothing to compare it with.
    const bool packable = c.header.original_length <= kMostPacked;
    int own = 0;
    if (why.empty() && packable) {
        kov_options options = KOV_OPTIONS_INIT;
        options.threads = settings.codec_threads;
        options.progress = FileProgress::report;
        options.user = &progress;
        progress.part(0.1, 0.3);
        const kov_result r = kov_is_exact(c.bytes.data(), c.bytes.size(), &own, &options);
        if (r != KOV_OK) why = damage(r);
    }
    Bytes best;
    progress.part(0.3, 1);
    if (why.empty() && packable)
        why = pack_bytes(plain.data(), plain.size(), true, settings.codec_threads, best, progress);
    if (!why.empty()) return failed(why);

    const kov_header &h = c.header;
    const bool exact = packable && c.trailing == 0 && own;
    const unsigned long long file_size = h.container_size + c.trailing;
    const long long saving = (long long)file_size - (long long)best.size();
    char ratio[32];
    if (h.original_length)
        snprintf(ratio, sizeof ratio, "%.3f", double(h.container_size) / double(h.original_length));
    else
        snprintf(ratio, sizeof ratio, settings.json ? "null" : "-");
    char best_text[96];
    char fields[512];
    if (settings.json) {
        if (packable)
            snprintf(best_text, sizeof best_text, "\"best_size\": %llu, \"best_saving\": %lld",
                     (unsigned long long)best.size(), saving);
        else
            snprintf(best_text, sizeof best_text, "\"best_size\": null, \"best_saving\": null");
        snprintf(fields, sizeof fields,
                 "\"flag_bits\": %lu, \"data_length\": %lu, \"original_length\": %lu, \"container_size\": %llu, "
                 "\"file_size\": %llu, \"ratio\": %s, \"exact\": %s, %s}",
                 (unsigned long)h.flag_bits, (unsigned long)h.data_length, (unsigned long)h.original_length,
                 (unsigned long long)h.container_size, file_size, ratio, exact ? "true" : "false", best_text);
        return {Verdict::kKept, "read", "{" + json_path(job.input) + ", " + fields, -1};
    }
    if (packable)
        snprintf(best_text, sizeof best_text, "%llu bytes (%lld %s)", (unsigned long long)best.size(),
                 saving < 0 ? -saving : saving,
                 // A foreign encoder's longer counts or overlapping copies can beat --best's common tokens.
                 saving < 0 ? "larger" : "smaller");
    else
        snprintf(best_text, sizeof best_text, "none (more than 2147483647 bytes)");
    snprintf(fields, sizeof fields,
             ": flag bits %lu, data length %lu, original length %lu; container %llu bytes, file %llu bytes, "
             "ratio %s; exact %s; --best %s\n",
             (unsigned long)h.flag_bits, (unsigned long)h.data_length, (unsigned long)h.original_length,
             (unsigned long long)h.container_size, file_size, ratio, exact ? "yes" : "no", best_text);
    return {Verdict::kKept, "read", job.input + fields, -1};
}

}  // namespace

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0. The second
// byte's range rules out overlong forms, surrogates and code points past
// U+10FFFF.
size_t utf8_length_at(const std::string &text, size_t i) {
    const unsigned char c = (unsigned char)text[i];
    if (c < 0x80) return 1;
    const size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || i + n > text.size()) return 0;
    const unsigned char second = (unsigned char)text[i + 1];
    const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (second < lo || second > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (((unsigned char)text[i + k] & 0xC0) != 0x80) return 0;
    return n;
}

bool is_utf8(const std::string &text) {
    for (size_t i = 0, n; i < text.size(); i += n)
        if ((n = utf8_length_at(text, i)) == 0) return false;
    return true;
}

}  // namespace

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = (unsigned char)text[i];
        const size_t n = utf8_length_at(text, i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (n > 0) {
            out.append(text, i, n);
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += n > 0 ? n : 1;
    }
    return out + "\"";
}

std::string json_path(const std::string &path) {
    std::string fields = "\"path\": " + json_string(path);
    if (is_utf8(path)) return fields;
    static const char kHex[] = "0123456789abcdef";
    fields += ", \"path_bytes\": \"";
    for (const char c : path) {
        fields += kHex[(unsigned char)c >> 4];
        fields += kHex[(unsigned char)c & 15];
    }
    return fields + "\"";
}

const std::vector<CommandRow> &commands() {
    static const std::vector<CommandRow> table = {
        {"unpack", "Write NAME beside each NAME.kov; an existing NAME with other content is left alone",
         kForce | kOutputDir | kStdout | kDryRun, "Replace files whose content differs from the container",
         false, true, false, true,
         {{Verdict::kWritten, "written"}, {Verdict::kKept, "up to date"}, {Verdict::kSkipped, "skipped"}}, unpack},
        {"pack", "Write NAME.kov beside each NAME; a container that already holds NAME is kept",
         kForce | kOutputDir | kStdout | kDryRun | kBest | kFit | kExisting,
         "Rewrite containers that already hold their file", true, true, false, false,
         {{Verdict::kWritten, "written"},
          {Verdict::kKept, "unchanged"},
          {Verdict::kNew, "new left alone", &Settings::existing},
          {Verdict::kSkipped, "skipped"},
          {Verdict::kNoFit, "did not fit", &Settings::fit}},
         pack},
        {"test",
         "Check that every token of each container decodes inside its buffers to exactly the length it announces "
         "(the format has no checksum, so a changed literal byte cannot be seen), and where NAME lies beside "
         "NAME.kov (or under --against), that it decodes to exactly NAME's bytes; writes nothing",
         kAgainst, nullptr, false, false, false, false,
         {{Verdict::kKept, "decode"},
          {Verdict::kMatched, "match their files"},
          {Verdict::kDiffers, "differ"},
          {Verdict::kSkipped, "skipped"}},
         test},
        {"info",
         "Print each container's header, sizes, ratio, whether it is exactly the format's own container, and what "
         "--best would save",
         kJson, nullptr, false, false, true, false, {{Verdict::kKept, "read"}, {Verdict::kSkipped, "skipped"}}, info},
    };
    return table;
}

Result run_job(const Job &job, const Settings &settings, MemoryBudget &budget, FileProgress &progress) {
    // The input's folder is held while the job works in it: its input and
    // its output beside it are reached through the one descriptor.
    plat::Folder folder;
    const bool beside = !job.output.empty() && job.output != "-" && !settings.out_root;
    if (job.folder && (!job.named || beside || !job.plain_name.empty())) {
        int error = 0;
        bool replaced = false;
        folder = ruk::File::hold_again(job.folder, &error, &replaced);
        if (error == ELOOP) return failed("its folder has been replaced by a link since the walk, left alone");
        if (replaced) return failed("its folder has been replaced since the walk, left alone");
        if (!folder) return failed(in_words("its folder cannot be opened again", error));
    }
    Work w{job, folder, settings, budget, progress};
    Result r = settings.command->work(w);
    r.in = w.bytes_in;
    return r;
}

}  // namespace kovtool
