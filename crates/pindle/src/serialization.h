// Writers of the three files of an index directory: postings.bin (the posting
// lists, delta- and LEB128-encoded), index.bin (header, hash table of
// (n-gram hash, postings offset) entries and the archived manifest record) and
// metadata.json; plus the metadata reader used to decide whether an existing
// index directory can be reused. docs/index-format.md describes every byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "file_io.h"
#include "index_build_config.h"
#include "postings_merge.h"
#include "thread_pool.h"

namespace pindle {

// The metadata version this program writes and accepts for reuse.
inline constexpr std::uint32_t kMetadataVersion = 4;
inline constexpr std::uint32_t kIndexFormatVersion = 6;
inline constexpr std::array<std::uint8_t, 4> kIndexMagic = {'P', 'N', 'D', '2'};
inline constexpr std::size_t kObjectIdSize = 20;

struct IndexMetadata {
    std::uint32_t version = 0;
    std::uint64_t git_revision = 0;
    friend bool operator==(const IndexMetadata&, const IndexMetadata&) = default;
};

// One row of index.bin's table.
struct IndexEntry {
    NgramHash hash = 0;
    std::uint32_t postings_offset = 0;
    friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// The record archived at the end of index.bin.
struct IndexManifest {
    std::array<std::uint8_t, kObjectIdSize> commit_id{};
    std::string extractor_name;
    // Paths in document-id order: a path's position is its document id.
    std::vector<std::string> documents;
    std::optional<std::array<std::uint8_t, kObjectIdSize>> second_id;
    std::vector<std::uint32_t> numbers;
};

// Writes index.bin's table entry by entry as the postings are written, so that
// the table is never held in memory. The header goes first with a zero entry
// count and manifest offset; finish() writes the manifest and then those two
// fields in place. A failed write of an entry is kept and reported by
// finish(), where writing the whole table at once would have reported it.
class IndexTableStream {
public:
    // Starts index.bin in `writer`, which must be new and outlive this object.
    explicit IndexTableStream(FileWriter& writer);

    void add(const IndexEntry& entry) {
        ++count_;
        if (count_ <= kMaxEntries && !error_) {
            if (auto s = writer_->write(&entry, sizeof entry); !s) keep(std::move(s.error()));
        }
    }
    // Adds entries in order, as add() would one by one.
    void add_all(std::span<const IndexEntry> entries);
    std::uint64_t count() const { return count_; }

    // Writes the archived manifest after the entries, flushes, and fills in
    // the header. Fails with "index too large: metadata offset {} exceeds 4GB
    // limit" for a table whose manifest offset does not fit in 32 bits, and
    // with "failed to serialize metadata" for a manifest that cannot be archived.
    Status finish(std::span<const std::uint8_t> commit_id, std::string_view extractor_name, DocumentList documents,
                  std::vector<std::uint32_t> numbers);

private:
    // More entries than this put the manifest past a 32-bit offset.
    static constexpr std::uint64_t kMaxEntries = 0x1ffffffd;
    void keep(Error error);

    FileWriter* writer_;
    std::uint64_t count_ = 0;
    std::optional<Error> error_;
};

// Consumes the merge and writes postings.bin through `writer`, then flushes
// it, handing each (hash, offset) entry to `table` (when there is one) in
// the order written. With a pool of several threads (and called from
// outside it), the lists are encoded on the pool's threads while the
// calling thread takes them from the merge and writes them in order.
Status write_postings(FileWriter& writer, PostingsMerge& merge, IndexTableStream* table, ThreadPool* pool = nullptr);

// index.bin's 16-byte header for a table of `entries` entries, or the error
// of a table too large for the manifest offset to fit in 32 bits.
Result<std::array<std::uint32_t, 4>> index_file_header(std::uint64_t entries);

// Archives a manifest into the bytes that follow index.bin's table. Fails with
// "failed to serialize metadata" when a field does not fit the archive.
Result<std::vector<std::uint8_t>> archive_manifest(const IndexManifest& manifest);

// Writes metadata.json into `dir`, replacing any file of that name.
Status write_metadata(const std::string& dir, std::uint32_t version, std::uint64_t git_revision);

// The metadata of a metadata.json, or nothing when it cannot be read or parsed.
std::optional<IndexMetadata> read_metadata(const std::string& path);

// Appends the unsigned LEB128 form of `value`.
void append_leb128(std::vector<std::uint8_t>& out, std::uint64_t value);

// The relative pointer from an archive field to its target, or nothing when
// the distance does not fit in a signed 32-bit number.
std::optional<std::uint32_t> archive_relative_pointer(std::uint64_t target, std::uint64_t field);

// The length word of a text archived out of line, or nothing for a text
// longer than 2^30 - 1 bytes.
std::optional<std::uint32_t> archived_text_word(std::uint64_t length);

// The 64-bit hash of a document path that places it in the archived set.
std::uint64_t document_path_hash(std::string_view path);

}  // namespace pindle
