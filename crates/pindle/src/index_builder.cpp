#include "index_builder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

#include "platform.h"

namespace pindle {

// ---------------------------------------------------------------- failure

void BuildFailure::record(Error error) {
    std::lock_guard lock(mutex_);
    if (!error_) {
        error_ = std::move(error);
        failed_.store(true, std::memory_order_release);
    }
}

std::optional<Error> BuildFailure::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// ---------------------------------------------------------------- worker

std::string join_document_path(const std::optional<std::string>& prefix, std::string_view path) {
    if (!prefix) return std::string(path);
    std::string joined;
    joined.reserve(prefix->size() + 1 + path.size());
    joined += *prefix;
    if (!joined.empty() && joined.back() != '\\' && joined.back() != '/') joined.push_back('\\');
    joined += path;
    return joined;
}

DocumentId register_document(IndexBuildConfig& config, std::string_view path) {
    auto documents = config.documents.lock();
    auto id = static_cast<DocumentId>(documents->size());
    documents->emplace_back(path);
    return id;
}

LineStats collect_line_ngrams(const NgramExtractor& extractor, std::string_view contents,
                              std::vector<NgramHash>& hashes) {
    LineStats stats;
    std::size_t start = 0;
    while (start < contents.size()) {
        const void* found = std::memchr(contents.data() + start, '\n', contents.size() - start);
        std::string_view line;
        if (found) {
            std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - contents.data());
            line = contents.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            start = end + 1;
        } else {
            line = contents.substr(start);  // the last line, without a line feed: keeps its "\r"
            start = contents.size();
        }
        extractor.extract_sparse_ngrams(line, hashes);
        ++stats.lines;
        stats.total_length += line.size();
    }
    return stats;
}

namespace {
// Hash-list room a worker keeps between files: 1 MiB of hashes.
constexpr std::size_t kRetainedHashCapacity = 256 * 1024;
}  // namespace

void sort_unique_hashes(std::vector<NgramHash>& hashes, std::vector<NgramHash>& scratch) {
    if (hashes.size() < 1024) {
        std::sort(hashes.begin(), hashes.end());
    } else {
        // Least significant digit first: three passes of 11, 11 and 10 bits.
        constexpr unsigned kBits = 11;
        constexpr std::size_t kBuckets = std::size_t{1} << kBits;
        static_assert(3 * kBits >= 32);
        std::array<std::array<std::uint32_t, kBuckets>, 3> counts{};
        for (NgramHash h : hashes) {
            ++counts[0][h & (kBuckets - 1)];
            ++counts[1][(h >> kBits) & (kBuckets - 1)];
            ++counts[2][h >> (2 * kBits)];
        }
        scratch.resize(hashes.size());
        NgramHash* src = hashes.data();
        NgramHash* dst = scratch.data();
        for (unsigned pass = 0; pass < 3; ++pass) {
            std::uint32_t offset = 0;
            for (auto& c : counts[pass]) offset += std::exchange(c, offset);
            const unsigned shift = pass * kBits;
            for (std::size_t i = 0; i < hashes.size(); ++i) {
                NgramHash h = src[i];
                dst[counts[pass][(h >> shift) & (kBuckets - 1)]++] = h;
            }
            std::swap(src, dst);
        }
        // Three passes leave the sorted values in the scratch buffer.
        hashes.swap(scratch);
    }
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
}

void index_worker(const WorkerContext& context) {
    auto handle = context.repository.working_handle();
    if (!handle) {
        // This worker cannot read any file: rather than let the files it
        // takes vanish silently, the repository fails. It still drains the
        // channel so that the walk is never left waiting.
        context.repository_failure.record(std::move(handle.error()));
        while (context.receiver.receive()) {
        }
        return;
    }
    std::vector<NgramHash> hashes;
    std::vector<NgramHash> scratch;
    while (auto entry = context.receiver.receive()) {
        if (context.failure.failed()) continue;  // drain only
        if (!git::is_valid_utf8(entry->path)) continue;
        std::string joined = join_document_path(context.prefix, entry->path);
        if (!context.filter.accepts(joined)) continue;
        context.accepted_files.fetch_add(1, std::memory_order_relaxed);

        auto header = handle->object_header(entry->object_id);
        if (!header || !*header) continue;
        if ((*header)->size > kMaxObjectSize) continue;
        if ((*header)->kind != git::ObjectKind::Blob) continue;  // the read below would refuse it too

        auto blob = handle->read_blob(entry->object_id);
        if (!blob || !*blob) continue;
        std::string_view contents = (*blob)->bytes();
        if (!git::is_valid_utf8(contents)) continue;

        // The buffers keep their room from file to file, up to a bound: one
        // huge file must not hold megabytes on every thread for the rest of
        // the build.
        if (hashes.capacity() > kRetainedHashCapacity) {
            std::vector<NgramHash>().swap(hashes);
            std::vector<NgramHash>().swap(scratch);
        }
        hashes.clear();
        LineStats stats = collect_line_ngrams(*context.config.extractor, contents, hashes);
        if (stats.lines == 0 || hashes.empty() || stats.total_length / stats.lines > kMaxAverageLineLength) continue;
        blob->reset();  // the contents are no longer needed

        DocumentId id = register_document(context.config, joined);
        sort_unique_hashes(hashes, scratch);
        const std::uint64_t segments = context.config.next_segment.load(std::memory_order_relaxed);
        if (auto added = add_postings(context.config, id, hashes); !added) {
            context.failure.record(std::move(added.error()));
        } else if (context.config.next_segment.load(std::memory_order_relaxed) != segments) {
            platform::release_free_heap();  // a spill has just freed a map generation
        }
    }
}

// ---------------------------------------------------------------- walk

Status walk_commit_tree(const git::Repository& repository, const git::ObjectId& commit, Sender<BlobEntry> sender) {
    Status result = [&]() -> Status {
        auto handle = repository.working_handle();
        if (!handle) return fail(std::move(handle.error()));
        auto root = handle->commit_tree(commit);
        if (!root) return fail(std::move(root.error()));

        // Subtrees waiting to be walked, with their full paths, in the order met.
        std::deque<std::pair<git::ObjectId, std::string>> waiting;
        git::ObjectId current_tree = *root;
        std::string current_path;
        for (;;) {
            auto walked = handle->for_each_tree_entry(current_tree, [&](const git::TreeEntry& e) -> Status {
                std::string full;
                full.reserve(current_path.size() + 1 + e.name.size());
                if (!current_path.empty()) {
                    full += current_path;
                    full.push_back('/');
                }
                full += e.name;
                if ((e.mode & git::kModeTypeMask) == git::kModeTree) {
                    waiting.emplace_back(e.id, std::move(full));
                    return {};
                }
                if (sender.send(BlobEntry{e.id, std::move(full)})) return fail("the index workers are gone");
                return {};
            });
            if (!walked) return walked;
            if (waiting.empty()) return {};
            current_tree = waiting.front().first;
            current_path = std::move(waiting.front().second);
            waiting.pop_front();
        }
    }();
    sender.release();
    return result;
}

// ---------------------------------------------------------------- one repository

Result<std::uint64_t> index_repository(IndexBuildConfig& config, const git::Repository& repository,
                                       const git::ObjectId& commit, const std::optional<std::string>& prefix,
                                       const PathFilter& filter, ThreadPool& pool, BuildFailure& failure) {
    auto [sender, receiver] = make_channel<BlobEntry>(kBlobChannelCapacity);
    std::atomic<std::uint64_t> accepted{0};
    BuildFailure repository_failure;
    const WorkerContext context{repository, receiver, prefix, filter, accepted, config, failure, repository_failure};

    // The workers run on every pool thread while this thread walks, so even a
    // pool of one thread drains the channel during the walk.
    BroadcastHandle workers = pool.broadcast([&context](std::size_t) { index_worker(context); });
    Status walked = walk_commit_tree(repository, commit, std::move(sender));
    workers.wait();
    receiver.release();
    platform::release_free_heap();  // what the workers freed, before the next repository or the merge

    if (auto error = failure.error()) return fail(std::move(*error));
    if (!walked) return fail(std::move(walked.error()));
    if (auto error = repository_failure.error()) return fail(std::move(*error));
    return accepted.load();
}

// ---------------------------------------------------------------- driver

Result<std::pair<std::uint64_t, DiskIndex>> build_index(IndexBuildConfig config, const git::Repository& repository,
                                                        const std::string& worktree, const git::ObjectId& commit,
                                                        const std::string& cache_dir, const PathFilter& filter,
                                                        ThreadPool& pool) {
    BuildFailure failure;
    // A build that ends before the merge deletes the spill directory now.
    auto fail_early = [&config](Error error) {
        config.spill_dir.reset();
        return fail(std::move(error));
    };

    auto main_count = index_repository(config, repository, commit, std::nullopt, filter, pool, failure);
    if (!main_count) return fail_early(std::move(main_count.error()));
    std::uint64_t total = *main_count;

    // This thread's handle of the main repository serves the submodule list
    // and the history count.
    auto handle = repository.working_handle();
    if (!handle) return fail_early(std::move(handle.error()));

    // The submodules are listed only once the main repository is indexed, so
    // that its failure is the one reported when both fail.
    auto submodules = git::list_submodules(*handle);
    if (!submodules) return fail_early(std::move(submodules.error()));

    for (const auto& submodule : *submodules) {
        std::string path = worktree;
        if (path.empty() || path.back() != '/') path.push_back('/');
        path += submodule.path;
        auto opened = git::Repository::open(path, /*repository_environment=*/false);
        if (!opened) continue;
        const std::optional<std::string> prefix(submodule.path);
        auto count = index_repository(config, *opened, submodule.commit_id, prefix, filter, pool, failure);
        // A submodule that fails adds nothing; a lost spill fails the build.
        if (failure.failed()) return fail_early(*failure.error());
        if (count) total += *count;
    }

    auto revision = git::count_commits(*handle, commit);
    if (!revision) return fail_early(std::move(revision.error()));

    DocumentList documents = config.documents.take();
    const std::string extractor_name(config.extractor->name());
    auto merge = finalize_postings(std::move(config));
    config.extractor.reset();
    if (!merge) return fail(std::move(merge.error()).context("failed to finalize index"));

    auto written = write_disk_index(cache_dir, std::span<const std::uint8_t>(commit.bytes), *revision,
                                    std::move(documents), std::move(*merge), extractor_name, {});
    if (!written) return fail(std::move(written.error()).context("failed to serialize index"));

    return std::pair<std::uint64_t, DiskIndex>(total, std::move(*written));
}

}  // namespace pindle
