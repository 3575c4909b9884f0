// Throughput of the file-type filter's name match (all built-in types
// selected) over real paths: every path under /usr (or the directory named by
// VELMORA_BENCH_ROOT), on one thread. Reports names per second.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "filter.h"
#include "ignore/src/types.h"

namespace {

// The walk happens once, on the first call, and both benchmarks then read the same list. Each
// calls this before its timing loop, so reading the directory tree is not part of the measured
// time.
const std::vector<std::string>& sample_paths() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> out;
        const char* root_env = std::getenv("VELMORA_BENCH_ROOT");
        const std::filesystem::path root = root_env != nullptr ? root_env : "/usr";
        std::error_code ec;
        auto it = std::filesystem::recursive_directory_iterator(
            root, std::filesystem::directory_options::skip_permission_denied, ec);
        // The first error that increment reports ends the walk, and the paths gathered up to then
        // are kept.
        for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // The path below the root, as the index builder would see it.
            const std::string full = it->path().string();
            // Drops the root and the separator after it: with root "/usr", "/usr/bin/ls" loses 5
            // characters and becomes "bin/ls". The min keeps the offset within the string, since
            // substr throws when it starts past the end.
            const std::size_t skip = std::min(full.size(), root.string().size() + 1);
            out.push_back(full.substr(skip));
        }
        return out;
    }();
    return paths;
}

// The builder needs this order: the default types must be added before they can be selected, and
// the matcher is built from that selection. A failed build aborts, as there would be nothing to
// measure.
const ignore::TypeMatcher& full_matcher() {
    static const ignore::TypeMatcher matcher = [] {
        ignore::TypeMatcherBuilder builder;
        ignore::add_default_types(builder);
        ignore::select_all_types(builder);
        auto built = ignore::build_type_matcher(builder);
        if (!built) std::abort();
        return std::move(*built);
    }();
    return matcher;
}

void BM_MatchPath(benchmark::State& state) {
    const auto& paths = sample_paths();
    const auto& matcher = full_matcher();
    std::size_t selected = 0;
    for (auto _ : state) {
        // The comparison adds 1 for a selected path and 0 otherwise. The sum goes to DoNotOptimize
        // below, so the compiler cannot drop the calls as unused.
        for (const auto& p : paths) selected += ignore::match_path(matcher, p) == ignore::TypeMatch::Select;
    }
    benchmark::DoNotOptimize(selected);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * paths.size()));
    state.counters["paths"] = static_cast<double>(paths.size());
}
BENCHMARK(BM_MatchPath)->Unit(benchmark::kMillisecond);

void BM_FileTypeFilterAccepts(benchmark::State& state) {
    const auto& paths = sample_paths();
    // Being static, the filter is built once even when the library calls this function several
    // times while it settles on an iteration count.
    static const pindle::FileTypeFilter filter = pindle::create_file_type_filter();
    std::size_t accepted = 0;
    for (auto _ : state) {
        for (const auto& p : paths) accepted += filter.accepts(p);
    }
    benchmark::DoNotOptimize(accepted);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_FileTypeFilterAccepts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
