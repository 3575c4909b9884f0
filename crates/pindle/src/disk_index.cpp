#include "disk_index.h"

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "file_io.h"
#include "platform.h"
#include "serialization.h"
#include "temp_dir.h"

namespace pindle {

namespace {

// Per-thread generator for directory-name suffixes, seeded from the system
// random source.
std::uint64_t next_random() {
    thread_local std::mt19937_64 generator(platform::system_random_u64());
    return generator();
}

// A sibling name for an index directory that is being moved out of the way.
std::string aside_path(const std::string& index_dir) {
    return fmt::format("{}.stale.{}.{}", index_dir, platform::current_process_id(), next_random());
}

// Writes metadata.json beside the two index files and moves the staging
// directory into place. The three files and the staging directory reach the
// disk before the rename, and the cache directory's new entry after it, so
// that after a crash the index directory either is not there or holds every
// byte: a cut index.bin would pass the reuse test for ever.
Result<DiskIndex> finish_index(DiskIndex index, const std::function<std::uint64_t()>& git_revision,
                               const std::string& cache_dir) {
    if (auto s = write_metadata(index.write_dir(), kMetadataVersion, git_revision()); !s)
        return fail(std::move(s.error()));
    for (const char* name : {"postings.bin", "index.bin", "metadata.json"}) {
        if (auto s = platform::sync_path(join_path(index.write_dir(), name)); !s) return fail(std::move(s.error()));
    }
    if (auto s = platform::sync_path(index.write_dir()); !s) return fail(std::move(s.error()));
    auto published = finalize_staging(std::move(index));
    if (!published) return published;
    if (auto s = platform::sync_path(cache_dir); !s) return fail(std::move(s.error()));
    return published;
}

bool all_of_digits(std::string_view text, std::string_view digits) {
    return !text.empty() && text.find_first_not_of(digits) == std::string_view::npos;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

std::string staging_dir_name(std::string_view commit_hex) {
    return fmt::format("{}.staging.{}.{}", commit_hex, platform::current_process_id(), next_random());
}

namespace {

// "<40 hex digits><marker><digits>.<digits>".
bool is_build_dir_name(std::string_view name, std::string_view marker) {
    constexpr std::size_t hex_size = 2 * kObjectIdSize;
    if (name.size() <= hex_size + marker.size() || !all_of_digits(name.substr(0, hex_size), "0123456789abcdef") ||
        name.substr(hex_size, marker.size()) != marker)
        return false;
    const std::string_view numbers = name.substr(hex_size + marker.size());
    const std::size_t dot = numbers.find('.');
    return dot != std::string_view::npos && all_of_digits(numbers.substr(0, dot), "0123456789") &&
           all_of_digits(numbers.substr(dot + 1), "0123456789");
}

}  // namespace

bool is_staging_dir_name(std::string_view name) { return is_build_dir_name(name, ".staging."); }

bool is_stale_dir_name(std::string_view name) { return is_build_dir_name(name, ".stale."); }

bool is_reusable_index_dir(const std::string& dir) {
    if (!platform::exists(join_path(dir, "index.bin")) || !platform::exists(join_path(dir, "postings.bin")))
        return false;
    auto metadata = read_metadata(join_path(dir, "metadata.json"));
    return metadata && metadata->version == kMetadataVersion;
}

Result<DiskIndex> write_disk_index(const std::string& cache_dir, std::span<const std::uint8_t> commit_id,
                                   std::uint64_t git_revision, DocumentList documents, PostingsMerge merge,
                                   std::string_view extractor_name, std::vector<std::uint32_t> numbers,
                                   ThreadPool* pool) {
    return write_disk_index(
        cache_dir, commit_id, [git_revision] { return git_revision; }, std::move(documents), std::move(merge),
        extractor_name, std::move(numbers), pool);
}

Result<DiskIndex> write_disk_index(const std::string& cache_dir, std::span<const std::uint8_t> commit_id,
                                   const std::function<std::uint64_t()>& git_revision, DocumentList documents,
                                   PostingsMerge merge, std::string_view extractor_name,
                                   std::vector<std::uint32_t> numbers, ThreadPool* pool) {
    if (commit_id.size() != kObjectIdSize) broken_invariant("commit id must be 20 bytes");
    const std::string hex = to_hex(commit_id);
    DiskIndex index{join_path(cache_dir, hex), std::nullopt};

    // A finished index of this commit is returned as it is.
    if (is_reusable_index_dir(index.index_dir)) return index;

    if (auto s = platform::create_directories(cache_dir); !s) return fail(std::move(s.error()));
    // Locked until this call returns, after the rename: another build's sweep
    // leaves it alone while it is written. A name that another sweep takes
    // at the very moment it is made is tried again under a new name.
    std::string staging = join_path(cache_dir, staging_dir_name(hex));
    auto staging_lock = platform::create_locked_directory(staging);
    for (int retry = 0; !staging_lock && staging_lock.error().os_code() == EEXIST && retry < 3; ++retry) {
        staging = join_path(cache_dir, staging_dir_name(hex));
        staging_lock = platform::create_locked_directory(staging);
    }
    if (!staging_lock) return fail(std::move(staging_lock.error()));
    index.staging_dir = staging;

    auto writer = FileWriter::create(join_path(index.write_dir(), "postings.bin"), kPostingsBufferSize);
    if (!writer) return fail(std::move(writer.error()).context("failed to create postings file"));
    // Both files are synced before the rename: their bytes go out to storage
    // while the rest is encoded, not all at once at the end.
    writer->write_back_early();

    // index.bin is started beside postings.bin so that its table is written
    // entry by entry as the lists are, never held in memory. When it cannot
    // be created, postings.bin is still written whole and the error is
    // reported where the file is due, after it.
    const std::string index_path = join_path(index.write_dir(), "index.bin");
    auto index_writer = FileWriter::create(index_path, kIndexBufferSize);
    std::optional<IndexTableStream> table;
    if (index_writer) {
        index_writer->write_back_early();
        table.emplace(*index_writer);
    }
    Status written = write_postings(*writer, merge, table ? &*table : nullptr, pool);
    if (written) written = writer->close();
    if (!written) {
        // index.bin is not due yet when postings.bin fails: it goes.
        if (index_writer) {
            (void)index_writer->close();
            (void)platform::remove_all(index_path);
        }
        return fail(std::move(written.error()));
    }
    // The merge is done: its readers close and the spill directory goes now.
    { PostingsMerge finished = std::move(merge); }

    if (!index_writer) return fail(std::move(index_writer.error()).context("failed to create index file"));
    if (auto s = table->finish(commit_id, extractor_name, std::move(documents), std::move(numbers)); !s)
        return fail(std::move(s.error()));
    if (auto s = index_writer->close(); !s) return fail(std::move(s.error()));
    return finish_index(std::move(index), git_revision, cache_dir);
}

Result<DiskIndex> finalize_staging(DiskIndex index) {
    if (!index.staging_dir) broken_invariant("finalize_staging called without staging directory");
    const std::string staging = std::move(*index.staging_dir);
    index.staging_dir.reset();
    const std::string& target = index.index_dir;

    // rename(2) moves the whole directory at once and never replaces a
    // non-empty directory.
    Status renamed = platform::rename_path(staging, target);
    if (renamed) return index;

    auto give_up = [&](Error error) -> Result<DiskIndex> {
        (void)platform::remove_all(staging);
        return fail(std::move(error));
    };
    auto settled = [&]() -> Result<DiskIndex> {
        (void)platform::remove_all(staging);
        return index;
    };

    if (!platform::exists(target)) return give_up(std::move(renamed.error()));
    // Another build of the same commit got there first.
    if (is_reusable_index_dir(target)) return settled();

    // What is in the way is not a finished index: move it aside, put the new
    // one in place, then delete the old one. Under its new name it is locked
    // like the staging directory, so that an interrupted build removes it
    // and the next build's sweep takes it once this process is gone.
    const std::string aside = aside_path(target);
    auto moved = platform::move_locked_directory(target, aside);
    if (!moved) {
        if (is_reusable_index_dir(target)) return settled();
        if (!platform::exists(target)) {
            // Someone else moved it away meanwhile; try once more.
            renamed = platform::rename_path(staging, target);
            if (renamed) return index;
            if (is_reusable_index_dir(target)) return settled();
        }
        return give_up(std::move(renamed.error()));
    }
    TempDir old(aside, std::move(*moved));  // deleted on the way out
    renamed = platform::rename_path(staging, target);
    if (renamed) return index;
    if (is_reusable_index_dir(target)) return settled();
    // Put the old directory back where it was when nothing took its place.
    if (!platform::exists(target)) {
        old.set_keep(true);
        (void)platform::rename_path(aside, target);
    }
    return give_up(std::move(renamed.error()));
}

}  // namespace pindle
