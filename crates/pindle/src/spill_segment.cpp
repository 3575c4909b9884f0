#include "spill_segment.h"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

namespace pindle {

static_assert(std::endian::native == std::endian::little, "segment files are written in the host's byte order");

namespace {

// One record: the hash, the list's length and its ids (sorted).
Status write_record(FileWriter& writer, const PostingsEntry& entry) {
    std::span<const DocumentId> ids = entry.list.ids();
    std::uint32_t head[2] = {entry.hash, entry.list.size()};
    const std::size_t record = sizeof head + ids.size_bytes();
    if (record <= writer.buffer_size()) {
        // The usual case: the record goes straight into the writer's buffer.
        auto room = writer.room(record);
        if (!room) return fail(std::move(room.error()));
        std::memcpy(*room, head, sizeof head);
        std::memcpy(*room + sizeof head, ids.data(), ids.size_bytes());
        writer.commit(record);
        return {};
    }
    if (auto s = writer.write(head, sizeof head); !s) return s;
    return writer.write(ids.data(), ids.size_bytes());
}

}  // namespace

namespace {

Status spill_while_writing(IndexBuildConfig& config) {
    PostingsMap taken = config.postings.take(config.memory_used);
    if (taken.empty()) return {};
    std::uint64_t n = config.next_segment.fetch_add(1);
    std::string path = join_path(config.spill_dir.path(), fmt::format("segment_{}.bin", n));
    if (auto s = write_segment(std::move(taken), path); !s) return s;
    config.spill_files.lock()->push_back(std::move(path));
    return {};
}

}  // namespace

Status spill(IndexBuildConfig& config) {
    std::lock_guard writing(config.spilling);
    return spill_while_writing(config);
}

Status spill_when_full(IndexBuildConfig& config) {
    std::lock_guard writing(config.spilling);
    if (config.memory_used.load() < config.memory_limit) return {};
    return spill_while_writing(config);
}

Status write_segment(PostingsMap map, const std::string& path) {
    auto writer = FileWriter::create(path, kSegmentBufferSize);
    if (!writer) return fail(fmt::format("failed to create spill file: {}", writer.error().message()));
    // The map is written out shard after shard, each released once written,
    // so that the memory of a spilled generation shrinks while the next one
    // fills; the record count goes in place at the end.
    std::uint64_t keys = 0;
    if (auto s = writer->write_u32_le(0); !s) return s;
    for (std::size_t shard = 0; shard < PostingsMap::kShards; ++shard) {
        PostingsRun run = map.take_sorted_shard(shard);
        for (auto& part : run.parts) {
            keys += part.size();
            for (const PostingsEntry& entry : part) {
                if (auto s = write_record(*writer, entry); !s) return s;
            }
        }
    }
    if (keys > std::numeric_limits<std::uint32_t>::max()) broken_invariant("too many keys in one segment");
    const std::uint32_t count = static_cast<std::uint32_t>(keys);
    if (auto s = writer->write_at(0, &count, sizeof count); !s) return s;
    return writer->close();
}

Result<bool> read_spill_record(SegmentSource& source) {
    if (source.remaining == 0) return false;
    auto head = source.reader.peek(8);
    if (!head) return fail(std::move(head.error()));
    std::uint32_t fields[2];
    std::memcpy(fields, *head, sizeof fields);
    const std::uint32_t n = fields[1];
    const std::size_t bytes = 8 + static_cast<std::size_t>(n) * sizeof(DocumentId);
    if (bytes <= source.reader.buffer_size()) {
        auto record = source.reader.peek(bytes);
        if (!record) return fail(std::move(record.error()));
        source.reader.consume(bytes);
        source.ids = *record + 8;
    } else {
        source.reader.consume(8);
        // Grow in steps so that a damaged count cannot ask for a huge buffer
        // before the file has shown that it holds the ids.
        constexpr std::uint32_t kStep = 1u << 16;
        source.large.clear();
        std::uint32_t done = 0;
        while (done < n) {
            std::uint32_t chunk = std::min(n - done, kStep);
            source.large.resize(static_cast<std::size_t>(done) + chunk);
            if (auto s = source.reader.read_exact(source.large.data() + done, chunk * sizeof(DocumentId)); !s)
                return fail(std::move(s.error()));
            done += chunk;
        }
        source.ids = reinterpret_cast<const std::uint8_t*>(source.large.data());
    }
    source.hash = fields[0];
    source.count = n;
    --source.remaining;
    return true;
}

// Reads the next record of a segment when it lies whole in the reader's

}  // namespace pindle
