// Compression ratio and speed of kov beside zlib, lz4 and zstd, on every file
// of a corpus folder.
// - Each figure is the median of several timed runs over the same buffers in
//   this process. The codecs take turns run by run.
// - Decoding is timed cold. Each round decodes every file once in turn, so no
//   file is decoded twice in a row. So the branch predictor cannot learn one
//   file's tokens. (Decoding the same small file again and again measures a
//   decoder that real inputs never meet.)
//
//   kov_bench [--corpus DIR] [--runs N] [--only NAME] [--reference]
//   kov_bench --large [--corpus DIR] [--runs N] [--only INPUT] [--csv FILE]
//
// --reference also runs the exhaustive encoder on every file. It checks that
// its containers are the hash-chain encoder's byte for byte. It reports how
// many times faster the hash-chain encoder is on the text files.
//
// --large: inputs of many megabytes, made at run time.
// - Inputs: the corpus repeated to 16, 64 and 256 MiB, and 64 MiB of each
//   kind the parallel encoder finds hardest (periodic data, runs of equal
//   bytes, zeros, noise).
// - Packed by: the single-threaded encoder; the parallel one at 1, 2, 4, 8
//   and all threads; zstd -1 on one thread and with its own workers; lz4.
// - Then kov's decoders on each input: the library's choice, each of its
//   paths alone, and the streaming decoder, beside lz4's and zstd's.
// - --csv FILE also writes every figure, for bench/plot.py.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

// The peers, where the build links them. The Windows build has none: Debian
// has no lz4 or zstd for it. Without them only kov's own rows are shown.
#if KOV_PEERS
#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>
#include <zstd.h>
#endif

#include "KOVHD.h"
#include "codec.h"
#include "datagen.h"
#include "threads.h"
#include "decode.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;


struct Codec {
    const char *name;
    // Compresses into `out` (resized to fit), returns the compressed size.
    std::function<size_t(const Bytes &in, Bytes &out)> compress;
    // Decompresses `in` into `out`, whose size is the original size.
    std::function<void(const Bytes &in, size_t in_size, Bytes &out)> decompress;
};

// kov through the library's interface, as any program calls it.
template <int Smallest>
size_t kov_pack(const Bytes &in, Bytes &out) {
    out.resize(kov_compress_bound(in.size()));
    const kov_compress_options options = {Smallest, 1, nullptr, nullptr};
    size_t n = 0;
    if (kov_compress(in.data(), in.size(), out.data(), out.size(), &n, &options) != KOV_OK) {
        fprintf(stderr, "kov: compress failed\n");
        exit(1);
    }
    out.resize(n);
    return n;
}

// The exhaustive encoder, which only the library's internals offer.
size_t kov_pack_reference(const Bytes &in, Bytes &out) {
    out.resize(size_t(kovlib::format::container_bound(in.size())));
    size_t n = 0;
    if (kovlib::greedy::reference(in.data(), int32_t(in.size()), out.data(), out.size(), &n) != KOV_OK) exit(1);
    out.resize(n);
    return n;
}

void kov_unpack(const Bytes &in, size_t n, Bytes &out) {
    size_t made = 0;
    if (kov_decompress(in.data(), n, out.data(), out.size(), &made, nullptr, nullptr) != KOV_OK) {
        fprintf(stderr, "kov: decode failed\n");
        exit(1);
    }
}

std::vector<Codec> codecs() {
    std::vector<Codec> v;
    v.push_back({"kov", kov_pack<0>, kov_unpack});
    v.push_back({"kov -b", kov_pack<1>, kov_unpack});
#if KOV_PEERS
    for (int level : {1, 6}) {
        v.push_back({level == 1 ? "zlib-1" : "zlib-6",
                     [level](const Bytes &in, Bytes &out) {
                         uLongf n = compressBound(uLong(in.size()));
                         out.resize(n);
                         compress2(out.data(), &n, in.data(), uLong(in.size()), level);
                         return size_t(n);
                     },
                     [](const Bytes &in, size_t n, Bytes &out) {
                         uLongf len = uLongf(out.size());
                         uncompress(out.data(), &len, in.data(), uLong(n));
                     }});
    }
    v.push_back({"lz4",
                 [](const Bytes &in, Bytes &out) {
                     out.resize(size_t(LZ4_compressBound(int(in.size()))));
                     return size_t(LZ4_compress_default(reinterpret_cast<const char *>(in.data()),
                                                        reinterpret_cast<char *>(out.data()), int(in.size()),
                                                        int(out.size())));
                 },
                 [](const Bytes &in, size_t n, Bytes &out) {
                     LZ4_decompress_safe(reinterpret_cast<const char *>(in.data()), reinterpret_cast<char *>(out.data()),
                                         int(n), int(out.size()));
                 }});
    v.push_back({"lz4hc-9",
                 [](const Bytes &in, Bytes &out) {
                     out.resize(size_t(LZ4_compressBound(int(in.size()))));
                     return size_t(LZ4_compress_HC(reinterpret_cast<const char *>(in.data()),
                                                   reinterpret_cast<char *>(out.data()), int(in.size()),
                                                   int(out.size()), 9));
                 },
                 [](const Bytes &in, size_t n, Bytes &out) {
                     LZ4_decompress_safe(reinterpret_cast<const char *>(in.data()), reinterpret_cast<char *>(out.data()),
                                         int(n), int(out.size()));
                 }});
    v.push_back({"zstd-1",
                 [](const Bytes &in, Bytes &out) {
                     out.resize(ZSTD_compressBound(in.size()));
                     return ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 1);
                 },
                 [](const Bytes &in, size_t n, Bytes &out) {
                     ZSTD_decompress(out.data(), out.size(), in.data(), n);
                 }});
#endif
    v.push_back({"memcpy",
                 [](const Bytes &in, Bytes &out) {
                     out.resize(in.size());
                     if (!in.empty()) memcpy(out.data(), in.data(), in.size());
                     return in.size();
                 },
                 [](const Bytes &in, size_t n, Bytes &out) {
                     if (n) memcpy(out.data(), in.data(), n);
                 }});
    return v;
}

// One sample in MB/s. `fn` is repeated until it has taken at least 20 ms, so
// small files are timed as well as large ones.
double sample_mbps(size_t bytes, const std::function<void()> &fn) {
    int reps = 0;
    auto t0 = Clock::now();
    std::chrono::duration<double> dt{};
    do {
        fn();
        ++reps;
        dt = Clock::now() - t0;
    } while (dt.count() < 0.02);
    return double(bytes) * reps / dt.count() / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Bytes read_file(const std::string &path) {
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

// The files of `dir` by name. Where the folder was not named (`given`) and is
// missing: the generated test set, with a note.
std::vector<datagen::File> corpus_files(const std::string &dir, bool given) {
    std::vector<datagen::File> files;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n[0] != '.' && n != "README.md") files.push_back({n, read_file(dir + "/" + n)});
        }
        closedir(d);
    } else if (!given) {
        fprintf(stderr, "kov_bench: no corpus at %s: measuring the generated test set (--corpus DIR for a folder)\n",
                dir.c_str());
        files = datagen::set();
    }
    std::sort(files.begin(), files.end(), [](const datagen::File &a, const datagen::File &b) { return a.name < b.name; });
    return files;
}

bool is_text(const std::string &name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0; }

// The large inputs, each made only when it is measured: its name and how.
std::vector<std::pair<std::string, std::function<Bytes()>>> large_inputs(const Bytes &corpus) {
    auto repeated = [](const Bytes &unit, size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = unit[i % unit.size()];
        return b;
    };
    auto noise = [](size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        Bytes b(n);
        for (auto &x : b) x = uint8_t(rng());
        return b;
    };
    constexpr size_t kSize = size_t(64) << 20;
    std::vector<std::pair<std::string, std::function<Bytes()>>> v;
    for (size_t mib : {16, 64, 256})
        v.push_back({"corpus " + std::to_string(mib) + " MiB", [=, &corpus] { return repeated(corpus, mib << 20); }});
    for (size_t period : {2, 3, 15, 16, 100, 1000, 2047, 2048})
        v.push_back({"period " + std::to_string(period), [=] { return repeated(noise(period, unsigned(period)), kSize); }});
    v.push_back({"runs 100-5000", [=] {
                     std::mt19937 rng(1);
                     Bytes b;
                     while (b.size() < kSize) b.insert(b.end(), 100 + rng() % 4900, uint8_t(rng()));
                     b.resize(kSize);
                     return b;
                 }});
    v.push_back({"zeros", [=] { return Bytes(kSize, 0); }});
    v.push_back({"random", [=] { return noise(kSize, 1); }});
    return v;
}

#if KOV_PEERS
// zstd -1 with `workers` threads of its own (0: on the calling thread).
size_t zstd_pack(const Bytes &in, Bytes &out, int workers) {
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
    if (workers) ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, workers);
    out.resize(std::max(out.size(), ZSTD_compressBound(in.size())));
    const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), in.data(), in.size());
    ZSTD_freeCCtx(cctx);
    return n;
}

bool zstd_has_workers() {
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    const bool ok = !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, 2));
    ZSTD_freeCCtx(cctx);
    return ok;
}
#endif

struct LargeCodec {
    std::string name;
    unsigned threads;
    bool parallel_kov;  // kov's parallel encoder: its container must be the single-threaded one's
    Codec codec;
};

// kov's single-threaded encoder first: the others are measured against it.
// Then its parallel encoder at each thread count, then the peers.
std::vector<LargeCodec> large_codecs(unsigned all) {
    // The container's first n bytes of out. out keeps its size from call to
    // call, so no zeroing of a grown buffer is timed.
    auto kov_with = [](unsigned threads) {
        return [threads](const Bytes &in, Bytes &out) {
            out.resize(std::max(out.size(), size_t(kovlib::format::container_bound(in.size()))));
            size_t n = 0;
            const int32_t len = int32_t(in.size());
            const kov_result r =
                threads == 0 ? kovlib::greedy::encode(in.data(), len, out.data(), out.size(), &n)
                             : kovlib::parallel::encode(in.data(), len, out.data(), out.size(), &n, threads,
                                                        kovlib::parallel::chunk_size(in.size(), threads));
            if (r != KOV_OK) exit(1);
            return n;
        };
    };
    std::vector<LargeCodec> v;
    v.push_back({"kov", 1, false, {"kov", kov_with(0), kov_unpack}});
    std::vector<unsigned> counts = {1, 2, 4, 8};
    if (all > 8) counts.push_back(all);
    for (unsigned t : counts) v.push_back({"kov parallel " + std::to_string(t), t, true, {"", kov_with(t), kov_unpack}});
    // What kov_compress() does on every CPU: the parallel encoder where it pays.
    v.push_back({"kov library " + std::to_string(all), all, true,
                 {"", [](const Bytes &in, Bytes &out) {
                      out.resize(std::max(out.size(), kov_compress_bound(in.size())));
                      const kov_compress_options options = {0, 0, nullptr, nullptr};
                      size_t n = 0;
                      if (kov_compress(in.data(), in.size(), out.data(), out.size(), &n, &options) != KOV_OK) exit(1);
                      return n;
                  },
                  kov_unpack}});
#if KOV_PEERS
    auto zstd_unpack = [](const Bytes &in, size_t n, Bytes &out) { ZSTD_decompress(out.data(), out.size(), in.data(), n); };
    v.push_back({"zstd-1", 1, false, {"", [](const Bytes &in, Bytes &out) { return zstd_pack(in, out, 0); }, zstd_unpack}});
    if (zstd_has_workers())
        v.push_back({"zstd-1 " + std::to_string(all) + " workers", all, false,
                     {"", [all](const Bytes &in, Bytes &out) { return zstd_pack(in, out, int(all)); }, zstd_unpack}});
    for (const Codec &c : codecs())
        if (strcmp(c.name, "lz4") == 0) v.push_back({"lz4", 1, false, c});
#endif
    return v;
}

// One timed call in MB/s (the inputs are large enough for one), after an
// untimed one. Whichever codec came before leaves the caches and the memory
// map in a state that would otherwise fall on this one alone.
double once_mbps(size_t bytes, const std::function<void()> &fn) {
    fn();
    const auto t0 = Clock::now();
    fn();
    return double(bytes) / std::chrono::duration<double>(Clock::now() - t0).count() / 1e6;
}

// The one-shot decoder by the loop named, on a container in memory.
void kov_unpack_by(kovlib::decoder::Path path, const Bytes &in, Bytes &out) {
    const KOVHD h = kovlib::format::read_header(in.data());
    const uint8_t *flags = in.data() + kovlib::format::kHeaderSize;
    if (kovlib::decoder::decode_all(h, flags, flags + kovlib::format::flag_bytes(h.flag_bits), out.data(), {}, path) != KOV_OK) {
        fprintf(stderr, "kov: decode failed\n");
        exit(1);
    }
}

// The streaming decoder, given the container in pieces of 64 KiB, as a reader
// of a pipe would. Each piece of output is copied to `out` unless `out` is
// empty. It is empty when timed: a writer hands the pieces to write().
void kov_unpack_streaming(const Bytes &in, size_t n, Bytes &out) {
    kov_decoder *d = kov_decoder_create(nullptr, nullptr);
    size_t pos = 0, made_all = 0;
    while (!kov_decoder_finished(d)) {
        const size_t piece = std::min<size_t>(n - pos, 65536);
        size_t used = 0, made = 0;
        const void *o = nullptr;
        if (!d || kov_decoder_decode(d, pos, in.data() + pos, piece, &used, &o, &made) != KOV_OK ||
            (!out.empty() && made_all + made > out.size())) {
            fprintf(stderr, "kov: streaming decode failed\n");
            exit(1);
        }
        if (made && !out.empty()) memcpy(out.data() + made_all, o, made);
        made_all += made;
        pos += used;
    }
    kov_decoder_free(d);
}

// kov's decoders on one large input, beside lz4's and zstd's. Each figure is
// the median of `runs` cold calls; the decoders take turns.
void decoder_table(const std::string &name, const Bytes &bytes, const Bytes &container, size_t size, int runs,
                   FILE *csv) {
    struct Decoder {
        std::string name;
        Bytes packed;
        std::function<void(const Bytes &, size_t, Bytes &)> decode;
    };
    const Bytes kov_packed(container.begin(), container.begin() + ptrdiff_t(size));
    auto by = [](kovlib::decoder::Path path) {
        return [path](const Bytes &in, size_t, Bytes &out) { kov_unpack_by(path, in, out); };
    };
    std::vector<Decoder> ds;
    ds.push_back({"kov", kov_packed, kov_unpack});
    for (kovlib::decoder::Path p : kovlib::decoder::kEveryPath)
        if (kovlib::decoder::have_path(p))
            ds.push_back({std::string("kov ") + kovlib::decoder::path_name(p) + " path", kov_packed, by(p)});
    ds.push_back({"kov streaming", kov_packed, kov_unpack_streaming});
    for (const Codec &c : codecs())
        if (strcmp(c.name, "lz4") == 0 || strcmp(c.name, "zstd-1") == 0) {
            Decoder p{c.name, {}, c.decompress};
            p.packed.resize(c.compress(bytes, p.packed));
            ds.push_back(p);
        }
    Bytes back(bytes.size()), none;
    std::vector<std::vector<double>> d(ds.size());
    for (size_t k = 0; k < ds.size(); ++k) {
        ds[k].decode(ds[k].packed, ds[k].packed.size(), back);
        if (back != bytes) {
            fprintf(stderr, "%s on %s: round trip failed\n", ds[k].name.c_str(), name.c_str());
            exit(1);
        }
    }
    for (int r = 0; r < runs; ++r)
        for (size_t j = 0; j < ds.size(); ++j) {
            const size_t k = (j + size_t(r)) % ds.size();
            Bytes &out = ds[k].name == "kov streaming" ? none : back;
            d[k].push_back(once_mbps(bytes.size(), [&] { ds[k].decode(ds[k].packed, ds[k].packed.size(), out); }));
        }
    printf("%-16s %-22s %9s %10s\n", "", "decoder", "d MB/s", "/ portable");
    const double base = median(d[2]);
    for (size_t k = 0; k < ds.size(); ++k) {
        printf("%-16s %-22s %9.1f %9.2fx\n", "", ds[k].name.c_str(), median(d[k]), median(d[k]) / base);
        if (csv)
            fprintf(csv, "%s,%zu,%s decoder,1,%zu,,,%.1f,\n", name.c_str(), bytes.size(), ds[k].name.c_str(),
                    ds[k].packed.size(), median(d[k]));
    }
}

int large_bench(const std::vector<datagen::File> &files, const std::string &only, int runs,
                const std::string &csv_path) {
    const unsigned all = kovlib::threads::usable_cpus();
    FILE *csv = nullptr;
    if (!csv_path.empty() && !(csv = fopen(csv_path.c_str(), "w"))) {
        fprintf(stderr, "kov_bench: cannot write %s\n", csv_path.c_str());
        return 1;
    }
    if (csv) fprintf(csv, "input,bytes,codec,threads,packed,ratio,pack_mbs,unpack_mbs,pack_vs_kov\n");
    printf("large inputs, %u CPUs usable, medians of %d runs, the codecs taking turns\n", all, runs);
    const char *kov_cpu = getenv("KOV_CPU");
    printf("the library's decoder path: %s (KOV_CPU%s%s)\n", kovlib::decoder::path_name(kovlib::decoder::chosen_path()),
           kov_cpu ? "=" : " unset", kov_cpu ? kov_cpu : "");
    printf("%-16s %-22s %7s %9s %9s %8s\n", "input", "codec", "ratio", "c MB/s", "d MB/s", "c / kov");
    const std::vector<LargeCodec> cs = large_codecs(all);
    int below = 0;
    Bytes corpus;
    for (const datagen::File &f : files) corpus.insert(corpus.end(), f.bytes.begin(), f.bytes.end());
    for (const auto &[name, make] : large_inputs(corpus)) {
        if (!only.empty() && name != only) continue;
        const Bytes bytes = make();
        const size_t n = bytes.size();
        std::vector<Bytes> packed(cs.size());
        std::vector<size_t> sizes(cs.size());
        Bytes back(n), scratch;
        for (size_t k = 0; k < cs.size(); ++k) {
            sizes[k] = cs[k].codec.compress(bytes, packed[k]);
            cs[k].codec.decompress(packed[k], sizes[k], back);
            const bool same = sizes[k] == sizes[0] && memcmp(packed[k].data(), packed[0].data(), sizes[k]) == 0;
            if (back != bytes || (cs[k].parallel_kov && !same)) {
                fprintf(stderr, "%s on %s: %s\n", cs[k].name.c_str(), name.c_str(),
                        back != bytes ? "round trip failed" : "container differs from the single-threaded one");
                return 1;
            }
        }
        std::vector<std::vector<double>> c(cs.size()), d(cs.size());
        // Each run starts one codec later. So whatever state the many-threaded
        // codecs leave the machine in falls on each codec in turn.
        for (int r = 0; r < runs; ++r)
            for (size_t j = 0; j < cs.size(); ++j) {
                const size_t k = (j + size_t(r)) % cs.size();
                c[k].push_back(once_mbps(n, [&] { cs[k].codec.compress(bytes, scratch); }));
                d[k].push_back(once_mbps(n, [&] { cs[k].codec.decompress(packed[k], sizes[k], back); }));
            }
        const double serial = median(c[0]);
        for (size_t k = 0; k < cs.size(); ++k) {
            const double mc = median(c[k]), md = median(d[k]), vs = mc / serial;
            const double ratio = double(sizes[k]) / double(n);
            const bool slow = cs[k].parallel_kov && vs < 0.9;
            below += slow;
            printf("%-16s %-22s %7.3f %9.1f %9.1f %7.2fx%s\n", k ? "" : name.c_str(), cs[k].name.c_str(), ratio, mc,
                   md, vs, slow ? " <" : "");
            if (csv)
                fprintf(csv, "%s,%zu,%s,%u,%zu,%.4f,%.1f,%.1f,%.3f\n", name.c_str(), n, cs[k].name.c_str(),
                        cs[k].threads, sizes[k], ratio, mc, md, vs);
        }
        decoder_table(name, bytes, packed[0], sizes[0], runs, csv);
        fflush(stdout);
    }
    printf("\nparallel encoder below 0.9x the single-threaded one ('<'): %d\n", below);
    if (csv) fclose(csv);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir = KOV_CORPUS_DIR, only;
    int runs = 5;
    bool reference = false, large = false, given = false;
    std::string csv;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--corpus" && i + 1 < argc) {
            dir = argv[++i];
            given = true;
        }
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--reference") reference = true;
        else if (a == "--large") large = true;
        else if (a == "--csv" && i + 1 < argc) csv = argv[++i];
        else {
            fprintf(stderr, "usage: kov_bench [--corpus DIR] [--runs N] [--only NAME] [--reference]\n"
                            "       kov_bench --large [--corpus DIR] [--runs N] [--only INPUT] [--csv FILE]\n");
            return 2;
        }
    }

    std::vector<datagen::File> files = corpus_files(dir, given);
    if (!large && !only.empty())
        files.erase(std::remove_if(files.begin(), files.end(), [&](const datagen::File &f) { return f.name != only; }),
                    files.end());
    if (files.empty()) {
        fprintf(stderr, "kov_bench: no files%s in %s\n", only.empty() ? "" : (" named " + only).c_str(), dir.c_str());
        return 1;
    }
    if (large) return large_bench(files, only, runs, csv);

    std::vector<Codec> cs = codecs();
    const size_t nc = cs.size();
    std::vector<uint64_t> total_out(nc, 0);
    std::vector<std::vector<double>> comp(nc), dec(nc);
    uint64_t total_in = 0;
    printf("%-20s %9s %-8s %9s %7s %9s %9s\n", "file", "bytes", "codec", "packed", "ratio", "c MB/s",
            "d MB/s");
    // Each file's containers, kept for the decoding rounds below.
    std::vector<std::vector<Bytes>> packed_by_file;
    std::vector<std::vector<size_t>> sizes_by_file;
    for (const datagen::File &f : files) {
        const std::string &name = f.name;
        const Bytes &in = f.bytes;
        total_in += in.size();
        std::vector<Bytes> packed(nc);
        std::vector<size_t> sizes(nc);
        Bytes back(in.size()), scratch;
        for (size_t k = 0; k < nc; ++k) {
            sizes[k] = cs[k].compress(in, packed[k]);
            cs[k].decompress(packed[k], sizes[k], back);
            if (back != in) {
                fprintf(stderr, "%s: round trip failed on %s\n", cs[k].name, name.c_str());
                return 1;
            }
            total_out[k] += sizes[k];
        }
        // Round robin: each run times every codec once. So a change in the
        // machine's load falls on all of them alike.
        std::vector<std::vector<double>> c(nc);
        for (int r = 0; r < runs; ++r)
            for (size_t k = 0; k < nc; ++k) c[k].push_back(sample_mbps(in.size(), [&] { cs[k].compress(in, scratch); }));
        for (size_t k = 0; k < nc; ++k) comp[k].push_back(median(c[k]));
        packed_by_file.push_back(std::move(packed));
        sizes_by_file.push_back(std::move(sizes));
    }

    // Decoding in rotation. Each round decodes every file once, codec after
    // codec, each call timed alone. Between two calls on one file, every
    // other file has been decoded.
    std::vector<std::vector<std::vector<double>>> d(nc, std::vector<std::vector<double>>(files.size()));
    size_t most = 0;
    for (const datagen::File &f : files) most = std::max(most, f.bytes.size());
    Bytes back(most);
    for (int r = 0; r < 8 * runs; ++r)
        for (size_t j = 0; j < nc; ++j) {
            const size_t k = (j + size_t(r)) % nc;
            for (size_t f = 0; f < files.size(); ++f) {
                const auto t0 = Clock::now();
                cs[k].decompress(packed_by_file[f][k], sizes_by_file[f][k], back);
                const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
                d[k][f].push_back(double(files[f].bytes.size()) / dt / 1e6);
            }
        }
    for (size_t f = 0; f < files.size(); ++f)
        for (size_t k = 0; k < nc; ++k) {
            dec[k].push_back(median(d[k][f]));
            const size_t n = files[f].bytes.size(), packed_size = sizes_by_file[f][k];
            printf("%-20s %9zu %-8s %9zu %7.3f %9.1f %9.1f\n", k ? "" : files[f].name.c_str(), n, cs[k].name,
                   packed_size, double(packed_size) / double(n), comp[k][f], dec[k][f]);
        }
    fflush(stdout);

    printf("\nwhole corpus, %llu bytes in %zu files (speeds: medians over the files)\n",
            (unsigned long long)total_in, files.size());
    printf("%-8s %10s %7s %9s %9s\n", "codec", "packed", "ratio", "c MB/s", "d MB/s");
    for (size_t k = 0; k < nc; ++k)
        printf("%-8s %10llu %7.3f %9.1f %9.1f\n", cs[k].name, (unsigned long long)total_out[k],
                double(total_out[k]) / double(total_in), median(comp[k]), median(dec[k]));

    // kov against each peer, file by file. A "faster on every file" target is
    // judged by the smallest ratio.
    printf("\nkov / peer, lowest over the files (and median)\n");
    printf("%-8s %18s %18s\n", "peer", "compression", "extraction");
    for (size_t k = 1; k < nc; ++k) {
        std::vector<double> rc, rd;
        for (size_t f = 0; f < files.size(); ++f) {
            rc.push_back(comp[0][f] / comp[k][f]);
            rd.push_back(dec[0][f] / dec[k][f]);
        }
        printf("%-8s %8.2fx (%5.2fx) %8.2fx (%5.2fx)\n", cs[k].name,
                *std::min_element(rc.begin(), rc.end()), median(rc), *std::min_element(rd.begin(), rd.end()),
                median(rd));
    }

#if KOV_PEERS
    // The speed targets, file by file. A '<' marks a figure below its target.
    // - Compression: at least 3x zlib-6 and 2x lz4 HC 9.
    // - Extraction: at least zstd-1, and 5x zlib (the faster of its two
    //   levels).
    auto at = [&](const char *codec) {
        size_t k = 0;
        while (strcmp(cs[k].name, codec) != 0) ++k;
        return k;
    };
    const size_t z1 = at("zlib-1"), z6 = at("zlib-6"), hc = at("lz4hc-9"), zs = at("zstd-1");
    printf("\ntargets per file: kov c / zlib-6 >= 3, c / lz4hc-9 >= 2, d / zstd-1 >= 1, d / zlib >= 5\n");
    printf("%-20s %10s %10s %10s %10s\n", "file", "c/zlib-6", "c/lz4hc-9", "d/zstd-1", "d/zlib");
    const double goal[4] = {3, 2, 1, 5};
    int met[4] = {0, 0, 0, 0};
    for (size_t f = 0; f < files.size(); ++f) {
        const double r[4] = {comp[0][f] / comp[z6][f], comp[0][f] / comp[hc][f], dec[0][f] / dec[zs][f],
                             dec[0][f] / std::max(dec[z1][f], dec[z6][f])};
        printf("%-20s", files[f].name.c_str());
        for (int t = 0; t < 4; ++t) {
            met[t] += r[t] >= goal[t];
            printf(" %9.2f%c", r[t], r[t] >= goal[t] ? ' ' : '<');
        }
        printf("\n");
    }
    printf("%-20s", "met on files");
    for (int t = 0; t < 4; ++t) printf(" %7d/%-2zu", met[t], files.size());
    printf("\n");
#endif

    if (reference) {
        // The definition's encoder on every file. Its containers must be the
        // fast encoder's, byte for byte. On the text files: how much faster.
        printf("\nexhaustive encoder (one run each) against the hash-chain encoder:\n");
        std::vector<double> speedups;
        bool all_same = true;
        for (const datagen::File &f : files) {
            const std::string &name = f.name;
            const Bytes &in = f.bytes;
            Bytes slow_out, fast_out;
            auto t0 = Clock::now();
            kov_pack_reference(in, slow_out);
            std::chrono::duration<double> dt = Clock::now() - t0;
            std::vector<double> samples;
            for (int r = 0; r < runs; ++r) samples.push_back(sample_mbps(in.size(), [&] { kov_pack<0>(in, fast_out); }));
            const double fast = median(samples);
            const double slow = double(in.size()) / dt.count() / 1e6;
            const bool same = slow_out == fast_out;
            all_same = all_same && same;
            if (is_text(name)) speedups.push_back(fast / slow);
            printf("%-20s exhaustive %7.3f MB/s, hash chains %7.1f MB/s: %6.0fx, containers %s\n",
                    name.c_str(), slow, fast, fast / slow, same ? "identical" : "DIFFER");
        }
        printf("median speed-up on the text files %.0fx; containers %s\n", median(speedups),
                all_same ? "identical on every file" : "DIFFER");
        if (!all_same) return 1;
    }
    return 0;
}
