#include "disk_index.h"

namespace pindle {

Result<DiskIndex> write_disk_index(const std::string&, std::span<const std::uint8_t>, std::uint64_t, DocumentList,
                                   PostingsMerge, std::string_view, std::vector<std::uint32_t>) {
    return fail("not implemented");
}

Result<DiskIndex> finalize_staging(DiskIndex) { return fail("not implemented"); }

bool is_reusable_index_dir(const std::string&) { return false; }

std::string to_hex(std::span<const std::uint8_t>) { return {}; }

std::string staging_dir_name(std::string_view) { return {}; }

}  // namespace pindle
