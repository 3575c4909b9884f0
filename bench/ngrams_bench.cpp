// Throughput of sparse n-gram extraction on real source code (this
// repository's sources and the system's C and C++ headers), cut into lines the
// way the index worker does. Reports bytes per second of one thread (per core).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "ngrams.h"

namespace {

namespace fs = std::filesystem;

// The lines are views into the strings of files, so files must not be changed once lines has been
// filled. The byte count leaves out line ends.
struct Corpus {
    std::vector<std::string> files;
    std::vector<std::string_view> lines;
    std::size_t bytes = 0;
};

// A file without an extension counts only when its directory is named "12", which takes in
// standard library headers such as c++/12/vector.
bool is_source(const fs::path& p) {
    static const std::vector<std::string> exts = {".h", ".hpp", ".cpp", ".cc", ".c", ".py", ".cmake", ".sh", ".tcc"};
    const std::string ext = p.extension().string();
    return std::find(exts.begin(), exts.end(), ext) != exts.end() ||
           (ext.empty() && p.parent_path().filename() == "12");
}

// Sorts what it finds before cutting it to the limit, so that the choice of files does not depend
// on the order in which the file system lists them.
void collect(const fs::path& root, std::vector<fs::path>& out, std::size_t limit) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    std::vector<fs::path> found;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        const std::string name = path.filename().string();
        // Skipping the entry alone would still let the iterator descend into it, so recursion has
        // to be switched off too. This leaves out hidden directories and those whose names start
        // with "build".
        if (it->is_directory(ec) && (name.starts_with(".") || name.starts_with("build"))) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ec) && is_source(path)) found.push_back(path);
    }
    std::sort(found.begin(), found.end());
    if (found.size() > limit) found.resize(limit);
    out.insert(out.end(), found.begin(), found.end());
}

// Built on first use and kept for the whole run. Returning it from the lambda leaves the views
// valid even if it is moved, since moving a vector hands over its buffer and the strings stay
// where they are.
const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus c;
        std::vector<fs::path> paths;
        const char* src = std::getenv("VELMORA_SOURCE_DIR");
        collect(src ? src : VELMORA_SOURCE_ROOT, paths, 100000);
        collect("/usr/include", paths, 3000);
        for (const auto& p : paths) {
            std::ifstream in(p, std::ios::binary | std::ios::ate);
            // The file is opened at its end, so tellg gives its size. It gives -1 if the open
            // failed, which the max turns into an empty string.
            std::string data(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
            in.seekg(0);
            in.read(data.data(), static_cast<std::streamsize>(data.size()));
            // Trims the buffer to what was really read, in case the file yielded fewer bytes than
            // its size promised.
            data.resize(static_cast<std::size_t>(in.gcount()));
            c.files.push_back(std::move(data));
        }
        // Lines are cut only after the last file is stored. A growing files vector moves its
        // strings, and a short string keeps its characters inside itself, so earlier views would
        // dangle.
        for (const auto& f : c.files) {
            std::string_view rest = f;
            while (!rest.empty()) {
                const std::size_t nl = rest.find('\n');
                std::string_view line = rest.substr(0, nl);
                // The last line may lack a newline. Without this test npos + 1 would wrap to 0,
                // and the loop would take the same text again for ever.
                rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
                if (line.ends_with('\r')) line.remove_suffix(1);
                c.lines.push_back(line);
                c.bytes += line.size();
            }
        }
        return c;
    }();
    return c;
}

// One pass over every line, collected per file into one reused list as the
// index worker does.
void BM_ExtractSparseNgrams(benchmark::State& state) {
    const Corpus& c = corpus();
    auto extractor = pindle::make_sparse_freq_extractor();
    std::vector<std::uint32_t> out;
    out.reserve(1 << 20);
    std::size_t ngrams = 0;
    for (auto _ : state) {
        // Reset for each pass, so that the final value covers one pass and can be divided by the
        // corpus size for ngrams_per_byte.
        ngrams = 0;
        for (std::string_view line : c.lines) {
            // Emptying the list past 2^19 entries keeps it below the 2^20 reserved, unless a
            // single line yields more than the gap, so the timed loop rarely has to allocate for
            // it.
            if (out.size() > (1u << 19)) {
                ngrams += out.size();
                out.clear();
            }
            extractor->extract_sparse_ngrams(line, out);
        }
        ngrams += out.size();
        out.clear();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
    state.counters["lines"] = static_cast<double>(c.lines.size());
    state.counters["corpus_MB"] = static_cast<double>(c.bytes) / 1e6;
    state.counters["ngrams_per_byte"] = static_cast<double>(ngrams) / static_cast<double>(c.bytes);
}
BENCHMARK(BM_ExtractSparseNgrams)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
