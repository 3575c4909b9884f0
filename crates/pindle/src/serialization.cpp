#include "serialization.h"

namespace pindle {

Result<std::vector<IndexEntry>> write_postings(FileWriter&, PostingsMerge&) { return fail("not implemented"); }

Status write_index(FileWriter&, std::span<const IndexEntry>, std::span<const std::uint8_t>, std::string_view,
                   DocumentList, std::vector<std::uint32_t>) {
    return fail("not implemented");
}

Result<std::vector<std::uint8_t>> archive_manifest(const IndexManifest&) { return fail("not implemented"); }

Status write_metadata(const std::string&, std::uint32_t, std::uint64_t) { return fail("not implemented"); }

std::optional<IndexMetadata> read_metadata(const std::string&) { return std::nullopt; }

void append_leb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

std::uint64_t document_path_hash(std::string_view) { return 0; }

}  // namespace pindle
