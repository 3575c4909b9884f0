// Index data path benchmark: a stream of documents cut from real source text
// (the C and C++ headers under /usr/include, or PINDLE_BENCH_SOURCE) goes
// through add_postings with spilling, then finalize_postings and
// write_disk_index write the index files to disk.
//
// Reported per run: documents per second while adding postings, MB/s of
// postings.bin and of all bytes written while writing the index, the peak
// heap held by the postings (measured by counting every allocation) against
// the configured memory limit, and the number of segments.
//
// Environment: PINDLE_BENCH_SOURCE (directory of text files),
// PINDLE_BENCH_MB (MB of source text to read, default 160),
// PINDLE_BENCH_DIR (scratch directory on the disk to measure, default /tmp).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crc32c.h"
#include "disk_index.h"
#include "ngrams.h"
#include "postings_batch.h"
#include "postings_merge.h"
#include "spill_segment.h"

// ---- heap accounting: live and peak bytes of every allocation ----

namespace {
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
    if (!p) return;
    std::int64_t now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                       static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {}
}
void note_free(void* p) {
    if (p) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}
void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
// The postings map's lists come from pool resources, whose default upstream
// allocates with the aligned forms; they are counted too.
void* counted_aligned_alloc(std::size_t n, std::align_val_t align) {
    const std::size_t a = std::max(static_cast<std::size_t>(align), sizeof(void*));
    void* p = std::aligned_alloc(a, (std::max<std::size_t>(n, 1) + a - 1) / a * a);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, a); }
void operator delete(void* p, std::align_val_t) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    note_free(p);
    std::free(p);
}
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    note_free(p);
    std::free(p);
}

namespace {

using namespace pindle;
namespace fs = std::filesystem;

// Every document's sorted, distinct hashes, stored back to back.
struct Corpus {
    std::vector<std::uint32_t> hashes;
    std::vector<std::size_t> starts;  // one more than documents
    std::vector<std::string> paths;
    std::uint64_t text_bytes = 0;

    std::size_t documents() const { return paths.size(); }
    std::span<const std::uint32_t> doc(std::size_t i) const {
        return {hashes.data() + starts[i], starts[i + 1] - starts[i]};
    }
};

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus out;
        out.starts.push_back(0);
        const char* src = std::getenv("PINDLE_BENCH_SOURCE");
        const std::string root = src && *src ? src : "/usr/include";
        const std::uint64_t budget = env_u64("PINDLE_BENCH_MB", 160) << 20;
        auto extractor = make_sparse_freq_extractor();
        std::vector<std::string> files;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (it->is_regular_file(ec) && it->file_size(ec) <= 2 * 1024 * 1024) files.push_back(it->path().string());
        }
        std::sort(files.begin(), files.end());
        std::vector<std::uint32_t> line_hashes;
        for (const std::string& file : files) {
            if (out.text_bytes >= budget) break;
            std::ifstream in(file, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            const std::string text = ss.str();
            line_hashes.clear();
            std::size_t begin = 0;
            while (begin < text.size()) {
                std::size_t end = text.find('\n', begin);
                if (end == std::string::npos) end = text.size();
                std::string_view line(text.data() + begin, end - begin);
                std::size_t before = line_hashes.size();
                extractor->extract_sparse_ngrams(line, line_hashes);
                if (line_hashes.size() == before) {
                    // Without extractor output, fall back to the line's trigrams.
                    for (std::size_t i = 0; i + 3 <= line.size(); ++i) line_hashes.push_back(crc32c(line.substr(i, 3)));
                }
                begin = end + 1;
            }
            if (line_hashes.empty()) continue;
            std::sort(line_hashes.begin(), line_hashes.end());
            line_hashes.erase(std::unique(line_hashes.begin(), line_hashes.end()), line_hashes.end());
            out.hashes.insert(out.hashes.end(), line_hashes.begin(), line_hashes.end());
            out.starts.push_back(out.hashes.size());
            out.paths.push_back(file.substr(root.size() + 1));
            out.text_bytes += text.size();
        }
        out.hashes.shrink_to_fit();
        return out;
    }();
    return c;
}

// User and system CPU seconds of the calling thread so far.
std::pair<double, double> thread_cpu() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {sec(r.ru_utime), sec(r.ru_stime)};
}

std::uint64_t dir_bytes(const std::string& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file(ec)) total += e.file_size(ec);
    return total;
}

// Args: memory limit in MiB, worker threads.
void BM_IndexDataPath(benchmark::State& state) {
    const Corpus& docs = corpus();
    const std::uint64_t limit = static_cast<std::uint64_t>(state.range(0)) << 20;
    const unsigned threads = static_cast<unsigned>(state.range(1));
    const std::string base = std::getenv("PINDLE_BENCH_DIR") ? std::getenv("PINDLE_BENCH_DIR") : "/tmp";
    static const std::array<std::uint8_t, 20> commit = {0xab, 1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                        10,   11, 12, 13, 14, 15, 16, 17, 18, 19};

    double add_seconds = 0, finalize_seconds = 0, write_seconds = 0, write_user = 0, write_sys = 0;
    std::uint64_t postings_bytes = 0, index_bytes = 0, segment_bytes = 0, segments = 0;
    std::int64_t peak_add = 0, peak_write = 0;
    for (auto _ : state) {
        const std::string scratch = fs::path(base) / ("pindle-bench-" + std::to_string(::getpid()));
        fs::remove_all(scratch);
        fs::create_directories(scratch + "/spill");
        // The bench may go below the program's smallest limit.
        auto config =
            std::make_unique<IndexBuildConfig>(make_sparse_freq_extractor(), limit, TempDir(scratch + "/spill"));
        DocumentList paths(docs.paths);

        const std::int64_t baseline = g_live.load();
        g_peak.store(baseline);
        auto t0 = std::chrono::steady_clock::now();
        std::atomic<std::size_t> next{0};
        // Each worker gathers its documents' postings in a batch and hands it
        // over when full, as the index workers do.
        auto worker = [&] {
            PostingsBatch batch;
            for (std::size_t i; (i = next.fetch_add(1)) < docs.documents();) {
                batch.add(static_cast<DocumentId>(i), docs.doc(i));
                if (batch.size() >= kBatchPostings && !add_postings(*config, batch))
                    state.SkipWithError("add_postings failed");
            }
            if (!add_postings(*config, batch)) state.SkipWithError("add_postings failed");
        };
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
        worker();
        for (auto& t : pool) t.join();
        auto t1 = std::chrono::steady_clock::now();
        peak_add = g_peak.load() - baseline;
        segments = config->next_segment.load();
        segment_bytes = dir_bytes(scratch + "/spill");

        g_peak.store(g_live.load());
        const std::int64_t write_base = g_live.load();
        auto merge = finalize_postings(std::move(*config));
        config.reset();
        auto t1b = std::chrono::steady_clock::now();
        const auto cpu0 = thread_cpu();
        if (!merge) {
            state.SkipWithError("finalize_postings failed");
            break;
        }
        auto index = write_disk_index(scratch + "/cache", commit, 1, std::move(paths), std::move(*merge),
                                      "github-sparse-freq", {});
        auto t2 = std::chrono::steady_clock::now();
        const auto cpu1 = thread_cpu();
        write_user += cpu1.first - cpu0.first;
        write_sys += cpu1.second - cpu0.second;
        peak_write = g_peak.load() - write_base;
        if (!index) {
            state.SkipWithError(index.error().message().c_str());
            break;
        }
        postings_bytes = fs::file_size(index->index_dir + "/postings.bin");
        index_bytes = fs::file_size(index->index_dir + "/index.bin");
        add_seconds += std::chrono::duration<double>(t1 - t0).count();
        finalize_seconds += std::chrono::duration<double>(t1b - t1).count();
        write_seconds += std::chrono::duration<double>(t2 - t1b).count();
        fs::remove_all(scratch);
    }
    const double runs = static_cast<double>(state.iterations());
    const double mb = 1024.0 * 1024.0;
    state.counters["docs"] = static_cast<double>(docs.documents());
    state.counters["hashes_MB"] = static_cast<double>(docs.hashes.size() * 4) / mb;
    state.counters["docs_per_s"] = static_cast<double>(docs.documents()) * runs / add_seconds;
    state.counters["add_postings_MB_per_s"] = static_cast<double>(docs.hashes.size() * 4) * runs / add_seconds / mb;
    state.counters["limit_MB"] = static_cast<double>(limit) / mb;
    state.counters["peak_postings_MB"] = static_cast<double>(peak_add) / mb;
    state.counters["peak_write_MB"] = static_cast<double>(peak_write) / mb;
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["segments_MB"] = static_cast<double>(segment_bytes) / mb;
    state.counters["postings_bin_MB"] = static_cast<double>(postings_bytes) / mb;
    state.counters["index_bin_MB"] = static_cast<double>(index_bytes) / mb;
    state.counters["add_s"] = add_seconds / runs;
    state.counters["finalize_s"] = finalize_seconds / runs;
    state.counters["write_s"] = write_seconds / runs;
    // CPU time of the writing thread in write_disk_index, user and system.
    state.counters["write_user_s"] = write_user / runs;
    state.counters["write_sys_s"] = write_sys / runs;
    // Output speed of write_disk_index (merge, encoding and writing).
    state.counters["postings_bin_MB_per_s"] = static_cast<double>(postings_bytes) * runs / write_seconds / mb;
    state.counters["index_files_MB_per_s"] =
        static_cast<double>(postings_bytes + index_bytes) * runs / write_seconds / mb;
    // Everything written (segments and index files) over the whole run.
    state.counters["written_MB_per_s"] = static_cast<double>(postings_bytes + index_bytes + segment_bytes) * runs /
                                         (add_seconds + finalize_seconds + write_seconds) / mb;
}

BENCHMARK(BM_IndexDataPath)
    ->ArgNames({"limit_MiB", "threads"})
    ->Args({64, 1})
    ->Args({16, 1})
    ->Args({4096, 1})
    ->Args({64, 4})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
