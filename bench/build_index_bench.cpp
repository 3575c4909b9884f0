// Runs one index build of HEAD of a worktree, the way the build command
// does, and prints one JSON line with the accepted-file count, the index
// directory, the thread count and the build's wall time. The thread count
// follows PINDLE_NUM_THREADS. Driven by bench/build_index_bench.py.
//
// usage: bench_build_index WORKTREE CACHE_DIR MEMORY_LIMIT_MB
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "index_builder.h"
#include "platform.h"

namespace {

class AcceptAll final : public pindle::PathFilter {
public:
    bool accepts(std::string_view) const override { return true; }
};

int report(const pindle::Error& error) {
    std::fprintf(stderr, "error: %s\n", error.message().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s WORKTREE CACHE_DIR MEMORY_LIMIT_MB\n", argv[0]);
        return 2;
    }
    const std::string worktree = argv[1];
    const std::string cache_dir = argv[2];
    const std::uint64_t limit_mb = std::strtoull(argv[3], nullptr, 10);

    auto commit = pindle::git::discover_head_commit(worktree);
    if (!commit) return report(commit.error());
    auto repository = pindle::git::Repository::open(worktree);
    if (!repository) return report(repository.error());
    auto pool = pindle::ThreadPool::create(pindle::default_pool_thread_count());
    if (!pool) return report(pool.error());
    if (auto made = pindle::platform::create_directories(cache_dir); !made) return report(made.error());
    const std::string spill = fmt::format("{}/pindle-spill-bench{}", cache_dir, ::getpid());
    if (auto made = pindle::platform::create_directory(spill); !made) return report(made.error());

    pindle::IndexBuildConfig config(pindle::make_sparse_freq_extractor(), limit_mb << 20, pindle::TempDir(spill));
    AcceptAll filter;
    const auto start = std::chrono::steady_clock::now();
    auto built = pindle::build_index(std::move(config), *repository, worktree, *commit, cache_dir, filter, **pool);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!built) return report(built.error());
    std::printf("{\"files\":%llu,\"index_dir\":\"%s\",\"threads\":%zu,\"seconds\":%.3f}\n",
                static_cast<unsigned long long>(built->first), built->second.index_dir.c_str(), (*pool)->size(),
                seconds);
    return 0;
}
