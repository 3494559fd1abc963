// kovtool's work on one file, for each command. Everything here runs on the
// runner's worker threads: it touches no shared state, prints nothing and
// reports through the Result it returns.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "console.h"
#include "files.h"
#include "kov.h"
#include "kovtool.h"
#include "platform.h"

namespace kovtool {
namespace {

using ruk::File::Bytes;

Result failed(std::string why) { return {Verdict::kFailed, std::move(why), {}, -1}; }

std::string in_words(const char *what, int error) { return std::string(what) + ": " + plat::error_text(error); }

// A file opened for reading, closed when it goes out of scope.
class InputFile {
public:
    // The job's input: as the user named it, or by its name in its folder.
    explicit InputFile(const Job &job)
        : owned_(job.input != "-"),
          fd_(!owned_      ? 0
              : job.named  ? plat::open_read(job.input.c_str())
              : job.folder ? plat::open_in(job.folder, job.name.c_str(), true)
                           : -1),
          error_(plat::error()) {
        // A walk takes regular files only: one replaced by a FIFO or a device since is not read.
        if (fd_ >= 0 && owned_ && !job.named && plat::filelength(fd_) < 0) close_as(EINVAL);
    }
    // An existing output, never through a link.
    InputFile(const plat::Folder &folder, const std::string &name)
        : owned_(true), fd_(plat::open_in(folder, name.c_str(), false)), error_(plat::error()) {
        if (fd_ >= 0 && plat::filelength(fd_) < 0) close_as(EINVAL);
    }
    ~InputFile() {
        if (owned_ && fd_ >= 0) plat::close(fd_);
    }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    int fd() const { return fd_; }
    int error() const { return error_; }

private:
    void close_as(int error) {
        plat::close(fd_);
        fd_ = -1;
        error_ = error;
    }

    bool owned_;
    int fd_;
    int error_;
};

// A container read from a file, and the permission bits of an output made
// from it.
struct Container : ruk::File::Container {
    int mode = 0;
};

std::string damage(kov_result r) {
    if (r == KOV_ERR_NOT_A_CONTAINER) return "not a .kov container";
    if (r == KOV_ERR_NO_MEMORY) return "not enough memory";
    return std::string("damaged: ") + kov_result_message(r);
}

// Decodes a container: "" or the damage.
std::string decode(const Container &c, Bytes &out) {
    try {
        out.resize(c.header.original_length);
    } catch (const std::bad_alloc &) {
        return damage(KOV_ERR_NO_MEMORY);
    }
    size_t made = 0;
    const kov_result r = kov_decompress(c.bytes.data(), c.bytes.size(), out.data(), out.size(), &made, nullptr,
                                        nullptr);
    return r == KOV_OK ? "" : damage(r);
}

// How reading a container went: kOk, or why not (`why` in words).
enum class Read { kOk, kUnreadable, kDamaged, kForeign };  // kForeign: not a container at all
struct Reading {
    Read status;
    std::string why;
};

// Reads the container in `in` (see ruk::File::read_container).
Reading read_container(const InputFile &in, Container &c) {
    if (in.fd() < 0) return {Read::kUnreadable, in_words("cannot be opened", in.error())};
    c.mode = plat::staged_mode(in.fd());
    kov_result refused = KOV_OK;
    const int error = ruk::File::read_container(in.fd(), c, &refused);
    if (error == ENOMEM) return {Read::kUnreadable, damage(KOV_ERR_NO_MEMORY)};
    if (error != 0) return {Read::kUnreadable, in_words("cannot be read", error)};
    if (refused == KOV_ERR_NOT_A_CONTAINER) return {Read::kForeign, damage(refused)};
    if (refused != KOV_OK) return {Read::kDamaged, damage(refused)};
    return {Read::kOk, ""};
}

// Reads and decodes the job's container: "" or why it cannot be had.
std::string read_and_decode(const Job &job, Container &c, Bytes &plain) {
    const Reading got = read_container(InputFile(job), c);
    return got.status == Read::kOk ? decode(c, plain) : got.why;
}

// Reads the job's whole file, and the permission bits of an output made from it.
std::string read_plain(const Job &job, Bytes &bytes, int &mode) {
    InputFile in(job);
    if (in.fd() < 0) return in_words("cannot be opened", in.error());
    mode = plat::staged_mode(in.fd());
    const int error = ruk::File::read_to_end(in.fd(), KOV_MAX_INPUT, bytes);
    if (error != 0)
        return error == EFBIG ? "too large: at most 2147483647 bytes fit a container" : in_words("cannot be read", error);
    return "";
}

// The container of `data`, the format's own or the smallest.
std::string pack_bytes(const Bytes &data, bool smallest, unsigned threads, Bytes &container) {
    try {
        container.resize(kov_compress_bound(data.size()));
    } catch (const std::bad_alloc &) {
        return damage(KOV_ERR_NO_MEMORY);
    }
    const kov_compress_options options = {smallest, threads, nullptr, nullptr};
    size_t size = 0;
    const kov_result r = kov_compress(data.data(), data.size(), container.data(), container.size(), &size, &options);
    if (r == KOV_ERR_TOO_LARGE) return "too large: the container would not fit in 2147483647 bytes";
    if (r != KOV_OK) return damage(r);
    container.resize(size);
    return "";
}

// Where a job's output goes: its folder, and what stands at its name now.
struct Target {
    plat::Folder folder;
    plat::NameKind kind = plat::NameKind::kMissing;
    int64_t size = 0;  // of an existing file
};

// Finds the job's target: "" or why nothing may be written there. Only a
// regular file of the user's (or nothing) is compared with or replaced; with
// -f a link is replaced too, never followed.
std::string find_target(const Job &job, const Settings &settings, Target &t) {
    int error = 0;
    if (!settings.out_root) {
        t.folder = job.folder;
        if (!t.folder) return "cannot write " + job.output + ": its folder cannot be opened";
    } else if (plat::Folder root = settings.out_root->get(&error)) {
        t.folder = plat::open_below(root, job.out_below, true);
        error = plat::error();
    }
    if (!t.folder)
        return in_words(("cannot make the folder " + ruk::File::parent(job.output)).c_str(), error ? error : ENOENT);
    switch (t.kind = plat::name_kind(t.folder, job.out_name.c_str(), &t.size, &error)) {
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

// Writes `bytes` as the job's output: to standard output directly, or to a
// staged file in the target's folder with permission bits `mode`, which the
// runner names later. `result` is what a success reports.
Result write_output(const Job &job, const Settings &settings, const Target &t, const Bytes &bytes, int mode,
                    Result result) {
    if (job.output == "-") {
        if (ruk::File::write_all(1, bytes.data(), int64_t(bytes.size())) != 0)
            return failed(in_words("cannot write to standard output", plat::error()));
        return result;
    }
    const int fd = plat::create_staged_at(t.folder, job.out_name.c_str(), mode, settings.force);
    if (fd < 0) return failed(in_words(("cannot write " + job.output).c_str(), plat::error()));
    if (ruk::File::write_all(fd, bytes.data(), int64_t(bytes.size())) != 0) {
        const int error = plat::error();
        plat::discard_staged(fd);
        return failed(in_words(("cannot write " + job.output).c_str(), error));
    }
    result.staged = fd;
    return result;
}

std::string sizes(uint64_t from, uint64_t to) {
    char text[64];
    snprintf(text, sizeof text, "%llu -> %llu bytes", (unsigned long long)from, (unsigned long long)to);
    return text;
}

Result unpack(const Job &job, const Settings &settings) {
    Container c;
    Bytes plain;
    std::string why = read_and_decode(job, c, plain);
    if (!why.empty()) return failed(why);
    Target t;
    if (job.output != "-" && !(why = find_target(job, settings, t)).empty()) return failed(why);
    if (t.kind == plat::NameKind::kFile && !settings.force) {
        const InputFile old(t.folder, job.out_name);
        int error = old.error();
        switch (old.fd() < 0 ? ruk::File::Holds::kUnreadable
                             : ruk::File::holds(old.fd(), plain.data(), plain.size(), &error)) {
        case ruk::File::Holds::kSame: return {Verdict::kKept, "up to date", {}, -1};
        case ruk::File::Holds::kDifferent:
            return {Verdict::kSkipped, job.output + " differs from what the container holds (-f replaces it)", {}, -1};
        case ruk::File::Holds::kUnreadable:
            return failed(in_words(("cannot compare with " + job.output).c_str(), error));
        }
    }
    return write_output(job, settings, t, plain, c.mode,
                        {Verdict::kWritten, sizes(c.bytes.size(), plain.size()), {}, -1});
}

Result pack(const Job &job, const Settings &settings) {
    if (job.output == "-" && plat::is_terminal(1) && !settings.force)
        return failed("a container is not written to a terminal (-f writes it anyway)");
    Bytes plain;
    int mode = 0;
    std::string why = read_plain(job, plain, mode);
    if (!why.empty()) return failed(why);

    // The container this one would replace: kept when it already holds the
    // file, and the slot that --fit must not outgrow. A file there that is
    // no container at all is someone's own, replaced only with -f.
    Target t;
    if (job.output != "-" && !(why = find_target(job, settings, t)).empty()) return failed(why);
    const int64_t old_size = t.kind == plat::NameKind::kFile ? t.size : -1;
    if (old_size >= 0 && !settings.force) {
        Container old;
        const Reading got = read_container(InputFile(t.folder, job.out_name), old);
        if (got.status == Read::kUnreadable) return failed("cannot compare with " + job.output + ": " + got.why);
        if (got.status == Read::kForeign)
            return {Verdict::kSkipped, job.output + " is not a .kov container (-f replaces it)", {}, -1};
        Bytes back;
        if (got.status == Read::kOk && old.header.original_length == plain.size() && decode(old, back).empty() &&
            back == plain)
            return {Verdict::kKept, "unchanged", {}, -1};
    }

    Bytes packed;
    why = pack_bytes(plain, settings.best, settings.codec_threads, packed);
    const bool fits_anything = !settings.fit || old_size < 0;
    bool smallest = settings.best;
    if (why.empty() && !fits_anything && int64_t(packed.size()) > old_size && !smallest) {
        smallest = true;
        why = pack_bytes(plain, true, settings.codec_threads, packed);
    }
    if (!why.empty()) return failed(why);
    if (!fits_anything && int64_t(packed.size()) > old_size) {
        const long long over = (long long)(int64_t(packed.size()) - old_size);
        char text[160];
        snprintf(text, sizeof text, "does not fit: the smallest container is %lld byte%s larger than the %lld bytes of ",
                 over, over == 1 ? "" : "s", (long long)old_size);
        return failed(text + job.output + ", which is kept");
    }
    std::string done = sizes(plain.size(), packed.size());
    if (smallest) done += ", the smallest";
    return write_output(job, settings, t, packed, mode, {Verdict::kWritten, done, {}, -1});
}

Result test(const Job &job) {
    Container c;
    Bytes plain;
    const std::string why = read_and_decode(job, c, plain);
    return why.empty() ? Result{Verdict::kKept, "sound", {}, -1} : failed(why);
}

// `text` as a JSON string. Bytes that are not UTF-8 become U+FFFD.
std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = (unsigned char)text[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        } else if (c < 0x80) {
            out += char(c);
            ++i;
        } else {
            // The length of a well-formed sequence starting here, or 0.
            // The second byte's range rules out overlong forms, surrogates
            // and code points past U+10FFFF.
            const size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
            bool ok = n > 0 && i + n <= text.size();
            if (ok) {
                const unsigned char second = (unsigned char)text[i + 1];
                const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
                const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
                ok = second >= lo && second <= hi;
            }
            for (size_t k = 2; ok && k < n; ++k) ok = ((unsigned char)text[i + k] & 0xC0) == 0x80;
            if (ok) {
                out.append(text, i, n);
                i += n;
            } else {
                out += "\xEF\xBF\xBD";
                ++i;
            }
        }
    }
    return out + "\"";
}

Result info(const Job &job, const Settings &settings) {
    Container c;
    Bytes plain;
    std::string why = read_and_decode(job, c, plain);
    int own = 0;
    if (why.empty()) {
        kov_options options = KOV_OPTIONS_INIT;
        options.threads = settings.codec_threads;
        const kov_result r = kov_is_exact(c.bytes.data(), c.bytes.size(), &own, &options);
        if (r != KOV_OK) why = damage(r);
    }
    Bytes best;
    if (why.empty()) why = pack_bytes(plain, true, settings.codec_threads, best);
    if (!why.empty()) return failed(why);

    const kov_header &h = c.header;
    const bool exact = c.trailing == 0 && own;
    const unsigned long long file_size = h.container_size + c.trailing;
    const long long saving = (long long)file_size - (long long)best.size();
    char ratio[32];
    if (h.original_length)
        snprintf(ratio, sizeof ratio, "%.3f", double(h.container_size) / double(h.original_length));
    else
        snprintf(ratio, sizeof ratio, settings.json ? "null" : "-");
    char fields[512];
    if (settings.json) {
        snprintf(fields, sizeof fields,
                 "\"flag_bits\": %lu, \"data_length\": %lu, \"original_length\": %lu, \"container_size\": %llu, "
                 "\"file_size\": %llu, \"ratio\": %s, \"exact\": %s, \"best_size\": %llu, \"best_saving\": %lld}",
                 (unsigned long)h.flag_bits, (unsigned long)h.data_length, (unsigned long)h.original_length,
                 (unsigned long long)h.container_size, file_size, ratio, exact ? "true" : "false",
                 (unsigned long long)best.size(), saving);
        return {Verdict::kKept, "read", "{\"path\": " + json_string(job.input) + ", " + fields, -1};
    }
    snprintf(fields, sizeof fields,
             ": flag bits %lu, data length %lu, original length %lu; container %llu bytes, file %llu bytes, "
             "ratio %s; exact %s; --best %llu bytes (%lld %s)\n",
             (unsigned long)h.flag_bits, (unsigned long)h.data_length, (unsigned long)h.original_length,
             (unsigned long long)h.container_size, file_size, ratio, exact ? "yes" : "no",
             (unsigned long long)best.size(), saving < 0 ? -saving : saving,
             // A foreign encoder's longer counts or overlapping copies can beat --best's common tokens.
             saving < 0 ? "larger" : "smaller");
    return {Verdict::kKept, "read", job.input + fields, -1};
}

}  // namespace

Result run_job(const Job &job, const Settings &settings) {
    switch (settings.command) {
    case Command::kUnpack: return unpack(job, settings);
    case Command::kPack: return pack(job, settings);
    case Command::kTest: return test(job);
    case Command::kInfo: return info(job, settings);
    }
    return failed("unknown command");
}

}  // namespace kovtool
