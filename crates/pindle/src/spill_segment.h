// Spill segments: when the postings map's memory estimate reaches the limit,
// the whole map is taken out and written as one segment file in the spill
// directory (a record count, then per hash in ascending order the hash, the
// list length and the sorted ids; all u32 little-endian); the merge reads
// the segments back record by record.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "file_io.h"
#include "index_build_config.h"
#include "postings_map.h"

namespace pindle {

// Buffer of a segment file's writer and of each segment reader: 1 MiB.
inline constexpr std::size_t kSegmentBufferSize = 1024 * 1024;

// Moves the current map into a new segment file "segment_<n>.bin" in the spill
// directory; an empty map writes nothing and uses no number. One spill runs
// at a time: a second one waits until the first has written its segment.
Status spill(IndexBuildConfig& config);

// The spill of a worker that found the estimate at the limit: after waiting
// for a spill in progress, it spills only when the estimate is still at the
// limit, so that workers that met the limit together write one segment, not
// one each.
Status spill_when_full(IndexBuildConfig& config);

// Writes a taken map as a segment file.
Status write_segment(PostingsMap map, const std::string& path);

// A segment file being read: its reader, the records still to read, and the
// look-ahead record. The look-ahead's ids lie in the reader's buffer (valid
// until the next read), or in `large` for a record longer than the buffer.
struct SegmentSource {
    FileReader reader;
    std::uint32_t remaining = 0;
    NgramHash hash = 0;
    std::uint32_t count = 0;
    const std::uint8_t* ids = nullptr;
    std::vector<DocumentId> large;
};

// Reads the next record of a segment into its look-ahead; false at the end.
Result<bool> read_spill_record(SegmentSource& source);

// Reads the next record of a segment when it lies whole in the reader's
// buffer; false when read_spill_record has to do it (or the segment ends).
inline bool read_buffered_record(SegmentSource& source) {
    const std::size_t available = source.reader.buffered_size();
    if (source.remaining == 0 || available < 8) return false;
    const std::uint8_t* p = source.reader.buffered();
    std::uint32_t fields[2];
    std::memcpy(fields, p, sizeof fields);
    const std::size_t bytes = 8 + static_cast<std::size_t>(fields[1]) * sizeof(DocumentId);
    if (bytes > available) return false;
    source.reader.consume(bytes);
    source.hash = fields[0];
    source.count = fields[1];
    source.ids = p + 8;
    --source.remaining;
    // Many segments are read side by side, more streams than the processor
    // follows on its own: fetch this one's bytes a little ahead.
    __builtin_prefetch(p + bytes + 512);
    return true;
}

}  // namespace pindle
