/*
 * Carries one index build from its arguments to its outcome. Paths are settled first, then the
 * thread pool, commit and repository, and leftovers are cleared from the cache directory before a
 * fresh spill directory is made in it. A failing step returns its error at once, while a notice
 * that cannot be written ends the program. The spill directory's handle stays with run_build until
 * it moves into the build configuration, so the notices have to come before that move. The names
 * given to spill directories must keep matching the name test used by the cleanup, or leftovers
 * would stay behind.
 */
#include "build_command.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "disk_index.h"
#include "file_io.h"
#include "filter.h"
#include "index_builder.h"
#include "ngrams.h"
#include "platform.h"
#include "text.h"
#include "thread_pool.h"
#include "ignore/src/utf8.h"

namespace pindlectl {
namespace {

using pindle::Result;

// Keeps a lone "/": "/a/b//" becomes "/a/b", but the root stays "/".
std::string strip_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A small, fast generator (SplitMix64) usable with the standard distributions.
class FastRng {
public:
    using result_type = std::uint64_t;
    explicit FastRng(std::uint64_t seed) : state_(seed) {}
    // The distributions scale by these two bounds, so they must cover what operator() can return,
    // which is the full 64-bit range.
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    // The state advances by a fixed odd step and so passes through every 64-bit value before it
    // repeats. The shifts and multiplications scramble only the copy z; unsigned arithmetic makes
    // the wrap-around well defined.
    result_type operator()() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    void reseed(std::uint64_t seed) { state_ = seed; }

private:
    std::uint64_t state_;
};

// The calling thread's generator, seeded once from the clock and the thread.
FastRng& thread_rng() {
    // The thread id is mixed in so that threads reading the same counter value do not simply share
    // a seed.
    thread_local FastRng rng(pindle::platform::performance_counter() ^
                             (std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0x9E3779B97F4A7C15ull));
    return rng;
}

constexpr std::string_view kNameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::uint32_t kSpillNameAttempts = 65'536;
// Six characters out of 62 give about 56.8 billion names, so a clash is rare unless two processes
// draw the same sequence.
constexpr std::size_t kSpillNameRandomChars = 6;

std::unique_ptr<pindle::PathFilter> make_filter(std::optional<FilterKind> kind) {
    switch (kind.value_or(FilterKind::NoFilter)) {
        case FilterKind::NoFilter: return std::make_unique<pindle::NoFilter>();
        case FilterKind::HiddenFileFilter: return std::make_unique<pindle::HiddenFileFilter>();
        case FilterKind::RipgrepDefaultFilter:
            return std::make_unique<pindle::FileTypeFilter>(pindle::create_file_type_filter());
    }
    // Reached only for a value outside the listed enumerators, which is treated like a missing
    // one.
    return std::make_unique<pindle::NoFilter>();
}

// Writes one notice line to standard error. A failed write ends the program
// as a broken invariant, after the spill directory has been deleted.
void notice(const std::string& line, pindle::TempDir& spill_dir) {
    if (auto written = pindle::write_all(STDERR_FILENO, line + "\n"); !written) {
        // Released by hand because the program ends in the next call, and the caller's handle
        // cannot be relied on to be destroyed after that.
        spill_dir.reset();
        pindle::broken_invariant(fmt::format("failed printing to stderr: {}", written.error().message()));
    }
}

}  // namespace

Result<std::string> default_cache_dir(const std::string& canonical_worktree) {
    std::string base = pindle::join_path(canonical_worktree, ".git");
    // In a linked worktree `.git` is a file that points elsewhere, so the repository has to be
    // opened to find the common directory.
    if (!pindle::platform::is_directory(base)) {
        auto repo = pindle::git::Repository::open(canonical_worktree);
        if (!repo) {
            // Built first, as a separate string, because the next line moves the error it is taken
            // from.
            const std::string message = "failed to open Git repository: " + repo.error().message();
            return pindle::fail(std::move(repo.error()).context(message));
        }
        auto common = pindle::platform::canonical_path(strip_trailing_slashes(repo->common_dir()));
        if (!common) return pindle::fail(std::move(common.error()));
        base = std::move(*common);
    }
    std::string cache_dir = pindle::join_path(pindle::join_path(base, "velmora"), "pindle");
    if (auto made = pindle::platform::create_directories(cache_dir); !made)
        return pindle::fail(std::move(made.error()));
    return cache_dir;
}

Result<pindle::git::ObjectId> resolve_commit(const std::optional<std::string>& commit,
                                             const std::string& canonical_worktree) {
    // The text is only parsed here; whether the repository holds such a commit is not looked up at
    // this point.
    if (commit) return pindle::git::ObjectId::from_hex(*commit);
    return pindle::git::discover_head_commit(canonical_worktree);
}

Result<pindle::TempDir> create_spill_dir(const std::string& cache_dir) {
    std::string base = cache_dir;
    // A relative or empty cache path is anchored at the current directory, so the stored path
    // keeps its meaning if the working directory changes later.
    if (base.empty() || base.front() != '/') {
        auto cwd = pindle::platform::current_directory();
        if (!cwd) return pindle::fail(std::move(cwd.error()));
        base = pindle::join_path(*cwd, cache_dir);
    }
    FastRng rng(thread_rng()());
    std::uniform_int_distribution<std::size_t> pick(0, kNameChars.size() - 1);
    for (std::uint32_t attempt = 0; attempt < kSpillNameAttempts; ++attempt) {
        // Three clashes in a row (attempts 0 to 2) suggest that something else draws the same
        // names, so the local generator restarts from system randomness. The thread's own
        // generator is not affected.
        if (attempt == 3) rng.reseed(pindle::platform::system_random_u64());
        std::string name = "pindle-spill-";
        for (std::size_t i = 0; i < kSpillNameRandomChars; ++i) name += kNameChars[pick(rng)];
        std::string path = pindle::join_path(base, name);
        auto made = pindle::platform::create_locked_directory(path);
        if (made) return pindle::TempDir(path, std::move(*made));
        // Only a name that is already taken leads to another try. Another failure, such as a
        // missing parent directory, would likely repeat under a new name and is reported with the
        // path.
        if (made.error().os_code() == EEXIST) continue;
        return pindle::fail(fmt::format("{} at path {}", made.error().message(), pindle::text::quote_path(path)));
    }
    return pindle::fail(fmt::format("too many temporary files exist at path {}", pindle::text::quote_path(base)));
}

bool is_spill_dir_name(std::string_view name) {
    constexpr std::string_view prefix = "pindle-spill-";
    // The match is strict because it marks directories for removal: exactly 13 + 6 = 19
    // characters, the last six from kNameChars. "pindle-spill-aB3xY9" passes,
    // "pindle-spill-aB3_Y9" does not.
    if (name.size() != prefix.size() + kSpillNameRandomChars || !name.starts_with(prefix)) return false;
    return name.substr(prefix.size()).find_first_not_of(kNameChars) == std::string_view::npos;
}

void remove_abandoned_build_dirs(const std::string& cache_dir) {
    pindle::platform::remove_unlocked_directories(cache_dir, [](std::string_view name) {
        return is_spill_dir_name(name) || pindle::is_staging_dir_name(name) || pindle::is_stale_dir_name(name);
    });
}

std::uint64_t memory_limit_bytes(std::uint64_t request_mb) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t mb = pindle::effective_memory_limit_mb(request_mb);
    // max >> 20 is 2^44 - 1, the largest megabyte count that shifts without losing bits. 1024
    // gives 1,073,741,824, while 2^44 would shift to zero and yields the maximum instead.
    return mb > (max >> 20) ? max : mb << 20;
}

BuildOutcome run_build(const BuildArgs& args) {
    // Every later step works on the canonical worktree.
    auto worktree = pindle::platform::canonical_path(args.worktree);
    if (!worktree) return pindle::fail(std::move(worktree.error()));

    // A given cache directory is used unchanged; the default one is made.
    std::string cache_dir;
    if (args.cache_path) {
        cache_dir = *args.cache_path;
    } else {
        auto dir = default_cache_dir(*worktree);
        if (!dir) return pindle::fail(std::move(dir.error()));
        cache_dir = std::move(*dir);
    }

    std::unique_ptr<pindle::PathFilter> filter = make_filter(args.filter);

    // Comes before the pool exists, since allocators with per-thread arenas hand them out as
    // threads begin to allocate.
    pindle::platform::limit_heap_arenas();
    auto pool = pindle::ThreadPool::create(pindle::default_pool_thread_count());
    if (!pool) return pindle::fail(std::move(pool.error()));

    auto commit = resolve_commit(args.commit, *worktree);
    if (!commit) return pindle::fail(std::move(commit.error()));

    // Held in an optional so that it can be released by hand below, ahead of the pool and the
    // filter.
    std::optional<pindle::git::Repository> repo;
    if (auto opened = pindle::git::Repository::open(*worktree)) {
        repo.emplace(std::move(*opened));
    } else {
        return pindle::fail(std::move(opened.error()));
    }

    std::unique_ptr<pindle::NgramExtractor> extractor = pindle::make_sparse_freq_extractor();

    // Spill and staging directories of builds that were killed, or that
    // failed while writing, go first; those of running builds are locked.
    remove_abandoned_build_dirs(cache_dir);

    auto spill_dir = create_spill_dir(cache_dir);
    if (!spill_dir) return pindle::fail(std::move(spill_dir.error()));

    const std::uint64_t request = args.memory_limit;
    // This figure is for the notice only. memory_limit_bytes applies the same clamp to the raw
    // request, so the printed and the used limit agree, except where the byte count saturates.
    const std::uint64_t effective_mb = pindle::effective_memory_limit_mb(request);
    const std::uint64_t limit = memory_limit_bytes(request);

    // The notices are written while this function still holds the spill
    // directory, so that a failed write can delete it.
    if (request < pindle::MIN_MEMORY_LIMIT_MB) {
        notice(fmt::format("Warning: memory limit {}MB is below minimum ({}MB), using {}MB instead", request,
                           pindle::MIN_MEMORY_LIMIT_MB, pindle::MIN_MEMORY_LIMIT_MB),
               *spill_dir);
    }
    notice(fmt::format("Using memory-bounded indexing with {}MB limit (spill dir: {})", effective_mb,
                       ignore::utf8::to_valid_lossy(spill_dir->path())),
           *spill_dir);

    // The configuration now owns the extractor and the spill directory and is itself handed to
    // build_index, so none of them may be used below this point.
    pindle::IndexBuildConfig config(std::move(extractor), limit, std::move(*spill_dir));
    auto built = pindle::build_index(std::move(config), *repo, *worktree, *commit, cache_dir, *filter, **pool);

    // The repository goes first, then the pool (its threads are idle by now) and the filter.
    repo.reset();
    pool->reset();
    filter.reset();

    // Tested only after the releases above, so that a failed build and a successful one release
    // things in the same order.
    if (!built) return pindle::fail(std::move(built.error()));
    return BuildSuccess{built->first, std::move(built->second.index_dir)};
}

}  // namespace pindlectl
