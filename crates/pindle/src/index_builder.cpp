#include "index_builder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <system_error>

#include "platform.h"
#include "ignore/src/utf8.h"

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

LineStats collect_file_ngrams(const NgramExtractor& extractor, std::string_view contents,
                              std::vector<NgramHash>& hashes, HashDeduplicator& deduplicator) {
    LineStats stats;
    std::size_t start = 0;
    do {
        // A part ends after a line feed, so that no line is cut in two.
        std::size_t end = contents.size();
        if (end - start > kFilePartBytes) {
            const std::size_t nl = contents.find('\n', start + kFilePartBytes - 1);
            if (nl != std::string_view::npos) end = nl + 1;
        }
        const std::size_t from = hashes.size();
        const LineStats part = collect_line_ngrams(extractor, contents.substr(start, end - start), hashes);
        stats.lines += part.lines;
        stats.total_length += part.total_length;
        deduplicator.apply(hashes, from);
        start = end;
    } while (start < contents.size());
    return stats;
}

namespace {
// Hash-list room a worker keeps between files: 1 MiB of hashes.
constexpr std::size_t kRetainedHashCapacity = 256 * 1024;
}  // namespace

HashDeduplicator::HashDeduplicator() : key0_(platform::system_random_u64()), key1_(platform::system_random_u64() | 1) {}

void HashDeduplicator::start() {
    std::fill(table_.begin(), table_.begin() + static_cast<std::ptrdiff_t>(size_), 0);
    size_ = 0;
    used_ = 0;
    zero_ = false;
}

void HashDeduplicator::apply(std::vector<NgramHash>& hashes, std::size_t from) {
    const std::size_t n = hashes.size();
    NgramHash* h = hashes.data();
    std::size_t kept = from;
    // Keeps the load at most 1/2: the set doubles over the values kept so far.
    auto resize = [&](std::size_t size) {
        std::fill(table_.begin(), table_.begin() + static_cast<std::ptrdiff_t>(size_), 0);
        if (table_.size() < size) table_.resize(size, 0);
        size_ = size;
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
        const std::size_t mask = size - 1;
        for (std::size_t k = 0; k < kept; ++k) {
            if (h[k] == 0) continue;
            std::size_t t = slot_of(h[k]);
            while (table_[t] != 0) t = (t + 1) & mask;
            table_[t] = h[k];
        }
    };
    if (from == 0) start();
    // Room for about half the first part's values: a file repeats each hash
    // several times. The set grows with what it holds.
    if (size_ == 0) resize(std::bit_ceil(std::max<std::size_t>(64, n / 2)));
    std::size_t mask = size_ - 1;
    for (std::size_t i = from; i < n; ++i) {
        const NgramHash x = h[i];
        if (x == 0) {
            if (!zero_) h[kept++] = 0;
            zero_ = true;
            continue;
        }
        std::size_t s = slot_of(x);
        for (;;) {
            const NgramHash e = table_[s];
            if (e == x) break;
            if (e == 0) {
                table_[s] = x;
                h[kept++] = x;
                if (++used_ * 2 > size_) {
                    resize(size_ * 2);
                    mask = size_ - 1;
                }
                break;
            }
            s = (s + 1) & mask;
        }
    }
    hashes.resize(kept);
}

void HashDeduplicator::shrink(std::size_t entries) {
    if (table_.size() <= entries) return;
    std::vector<NgramHash>().swap(table_);
    size_ = 0;
}

void index_worker(const WorkerContext& context) {
    auto handle = context.repository.working_handle();
    if (!handle) {
        // This worker cannot read any file: rather than let the files it
        // takes vanish silently, the repository fails. It still drains the
        // channel so that the walk is never left waiting.
        context.repository_failure.record(std::move(handle.error()));
        while (context.receiver.receive()) {}
        return;
    }
    std::vector<NgramHash> hashes;
    HashDeduplicator deduplicator;
    PostingsBatch batch;
    // Hands the batch over; a spill failure is the build's, and a spill that
    // succeeds has freed a map generation whose pages go back to the system.
    auto hand_over = [&]() {
        const std::uint64_t segments = context.config.next_segment.load(std::memory_order_relaxed);
        if (auto added = add_postings(context.config, batch); !added) {
            context.failure.record(std::move(added.error()));
        } else if (context.config.next_segment.load(std::memory_order_relaxed) != segments) {
            platform::release_free_heap();
        }
    };
    while (auto entry = context.receiver.receive()) {
        if (context.failure.failed()) continue;  // drain only
        if (!ignore::utf8::is_valid(entry->path)) continue;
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
        if (!ignore::utf8::is_valid(contents)) continue;

        // The buffers keep their room from file to file, up to a bound: one
        // huge file must not hold megabytes on every thread for the rest of
        // the build.
        if (hashes.capacity() > kRetainedHashCapacity) {
            std::vector<NgramHash>().swap(hashes);
            deduplicator.shrink(kRetainedHashCapacity / 2);
        }
        hashes.clear();
        LineStats stats = collect_file_ngrams(*context.config.extractor, contents, hashes, deduplicator);
        if (stats.lines == 0 || hashes.empty() || stats.total_length / stats.lines > kMaxAverageLineLength) continue;
        blob->reset();  // the contents are no longer needed

        DocumentId id = register_document(context.config, joined);
        batch.add(id, hashes);
        if (batch.size() >= kBatchPostings) hand_over();
    }
    // What is left goes over before the worker ends, so that the repository's
    // postings are all in the map when index_repository returns.
    if (!context.failure.failed()) hand_over();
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

HistoryCount::HistoryCount(const git::Repository& repository, const git::ObjectId& commit)
    : repository_(repository), commit_(commit) {
    try {
        thread_ = std::thread([this] {
            set_up();
            {
                std::lock_guard<std::mutex> guard(mutex_);
                is_set_up_ = true;
            }
            set_up_done_.notify_all();
            if (set_up_result_) count_ = walk_->run();
        });
    } catch (const std::system_error&) {
        // No thread: started() and count() work on the caller's thread.
    }
}

HistoryCount::~HistoryCount() {
    if (thread_.joinable()) thread_.join();
}

void HistoryCount::set_up() {
    auto handle = repository_.separate_working_handle();
    if (!handle) {
        set_up_result_ = fail(std::move(handle.error()));
        return;
    }
    handle_.emplace(std::move(*handle));
    auto walk = git::CommitWalk::start(*handle_, commit_);
    if (!walk) {
        set_up_result_ = fail(std::move(walk.error()));
        return;
    }
    walk_.emplace(std::move(*walk));
    set_up_result_ = {};
}

Status HistoryCount::started() {
    if (!thread_.joinable()) {
        if (!is_set_up_) {
            set_up();
            is_set_up_ = true;
        }
        return set_up_result_;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    set_up_done_.wait(lock, [this] { return is_set_up_; });
    return set_up_result_;
}

std::uint64_t HistoryCount::count() {
    if (thread_.joinable()) {
        thread_.join();
        return count_;
    }
    return walk_->run();
}

Result<std::pair<std::uint64_t, DiskIndex>> build_index(IndexBuildConfig config, const git::Repository& repository,
                                                        const std::string& worktree, const git::ObjectId& commit,
                                                        const std::string& cache_dir, const PathFilter& filter,
                                                        ThreadPool& pool) {
    BuildFailure failure;
    // The history count reads only commits: it runs on a thread of its own
    // while the trees are indexed and the index is written. Whether it could
    // start is asked where the count comes in the build, so that errors are
    // reported in the same order; its count is taken for metadata.json.
    HistoryCount history(repository, commit);
    // A build that ends before the merge deletes the spill directory now.
    auto fail_early = [&config](Error error) {
        config.spill_dir.reset();
        return fail(std::move(error));
    };

    auto main_count = index_repository(config, repository, commit, std::nullopt, filter, pool, failure);
    if (!main_count) return fail_early(std::move(main_count.error()));
    std::uint64_t total = *main_count;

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

    // Only the set-up of the count can fail, and its error comes before the
    // merge's. The walk goes on while postings.bin and index.bin are
    // written: only metadata.json needs the count.
    if (auto started = history.started(); !started) return fail_early(std::move(started.error()));

    DocumentList documents = config.documents.take();
    const std::string extractor_name(config.extractor->name());
    const OnEveryThread on_pool = [&pool](const std::function<void()>& job) {
        pool.broadcast([&job](std::size_t) { job(); }).wait();
    };
    auto merge = finalize_postings(std::move(config), on_pool);
    config.extractor.reset();
    if (!merge) return fail(std::move(merge.error()).context("failed to finalize index"));

    auto written = write_disk_index(
        cache_dir, std::span<const std::uint8_t>(commit.bytes), [&history] { return history.count(); },
        std::move(documents), std::move(*merge), extractor_name, {}, &pool);
    if (!written) return fail(std::move(written.error()).context("failed to serialize index"));

    return std::pair<std::uint64_t, DiskIndex>(total, std::move(*written));
}

}  // namespace pindle
